/* Core store: database construction, sub-containers and their entries, and
 * the flattening of a sub-container's real entries into arrays.
 *
 * Invariants:
 * 1. The shape of a database (types, indexes, association tables) is fixed
 *    by adb_new; only entries and associations change afterwards.
 * 2. Slot k of a sub-container's fwd_types (bwd_types) matches forward
 *    (backward) tree k of every one of its entries.
 * 3. An entry is in every index of its sub-container exactly once; the hash
 *    table maps the entry's own key copy to the entry, the tree holds the
 *    entry itself ordered by adb_tree_comp.
 * 4. real_count is the number of entries whose is_real is 1.
 * 5. An entry's key copy has room for max(type key_len, key value key_len)
 *    bytes, zero past the bytes copied, so hashes reading key_len bytes stay
 *    inside it.
 * 6. A flattening writes one element per real entry, so arrays sized by
 *    real_count (4.) are never overrun and chunks never exceed their count.
 */
#include "adb_internal.h"

#include <glib.h>

#include <string.h>

/* ---- Default hashes and the tree comparator ----------------------------- */

namespace {

uint32_t adb_u8_hash(const void *key)
{
    return *static_cast<const uint8_t *>(key);
}

uint32_t adb_u16_hash(const void *key)
{
    uint16_t v;
    memcpy(&v, key, sizeof(v));
    return v;
}

uint32_t adb_u32_hash(const void *key)
{
    uint32_t v;
    memcpy(&v, key, sizeof(v));
    return v;
}

/* Default hashes of small integer keys by key length, the hash of a hash
 * index made without one: a constant table, ready before any index is made. */
struct adb_int_key_hash_t {
    uint32_t key_len;
    adb_hash_fn_t hash;
};
constexpr adb_int_key_hash_t adb_int_key_hash_tbl[] = {{1, adb_u8_hash}, {2, adb_u16_hash}, {4, adb_u32_hash}};

/* Comparator of sub-container trees: the sub-container's comp_func on the
 * key pointers that lead both items. */
int adb_tree_comp(const void *a, const void *b, void *param)
{
    const adb_sub_cont_t *sc = static_cast<const adb_sub_cont_t *>(param);
    return sc->comp_func(static_cast<const adb::key_probe *>(a)->key, static_cast<const adb::key_probe *>(b)->key);
}

/* Starts loading the line of p and the allocator's size word just before
 * it, which its release reads. */
inline void prefetch_block(const void *p)
{
    __builtin_prefetch(static_cast<const char *>(p) - sizeof(void *));
}

/* Starts loading what releasing entry e reads past its record: its key
 * copy's block and the arrays of its association trees. */
inline void prefetch_owned(const adb_data_t *e)
{
    prefetch_block(e->key);
    if (e->fwd_trees)
        prefetch_block(e->fwd_trees);
    if (e->bwd_trees)
        prefetch_block(e->bwd_trees);
}

/* Starts loading the headers of e's association trees. */
inline void prefetch_trees(const adb_data_t *e)
{
    for (uint32_t k = 0; k < e->num_fwd_trees; k++)
        __builtin_prefetch(e->fwd_trees[k]);
    for (uint32_t k = 0; k < e->num_bwd_trees; k++)
        __builtin_prefetch(e->bwd_trees[k]);
}

/* Steps of the teardown pipelines: an entry is loaded this many entries
 * before it is used, so the misses of that many entries overlap. */
constexpr unsigned kAhead = 8;
constexpr unsigned kRing = 4 * kAhead;  // holds the 2 * kAhead + 1 in flight
static_assert((kRing & (kRing - 1)) == 0, "ring index by mask");

/* Starts loading, for writing, the lines of entry e that the teardown reads
 * and writes: its first (key, trees) and the one of user_data. */
inline void prefetch_entry(const adb_data_t *e)
{
    __builtin_prefetch(e, 1);
    __builtin_prefetch(&e->user_data, 1);
}

/* The entries of a sub-container that is torn down, gathered from its index
 * into chains through their user_data (the caller's pointer, which nobody
 * reads again), so that the index can go whole before any entry is
 * released. Releasing the index first matters: glibc merges the small
 * blocks freed before its next large request or release, and the index's
 * arrays are such blocks; with the entries still held that merge finds
 * nearly nothing to do, while after them it would visit every block freed,
 * in no order, a miss each. The index hands its entries out in no order in
 * memory: each is loaded kAhead entries before it is linked. The entries
 * are dealt to kAhead chains in turn, so that following them later is
 * kAhead independent loads at a time, not one chain of dependent misses. */
class entry_chains {
 public:
    void add(adb_data_t *e)
    {
        prefetch_entry(e);
        ring_[n_ % kRing] = e;
        if (n_ >= kAhead)
            link(ring_[(n_ - kAhead) % kRing], n_ - kAhead);
        n_++;
    }

