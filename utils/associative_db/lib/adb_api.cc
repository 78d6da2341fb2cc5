/* Public operations: keyed operations, queries, ordered iteration,
 * association operations, array export and import, and update in place (the
 * integrity check and statistics are in adb_check.cc). Each checks its
 * arguments, finds the sub-container of the type and works through the
 * sub-container and association building blocks.
 *
 * Invariants:
 * 1. A failed operation leaves the database as it was, except where a list
 *    of keys is worked through in order (associate, deassociate, array
 *    import): what was done for earlier keys stays.
 * 2. Only real entries are sources of associations; dummies are born here as
 *    missing targets and never outlive their last association.
 */
#include "adb_internal.h"

#include <glib.h>

#include <stdio.h>

extern "C" {

/* ---- Keyed operations --------------------------------------------------- */

ADB_EXPORT int adb_insert(adb_t *db, const adb_key_val_t *key, void *user_data) noexcept
{
    if (!db || !key || !key->key) {
        adb_report_error("%s: Invalid argument!\n", "adb_insert");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_insert"))
        return ADB_ERR_INVALID;
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: Wrong key type: %d\n", "adb_insert", int(key->type));
        return ADB_ERR_INVALID;
    }
    if (!sc->key_is_valid_fn(key)) {
        adb_report_error("%s: Wrong key passed\n", "adb_insert");
        return ADB_ERR_INVALID;
    }
    adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e)
        return adb_cont_insert(sc, key, user_data, 1, &e);
    return adb::claim_entry(sc, e, key->key, user_data, "adb_insert");
}

ADB_EXPORT int adb_remove(adb_t *db, const adb_key_val_t *key, void **user_data_out, int back) noexcept
{
    if (!db || !key || !user_data_out || !key->key) {
        adb_report_error("%s: Invalid argument!\n", "adb_remove");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_remove"))
        return ADB_ERR_INVALID;
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_remove", int(key->type));
        return ADB_ERR_INVALID;
    }
    return adb_cont_remove(sc, key, user_data_out, back);
}

}  // extern "C"

int adb::lookup_refused(const adb_t *db, const adb_key_val_t *key, const void *out, const char *fn)
{
    if (!db || !key || !out || !key->key) {
        adb_report_error("%s: invalid argument!\n", fn);
        return ADB_ERR_INVALID;
    }
    adb_find_const_sub_cont(db, key->type);  // the type is missing: its report
    adb_report_error("%s: wrong key type: %d\n", fn, int(key->type));
    return ADB_ERR_INVALID;
}

extern "C" {

/* The hot path holds nothing across the lookup but the output: the
 * refusals go to adb::lookup_refused, which repeats the checks to report. */
ADB_EXPORT int adb_find(const adb_t *db, const adb_key_val_t *key, void **user_data_out) noexcept
{
    const adb_sub_cont_t *sc =
        db && key && user_data_out && key->key ? adb::first_of_type(db, key->type) : nullptr;
    if (__builtin_expect(!sc, 0))
        return adb::lookup_refused(db, key, user_data_out, "adb_find");
    return adb_cont_find_user_data(sc, key, user_data_out);
}

ADB_EXPORT int adb_destroy(adb_t *db) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_destroy");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_destroy"))
        return ADB_ERR_INVALID;
    adb::drop_hook(db);
    for (uint32_t i = 0; i < db->num_types; i++)
        adb_destroy_sub_cont(db, &db->sub_cont[i]);
    mtrack_free(db);
    return ADB_OK;
}

/* ---- Queries ------------------------------------------------------------ */

ADB_EXPORT uint32_t adb_get_size(const adb_t *db) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_get_size");
        return 0;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < db->num_types; i++)
        sum += adb_cont_get_size(&db->sub_cont[i]);
    return sum;
}

ADB_EXPORT uint32_t adb_get_real_size(const adb_t *db) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_get_real_size");
        return 0;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < db->num_types; i++)
        sum += db->sub_cont[i].real_count;
    return sum;
}

}  // extern "C"

