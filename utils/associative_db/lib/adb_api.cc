/* Public operations: keyed operations, queries, ordered iteration,
 * association operations, array export and import, and the integrity check
 * and statistics. Each checks its arguments, finds the sub-container of the
 * type and works through the sub-container and association building blocks.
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
    adb_sub_cont_t *sc = adb_find_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_remove", int(key->type));
        return ADB_ERR_INVALID;
    }
    return adb_cont_remove(sc, key, user_data_out, back);
}

}  // extern "C"

namespace {

/* adb_find's refusals and their reports, out of its path. */
[[gnu::cold, gnu::noinline]] int find_refused(const adb_t *db, const adb_key_val_t *key, void **user_data_out)
{
    if (!db || !key || !user_data_out || !key->key) {
        adb_report_error("%s: invalid argument!\n", "adb_find");
        return ADB_ERR_INVALID;
    }
    adb_find_const_sub_cont(db, key->type);  // the type is missing: its report
    adb_report_error("%s: wrong key type: %d\n", "adb_find", int(key->type));
    return ADB_ERR_INVALID;
}

}  // namespace

extern "C" {

/* The hot path holds nothing across the lookup but the output: the
 * refusals go to find_refused, which repeats the checks to report. */
ADB_EXPORT int adb_find(const adb_t *db, const adb_key_val_t *key, void **user_data_out) noexcept
{
    const adb_sub_cont_t *sc =
        db && key && user_data_out && key->key ? adb::first_of_type(db, key->type) : nullptr;
    if (__builtin_expect(!sc, 0))
        return find_refused(db, key, user_data_out);
    return adb_cont_find_user_data(sc, key, user_data_out);
}

ADB_EXPORT int adb_destroy(adb_t *db) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_destroy");
        return ADB_ERR_INVALID;
    }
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
    rc = adb_set_ast(src, key, dst, t);
    if (rc != ADB_OK) {
        adb_report_error("%s: can't set association for key %s\n", "adb_associate", ADB_KEY_STR(tsc, t->key));
        // A target born for this association must not outlive it.
        if (created)
            adb_cleanup_data(dst);
        return rc;
    }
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
    if (old_data_out)
        *old_data_out = e->user_data;
    e->user_data = user_data;
    return ADB_OK;
}

}  // extern "C"

/* ---- Integrity check and statistics -------------------------------------- */

/* Two read-only walks over every entry and association record:
 * 1. Neither changes the database: trees are read with avl_walk, avl_find
 *    and avl_traverse, which leave the tree's get_first/get_next cursor
 *    where it was, hash tables with lookups and g_hash_table_foreach.
 * 2. Neither allocates; the check renders keys into buffers on its stack,
 *    and only when it reports a fault.
 * 3. The check follows a pointer only after checking it is not NULL, so a
 *    database with missing pieces is reported, not crashed on; pointers
 *    into freed memory it cannot tell from good ones. */

namespace {

/* Calls fn(record) for every record of an association tree. */
template <class Fn>
void for_each_record(const avl_tree_t *tree, Fn fn)
{
    avl_traverser_t trav;
    trav.init = 0;
    while (void *r = avl_traverse(tree, &trav))
        fn(static_cast<const adb_ast_data_t *>(r));
}

/* A key rendered for a fault report, in a buffer of its own so that one
 * message can show two keys (adb_print_key has one static buffer). */
class key_text {
 public:
    key_text(const adb_sub_cont_t *sc, const void *key)
    {
        const char *s = key ? adb_print_key(sc, key, ADB_PRINT_WIDTH) : "(no key)";
        snprintf(text_, sizeof(text_), "%s", adb::or_null(s));
    }
    const char *c_str() const { return text_; }

