// GLib by hand: GHashTable key -> entry per type, a GTree ordering A, and one
// GTree per entry for its associations (A: targets, B: sources), created
// eagerly with the entry as the library does. Entries hold their key copy
// inline; hash and tree keys point at it.
#include "engine.h"

#include <glib.h>

namespace bench {
namespace {

// Keeps both types of entry and their associations in GLib containers and answers the benchmark's
// batch operations from them. Each hash table owns its entries, while the ordered tree and the
// per-entry trees only borrow pointers to them, so an entry has to leave every borrowing tree that
// will be searched again before its hash table frees it. associate links a source and a target in
// both directions, which lets queries start from either side and lets remove_a find the back
// links. create() has to run before any batch call.
struct Entry {
    uint32_t key;
    gboolean real;
    gpointer data;
    GTree *ast;  // peer key pointer -> peer Entry, ascending
};

gint u32_cmp(gconstpointer a, gconstpointer b)
{
    // Comparing instead of subtracting keeps the sign right over the full unsigned range: for 1
    // and 4294967295 the result is 0 - 1 = -1, whereas the wrapped difference would be 2.
    uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return (x > y) - (x < y);
}

Entry *new_entry(uint32_t key, gpointer data, gboolean real)
{
    // g_new leaves the memory uninitialised, so each field is set here. The entry must keep its
    // address from now on, because tables and peer trees will hold pointers to its key.
    Entry *e = g_new(Entry, 1);
    e->key = key;
    e->real = real;
    e->data = data;
    e->ast = g_tree_new(u32_cmp);
    return e;
}

void free_entry(gpointer p)
{
    Entry *e = static_cast<Entry *>(p);
    // The tree was made without destroy callbacks, so this releases its nodes only; the peer
    // entries belong to their hash table.
    g_tree_destroy(e->ast);
    g_free(e);
}

// The integer is stored in the pointer value itself. Nothing is allocated, which is why free_entry
// leaves data alone.
gpointer as_data(uint32_t key) { return reinterpret_cast<gpointer>(data_of(key)); }

class GlibEngine final : public Engine {
 public:
    ~GlibEngine() override
    {
        if (a_hash_)
            destroy();
    }

    void create() override
    {
        // No key destructor is given because the key lives inside the value; free_entry releases
        // both at once when an entry is removed or the table is destroyed.
        a_hash_ = g_hash_table_new_full(g_int_hash, g_int_equal, nullptr, free_entry);
        a_tree_ = g_tree_new(u32_cmp);
        b_hash_ = g_hash_table_new_full(g_int_hash, g_int_equal, nullptr, free_entry);
    }

