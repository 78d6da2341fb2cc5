// Boost, in two designs that share the entries: A in one Boost.MultiIndex
// container with a hashed_unique and an ordered_unique index over the key,
// B in a hashed_unique container.
//   boost_pairs: the associations as one container of (a, b) pairs with
//                two ordered_unique composite indexes, (a, b) and (b, a): a
//                two-way relation, so a query is one equal_range;
//   boost_sets:  each entry holds a boost::container::flat_map of its peers
//                (peer key -> peer entry; A: targets, B: sources), as the
//                library keeps a tree per entry (a sorted array while small).
// A query's list and its in-place walk read the peer key and the peer's data.
#include "engine.h"

#include <boost/container/flat_map.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <tuple>
#include <vector>

namespace bench {
namespace {

namespace mi = boost::multi_index;

struct ByHash {};
struct ByKey {};
struct ByA {};
struct ByB {};

// An entry of either design: elements of a container are const, so what
// changes in place is mutable.
template <class Peers>
struct EntryT {
    uint32_t key;
    bool real;
    mutable uintptr_t data;
    mutable Peers peers;
};

// The key of an entry of either design.
template <class Entry>
struct KeyOf {
    using result_type = uint32_t;
    uint32_t operator()(const Entry &e) const { return e.key; }
};
template <class Entry>
using ATableOf = mi::multi_index_container<
    Entry,
    mi::indexed_by<mi::hashed_unique<mi::tag<ByHash>, KeyOf<Entry>>, mi::ordered_unique<mi::tag<ByKey>, KeyOf<Entry>>>>;
template <class Entry>
using BTableOf = mi::multi_index_container<Entry, mi::indexed_by<mi::hashed_unique<mi::tag<ByHash>, KeyOf<Entry>>>>;

// Per-entry peer containers.
struct Sets {
    struct Entry;
    struct Entry : EntryT<boost::container::flat_map<uint32_t, const Entry *>> {};
    struct Relation {};

    static void link(Relation &, const Entry &src, const Entry &dst)
    {
        if (src.peers.emplace(dst.key, &dst).second)
            dst.peers.emplace(src.key, &src);
    }
    // fn(peer key, peer entry) for every peer, ascending.
    template <class Fn>
    static void each_peer(const Relation &, bool, const Entry &e, Fn fn)
    {
        for (const auto &kv : e.peers)
            fn(kv.first, *kv.second);
    }
    // Takes source src's pairs away on both sides; drop(b) is called for a
    // target left a dummy without sources.
    template <class Drop>
    static void unlink_source(Relation &, const Entry &src, Drop drop)
    {
        for (const auto &kv : src.peers) {
            kv.second->peers.erase(src.key);
            if (!kv.second->real && kv.second->peers.empty())
                drop(kv.first);
        }
        src.peers.clear();
    }
};

// One relation of pairs with both composite indexes.
struct Pairs {
    struct Nothing {};
    using Entry = EntryT<Nothing>;
    struct Pair {
        uint32_t a, b;
        const Entry *src, *dst;
    };
    using PA = mi::member<Pair, uint32_t, &Pair::a>;
    using PB = mi::member<Pair, uint32_t, &Pair::b>;
    using Relation = mi::multi_index_container<
        Pair, mi::indexed_by<mi::ordered_unique<mi::tag<ByA>, mi::composite_key<Pair, PA, PB>>,
                             mi::ordered_unique<mi::tag<ByB>, mi::composite_key<Pair, PB, PA>>>>;

    static void link(Relation &rel, const Entry &src, const Entry &dst)
    {
        rel.insert(Pair{src.key, dst.key, &src, &dst});  // an existing pair stays
    }
    template <class Fn>
    static void each_peer(const Relation &rel, bool fwd, const Entry &e, Fn fn)
    {
        if (fwd) {
            auto range = rel.get<ByA>().equal_range(std::make_tuple(e.key));
            for (auto it = range.first; it != range.second; ++it)
                fn(it->b, *it->dst);
        } else {
            auto range = rel.get<ByB>().equal_range(std::make_tuple(e.key));
            for (auto it = range.first; it != range.second; ++it)
                fn(it->a, *it->src);
        }
    }
    // Erasing a pair unlinks it from both indexes. Targets are not checked
    // for being left dummies (none are here).
    template <class Drop>
    static void unlink_source(Relation &rel, const Entry &src, Drop)
    {
        auto &by_a = rel.get<ByA>();
        auto range = by_a.equal_range(std::make_tuple(src.key));
        by_a.erase(range.first, range.second);
    }
};

template <class Design>
class BoostEngine final : public Engine {
    using Entry = typename Design::Entry;