namespace {

/* The sub-container of `type` for a counting query named `fn`, or NULL after
 * the query's reports. */
const adb_sub_cont_t *query_sub_cont(const adb_t *db, uint32_t type, const char *fn)
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", fn);
        return nullptr;
    }
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, type);
    if (!sc)
        adb_report_error("%s: wrong key type: %d\n", fn, int(type));
    return sc;
}

/* The tree of `type` that an iteration step named `fn` follows, or NULL
 * after the step's reports. */
const avl_tree_t *iteration_tree(const adb_t *db, uint32_t type, const char *fn)
{
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", fn, int(type));
        return nullptr;
    }
    if (!sc->tree)
        adb_report_error("%s: Must initialize with tree for this type: %d\n", fn, int(type));
    return sc->tree;
}

int walk_result(const avl_node_t *n, const void **key_out, void **data_out)
{
    if (!n || !n->item)
        return ADB_ERR_NOT_FOUND;
    const adb_data_t *e = static_cast<const adb_data_t *>(n->item);
    *key_out = e->key;
    *data_out = e->user_data;
    return ADB_OK;
}

}  // namespace

extern "C" {

ADB_EXPORT uint32_t adb_get_type_size(const adb_t *db, uint32_t type) noexcept
{
    const adb_sub_cont_t *sc = query_sub_cont(db, type, "adb_get_type_size");
    return sc ? adb_cont_get_size(sc) : 0;
}

ADB_EXPORT uint32_t adb_get_real_type_size(const adb_t *db, uint32_t type) noexcept
{
    const adb_sub_cont_t *sc = query_sub_cont(db, type, "adb_get_real_type_size");
    return sc ? sc->real_count : 0;
}

ADB_EXPORT uint32_t adb_num_types(const adb_t *db) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_num_types");
        return 0;
    }
    return db->num_types;
}

ADB_EXPORT int adb_get_all_types(const adb_t *db, uint32_t *num_types_out, uint32_t **types_out) noexcept
{
    if (!db || !num_types_out || !types_out) {
        adb_report_error("%s: invalid argument!\n", "adb_get_all_types");
        return ADB_ERR_INVALID;
    }
    uint32_t *types = ADB_ZALLOC(uint32_t, ADB_MEM_adb_key_type_t, uint64_t(db->num_types) * sizeof(uint32_t));
    if (!types) {
        adb_report_error("%s: no memory!\n", "adb_get_all_types");
        return ADB_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < db->num_types; i++)
        types[i] = db->sub_cont[i].type;
    *num_types_out = db->num_types;
    *types_out = types;
    return ADB_OK;
}

ADB_EXPORT void *adb_first(const adb_t *db, uint32_t type, adb_key_val_t *key_val_out) noexcept
{
    if (!db || !key_val_out) {
        adb_report_error("%s: invalid argument!\n", "adb_first");
        return nullptr;
    }
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_first", int(type));
        return nullptr;
    }
    const adb_data_t *e = adb_cont_get_first(sc);
    if (!e) {
        adb_report_error("%s: not found for type %d\n", "adb_first", int(type));
        key_val_out->key = nullptr;
        return nullptr;
    }
    key_val_out->type = type;
    key_val_out->key_len = sc->key_len;
    key_val_out->key = e->key;
    return e->user_data;
}

/* ---- Ordered iteration -------------------------------------------------- */

ADB_EXPORT int adb_fwd_itr_get_first(const adb_t *db, uint32_t type, const void **key_out, void **data_out) noexcept
{
    if (!db || !key_out || !data_out) {
        adb_report_error("%s: invalid argument!\n", "adb_fwd_itr_get_first");
        return ADB_ERR_INVALID;
    }
    *data_out = nullptr;
    *key_out = nullptr;
    const avl_tree_t *tree = iteration_tree(db, type, "adb_fwd_itr_get_first");
    if (!tree)
        return ADB_ERR_INVALID;
    return walk_result(avl_get_first(tree), key_out, data_out);
}

}  // extern "C"