 private:
    char text_[ADB_PRINT_LINE_MAX + 1];
};

/* Counts faults (note() is true while the fault just counted is still to be
 * reported) and the records held on either side. */
struct fault_count {
    uint32_t n = 0;
    uint64_t fwd_records = 0, bwd_records = 0;
    bool note() { return ++n <= ADB_CHECK_REPORTS; }
};

#define ADB_FAULT(c, fmt, ...)                                                \
    do {                                                                      \
        if ((c).note())                                                       \
            adb_report_error("%s: " fmt, "adb_check", __VA_ARGS__);           \
    } while (0)

const char *side_name(uint32_t direction)
{
    return direction == ADB_AST_FORWARD ? "forward" : "backward";
}

/* The checks of one sub-container and its entries. */
class type_check {
 public:
    type_check(const adb_sub_cont_t *sc, fault_count &faults) : sc_(sc), faults_(faults) {}

    void run()
    {
        const int type = int(sc_->type);
        if (!sc_->hash_table && !sc_->tree) {
            ADB_FAULT(faults_, "type %d has no index\n", type);
            return;
        }
        // A tree the tree layer finds faulty is not walked or searched.
        if (sc_->tree) {
            if (unsigned n = avl_check(sc_->tree))
                ADB_FAULT(faults_, "type %d: tree: %u structural faults\n", type, n);
            else
                tree_ = sc_->tree;
        }
        if (sc_->hash_table)
            check_hash_pairs();
        if (tree_)
            check_tree_items();
        else if (!sc_->hash_table)
            return;  // the entries cannot be reached
        if (reals_ != sc_->real_count)
            ADB_FAULT(faults_, "type %d: real_count %u, real entries %u\n", type, unsigned(sc_->real_count),
                      unsigned(reals_));
    }

 private:
    /* The entries reached through the hash table: each under its own key
     * copy, and in the tree too when there is one. */
    void check_hash_pairs()
    {
        // Every tree item is looked up in the hash table, and the tree holds
        // distinct keys: with equal sizes both hold the same entries, and
        // only unequal ones need each pair searched in the tree.
        const bool search_tree = tree_ && tree_->count != g_hash_table_size(sc_->hash_table);
        auto pair = [this, search_tree](const void *key, adb_data_t *e) {
            if (!e) {
                ADB_FAULT(faults_, "type %d: hash table holds a NULL entry\n", int(sc_->type));
                return;
            }
            if (key != e->key)
                ADB_FAULT(faults_, "type %d: hash table holds key %s under another key than its copy\n",
                          int(sc_->type), key_text(sc_, e->key).c_str());
            if (search_tree && e->key && avl_find(tree_, e) != e)
                ADB_FAULT(faults_, "type %d: key %s in the hash table but not in the tree\n", int(sc_->type),
                          key_text(sc_, e->key).c_str());
            check_entry(e);
        };
        adb::for_each_hashed(sc_->hash_table, pair);
    }

    /* The entries of the tree: in the hash table too when there is one (its
     * pass checked them), else checked here. */
    void check_tree_items()
    {
        auto item = [this](const void *, adb_data_t *e) {
            if (!e) {
                ADB_FAULT(faults_, "type %d: tree holds a NULL entry\n", int(sc_->type));
                return;
            }
            if (!sc_->hash_table) {
                check_entry(e);
                return;
            }
            if (!e->key || g_hash_table_lookup(sc_->hash_table, e->key) != e)
                ADB_FAULT(faults_, "type %d: key %s in the tree but not in the hash table\n", int(sc_->type),
                          key_text(sc_, e->key).c_str());
        };
        adb::for_each_in_tree(tree_, item);
    }