    /* Links the last entries added; heads() is then complete. */
    void finish()
    {
        for (unsigned i = n_ > kAhead ? n_ - kAhead : 0; i < n_; i++)
            link(ring_[i % kRing], i);
    }

    adb_data_t **heads() { return heads_; }

 private:
    void link(adb_data_t *e, unsigned i)
    {
        adb_data_t *&head = heads_[i % kAhead];
        e->user_data = head;
        head = e;
    }

    adb_data_t *ring_[kRing];
    adb_data_t *heads_[kAhead] = {};
    unsigned n_ = 0;
};

/* Releases every entry of the chains, taking one of each chain in turn.
 * Each entry is loaded when the one before it in its chain is taken, its
 * key block and tree arrays kAhead entries before its release, its tree
 * headers kAhead entries later, so that those misses overlap instead of
 * following each other. */
void free_chains(adb_data_t **heads)
{
    adb_data_t *ring[kRing];
    unsigned n = 0, live = kAhead;
    while (live) {
        live = 0;
        for (unsigned l = 0; l < kAhead; l++) {
            adb_data_t *e = heads[l];
            if (!e)
                continue;
            live++;
            heads[l] = static_cast<adb_data_t *>(e->user_data);
            if (heads[l])
                prefetch_entry(heads[l]);
            ring[n % kRing] = e;
            prefetch_owned(e);
            if (n >= kAhead)
                prefetch_trees(ring[(n - kAhead) % kRing]);
            if (n >= 2 * kAhead)
                adb::free_entry(ring[(n - 2 * kAhead) % kRing]);
            n++;
        }
    }
    for (unsigned i = n > 2 * kAhead ? n - 2 * kAhead : 0; i < n; i++)
        adb::free_entry(ring[i % kRing]);
}

/* A database whose construction failed: every sub-container releases what
 * it holds (those never reached hold nothing), then the block goes. */
void free_partial_db(adb_t *db)
{
    for (uint32_t i = 0; i < db->num_types; i++)
        adb_destroy_sub_cont(db, &db->sub_cont[i]);
    mtrack_free(db);
}

using partial_db = adb::unwind<adb_t, free_partial_db>;
/* An entry that alloc built but never linked into an index. */
using partial_entry = adb::unwind<adb_data_t, adb::free_entry>;

/* The array of a new entry's n association trees in *out, with the trees
 * the association layer makes in it: false on any failure, reported, with
 * what was made left for the caller's unwind. */
bool add_ast_trees(adb_data_t *entry, uint32_t n, avl_tree_t ***out)
{
    if (n == 0)
        return true;
    *out = ADB_ZALLOC(avl_tree_t *, ADB_MEM_adb_tree_t, uint64_t(n) * sizeof(avl_tree_t *));
    if (!*out) {
        adb_report_error("%s: no memory\n", "adb_alloc_data");
        return false;
    }
    return adb::make_ast_trees(entry, *out, n);
}

/* Fills sub-container sc from descriptor d: ADB_OK, or ADB_ERR_INVALID /
 * ADB_ERR_NOMEM after the report, with what was made left in sc for the
 * caller's unwind. */
int init_sub_cont(adb_sub_cont_t *sc, const adb_key_type_t *d)
{
    sc->type = d->type;
    sc->key_len = d->key_len;
    // A key of no bytes can be neither stored nor compared.
    if (d->key_len == 0) {
        adb_report_error("Must provide key_len\n");
        return ADB_ERR_INVALID;
    }
    if (!d->comp_func) {
        adb_report_error("Must provide comp_func: used in association\n");
        return ADB_ERR_INVALID;
    }
    sc->comp_func = d->comp_func;
    if (!d->key_is_valid_fn) {
        adb_report_error("Must provide key_is_valid_fn\n");
        return ADB_ERR_INVALID;
    }
    sc->key_is_valid_fn = d->key_is_valid_fn;
    if (!(d->flags & (ADB_HASHTABLE | ADB_TREE))) {
        adb_report_error("Must at least have one of TREE and HASHTABLE set\n");
        return ADB_ERR_INVALID;
    }
    sc->flags = d->flags;
    if ((d->flags & ADB_TREE) && !adb_seq_init(sc)) {
        adb_report_error("%s: no memory\n", "adb_alloc_init_adb");
        return ADB_ERR_NOMEM;
    }
    if (d->flags & ADB_HASHTABLE) {
        if (!d->equal_func) {
            adb_report_error("Must provide equal_func for hashtable\n");
            return ADB_ERR_INVALID;
        }
        sc->equal_func = d->equal_func;
        if (adb_hash_init(sc, d->key_len, d->hash_func, d->equal_func) != ADB_OK) {
            adb_report_error("Can't initialize hash table \n");
            return ADB_ERR_INVALID;
        }
    }
    sc->key_list_to_str_fn = d->key_list_to_str_fn;
    sc->data_to_str_fn = d->data_to_str_fn;
    sc->type_to_str_fn = d->type_to_str_fn;
    return ADB_OK;
}

/* The association tables of every sub-container (adb_init_ast): ADB_OK, or
 * ADB_ERR_NOMEM when a type array could not be made, reported, with the
 * arrays made so far left for the caller's unwind. Associated types beyond
 * the room, and unknown ones, are reported and skipped. */
int init_ast(adb_t *db, uint32_t n, const adb_key_type_t *descs)
{
    for (uint32_t i = 0; i < db->num_types; i++) {
        adb_sub_cont_t *sc = &db->sub_cont[i];
        sc->fwd_types = ADB_ZALLOC(uint32_t, ADB_MEM_adb_key_type_t, uint64_t(n) * sizeof(uint32_t));
        if (sc->fwd_types)
            sc->bwd_types = ADB_ZALLOC(uint32_t, ADB_MEM_adb_key_type_t, uint64_t(n) * sizeof(uint32_t));
        if (!sc->fwd_types || !sc->bwd_types) {
            adb_report_error("%s: no memory\n", "adb_init_ast");
            return ADB_ERR_NOMEM;
        }
    }

    for (uint32_t i = 0; i < db->num_types; i++) {
        adb_sub_cont_t *sc = &db->sub_cont[i];
        for (const adb_ast_type_node_t *node = descs[i].ast_list; node; node = node->next) {
            if (sc->num_fwd_types == n)
                adb_report_error("%s: Too many associated types: %d\n", "adb_init_ast", int(sc->num_fwd_types));
            else
                sc->fwd_types[sc->num_fwd_types++] = node->type;

            adb_sub_cont_t *dst = adb::first_of_type(db, node->type);
            if (!dst) {
                adb_report_error("%s: Wrong type %d\n", "adb_find_sub_cont_id", int(node->type));
                continue;
            }
            if (dst->num_bwd_types == n)
                adb_report_error("%s: Too many associated types: %d\n", "adb_init_ast", int(dst->num_bwd_types));
            else
                dst->bwd_types[dst->num_bwd_types++] = sc->type;
        }
    }
    return ADB_OK;
}

}  // namespace

