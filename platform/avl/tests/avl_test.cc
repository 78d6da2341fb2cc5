// Tests of the AVL tree: randomized comparison with std::set under a full
// structural check, traversal orders, release paths, successor by
// comparison, very deep trees, allocation failures (inserts report them,
// deletes absorb them), and the tree's memory: growing and shrinking
// through its node slabs, and giving back everything it held.
#include "avl.h"
#include "avl_layout.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <map>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Under AddressSanitizer the tree layer gives every node its own block.
// Under it and under ThreadSanitizer malloc is the sanitizer's runtime's,
// which the test must not replace.
#if defined(__SANITIZE_ADDRESS__)
#define AVL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AVL_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(AVL_TEST_UNDER_ASAN) || defined(__SANITIZE_THREAD__)
#define AVL_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AVL_TEST_UNDER_SANITIZER 1
#endif
#endif

#ifndef AVL_TEST_UNDER_SANITIZER
// malloc and its kin, replaced for the whole process (the tree layer's
// calls included) to count the bytes in use: malloc's own statistics count
// blocks in its per-thread caches as in use.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}
namespace {
std::atomic<std::size_t> g_heap_bytes;
void *counted(void *p)
{
    if (p != nullptr)
        g_heap_bytes += malloc_usable_size(p);
    return p;
}
}  // namespace
extern "C" void *malloc(std::size_t n) noexcept
{
    return counted(__libc_malloc(n));
}
extern "C" void *calloc(std::size_t n, std::size_t size) noexcept
{
    return counted(__libc_calloc(n, size));
}
extern "C" void *realloc(void *p, std::size_t n) noexcept
{
    const std::size_t old = p != nullptr ? malloc_usable_size(p) : 0;
    void *q = __libc_realloc(p, n);
    if (q != nullptr || n == 0)
        g_heap_bytes -= old;
    return counted(q);
}
extern "C" void free(void *p) noexcept
{
    if (p != nullptr)
        g_heap_bytes -= malloc_usable_size(p);
    __libc_free(p);
}
#endif