    void check_entry(const adb_data_t *e)
    {
        const int type = int(sc_->type);
        if (e->sub_cont != sc_) {
            ADB_FAULT(faults_, "type %d: entry %s names another sub-container\n", type,
                      key_text(sc_, e->key).c_str());
            return;
        }
        if (!e->key) {
            ADB_FAULT(faults_, "type %d: entry without a key copy\n", type);
            return;
        }
        if (e->key_len != sc_->key_len)
            ADB_FAULT(faults_, "type %d: entry %s: key_len %u, the type's %u\n", type, key_text(sc_, e->key).c_str(),
                      unsigned(e->key_len), unsigned(sc_->key_len));
        if (e->is_real > 1)
            ADB_FAULT(faults_, "type %d: entry %s: is_real %u\n", type, key_text(sc_, e->key).c_str(),
                      unsigned(e->is_real));
        if (e->is_real)
            reals_++;
        const uint32_t fwd = check_side(e, ADB_AST_FORWARD, adb::fwd_side(sc_, e), sc_->num_fwd_types);
        const uint32_t bwd = check_side(e, ADB_AST_BACKWARD, adb::bwd_side(sc_, e), sc_->num_bwd_types);
        if (!e->is_real && fwd)
            ADB_FAULT(faults_, "type %d: dummy %s holds forward records\n", type, key_text(sc_, e->key).c_str());
        if (!e->is_real && !e->user_data && !fwd && !bwd)
            ADB_FAULT(faults_, "type %d: dummy %s holds no record\n", type, key_text(sc_, e->key).c_str());
    }

    /* The trees of one side of e; returns the records they hold. */
    uint32_t check_side(const adb_data_t *e, uint32_t direction, const adb::side &s, uint32_t type_slots)
    {
        const char *name = side_name(direction);
        if (s.count != type_slots) {
            ADB_FAULT(faults_, "type %d: entry %s: %u %s trees, the type has %u associated types\n", int(sc_->type),
                      key_text(sc_, e->key).c_str(), unsigned(s.count), name, unsigned(type_slots));
            return 0;
        }
        uint32_t records = 0;
        for (uint32_t k = 0; k < s.count; k++) {
            const avl_tree_t *tree = s.trees ? s.trees[k] : nullptr;
            if (!tree || tree->param != e || tree->cmp != adb_ast_comp) {
                ADB_FAULT(faults_, "type %d: entry %s: %s tree %u missing or not its own\n", int(sc_->type),
                          key_text(sc_, e->key).c_str(), name, unsigned(k));
                continue;
            }
            records += tree->count;
            if (unsigned n = avl_check(tree)) {
                ADB_FAULT(faults_, "type %d: entry %s: %s tree %u: %u structural faults\n", int(sc_->type),
                          key_text(sc_, e->key).c_str(), name, unsigned(k), n);
                continue;
            }
            // Back records are checked from their forward twins: when every
            // forward record has its own twin and the totals agree, every
            // back record is one of them (run_back_records otherwise).
            if (direction == ADB_AST_FORWARD)
                for_each_record(tree,
                                [&](const adb_ast_data_t *r) { check_record(e, direction, s.types[k], tree, r); });
        }
        (direction == ADB_AST_FORWARD ? faults_.fwd_records : faults_.bwd_records) += records;
        return records;
    }

 public:
    /* The second pass, when the record totals disagree: each back record of
     * an entry that the first pass found sound enough, checked for its
     * forward twin. */
    void run_back_records()
    {
        auto entry = [this](const void *, const adb_data_t *e) {
            if (!e || e->sub_cont != sc_ || !e->key || e->num_bwd_trees != sc_->num_bwd_types ||
                (e->num_bwd_trees && !e->bwd_trees))
                return;
            for (uint32_t k = 0; k < e->num_bwd_trees; k++) {
                const avl_tree_t *tree = e->bwd_trees[k];
                if (!tree || tree->param != e || tree->cmp != adb_ast_comp || avl_check(tree))
                    continue;
                for_each_record(tree, [&](const adb_ast_data_t *r) {
                    check_record(e, ADB_AST_BACKWARD, sc_->bwd_types[k], tree, r);
                });
            }
        };
        if (sc_->hash_table || (sc_->tree && avl_check(sc_->tree) == 0))
            adb::for_each_entry(sc_, entry);
    }

 private:

