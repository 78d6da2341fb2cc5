/* Associations: an entry's association trees, the two records of each
 * association, the clean-up of entries nothing needs any more, and the key
 * lists of association queries.
 *
 * Invariants:
 * 1. Every forward record (in the source's forward tree for the target's
 *    type) has its back record in the target's backward tree for the
 *    source's type, and the other way round; each names the other's tree.
 * 2. A tree holds at most one record per peer key, and all its peers are of
 *    one type, ordered by that type's comp_func.
 * 3. Sources are real entries, so a dummy entry holds back records only.
 * 4. An entry that is not real, holds no data and no record is freed by
 *    adb_cleanup_data wherever that state can arise.
 * 5. Key lists are snapshots in tree order; a list that cannot be built
 *    completely is not handed out.
 */
#include "adb_internal.h"

#include <stdio.h>

namespace {

using adb::type_slot;

inline const adb_ast_data_t *as_record(const void *p)
{
    return static_cast<const adb_ast_data_t *>(p);
}

/* The entry that owns an association tree. */
inline adb_data_t *tree_owner(const avl_tree_t *tree)
{
    return static_cast<adb_data_t *>(tree->param);
}

/* Removes the record of peer key `key` from tree and releases it. The peer
 * is the owner of key_tree, the tree that holds the twin record: naming it
 * in the probe lets the comparator find the peer type through a tree the
 * caller has just used instead of through each stored record's. */
void delete_record(avl_tree_t *tree, const void *key, avl_tree_t *key_tree)
{
    adb_ast_data_t probe = {key, key_tree};
    void *r = avl_delete(tree, &probe);
    if (r)
        mtrack_free(r);
}

/* A new record of peer key `key` whose twin lives in peer_tree, or NULL
 * after adb_set_ast's report. */
inline adb_ast_data_t *new_record(const void *key, avl_tree_t *peer_tree)
{
    adb_ast_data_t *r = ADB_ZALLOC(adb_ast_data_t, ADB_MEM_adb_ast_data_t, sizeof(adb_ast_data_t));
    if (!r) {
        adb_report_error("%s: no memory\n", "adb_set_ast");
        return nullptr;
    }
    r->peer_key = key;
    r->peer_tree = peer_tree;
    return r;
}

/* The record tree holds that its comparator calls equal to a record of
 * peer key `key`, or NULL; peer_tree names the peer type for the
 * comparator. */
const adb_ast_data_t *held_record(const avl_tree_t *tree, const void *key, avl_tree_t *peer_tree)
{
    const adb_ast_data_t probe = {key, peer_tree};
    return as_record(avl_find(tree, &probe));
}

/* adb_set_ast's refusal of a record of peer key `key` (of the peer type psc)
 * that `tree` calls equal to the record of another peer: the report names
 * both keys. ADB_ERR_INVALID. */
[[gnu::cold]] int refused_by_tree(const adb_sub_cont_t *psc, const void *key, const avl_tree_t *tree,
                                  avl_tree_t *peer_tree)
{
    char text[ADB_PRINT_LINE_MAX + 1];  // adb_print_key has one buffer: the first key's copy
    snprintf(text, sizeof(text), "%s", ADB_KEY_STR(psc, key));
    // A comparator that is not an order can refuse an insert and then find
    // nothing: the report has no held key to name.
    const adb_ast_data_t *held = held_record(tree, key, peer_tree);
    adb_report_error("%s: key %s refused by the association tree: it holds key %s\n", "adb_set_ast", text,
                     held ? ADB_KEY_STR(psc, held->peer_key) : "(null)");
    return ADB_ERR_INVALID;
}

/* Takes the forward record fwd, just inserted, out of tree again and
 * releases it. */
void withdraw(avl_tree_t *tree, adb_ast_data_t *fwd)
{
    avl_delete(tree, fwd);
    mtrack_free(fwd);
}

/* Builds the key list of one association tree: ADB_OK, or ADB_ERR_NOMEM
 * (reported) with *out NULL and nothing left allocated. */
int ascend_list(const avl_tree_t *tree, adb_key_list_t **out)
{
    adb_key_list_t *head = nullptr;
    adb_key_list_t **tail = &head;
    avl_traverser_t trav;

    *out = nullptr;
    trav.init = 0;
    while (const void *item = avl_traverse(tree, &trav)) {
        const adb_ast_data_t *r = as_record(item);
        adb_key_list_t *node = ADB_ZALLOC(adb_key_list_t, ADB_MEM_adb_key_list_t, sizeof(adb_key_list_t));
        if (!node) {
            adb_report_error("%s: no memory\n", "adb_get_ascend_list_from_tree");
            adb_free_key_list(head);
            return ADB_ERR_NOMEM;
        }
        node->key = r->peer_key;
        node->user_data = tree_owner(r->peer_tree)->user_data;
        *tail = node;
        tail = &node->next;
    }
    *out = head;
    return ADB_OK;
}

/* Removes from peer_tree the back record of the key named by key, then lets
 * the tree's owner go if nothing needs it any more. key_tree is the tree of
 * key's own entry that held the forward record. */
void adb_del_b_ast(avl_tree_t *peer_tree, const adb_key_val_t *key, avl_tree_t *key_tree)
{
    delete_record(peer_tree, key->key, key_tree);
    // A target that goes leaves the indexes before the change is told.
    adb_data_t *peer = tree_owner(peer_tree);
    const bool drop = adb::unneeded(peer);
    if (drop)
        adb::unlink_entry(peer);
    adb::changed(ADB_CHANGE_DEASSOCIATE, tree_owner(key_tree), peer);
    if (drop)
        adb::free_entry(peer);
}

/* Removes from the source's tree src_tree the forward twin of a back record
 * that `tree` (of the entry named by key) gave up. For a remove (let_go), a
 * dummy owner left with nothing leaves the indexes before the change is
 * told; the remove frees it. */
void drop_back_twin(avl_tree_t *src_tree, const adb_key_val_t *key, avl_tree_t *tree, bool let_go)
{
    delete_record(src_tree, key->key, tree);
    adb_data_t *e = tree_owner(tree);
    if (let_go && !e->is_real && adb::unneeded(e))
        adb::unlink_entry(e);
    adb::changed(ADB_CHANGE_DEASSOCIATE, tree_owner(src_tree), e);
}

/* Takes one association of the entry named by key apart at its peer: r is
 * the entry's record in its tree `tree`, and its twin leaves the peer's
 * tree. Forward: the peer is a target, dropped when that leaves it a dummy
 * without records. Backward: the peer is a source, which is real, so no
 * clean-up is due (let_go: see drop_back_twin). The one place where
 * "key -> peer" goes away, and where the change is told. */
template <bool kForward>
inline void take_apart(const adb_ast_data_t *r, const adb_key_val_t *key, avl_tree_t *tree, bool let_go)
{
    if (kForward)
        adb_del_b_ast(r->peer_tree, key, tree);
    else
        drop_back_twin(r->peer_tree, key, tree, let_go);
}

/* Empties every tree of one side of the entry named by key. Each tree is
 * walked in ascending order, each record's twin taken out of its peer's
 * tree, and then the tree is emptied in one step with its records
 * released: no record is searched for. The walked tree does not change on
 * the way: a twin is always in a tree of the other side (a forward
 * record's twin is in a backward tree, also for an entry associated with
 * itself), and the entry is not dropped meanwhile, since the tree being
 * walked still holds its records. Until the tree is emptied those records
 * name twins that are gone, which only a change hook could see: while a
 * hook is held, each record leaves its tree before its twin goes, as the
 * first of the tree each time, so that a hook sees each step complete
 * (and a dummy owner let go leaves its indexes before its last change is
 * told). Both ways the twins go in the same order. */
template <bool kForward>
void drain(const adb::side &s, const adb_key_val_t *key, bool let_go = false)
{
    if (s.count == 0)  // the common case of a side without types: no set-up
        return;
    const bool told = adb::hooks_on();
    for (uint32_t k = 0; k < s.count; k++) {
        avl_tree_t *tree = s.trees[k];
        if (tree->count == 0)
            continue;
        if (told) {
            while (avl_node_t *first = avl_get_first(tree)) {
                adb_ast_data_t *r = static_cast<adb_ast_data_t *>(avl_delete(tree, first->item));
                if (!r)
                    break;
                take_apart<kForward>(r, key, tree, let_go);
                mtrack_free(r);
            }
            continue;
        }
        avl_traverser_t trav;
        trav.init = 0;
        while (const void *item = avl_traverse(tree, &trav))
            take_apart<kForward>(as_record(item), key, tree, let_go);
        avl_clear(tree, mtrack_free);
    }
}

/* True when a tree on the side holds a record. */
bool holds_records(const adb::side &s)
{
    for (uint32_t k = 0; k < s.count; k++)
        if (s.trees[k]->count)
            return true;
    return false;
}

}  // namespace