/* ---- Construction ------------------------------------------------------- */

extern "C" {

ADB_EXPORT adb_t *adb_new(uint32_t n, const adb_key_type_t *descs) noexcept
{
    if (n == 0) {
        adb_report_error("argc == 0!\n");
        return nullptr;
    }
    if (!descs) {
        adb_report_error("%s: invalid argument!\n", "adb_new");
        return nullptr;
    }
    return adb_alloc_init_adb(n, descs);
}

ADB_EXPORT adb_t *adb_alloc_init_adb(uint32_t n, const adb_key_type_t *descs) noexcept
{
    adb_t *db = ADB_ZALLOC(adb_t, ADB_MEM_adb_t, sizeof(adb_t) + uint64_t(n) * sizeof(adb_sub_cont_t));
    if (!db) {
        adb_report_error("%s: no memory\n", "adb_alloc_init_adb");
        return nullptr;
    }
    partial_db guard(db);
    db->num_types = n;
    for (uint32_t i = 0; i < n; i++)
        if (init_sub_cont(&db->sub_cont[i], &descs[i]) != ADB_OK)
            return nullptr;
    // A database without its association tables is not handed out.
    if (init_ast(db, n, descs) != ADB_OK)
        return nullptr;
    return guard.release();
}

ADB_EXPORT int adb_hash_init(adb_sub_cont_t *sc, uint32_t key_len, adb_hash_fn_t hash_func,
                             adb_equal_fn_t equal_func) noexcept
{
    if (!equal_func) {
        adb_report_error("%s: Must provide equal_fn\n", "adb_hash_init");
        return ADB_ERR_INVALID;
    }
    if (!hash_func) {
        hash_func = adb_int_key_hash_tbl[0].hash;
        for (const adb_int_key_hash_t &row : adb_int_key_hash_tbl)
            if (row.key_len == key_len) {
                hash_func = row.hash;
                break;
            }
    }
    sc->hash_table = g_hash_table_new(reinterpret_cast<GHashFunc>(hash_func), reinterpret_cast<GEqualFunc>(equal_func));
    return ADB_OK;
}

ADB_EXPORT struct avl_tree *adb_seq_init(adb_sub_cont_t *sc) noexcept
{
    sc->tree = avl_create(adb_tree_comp, sc);
    return sc->tree;
}

ADB_EXPORT void adb_init_ast(adb_t *db, uint32_t n, const adb_key_type_t *descs) noexcept
{
    init_ast(db, n, descs);
}

ADB_EXPORT adb_sub_cont_t *adb_find_sub_cont(adb_t *db, uint32_t type) noexcept
{
    if (adb_sub_cont_t *sc = adb::first_of_type(db, type))
        return sc;
    adb_report_error("%s: Wrong type %d\n", "adb_find_sub_cont", int(type));
    return nullptr;
}

ADB_EXPORT const adb_sub_cont_t *adb_find_const_sub_cont(const adb_t *db, uint32_t type) noexcept
{
    if (const adb_sub_cont_t *sc = adb::first_of_type(db, type))
        return sc;
    adb_report_error("%s: Wrong type %d\n", "adb_find_const_sub_cont", int(type));
    return nullptr;
}

/* ---- Entries ------------------------------------------------------------ */

ADB_EXPORT int adb_alloc_data(adb_data_t **out, adb_sub_cont_t *sc, const adb_key_val_t *key) noexcept
{
    *out = nullptr;
    adb_data_t *e = ADB_ZALLOC(adb_data_t, ADB_MEM_adb_data_t, sizeof(adb_data_t));
    if (!e) {
        adb_report_error("%s: no memory\n", "adb_alloc_data");
        return ADB_ERR_NOMEM;
    }
    partial_entry guard(e);
    uint32_t room = key->key_len > sc->key_len ? key->key_len : sc->key_len;
    e->key = ADB_ZALLOC(void, ADB_MEM_adb_key_val_t, room);
    if (!e->key) {
        adb_report_error("%s: no memory\n", "adb_alloc_data");
        return ADB_ERR_NOMEM;
    }
    e->sub_cont = sc;
    e->key_len = sc->key_len;
    e->num_fwd_trees = sc->num_fwd_types;
    if (!add_ast_trees(e, e->num_fwd_trees, &e->fwd_trees))
        return ADB_ERR_NOMEM;
    e->num_bwd_trees = sc->num_bwd_types;
    if (!add_ast_trees(e, e->num_bwd_trees, &e->bwd_trees))
        return ADB_ERR_NOMEM;
    *out = guard.release();
    return ADB_OK;
}

ADB_EXPORT int adb_dealloc_data(adb_data_t *entry) noexcept
{
    if (entry->key)
        mtrack_free(entry->key);
    entry->key = nullptr;
    adb::free_ast_trees(entry->fwd_trees, entry->num_fwd_trees);
    adb::free_ast_trees(entry->bwd_trees, entry->num_bwd_trees);
    return ADB_OK;
}

ADB_EXPORT int adb_cont_insert(adb_sub_cont_t *sc, const adb_key_val_t *key, void *user_data, int real,
                               adb_data_t **out) noexcept
{
    *out = nullptr;
    if (!sc->hash_table && !sc->tree) {
        // Only a sub-container whose tree could not be made has no index.
        adb_report_error("%s: Shouldn't reach here\n", "adb_cont_insert");
        return ADB_ERR_INVALID;
    }
    adb_data_t *e;
    int rc = adb_alloc_data(&e, sc, key);
    if (rc != ADB_OK) {
        adb_report_error("%s: Can't allocate data\n", "adb_cont_insert");
        return rc;
    }
    memcpy(e->key, key->key, key->key_len);
    e->user_data = user_data;
    // The tree first: it refuses an entry its comparator calls equal to one
    // it holds although the lookup found none (callbacks that disagree, or a
    // comparator reading past a short key), and then nothing is linked.
    if (sc->tree) {
        int rc = avl_insert(sc->tree, e);
        if (rc == AVL_INSERT_NOMEM) {
            ADB_TREE_NOMEM("adb_cont_insert");
            adb::free_entry(e);
            return ADB_ERR_NOMEM;
        }
        if (rc != 0) {
            adb_report_error("%s: key %s refused by the tree index!\n", "adb_cont_insert", ADB_KEY_STR(sc, e->key));
            adb::free_entry(e);
            return ADB_ERR_INVALID;
        }
    }
    if (sc->hash_table)
        g_hash_table_insert(sc->hash_table, e->key, e);
    if (real) {
        adb::make_real(sc, e);
        adb::changed(ADB_CHANGE_INSERT, e, nullptr, nullptr, user_data);
    }
    *out = e;
    return ADB_OK;
}

}  // extern "C"