namespace {

/* adb_fwd_itr_get_next's refusals and their reports, out of its path. */
[[gnu::cold, gnu::noinline]] int next_refused(const adb_t *db, uint32_t type, const void *prev_key,
                                              const void **key_out, void **data_out)
{
    if (!db || !prev_key || !key_out || !data_out) {
        adb_report_error("%s: invalid argument!\n", "adb_fwd_itr_get_next");
        return ADB_ERR_INVALID;
    }
    *data_out = nullptr;
    *key_out = nullptr;
    iteration_tree(db, type, "adb_fwd_itr_get_next");  // no tree, or no type: its report
    return ADB_ERR_INVALID;
}

}  // namespace

extern "C" {

/* The hot path holds only the outputs across the tree call: the refusals
 * go to next_refused, which repeats the checks to report. */
ADB_EXPORT int adb_fwd_itr_get_next(const adb_t *db, uint32_t type, const void *prev_key, const void **key_out,
                                    void **data_out) noexcept
{
    const adb_sub_cont_t *sc = db && prev_key && key_out && data_out ? adb::first_of_type(db, type) : nullptr;
    if (__builtin_expect(!sc || !sc->tree, 0))
        return next_refused(db, type, prev_key, key_out, data_out);
    // Successor by comparison: the position is a key, held or not.
    adb::key_probe probe = {prev_key};
    avl_node_t at;  // avl_get_next reads only the item
    at.item = &probe;
    const avl_node_t *n = avl_get_next(sc->tree, &at);
    if (n && n->item)
        return walk_result(n, key_out, data_out);
    *data_out = nullptr;
    *key_out = nullptr;
    return ADB_ERR_NOT_FOUND;
}

}  // extern "C"