bool adb::unneeded(const adb_data_t *e)
{
    if (e->user_data || e->is_real)
        return false;
    const adb_sub_cont_t *sc = e->sub_cont;
    return !holds_records(fwd_side(sc, e)) && !holds_records(bwd_side(sc, e));
}

void adb::unlink_entry(adb_data_t *e)
{
    adb_sub_cont_t *sc = e->sub_cont;
    if (sc->hash_table)
        adb_remove_hash_node(sc, e);
    if (sc->tree)
        adb_remove_tree_node(sc, e);
}

void adb::remove_back_associations(adb_data_t *entry, const adb_key_val_t *key)
{
    drain<false>(bwd_side(entry->sub_cont, entry), key, true);
}

/* ---- An entry's association trees --------------------------------------- */

/* One tree per peer type, owned by entry: adb_ast_comp finds the peer type
 * through the tree a record names. */
bool adb::make_ast_trees(adb_data_t *entry, avl_tree_t **trees, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++) {
        trees[k] = avl_create(adb_ast_comp, entry);
        if (!trees[k]) {
            adb_report_error("%s: no memory\n", "adb_alloc_data");
            return false;
        }
    }
    return true;
}

void adb::free_ast_trees(avl_tree_t **&trees, uint32_t n)
{
    if (trees) {
        for (uint32_t k = 0; k < n; k++)
            if (trees[k])
                avl_destroy(trees[k], mtrack_free);
        mtrack_free(trees);
    }
    trees = nullptr;
}