int adb::claim_entry(adb_sub_cont_t *sc, adb_data_t *e, const void *key, void *user_data, const char *fn)
{
    if (!e->is_real) {
        e->user_data = user_data;
        make_real(sc, e);
        changed(ADB_CHANGE_INSERT, e, nullptr, nullptr, user_data);
        return ADB_OK;
    }
    adb_report_error("%s: old data found for key %s!\n", fn, ADB_KEY_STR(sc, key));
    return e->user_data == user_data ? ADB_ERR_EXISTS_SAME : ADB_ERR_EXISTS;
}

namespace {

/* adb_cont_find_data without a hash table, out of line: its probe is the
 * only stack the lookup needs. */
[[gnu::noinline]] adb_data_t *find_in_tree(const adb_sub_cont_t *sc, const adb_key_val_t *key)
{
    if (sc->tree) {
        adb::key_probe probe = {key->key};
        return static_cast<adb_data_t *>(avl_find(sc->tree, &probe));
    }
    adb_report_error("%s: Shouldn't reach here\n", "adb_cont_find_data");
    return nullptr;
}

}  // namespace

extern "C" {

ADB_EXPORT adb_data_t *adb_cont_find_data(const adb_sub_cont_t *sc, const adb_key_val_t *key) noexcept
{
    if (sc->hash_table)
        return static_cast<adb_data_t *>(g_hash_table_lookup(sc->hash_table, key->key));
    return find_in_tree(sc, key);
}

ADB_EXPORT int adb_cont_find_user_data(const adb_sub_cont_t *sc, const adb_key_val_t *key, void **out) noexcept
{
    const adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e || !e->is_real)
        return ADB_ERR_NOT_FOUND;
    *out = e->user_data;
    return ADB_OK;
}

