/* An entry's state, and the walks that call the caller back for every entry
 * of a type or every peer of an entry without building a list.
 *
 * Invariants:
 * 1. Nothing here allocates: a tree is walked with a traverser on the stack
 *    (avl_traverse), a hash table with GLib's iterator, also on the stack.
 * 2. While a walk of a database runs, the operations that change that
 *    database refuse to on the walking thread (adb_internal.h), so the
 *    traverser never meets a tree or table that changed under it. Other
 *    databases stay free to change, and walks nest.
 */
#include "adb_internal.h"

#include <glib.h>

namespace {

/* A walk of db running for the scope: the changes of db its visitor asks
 * for are refused. */
struct walking : adb::in_callback {
    explicit walking(const adb_t *db) : in_callback(db, "refused during a walk of the database") {}
};

/* Calls visit(item) for each item of tree in ascending order until it
 * returns nonzero; that value, or ADB_OK at the end. */
template <class Visit>
inline int traverse(const avl_tree_t *tree, Visit visit)
{
    avl_traverser_t trav;
    trav.init = 0;
    while (void *item = avl_traverse(tree, &trav))
        if (int rc = visit(item))
            return rc;
    return ADB_OK;
}

}  // namespace

extern "C" {

ADB_EXPORT int adb_get_state(const adb_t *db, const adb_key_val_t *key, uint32_t *state_out) noexcept
{
    const adb_sub_cont_t *sc = db && key && state_out && key->key ? adb::first_of_type(db, key->type) : nullptr;
    if (__builtin_expect(!sc, 0))
        return adb::lookup_refused(db, key, state_out, "adb_get_state");
    const adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e)
        return ADB_ERR_NOT_FOUND;
    *state_out = e->is_real ? ADB_STATE_REAL : ADB_STATE_DUMMY;
    return ADB_OK;
}

ADB_EXPORT int adb_for_each_entry(const adb_t *db, uint32_t type, adb_entry_fn_t fn, void *param) noexcept
{
    static const char name[] = "adb_for_each_entry";
    if (!db || !fn) {
        adb_report_error("%s: invalid argument!\n", name);
        return ADB_ERR_INVALID;
    }
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", name, int(type));
        return ADB_ERR_INVALID;
    }
    walking w(db);
    if (sc->tree) {
        return traverse(sc->tree, [&](void *item) {
            const adb_data_t *e = static_cast<const adb_data_t *>(item);
            return fn(e->key, e->user_data, e->is_real, param);
        });
    }
    if (sc->hash_table) {
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, sc->hash_table);
        while (g_hash_table_iter_next(&it, &k, &v)) {
            const adb_data_t *e = static_cast<const adb_data_t *>(v);
            if (int rc = fn(e->key, e->user_data, e->is_real, param))
                return rc;
        }
    }
    return ADB_OK;
}

ADB_EXPORT int adb_for_each_association(const adb_t *db, const adb_key_val_t *key, uint32_t ast_type,
                                        uint32_t direction, adb_peer_fn_t fn, void *param) noexcept
{
    static const char name[] = "adb_for_each_association";
    if (!db || !key || !key->key || !fn) {
        adb_report_error("%s: invalid argument!\n", name);
        return ADB_ERR_INVALID;
    }
    const avl_tree_t *tree;
    if (int rc = adb::association_tree(db, key, ast_type, direction, name, &tree))
        return rc;
    walking w(db);
    return traverse(tree, [&](void *item) {
        const adb_ast_data_t *r = static_cast<const adb_ast_data_t *>(item);
        const adb_data_t *peer = static_cast<const adb_data_t *>(r->peer_tree->param);
        return fn(r->peer_key, peer->user_data, peer->is_real, param);
    });
}

}  // extern "C"