namespace {

/* Targets looked up at a time by look_up_targets. */
constexpr uint32_t kTargetBatch = 8;

/* What adb_associate knows of one target before associating with it: its
 * sub-container, its entry (NULL when it is missing or was not looked up),
 * and whether the type's key check refused it (the check is the caller's
 * callback: it runs once per target). */
struct target_found {
    adb_sub_cont_t *tsc;
    adb_data_t *dst;
    bool refused;
};

/* The report of a target the type's key check refused. */
int target_key_refused()
{
    adb_report_error("%s: Wrong key passed\n", "adb_associate");
    return ADB_ERR_INVALID;
}

/* The acceptance rule of target t for a source of sc (type src_type):
 * ADB_OK, or ADB_ERR_INVALID, reported under adb_associate's name when
 * `report` is set and silent otherwise. found->tsc is set once the type is
 * known, found->refused when the type's key check refused the key. */
inline int check_target(adb_t *db, const adb_sub_cont_t *sc, uint32_t src_type, const adb_key_val_t *t,
                        bool report, target_found *found)
{
    *found = {};
    if (!t->key) {
        if (report)
            adb_report_error("%s: NULL pointer passed in key val\n", "adb_associate");
        return ADB_ERR_INVALID;
    }
    adb_sub_cont_t *tsc = report ? adb_find_sub_cont(db, t->type) : adb::first_of_type(db, t->type);
    if (!tsc) {
        if (report)
            adb_report_error("%s: wrong key type: %d\n", "adb_associate", int(t->type));
        return ADB_ERR_INVALID;
    }
    if (!adb_can_associate(sc, t->type)) {
        if (report)
            adb_report_error("%s: Can't do association from type %d to type %d\n", "adb_associate",
                             int(src_type), int(t->type));
        return ADB_ERR_INVALID;
    }
    found->tsc = tsc;
    if (!tsc->key_is_valid_fn(t)) {
        found->refused = true;
        return report ? target_key_refused() : ADB_ERR_INVALID;
    }
    return ADB_OK;
}

/* Starts loading what associating with each found target touches first: its
 * backward-tree array and, once that is in, the tree that takes the back
 * record (its header and the slots beside it), so that the misses of
 * different targets overlap instead of following one another. */
void prefetch_targets(const target_found *found, const int *slot, uint32_t m)
{
    avl_tree_t *const *trees[kTargetBatch];
    for (uint32_t k = 0; k < m; k++) {
        trees[k] = found[k].dst && slot[k] >= 0 ? found[k].dst->bwd_trees : nullptr;
        if (trees[k])
            __builtin_prefetch(&trees[k][slot[k]]);
    }
    for (uint32_t k = 0; k < m; k++) {
        if (!trees[k])
            continue;
        const char *tree = reinterpret_cast<const char *>(trees[k][slot[k]]);
        __builtin_prefetch(tree);
        __builtin_prefetch(tree + 64);
    }
}

/* The first stage of associating with t[0..n) (n at most kTargetBatch):
 * checks the targets silently by associate_one's rule, looks up those of a
 * type with a hash table and prefetches what associating touches. Changes
 * nothing; stops at the first target the rule refuses (taking it in when the
 * key check refused it, so that the check is not run twice), and returns how
 * many it checked. An entry found stays valid while the targets before it
 * are associated (a successful step removes none); a missing one may be
 * created by an earlier target of the list, so associate_one looks it up
 * again. */
uint32_t look_up_targets(adb_t *db, const adb_sub_cont_t *sc, uint32_t src_type, const adb_key_val_t *t,
                         uint32_t n, target_found *found)
{
    int slot[kTargetBatch];
    uint32_t m = 0;
    for (; m < n; m++) {
        if (check_target(db, sc, src_type, &t[m], false, &found[m]) != ADB_OK) {
            if (found[m].refused)
                m++;
            break;
        }
        const adb_sub_cont_t *tsc = found[m].tsc;
        slot[m] = -1;
        if (!tsc->hash_table)
            continue;
        found[m].dst = static_cast<adb_data_t *>(g_hash_table_lookup(tsc->hash_table, t[m].key));
        slot[m] = adb::type_slot(tsc->bwd_types, tsc->num_bwd_types, src_type);
    }
    prefetch_targets(found, slot, m);
    return m;
}

/* The entry of target t in tsc, created as a dummy when it is missing
 * (*created then set): ADB_OK, or the insertion's failure, reported. */
int target_entry(adb_sub_cont_t *tsc, const adb_key_val_t *t, adb_data_t **dst, bool *created)
{
    if (*dst)
        return ADB_OK;
    *dst = adb_cont_find_data(tsc, t);
    if (*dst)
        return ADB_OK;
    int rc = adb_cont_insert(tsc, t, nullptr, 0, dst);
    if (rc != ADB_OK) {
        adb_report_error("%s: can't insert data for key %s\n", "adb_associate", ADB_KEY_STR(tsc, t->key));
        return rc;
    }
    *created = true;
    return ADB_OK;
}

/* Associates the real entry src (key `key` of sub-container sc) with the
 * target t, creating t as a dummy when it is missing; adb_associate's step
 * per target, under its name. A failure leaves no target born for it.
 * `found`, when set, is what look_up_targets found for t: the rule was then
 * applied. */
int associate_one(adb_t *db, adb_sub_cont_t *sc, adb_data_t *src, const adb_key_val_t *key,
                  const adb_key_val_t *t, const target_found *found)
{
    target_found own;
    if (!found) {
        if (check_target(db, sc, key->type, t, true, &own) != ADB_OK)
            return ADB_ERR_INVALID;
        found = &own;
    } else if (found->refused) {
        return target_key_refused();
    }
    adb_sub_cont_t *tsc = found->tsc;
    adb_data_t *dst = found->dst;
    bool created = false;
    int rc = target_entry(tsc, t, &dst, &created);
    if (rc != ADB_OK)
        return rc;
    const bool held = adb::association_held(src, dst);
    rc = adb_set_ast(src, key, dst, t);
    if (rc != ADB_OK) {
        adb_report_error("%s: can't set association for key %s\n", "adb_associate", ADB_KEY_STR(tsc, t->key));
        // A target born for this association must not outlive it.
        if (created)
            adb_cleanup_data(dst);
        return rc;
    }
    if (!held)
        adb::changed(ADB_CHANGE_ASSOCIATE, src, dst);
    return ADB_OK;
}

/* Element el of adb_get_association's block, for its key t: the key's list
 * of ast_type in `direction`, or no list when the key's type or entry is
 * missing (reported). ADB_OK, or the failure that ends the query. */
int association_list(adb_t *db, const adb_key_val_t *t, uint32_t ast_type, uint32_t direction,
                     adb_ast_list_t *el)
{
    if (!t->key) {
        adb_report_error("%s: Null pointer passed in key val\n", "adb_get_association");
        return ADB_ERR_INVALID;
    }
    el->key_val = *t;
    el->ast_type = ast_type;
    const adb_sub_cont_t *tsc = adb_find_sub_cont(db, t->type);
    if (!tsc)
        return ADB_OK;
    const adb_data_t *e = adb_cont_find_data(tsc, t);
    if (!e) {
        adb_report_error("%s: Can't find key: %s\n", "adb_get_association", ADB_KEY_STR(tsc, t->key));
        return ADB_OK;
    }
    // The direction is checked per key found, so a bad one is reported
    // only once a key is.
    adb::side side;
    if (!adb::side_of(tsc, e, direction, &side)) {
        adb_report_error("%s: wrong direction!: %d\n", "adb_get_association", int(direction));
        return ADB_ERR_INVALID;
    }
    return adb::ast_type_list(&el->key_list, ast_type, side);
}

}  // namespace