    /* A record of e's tree `tree` (for peers of peer_type): its peer is an
     * entry of that type held by its type, and the peer's tree for e's type
     * holds the twin record naming tree. */
    void check_record(const adb_data_t *e, uint32_t direction, uint32_t peer_type, const avl_tree_t *tree,
                      const adb_ast_data_t *r)
    {
        if (const adb_data_t *peer = record_peer(e, direction, peer_type, r))
            check_twin(e, direction, peer, tree, r);
    }

    /* The peer of record r of e: an entry of peer_type, held by its type
     * under the key copy r names; else NULL after the fault. */
    const adb_data_t *record_peer(const adb_data_t *e, uint32_t direction, uint32_t peer_type,
                                  const adb_ast_data_t *r)
    {
        const char *name = side_name(direction);
        const int type = int(sc_->type);
        const adb_data_t *peer = r && r->peer_tree ? static_cast<const adb_data_t *>(r->peer_tree->param) : nullptr;
        if (!peer || !peer->sub_cont) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record without a peer\n", type, key_text(sc_, e->key).c_str(),
                      name);
            return nullptr;
        }
        const adb_sub_cont_t *psc = peer->sub_cont;
        if (psc->type != peer_type) {
            ADB_FAULT(faults_, "type %d: entry %s: %s tree for type %u holds a peer of type %u\n", type,
                      key_text(sc_, e->key).c_str(), name, unsigned(peer_type), unsigned(psc->type));
            return nullptr;
        }
        const adb_key_val_t pkv = {psc->type, psc->key_len, peer->key};
        if (!peer->key || r->peer_key != peer->key) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s does not name the peer's key copy\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str());
            return nullptr;
        }
        if ((psc->hash_table || psc->tree) && adb_cont_find_data(psc, &pkv) != peer) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s: the peer is not held by type %u\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str(), unsigned(psc->type));
            return nullptr;
        }
        return peer;
    }

    /* The twin of record r of e's tree `tree`: in the peer's tree for e's
     * type on the other side, naming tree and e's key copy. */
    void check_twin(const adb_data_t *e, uint32_t direction, const adb_data_t *peer, const avl_tree_t *tree,
                    const adb_ast_data_t *r)
    {
        const char *name = side_name(direction);
        const int type = int(sc_->type);
        const adb_sub_cont_t *psc = peer->sub_cont;
        const bool fwd = direction == ADB_AST_FORWARD;
        const int j = fwd ? adb::type_slot(psc->bwd_types, psc->num_bwd_types, sc_->type)
                          : adb::type_slot(psc->fwd_types, psc->num_fwd_types, sc_->type);
        const uint32_t peer_trees = fwd ? peer->num_bwd_trees : peer->num_fwd_trees;
        avl_tree_t *const *trees = fwd ? peer->bwd_trees : peer->fwd_trees;
        if (j < 0 || uint32_t(j) >= peer_trees || !trees || trees[j] != r->peer_tree) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s names a tree that is not the peer's for type %d\n",
                      type, key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str(), type);
            return;
        }
        const adb_ast_data_t probe = {e->key, const_cast<avl_tree_t *>(tree)};
        const adb_ast_data_t *twin = static_cast<const adb_ast_data_t *>(avl_find(r->peer_tree, &probe));
        if (!twin)
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s has no %s record\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str(), fwd ? "back" : "forward");
        else if (twin->peer_tree != tree || twin->peer_key != e->key)
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s: its twin names another entry\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str());
    }

    const adb_sub_cont_t *sc_;
    fault_count &faults_;
    const avl_tree_t *tree_ = nullptr;  // sc_'s tree when it is sound
    uint32_t reals_ = 0;
};


/* ---- Statistics ----------------------------------------------------------- */

/* Bytes of a block of `size` as mtrack_alloc asks for it. */
constexpr uint64_t block(uint64_t size) { return adb::padded_block(size); }

