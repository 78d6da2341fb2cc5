// Key sets of the benchmark programs: n distinct uint32 keys in a shuffled
// order, dense (0..n-1) or sparse (random), and association targets, drawn
// from the caller's engine.
#ifndef ADB_BENCH_KEYS_H
#define ADB_BENCH_KEYS_H

#include "engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

inline std::vector<uint32_t> key_set(size_t n, bool dense, std::mt19937_64 &rng)
{
    std::vector<uint32_t> v;
    if (dense) {
        v.resize(n);
        for (size_t i = 0; i < n; i++)
            v[i] = uint32_t(i);
    } else {
        std::uniform_int_distribution<uint32_t> dist;
        while (v.size() < n) {
            while (v.size() < n)
                v.push_back(dist(rng));
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        }
    }
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// Association targets: kFanout distinct keys of b drawn at random per
// source, as a user's associations come (no order ties a source's targets to
// each other or to its neighbours'); source i's are [kFanout*i, kFanout*i + kFanout).
inline std::vector<uint32_t> random_targets(const std::vector<uint32_t> &b, std::mt19937_64 &rng)
{
    std::uniform_int_distribution<size_t> pick(0, b.size() - 1);
    std::vector<uint32_t> t(b.size() * kFanout);
    for (size_t i = 0; i < t.size(); i += kFanout)
        for (size_t j = 0; j < kFanout; j++) {
            uint32_t k;
            do
                k = b[pick(rng)];
            while (std::find(&t[i], &t[i + j], k) != &t[i + j]);
            t[i + j] = k;
        }
    return t;
}

}  // namespace bench

#endif  // ADB_BENCH_KEYS_H
