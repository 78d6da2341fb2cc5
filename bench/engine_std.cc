// The C++ standard library, in two designs that share the entries: an
// std::unordered_map key -> entry per type and an std::map ordering A.
//   std_sets:  each entry holds an std::map of its peers (peer key -> peer
//              entry; A: targets, B: sources), as the library keeps a tree
//              per entry;
//   std_pairs: one two-way relation, an std::map over (a, b) and one over
//              (b, a), each pair naming the peer entry.
// A query's list and its in-place walk read the peer key and the peer's data.
// Removal finds each peer through its hash table or the pair's entry.
#include "engine.h"

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bench {
namespace {

struct EntryBase {
    bool real = false;
    uintptr_t data = 0;
};

// Per-entry peer containers.
struct Sets {
    struct Entry : EntryBase {
        std::map<uint32_t, Entry *> peers;
    };
    struct Relation {};

    static void link(Relation &, uint32_t a, Entry &src, uint32_t b, Entry &dst)
    {
        if (src.peers.emplace(b, &dst).second)
            dst.peers.emplace(a, &src);
    }
    // fn(peer key, peer entry) for every peer, ascending.
    template <class Fn>
    static void each_peer(const Relation &, bool, uint32_t, const Entry &e, Fn fn)
    {
        for (const auto &kv : e.peers)
            fn(kv.first, *kv.second);
    }
    // Takes source a's pairs away on both sides; drop(b) is called for a
    // target left a dummy without sources.
    template <class Drop>
    static void unlink_source(Relation &, uint32_t a, Entry &src, Drop drop)
    {
        for (const auto &kv : src.peers) {
            kv.second->peers.erase(a);
            if (!kv.second->real && kv.second->peers.empty())
                drop(kv.first);
        }
        src.peers.clear();
    }
};

// One relation of pairs, both ways.
struct Pairs {
    struct Entry : EntryBase {};
    using Index = std::map<std::pair<uint32_t, uint32_t>, Entry *>;
    struct Relation {
        Index fwd, bwd;  // (a, b) -> target entry, (b, a) -> source entry
    };

    static void link(Relation &rel, uint32_t a, Entry &src, uint32_t b, Entry &dst)
    {
        if (rel.fwd.emplace(std::make_pair(a, b), &dst).second)
            rel.bwd.emplace(std::make_pair(b, a), &src);
    }
    template <class Fn>
    static void each_peer(const Relation &rel, bool fwd, uint32_t key, const Entry &, Fn fn)
    {
        const Index &idx = fwd ? rel.fwd : rel.bwd;
        for (auto it = idx.lower_bound({key, 0}); it != idx.end() && it->first.first == key; ++it)
            fn(it->first.second, *it->second);
    }
    template <class Drop>
    static void unlink_source(Relation &rel, uint32_t a, Entry &, Drop drop)
    {
        auto first = rel.fwd.lower_bound({a, 0}), it = first;
        for (; it != rel.fwd.end() && it->first.first == a; ++it) {
            uint32_t b = it->first.second;
            rel.bwd.erase({b, a});
            auto next = rel.bwd.lower_bound({b, 0});
            if (!it->second->real && (next == rel.bwd.end() || next->first.first != b))
                drop(b);
        }
        rel.fwd.erase(first, it);
    }
};

template <class Design>
class StdEngine final : public Engine {
    using Entry = typename Design::Entry;
    using Table = std::unordered_map<uint32_t, Entry>;

 public:
    void create() override { s_ = std::make_unique<State>(); }

    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(s_->a_hash, keys, n, s_->a_real, true); }
    Answer insert_b(const uint32_t *keys, size_t n) override
    {
        return insert(s_->b_hash, keys, n, s_->b_real, false);
    }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = s_->a_hash.find(keys[i]);
            bool found = it != s_->a_hash.end() && it->second.real;
            fold_found(r, found, found ? it->second.data : 0);
        }
        return r;
    }

    Answer walk_a() override
    {
        WalkAnswer w;
        for (const auto &kv : s_->a_tree)
            w.add(kv.first, kv.second->data);
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) override
    {
        Answer r;
        for (size_t i = 0; i < na; i++) {
            auto src = s_->a_hash.find(a[i]);
            if (src == s_->a_hash.end() || !src->second.real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                uint32_t bk = targets[kFanout * i + j];
                Entry &dst = s_->b_hash[bk];  // a missing target is born a dummy
                Design::link(s_->rel, a[i], src->second, bk, dst);
            }
            r.items++;
        }
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override { return query(s_->a_hash, true, a, n); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(s_->b_hash, false, b, n); }
    Answer query_fwd_inplace(const uint32_t *a, size_t n) override { return in_place(s_->a_hash, true, a, n); }
    Answer query_bwd_inplace(const uint32_t *b, size_t n) override { return in_place(s_->b_hash, false, b, n); }

    Answer update_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = s_->a_hash.find(keys[i]);
            bool found = it != s_->a_hash.end() && it->second.real;
            fold_found(r, found, found ? it->second.data : 0);
            if (found)
                it->second.data = updated_of(keys[i]);
        }
        return r;
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = s_->a_hash.find(keys[i]);
            if (it == s_->a_hash.end()) {
                r.errors++;
                continue;
            }
            Design::unlink_source(s_->rel, keys[i], it->second, [&](uint32_t b) { s_->b_hash.erase(b); });
            r.hash += it->second.data;
            r.items++;
            if (it->second.real)
                s_->a_real--;
            s_->a_tree.erase(keys[i]);
            s_->a_hash.erase(it);
        }
        return r;
    }

    void destroy() override { s_.reset(); }

    Counts counts() override
    {
        Counts c;
        c.a_size = s_->a_hash.size();
        c.a_real = s_->a_real;
        c.b_size = s_->b_hash.size();
        c.b_real = s_->b_real;
        return c;
    }

 private:
    struct State {
        Table a_hash;
        std::map<uint32_t, Entry *> a_tree;
        Table b_hash;
        typename Design::Relation rel;
        uint64_t a_real = 0, b_real = 0;
    };

    // A dummy is made real; a real entry refuses the key.
    Answer insert(Table &t, const uint32_t *keys, size_t n, uint64_t &real, bool ordered)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto [it, fresh] = t.try_emplace(keys[i]);
            if (!fresh && it->second.real) {
                r.errors++;
                continue;
            }
            it->second.real = true;
            it->second.data = data_of(keys[i]);
            if (fresh && ordered)
                s_->a_tree.emplace(keys[i], &it->second);
            real++;
            r.items++;
        }
        return r;
    }

    // A fresh vector of (peer key, peer data), ascending, read and freed.
    Answer query(const Table &table, bool fwd, const uint32_t *keys, size_t n) const
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = table.find(keys[i]);
            if (it == table.end()) {
                r.errors++;
                continue;
            }
            std::vector<Peer> list;
            Design::each_peer(s_->rel, fwd, keys[i], it->second,
                              [&](uint32_t k, const Entry &peer) { list.push_back({k, peer.data}); });
            fold_peers(r, list.begin(), list.end());
        }
        return r;
    }

    // The same answer read where it is held.
    Answer in_place(const Table &table, bool fwd, const uint32_t *keys, size_t n) const
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = table.find(keys[i]);
            if (it == table.end()) {
                r.errors++;
                continue;
            }
            ListHash h;
            uint64_t len = 0;
            Design::each_peer(s_->rel, fwd, keys[i], it->second, [&](uint32_t k, const Entry &peer) {
                h.add(k, peer.data);
                len++;
            });
            fold_list(r, h, len);
        }
        return r;
    }

    std::unique_ptr<State> s_;
};

}  // namespace

std::unique_ptr<Engine> make_std_sets_engine() { return std::make_unique<StdEngine<Sets>>(); }
std::unique_ptr<Engine> make_std_pairs_engine() { return std::make_unique<StdEngine<Pairs>>(); }

}  // namespace bench
