// Benchmark engines: one store of two key types (A ordered + hashed,
// associating to B, hashed) behind an interface of whole phases, so the
// interface costs one virtual call per phase, the same for every engine.
#ifndef ADB_BENCH_ENGINE_H
#define ADB_BENCH_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Targets per A key in the associate phase.
constexpr size_t kFanout = 4;

// The data stored under a key: pointer-sized, never dereferenced; the update
// phase replaces it with updated_of(key).
inline uintptr_t data_of(uint32_t key) { return uintptr_t(key) * 2 + 1; }
inline uintptr_t updated_of(uint32_t key) { return data_of(key) + 2; }

// What a phase hands back for the cross-check.
struct Answer {
    uint64_t hash = 0;    // checksum (order-sensitive where order matters)
    uint64_t items = 0;   // keys seen / lists read / data handed back
    uint64_t errors = 0;  // failed calls, missing keys, order violations
};

// Sizes of both types: all entries and real (non-dummy) ones.
struct Counts {
    uint64_t a_size = 0, a_real = 0, b_size = 0, b_real = 0;
};

// Order-sensitive checksum helpers shared by every engine.
struct ListHash {
    uint64_t h = 1469598103934665603ull;
    void add(uint32_t key) { h = (h ^ key) * 1099511628211ull; }
    // An element of an association answer: the peer's key and its data.
    void add(uint32_t key, uintptr_t data)
    {
        add(key);
        h += data;
    }
};
inline void fold_list(Answer &a, const ListHash &l, uint64_t len)
{
    a.hash = a.hash * 0x9E3779B97F4A7C15ull + l.h + len;
    a.items += len;
}

// Folds every key list of a key-list block (the library's adb_key_lists_t
// or the floor's copy of it): each node's key (read by load) and data.
template <class Lists, class Load>
inline void fold_key_lists(Answer &a, const Lists *lists, Load load)
{
    for (uint32_t l = 0; l < lists->num_lists; l++) {
        ListHash h;
        uint64_t len = 0;
        for (auto *node = lists->lists[l].key_list; node; node = node->next, len++)
            h.add(load(node->key), reinterpret_cast<uintptr_t>(node->user_data));
        fold_list(a, h, len);
    }
}

// One answer element as the peers hand it out in a fresh list.
struct Peer {
    uint32_t key;
    uintptr_t data;
};

// Folds a list of peers (a fresh one, or a container walked in place).
template <class It>
inline void fold_peers(Answer &a, It first, It last)
{
    ListHash h;
    uint64_t len = 0;
    for (; first != last; ++first, len++)
        h.add(first->key, first->data);
    fold_list(a, h, len);
}

// One lookup of a find or remove phase: found data is summed, a miss is an
// error.
inline void fold_found(Answer &a, bool found, uint64_t data)
{
    if (found) {
        a.hash += data;
        a.items++;
    } else {
        a.errors++;
    }
}

// The ordered walk's answer: keys with their data in visiting order, each
// key checked to be above the one before.
class WalkAnswer {
 public:
    void add(uint32_t key, uintptr_t data)
    {
        if (r_.items && key <= prev_)
            r_.errors++;
        prev_ = key;
        h_.add(key, data);
        r_.items++;
    }
    Answer done()
    {
        r_.hash = h_.h;
        return r_;
    }

 private:
    Answer r_;
    ListHash h_;
    uint32_t prev_ = 0;
};

class Engine {
 public:
    virtual ~Engine() = default;
    // Builds the empty store (not timed).
    virtual void create() = 0;
    // 1, 2: insert keys with data_of(key); errors = refused inserts.
    virtual Answer insert_a(const uint32_t *keys, size_t n) = 0;
    virtual Answer insert_b(const uint32_t *keys, size_t n) = 0;
    // 3: hash = sum of found data, items = found.
    virtual Answer find_a(const uint32_t *keys, size_t n) = 0;
    // 4: every A key with its data in ascending order; errors = order violations.
    virtual Answer walk_a() = 0;
    // 5: a[i] -> the B keys targets[kFanout*i + j], j < kFanout (distinct),
    // one call per A key.
    virtual Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) = 0;
    // 6, 7: the answer handed out as a list: per key a fresh ascending list
    // of (peer key, peer data), read into the checksum, freed.
    virtual Answer query_fwd(const uint32_t *a, size_t n) = 0;
    virtual Answer query_bwd(const uint32_t *b, size_t n) = 0;
    // 8, 9: the same answer walked in place, nothing allocated.
    virtual Answer query_fwd_inplace(const uint32_t *a, size_t n) = 0;
    virtual Answer query_bwd_inplace(const uint32_t *b, size_t n) = 0;
    // 10: replace every A key's data with updated_of(key) in place; hash =
    // sum of the data replaced.
    virtual Answer update_a(const uint32_t *keys, size_t n) = 0;
    // 11: remove A keys with their associations both ways; hash = sum of data back.
    virtual Answer remove_a(const uint32_t *keys, size_t n) = 0;
    // 12: release everything.
    virtual void destroy() = 0;
    virtual Counts counts() = 0;
};

std::unique_ptr<Engine> make_adb_engine();
std::unique_ptr<Engine> make_floor_engine();
std::unique_ptr<Engine> make_glib_engine();
std::unique_ptr<Engine> make_std_sets_engine();
std::unique_ptr<Engine> make_std_pairs_engine();
std::unique_ptr<Engine> make_boost_sets_engine();
std::unique_ptr<Engine> make_boost_pairs_engine();
std::unique_ptr<Engine> make_sqlite_engine();

}  // namespace bench

#endif
