/* What several of the library's sources share: the error report, the
 * checked allocation helper, the tree probe, the walk in index order, the
 * unwind guard, the writers of an entry's real state, the release of an
 * entry, its association trees and the one-direction view of its
 * associations. Names used by one source alone live in that source.
 *
 * Naming: the functions, records and callbacks the library is described by
 * keep their adb_ names, exported or not (adb_ht_to_array, adb_key_delm_t);
 * the project's own helpers have plain names in namespace adb, or in an
 * anonymous namespace when one source uses them. */
#ifndef ADB_INTERNAL_H
#define ADB_INTERNAL_H

#include "adb.h"

#include <avl.h>
#include <glib.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Reports one failure to the event history and the debug print (defined
 * with the memory layer, which reports too and needs nothing else of the
 * library). */
void adb_report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Renders a key for a message; never NULL, so it can go straight into "%s". */
#define ADB_KEY_STR(sc, key) adb::or_null(adb_print_key((sc), (key), ADB_PRINT_WIDTH))

namespace adb {

/* A text for "%s": s, or "(null)" for NULL. */
inline const char *or_null(const char *s) { return s ? s : "(null)"; }

/* Reports "Malloc Failure in <file>[<line>] for size <size>" and returns
 * NULL: zalloc's failure, kept out of its inlined path. */
[[gnu::cold, gnu::noinline]] void *zalloc_failed(uint64_t size, const char *file, int line);

/* A zero-filled block of `size` bytes accounted under `type`, or NULL after
 * reporting "Malloc Failure in <file>[<line>] for size <size>". A size that
 * does not fit 32 bits fails the same way without asking the allocator.
 * Inline, so that a fixed size makes the fill a few stores. */
inline void *zalloc(adb_mem_type_t type, uint64_t size, const char *file, int line)
{
    if (__builtin_expect(size <= UINT32_MAX, 1)) {
        if (__builtin_expect(!adb_mem_init_done, 0))
            adb_mem_init();
        void *p = mtrack_alloc(ADB_MTRACK_MODULE_ID, type, static_cast<uint32_t>(size));
        if (__builtin_expect(p != nullptr, 1))
            return memset(p, 0, static_cast<size_t>(size));
    }
    return zalloc_failed(size, file, line);
}

/* avl_insert's allocation failure (AVL_INSERT_NOMEM: the tree is as it was)
 * at the caller's file and line, reported as a failed allocation is:
 * "Malloc Failure in <file>[<line>] for size 0" (the tree layer says
 * neither which block it could not get nor its size), then "<fn>: no
 * memory". */
[[gnu::cold, gnu::noinline]] void tree_insert_failed(const char *fn, const char *file, int line);

/* Largest size zalloc can serve: mtrack pads every block by up to 8 bytes
 * and the padded size must still fit 32 bits. */
constexpr uint64_t kMaxBlock = UINT32_MAX - 8;

/* The size mtrack_alloc asks of the tracker or of malloc for a block of
 * `size` bytes: room for its bookkeeping, rounded to 4 bytes. */
constexpr uint64_t padded_block(uint64_t size) { return (size + 8) & ~uint64_t(3); }

template <class T>
inline T *zalloc_as(adb_mem_type_t type, uint64_t size, const char *file, int line)
{
    return static_cast<T *>(zalloc(type, size, file, line));
}

/* Probe for a sub-container tree: the tree comparator reads only the first
 * word of an item, the key pointer, as in adb_data_t. */
struct key_probe {
    const void *key;
};
static_assert(offsetof(adb_data_t, key) == offsetof(key_probe, key), "probe layout");

/* The first sub-container of `type`, or NULL, without a report; the scan
 * behind every lookup of a type. */
template <class Db>
inline auto first_of_type(Db *db, uint32_t type) -> decltype(&db->sub_cont[0])
{
    for (uint32_t i = 0; i < db->num_types; i++)
        if (db->sub_cont[i].type == type)
            return &db->sub_cont[i];
    return nullptr;
}

/* Position of `type` among the first `n` slots of `types`, or -1: the slot
 * of a peer type in a sub-container's fwd_types or bwd_types. */
inline int type_slot(const uint32_t *types, uint32_t n, uint32_t type)
{
    for (uint32_t i = 0; i < n; i++)
        if (types[i] == type)
            return static_cast<int>(i);
    return -1;
}

/* Releases a half-built object with Free on every early return, unless
 * release() hands the finished object over. */
template <class T, void (*Free)(T *)>
class unwind {
 public:
    explicit unwind(T *p) : p_(p) {}
    ~unwind()
    {
        if (p_)
            Free(p_);
    }
    T *release()
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    unwind(const unwind &) = delete;
    unwind &operator=(const unwind &) = delete;