void adb::del_ast_to(adb_data_t *src, uint32_t src_type, adb_data_t *dst, uint32_t dst_type)
{
    const adb_sub_cont_t *ssc = src->sub_cont;
    const adb_sub_cont_t *dsc = dst->sub_cont;
    int i = type_slot(ssc->fwd_types, ssc->num_fwd_types, dst_type);
    int j = type_slot(dsc->bwd_types, dsc->num_bwd_types, src_type);
    if (i < 0 || j < 0)
        return;
    avl_tree_t *fwd_tree = src->fwd_trees[i];
    avl_tree_t *bwd_tree = dst->bwd_trees[j];
    // The back record tells whether dst is src's target, in dst's tree,
    // mostly the smaller one: none, or another source's that the source
    // type's comp_func calls equal, means no association. When there is one,
    // src's tree holds no other record equal to dst's.
    adb_ast_data_t *back = const_cast<adb_ast_data_t *>(held_record(bwd_tree, src->key, fwd_tree));
    if (!back || back->peer_tree != fwd_tree)
        return;
    delete_record(fwd_tree, dst->key, bwd_tree);
    avl_delete(bwd_tree, back);
    mtrack_free(back);
    // A target that goes leaves the indexes before the change is told.
    const bool drop = unneeded(dst);
    if (drop)
        unlink_entry(dst);
    changed(ADB_CHANGE_DEASSOCIATE, src, dst);
    if (drop)
        free_entry(dst);
}

/* The list of the side's tree for `type`: an unknown type is reported and
 * gives an empty list with ADB_OK. */
int adb::ast_type_list(adb_key_list_t **list_out, uint32_t type, const side &s)
{
    int k = type_slot(s.types, s.count, type);
    if (k < 0) {
        adb_report_error("Wrong type: %d\n", int(type));
        *list_out = nullptr;
        return ADB_OK;
    }
    return ascend_list(s.trees[k], list_out);
}