extern "C" {

/* ---- Association operations -------------------------------------------- */

ADB_EXPORT int adb_associate(adb_t *db, const adb_key_val_t *key, const adb_key_vals_t *keys) noexcept
{
    if (!db || !key || !key->key || !keys) {
        adb_report_error("%s: invalid argument!\n", "adb_associate");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_associate"))
        return ADB_ERR_INVALID;
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_associate", int(key->type));
        return ADB_ERR_INVALID;
    }
    adb_data_t *src = adb_cont_find_data(sc, key);
    if (!src || !src->is_real) {
        adb_report_error("%s: data not found for key: %s\n", "adb_associate", ADB_KEY_STR(sc, key->key));
        return ADB_ERR_NOT_FOUND;
    }
    // In batches: look the targets up, then associate each; a target the
    // lookup stage did not check goes through associate_one's own checks.
    target_found found[kTargetBatch];
    for (uint32_t k = 0; k < keys->num_vals;) {
        uint32_t left = keys->num_vals - k;
        uint32_t batch = left < kTargetBatch ? left : kTargetBatch;
        uint32_t checked = look_up_targets(db, sc, key->type, &keys->vals[k], batch, found);
        for (uint32_t b = 0; b < batch; b++, k++) {
            int rc = associate_one(db, sc, src, key, &keys->vals[k], b < checked ? &found[b] : nullptr);
            if (rc != ADB_OK)
                return rc;
        }
    }
    return ADB_OK;
}

ADB_EXPORT int adb_deassociate(adb_t *db, const adb_key_val_t *key, const adb_key_vals_t *keys) noexcept
{
    if (!db || !key || !key->key || !keys) {
        adb_report_error("%s: invalid argument!\n", "adb_deassociate");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_deassociate"))
        return ADB_ERR_INVALID;
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_deassociate", int(key->type));
        return ADB_ERR_INVALID;
    }
    adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e) {
        adb_report_error("%s: data not found for key: %s\n", "adb_deassociate", ADB_KEY_STR(sc, key->key));
        return ADB_ERR_NOT_FOUND;
    }
    // The records are found by the entries' own key copies: the caller's
    // bytes name an entry through its type's index, and a hash table's
    // equal_func may call equal what comp_func, which orders the association
    // trees, does not, or the other way round. A tree-only type's entry is
    // named by comp_func itself: its record is the one the bytes find.
    const adb_key_val_t own = {key->type, key->key_len, e->key};
    for (uint32_t k = 0; k < keys->num_vals; k++) {
        const adb_key_val_t *t = &keys->vals[k];
        if (!t->key) {
            adb_report_error("%s: Null pointer passed in key val\n", "adb_deassociate");
            return ADB_ERR_INVALID;
        }
        adb_sub_cont_t *tsc = adb_can_associate(sc, t->type) ? adb::first_of_type(db, t->type) : nullptr;
        if (!tsc || !tsc->hash_table)
            adb_del_ast(e, &own, t);  // also reports a type that is not associated
        else if (adb_data_t *dst = static_cast<adb_data_t *>(g_hash_table_lookup(tsc->hash_table, t->key)))
            adb::del_ast_to(e, key->type, dst, t->type);
    }
    adb_cleanup_data(e);
    return ADB_OK;
}