 private:
    T *p_;
};

/* Calls fn(key, entry) for every pair of a sub-container's hash table; the
 * key is the entry's own key copy. */
template <class Fn>
inline void for_each_hashed(struct _GHashTable *table, Fn &fn)
{
    g_hash_table_foreach(
        table,
        [](gpointer key, gpointer value, gpointer f) {
            (*static_cast<Fn *>(f))(static_cast<const void *>(key), static_cast<adb_data_t *>(value));
        },
        &fn);
}

/* Calls fn(key, entry) for every entry of a sub-container's tree, in key
 * order; the key is the entry's own key copy. */
template <class Fn>
inline void for_each_in_tree(const avl_tree_t *tree, Fn &fn)
{
    avl_walk(
        tree,
        [](void *item, void *f) {
            adb_data_t *e = static_cast<adb_data_t *>(item);
            (*static_cast<Fn *>(f))(static_cast<const void *>(e->key), e);
        },
        &fn);
}

/* The one walk in index order: fn(key, entry) once per entry of sc, through
 * its hash table when it has one, else through its tree. False, with
 * nothing visited, for a sub-container without an index (its tree could not
 * be made); the caller reports that in its own words. */
template <class Fn>
inline bool for_each_entry(const adb_sub_cont_t *sc, Fn fn)
{
    if (sc->hash_table)
        for_each_hashed(sc->hash_table, fn);
    else if (sc->tree)
        for_each_in_tree(sc->tree, fn);
    else
        return false;
    return true;
}

/* A query's key-list block, released whole on an early return. */
using key_lists_guard = unwind<adb_key_lists_t, adb_destroy_key_lists>;

/* The one way an entry goes: what it owns (key copy, association trees and
 * any records left in them), then the entry record. It must be in no index. */
inline void free_entry(adb_data_t *entry)
{
    adb_dealloc_data(entry);
    mtrack_free(entry);
}

/* The only writers of an entry's real state and of its sub-container's
 * real_count: an entry becomes real, or a real one becomes a dummy. */
inline void make_real(adb_sub_cont_t *sc, adb_data_t *e)
{
    e->is_real = 1;
    sc->real_count++;
}

inline void make_dummy(adb_sub_cont_t *sc, adb_data_t *e)
{
    e->is_real = 0;
    sc->real_count--;
}

/* The entry e that sc holds for the caller's key bytes `key` takes
 * user_data, under the report name fn: a dummy becomes real, keeping its
 * associations (ADB_OK); a real one is left as it is and reported ("old data
 * found"), ADB_ERR_EXISTS_SAME when it holds user_data already, else
 * ADB_ERR_EXISTS. */
int claim_entry(adb_sub_cont_t *sc, adb_data_t *e, const void *key, void *user_data, const char *fn);

/* Change notifications (adb_hook.cc). hooks_held counts the databases
 * holding a hook; while it is 0 a change costs one relaxed load and one
 * predictable branch. */
extern uint32_t hooks_held;

inline bool hooks_on() { return __builtin_expect(__atomic_load_n(&hooks_held, __ATOMIC_RELAXED) != 0, 0); }

/* Calls the hook of the database that holds e's sub-container, if it has
 * one, with change `what` of e (and peer for an association). */
[[gnu::cold, gnu::noinline]] void tell_hook(uint32_t what, const adb_data_t *e, const adb_data_t *peer,
                                            void *old_data, void *new_data);
/* True when src already holds an association with dst. */
bool holds_association(const adb_data_t *src, const adb_data_t *dst);
/* Forgets db's hook (adb_destroy). */
[[gnu::cold, gnu::noinline]] void forget_hook(const adb_t *db);

/* The one notification call of every mutation path, made after the change,
 * with the database sound. */
inline void changed(uint32_t what, const adb_data_t *e, const adb_data_t *peer = nullptr, void *old_data = nullptr,
                    void *new_data = nullptr)
{
    if (hooks_on())
        tell_hook(what, e, peer, old_data, new_data);
}

/* Whether associating src with dst would be no change: looked up only while
 * a hook may be told. */
inline bool association_held(const adb_data_t *src, const adb_data_t *dst)
{
    return hooks_on() && holds_association(src, dst);
}

inline void drop_hook(const adb_t *db)
{
    if (hooks_on())
        forget_hook(db);
}

/* The refusal of a keyed lookup fn (adb_find, adb_get_state) that found no
 * sub-container: reports a NULL argument (db, key, its bytes or the output
 * out) or the unknown type, and returns ADB_ERR_INVALID. Out of the lookups'
 * paths, which repeat no check to get here. */
[[gnu::cold, gnu::noinline]] int lookup_refused(const adb_t *db, const adb_key_val_t *key, const void *out,
                                                const char *fn);

/* The association tree of key's entry for ast_type in direction, after the
 * checks of the association queries, reported under fn: ADB_OK with it in
 * *tree_out; ADB_ERR_INVALID (reported) for an unknown type, a bad direction
 * or a type not associated that way; ADB_ERR_NOT_FOUND (not reported) for a
 * key not held. db, key and its bytes must not be NULL. */
int association_tree(const adb_t *db, const adb_key_val_t *key, uint32_t ast_type, uint32_t direction,
                     const char *fn, const avl_tree_t **tree_out);

/* The guard of the caller's callbacks that may read a database but not
 * change it: a walk's visitor (adb_walk.cc) and a change hook
 * (adb_hook.cc). Each running callback has a frame on its thread's stack;
 * callbacks_running counts them on all threads, so a change made outside
 * any callback pays one relaxed load and a branch. */
struct callback_frame {
    const adb_t *db;
    const char *refusal;  // what a change of db from inside is told: "<fn>: <refusal>\n"
    const callback_frame *outer;
};

extern uint32_t callbacks_running;

/* Reports "<fn>: <refusal>" of the innermost frame of db on this thread and
 * returns true, or returns false when there is none. */
[[gnu::cold, gnu::noinline]] bool refuse_in_callback(const adb_t *db, const char *fn);
void enter_callback(callback_frame *f);
void leave_callback(const callback_frame *f);

/* The guard of every public call that changes db, after its argument
 * checks: true (reported) from inside a walk or hook of db on this thread,
 * and the call then changes nothing. */
inline bool refused_in_callback(const adb_t *db, const char *fn)
{
    return __builtin_expect(__atomic_load_n(&callbacks_running, __ATOMIC_RELAXED) != 0, 0) &&
           refuse_in_callback(db, fn);
}

/* A callback of db running for the scope. */
class in_callback {
 public:
    in_callback(const adb_t *db, const char *refusal) : f_{db, refusal, nullptr} { enter_callback(&f_); }
    ~in_callback() { leave_callback(&f_); }
    in_callback(const in_callback &) = delete;
    in_callback &operator=(const in_callback &) = delete;