namespace {

// Items are pointers to ints. A non-NULL param counts the comparisons.
int cmp_int(const void *a, const void *b, void *param)
{
    if (param != nullptr)
        ++*static_cast<unsigned long *>(param);
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// Greatest height of an AVL tree with n nodes: the sparsest tree of height h
// has N(h) = N(h-1) + N(h-2) + 1 nodes.
unsigned max_avl_height(std::uint64_t n)
{
    if (n == 0)
        return 0;
    std::uint64_t prev = 0, cur = 1;  // N(0), N(1)
    unsigned h = 1;
    for (;;) {
        const std::uint64_t next = cur + prev + 1;
        if (next > n)
            return h;
        prev = cur;
        cur = next;
        ++h;
    }
}

// Full structural check: avl_check finds nothing, in-order items are exactly
// `expected` (by pointer), and count equals the number of items. A small tree is its sorted array; in
// a larger one each balance equals the real height difference and lies in
// -1..+1. Returns "" when sound, else the first fault; *height receives the
// tree height, for a small tree the comparisons of its binary search.
class Checker {
 public:
    std::string run(const avl_tree_t *t, const std::vector<const void *> &expected, unsigned *height)
    {
        expected_ = &expected;
        pos_ = 0;
        nodes_ = 0;
        error_.clear();
        if (unsigned faults = avl_check(t))
            return "avl_check: " + std::to_string(faults) + " faults";
        if (t->count <= AVL_SMALL_MAX)
            return run_small(t, height);
        const int h = subtree(t->root);
        std::ostringstream m;
        if (error_.empty() && pos_ != expected.size())
            m << "tree holds " << pos_ << " items, expected " << expected.size();
        else if (error_.empty() && nodes_ != t->count)
            m << "count " << t->count << " but " << nodes_ << " nodes";
        if (error_.empty())
            error_ = m.str();
        if (height != nullptr)
            *height = h < 0 ? 0 : static_cast<unsigned>(h);
        return error_;
    }

 private:
    std::string run_small(const avl_tree_t *t, unsigned *height)
    {
        const std::vector<const void *> &want = *expected_;
        std::ostringstream m;
        if (t->count != want.size()) {
            m << "count " << t->count << ", expected " << want.size();
        } else {
            std::size_t i = 0;
            for (const avl_node_t *n = avl_get_first(t); n != nullptr; n = avl_get_next(t, n), ++i)
                if (i >= want.size() || n->item != want[i]) {
                    m << "slot " << i << " holds key " << *static_cast<const int *>(n->item);
                    break;
                }
            if (m.str().empty() && i != want.size())
                m << i << " slots, expected " << want.size();
        }
        unsigned bits = 0;
        for (unsigned c = t->count; c != 0; c >>= 1)
            ++bits;
        if (height != nullptr)
            *height = bits;
        return m.str();
    }

    // Height of the subtree, or -1 after recording a fault.
    int subtree(const avl_node_t *n)
    {
        if (n == nullptr)
            return 0;
        ++nodes_;
        const int hl = subtree(n->link[0]);
        if (hl < 0)
            return -1;
        if (pos_ >= expected_->size() || (*expected_)[pos_] != n->item) {
            std::ostringstream m;
            m << "in-order position " << pos_ << " holds key " << *static_cast<const int *>(n->item);
            if (pos_ < expected_->size())
                m << ", expected key " << *static_cast<const int *>((*expected_)[pos_]);
            error_ = m.str();
            return -1;
        }
        ++pos_;
        const int hr = subtree(n->link[1]);
        if (hr < 0)
            return -1;
        if (n->balance != hr - hl || n->balance < -1 || n->balance > 1) {
            std::ostringstream m;
            m << "node of key " << *static_cast<const int *>(n->item) << " has balance " << int{n->balance}
              << ", subtree heights " << hl << "/" << hr;
            error_ = m.str();
            return -1;
        }
        return 1 + std::max(hl, hr);
    }

    const std::vector<const void *> *expected_ = nullptr;
    std::size_t pos_ = 0;
    unsigned nodes_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Randomized comparison with std::set<int>.

enum Op {
    kInsert,           // random key, new or already held
    kInsertDuplicate,  // a held key through a different pointer
    kDeletePresent,    // a held key through a different pointer
    kDeleteAny,        // random key, held or not, through a stack probe
    kFind,
    kNextHeld,  // get_next from a caller record with a held key
    kNextAny,   // get_next from a probe that may not be held
    kOpCount
};
using Weights = std::array<double, kOpCount>;

// The tree holds &held_[k] for each key k of ref_; alias_[k] == k is a
// distinct pointer comparing equal.
class Model {
 public:
    explicit Model(int range) : range_(range), held_(range), alias_(range)
    {
        std::iota(held_.begin(), held_.end(), 0);
        std::iota(alias_.begin(), alias_.end(), 0);
        tree_ = avl_create(cmp_int, &calls_);
    }
    ~Model() { avl_free(tree_); }
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    std::size_t size() const { return ref_.size(); }

    // One operation, checked against the reference; it must not compare more
    // often than cmp_bound times.
    void step(Op op, std::mt19937 &rng, unsigned long cmp_bound)
    {
        int k = std::uniform_int_distribution<int>(0, range_ - 1)(rng);
        if (ref_.empty() && (op == kInsertDuplicate || op == kDeletePresent || op == kNextHeld))
            op = kInsert;
        if (op == kInsertDuplicate || op == kDeletePresent || op == kNextHeld) {
            auto it = ref_.lower_bound(k);
            k = it == ref_.end() ? *ref_.begin() : *it;
        }
        const bool held = ref_.count(k) != 0;
        const unsigned long before = calls_;
        switch (op) {
        case kInsert: {
            ASSERT_EQ(avl_insert(tree_, &held_[k]) != 0, held) << "insert " << k;
            ASSERT_LE(calls_ - before, cmp_bound) << "comparisons for insert";
            if (!held)
                ref_.insert(k);
            return;
        }
        case kInsertDuplicate:
            ASSERT_NE(avl_insert(tree_, &alias_[k]), 0) << "duplicate " << k;
            break;
        case kDeletePresent:
            ASSERT_EQ(avl_delete(tree_, &alias_[k]), held_ptr(k)) << "delete " << k;
            ref_.erase(k);
            break;
        case kDeleteAny: {
            const int probe = k;
            ASSERT_EQ(avl_delete(tree_, &probe), held ? held_ptr(k) : nullptr) << "delete " << k;
            ref_.erase(k);
            break;
        }
        case kFind: {
            const int probe = k;
            ASSERT_EQ(avl_find(tree_, &probe), held ? held_ptr(k) : nullptr) << "find " << k;
            break;
        }
        case kNextHeld:
        case kNextAny: {
            // Probes reach one past either end of the key range.
            int probe = op == kNextHeld ? k : std::uniform_int_distribution<int>(-1, range_)(rng);
            avl_node_t rec{};
            rec.item = op == kNextHeld ? static_cast<void *>(&alias_[k]) : static_cast<void *>(&probe);
            const avl_node_t *got = avl_get_next(tree_, &rec);
            auto it = ref_.upper_bound(op == kNextHeld ? k : probe);
            if (it == ref_.end()) {
                ASSERT_EQ(got, nullptr) << "next after " << probe;
            } else {
                ASSERT_NE(got, nullptr) << "next after " << probe;
                ASSERT_EQ(got->item, held_ptr(*it)) << "next after " << probe;
            }
            break;
        }
        case kOpCount:
            break;
        }
        // get_next may first check the position the tree remembers: one more.
        const unsigned long bound = cmp_bound + (op == kNextHeld || op == kNextAny);
        ASSERT_LE(calls_ - before, bound) << "comparisons for op " << op;
    }

    std::string check(unsigned *height)
    {
        std::vector<const void *> expected;
        expected.reserve(ref_.size());
        for (int k : ref_)
            expected.push_back(&held_[k]);
        return checker_.run(tree_, expected, height);
    }

    avl_tree_t *tree() { return tree_; }

 private:
    const void *held_ptr(int k) const { return &held_[k]; }

    int range_;
    std::vector<int> held_, alias_;
    std::set<int> ref_;
    unsigned long calls_ = 0;
    avl_tree_t *tree_ = nullptr;
    Checker checker_;
};

Op pick(std::mt19937 &rng, const Weights &w)
{
    std::discrete_distribution<int> d(w.begin(), w.end());
    return static_cast<Op>(d(rng));
}

//                          ins  dup  delP delA find nxtH nxtA
const Weights kBalanced = {{3.0, 1.0, 2.0, 1.0, 1.5, 1.0, 1.0}};
const Weights kGrowing = {{8.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}};
const Weights kShrinking = {{2.0, 1.0, 7.0, 2.0, 1.0, 1.0, 1.0}};

// Keys in a narrow range keep the tree small, so every rotation case occurs
// often and the full check after every operation stays cheap.
TEST(AvlRandomized, SmallKeysCheckedAfterEveryOperation)
{
    std::mt19937 rng(20240611);
    Model m(48);
    unsigned height = 0;
    for (int i = 0; i < 60000; ++i) {
        const Weights &w = (i / 2000) % 3 == 0 ? kGrowing : (i / 2000) % 3 == 1 ? kBalanced : kShrinking;
        ASSERT_NO_FATAL_FAILURE(m.step(pick(rng, w), rng, height)) << "operation " << i;
        ASSERT_EQ(m.check(&height), "") << "after operation " << i;
    }
}

TEST(AvlRandomized, LargeKeysCheckedAfterEachPhase)
{
    struct Phase {
        const char *name;
        int ops;
        const Weights *weights;
    };
    const Phase phases[] = {
        {"grow", 30000, &kGrowing},
        {"churn", 30000, &kBalanced},
        {"shrink", 30000, &kShrinking},
    };
    std::mt19937 rng(7);
    Model m(1 << 18);
    for (const Phase &ph : phases) {
        for (int i = 0; i < ph.ops; ++i) {
            ASSERT_NO_FATAL_FAILURE(m.step(pick(rng, *ph.weights), rng, max_avl_height(m.size())))
                << ph.name << " operation " << i;
        }
        unsigned height = 0;
        ASSERT_EQ(m.check(&height), "") << "after " << ph.name;
        EXPECT_LE(height, max_avl_height(m.size())) << ph.name;
    }
    while (m.size() != 0)
        ASSERT_NO_FATAL_FAILURE(m.step(kDeletePresent, rng, max_avl_height(m.size())));
    ASSERT_EQ(m.check(nullptr), "");
    EXPECT_EQ(m.tree()->root, nullptr);
}

// ---------------------------------------------------------------------------
// avl_check: sound after any sequence of changes, and finding what a
// corruption of the exposed fields breaks.

// Narrow key ranges keep the tree crossing between its forms.
TEST(AvlCheck, SoundAfterRandomInsertsAndDeletesAcrossTheForms)
{
    for (int range : {6, 12, 20, 64}) {
        SCOPED_TRACE("keys 0.." + std::to_string(range - 1));
        std::vector<int> keys(range);
        std::iota(keys.begin(), keys.end(), 0);
        std::mt19937 rng(static_cast<unsigned>(range));
        std::set<int> held;
        avl_tree_t *t = avl_create(cmp_int, nullptr);
        for (int i = 0; i < 20000; ++i) {
            const int k = std::uniform_int_distribution<int>(0, range - 1)(rng);
            const bool grow = (i / 500) % 2 == 0;  // phases that fill and drain
            if (std::bernoulli_distribution(grow ? 0.7 : 0.3)(rng)) {
                ASSERT_EQ(avl_insert(t, &keys[k]) == 0, held.insert(k).second) << "insert " << k;
            } else {
                ASSERT_EQ(avl_delete(t, &keys[k]) != nullptr, held.erase(k) == 1) << "delete " << k;
            }
            if (i % 7 == 0 && t->count > 0) {
                ASSERT_NE(avl_get_first(t), nullptr);
            }
            ASSERT_EQ(avl_check(t), 0u) << "operation " << i << ", " << held.size() << " items";
            ASSERT_EQ(t->count, held.size());
        }
        avl_free(t);
    }
    EXPECT_EQ(avl_check(nullptr), 0u);
}

// Each corruption is made through the fields the header exposes, found,
// undone and found sound again.
TEST(AvlCheck, FindsCorruptedBalanceOrderAndCount)
{
    struct Case {
        const char *name;
        unsigned size;
        void (*corrupt)(avl_tree_t *);  // applying it twice restores the tree
    };
    // The nodes of a small tree are its slots, in order (taken while sound).
    static std::vector<avl_node_t *> nodes;
    const auto swap_slots = [](avl_tree_t *) { std::swap(nodes.front()->item, nodes.back()->item); };
    const auto swap_root_and_left = [](avl_tree_t *t) { std::swap(t->root->item, t->root->link[0]->item); };
    const Case cases[] = {
        {"small, first and last slots swapped", 3, swap_slots},
        {"full small, first and last slots swapped", 8, swap_slots},
        {"9 items, root and left child swapped", 9, swap_root_and_left},
        {"100 items, root and left child swapped", 100, swap_root_and_left},
        {"9 items, balance off by 2", 9, [](avl_tree_t *t) { t->root->balance ^= 2; }},
        {"100 items, a leaf's balance off by 2", 100,
         [](avl_tree_t *t) {
             avl_node_t *n = t->root;
             while (n->link[0] != nullptr)
                 n = n->link[0];
             n->balance ^= 2;
         }},
        {"100 items, a balance off by 1", 100, [](avl_tree_t *t) { t->root->link[1]->balance ^= 1; }},
        {"100 items, count one high", 100, [](avl_tree_t *t) { t->count ^= 1; }},
        // 9 would be the tree form: its slots must not be read as nodes.
        {"full small, count one high", 8, [](avl_tree_t *t) { t->count ^= 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> keys(c.size);
        std::iota(keys.begin(), keys.end(), 0);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(c.size));
        avl_tree_t *t = avl_create(cmp_int, nullptr);
        for (int &k : keys)
            ASSERT_EQ(avl_insert(t, &k), 0);
        ASSERT_EQ(avl_check(t), 0u);
        nodes.clear();
        for (avl_node_t *n = avl_get_first(t); n != nullptr; n = avl_get_next(t, n))
            nodes.push_back(n);
        c.corrupt(t);
        EXPECT_GT(avl_check(t), 0u);
        c.corrupt(t);
        EXPECT_EQ(avl_check(t), 0u) << "restored";
        avl_free(t);
    }
}

// ---------------------------------------------------------------------------
// In-order visits and release.

struct Shape {
    const char *name;
    std::vector<int> keys;  // insertion order; repeats are refused by the tree
};

std::vector<Shape> shapes()
{
    std::vector<int> up(1000), down(1000), shuffled(1000), repeats;
    std::iota(up.begin(), up.end(), 0);
    std::reverse_copy(up.begin(), up.end(), down.begin());
    shuffled = up;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (int i = 0; i < 300; ++i)
        repeats.push_back((i * 37) % 101);
    // Up to 8 items a tree is a sorted array, in its header and an extra
    // block of 3, 5 or 7 slots: each fills here.
    return {
        {"empty", {}},     {"single", {5}},      {"four", {3, 1, 4, 2}}, {"eight", {8, 3, 5, 1, 7, 2, 6, 4}},
        {"ascending", up}, {"descending", down}, {"shuffled", shuffled}, {"with repeats", repeats},
    };
}

// Builds a tree of pointers into `storage` and returns the held items in
// ascending order.
std::vector<const void *> build(avl_tree_t *t, std::vector<int> &storage)
{
    std::vector<const void *> held;
    for (int &k : storage)
        if (avl_insert(t, &k) == 0)
            held.push_back(&k);
    std::sort(held.begin(), held.end(),
              [](const void *a, const void *b) { return *static_cast<const int *>(a) < *static_cast<const int *>(b); });
    return held;
}

TEST(AvlOrder, TraverseWalkAndGetNextVisitAllItemsAscending)
{
    for (Shape &s : shapes()) {
        SCOPED_TRACE(s.name);
        avl_tree_t *t = avl_create(cmp_int, nullptr);
        ASSERT_NE(t, nullptr);
        const std::vector<const void *> held = build(t, s.keys);
        ASSERT_EQ(t->count, held.size());

        std::vector<const void *> seen;
        avl_traverser_t trav;
        trav.init = 0;
        for (void *item; (item = avl_traverse(t, &trav)) != nullptr;)
            seen.push_back(item);
        EXPECT_EQ(seen, held) << "avl_traverse";
        EXPECT_EQ(avl_traverse(t, &trav), nullptr) << "traverse stays at the end";

        struct Visit {
            std::vector<const void *> items;
            void *tag;
        } visit{{}, nullptr};
        visit.tag = &visit;
        avl_walk(
            t,
            [](void *item, void *param) {
                auto *v = static_cast<Visit *>(param);
                EXPECT_EQ(param, v->tag);
                v->items.push_back(item);
            },
            &visit);
        EXPECT_EQ(visit.items, held) << "avl_walk";

        seen.clear();
        for (avl_node_t *n = avl_get_first(t); n != nullptr; n = avl_get_next(t, n))
            seen.push_back(n->item);
        EXPECT_EQ(seen, held) << "avl_get_first/avl_get_next";

        avl_free(t);
    }
}

std::vector<void *> g_freed;
void record_and_free(void *item)
{
    g_freed.push_back(item);
    std::free(item);
}

// Items live in malloc'd memory; a release path that touched an item after
// handing it to free_fn, freed one twice, or leaked a node shows up under
// the sanitizer build.
TEST(AvlRelease, DestroyHandsEachItemToFreeFnOnceAndFreeTouchesNone)
{
    struct Case {
        const char *name;
        avl_free_func *free_fn;  // nullptr: call avl_free
    };
    const Case cases[] = {{"destroy with free_fn", record_and_free}, {"free", nullptr}};
    for (const Case &c : cases) {
        for (Shape &s : shapes()) {
            SCOPED_TRACE(std::string(c.name) + ", " + s.name);
            avl_tree_t *t = avl_create(cmp_int, nullptr);
            ASSERT_NE(t, nullptr);
            std::vector<void *> items;
            for (int k : s.keys) {
                int *p = static_cast<int *>(std::malloc(sizeof(int)));
                ASSERT_NE(p, nullptr);
                *p = k;
                if (avl_insert(t, p) == 0)
                    items.push_back(p);
                else
                    std::free(p);
            }
            g_freed.clear();
            if (c.free_fn != nullptr) {
                avl_destroy(t, c.free_fn);
                std::sort(g_freed.begin(), g_freed.end());
                std::sort(items.begin(), items.end());
                EXPECT_EQ(g_freed, items);
            } else {
                avl_free(t);
                EXPECT_TRUE(g_freed.empty());
                for (void *p : items)
                    std::free(p);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Successor by comparison: the probe need not be held.

TEST(AvlGetNext, SuccessorOfProbesNotHeldBeforeFirstAndAfterLast)
{
    avl_tree_t *t = avl_create(cmp_int, nullptr);
    std::vector<int> evens;  // 0, 2, ..., 20 inserted out of order
    for (int k : {10, 4, 16, 0, 20, 8, 2, 14, 6, 18, 12})
        evens.push_back(k);
    build(t, evens);

    struct Case {
        int probe;
        int next;  // -1: none
    };
    const Case cases[] = {
        {INT_MIN, 0}, {-1, 0}, {0, 2}, {1, 2}, {9, 10}, {10, 12}, {11, 12}, {19, 20}, {20, -1}, {21, -1}, {INT_MAX, -1},
    };
    for (const Case &c : cases) {
        int probe = c.probe;
        avl_node_t rec{};
        rec.item = &probe;
        const avl_node_t *n = avl_get_next(t, &rec);
        if (c.next < 0) {
            EXPECT_EQ(n, nullptr) << "probe " << c.probe;
        } else {
            ASSERT_NE(n, nullptr) << "probe " << c.probe;
            EXPECT_EQ(*static_cast<const int *>(n->item), c.next) << "probe " << c.probe;
        }
    }
    avl_free(t);

    avl_tree_t *empty = avl_create(cmp_int, nullptr);
    int probe = 0;
    avl_node_t rec{};
    rec.item = &probe;
    EXPECT_EQ(avl_get_first(empty), nullptr);
    EXPECT_EQ(avl_get_next(empty, &rec), nullptr);
    avl_free(empty);
}

TEST(AvlNullTree, QueriesReturnNothingAndInsertRefuses)
{
    int k = 1;
    avl_node_t rec{};
    rec.item = &k;
    avl_traverser_t trav;
    trav.init = 0;
    EXPECT_NE(avl_insert(nullptr, &k), 0);
    EXPECT_EQ(avl_find(nullptr, &k), nullptr);
    EXPECT_EQ(avl_delete(nullptr, &k), nullptr);
    EXPECT_EQ(avl_get_first(nullptr), nullptr);
    EXPECT_EQ(avl_get_next(nullptr, &rec), nullptr);
    EXPECT_EQ(avl_traverse(nullptr, &trav), nullptr);
    avl_walk(
        nullptr, [](void *, void *) { ADD_FAILURE() << "walked"; }, nullptr);
    avl_destroy(nullptr, [](void *) { ADD_FAILURE() << "freed"; });
    avl_free(nullptr);
}

// ---------------------------------------------------------------------------
// A million sequential keys: the worst case for rotations, and deep enough
// that recursion over the path or a recursive release would show.

TEST(AvlDeep, MillionSequentialInsertsAndDeletesStayBalanced)
{
    constexpr int kN = 1000000;
    std::vector<int> keys(kN);
    std::iota(keys.begin(), keys.end(), 0);
    // Comparisons per operation bound the path length, so a tree that stops
    // balancing fails at once instead of going quadratic.
    unsigned long calls = 0;
    avl_tree_t *t = avl_create(cmp_int, &calls);
    for (int &k : keys) {
        const unsigned long before = calls;
        ASSERT_EQ(avl_insert(t, &k), 0);
        ASSERT_LE(calls - before, max_avl_height(t->count)) << "insert " << k;
    }

    std::vector<const void *> expected;
    for (const int &k : keys)
        expected.push_back(&k);
    Checker checker;
    unsigned height = 0;
    ASSERT_EQ(checker.run(t, expected, &height), "");
    EXPECT_LE(height, max_avl_height(kN));

    for (int i = 0; i < kN / 2; ++i) {
        const int probe = i;
        const unsigned long before = calls;
        ASSERT_EQ(avl_delete(t, &probe), &keys[i]);
        ASSERT_LE(calls - before, max_avl_height(t->count + 1)) << "delete " << i;
    }
    expected.erase(expected.begin(), expected.begin() + kN / 2);
    ASSERT_EQ(checker.run(t, expected, &height), "");
    EXPECT_LE(height, max_avl_height(kN / 2));

    // Release the remaining half in one go.
    static unsigned long released;
    released = 0;
    avl_destroy(t, [](void *) { ++released; });
    EXPECT_EQ(released, static_cast<unsigned long>(kN - kN / 2));
}

// ---------------------------------------------------------------------------
// An insert that malloc cannot serve returns AVL_INSERT_NOMEM and keeps the
// tree as it was, sound and holding every item inserted before. Run in a
// child with the address space capped; the sanitizer runtime reserves too
// much address space for that, so the sanitizer build skips it.

#ifndef AVL_TEST_UNDER_SANITIZER
int cmp_ptr(const void *a, const void *b, void *)
{
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return (x > y) - (x < y);
}

[[noreturn]] void insert_until_out_of_memory()
{
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (8u << 20);
    struct rlimit rl = {cap, cap};
    setrlimit(RLIMIT_AS, &rl);
    // A user-mode emulator accepts the cap without enforcing it: then take the
    // address space itself, reserving all of it (nothing committed) but the
    // same headroom.
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur != cap) {
        const std::size_t headroom = 8u << 20;
        void *spare = mmap(nullptr, headroom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        for (std::size_t len = std::size_t{1} << (sizeof(void *) * 8 - 2); len >= (64u << 10);)
            if (mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED)
                len /= 2;
        if (spare != MAP_FAILED)
            munmap(spare, headroom);
    }
    avl_tree_t *t = avl_create(cmp_ptr, nullptr);
    // Keys are distinct, so the only refusal is for memory. Exit codes: 0
    // sound, 1 a refusal that is not AVL_INSERT_NOMEM, 2 a tree changed by
    // it, 3 never out of memory.
    for (std::uintptr_t i = 1; i < (std::uintptr_t{1} << 28); ++i) {
        const int rc = avl_insert(t, reinterpret_cast<void *>(i));
        if (rc == 0)
            continue;
        if (rc != AVL_INSERT_NOMEM)
            std::_Exit(1);
        const bool same = t->count == i - 1 && avl_check(t) == 0 &&
                          avl_find(t, reinterpret_cast<void *>(i)) == nullptr &&
                          avl_find(t, reinterpret_cast<void *>(i - 1)) != nullptr;
        std::_Exit(same ? 0 : 2);
    }
    std::_Exit(3);
}
#endif

TEST(AvlInsertDeathTest, MallocFailureReturnsNomemAndKeepsTheTree)
{
#ifdef AVL_TEST_UNDER_SANITIZER
    GTEST_SKIP() << "address space cap conflicts with the sanitizer runtime";
#else
    // The child re-executes the test binary, so it starts from a clean,
    // single-threaded state. Under a user-mode emulator without a binfmt
    // handler that exec fails ("Exec format error"); the emulated build's
    // tests set GTEST_DEATH_TEST_STYLE=fast to fork instead, which is sound
    // here: the test process starts no threads.
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr)
        ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(insert_until_out_of_memory(), ::testing::ExitedWithCode(0), "");
#endif
}

// A walk that hands get_next a copy of the last key (as callers that may
// remove the current item do) steps from the remembered position: the whole
// walk costs O(n) comparisons, and a change of the tree between steps makes
// the next step search from the root again, with the right answer.
TEST(AvlGetNext, WalkByCopiedKeysStepsInConstantTimeAndSurvivesChanges)
{
    static unsigned long calls;
    auto counting = [](const void *a, const void *b, void *) {
        calls++;
        const int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
        return (x > y) - (x < y);
    };
    constexpr int kN = 1 << 16;
    std::vector<int> keys(kN);
    avl_tree_t *t = avl_create(counting, nullptr);
    for (int i = 0; i < kN; i++) {
        keys[i] = 2 * i;
        ASSERT_EQ(avl_insert(t, &keys[i]), 0);
    }

    calls = 0;
    int n = 0;
    for (avl_node_t *p = avl_get_first(t); p != nullptr; n++) {
        int copy = *static_cast<int *>(p->item);
        ASSERT_EQ(copy, 2 * n);
        avl_node_t rec{};
        rec.item = &copy;
        p = avl_get_next(t, &rec);
    }
    EXPECT_EQ(n, kN);
    EXPECT_LE(calls, 2ul * kN) << "comparisons for a whole walk";

    // Remove the item at the position, insert one just after it: the walk
    // goes on with the new successor.
    avl_node_t *p = avl_get_first(t);
    int copy = *static_cast<int *>(p->item);
    ASSERT_EQ(avl_delete(t, &copy), &keys[0]);
    int one = 1;
    ASSERT_EQ(avl_insert(t, &one), 0);
    avl_node_t rec{};
    rec.item = &copy;
    p = avl_get_next(t, &rec);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->item, &one);
    avl_free(t);
}

// ---------------------------------------------------------------------------
// Memory. A tree of more than AVL_SMALL_MAX items takes its nodes from slabs
// of its own, growing with it, copies itself into a smaller slab when it
// has shrunk to a quarter of its cells, and frees everything it holds with
// it.

// Bytes in malloc blocks in use, counted by the replacements of malloc and
// free below; 0 under the sanitizer, which brings its own.
std::size_t heap_in_use()
{
#ifdef AVL_TEST_UNDER_SANITIZER
    return 0;
#else
    return g_heap_bytes.load();
#endif
}

// Every count from the small forms through the first slabs is checked after
// each insert and each delete, over a few orders and a grow, shrink, grow
// again cycle (a copied tree grows from its exact slab).
TEST(AvlMemory, GrowsAndShrinksThroughSlabBoundariesCheckedAfterEveryChange)
{
    struct Case {
        const char *name;
        bool shuffled;
        std::vector<int> targets;  // counts to reach in turn
    };
    const Case cases[] = {
        {"ascending up and down", false, {3000, 0}},
        {"shuffled up and down", true, {3000, 0}},
        {"shuffled with regrowth", true, {2500, 40, 1500, 9, 2000, 8, 700, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> keys(3000);  // keys[v] == v
        std::iota(keys.begin(), keys.end(), 0);
        std::vector<int> absent(keys);  // keys not held, the next to insert last
        std::mt19937 rng(11);
        if (c.shuffled)
            std::shuffle(absent.begin(), absent.end(), rng);
        std::reverse(absent.begin(), absent.end());
        avl_tree_t *t = avl_create(cmp_int, nullptr);
        std::set<int> held;
        Checker checker;
        for (int target : c.targets) {
            while (held.size() != static_cast<std::size_t>(target)) {
                if (held.size() < static_cast<std::size_t>(target)) {
                    const int k = absent.back();
                    absent.pop_back();
                    ASSERT_EQ(avl_insert(t, &keys[static_cast<std::size_t>(k)]), 0);
                    held.insert(k);
                } else {
                    auto it = held.begin();
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(rng));
                    const int probe = *it;
                    ASSERT_EQ(avl_delete(t, &probe), &keys[static_cast<std::size_t>(probe)]) << "delete " << probe;
                    held.erase(it);
                    absent.push_back(probe);
                }
                std::vector<const void *> expected;
                for (int k : held)
                    expected.push_back(&keys[static_cast<std::size_t>(k)]);
                ASSERT_EQ(checker.run(t, expected, nullptr), "") << "at " << held.size() << " items";
            }
            // A walk by get_next after the changes sees every item once.
            std::size_t n = 0;
            for (avl_node_t *p = avl_get_first(t); p != nullptr; p = avl_get_next(t, p))
                n++;
            EXPECT_EQ(n, held.size());
        }
        avl_free(t);
    }
}

// avl_bytes counts the blocks the layout holds: the header with its inline
// slots (1 at 64 bits, 3 at 32), a block of 3, 5 or 7 extra slots for the
// other items of a small tree, then a state block and node slabs of 10,
// 10, 10, 15, 22 and 33 cells (32 or 16 bytes each, and a trailer of two
// words) as the tree grows. Malloc hands out at least what was asked for
// each of them, and the figure drops as deletes give memory back.
TEST(AvlBytes, CountsTheBlocksOfEachFormAndDropsAfterDeletes)
{
    struct Row {
        unsigned count;
        std::size_t bytes64, bytes32;  // as asked of malloc, per word size
    };
    const Row rows[] = {
        {0, 40, 28}, {1, 40, 28}, {4, 64, 40}, {5, 80, 40}, {8, 96, 48}, {9, 432, 216}, {100, 3392, 1696},
    };
    EXPECT_EQ(avl_bytes(nullptr), 0u);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.count) + " items");
        std::vector<int> keys(r.count);
        std::iota(keys.begin(), keys.end(), 0);
        const std::size_t before = heap_in_use();
        avl_tree_t *t = avl_create(cmp_int, nullptr);
        for (int &k : keys)
            ASSERT_EQ(avl_insert(t, &k), 0);
        const std::size_t bytes = avl_bytes(t);
#ifdef AVL_TEST_UNDER_ASAN
        (void)before;  // every node and array is a block of its own there
#else
        EXPECT_EQ(bytes, sizeof(void *) == 8 ? r.bytes64 : r.bytes32);
        // Nothing is counted where malloc is not the replacement's (under
        // valgrind).
        const std::size_t held = heap_in_use() - before;
        if (held != 0) {
            EXPECT_GE(held, bytes) << "usable bytes of the tree's blocks";
            EXPECT_LE(held, bytes + 128) << "usable bytes of the tree's blocks";
        }
#endif
        std::size_t last = bytes;
        for (unsigned n = r.count; n > 0; --n) {
            ASSERT_EQ(avl_delete(t, &keys[n - 1]), &keys[n - 1]);
            const std::size_t now = avl_bytes(t);
            EXPECT_LE(now, last) << "after the delete down to " << n - 1;
            if (n == AVL_SMALL_MAX + 1 || n == AVL_PRIV_WORDS + 1) {
                EXPECT_LT(now, last) << "after the delete down to " << n - 1;
            }
            last = now;
        }
        EXPECT_EQ(last, avl_bytes(t));
        avl_tree_t *empty = avl_create(cmp_int, nullptr);
        EXPECT_EQ(last, avl_bytes(empty)) << "drained to an empty tree";
        avl_free(empty);
        avl_free(t);
    }
}

// ---------------------------------------------------------------------------
// The layer's allocator hook: every block counted with the size asked, and
// allocations failed on request.

struct HookState {
    std::map<void *, std::size_t> live;  // block -> bytes asked
    std::size_t bytes = 0;
    bool fail = false;  // every allocation fails while set
    unsigned failed = 0;
    unsigned insert_allocs = 0;   // AVL_BLOCK_INSERT allocations so far
    unsigned fail_insert_at = 0;  // that one of them (1-based) fails; 0: none
};
HookState g_hook;

void *hook_alloc(std::size_t n, int what)
{
    if (what == AVL_BLOCK_INSERT && ++g_hook.insert_allocs == g_hook.fail_insert_at) {
        ++g_hook.failed;
        return nullptr;
    }
    if (g_hook.fail) {
        // The failures fall in deletes, which ask only for blocks they can
        // do without.
        EXPECT_EQ(what, AVL_BLOCK_SPARE) << n << "-byte block";
        ++g_hook.failed;
        return nullptr;
    }
    void *p = std::malloc(n);
    if (p != nullptr) {
        g_hook.live[p] = n;
        g_hook.bytes += n;
    }
    return p;
}

void hook_free(void *p)
{
    auto it = g_hook.live.find(p);
    if (it == g_hook.live.end()) {
        ADD_FAILURE() << "free of a block the hook did not allocate";
        return;
    }
    g_hook.bytes -= it->second;
    g_hook.live.erase(it);
    std::free(p);
}

// Installs the hook for one test, whose trees must all be gone at its end.
class HookedAllocator {
 public:
    HookedAllocator()
    {
        g_hook = HookState();
        avl_set_allocator(hook_alloc, hook_free);
    }
    ~HookedAllocator()
    {
        avl_set_allocator(nullptr, nullptr);
        EXPECT_TRUE(g_hook.live.empty()) << g_hook.live.size() << " blocks leaked";
    }
    HookedAllocator(const HookedAllocator &) = delete;
    HookedAllocator &operator=(const HookedAllocator &) = delete;
};

// A big tree is drained with allocations failing in some stretches, through
// every compaction and both changes of form: each delete succeeds, leaves a
// sound tree holding exactly the rest, allocates nothing while allocations
// fail, and avl_bytes is always what the tree holds. Once allocations work
// again, the next delete gives back what the failed ones could not.
TEST(AvlAllocFailure, DeletesNeverFailAndRetryGivingMemoryBack)
{
    struct Case {
        const char *name;
        bool shuffled;
        unsigned fail_below;    // allocations fail while count < fail_below ...
        unsigned fail_down_to;  // ... and count > fail_down_to
        bool regains;           // the first delete after the failures copies the tree smaller
    };
    const Case cases[] = {
        {"ascending, every allocation failing", false, 5001, 0, false},
        {"shuffled, every allocation failing", true, 5001, 0, false},
        {"shuffled, failing down to 1000 items", true, 5001, 1000, true},
        {"shuffled, failing from 30 to 9 items", true, 30, 9, false},
        {"shuffled, failing from 12 to 3 items", true, 12, 3, false},
        {"shuffled, never failing", true, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HookedAllocator hook;
        std::vector<int> keys(5000);
        std::iota(keys.begin(), keys.end(), 0);
        avl_tree_t *t = avl_create(cmp_int, nullptr);
        for (int &k : keys)
            ASSERT_EQ(avl_insert(t, &k), 0);
        ASSERT_NE(avl_get_first(t), nullptr);  // and a cursor
        std::vector<int> order(keys);
        if (c.shuffled)
            std::shuffle(order.begin(), order.end(), std::mt19937(17));
        std::set<int> held(keys.begin(), keys.end());
        Checker checker;
        for (int k : order) {
            const std::size_t blocks = g_hook.live.size(), bytes = g_hook.bytes;
            const bool failing = held.size() < c.fail_below && held.size() > c.fail_down_to;
            g_hook.fail = failing;
            ASSERT_EQ(avl_delete(t, &k), &keys[static_cast<std::size_t>(k)]) << "delete " << k;
            g_hook.fail = false;
            held.erase(k);
            if (failing) {
                ASSERT_LE(g_hook.live.size(), blocks) << "at " << held.size() << " items";
                ASSERT_LE(g_hook.bytes, bytes) << "at " << held.size() << " items";
            }
#ifndef AVL_TEST_UNDER_ASAN  // there each node is a block, freed by its delete
            if (c.regains && held.size() + 1 == c.fail_down_to) {
                EXPECT_LT(g_hook.bytes, bytes / 2) << "the retried copy";
            }
#endif
            ASSERT_EQ(avl_bytes(t), g_hook.bytes) << "at " << held.size() << " items";
            if (held.size() % 97 == 0 || held.size() < 40) {
                std::vector<const void *> expected;
                for (int h : held)
                    expected.push_back(&keys[static_cast<std::size_t>(h)]);
                ASSERT_EQ(checker.run(t, expected, nullptr), "") << "at " << held.size() << " items";
            } else {
                ASSERT_EQ(avl_check(t), 0u) << "at " << held.size() << " items";
            }
        }
        EXPECT_EQ(t->root, nullptr);
        EXPECT_EQ(avl_bytes(t), g_hook.bytes);
        avl_free(t);
        if (c.fail_below > 0) {
            EXPECT_GT(g_hook.failed, 0u) << "no allocation was refused";
        }
    }
}

// The blocks a tree holds, summed so that a changed set of blocks shows.
struct Blocks {
    std::size_t count, bytes;
    std::uintptr_t address_sum;
    bool operator==(const Blocks &o) const
    {
        return count == o.count && bytes == o.bytes && address_sum == o.address_sum;
    }
};
Blocks hooked_blocks()
{
    Blocks b{g_hook.live.size(), g_hook.bytes, 0};
    for (const auto &kv : g_hook.live)
        b.address_sum += reinterpret_cast<std::uintptr_t>(kv.first);
    return b;
}

// Every insert of a tree growing to each size fails at each of its
// AVL_BLOCK_INSERT allocations in turn (the first, then the second, ...,
// until one needs no more): each failure returns AVL_INSERT_NOMEM and
// leaves the tree as it was: its blocks, count, avl_bytes, items, a sound
// avl_check, and the position of avl_get_next (the next step by it
// compares once). Then the insert succeeds and the tree goes on working.
// The sizes cross every change of form and of block.
TEST(AvlAllocFailure, InsertThatCannotAllocateReturnsNomemAndChangesNothing)
{
    struct Case {
        const char *name;
        unsigned n;
        int order;             // 0 ascending, 1 descending, 2 shuffled
        unsigned verify_every; // full comparison of the items at every k-th failure
    };
    const Case cases[] = {
        {"ascending", 3000, 0, 1},
        {"descending", 3000, 1, 1},
        {"shuffled", 3000, 2, 1},
        {"shuffled, big", 40000, 2, 61},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HookedAllocator hook;
        std::vector<int> keys(c.n);
        std::iota(keys.begin(), keys.end(), 0);
        if (c.order == 1)
            std::reverse(keys.begin(), keys.end());
        if (c.order == 2)
            std::shuffle(keys.begin(), keys.end(), std::mt19937(c.n));
        unsigned long calls = 0;
        avl_tree_t *t = avl_create(cmp_int, &calls);
        std::set<int> ref;
        std::mt19937 rng(99);
        unsigned failures = 0;
        auto items_match = [&]() {
            avl_traverser_t trav{};
            auto it = ref.begin();
            for (const void *item; (item = avl_traverse(t, &trav)) != nullptr; ++it)
                if (it == ref.end() || *static_cast<const int *>(item) != *it)
                    return false;
            return it == ref.end();
        };
        for (int &k : keys) {
            for (unsigned at = 1;; ++at) {
                // A position for get_next to keep: the successor of a held key.
                int pos_key = -1;
                if (!ref.empty()) {
                    auto it = ref.lower_bound(std::uniform_int_distribution<int>(0, static_cast<int>(c.n))(rng));
                    if (it == ref.end())
                        it = ref.begin();
                    avl_node_t rec{};
                    int probe = *it - 1;
                    rec.item = &probe;
                    const avl_node_t *got = avl_get_next(t, &rec);
                    ASSERT_NE(got, nullptr);
                    pos_key = *static_cast<const int *>(got->item);
                    ASSERT_EQ(pos_key, *it);
                }
                const Blocks before = hooked_blocks();
                const unsigned count = t->count, failed = g_hook.failed;
                g_hook.insert_allocs = 0;
                g_hook.fail_insert_at = at;
                const int rc = avl_insert(t, &k);
                g_hook.fail_insert_at = 0;
                if (g_hook.failed == failed) {
                    ASSERT_EQ(rc, 0) << "insert " << k;
                    ASSERT_LT(g_hook.insert_allocs, at) << "insert " << k;
                    break;
                }
                ++failures;
                ASSERT_EQ(rc, AVL_INSERT_NOMEM) << "insert " << k << ", allocation " << at << " failing";
                ASSERT_EQ(t->count, count) << "insert " << k << ", allocation " << at << " failing";
                ASSERT_TRUE(hooked_blocks() == before) << "insert " << k << ", allocation " << at;
                ASSERT_EQ(avl_bytes(t), g_hook.bytes) << "insert " << k << ", allocation " << at;
                ASSERT_EQ(avl_find(t, &k), nullptr) << "insert " << k << ", allocation " << at;
                if (failures % c.verify_every == 0) {
                    ASSERT_EQ(avl_check(t), 0u) << "insert " << k << ", allocation " << at;
                    ASSERT_TRUE(items_match()) << "insert " << k << ", allocation " << at;
                }
                if (pos_key >= 0) {
                    // The remembered position survives: one comparison when
                    // the tree keeps one (else a search from the root).
                    avl_node_t rec{};
                    rec.item = &pos_key;
                    const unsigned long before_calls = calls;
                    const avl_node_t *got = avl_get_next(t, &rec);
                    auto it = ref.upper_bound(pos_key);
                    ASSERT_EQ(got == nullptr ? -1 : *static_cast<const int *>(got->item),
                              it == ref.end() ? -1 : *it);
                    if (count >= 64) {
                        ASSERT_EQ(calls - before_calls, 1u) << "insert " << k << ", allocation " << at;
                    }
                }
            }
            ref.insert(k);
            if (t->count % 97 == 0 || t->count < 100) {
                ASSERT_EQ(avl_check(t), 0u) << "at " << t->count << " items";
            }
        }
        EXPECT_GT(failures, 0u);
        ASSERT_TRUE(items_match());
        ASSERT_EQ(avl_check(t), 0u);
        for (int &k : keys) {
            ASSERT_EQ(avl_delete(t, &k), &k);
            if (t->count % 89 == 0 || t->count < 100) {
                ASSERT_EQ(avl_check(t), 0u) << "at " << t->count << " items";
            }
        }
        ASSERT_EQ(avl_bytes(t), g_hook.bytes);
        avl_free(t);
    }
}

// avl_clear at every size and form, with and without a free function,
// after deletes and with a position kept: each item goes to free_fn once,
// no comparison is made, every block but the header goes back, and the
// empty tree is sound and as big as a new one. It then serves a second
// life (inserts, find, walk, get_next, delete) and a second clear.
TEST(AvlClear, ReleasesEverythingButTheHeaderAndTheTreeIsReusable)
{
    static std::vector<const void *> freed;
    avl_free_func *const record = [](void *item) { freed.push_back(item); };
    const unsigned sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 31, 32, 33, 100, 1000, 2049, 5000, 40000};
    for (bool with_fn : {true, false}) {
        for (unsigned size : sizes) {
            SCOPED_TRACE(std::string(with_fn ? "with free_fn, " : "without, ") + std::to_string(size) + " items");
            HookedAllocator hook;
            std::vector<int> keys(size);
            std::iota(keys.begin(), keys.end(), 0);
            std::shuffle(keys.begin(), keys.end(), std::mt19937(size + 1));
            unsigned long calls = 0;
            avl_tree_t *t = avl_create(cmp_int, &calls);
            const Blocks header = hooked_blocks();
            const std::size_t empty_bytes = avl_bytes(t);
            for (int &k : keys)
                ASSERT_EQ(avl_insert(t, &k), 0);
            std::vector<const void *> kept;
            for (std::size_t i = 0; i < keys.size(); i++) {
                if (size > 20 && i % 4 == 1)
                    ASSERT_EQ(avl_delete(t, &keys[i]), &keys[i]);
                else
                    kept.push_back(&keys[i]);
            }
            if (t->count > 0) {
                ASSERT_NE(avl_get_first(t), nullptr);
            }
            freed.clear();
            calls = 0;
            avl_clear(t, with_fn ? record : nullptr);
            EXPECT_EQ(calls, 0u) << "comparisons";
            std::sort(freed.begin(), freed.end());
            std::sort(kept.begin(), kept.end());
            if (with_fn)
                EXPECT_EQ(freed, kept);
            else
                EXPECT_TRUE(freed.empty());
            EXPECT_EQ(t->count, 0u);
            EXPECT_TRUE(hooked_blocks() == header) << g_hook.live.size() << " blocks held";
            EXPECT_EQ(avl_bytes(t), empty_bytes);
            EXPECT_EQ(avl_check(t), 0u);
            EXPECT_EQ(avl_get_first(t), nullptr);
            avl_traverser_t trav{};
            EXPECT_EQ(avl_traverse(t, &trav), nullptr);
            int probe = 0;
            EXPECT_EQ(avl_find(t, &probe), nullptr);
            EXPECT_EQ(avl_delete(t, &probe), nullptr);

            // The second life: the keys in another order, every second one.
            std::vector<const void *> again;
            for (std::size_t i = 0; i < keys.size(); i += 2) {
                ASSERT_EQ(avl_insert(t, &keys[i]), 0);
                again.push_back(&keys[i]);
            }
            std::sort(again.begin(), again.end(), [](const void *a, const void *b) {
                return *static_cast<const int *>(a) < *static_cast<const int *>(b);
            });
            ASSERT_EQ(t->count, again.size());
            ASSERT_EQ(avl_check(t), 0u);
            std::vector<const void *> walked;
            for (const avl_node_t *n = avl_get_first(t); n != nullptr; n = avl_get_next(t, n))
                walked.push_back(n->item);
            EXPECT_EQ(walked, again);
            for (const void *item : again)
                ASSERT_EQ(avl_find(t, item), item);
            if (!again.empty()) {
                ASSERT_EQ(avl_delete(t, again.front()), again.front());
                ASSERT_EQ(avl_check(t), 0u);
            }
            ASSERT_EQ(avl_bytes(t), g_hook.bytes);
            avl_clear(t, nullptr);
            EXPECT_TRUE(hooked_blocks() == header);
            EXPECT_EQ(avl_check(t), 0u);
            avl_clear(t, record);  // an empty tree: nothing to do
            avl_free(t);
        }
    }
    avl_clear(nullptr, record);
}

// What the tree holds by avl_bytes is what it asked of the allocator, at
// every size on the way up and down, cursor included.
TEST(AvlBytes, EqualsTheBytesAskedOfTheAllocatorAtEverySize)
{
    HookedAllocator hook;
    std::vector<int> keys(600);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(23));
    avl_tree_t *t = avl_create(cmp_int, nullptr);
    ASSERT_EQ(avl_bytes(t), g_hook.bytes);
    for (int &k : keys) {
        ASSERT_EQ(avl_insert(t, &k), 0);
        if (t->count % 5 == 0) {
            ASSERT_NE(avl_get_first(t), nullptr);
        }
        ASSERT_EQ(avl_bytes(t), g_hook.bytes) << "at " << t->count << " items";
    }
    for (int &k : keys) {
        ASSERT_EQ(avl_delete(t, &k), &k);
        ASSERT_EQ(avl_bytes(t), g_hook.bytes) << "at " << t->count << " items";
    }
    avl_free(t);
}

// After destroy or free nothing of the tree is left in the heap, whatever
// its size and however many of its cells were released before; destroy
// hands each item held at the end to free_fn once and no deleted one. Runs
// on a thread of its own, which starts with nothing cached.
void destroy_and_free_give_back_everything()
{
    static std::vector<const void *> freed;
    avl_free_func *const record = [](void *item) { freed.push_back(item); };
    const unsigned sizes[] = {0, 1, 4, 5, 8, 9, 12, 13, 25, 36, 37, 100, 1000, 2049, 5000, 40000};
    for (bool with_fn : {true, false}) {
        for (unsigned size : sizes) {
            SCOPED_TRACE(std::string(with_fn ? "destroy, " : "free, ") + std::to_string(size) + " items");
            std::vector<int> keys(size);
            std::iota(keys.begin(), keys.end(), 0);
            std::shuffle(keys.begin(), keys.end(), std::mt19937(size));
            freed.clear();
            freed.reserve(size);
            std::vector<const void *> kept;
            kept.reserve(size);
            // Every third item is deleted again, in insertion order, so released
            // cells lie among the live ones (a delete may also copy the tree).
            const std::size_t before = heap_in_use();
            avl_tree_t *t = avl_create(cmp_int, nullptr);
            ASSERT_NE(t, nullptr);
            for (int &k : keys)
                ASSERT_EQ(avl_insert(t, &k), 0);
            for (std::size_t i = 0; i < keys.size(); i++) {
                if (i % 3 == 1)
                    ASSERT_EQ(avl_delete(t, &keys[i]), &keys[i]);
                else
                    kept.push_back(&keys[i]);
            }
            if (t->count > 0) {
                ASSERT_NE(avl_get_first(t), nullptr);  // makes a cursor when big enough
            }
            if (with_fn)
                avl_destroy(t, record);
            else
                avl_free(t);
            const std::size_t after = heap_in_use();
            EXPECT_EQ(after, before) << "bytes left in the heap";  // both 0 under the sanitizer
            std::sort(freed.begin(), freed.end());
            std::sort(kept.begin(), kept.end());
            if (with_fn)
                EXPECT_EQ(freed, kept);
            else
                EXPECT_TRUE(freed.empty());
        }
    }
}

TEST(AvlMemory, DestroyAndFreeGiveBackEverythingTheTreeHeld)
{
    std::thread(destroy_and_free_give_back_everything).join();
}

// A tree that shrinks holds no more than about four cells per item left,
// and none once it is small again.
TEST(AvlMemory, ShrinkingTreeGivesBackItsSlabs)
{
#ifdef AVL_TEST_UNDER_SANITIZER
    GTEST_SKIP() << "malloc is the sanitizer's, so the bytes in use are not counted";
#else
    constexpr int kN = 100000;
    std::vector<int> keys(kN);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
    const std::size_t before = heap_in_use();
    avl_tree_t *t = avl_create(cmp_int, nullptr);
    for (int &k : keys)
        ASSERT_EQ(avl_insert(t, &k), 0);
    ASSERT_NE(avl_get_first(t), nullptr);
    const std::size_t full = heap_in_use() - before;
    EXPECT_LE(full, kN * sizeof(avl_node_t) * 3 / 2 + 4096) << "unused cells of a growing tree";
    struct Stop {
        unsigned count;
        std::size_t most;  // bytes the tree may still hold
    };
    const Stop stops[] = {
        {20000, 4 * 20000 * sizeof(avl_node_t) + 4096},
        {1000, 4 * 1000 * sizeof(avl_node_t) + 4096},
        {9, 4096},
        {8, 256},
        {3, 256},
    };
    std::size_t i = 0;
    for (const Stop &s : stops) {
        for (; t->count > s.count; i++)
            ASSERT_EQ(avl_delete(t, &keys[i]), &keys[i]);
        EXPECT_LE(heap_in_use() - before, s.most) << "at " << s.count << " items";
    }
    avl_free(t);
    EXPECT_EQ(heap_in_use(), before);
#endif
}

}  // namespace