extern "C" {

ADB_EXPORT int adb_ast_comp(const void *a, const void *b, void *) noexcept
{
    const adb_ast_data_t *ra = as_record(a);
    const adb_ast_data_t *rb = as_record(b);
    const avl_tree_t *peer_tree = ra->peer_tree ? ra->peer_tree : rb->peer_tree;
    return tree_owner(peer_tree)->sub_cont->comp_func(ra->peer_key, rb->peer_key);
}

ADB_EXPORT int adb_can_associate(const adb_sub_cont_t *sc, uint32_t type) noexcept
{
    return type_slot(sc->fwd_types, sc->num_fwd_types, type) >= 0;
}

ADB_EXPORT int adb_set_ast(adb_data_t *src, const adb_key_val_t *src_key, adb_data_t *dst,
                           const adb_key_val_t *dst_key) noexcept
{
    const adb_sub_cont_t *ssc = src->sub_cont;
    const adb_sub_cont_t *dsc = dst->sub_cont;
    int i = type_slot(ssc->fwd_types, ssc->num_fwd_types, dst_key->type);
    if (i < 0) {
        adb_report_error("Wrong type: %d\n", int(dst_key->type));
        return ADB_ERR_INVALID;
    }
    int j = type_slot(dsc->bwd_types, dsc->num_bwd_types, src_key->type);
    if (j < 0) {
        adb_report_error("Wrong type: %d\n", int(src_key->type));
        return ADB_ERR_INVALID;
    }
    avl_tree_t *fwd_tree = src->fwd_trees[i];
    avl_tree_t *bwd_tree = dst->bwd_trees[j];

    adb_ast_data_t *fwd = new_record(dst->key, bwd_tree);
    if (!fwd)
        return ADB_ERR_NOMEM;
    int rc = avl_insert(fwd_tree, fwd);
    if (rc != 0) {
        mtrack_free(fwd);
        if (rc == AVL_INSERT_NOMEM) {
            ADB_TREE_NOMEM("adb_set_ast");
            return ADB_ERR_NOMEM;
        }
        // The tree holds a record its comparator calls equal: this target's,
        // or another target's that the target type's comp_func cannot tell
        // from it, which refuses the association.
        const adb_ast_data_t *held = held_record(fwd_tree, dst->key, bwd_tree);
        if (!held || held->peer_tree != bwd_tree)
            return refused_by_tree(dst->sub_cont, dst->key, fwd_tree, bwd_tree);
        adb_report_error("%s: Forward Association already exist\n", "adb_set_ast");
    }
    const bool fwd_new = rc == 0;

    adb_ast_data_t *back = new_record(src->key, fwd_tree);
    if (!back) {
        // The source must not keep a forward record whose target lacks its twin.
        if (fwd_new)
            withdraw(fwd_tree, fwd);
        return ADB_ERR_NOMEM;
    }
    rc = avl_insert(bwd_tree, back);
    if (rc != 0) {
        mtrack_free(back);
        if (rc == AVL_INSERT_NOMEM) {
            ADB_TREE_NOMEM("adb_set_ast");
            if (fwd_new)
                withdraw(fwd_tree, fwd);
            return ADB_ERR_NOMEM;
        }
        // A new forward record means no back one of this source: what is
        // held is another source's that the source type's comp_func calls
        // equal (a held forward record has its twin here).
        if (fwd_new) {
            rc = refused_by_tree(src->sub_cont, src->key, bwd_tree, fwd_tree);
            withdraw(fwd_tree, fwd);
            return rc;
        }
        adb_report_error("%s: Back Association already exist\n", "adb_set_ast");
    }
    return ADB_OK;
}

ADB_EXPORT void adb_del_ast(adb_data_t *src, const adb_key_val_t *src_key, const adb_key_val_t *dst_key) noexcept
{
    const adb_sub_cont_t *sc = src->sub_cont;
    int i = type_slot(sc->fwd_types, sc->num_fwd_types, dst_key->type);
    if (i < 0) {
        adb_report_error("Wrong type: %d\n", int(dst_key->type));
        return;
    }
    adb_ast_data_t probe = {dst_key->key, nullptr};
    adb_ast_data_t *r = static_cast<adb_ast_data_t *>(avl_delete(src->fwd_trees[i], &probe));
    if (!r)
        return;
    adb_del_b_ast(r->peer_tree, src_key, src->fwd_trees[i]);
    mtrack_free(r);
}

ADB_EXPORT void adb_del_all_f_ast_tree(adb_data_t *entry, const adb_key_val_t *key) noexcept
{
    drain<true>(adb::fwd_side(entry->sub_cont, entry), key);
}

ADB_EXPORT void adb_del_all_b_ast_tree(adb_data_t *entry, const adb_key_val_t *key) noexcept
{
    drain<false>(adb::bwd_side(entry->sub_cont, entry), key);
}

ADB_EXPORT void adb_cleanup_data(adb_data_t *entry) noexcept
{
    if (!adb::unneeded(entry))
        return;
    adb::unlink_entry(entry);
    adb::free_entry(entry);
}

ADB_EXPORT void adb_get_ascend_list_from_tree(adb_key_list_t **list_out, struct avl_tree *tree) noexcept
{
    ascend_list(tree, list_out);
}

ADB_EXPORT void adb_get_f_ast_list(adb_key_list_t **list_out, uint32_t type, const adb_data_t *entry) noexcept
{
    adb::ast_type_list(list_out, type, adb::fwd_side(entry->sub_cont, entry));
}

ADB_EXPORT void adb_get_b_ast_list(adb_key_list_t **list_out, uint32_t type, const adb_data_t *entry) noexcept
{
    adb::ast_type_list(list_out, type, adb::bwd_side(entry->sub_cont, entry));
}

ADB_EXPORT int adb_get_ast_all_list(const adb_sub_cont_t *sc, const adb_key_val_t *key, const adb_data_t *entry,
                                    adb_key_lists_t **lists_out, uint32_t direction) noexcept
{
    adb::side s;
    if (!adb::side_of(sc, entry, direction, &s)) {
        adb_report_error("%s: wrong direction!: %d\n", "adb_get_ast_all_list", int(direction));
        return ADB_ERR_INVALID;
    }
    const uint32_t n = s.count;

    adb_key_lists_t *block = ADB_NEW_KEY_LISTS(n, "adb_get_ast_all_list");
    if (!block)
        return ADB_ERR_NOMEM;
    adb::key_lists_guard guard(block);
    block->all_types = 1;
    block->key_val.type = key->type;
    block->key_val.key_len = sc->key_len;
    block->key_val.key = key->key;
    block->direction = direction;
    block->num_lists = n;
    for (uint32_t k = 0; k < n; k++) {
        block->lists[k].key_val.type = s.types[k];
        block->lists[k].ast_type = s.types[k];
        if (ascend_list(s.trees[k], &block->lists[k].key_list) != ADB_OK)
            return ADB_ERR_NOMEM;
    }
    *lists_out = guard.release();
    return ADB_OK;
}

ADB_EXPORT void adb_free_key_list(adb_key_list_t *list) noexcept
{
    while (list) {
        adb_key_list_t *next = list->next;
        mtrack_free(list);
        list = next;
    }
}

ADB_EXPORT void adb_destroy_key_lists(adb_key_lists_t *lists) noexcept
{
    if (!lists) {
        adb_report_error("%s: invalid argument!\n", "adb_destroy_key_lists");
        return;
    }
    for (uint32_t k = 0; k < lists->num_lists; k++)
        adb_free_key_list(lists->lists[k].key_list);
    mtrack_free(lists);
}

}  // extern "C"

