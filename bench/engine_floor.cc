// The library's own structure with nothing else: the floor its design sets.
//
// This engine mirrors the library's design by hand. A library change to
// that design (its records and their sizes, its indexes and trees, the
// steps and their order in an operation) must be made here too, or
// floor/adb stops measuring what the library adds over its design.
//
// Every block the library's design requires, at the size the accounting
// layer asks of the allocator (malloc((size + 8) & ~3), zero-filled as the
// library fills it): an entry record laid out as adb_data_t, its separate
// key copy, its arrays of association-tree handles and one tree per
// associated type made when the entry is, two association records per
// association (one in each side's tree), and per query a key-list block
// with one node per associated key. Each type has a GHashTable mapping the
// entry's key copy to the entry, with the type's hash and equality, and A
// an ordered tree of entries; every tree is the project's tree layer.
//
// The steps are the library's, in its order: insert, find, the ordered walk
// by successor of the last key, associate (dummy targets, duplicates kept
// out, forward record then back record), the ascending key lists, removal
// with both directions torn down and entries dropped once nothing needs
// them, and destroy. Left out: argument checks, the type scans, reports and
// the accounting calls. Comparators reach the key comparator as the design
// does (a sub-container tree through its type, an association tree through
// the peer entry's type); probes carry a tree the caller has at hand, as
// the library's own probes do.
#include "engine.h"

#include <adb.h>
#include <avl.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

using comp_fn = int (*)(const void *, const void *);

// What the entries of one type share: the part of a sub-container that the
// design's steps read.
struct Type {
    comp_fn comp;
    GHashTable *hash;        // key copy -> entry
    avl_tree_t *tree;        // entries in key order, or NULL
    uint32_t key_len;
    uint32_t num_fwd, num_bwd;
    uint64_t real_count;
};

// Laid out as adb_data_t; `type` in place of the sub-container pointer.
struct Entry {
    void *key;
    uint32_t key_len;
    Type *type;
    uint32_t num_fwd_trees;
    avl_tree_t **fwd_trees;
    uint32_t num_bwd_trees;
    avl_tree_t **bwd_trees;
    uint32_t is_real;
    void *user_data;
};
static_assert(sizeof(Entry) == sizeof(adb_data_t), "entry record size");
static_assert(offsetof(Entry, key) == offsetof(adb_data_t, key), "key pointer leads the entry");

// Laid out as adb_ast_data_t.
struct Record {
    const void *peer_key;
    avl_tree_t *peer_tree;  // the peer's tree holding the twin record
};
static_assert(sizeof(Record) == sizeof(adb_ast_data_t), "association record size");

// A zero-filled block as the accounting layer gets it from malloc.
void *zalloc(size_t size)
{
    void *p = malloc((size + 8) & ~size_t(3));
    if (!p)
        abort();
    memset(p, 0, size);
    return p;
}