ADB_EXPORT int adb_get_association(adb_t *db, uint32_t ast_type, const adb_key_vals_t *keys,
                                   adb_key_lists_t **lists_out, uint32_t direction) noexcept
{
    if (!db || !keys || !lists_out) {
        adb_report_error("%s: invalid argument!\n", "adb_get_association");
        return ADB_ERR_INVALID;
    }
    uint32_t n = keys->num_vals;
    adb_key_lists_t *block = ADB_NEW_KEY_LISTS(n, "adb_get_association");
    if (!block)
        return ADB_ERR_NOMEM;
    adb::key_lists_guard guard(block);
    block->num_lists = n;
    for (uint32_t k = 0; k < n; k++) {
        int rc = association_list(db, &keys->vals[k], ast_type, direction, &block->lists[k]);
        if (rc != ADB_OK)
            return rc;
    }
    *lists_out = guard.release();
    return ADB_OK;
}

ADB_EXPORT int adb_get_association_all(adb_t *db, const adb_key_val_t *key, adb_key_lists_t **lists_out,
                                       uint32_t direction) noexcept
{
    if (!db || !key || !key->key || !lists_out) {
        adb_report_error("%s: invalid argument!\n", "adb_get_association_all");
        return ADB_ERR_INVALID;
    }
    *lists_out = nullptr;
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_get_association_all", int(key->type));
        return ADB_ERR_INVALID;
    }
    const adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e) {
        adb_report_error("%s: Can't find data for key: %s\n", "adb_get_association_all", ADB_KEY_STR(sc, key->key));
        return ADB_ERR_NOT_FOUND;
    }
    return adb_get_ast_all_list(sc, key, e, lists_out, direction);
}

}  // extern "C"

/* ---- Arrays ------------------------------------------------------------- */

/* Export hands the caller sets and chunk tables whose keys point into the
 * exporting database; import stores records element by element, writing
 * each outcome into the element, and stops only at an insertion that ran
 * out of memory, so what was imported before it stays and nothing is
 * half-made. */

