// The library through its public API. The queries' in-place form is
// adb_for_each_association, one walk per associated type of the entry.
#include "engine.h"

#include <adb.h>

#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// Runs the benchmark phases against an ADB store, turning each phase's results into an Answer
// whose checksum can be compared between engines. create() must come first, since the phases work
// on the one db_ handle it opens, and destroy() closes that handle. Keys are passed as pointers
// into the caller's arrays, and data travels as integers cast to pointers. The list queries and
// the in-place walks fold the same key and data pairs in the same way, so both forms should give
// equal checksums.
constexpr uint32_t kTypeA = 1;
constexpr uint32_t kTypeB = 2;

// Comparing instead of subtracting keeps the sign right over the whole unsigned range: 3000000000
// against 1 gives 1 - 0 = 1, whereas the difference 2999999999 would turn negative as an int.
int u32_comp(const void *a, const void *b)
{
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}

// Nonzero means equal, the reverse of memcmp's own result.
int u32_equal(const void *a, const void *b) { return memcmp(a, b, 4) == 0; }

// Accepts every key, 0 included, so validation adds next to nothing to the timings.
int key_ok(const adb_key_val_t *) { return 1; }

// Copying the bytes avoids assuming that the key pointer is aligned for a uint32_t. Also serves as
// the key reader handed to fold_key_lists.
uint32_t load(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The value is odd, so it is never a null pointer: key 0 gives 1, key 5 gives 11.
void *as_data(uint32_t key) { return reinterpret_cast<void *>(data_of(key)); }

class AdbEngine final : public Engine {
 public:
    ~AdbEngine() override
    {
        // destroy() nulls db_, so a store already released is not destroyed a second time here.
        if (db_)
            adb_destroy(db_);
    }

    void create() override
    {
        // A one-node list naming B as the type A associates to. Only A's descriptor carries it;
        // B's ast_list stays null from the zero initialisation.
        to_b_ = {nullptr, kTypeB};
        adb_key_type_t types[2] = {};
        types[0].type = kTypeA;
        types[0].key_len = 4;
        types[0].equal_func = u32_equal;
        types[0].comp_func = u32_comp;
        types[0].ast_list = &to_b_;
        types[0].flags = ADB_HASHTABLE | ADB_TREE;
        types[0].key_is_valid_fn = key_ok;
        types[1].type = kTypeB;
        types[1].key_len = 4;
        types[1].equal_func = u32_equal;
        types[1].comp_func = u32_comp;
        types[1].flags = ADB_HASHTABLE;
        types[1].key_is_valid_fn = key_ok;
        db_ = adb_new(2, types);
        if (!db_)
            abort();
    }

    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(kTypeA, keys, n); }
    Answer insert_b(const uint32_t *keys, size_t n) override { return insert(kTypeB, keys, n); }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            adb_key_val_t k = {kTypeA, 4, &keys[i]};
            void *data;
            // data is uninitialised until the call succeeds, so it is read only when found is
            // true.
            bool found = adb_find(db_, &k, &data) == ADB_OK;
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(data) : 0);
        }
        return r;
    }

    Answer walk_a() override
    {
        WalkAnswer w;
        const void *key;
        void *data;
        int rc = adb_fwd_itr_get_first(db_, kTypeA, &key, &data);
        while (rc == ADB_OK) {
            w.add(load(key), reinterpret_cast<uintptr_t>(data));
            // The last key is both the position to continue from and the output, so each step
            // overwrites it with its successor.
            rc = adb_fwd_itr_get_next(db_, kTypeA, key, &key, &data);
        }
        Answer r = w.done();
        // Running off the end is the one normal way out; any other code means the walk stopped
        // early and counts as an error on top of the order violations.
        if (rc != ADB_ERR_NOT_FOUND)
            r.errors++;
        return r;
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) override
    {
        Answer r;
        // One caller-built list reused for every source.
        void *buf = malloc(sizeof(adb_key_vals_t) + kFanout * sizeof(adb_key_val_t));
        adb_key_vals_t *vals = static_cast<adb_key_vals_t *>(buf);
        vals->num_vals = kFanout;
        for (size_t i = 0; i < na; i++) {
            // The elements point into targets rather than holding keys, so only these pointers
            // change per source. With a fanout of 4, source i = 2 takes targets[8] to targets[11].
            for (size_t j = 0; j < kFanout; j++)
                vals->vals[j] = {kTypeB, 4, &targets[kFanout * i + j]};
            adb_key_val_t k = {kTypeA, 4, &a[i]};
            if (adb_associate(db_, &k, vals) != ADB_OK)
                r.errors++;
            else
                r.items++;
        }
        free(buf);
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override { return query(kTypeA, a, n, ADB_AST_FORWARD); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(kTypeB, b, n, ADB_AST_BACKWARD); }
    Answer query_fwd_inplace(const uint32_t *a, size_t n) override { return in_place(kTypeA, a, n, true); }
    Answer query_bwd_inplace(const uint32_t *b, size_t n) override { return in_place(kTypeB, b, n, false); }

    Answer update_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            adb_key_val_t k = {kTypeA, 4, &keys[i]};
            void *old;
            // The old data goes into the checksum, not the new: for key 5 the store goes from 11
            // to 13 and the hash gains 11.
            bool found = adb_update(db_, &k, reinterpret_cast<void *>(updated_of(keys[i])), &old) == ADB_OK;
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(old) : 0);
        }
        return r;
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            adb_key_val_t k = {kTypeA, 4, &keys[i]};
            void *data;
            bool found = adb_remove(db_, &k, &data, 1) == ADB_OK;
            fold_found(r, found, found ? reinterpret_cast<uintptr_t>(data) : 0);
        }
        return r;
    }

    void destroy() override
    {
        adb_destroy(db_);
        db_ = nullptr;
    }

    Counts counts() override
    {
        Counts c;
        c.a_size = adb_get_type_size(db_, kTypeA);
        c.a_real = adb_get_real_type_size(db_, kTypeA);
        c.b_size = adb_get_type_size(db_, kTypeB);
        c.b_real = adb_get_real_type_size(db_, kTypeB);
        return c;
    }

 private:
    Answer insert(uint32_t type, const uint32_t *keys, size_t n)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            adb_key_val_t k = {type, 4, &keys[i]};
            if (adb_insert(db_, &k, as_data(keys[i])) != ADB_OK)
                r.errors++;
            else
                r.items++;
        }
        return r;
    }

    Answer query(uint32_t type, const uint32_t *keys, size_t n, uint32_t dir)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            adb_key_val_t k = {type, 4, &keys[i]};
            adb_key_lists_t *lists;
            if (adb_get_association_all(db_, &k, &lists, dir) != ADB_OK) {
                r.errors++;
                continue;
            }
            // The lists must be folded before they are destroyed, as the nodes are read in place.
            fold_key_lists(r, lists, load);
            adb_destroy_key_lists(lists);
        }
        return r;
    }

    // What one walk folds: each peer's key and data.
    struct Walked {
        ListHash h;
        uint64_t len = 0;
    };
    // param is the Walked of the current walk, which gathers the peers in the order the library
    // visits them; that order affects the hash.
    static int fold_peer(const void *key, void *data, uint32_t, void *param)
    {
        Walked *w = static_cast<Walked *>(param);
        w->h.add(load(key), reinterpret_cast<uintptr_t>(data));
        w->len++;
        return 0;
    }

    // Each associated type of the entry walked in place with
    // adb_for_each_association, in the order of the type's association
    // table (as adb_get_association_all lists them).
    Answer in_place(uint32_t type, const uint32_t *keys, size_t n, bool fwd)
    {
        Answer r;
        // The type's association table is looked up once for the whole phase, not once per key.
        const adb_sub_cont_t *sc = adb_find_const_sub_cont(db_, type);
        const uint32_t nt = fwd ? sc->num_fwd_types : sc->num_bwd_types;
        const uint32_t *types = fwd ? sc->fwd_types : sc->bwd_types;
        const uint32_t dir = fwd ? ADB_AST_FORWARD : ADB_AST_BACKWARD;
        for (size_t i = 0; i < n; i++) {
            adb_key_val_t k = {type, 4, &keys[i]};
            for (uint32_t t = 0; t < nt; t++) {
                // A fresh accumulator per type keeps each list separate, as fold_key_lists does.
                // An empty list is folded too and still changes the checksum, so both query forms
                // must include it.
                Walked w;
                if (adb_for_each_association(db_, &k, types[t], dir, fold_peer, &w) != ADB_OK) {
                    r.errors++;
                    // A failure gives up the key's remaining types, so a key adds at most one
                    // error.
                    break;
                }
                fold_list(r, w.h, w.len);
            }
        }
        return r;
    }

    adb_t *db_ = nullptr;
    adb_ast_type_node_t to_b_ = {};
};

}  // namespace

// The engine starts with no store open; create() has to run before any phase or counts().
std::unique_ptr<Engine> make_adb_engine() { return std::make_unique<AdbEngine>(); }

}  // namespace bench