/* ---- Association counts ------------------------------------------------- */

int adb::association_tree(const adb_t *db, const adb_key_val_t *key, uint32_t ast_type, uint32_t direction,
                          const char *fn, const avl_tree_t **tree_out)
{
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", fn, int(key->type));
        return ADB_ERR_INVALID;
    }
    // The slot is the type's, the same in every entry: a bad direction or
    // type is refused before the lookup.
    int k;
    if (direction == ADB_AST_FORWARD) {
        k = type_slot(sc->fwd_types, sc->num_fwd_types, ast_type);
    } else if (direction == ADB_AST_BACKWARD) {
        k = type_slot(sc->bwd_types, sc->num_bwd_types, ast_type);
    } else {
        adb_report_error("%s: wrong direction!: %d\n", fn, int(direction));
        return ADB_ERR_INVALID;
    }
    if (k < 0) {
        adb_report_error("%s: type %d is not associated with type %d in direction %d\n", fn, int(ast_type),
                         int(key->type), int(direction));
        return ADB_ERR_INVALID;
    }
    const adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e)
        return ADB_ERR_NOT_FOUND;
    *tree_out = direction == ADB_AST_FORWARD ? e->fwd_trees[k] : e->bwd_trees[k];
    return ADB_OK;
}

extern "C" {

ADB_EXPORT int adb_get_association_count(const adb_t *db, const adb_key_val_t *key, uint32_t ast_type,
                                         uint32_t direction, uint32_t *count_out) noexcept
{
    static const char fn[] = "adb_get_association_count";
    if (!db || !key || !key->key || !count_out) {
        adb_report_error("%s: invalid argument!\n", fn);
        return ADB_ERR_INVALID;
    }
    const avl_tree_t *tree;
    int rc = adb::association_tree(db, key, ast_type, direction, fn, &tree);
    if (rc == ADB_ERR_NOT_FOUND)
        *count_out = 0;
    if (rc != ADB_OK)
        return rc;
    *count_out = tree->count;
    return ADB_OK;
}

}  // extern "C"
