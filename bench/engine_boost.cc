// Boost.MultiIndex: A in one container with a hashed_unique and an
// ordered_unique index over the key, B in a hashed_unique container, and the
// associations as one container of (a, b) pairs with two ordered_unique
// composite indexes, (a, b) and (b, a): a two-way relation, so a query is one
// equal_range and comes out ascending.
#include "engine.h"

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <iterator>
#include <tuple>
#include <vector>

namespace bench {
namespace {

namespace mi = boost::multi_index;

struct Entry {
    uint32_t key;
    bool real;
    uintptr_t data;
};

struct Pair {
    uint32_t a, b;
};

struct ByHash {};
struct ByKey {};
struct ByA {};
struct ByB {};

using KeyOf = mi::member<Entry, uint32_t, &Entry::key>;
using ATable = mi::multi_index_container<
    Entry, mi::indexed_by<mi::hashed_unique<mi::tag<ByHash>, KeyOf>, mi::ordered_unique<mi::tag<ByKey>, KeyOf>>>;
using BTable = mi::multi_index_container<Entry, mi::indexed_by<mi::hashed_unique<mi::tag<ByHash>, KeyOf>>>;
using PA = mi::member<Pair, uint32_t, &Pair::a>;
using PB = mi::member<Pair, uint32_t, &Pair::b>;
using Relation = mi::multi_index_container<
    Pair, mi::indexed_by<mi::ordered_unique<mi::tag<ByA>, mi::composite_key<Pair, PA, PB>>,
                         mi::ordered_unique<mi::tag<ByB>, mi::composite_key<Pair, PB, PA>>>>;

class BoostEngine final : public Engine {
 public:
    void create() override { s_ = std::make_unique<State>(); }

    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(s_->a, keys, n, s_->a_real); }
    Answer insert_b(const uint32_t *keys, size_t n) override { return insert(s_->b, keys, n, s_->b_real); }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        const auto &h = s_->a.get<ByHash>();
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
        for (const Entry &e : s_->a.get<ByKey>())
            w.add(e.key);
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *b, size_t nb) override
    {
        Answer r;
        const auto &ah = s_->a.get<ByHash>();
        auto &bh = s_->b.get<ByHash>();
        for (size_t i = 0; i < na; i++) {
            auto src = ah.find(a[i]);
            if (src == ah.end() || !src->real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                uint32_t bk = b[(kFanout * i + j) % nb];
                bh.insert(Entry{bk, false, 0});  // a missing target is born a dummy
                s_->rel.insert(Pair{a[i], bk});  // an existing pair stays
            }
            r.items++;
        }
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override
    {
        return query(s_->a.get<ByHash>(), s_->rel.get<ByA>(), a, n, &Pair::b);
    }
    Answer query_bwd(const uint32_t *b, size_t n) override
    {
        return query(s_->b.get<ByHash>(), s_->rel.get<ByB>(), b, n, &Pair::a);
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        auto &ah = s_->a.get<ByHash>();
        auto &by_a = s_->rel.get<ByA>();
        for (size_t i = 0; i < n; i++) {
            auto it = ah.find(keys[i]);
            if (it == ah.end()) {
                r.errors++;
                continue;
            }
            // Erasing a pair unlinks it from both relation indexes. Targets
            // are not checked for being left dummies (none are here).
            auto range = by_a.equal_range(std::make_tuple(keys[i]));
            by_a.erase(range.first, range.second);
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
        ATable a;
        BTable b;
        Relation rel;
        uint64_t a_real = 0, b_real = 0;
    };

    template <class Table>
    static Answer insert(Table &t, const uint32_t *keys, size_t n, uint64_t &real)
    {
        Answer r;
        auto &h = t.template get<ByHash>();
        for (size_t i = 0; i < n; i++) {
            auto [it, fresh] = h.insert(Entry{keys[i], true, data_of(keys[i])});
            if (!fresh) {
                if (it->real) {
                    r.errors++;
                    continue;
                }
                h.modify(it, [&](Entry &e) {
                    e.real = true;
                    e.data = data_of(keys[i]);
                });
            }
            real++;
            r.items++;
        }
        return r;
    }

    // A fresh vector of the peer keys, ascending (index order), read and freed.
    template <class Hash, class Index>
    static Answer query(const Hash &hash, const Index &idx, const uint32_t *keys, size_t n, uint32_t Pair::*peer)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            if (hash.find(keys[i]) == hash.end()) {
                r.errors++;
                continue;
            }
            auto range = idx.equal_range(std::make_tuple(keys[i]));
            std::vector<uint32_t> list;
            list.reserve(size_t(std::distance(range.first, range.second)));
            for (auto it = range.first; it != range.second; ++it)
                list.push_back((*it).*peer);
            ListHash h;
            for (uint32_t k : list)
                h.add(k);
            fold_list(r, h, list.size());
        }
        return r;
    }

    std::unique_ptr<State> s_;
};

}  // namespace

std::unique_ptr<Engine> make_boost_engine() { return std::make_unique<BoostEngine>(); }

}  // namespace bench