 private:
    callback_frame f_;
};

/* An entry nothing needs any more (not real, no data, no record), and its
 * removal from the indexes of its sub-container: adb_cleanup_data in two
 * steps, so that a change can be told between them with the entry gone from
 * the database and its key copy still readable. */
bool unneeded(const adb_data_t *e);
void unlink_entry(adb_data_t *e);

/* adb_del_all_b_ast_tree for a remove: a dummy entry leaves the indexes
 * with its last record (before that change is told), for the remove to free. */
void remove_back_associations(adb_data_t *entry, const adb_key_val_t *key);

/* One direction of an entry's associations: its trees and the matching type
 * slots of its sub-container (slot k names the peer type of tree k). */
struct side {
    uint32_t count;
    const uint32_t *types;
    avl_tree_t *const *trees;
};

inline side fwd_side(const adb_sub_cont_t *sc, const adb_data_t *e)
{
    return {e->num_fwd_trees, sc->fwd_types, e->fwd_trees};
}

inline side bwd_side(const adb_sub_cont_t *sc, const adb_data_t *e)
{
    return {e->num_bwd_trees, sc->bwd_types, e->bwd_trees};
}

/* The side of ADB_AST_FORWARD or ADB_AST_BACKWARD; false for any other
 * direction, which the caller reports in its own words. */
inline bool side_of(const adb_sub_cont_t *sc, const adb_data_t *e, uint32_t direction, side *out)
{
    if (direction == ADB_AST_BACKWARD)
        *out = bwd_side(sc, e);
    else if (direction == ADB_AST_FORWARD)
        *out = fwd_side(sc, e);
    else
        return false;
    return true;
}

/* Makes the n association trees of entry (one per peer type of a side) in
 * the zeroed array trees; false when one cannot be made, reported under
 * adb_alloc_data, with the trees made so far left for the caller's unwind. */
bool make_ast_trees(adb_data_t *entry, avl_tree_t **trees, uint32_t n);

/* Releases an entry's n association trees, any records still in them, and
 * their array; the array pointer is left NULL. */
void free_ast_trees(avl_tree_t **&trees, uint32_t n);

/* Removes the association from src (of type src_type) to the entry dst (of
 * type dst_type) if there is one: its record is found by dst's own key copy
 * and taken only when it is dst's, not another target's that the target
 * type's comp_func calls equal. A target left a dummy without records is
 * dropped. */
void del_ast_to(adb_data_t *src, uint32_t src_type, adb_data_t *dst, uint32_t dst_type);

/* Key list of the tree for `type` on one side of an entry: ADB_OK (an
 * unknown type is reported and gives NULL) or ADB_ERR_NOMEM with NULL. */
int ast_type_list(adb_key_list_t **list_out, uint32_t type, const side &s);

/* A zero-filled key-list block with room for n lists, or NULL after the
 * allocation failure's report (with the caller's file and line) and
 * "<fn>: no memory". */
inline adb_key_lists_t *new_key_lists(uint32_t n, const char *fn, const char *file, int line)
{
    adb_key_lists_t *block = zalloc_as<adb_key_lists_t>(
        ADB_MEM_adb_key_lists_t, sizeof(adb_key_lists_t) + uint64_t(n) * sizeof(adb_ast_list_t), file, line);
    if (!block)
        adb_report_error("%s: no memory\n", fn);
    return block;
}

}  // namespace adb