    // Only A passes a tree, so B entries have no global order.
    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(a_hash_, a_tree_, a_real_, keys, n); }
    Answer insert_b(const uint32_t *keys, size_t n) override { return insert(b_hash_, nullptr, b_real_, keys, n); }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            const Entry *e = static_cast<const Entry *>(g_hash_table_lookup(a_hash_, &keys[i]));
            // A dummy counts as not found and folds 0, just like a key with no entry.
            bool found = e && e->real;
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(e->data) : 0);
        }
        return r;
    }

    Answer walk_a() override
    {
        WalkAnswer w;
        for (GTreeNode *n = g_tree_node_first(a_tree_); n; n = g_tree_node_next(n)) {
            const Entry *e = static_cast<const Entry *>(g_tree_node_value(n));
            // No test of real is needed, since entries reach a_tree_ only through insert_a, which
            // makes them real.
            w.add(e->key, reinterpret_cast<uintptr_t>(e->data));
        }
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) override
    {
        Answer r;
        for (size_t i = 0; i < na; i++) {
            Entry *src = static_cast<Entry *>(g_hash_table_lookup(a_hash_, &a[i]));
            if (!src || !src->real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                // Targets lie in consecutive groups of kFanout per source: for i = 2 and j = 1
                // this is targets[2 * kFanout + 1]. A refused source still uses up its group, so
                // later sources keep theirs.
                const uint32_t *bk = &targets[kFanout * i + j];
                Entry *dst = static_cast<Entry *>(g_hash_table_lookup(b_hash_, bk));
                if (!dst) {
                    dst = new_entry(*bk, nullptr, FALSE);
                    // The table must get the address of the key inside the entry, not bk, which
                    // points into the caller's array. The dummy stays until insert_b makes it real
                    // or remove_a takes its last source.
                    g_hash_table_insert(b_hash_, &dst->key, dst);
                }
                // Inserting an existing pair again changes nothing.
                g_tree_insert(src->ast, &dst->key, dst);
                // The reverse link lets query_bwd start at the target and lets remove_a know which
                // targets refer to the source.
                g_tree_insert(dst->ast, &src->key, src);
            }
            // Counts sources, not pairs: one source with all its targets adds 1.
            r.items++;
        }
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override { return query(a_hash_, a, n); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(b_hash_, b, n); }
    Answer query_fwd_inplace(const uint32_t *a, size_t n) override { return in_place(a_hash_, a, n); }
    Answer query_bwd_inplace(const uint32_t *b, size_t n) override { return in_place(b_hash_, b, n); }

    Answer update_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            Entry *e = static_cast<Entry *>(g_hash_table_lookup(a_hash_, &keys[i]));
            bool found = e && e->real;
            // The old data goes into the answer before it is overwritten below.
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(e->data) : 0);
            if (found)
                e->data = reinterpret_cast<gpointer>(updated_of(keys[i]));
        }
        return r;
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            Entry *e = static_cast<Entry *>(g_hash_table_lookup(a_hash_, &keys[i]));
            if (!e) {
                r.errors++;
                continue;
            }
            // Withdraw the back side of every association, dropping targets
            // that are left dummies without sources.
            for (GTreeNode *t = g_tree_node_first(e->ast); t; t = g_tree_node_next(t)) {
                Entry *dst = static_cast<Entry *>(g_tree_node_value(t));
                // The target's tree holds a pointer to this entry's key, which would dangle once
                // the entry is freed.
                g_tree_remove(dst->ast, &e->key);
                // Example: a dummy with sources 1 and 2 survives the removal of 1 with one node
                // left, and is freed when 2 goes. e->ast then still holds the freed target's key
                // pointer, so it may be stepped through and destroyed, but not searched.
                if (!dst->real && g_tree_nnodes(dst->ast) == 0)
                    g_hash_table_remove(b_hash_, &dst->key);
            }
            // Must be read before the entry is freed below.
            r.hash += reinterpret_cast<uintptr_t>(e->data);
            r.items++;
            if (e->real)
                a_real_--;
            // This search compares keys through pointers into the entries, so it has to come
            // before the hash table frees this one.
            g_tree_remove(a_tree_, &e->key);
            g_hash_table_remove(a_hash_, &e->key);  // frees the entry and its tree
        }
        return r;
    }

    void destroy() override
    {
        g_tree_destroy(a_tree_);
        // By the time B's entries are freed, their trees point at A entries that are already gone.
        // That works because destroying those trees releases nodes without reading keys or values.
        g_hash_table_destroy(a_hash_);
        g_hash_table_destroy(b_hash_);
        a_tree_ = nullptr;
        // The null a_hash_ tells the destructor that there is nothing left to destroy.
        a_hash_ = b_hash_ = nullptr;
    }

    Counts counts() override
    {
        Counts c;
        // Sizes include dummies, the real counts do not: 5 inserted B keys plus 2 targets created
        // by associate give b_size 7 and b_real 5.
        c.a_size = g_hash_table_size(a_hash_);
        c.a_real = a_real_;
        c.b_size = g_hash_table_size(b_hash_);
        c.b_real = b_real_;
        return c;
    }

 private:
    // Inserts into one type's hash table and, for A, its ordered tree; a
    // dummy entry is made real, a real one refuses the key.
    static Answer insert(GHashTable *hash, GTree *tree, uint64_t &real, const uint32_t *keys, size_t n)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            Entry *e = static_cast<Entry *>(g_hash_table_lookup(hash, &keys[i]));
            if (e) {
                if (e->real) {
                    r.errors++;
                    continue;
                }
                // The entry is changed in place, so its address and the associations it gathered
                // as a dummy stay valid.
                e->real = TRUE;
                e->data = as_data(keys[i]);
            } else {
                e = new_entry(keys[i], as_data(keys[i]), TRUE);
                g_hash_table_insert(hash, &e->key, e);
                if (tree)
                    g_tree_insert(tree, &e->key, e);
            }
            real++;
            r.items++;
        }
        return r;
    }

    // A fresh GSList of the peer entries (key and data inline), ascending
    // (built back to front), read and freed.
    static Answer query(GHashTable *table, const uint32_t *keys, size_t n)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            const Entry *e = static_cast<const Entry *>(g_hash_table_lookup(table, &keys[i]));
            // Only a missing entry is an error. A dummy target can be queried, since it has
            // sources to list.
            if (!e) {
                r.errors++;
                continue;
            }
            GSList *list = nullptr;
            // Prepending takes constant time, while appending would walk the list each time. Peers
            // 3, 5, 9 are visited as 9, 5, 3 and end up as 3, 5, 9.
            for (GTreeNode *t = g_tree_node_last(e->ast); t; t = g_tree_node_previous(t))
                list = g_slist_prepend(list, g_tree_node_value(t));
            ListHash h;
            uint64_t len = 0;
            for (const GSList *l = list; l; l = l->next, len++) {
                const Entry *peer = static_cast<const Entry *>(l->data);
                // A dummy peer has null data and adds its key with 0.
                h.add(peer->key, reinterpret_cast<uintptr_t>(peer->data));
            }
            fold_list(r, h, len);
            g_slist_free(list);
        }
        return r;
    }

    // The entry's GTree walked in place.
    static Answer in_place(GHashTable *table, const uint32_t *keys, size_t n)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            const Entry *e = static_cast<const Entry *>(g_hash_table_lookup(table, &keys[i]));
            if (!e) {
                r.errors++;
                continue;
            }
            ListHash h;
            uint64_t len = 0;
            for (GTreeNode *t = g_tree_node_first(e->ast); t; t = g_tree_node_next(t), len++) {
                const Entry *peer = static_cast<const Entry *>(g_tree_node_value(t));
                h.add(peer->key, reinterpret_cast<uintptr_t>(peer->data));
            }
            // Peers are added in the same ascending order as in query, so both ways fold the same
            // hash and length.
            fold_list(r, h, len);
        }
        return r;
    }

    // Owns the A entries; a_tree_ borrows the same entries and their keys.
    GHashTable *a_hash_ = nullptr;
    GTree *a_tree_ = nullptr;
    GHashTable *b_hash_ = nullptr;
    uint64_t a_real_ = 0, b_real_ = 0;
};

}  // namespace

// The engine starts without tables; the caller has to call create() before using it.
std::unique_ptr<Engine> make_glib_engine() { return std::make_unique<GlibEngine>(); }

}  // namespace bench