uint32_t load(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The type's callbacks, as the benchmark gives them to the library.
int u32_comp(const void *a, const void *b)
{
    uint32_t x = load(a), y = load(b);
    return (x > y) - (x < y);
}
guint u32_hash(gconstpointer k) { return load(k); }
gboolean u32_equal(gconstpointer a, gconstpointer b) { return memcmp(a, b, 4) == 0; }

// Sub-container tree: the type's comparator on the key pointers that lead
// both items (an entry, or a probe holding a key pointer).
int tree_comp(const void *a, const void *b, void *param)
{
    return static_cast<const Type *>(param)->comp(*static_cast<const void *const *>(a),
                                                  *static_cast<const void *const *>(b));
}

inline Entry *owner(const avl_tree_t *tree) { return static_cast<Entry *>(tree->param); }

// Association tree: the peer type's comparator, found through the peer tree
// of whichever record names one, on the peer keys.
int ast_comp(const void *a, const void *b, void *)
{
    const Record *ra = static_cast<const Record *>(a);
    const Record *rb = static_cast<const Record *>(b);
    const avl_tree_t *peer = ra->peer_tree ? ra->peer_tree : rb->peer_tree;
    return owner(peer)->type->comp(ra->peer_key, rb->peer_key);
}

avl_tree_t **make_trees(Entry *e, uint32_t n)
{
    if (n == 0)
        return nullptr;
    avl_tree_t **trees = static_cast<avl_tree_t **>(zalloc(n * sizeof(avl_tree_t *)));
    for (uint32_t k = 0; k < n; k++)
        if (!(trees[k] = avl_create(ast_comp, e)))
            abort();
    return trees;
}

void free_trees(avl_tree_t **trees, uint32_t n)
{
    if (!trees)
        return;
    for (uint32_t k = 0; k < n; k++)
        avl_destroy(trees[k], free);  // records still held go with their tree
    free(trees);
}

// A new entry in every index of its type.
Entry *insert_entry(Type *t, const uint32_t *key, void *data, bool real)
{
    Entry *e = static_cast<Entry *>(zalloc(sizeof(Entry)));
    e->key = zalloc(t->key_len);
    e->key_len = t->key_len;
    e->type = t;
    e->num_fwd_trees = t->num_fwd;
    e->fwd_trees = make_trees(e, t->num_fwd);
    e->num_bwd_trees = t->num_bwd;
    e->bwd_trees = make_trees(e, t->num_bwd);
    memcpy(e->key, key, 4);
    e->user_data = data;
    g_hash_table_insert(t->hash, e->key, e);
    if (t->tree)
        avl_insert(t->tree, e);
    if (real) {
        e->is_real = 1;
        t->real_count++;
    }
    return e;
}

void free_entry(Entry *e)
{
    free(e->key);
    free_trees(e->fwd_trees, e->num_fwd_trees);
    free_trees(e->bwd_trees, e->num_bwd_trees);
    free(e);
}

void free_hash_entry(gpointer, gpointer value, gpointer) { free_entry(static_cast<Entry *>(value)); }

// Drops an entry that is neither real nor holds data nor records.
void cleanup(Entry *e)
{
    if (e->user_data || e->is_real)
        return;
    for (uint32_t k = 0; k < e->num_fwd_trees; k++)
        if (e->fwd_trees[k]->count)
            return;
    for (uint32_t k = 0; k < e->num_bwd_trees; k++)
        if (e->bwd_trees[k]->count)
            return;
    g_hash_table_remove(e->type->hash, e->key);
    if (e->type->tree)
        avl_delete(e->type->tree, e);
    free_entry(e);
}

// Removes the record of peer key `key` from tree; key_tree, owned by that
// peer, lets the comparator find the peer type.
void delete_record(avl_tree_t *tree, const void *key, avl_tree_t *key_tree)
{
    Record probe = {key, key_tree};
    free(avl_delete(tree, &probe));
}

void associate_pair(Entry *src, avl_tree_t *fwd_tree, Entry *dst, avl_tree_t *bwd_tree)
{
    Record *fwd = static_cast<Record *>(zalloc(sizeof(Record)));
    fwd->peer_key = dst->key;
    fwd->peer_tree = bwd_tree;
    if (avl_insert(fwd_tree, fwd) != 0)
        free(fwd);
    Record *back = static_cast<Record *>(zalloc(sizeof(Record)));
    back->peer_key = src->key;
    back->peer_tree = fwd_tree;
    if (avl_insert(bwd_tree, back) != 0)
        free(back);
}

// The ascending key list of one association tree.
adb_key_list_t *ascend_list(const avl_tree_t *tree)
{
    adb_key_list_t *head = nullptr;
    adb_key_list_t **tail = &head;
    avl_traverser_t trav;
    trav.init = 0;
    while (const void *item = avl_traverse(tree, &trav)) {
        const Record *r = static_cast<const Record *>(item);
        adb_key_list_t *node = static_cast<adb_key_list_t *>(zalloc(sizeof(adb_key_list_t)));
        node->key = r->peer_key;
        node->user_data = owner(r->peer_tree)->user_data;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

void *as_data(uint32_t key) { return reinterpret_cast<void *>(data_of(key)); }

constexpr uint32_t kTypeA = 1;
constexpr uint32_t kTypeB = 2;

class FloorEngine final : public Engine {
 public:
    ~FloorEngine() override
    {
        if (a_.hash)
            destroy();
    }

    void create() override
    {
        // A: both indexes, one forward type (B); B: hash table, one backward type (A).
        a_ = {u32_comp, g_hash_table_new(u32_hash, u32_equal), nullptr, 4, 1, 0, 0};
        a_.tree = avl_create(tree_comp, &a_);
        b_ = {u32_comp, g_hash_table_new(u32_hash, u32_equal), nullptr, 4, 0, 1, 0};
    }

    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(&a_, keys, n); }
    Answer insert_b(const uint32_t *keys, size_t n) override { return insert(&b_, keys, n); }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            const Entry *e = static_cast<const Entry *>(g_hash_table_lookup(a_.hash, &keys[i]));
            bool found = e && e->is_real;
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(e->user_data) : 0);
        }
        return r;
    }

    Answer walk_a() override
    {
        // Successor by comparison with a probe holding the last key; each
        // step hands out the entry's key and data, as the library's does.
        WalkAnswer w;
        for (const avl_node_t *n = avl_get_first(a_.tree); n && n->item;) {
            const Entry *e = static_cast<const Entry *>(n->item);
            const void *key = e->key;
            w.add(load(key), reinterpret_cast<uintptr_t>(e->user_data));
            const void *probe = key;
            avl_node_t at = {};
            at.item = &probe;
            n = avl_get_next(a_.tree, &at);
        }
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) override
    {
        Answer r;
        for (size_t i = 0; i < na; i++) {
            Entry *src = static_cast<Entry *>(g_hash_table_lookup(a_.hash, &a[i]));
            if (!src || !src->is_real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                const uint32_t *bk = &targets[kFanout * i + j];
                Entry *dst = static_cast<Entry *>(g_hash_table_lookup(b_.hash, bk));
                if (!dst)
                    dst = insert_entry(&b_, bk, nullptr, false);
                associate_pair(src, src->fwd_trees[0], dst, dst->bwd_trees[0]);
            }
            r.items++;
        }
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override { return query(&a_, kTypeA, a, n, ADB_AST_FORWARD); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(&b_, kTypeB, b, n, ADB_AST_BACKWARD); }
    Answer query_fwd_inplace(const uint32_t *a, size_t n) override { return in_place(&a_, a, n, true); }
    Answer query_bwd_inplace(const uint32_t *b, size_t n) override { return in_place(&b_, b, n, false); }

    // The library's update: the entry by its hash index, then the store.
    Answer update_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            Entry *e = static_cast<Entry *>(g_hash_table_lookup(a_.hash, &keys[i]));
            bool found = e && e->is_real;
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(e->user_data) : 0);
            if (found)
                e->user_data = reinterpret_cast<void *>(updated_of(keys[i]));
        }
        return r;
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            Entry *e = static_cast<Entry *>(g_hash_table_lookup(a_.hash, &keys[i]));
            if (!e) {
                r.errors++;
                continue;
            }
            r.hash += reinterpret_cast<uintptr_t>(remove_entry(&a_, e, &keys[i]));
            r.items++;
        }
        return r;
    }

    void destroy() override
    {
        for (Type *t : {&a_, &b_}) {
            g_hash_table_foreach(t->hash, free_hash_entry, nullptr);
            g_hash_table_destroy(t->hash);
            t->hash = nullptr;
            if (t->tree)
                avl_free(t->tree);  // its entries went with the hash table
            t->tree = nullptr;
        }
    }

    Counts counts() override
    {
        Counts c;
        c.a_size = g_hash_table_size(a_.hash);
        c.a_real = a_.real_count;
        c.b_size = g_hash_table_size(b_.hash);
        c.b_real = b_.real_count;
        return c;
    }

 private:
    static Answer insert(Type *t, const uint32_t *keys, size_t n)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            Entry *e = static_cast<Entry *>(g_hash_table_lookup(t->hash, &keys[i]));
            if (!e) {
                insert_entry(t, &keys[i], as_data(keys[i]), true);
            } else if (!e->is_real) {
                e->user_data = as_data(keys[i]);
                t->real_count++;
                e->is_real = 1;
            } else {
                r.errors++;
                continue;
            }
            r.items++;
        }
        return r;
    }

    // Removes e with its associations both ways and hands its data back.
    // The probes carry the caller's key bytes, as the library's do.
    static void *remove_entry(Type *t, Entry *e, const void *key)
    {
        for (uint32_t k = 0; k < e->num_fwd_trees; k++) {
            avl_tree_t *tree = e->fwd_trees[k];
            while (avl_node_t *first = avl_get_first(tree)) {
                Record *rec = static_cast<Record *>(avl_delete(tree, first->item));
                if (!rec)
                    break;
                avl_tree_t *peer = rec->peer_tree;
                delete_record(peer, key, tree);
                cleanup(owner(peer));
                free(rec);
            }
        }
        for (uint32_t k = 0; k < e->num_bwd_trees; k++) {
            avl_tree_t *tree = e->bwd_trees[k];
            while (avl_node_t *first = avl_get_first(tree)) {
                Record *rec = static_cast<Record *>(avl_delete(tree, first->item));
                if (!rec)
                    break;
                delete_record(rec->peer_tree, key, tree);  // sources are real: no clean-up
                free(rec);
            }
        }
        void *data = e->user_data;
        e->user_data = nullptr;
        if (e->is_real) {
            t->real_count--;
            e->is_real = 0;
        }
        cleanup(e);
        return data;
    }

    // One key-list block per key, a list per associated type, read and freed.
    static Answer query(Type *t, uint32_t type_id, const uint32_t *keys, size_t n, uint32_t dir)
    {
        Answer r;
        const uint32_t peer_type = type_id == kTypeA ? kTypeB : kTypeA;
        for (size_t i = 0; i < n; i++) {
            const Entry *e = static_cast<const Entry *>(g_hash_table_lookup(t->hash, &keys[i]));
            if (!e) {
                r.errors++;
                continue;
            }
            uint32_t nl = dir == ADB_AST_FORWARD ? e->num_fwd_trees : e->num_bwd_trees;
            avl_tree_t *const *trees = dir == ADB_AST_FORWARD ? e->fwd_trees : e->bwd_trees;
            adb_key_lists_t *lists =
                static_cast<adb_key_lists_t *>(zalloc(sizeof(adb_key_lists_t) + nl * sizeof(adb_ast_list_t)));
            lists->all_types = 1;
            lists->key_val = {type_id, t->key_len, &keys[i]};
            lists->direction = dir;
            lists->num_lists = nl;
            for (uint32_t k = 0; k < nl; k++) {
                lists->lists[k].key_val.type = peer_type;
                lists->lists[k].ast_type = peer_type;
                lists->lists[k].key_list = ascend_list(trees[k]);
            }

            fold_key_lists(r, lists, load);

            for (uint32_t l = 0; l < lists->num_lists; l++)
                for (adb_key_list_t *node = lists->lists[l].key_list; node;) {
                    adb_key_list_t *next = node->next;
                    free(node);
                    node = next;
                }
            free(lists);
        }
        return r;
    }

    // The entry's association trees walked in place: each record's peer key
    // and the data of the entry owning its twin's tree.
    static Answer in_place(const Type *t, const uint32_t *keys, size_t n, bool fwd)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            const Entry *e = static_cast<const Entry *>(g_hash_table_lookup(t->hash, &keys[i]));
            if (!e) {
                r.errors++;
                continue;
            }
            uint32_t nt = fwd ? e->num_fwd_trees : e->num_bwd_trees;
            for (uint32_t k = 0; k < nt; k++) {
                ListHash h;
                uint64_t len = 0;
                avl_traverser_t trav;
                trav.init = 0;
                for (; const void *item = avl_traverse(fwd ? e->fwd_trees[k] : e->bwd_trees[k], &trav); len++) {
                    const Record *rec = static_cast<const Record *>(item);
                    h.add(load(rec->peer_key), reinterpret_cast<uintptr_t>(owner(rec->peer_tree)->user_data));
                }
                fold_list(r, h, len);
            }
        }
        return r;
    }

    Type a_ = {}, b_ = {};
};

}  // namespace

std::unique_ptr<Engine> make_floor_engine() { return std::make_unique<FloorEngine>(); }

}  // namespace bench
