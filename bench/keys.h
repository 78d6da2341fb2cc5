// Key sets of the benchmark programs: n distinct uint32 keys in a shuffled
// order, dense (0..n-1) or sparse (random), drawn from the caller's engine.
#ifndef ADB_BENCH_KEYS_H
#define ADB_BENCH_KEYS_H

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

}  // namespace bench

#endif  // ADB_BENCH_KEYS_H