/* Estimated bytes of a GLib hash table holding n pairs (see adb_get_stats). */
uint64_t hash_table_bytes(uint32_t n)
{
    uint64_t buckets = 8;
    while (buckets <= uint64_t(n) * 4 / 3)
        buckets *= 2;
    return 12 * sizeof(void *) + buckets * (2 * sizeof(void *) + sizeof(uint32_t));
}

/* The trees of one side of an entry: records held and tree-layer bytes. */
void add_side(const adb::side &s, uint32_t *records, uint64_t *bytes, uint64_t *index_bytes)
{
    if (s.count)
        *bytes += block(uint64_t(s.count) * sizeof(avl_tree_t *));
    for (uint32_t k = 0; k < s.count; k++) {
        const avl_tree_t *tree = s.trees[k];
        *records += tree->count;
        *bytes += uint64_t(tree->count) * block(sizeof(adb_ast_data_t));
        *index_bytes += avl_bytes(tree);
    }
}

/* The statistics of sc, one of the num_types sub-containers of a database. */
void type_stats(const adb_sub_cont_t *sc, uint32_t num_types, adb_type_stats_t *st)
{
    *st = adb_type_stats_t{};
    st->type = sc->type;
    // Its two type-id arrays have room for every type of the database.
    st->bytes += 2 * block(uint64_t(num_types) * sizeof(uint32_t));
    if (sc->tree)
        st->index_bytes += avl_bytes(sc->tree);
    if (sc->hash_table)
        st->index_bytes += hash_table_bytes(g_hash_table_size(sc->hash_table));
    const uint64_t entry_bytes = block(sizeof(adb_data_t)) + block(sc->key_len);
    adb::for_each_entry(sc, [&](const void *, const adb_data_t *e) {
        if (e->is_real)
            st->real++;
        else
            st->dummy++;
        st->bytes += entry_bytes;
        add_side(adb::fwd_side(sc, e), &st->fwd_records, &st->bytes, &st->index_bytes);
        add_side(adb::bwd_side(sc, e), &st->bwd_records, &st->bytes, &st->index_bytes);
    });
}

}  // namespace

extern "C" {

ADB_EXPORT int adb_check(const adb_t *db, uint32_t *faults_out) noexcept
{
    if (!db || !faults_out) {
        adb_report_error("%s: invalid argument!\n", "adb_check");
        return ADB_ERR_INVALID;
    }
    fault_count faults;
    for (uint32_t i = 0; i < db->num_types; i++)
        type_check(&db->sub_cont[i], faults).run();
    if (faults.fwd_records != faults.bwd_records) {
        ADB_FAULT(faults, "%llu forward records, %llu back records\n",
                  static_cast<unsigned long long>(faults.fwd_records),
                  static_cast<unsigned long long>(faults.bwd_records));
        for (uint32_t i = 0; i < db->num_types; i++)
            type_check(&db->sub_cont[i], faults).run_back_records();
    }
    if (faults.n > ADB_CHECK_REPORTS)
        adb_report_error("%s: %u more faults not reported\n", "adb_check", unsigned(faults.n - ADB_CHECK_REPORTS));
    *faults_out = faults.n;
    return ADB_OK;
}

ADB_EXPORT int adb_get_stats(const adb_t *db, adb_type_stats_t *stats_out, uint32_t num_types) noexcept
{
    if (!db || !stats_out) {
        adb_report_error("%s: invalid argument!\n", "adb_get_stats");
        return ADB_ERR_INVALID;
    }
    if (num_types < db->num_types) {
        adb_report_error("%s: room for %u types, the database has %u\n", "adb_get_stats", unsigned(num_types),
                         unsigned(db->num_types));
        return ADB_ERR_INVALID;
    }
    for (uint32_t i = 0; i < db->num_types; i++)
        type_stats(&db->sub_cont[i], db->num_types, &stats_out[i]);
    return ADB_OK;
}

}  // extern "C"

#undef ADB_FAULT
