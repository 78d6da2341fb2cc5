// avl_bench: the tree layer alone, timed per operation (not run by ctest).
//
// Items are records of their own malloc blocks, allocated in random order,
// holding a 32-bit key that the comparator reads, as the library's entries
// hold theirs. Per run: N inserts in random order, N finds of random held
// keys, a walk by avl_get_first/avl_get_next (the cursor), a walk by
// avl_traverse, N deletes in random order; then the bytes per item
// (avl_bytes / count) after random inserts, after sorted inserts and after
// deleting a random half. Prints the median ns per operation of R runs
// and the comparisons per operation (insert, find and delete).
//
// Usage: avl_bench [N [R]]   (defaults 100000 and 5)
//
// Built with the tests (target avl_bench). A/B: build it once per version
// of avl.c (the layer is one C file), in platform/avl for instance
//   cc -O2 -fvisibility=hidden -c -Iinclude -I. avl.c -o avl.o &&
//   c++ -O2 -Iinclude bench/avl_bench.cc avl.o -o avl_bench
// (-m32 -msse on both for 32 bits), and run the binaries alternately.
#include "avl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace {

struct Record {
    int key;
    int pad[5];
};

unsigned long g_cmps;

int cmp_record(const void *a, const void *b, void *)
{
    ++g_cmps;
    const int x = static_cast<const Record *>(a)->key;
    const int y = static_cast<const Record *>(b)->key;
    return (x > y) - (x < y);
}

double now_ns()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

volatile std::uintptr_t sink;

}  // namespace

int main(int argc, char **argv)
{
    const unsigned n = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const unsigned runs = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 5;
    std::mt19937 rng(12345);
    // Records allocated in a random key order, so that neighbours in key
    // order are not neighbours in memory.
    std::vector<unsigned> alloc_order(n);
    std::iota(alloc_order.begin(), alloc_order.end(), 0u);
    std::shuffle(alloc_order.begin(), alloc_order.end(), rng);
    std::vector<Record *> recs(n);
    for (unsigned i : alloc_order) {
        recs[i] = static_cast<Record *>(std::malloc(sizeof(Record)));
        recs[i]->key = static_cast<int>(i) * 2;
    }
    enum { kInsert, kFind, kWalkNext, kWalkTraverse, kDelete, kSortedInsert, kCount };
    const char *names[kCount] = {"insert", "find", "walk next", "walk traverse", "delete", "sorted insert"};
    std::vector<double> t[kCount];
    double bytes_random = 0, bytes_sorted = 0, bytes_half = 0;
    double cmps[kCount] = {0};
    for (unsigned r = 0; r < runs; r++) {
        std::vector<unsigned> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        avl_tree_t *tree = avl_create(cmp_record, nullptr);
        g_cmps = 0;
        double a = now_ns();
        for (unsigned i : order)
            avl_insert(tree, recs[i]);
        t[kInsert].push_back((now_ns() - a) / n);
        cmps[kInsert] = static_cast<double>(g_cmps) / n;
        bytes_random = static_cast<double>(avl_bytes(tree)) / tree->count;

        std::shuffle(order.begin(), order.end(), rng);
        g_cmps = 0;
        a = now_ns();
        std::uintptr_t acc = 0;
        for (unsigned i : order)
            acc += reinterpret_cast<std::uintptr_t>(avl_find(tree, recs[i]));
        t[kFind].push_back((now_ns() - a) / n);
        cmps[kFind] = static_cast<double>(g_cmps) / n;

        a = now_ns();
        for (avl_node_t *p = avl_get_first(tree); p != nullptr; p = avl_get_next(tree, p))
            acc += static_cast<Record *>(p->item)->key;
        t[kWalkNext].push_back((now_ns() - a) / n);

        a = now_ns();
        avl_traverser_t trav;
        trav.init = 0;
        for (void *item; (item = avl_traverse(tree, &trav)) != nullptr;)
            acc += static_cast<Record *>(item)->key;
        t[kWalkTraverse].push_back((now_ns() - a) / n);

        std::shuffle(order.begin(), order.end(), rng);
        for (unsigned j = 0; j < n / 2; j++)
            acc += reinterpret_cast<std::uintptr_t>(avl_delete(tree, recs[order[j]]));
        bytes_half = static_cast<double>(avl_bytes(tree)) / tree->count;
        for (unsigned j = 0; j < n / 2; j++)
            avl_insert(tree, recs[order[j]]);

        std::shuffle(order.begin(), order.end(), rng);
        g_cmps = 0;
        a = now_ns();
        for (unsigned i : order)
            acc += reinterpret_cast<std::uintptr_t>(avl_delete(tree, recs[i]));
        t[kDelete].push_back((now_ns() - a) / n);
        cmps[kDelete] = static_cast<double>(g_cmps) / n;
        avl_free(tree);

        tree = avl_create(cmp_record, nullptr);
        a = now_ns();
        for (unsigned i = 0; i < n; i++)
            avl_insert(tree, recs[i]);
        t[kSortedInsert].push_back((now_ns() - a) / n);
        bytes_sorted = static_cast<double>(avl_bytes(tree)) / tree->count;
        avl_free(tree);
        sink = acc;
    }
    std::printf("N=%u runs=%u word=%zu bits\n", n, runs, sizeof(void *) * 8);
    for (int k = 0; k < kCount; k++)
        std::printf("  %-14s %8.1f ns/op  %5.1f comparisons/op\n", names[k], median(t[k]), cmps[k]);
    std::printf("  bytes/item: random %.2f, sorted %.2f, after deleting a random half %.2f\n", bytes_random,
                bytes_sorted, bytes_half);
    for (Record *p : recs)
        std::free(p);
    return 0;
}