namespace {

/* Imports element el into sc under fn's name. Returns the element's outcome;
 * *stop is set when an insertion ran out of memory and the import must end. */
int import_elem(adb_sub_cont_t *sc, uint32_t type, adb_key_n_val_t &el, const char *fn, bool *stop)
{
    const adb_key_val_t kv = {type, sc->key_len, el.key};
    el.status = ADB_OK;
    if (!el.key || !sc->key_is_valid_fn(&kv)) {
        adb_report_error("%s: Wrong key passed\n", fn);
        el.status = ADB_ERR_INVALID;
        return ADB_ERR_INVALID;
    }
    adb_data_t *e = adb_cont_find_data(sc, &kv);
    if (e) {
        el.status = adb::claim_entry(sc, e, el.key, el.user_data, fn);
        return el.status;
    }
    int rc = adb_cont_insert(sc, &kv, el.user_data, 1, &e);
    if (rc != ADB_OK) {
        adb_report_error("%s: Can't insert key: %s\n", fn, ADB_KEY_STR(sc, el.key));
        // A key the tree refused is that element's outcome; any other
        // failure ends the import.
        if (rc == ADB_ERR_INVALID)
            el.status = ADB_ERR_INVALID;
        else
            *stop = true;
    }
    return rc;
}

/* Imports n records under fn's name: the last failure, or at once the status
 * of a failed insertion. */
int import_records(adb_t *db, adb_array_t *recs, uint32_t n, const char *fn)
{
    int result = ADB_OK;
    for (uint32_t r = 0; r < n; r++) {
        adb_array_t &rec = recs[r];
        adb_sub_cont_t *sc = adb_find_sub_cont(db, rec.type);
        if (!sc) {
            adb_report_error("%s: wrong key type: %d\n", fn, int(rec.type));
            result = ADB_ERR_INVALID;
            continue;
        }
        if (!rec.elems)
            continue;
        for (uint32_t k = 0; k < rec.num_elems; k++) {
            bool stop = false;
            int rc = import_elem(sc, rec.type, rec.elems[k], fn, &stop);
            if (stop)
                return rc;
            if (rc != ADB_OK)
                result = rc;
        }
    }
    return result;
}

/* Releases the element arrays of the first n records, then the block. */
void free_records(adb_array_t *recs, uint32_t n, void *block)
{
    for (uint32_t r = 0; r < n; r++) {
        if (recs[r].elems)
            mtrack_free(recs[r].elems);
        recs[r].elems = nullptr;
    }
    mtrack_free(block);
}

}  // namespace