 public:
    void create() override { s_ = std::make_unique<State>(); }

    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(s_->a, keys, n, s_->a_real); }
    Answer insert_b(const uint32_t *keys, size_t n) override { return insert(s_->b, keys, n, s_->b_real); }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        const auto &h = s_->a.template get<ByHash>();
        for (size_t i = 0; i < n; i++) {
            auto it = h.find(keys[i]);
            bool found = it != h.end() && it->real;
            fold_found(r, found, found ? it->data : 0);
        }
        return r;
    }

    Answer walk_a() override
    {
        WalkAnswer w;
        for (const Entry &e : s_->a.template get<ByKey>())
            w.add(e.key, e.data);
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) override
    {
        Answer r;
        const auto &ah = s_->a.template get<ByHash>();
        auto &bh = s_->b.template get<ByHash>();
        for (size_t i = 0; i < na; i++) {
            auto src = ah.find(a[i]);
            if (src == ah.end() || !src->real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                Entry dummy{};  // a missing target is born a dummy
                dummy.key = targets[kFanout * i + j];
                Design::link(s_->rel, *src, *bh.insert(dummy).first);
            }
            r.items++;
        }
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override { return query(s_->a.template get<ByHash>(), true, a, n); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(s_->b.template get<ByHash>(), false, b, n); }
    Answer query_fwd_inplace(const uint32_t *a, size_t n) override
    {
        return in_place(s_->a.template get<ByHash>(), true, a, n);
    }
    Answer query_bwd_inplace(const uint32_t *b, size_t n) override
    {
        return in_place(s_->b.template get<ByHash>(), false, b, n);
    }

    Answer update_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        const auto &h = s_->a.template get<ByHash>();
        for (size_t i = 0; i < n; i++) {
            auto it = h.find(keys[i]);
            bool found = it != h.end() && it->real;
            fold_found(r, found, found ? it->data : 0);
            if (found)
                it->data = updated_of(keys[i]);
        }
        return r;
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        auto &ah = s_->a.template get<ByHash>();
        auto &bh = s_->b.template get<ByHash>();
        for (size_t i = 0; i < n; i++) {
            auto it = ah.find(keys[i]);
            if (it == ah.end()) {
                r.errors++;
                continue;
            }
            Design::unlink_source(s_->rel, *it, [&](uint32_t b) { bh.erase(b); });
            r.hash += it->data;
            r.items++;
            if (it->real)
                s_->a_real--;
            ah.erase(it);
        }
        return r;
    }

    void destroy() override { s_.reset(); }

    Counts counts() override
    {
        Counts c;
        c.a_size = s_->a.size();
        c.a_real = s_->a_real;
        c.b_size = s_->b.size();
        c.b_real = s_->b_real;
        return c;
    }

 private:
    struct State {
        ATableOf<Entry> a;
        BTableOf<Entry> b;
        typename Design::Relation rel;
        uint64_t a_real = 0, b_real = 0;
    };

    // A new entry, or a dummy made real; a real entry refuses the key.
    template <class Table>
    static Answer insert(Table &t, const uint32_t *keys, size_t n, uint64_t &real)
    {
        Answer r;
        auto &h = t.template get<ByHash>();
        for (size_t i = 0; i < n; i++) {
            Entry e{};
            e.key = keys[i];
            e.real = true;
            e.data = data_of(keys[i]);
            auto [it, fresh] = h.insert(e);
            if (!fresh) {
                if (it->real) {
                    r.errors++;
                    continue;
                }
                h.modify(it, [&](Entry &x) { x.real = true; });
                it->data = data_of(keys[i]);
            }
            real++;
            r.items++;
        }
        return r;
    }

    // A fresh vector of (peer key, peer data), ascending, read and freed.
    template <class Hash>
    Answer query(const Hash &hash, bool fwd, const uint32_t *keys, size_t n) const
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = hash.find(keys[i]);
            if (it == hash.end()) {
                r.errors++;
                continue;
            }
            std::vector<Peer> list;
            Design::each_peer(s_->rel, fwd, *it, [&](uint32_t k, const Entry &peer) { list.push_back({k, peer.data}); });
            fold_peers(r, list.begin(), list.end());
        }
        return r;
    }

    // The same answer read where it is held.
    template <class Hash>
    Answer in_place(const Hash &hash, bool fwd, const uint32_t *keys, size_t n) const
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = hash.find(keys[i]);
            if (it == hash.end()) {
                r.errors++;
                continue;
            }
            ListHash h;
            uint64_t len = 0;
            Design::each_peer(s_->rel, fwd, *it, [&](uint32_t k, const Entry &peer) {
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

std::unique_ptr<Engine> make_boost_sets_engine() { return std::make_unique<BoostEngine<Sets>>(); }
std::unique_ptr<Engine> make_boost_pairs_engine() { return std::make_unique<BoostEngine<Pairs>>(); }

}  // namespace bench