ADB_EXPORT uint32_t adb_cont_get_size(const adb_sub_cont_t *sc) noexcept
{
    if (sc->hash_table)
        return g_hash_table_size(sc->hash_table);
    if (sc->tree)
        return sc->tree->count;
    return 0;
}

ADB_EXPORT uint32_t adb_cont_get_real_size(const adb_sub_cont_t *sc) noexcept
{
    return sc->real_count;
}

ADB_EXPORT adb_data_t *g_hash_get_first_hash_node(struct _GHashTable *table) noexcept
{
    if (!table) {
        adb_report_error("%s: invalid argument!\n", "g_hash_get_first_hash_node");
        return nullptr;
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value))
        if (static_cast<const adb_data_t *>(value)->is_real)
            return static_cast<adb_data_t *>(value);
    return nullptr;
}

ADB_EXPORT adb_data_t *adb_cont_get_first(const adb_sub_cont_t *sc) noexcept
{
    if (sc->hash_table)
        return g_hash_get_first_hash_node(sc->hash_table);
    if (sc->tree) {
        avl_node_t *n = avl_get_first(sc->tree);
        while (n && !static_cast<const adb_data_t *>(n->item)->is_real) {
            adb::key_probe probe = {static_cast<const adb_data_t *>(n->item)->key};
            avl_node_t at = {};
            at.item = &probe;
            n = avl_get_next(sc->tree, &at);
        }
        return n ? static_cast<adb_data_t *>(n->item) : nullptr;
    }
    adb_report_error("%s: Shouldn't reach here\n", "adb_cont_get_first");
    return nullptr;
}

