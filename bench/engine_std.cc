// The C++ standard library: std::unordered_map key -> entry per type, a
// std::map ordering A, and per-entry std::set of peer keys for associations
// (A: targets, B: sources). Removal finds each peer through its hash table.
#include "engine.h"

#include <map>
#include <set>
#include <unordered_map>

namespace bench {
namespace {

struct Entry {
    bool real = false;
    uintptr_t data = 0;
    std::set<uint32_t> ast;
};

class StdEngine final : public Engine {
 public:
    void create() override { s_ = std::make_unique<State>(); }

    Answer insert_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto [it, fresh] = s_->a_hash.try_emplace(keys[i]);
            if (!fresh && it->second.real) {
                r.errors++;
                continue;
            }
            it->second.real = true;
            it->second.data = data_of(keys[i]);
            if (fresh)
                s_->a_tree.emplace(keys[i], &it->second);
            s_->a_real++;
            r.items++;
        }
        return r;
    }

    Answer insert_b(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto [it, fresh] = s_->b_hash.try_emplace(keys[i]);
            if (!fresh && it->second.real) {
                r.errors++;
                continue;
            }
            it->second.real = true;
            it->second.data = data_of(keys[i]);
            s_->b_real++;
            r.items++;
        }
        return r;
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
            w.add(kv.first);
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *b, size_t nb) override
    {
        Answer r;
        for (size_t i = 0; i < na; i++) {
            auto src = s_->a_hash.find(a[i]);
            if (src == s_->a_hash.end() || !src->second.real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                uint32_t bk = b[(kFanout * i + j) % nb];
                Entry &dst = s_->b_hash[bk];  // a missing target is born a dummy
                if (src->second.ast.insert(bk).second)
                    dst.ast.insert(a[i]);
            }
            r.items++;
        }
        return r;
    }

    Answer query_fwd(const uint32_t *a, size_t n) override { return query(s_->a_hash, a, n); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(s_->b_hash, b, n); }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = s_->a_hash.find(keys[i]);
            if (it == s_->a_hash.end()) {
                r.errors++;
                continue;
            }
            for (uint32_t bk : it->second.ast) {
                auto dst = s_->b_hash.find(bk);
                dst->second.ast.erase(keys[i]);
                if (!dst->second.real && dst->second.ast.empty())
                    s_->b_hash.erase(dst);
            }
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
    using Table = std::unordered_map<uint32_t, Entry>;

    struct State {
        Table a_hash;
        std::map<uint32_t, Entry *> a_tree;
        Table b_hash;
        uint64_t a_real = 0, b_real = 0;
    };

    // A fresh vector of the peer keys, ascending, read and freed.
    static Answer query(const Table &table, const uint32_t *keys, size_t n)
    {
        Answer r;
        for (size_t i = 0; i < n; i++) {
            auto it = table.find(keys[i]);
            if (it == table.end()) {
                r.errors++;
                continue;
            }
            std::vector<uint32_t> list(it->second.ast.begin(), it->second.ast.end());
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

std::unique_ptr<Engine> make_std_engine() { return std::make_unique<StdEngine>(); }

}  // namespace bench
