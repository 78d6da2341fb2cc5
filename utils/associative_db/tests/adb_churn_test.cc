// A host that keeps building and dropping databases, on threads that exit
// afterwards and on the main thread: once a database is destroyed and the
// free heap trimmed, the process must be back where it started. Memory that
// outlives its database (kept per thread or for the life of the process)
// shows up here as resident memory that grows round after round.
#include "adb.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CHURN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHURN_UNDER_ASAN 1
#endif
#endif

namespace {

constexpr uint32_t kTypeA = 1, kTypeB = 2;
constexpr uint32_t kKeys = 100000;
constexpr uint32_t kTargets = 4;

long page_size() { return sysconf(_SC_PAGESIZE); }

// Resident bytes of the process.
long resident() {
    long pages = 0, rss = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        std::fclose(f);
    }
    return rss * page_size();
}

uint32_t load(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
int cmp_u32(const void *a, const void *b) {
    const uint32_t x = load(a), y = load(b);
    return (x > y) - (x < y);
}
int equal_u32(const void *a, const void *b) { return load(a) == load(b); }
int any_key(const adb_key_val_t *) { return 1; }

// Builds the database (A with both indexes associating each key with 4 B
// keys of a hash-only type), returns the resident bytes at its fullest, and
// destroys it. Failures are counted rather than asserted: this may run on
// a thread of its own.
long build_and_destroy(int *failures) {
    adb_ast_type_node_t to_b = {nullptr, kTypeB};
    adb_key_type_t types[2] = {};
    for (int t = 0; t < 2; t++) {
        types[t].type = t == 0 ? kTypeA : kTypeB;
        types[t].key_len = 4;
        types[t].equal_func = equal_u32;
        types[t].comp_func = cmp_u32;
        types[t].key_is_valid_fn = any_key;
    }
    types[0].flags = ADB_HASHTABLE | ADB_TREE;
    types[0].ast_list = &to_b;
    types[1].flags = ADB_HASHTABLE;
    adb_t *db = adb_new(2, types);
    if (db == nullptr) {
        ++*failures;
        return 0;
    }
    // Keys spread over the range, so the tree is not filled in order.
    std::vector<uint32_t> keys(kKeys);
    for (uint32_t i = 0; i < kKeys; i++)
        keys[i] = i * 2654435761u;
    for (uint32_t i = 0; i < kKeys; i++) {
        adb_key_val_t a = {kTypeA, 4, &keys[i]}, b = {kTypeB, 4, &keys[i]};
        *failures += adb_insert(db, &a, &keys[i]) != ADB_OK;
        *failures += adb_insert(db, &b, &keys[i]) != ADB_OK;
    }
    std::vector<unsigned char> buf(sizeof(adb_key_vals_t) + kTargets * sizeof(adb_key_val_t));
    adb_key_vals_t *targets = reinterpret_cast<adb_key_vals_t *>(buf.data());
    targets->num_vals = kTargets;
    for (uint32_t i = 0; i < kKeys; i++) {
        for (uint32_t j = 0; j < kTargets; j++)
            targets->vals[j] = {kTypeB, 4, &keys[(kTargets * i + j) % kKeys]};
        adb_key_val_t a = {kTypeA, 4, &keys[i]};
        *failures += adb_associate(db, &a, targets) != ADB_OK;
    }
    const long peak = resident();
    *failures += adb_destroy(db) != ADB_OK;
    return peak;
}

// Why resident memory cannot be checked in this process, or NULL: with an
// allocator of its own in place of malloc, freed memory is not handed back
// to the system and malloc_trim does nothing (the tool's own leak check
// covers those runs).
const char *allocator_not_malloc() {
#ifdef CHURN_UNDER_ASAN
    return "the sanitizer's allocator quarantines and caches freed blocks";
#else
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
        return "valgrind's allocator keeps freed memory";
    return nullptr;
#endif
}

long trimmed_resident() {
    malloc_trim(0);
    return resident();
}

TEST(Churn, DatabasesBuiltAndDestroyedOnExitingThreadsLeaveNoMemoryBehind) {
    // One round first, so that what the process sets up once (the
    // allocator's arenas, the libraries' own state) is in the baseline.
    int failures = 0;
    std::thread([&] { build_and_destroy(&failures); }).join();
    const long start = trimmed_resident();

    constexpr int kThreadRounds = 4;
    long growth = 0;  // largest growth of one round at its peak
    long after = start;
    for (int round = 0; round <= kThreadRounds; round++) {
        long peak = 0;
        if (round < kThreadRounds)
            std::thread([&] { peak = build_and_destroy(&failures); }).join();
        else
            peak = build_and_destroy(&failures);  // the main thread's round
        after = trimmed_resident();
        if (peak - start > growth)
            growth = peak - start;
        std::printf("round %d (%s): peak %+ld KiB, after trim %+ld KiB\n", round,
                    round < kThreadRounds ? "thread" : "main", (peak - start) / 1024, (after - start) / 1024);
    }
    ASSERT_EQ(failures, 0);
    ASSERT_GT(growth, 0);
    if (const char *why = allocator_not_malloc()) {
        std::printf("resident memory not checked: %s\n", why);
        return;
    }
    EXPECT_LE(after - start, growth / 10)
        << "held after the last round over one round's peak growth of " << growth << " bytes";
}

}  // namespace
