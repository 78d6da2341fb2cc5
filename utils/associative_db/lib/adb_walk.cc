/* An entry's state, and the walks that call the caller back for every entry
 * of a type or every peer of an entry without building a list.
 *
 * Invariants:
 * 1. Nothing here allocates: a tree is walked with a traverser on the stack
 *    (avl_traverse), a hash table with GLib's iterator, also on the stack.
 * 2. While a walk of a database runs, the operations that change that
 *    database refuse to on the walking thread (adb_walk.h), so the
 *    traverser never meets a tree or table that changed under it. Other
 *    databases stay free to change, and walks nest.
 */
#include "adb_internal.h"
#include "adb_walk.h"

#include <glib.h>

namespace adb {

std::atomic<uint32_t> walks_running{0};

}  // namespace adb

namespace {

/* The walks in progress on this thread, innermost first: each lives on the
 * stack of its walk. Initial-exec TLS: one word of the static TLS block,
 * read without a call into the dynamic loader (and without linking it). */
struct walk_frame {
    const adb_t *db;
    const walk_frame *outer;
};

[[gnu::tls_model("initial-exec")]] thread_local const walk_frame *innermost = nullptr;

/* Registers a walk of db for its lifetime. */
class walking {
 public:
    explicit walking(const adb_t *db) : frame_{db, innermost}
    {
        innermost = &frame_;
        adb::walks_running.fetch_add(1, std::memory_order_relaxed);
    }
    ~walking()
    {
        innermost = frame_.outer;
        adb::walks_running.fetch_sub(1, std::memory_order_relaxed);
    }
    walking(const walking &) = delete;
    walking &operator=(const walking &) = delete;

 private:
    walk_frame frame_;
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

/* adb_get_state's refusals and their reports, out of its path, as
 * adb_find's. */
[[gnu::cold, gnu::noinline]] int state_refused(const adb_t *db, const adb_key_val_t *key, const uint32_t *state_out)
{
    if (!db || !key || !state_out || !key->key) {
        adb_report_error("%s: invalid argument!\n", "adb_get_state");
        return ADB_ERR_INVALID;
    }
    adb_find_const_sub_cont(db, key->type);  // the type is missing: its report
    adb_report_error("%s: wrong key type: %d\n", "adb_get_state", int(key->type));
    return ADB_ERR_INVALID;
}

}  // namespace

bool adb::walked_here(const adb_t *db, const char *fn)
{
    for (const walk_frame *f = innermost; f; f = f->outer) {
        if (f->db == db) {
            adb_report_error("%s: refused during a walk of the database\n", fn);
            return true;
        }
    }
    return false;
}

extern "C" {

ADB_EXPORT int adb_get_state(const adb_t *db, const adb_key_val_t *key, uint32_t *state_out) noexcept
{
    const adb_sub_cont_t *sc = db && key && state_out && key->key ? adb::first_of_type(db, key->type) : nullptr;
    if (__builtin_expect(!sc, 0))
        return state_refused(db, key, state_out);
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
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", name, int(key->type));
        return ADB_ERR_INVALID;
    }
    // The slot is the type's, the same in every entry: a bad direction or
    // type is refused before the lookup, as adb_get_association_count does.
    int k;
    if (direction == ADB_AST_FORWARD) {
        k = adb::type_slot(sc->fwd_types, sc->num_fwd_types, ast_type);
    } else if (direction == ADB_AST_BACKWARD) {
        k = adb::type_slot(sc->bwd_types, sc->num_bwd_types, ast_type);
    } else {
        adb_report_error("%s: wrong direction!: %d\n", name, int(direction));
        return ADB_ERR_INVALID;
    }
    if (k < 0) {
        adb_report_error("%s: type %d is not associated with type %d in direction %d\n", name, int(ast_type),
                         int(key->type), int(direction));
        return ADB_ERR_INVALID;
    }
    const adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e)
        return ADB_ERR_NOT_FOUND;
    const avl_tree_t *tree = direction == ADB_AST_FORWARD ? e->fwd_trees[k] : e->bwd_trees[k];
    walking w(db);
    return traverse(tree, [&](void *item) {
        const adb_ast_data_t *r = static_cast<const adb_ast_data_t *>(item);
        const adb_data_t *peer = static_cast<const adb_data_t *>(r->peer_tree->param);
        return fn(r->peer_key, peer->user_data, peer->is_real, param);
    });
}

}  // extern "C"
