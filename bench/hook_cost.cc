// The cost of change notifications per operation: phases of inserts,
// associations (two targets each, both born as dummies), updates and removes
// (which drop those dummies), each in a function of its own so that a
// profiler's inclusive count per function divided by the operations gives
// the instructions per operation:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out adb_hook_cost MODE N
//   callgrind_annotate --inclusive=yes cg.out | grep phase_
// MODE: none (no database holds a hook), other (another database holds one:
// the mutation paths look the database up), noop (a hook that does nothing
// on this database), or base (built with -DADB_HOOK_COST_BASE against a
// library without hooks). Without a profiler it prints the median time per
// operation of each phase over 5 runs.
#include "adb.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kA = 1, kB = 2;

int comp(const void *a, const void *b)
{
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return (x > y) - (x < y);
}
int equal(const void *a, const void *b) { return comp(a, b) == 0; }
int valid(const adb_key_val_t *k) { return k->key_len == 4; }

adb_t *make()
{
    static adb_ast_type_node_t to_b = {nullptr, kB};
    adb_key_type_t d[2] = {};
    for (int i = 0; i < 2; i++) {
        d[i].type = i == 0 ? kA : kB;
        d[i].key_len = 4;
        d[i].equal_func = equal;
        d[i].comp_func = comp;
        d[i].flags = ADB_HASHTABLE | ADB_TREE;
        d[i].key_is_valid_fn = valid;
    }
    d[0].ast_list = &to_b;
    return adb_new(2, d);
}

int g_data;

[[gnu::noinline]] void phase_insert(adb_t *db, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const adb_key_val_t k = {kA, 4, &i};
        if (adb_insert(db, &k, &g_data) != ADB_OK)
            std::abort();
    }
}

[[gnu::noinline]] void phase_associate(adb_t *db, uint32_t n)
{
    uint64_t words[1 + 2 * sizeof(adb_key_val_t) / 8 + 1] = {};
    auto *list = reinterpret_cast<adb_key_vals_t *>(words);
    list->num_vals = 2;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t t0 = 2 * i, t1 = 2 * i + 1;
        list->vals[0] = {kB, 4, &t0};
        list->vals[1] = {kB, 4, &t1};
        const adb_key_val_t k = {kA, 4, &i};
        if (adb_associate(db, &k, list) != ADB_OK)
            std::abort();
    }
}

[[gnu::noinline]] void phase_update(adb_t *db, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const adb_key_val_t k = {kA, 4, &i};
        if (adb_update(db, &k, &g_data, nullptr) != ADB_OK)
            std::abort();
    }
}

[[gnu::noinline]] void phase_remove(adb_t *db, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const adb_key_val_t k = {kA, 4, &i};
        void *out;
        if (adb_remove(db, &k, &out, 0) != ADB_OK)
            std::abort();
    }
}

#ifndef ADB_HOOK_COST_BASE
void noop(const adb_change_t *, void *) {}
#endif

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "none";
    const uint32_t n = argc > 2 ? uint32_t(std::atol(argv[2])) : 100000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    void (*const phases[])(adb_t *, uint32_t) = {phase_insert, phase_associate, phase_update, phase_remove};
    const char *const names[] = {"insert", "associate", "update", "remove"};
    std::vector<double> t[4];
    for (int r = 0; r < runs; r++) {
        adb_t *db = make(), *other = make();
        if (!db || !other)
            return 1;
#ifndef ADB_HOOK_COST_BASE
        if (std::strcmp(mode, "other") == 0)
            adb_set_change_hook(other, noop, nullptr);
        else if (std::strcmp(mode, "noop") == 0)
            adb_set_change_hook(db, noop, nullptr);
#endif
        for (int p = 0; p < 4; p++) {
            double t0 = now();
            phases[p](db, n);
            t[p].push_back((now() - t0) / n * 1e9);
        }
        adb_destroy(other);
        adb_destroy(db);
    }
    for (int p = 0; p < 4; p++) {
        std::sort(t[p].begin(), t[p].end());
        std::printf("%-6s %-9s %8.1f ns/op\n", mode, names[p], t[p][t[p].size() / 2]);
    }
    return 0;
}
