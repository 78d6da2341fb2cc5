// adb_layers: the tree and hash-table layers under the library, timed alone.
//
// Each layer is driven with two item layouts over the same sparse keys: the
// key held inside the item, as the peers hold theirs, and the key in a block
// of its own that the item points to, as the library's entries hold it (an
// entry and a key block of the sizes the library asks for). GLib's GTree
// (key in the item) and the C++ standard containers run the same operations
// as references, and the library's own adb_find runs on the same keys. The
// rows then tell apart what the layers cost, what the split key layout
// costs, and what the library's code adds on top of the layer calls it has
// to make.
//
// It is also the library's host: it hands the library a tracker that
// counts every block by memory type and passes it on to malloc, and builds
// the benchmark's database (A keys with both indexes associated with 4 B keys
// each) to show the bytes per A key of the blocks the library allocates, as
// requested and as malloc's chunks.
//
// Usage: adb_layers [--n N[,N...]] [--repeat R]; prints the minimum ns/op of
// R runs per row (the minimum: these rows are short and noise only adds),
// with a progress line per run on stderr.
#include "keys.h"

#include <adb.h>
#include <avl.h>
#include <glib.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// ---- The host's tracker: counts, then hands the block to malloc ----------

namespace {

struct TypeCount {
    uint64_t blocks, requested, chunk;
};
TypeCount tracked[ADB_MEM_MAX + 1];
uint64_t tracked_frees;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void mtrack_int_init(const char *, uint32_t, const char **, uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_uninit(uint32_t) {}
__attribute__((visibility("default"))) void *mtrack_int_alloc(uint32_t, uint32_t type, uint32_t size, uint32_t)
{
    void *p = malloc(size);
    if (p) {
        TypeCount &t = tracked[type <= uint32_t(ADB_MEM_MAX) ? type : uint32_t(ADB_MEM_NONE)];
        t.blocks++;
        t.requested += size;
        t.chunk += malloc_usable_size(p) + sizeof(size_t);  // the chunk's size word
    }
    return p;
}
__attribute__((visibility("default"))) void *mtrack_int_realloc(void *block, uint32_t size, uint32_t)
{
    return realloc(block, size);
}
__attribute__((visibility("default"))) void mtrack_int_free(void *block, uint32_t)
{
    tracked_frees++;
    free(block);
}
__attribute__((visibility("default"))) void mtrack_int_ignore_alloc_abort(uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_print_stats(uint32_t, uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_print_stats_uuid(uint32_t, uint32_t, uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_cli_dump_memstats(uint32_t, uint32_t, uint32_t, uint32_t) {}

}  // extern "C"

namespace {

// The two layouts share one record size, the one the library asks malloc
// for an entry; only where the key lives differs.
constexpr size_t kEntrySize = (sizeof(adb_data_t) + 8) & ~size_t(3);
constexpr size_t kKeyBlockSize = 4 + 8;
struct InlineItem {
    uint32_t key;
    char rest[kEntrySize - sizeof(uint32_t)];
};
struct SplitItem {
    const void *key;  // first word, as in the library's entry
    char rest[kEntrySize - sizeof(void *)];
};
static_assert(sizeof(InlineItem) == kEntrySize && sizeof(SplitItem) == kEntrySize, "record sizes");

uint32_t load(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

int cmp_u32(uint32_t x, uint32_t y) { return (x > y) - (x < y); }

int inline_cmp(const void *a, const void *b, void *)
{
    return cmp_u32(static_cast<const InlineItem *>(a)->key, static_cast<const InlineItem *>(b)->key);
}

// Called through a pointer, as the library calls a type's comp_func.
int (*volatile key_comp)(const void *, const void *) = [](const void *a, const void *b) {
    return cmp_u32(load(a), load(b));
};

int split_cmp(const void *a, const void *b, void *)
{
    return key_comp(static_cast<const SplitItem *>(a)->key, static_cast<const SplitItem *>(b)->key);
}

guint u32_hash(gconstpointer k) { return load(k); }
gboolean u32_equal(gconstpointer a, gconstpointer b) { return load(a) == load(b); }

double now_ns()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Rows of one run: ns/op per operation and layout.
enum Row {
    kTreeInsInline, kTreeInsSplit, kTreeInsGlib, kTreeInsStd,
    kTreeFindInline, kTreeFindSplit, kTreeFindGlib, kTreeFindStd,
    kTreeDelInline, kTreeDelSplit, kTreeDelGlib, kTreeDelStd,
    kHashFindInline, kHashFindSplit, kHashFindAdb, kHashFindStd,
    kRows
};
const char *const kRowName[kRows] = {
    "tree insert, key in item (avl)", "tree insert, key block (avl)", "tree insert, key in item (GTree)",
    "tree insert (std::map)",
    "tree find, key in item (avl)", "tree find, key block (avl)", "tree find, key in item (GTree)",
    "tree find (std::map)",
    "tree delete, key in item (avl)", "tree delete, key block (avl)", "tree delete, key in item (GTree)",
    "tree delete (std::map)",
    "hash find, key in item (GHashTable)", "hash find, key block (GHashTable)",
    "hash find, adb_find (library)", "hash find (std::unordered_map)",
};

// Checksums keep every lookup's result alive.
uint64_t sink;

void run_trees(const std::vector<uint32_t> &keys, const std::vector<uint32_t> &order, double *ns)
{
    const size_t n = keys.size();
    std::vector<InlineItem *> in(n);
    std::vector<SplitItem *> sp(n);
    for (size_t i = 0; i < n; i++) {
        in[i] = static_cast<InlineItem *>(calloc(1, sizeof(InlineItem)));
        in[i]->key = keys[i];
        sp[i] = static_cast<SplitItem *>(calloc(1, sizeof(SplitItem)));
        void *k = calloc(1, kKeyBlockSize);
        memcpy(k, &keys[i], 4);
        sp[i]->key = k;
    }

    auto tree_rows = [&](auto &items, avl_comparison_func *cmp, auto make_probe, Row ins, Row find, Row del) {
        avl_tree_t *t = avl_create(cmp, nullptr);
        double t0 = now_ns();
        for (size_t i = 0; i < n; i++)
            avl_insert(t, items[i]);
        ns[ins] = (now_ns() - t0) / double(n);
        t0 = now_ns();
        for (uint32_t k : order) {
            auto probe = make_probe(k);
            sink += reinterpret_cast<uintptr_t>(avl_find(t, &probe));
        }
        ns[find] = (now_ns() - t0) / double(n);
        t0 = now_ns();
        for (uint32_t k : order) {
            auto probe = make_probe(k);
            sink += reinterpret_cast<uintptr_t>(avl_delete(t, &probe));
        }
        ns[del] = (now_ns() - t0) / double(n);
        avl_destroy(t, nullptr);
    };
    tree_rows(in, inline_cmp, [](uint32_t k) { return InlineItem{k, {}}; }, kTreeInsInline, kTreeFindInline,
              kTreeDelInline);
    // The probe's key lives on the stack, as a caller's key does.
    uint32_t probe_key = 0;
    tree_rows(sp, split_cmp,
              [&](uint32_t k) {
                  probe_key = k;
                  return SplitItem{&probe_key, {}};
              },
              kTreeInsSplit, kTreeFindSplit, kTreeDelSplit);

    // GLib's balanced tree holds the same items, keyed by the key inside.
    GTree *g = g_tree_new([](gconstpointer a, gconstpointer b) { return cmp_u32(load(a), load(b)); });
    double t0 = now_ns();
    for (size_t i = 0; i < n; i++)
        g_tree_insert(g, &in[i]->key, in[i]);
    ns[kTreeInsGlib] = (now_ns() - t0) / double(n);
    t0 = now_ns();
    for (uint32_t k : order)
        sink += reinterpret_cast<uintptr_t>(g_tree_lookup(g, &k));
    ns[kTreeFindGlib] = (now_ns() - t0) / double(n);
    t0 = now_ns();
    for (uint32_t k : order)
        sink += g_tree_remove(g, &k);
    ns[kTreeDelGlib] = (now_ns() - t0) / double(n);
    g_tree_destroy(g);

    std::map<uint32_t, void *> m;
    t0 = now_ns();
    for (size_t i = 0; i < n; i++)
        m.emplace(keys[i], in[i]);
    ns[kTreeInsStd] = (now_ns() - t0) / double(n);
    t0 = now_ns();
    for (uint32_t k : order)
        sink += reinterpret_cast<uintptr_t>(m.find(k)->second);
    ns[kTreeFindStd] = (now_ns() - t0) / double(n);
    t0 = now_ns();
    for (uint32_t k : order)
        sink += m.erase(k);
    ns[kTreeDelStd] = (now_ns() - t0) / double(n);

    for (size_t i = 0; i < n; i++) {
        free(in[i]);
        free(const_cast<void *>(sp[i]->key));
        free(sp[i]);
    }
}

int key_ok(const adb_key_val_t *) { return 1; }
int adb_cmp(const void *a, const void *b) { return cmp_u32(load(a), load(b)); }
int adb_equal(const void *a, const void *b) { return load(a) == load(b); }

void run_hashes(const std::vector<uint32_t> &keys, const std::vector<uint32_t> &order, double *ns)
{
    const size_t n = keys.size();
    auto hash_row = [&](auto alloc_item, auto key_of, Row row) {
        GHashTable *h = g_hash_table_new(u32_hash, u32_equal);
        std::vector<void *> items(n);
        for (size_t i = 0; i < n; i++) {
            items[i] = alloc_item(keys[i]);
            g_hash_table_insert(h, key_of(items[i]), items[i]);
        }
        // Each hit reads its record, as a find reads the entry's data.
        double t0 = now_ns();
        for (uint32_t k : order)
            sink += static_cast<const unsigned char *>(g_hash_table_lookup(h, &k))[kEntrySize - 1];
        ns[row] = (now_ns() - t0) / double(n);
        g_hash_table_destroy(h);
        for (void *p : items) {
            if (row == kHashFindSplit)
                free(const_cast<void *>(static_cast<SplitItem *>(p)->key));
            free(p);
        }
    };
    hash_row(
        [](uint32_t k) {
            auto *e = static_cast<InlineItem *>(calloc(1, sizeof(InlineItem)));
            e->key = k;
            return static_cast<void *>(e);
        },
        [](void *p) { return static_cast<gpointer>(&static_cast<InlineItem *>(p)->key); }, kHashFindInline);
    hash_row(
        [](uint32_t k) {
            auto *e = static_cast<SplitItem *>(calloc(1, sizeof(SplitItem)));
            void *kb = calloc(1, kKeyBlockSize);
            memcpy(kb, &k, 4);
            e->key = kb;
            return static_cast<void *>(e);
        },
        [](void *p) { return const_cast<gpointer>(static_cast<SplitItem *>(p)->key); }, kHashFindSplit);

    // The library on a type with a hash table only: adb_find does the same
    // lookup plus its argument checks and the type's sub-container scan.
    adb_key_type_t type = {};
    type.type = 1;
    type.key_len = 4;
    type.equal_func = adb_equal;
    type.comp_func = adb_cmp;
    type.flags = ADB_HASHTABLE;
    type.key_is_valid_fn = key_ok;
    adb_t *db = adb_new(1, &type);
    if (!db)
        abort();
    for (size_t i = 0; i < n; i++) {
        adb_key_val_t kv = {1, 4, &keys[i]};
        adb_insert(db, &kv, reinterpret_cast<void *>(uintptr_t(keys[i]) * 2 + 1));
    }
    double t0 = now_ns();
    for (uint32_t k : order) {
        adb_key_val_t kv = {1, 4, &k};
        void *data;
        if (adb_find(db, &kv, &data) == ADB_OK)
            sink += reinterpret_cast<uintptr_t>(data);
    }
    ns[kHashFindAdb] = (now_ns() - t0) / double(n);
    adb_destroy(db);

    std::unordered_map<uint32_t, void *> u;
    for (uint32_t k : keys)
        u.emplace(k, &u);
    t0 = now_ns();
    for (uint32_t k : order)
        sink += reinterpret_cast<uintptr_t>(u.find(k)->second);
    ns[kHashFindStd] = (now_ns() - t0) / double(n);
}

// Builds the benchmark's database at n keys per type (phases 1, 2 and 5)
// and prints the tracked bytes per A key by memory type.
void memory_rows(size_t n)
{
    std::mt19937_64 rng(0x3e3e0000u + n);
    std::vector<uint32_t> a = bench::key_set(n, false, rng), b = bench::key_set(n, false, rng);
    adb_ast_type_node_t to_b = {nullptr, 2};
    adb_key_type_t types[2] = {};
    for (int t = 0; t < 2; t++) {
        types[t].type = uint32_t(t + 1);
        types[t].key_len = 4;
        types[t].equal_func = adb_equal;
        types[t].comp_func = adb_cmp;
        types[t].key_is_valid_fn = key_ok;
    }
    types[0].flags = ADB_HASHTABLE | ADB_TREE;
    types[0].ast_list = &to_b;
    types[1].flags = ADB_HASHTABLE;

    memset(tracked, 0, sizeof(tracked));
    tracked_frees = 0;
    // Heap in use, mmapped chunks included (the large hash-table arrays).
    auto heap = [] {
        const struct mallinfo2 mi = mallinfo2();
        return uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
    };
    const uint64_t heap_before = heap();
    adb_t *db = adb_new(2, types);
    if (!db)
        abort();
    for (size_t i = 0; i < n; i++) {
        adb_key_val_t ka = {1, 4, &a[i]}, kb = {2, 4, &b[i]};
        adb_insert(db, &ka, &a[i]);
        adb_insert(db, &kb, &b[i]);
    }
    void *buf = malloc(sizeof(adb_key_vals_t) + 4 * sizeof(adb_key_val_t));
    adb_key_vals_t *targets = static_cast<adb_key_vals_t *>(buf);
    targets->num_vals = 4;
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < 4; j++)
            targets->vals[j] = {2, 4, &b[(4 * i + j) % n]};
        adb_key_val_t ka = {1, 4, &a[i]};
        if (adb_associate(db, &ka, targets) != ADB_OK)
            abort();
    }
    free(buf);
    const uint64_t heap_growth = heap() - heap_before;

    printf("\nTracked blocks after inserting %zu A and %zu B keys and associating each A key with 4 B keys\n", n, n);
    printf("(no block freed: %s), bytes per A key:\n", tracked_frees == 0 ? "yes" : "no");
    printf("%-26s %10s %14s %14s\n", "memory type", "blocks/key", "requested B", "malloc chunk B");
    TypeCount total = {};
    for (uint32_t t = 0; t <= ADB_MEM_MAX; t++) {
        const TypeCount &c = tracked[t];
        if (!c.blocks)
            continue;
        printf("%-26s %10.2f %14.1f %14.1f\n", __adb_mem_type_t_find(t), double(c.blocks) / double(n),
               double(c.requested) / double(n), double(c.chunk) / double(n));
        total.blocks += c.blocks;
        total.requested += c.requested;
        total.chunk += c.chunk;
    }
    printf("%-26s %10.2f %14.1f %14.1f\n", "all tracked blocks", double(total.blocks) / double(n),
           double(total.requested) / double(n), double(total.chunk) / double(n));
    printf("(not tracked: %zu-byte tree nodes and %zu-byte tree headers of the tree layer, and the hash tables)\n",
           sizeof(avl_node_t), sizeof(avl_tree_t));
    printf("heap growth (malloc in use) %.1f B per A key: tracked chunks %.1f%% of it, tracked requests %.1f%%\n",
           double(heap_growth) / double(n), 100.0 * double(total.chunk) / double(heap_growth),
           100.0 * double(total.requested) / double(heap_growth));
    adb_destroy(db);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<size_t> sizes = {200000, 1000000};
    int repeat = 5;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--n" && i + 1 < argc) {
            sizes.clear();
            for (char *s = argv[++i]; *s;) {
                char *end;
                sizes.push_back(strtoul(s, &end, 10));
                s = *end ? end + 1 : end;
            }
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: %s [--n N[,N...]] [--repeat R]\n", argv[0]);
            return 2;
        }
    }

    printf("%-40s", "ns/op, min of runs, sparse keys");
    for (size_t n : sizes)
        printf(" %10s", ("N=" + std::to_string(n)).c_str());
    printf("\n");
    std::vector<std::vector<double>> best(sizes.size(), std::vector<double>(kRows, 1e300));
    for (size_t s = 0; s < sizes.size(); s++) {
        std::mt19937_64 rng(0x1a7e0000u + sizes[s]);
        std::vector<uint32_t> keys = bench::key_set(sizes[s], false, rng);
        std::vector<uint32_t> order = keys;
        std::shuffle(order.begin(), order.end(), rng);
        for (int r = 0; r < repeat; r++) {
            fprintf(stderr, "adb_layers: N=%zu run %d/%d ...", sizes[s], r + 1, repeat);
            double t0 = now_ns();
            double ns[kRows];
            run_trees(keys, order, ns);
            run_hashes(keys, order, ns);
            for (int row = 0; row < kRows; row++)
                best[s][row] = std::min(best[s][row], ns[row]);
            fprintf(stderr, " %.2f s\n", (now_ns() - t0) / 1e9);
        }
    }
    for (int row = 0; row < kRows; row++) {
        printf("%-40s", kRowName[row]);
        for (size_t s = 0; s < sizes.size(); s++)
            printf(" %10.1f", best[s][row]);
        printf("\n");
    }
    fprintf(stderr, "adb_layers: tracked blocks of the database at N=%zu ...", sizes.back());
    double t0 = now_ns();
    memory_rows(sizes.back());
    fprintf(stderr, " %.2f s\n", (now_ns() - t0) / 1e9);
    return sink == 42 ? 1 : 0;
}