/* File name and line of an allocation site go into the failure report. */
#define ADB_ZALLOC(T, type, size) adb::zalloc_as<T>((type), (size), __FILE_NAME__, __LINE__)
#define ADB_NEW_KEY_LISTS(n, fn) adb::new_key_lists((n), (fn), __FILE_NAME__, __LINE__)
#define ADB_TREE_NOMEM(fn) adb::tree_insert_failed((fn), __FILE_NAME__, __LINE__)

/* The statistics record is the same at every word size. */
static_assert(sizeof(adb_type_stats_t) == 40 && offsetof(adb_type_stats_t, reserved) == 20 &&
                  offsetof(adb_type_stats_t, bytes) == 24 && offsetof(adb_type_stats_t, index_bytes) == 32,
              "adb_type_stats_t");

/* Record layouts on the 32-bit target, where every field is one word. */
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(adb_key_val_t) == 12, "adb_key_val_t");
static_assert(sizeof(adb_key_type_t) == 44, "adb_key_type_t");
static_assert(sizeof(adb_sub_cont_t) == 64, "adb_sub_cont_t");
static_assert(sizeof(adb_data_t) == 36, "adb_data_t");
static_assert(sizeof(adb_t) == 4 && offsetof(adb_t, sub_cont) == 4, "adb_t");
static_assert(sizeof(adb_key_list_t) == 12, "adb_key_list_t");
static_assert(sizeof(adb_ast_type_node_t) == 8, "adb_ast_type_node_t");
static_assert(sizeof(adb_ast_data_t) == 8, "adb_ast_data_t");
static_assert(sizeof(adb_ast_list_t) == 20, "adb_ast_list_t");
static_assert(sizeof(adb_key_lists_t) == 24 && offsetof(adb_key_lists_t, num_lists) == 20, "adb_key_lists_t");
static_assert(sizeof(adb_key_vals_t) == 4, "adb_key_vals_t");
static_assert(offsetof(adb_key_type_t, flags) == 24 && offsetof(adb_key_type_t, key_is_valid_fn) == 40,
              "adb_key_type_t field order");
static_assert(offsetof(adb_sub_cont_t, comp_func) == 28 && offsetof(adb_sub_cont_t, tree) == 44 &&
                  offsetof(adb_sub_cont_t, key_is_valid_fn) == 60,
              "adb_sub_cont_t field order");
static_assert(offsetof(adb_data_t, is_real) == 28 && offsetof(adb_data_t, user_data) == 32,
              "adb_data_t field order");
static_assert(sizeof(adb_print_ctx_t) == 12 && offsetof(adb_print_ctx_t, fd) == 8, "adb_print_ctx_t");
static_assert(sizeof(adb_key_n_val_t) == 12 && offsetof(adb_key_n_val_t, user_data) == 4 &&
                  offsetof(adb_key_n_val_t, status) == 8,
              "adb_key_n_val_t");
static_assert(sizeof(adb_array_t) == 16 && offsetof(adb_array_t, num_elems) == 4 &&
                  offsetof(adb_array_t, elems) == 8 && offsetof(adb_array_t, num_filled) == 12,
              "adb_array_t");
static_assert(sizeof(adb_arrays_t) == 4 && offsetof(adb_arrays_t, arrays) == 4, "adb_arrays_t");
#endif

#endif /* ADB_INTERNAL_H */