ADB_EXPORT int adb_remove_hash_node(adb_sub_cont_t *sc, adb_data_t *entry) noexcept
{
    return g_hash_table_remove(sc->hash_table, entry->key);
}

ADB_EXPORT void *adb_remove_tree_node(adb_sub_cont_t *sc, adb_data_t *entry) noexcept
{
    return avl_delete(sc->tree, entry);
}

ADB_EXPORT int adb_destroy_sub_cont(adb_t *db, adb_sub_cont_t *sc) noexcept
{
    if (!db || !sc) {
        adb_report_error("%s: invalid argument!\n", "adb_destroy_sub_cont");
        return ADB_ERR_INVALID;
    }
    // Each entry is released once, after the indexes: they are gone whole,
    // none unlinked entry by entry, and nothing outside sc is touched.
    entry_chains chains;
    adb::for_each_entry(sc, [&chains](const void *, adb_data_t *e) { chains.add(e); });
    chains.finish();
    if (sc->hash_table) {
        g_hash_table_destroy(sc->hash_table);
        sc->hash_table = nullptr;
    }
    if (sc->tree) {
        avl_free(sc->tree);
        sc->tree = nullptr;
    }
    free_chains(chains.heads());
    if (sc->fwd_types)
        mtrack_free(sc->fwd_types);
    if (sc->bwd_types)
        mtrack_free(sc->bwd_types);
    sc->fwd_types = nullptr;
    sc->bwd_types = nullptr;
    return ADB_OK;
}

}  // extern "C"

/* ---- Removal of a key --------------------------------------------------- */

extern "C" ADB_EXPORT int adb_cont_remove(adb_sub_cont_t *sc, const adb_key_val_t *key, void **user_data_out,
                                          int back) noexcept
{
    if (!sc->hash_table && !sc->tree) {
        adb_report_error("%s: Shouldn't reach here\n", "adb_cont_remove");
        return ADB_ERR_NOT_FOUND;
    }
    adb_data_t *e = adb_cont_find_data(sc, key);
    if (!e) {
        *user_data_out = nullptr;
        return ADB_ERR_NOT_FOUND;
    }
    // Associations go while the entry is still real and holds its data, so
    // an entry associated with itself is not dropped half-way. The twins in
    // the peers are found by the entry's own key copy: the caller's bytes
    // found the entry through the index, whose equal_func may call equal
    // bytes that comp_func, which orders the peers' trees, tells apart.
    const adb_key_val_t own = {key->type, key->key_len, e->key};
    adb_del_all_f_ast_tree(e, &own);
    if (back)
        adb::remove_back_associations(e, &own);
    void *data = e->user_data;
    *user_data_out = data;
    e->user_data = nullptr;
    if (!e->is_real) {
        // A dummy: the backward drain unlinked it with its last record.
        if (back && adb_cont_find_data(sc, key) != e)
            adb::free_entry(e);
        else
            adb_cleanup_data(e);
        return ADB_OK;
    }
    adb::make_dummy(sc, e);
    // An entry that goes leaves the indexes before REMOVE is told, and is
    // freed after it.
    const bool drop = adb::unneeded(e);
    if (drop)
        adb::unlink_entry(e);
    adb::changed(ADB_CHANGE_REMOVE, e, nullptr, data);
    if (drop)
        adb::free_entry(e);
    return ADB_OK;
}

/* ---- Flattening --------------------------------------------------------- */

/* The building blocks of array export: a sub-container's real entries as
 * one element array, or spread over chunks made beforehand. Elements come in
 * the order the index is visited (the hash table when there is one, else the
 * tree); dummy entries are skipped. */