extern "C" {

ADB_EXPORT int adb_to_array(const adb_t *db, adb_arrays_t **arrays_out) noexcept
{
    if (!db || !arrays_out) {
        adb_report_error("%s: invalid argument!\n", "adb_to_array");
        return ADB_ERR_INVALID;
    }
    adb_arrays_t *set = ADB_ZALLOC(adb_arrays_t, ADB_MEM_adb_arrays_t,
                                   sizeof(adb_arrays_t) + uint64_t(db->num_types) * sizeof(adb_array_t));
    if (!set) {
        *arrays_out = nullptr;
        adb_report_error("%s: no memory\n", "adb_to_array");
        return ADB_ERR_NOMEM;
    }
    *arrays_out = set;
    set->num_arrays = db->num_types;
    for (uint32_t i = 0; i < db->num_types; i++) {
        int rc = adb_sub_cont_to_array(&set->arrays[i], &db->sub_cont[i]);
        if (rc != ADB_OK) {
            adb_report_error("%s: Can't copy sub_cont[%d] to array\n", "adb_to_array", int(i));
            return rc;
        }
    }
    return ADB_OK;
}

ADB_EXPORT int adb_destroy_arrays(adb_arrays_t *arrays) noexcept
{
    if (!arrays) {
        adb_report_error("%s: invalid argument!\n", "adb_destroy_arrays");
        return ADB_ERR_INVALID;
    }
    free_records(arrays->arrays, arrays->num_arrays, arrays);
    return ADB_OK;
}

ADB_EXPORT int adb_from_array(adb_t *db, adb_arrays_t *arrays) noexcept
{
    if (!db || !arrays) {
        adb_report_error("%s: invalid argument!\n", "adb_from_array");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_from_array"))
        return ADB_ERR_INVALID;
    return import_records(db, arrays->arrays, arrays->num_arrays, "adb_from_array");
}

ADB_EXPORT int adb_to_array_chunks(const adb_t *db, adb_array_t **chunks_out, uint32_t *num_chunks_out,
                                   uint32_t chunk_size) noexcept
{
    if (!db || !chunks_out || !num_chunks_out || chunk_size == 0) {
        adb_report_error("%s: invalid argument!\n", "adb_to_array_chunks");
        return ADB_ERR_INVALID;
    }
    // A chunk size whose element arrays, or whose table, no allocation can
    // hold is refused before anything is stored. A count that saturated at
    // UINT32_MAX never fits as a table, so it is refused here too.
    uint32_t n = adb_calc_num_chunks(db, chunk_size);
    const uint64_t elems_size = uint64_t(chunk_size) * sizeof(adb_key_n_val_t);
    const uint64_t table_size = uint64_t(n) * sizeof(adb_array_t);
    if (elems_size > adb::kMaxBlock || table_size > adb::kMaxBlock) {
        adb_report_error("%s: invalid argument!\n", "adb_to_array_chunks");
        return ADB_ERR_INVALID;
    }
    *chunks_out = nullptr;
    *num_chunks_out = n;
    adb_array_t *table = ADB_ZALLOC(adb_array_t, ADB_MEM_adb_array_t, table_size);
    if (!table) {
        adb_report_error("%s: no memory\n", "adb_to_array_chunks");
        return ADB_ERR_NOMEM;
    }
    // Every element array is made before any entry is copied, so the fill
    // below cannot fail.
    for (uint32_t k = 0; k < n; k++) {
        table[k].elems = ADB_ZALLOC(adb_key_n_val_t, ADB_MEM_adb_key_n_val_t, elems_size);
        if (!table[k].elems) {
            adb_report_error("%s: no memory\n", "adb_to_array_chunks");
            free_records(table, k, table);
            return ADB_ERR_NOMEM;
        }
    }
    uint32_t p = 0;
    for (uint32_t i = 0; i < db->num_types; i++)
        p += adb_sub_cont_fill_array_chunks(&db->sub_cont[i], table + p, chunk_size);
    *chunks_out = table;
    return ADB_OK;
}

ADB_EXPORT int adb_destroy_array_chunk(adb_array_t *chunks, uint32_t num_chunks) noexcept
{
    if (!chunks) {
        adb_report_error("%s: invalid argument!\n", "adb_destroy_array_chunk");
        return ADB_ERR_INVALID;
    }
    free_records(chunks, num_chunks, chunks);
    return ADB_OK;
}

ADB_EXPORT int adb_from_array_chunks(adb_t *db, adb_array_t *chunks, uint32_t num_chunks) noexcept
{
    if (!db || !chunks) {
        adb_report_error("%s: invalid argument!\n", "adb_from_array_chunks");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_from_array_chunks"))
        return ADB_ERR_INVALID;
    return import_records(db, chunks, num_chunks, "adb_from_array_chunks");
}

}  // extern "C"

/* ---- Update in place ------------------------------------------------------ */

extern "C" {

ADB_EXPORT int adb_update(adb_t *db, const adb_key_val_t *key, void *user_data, void **old_data_out) noexcept
{
    if (!db || !key || !key->key) {
        adb_report_error("%s: invalid argument!\n", "adb_update");
        return ADB_ERR_INVALID;
    }
    if (adb::refused_in_callback(db, "adb_update"))
        return ADB_ERR_INVALID;
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_update", int(key->type));
        return ADB_ERR_INVALID;
    }
    if (!sc->key_is_valid_fn(key)) {
        adb_report_error("%s: Wrong key passed\n", "adb_update");
        return ADB_ERR_INVALID;
    }
    adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e || !e->is_real)
        return ADB_ERR_NOT_FOUND;
    void *old_data = e->user_data;
    if (old_data_out)
        *old_data_out = old_data;
    e->user_data = user_data;
    adb::changed(ADB_CHANGE_UPDATE, e, nullptr, old_data, user_data);
    return ADB_OK;
}

}  // extern "C"