namespace {

/* Cursor of one sub-container's spread over a run of chunk records. */
struct adb_chunk_fill_t {
    uint32_t chunk_size; /* elements per chunk */
    uint32_t num_used;   /* chunk records begun so far (from 1) */
    uint32_t pos;        /* elements already in the current chunk */
    uint32_t cur;        /* index of the current chunk within the run */
    adb_array_t *chunks; /* first record of the run */
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(adb_chunk_fill_t) == 20 && offsetof(adb_chunk_fill_t, cur) == 12 &&
                  offsetof(adb_chunk_fill_t, chunks) == 16,
              "adb_chunk_fill_t");
#endif

/* Element `at` of elems: the entry's stored key pointer and its data. */
inline void put_elem(adb_key_n_val_t *elems, uint32_t at, const void *key, const adb_data_t *e)
{
    elems[at].key = key;
    elems[at].user_data = e->user_data;
}

/* Next element of a whole copy; elems has room for every real entry. */
void add_to_array(adb_array_t *array, const void *key, const adb_data_t *e)
{
    if (!e->is_real)
        return;
    put_elem(array->elems, array->num_filled, key, e);
    array->num_filled++;
}

/* Next element of a chunk spread; a chunk is begun only when an entry for
 * it arrives, so none is left empty. */
void add_to_chunks(adb_chunk_fill_t *c, const void *key, const adb_data_t *e)
{
    if (!e->is_real)
        return;
    if (c->pos == c->chunk_size) {
        c->num_used++;
        c->cur++;
        c->pos = 0;
    }
    adb_array_t *chunk = &c->chunks[c->cur];
    put_elem(chunk->elems, c->pos, key, e);
    c->pos++;
    chunk->num_elems = c->pos;
}

/* The hash-table visits of a whole copy and of a chunk spread, called with
 * (key, entry, cursor) by the walk in index order for either index. */
void adb_ht_to_array(const void *key, const adb_data_t *e, adb_array_t *array) { add_to_array(array, key, e); }

void adb_ht_fill_array_chunks(const void *key, const adb_data_t *e, adb_chunk_fill_t *c) { add_to_chunks(c, key, e); }

}  // namespace

extern "C" {

ADB_EXPORT int adb_sub_cont_to_array(adb_array_t *array, const adb_sub_cont_t *sc) noexcept
{
    array->type = sc->type;
    array->num_elems = sc->real_count;
    if (sc->real_count == 0) {
        array->elems = nullptr;
        return ADB_OK;
    }
    adb_key_n_val_t *elems = ADB_ZALLOC(adb_key_n_val_t, ADB_MEM_adb_key_n_val_t,
                                        uint64_t(sc->real_count) * sizeof(adb_key_n_val_t));
    if (!elems) {
        adb_report_error("%s: no memory\n", "adb_sub_cont_to_array");
        return ADB_ERR_NOMEM;
    }
    array->elems = elems;
    if (!adb::for_each_entry(sc, [array](const void *key, const adb_data_t *e) { adb_ht_to_array(key, e, array); })) {
        adb_report_error("%s: Shouldn't reach here\n", "adb_sub_cont_to_array");
        return ADB_ERR_NOT_FOUND;
    }
    return ADB_OK;
}

ADB_EXPORT uint32_t adb_calc_num_chunks(const adb_t *db, uint32_t chunk_size) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_calc_num_chunks");
        return 0;
    }
    if (chunk_size == 0)
        return 0;
    // Rounded up without forming real_count + chunk_size - 1, which could
    // wrap; the sum in 64 bits, since the 32-bit count could wrap to fewer
    // chunks than the entries need.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < db->num_types; i++) {
        uint32_t count = db->sub_cont[i].real_count;
        sum += count / chunk_size + (count % chunk_size != 0);
    }
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

ADB_EXPORT uint32_t adb_sub_cont_fill_array_chunks(const adb_sub_cont_t *sc, adb_array_t *chunks,
                                                   uint32_t chunk_size) noexcept
{
    if (sc->real_count == 0)
        return 0;
    adb_chunk_fill_t cursor = {chunk_size, 1, 0, 0, chunks};
    auto fill = [&cursor](const void *key, const adb_data_t *e) { adb_ht_fill_array_chunks(key, e, &cursor); };
    if (!adb::for_each_entry(sc, fill))
        return 0;
    for (uint32_t k = 0; k < cursor.num_used; k++)
        chunks[k].type = sc->type;
    return cursor.num_used;
}

}  // extern "C"
