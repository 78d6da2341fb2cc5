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
// the benchmark's database (A keys with both indexes associated with 4
// random B keys each) to show the bytes per A key of the blocks the library allocates, as
// requested and as malloc's chunks.
//
// Usage: adb_layers [--n N[,N...]] [--repeat R]; prints the minimum ns/op of
// R runs per row (the minimum: these rows are short and noise only adds),
// with a progress line per run on stderr.
#include "engine.h"
#include "keys.h"

#include <adb.h>
#include <avl.h>
#include <avl_layout.h>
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
#include <type_traits>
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

// The items of both layouts over the same keys, made once for every layer.
struct Items {
    std::vector<InlineItem *> in;
    std::vector<SplitItem *> sp;

    explicit Items(const std::vector<uint32_t> &keys) : in(keys.size()), sp(keys.size())
    {
        for (size_t i = 0; i < keys.size(); i++) {
            in[i] = static_cast<InlineItem *>(calloc(1, sizeof(InlineItem)));
            in[i]->key = keys[i];
            sp[i] = static_cast<SplitItem *>(calloc(1, sizeof(SplitItem)));
            void *k = calloc(1, kKeyBlockSize);
            memcpy(k, &keys[i], 4);
            sp[i]->key = k;
        }
    }
    ~Items()
    {
        for (size_t i = 0; i < in.size(); i++) {
            free(in[i]);
            free(const_cast<void *>(sp[i]->key));
            free(sp[i]);
        }
    }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;
};

// The layers and references as stores of the items: insert(i) the i-th
// item, find(k) and erase(k) by key, each find's result folded into sink.
// A store without erase is emptied by its destructor.

// The tree layer over InlineItem or SplitItem.
template <class Item>
struct AvlStore {
    const std::vector<Item *> &items;
    avl_tree_t *t = avl_create(std::is_same<Item, InlineItem>::value ? inline_cmp : split_cmp, nullptr);
    uint32_t probe_key = 0;  // a split probe's key lives outside the item, as a caller's does

    ~AvlStore() { avl_destroy(t, nullptr); }
    Item probe(uint32_t k)
    {
        if constexpr (std::is_same<Item, InlineItem>::value) {
            return Item{k, {}};
        } else {
            probe_key = k;
            return Item{&probe_key, {}};
        }
    }
    void insert(size_t i) { avl_insert(t, items[i]); }
    uint64_t find(uint32_t k)
    {
        Item p = probe(k);
        return reinterpret_cast<uintptr_t>(avl_find(t, &p));
    }
    uint64_t erase(uint32_t k)
    {
        Item p = probe(k);
        return reinterpret_cast<uintptr_t>(avl_delete(t, &p));
    }
};

// GLib's balanced tree keyed by the key inside the item.
struct GTreeStore {
    const std::vector<InlineItem *> &items;
    GTree *g = g_tree_new([](gconstpointer a, gconstpointer b) { return cmp_u32(load(a), load(b)); });

    ~GTreeStore() { g_tree_destroy(g); }
    void insert(size_t i) { g_tree_insert(g, &items[i]->key, items[i]); }
    uint64_t find(uint32_t k) { return reinterpret_cast<uintptr_t>(g_tree_lookup(g, &k)); }
    uint64_t erase(uint32_t k) { return g_tree_remove(g, &k); }
};

struct MapStore {
    const std::vector<uint32_t> &keys;
    const std::vector<InlineItem *> &items;
    std::map<uint32_t, void *> m;

    void insert(size_t i) { m.emplace(keys[i], items[i]); }
    uint64_t find(uint32_t k) { return reinterpret_cast<uintptr_t>(m.find(k)->second); }
    uint64_t erase(uint32_t k) { return m.erase(k); }
};

// A GHashTable mapping the item's key; each hit reads its record, as a find
// reads the entry's data.
template <class Item>
struct HashStore {
    const std::vector<Item *> &items;
    GHashTable *h = g_hash_table_new(u32_hash, u32_equal);

    ~HashStore() { g_hash_table_destroy(h); }
    void insert(size_t i)
    {
        if constexpr (std::is_same<Item, InlineItem>::value)
            g_hash_table_insert(h, &items[i]->key, items[i]);
        else
            g_hash_table_insert(h, const_cast<void *>(items[i]->key), items[i]);
    }
    uint64_t find(uint32_t k) { return static_cast<const unsigned char *>(g_hash_table_lookup(h, &k))[kEntrySize - 1]; }
};

int key_ok(const adb_key_val_t *) { return 1; }
int adb_cmp(const void *a, const void *b) { return cmp_u32(load(a), load(b)); }
int adb_equal(const void *a, const void *b) { return load(a) == load(b); }

// The library on a type with a hash table only: adb_find does the same
// lookup plus its argument checks and the type's sub-container scan.
struct AdbStore {
    const std::vector<uint32_t> &keys;
    adb_t *db = new_db();

    static adb_t *new_db()
    {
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
        return db;
    }
    ~AdbStore() { adb_destroy(db); }
    void insert(size_t i)
    {
        adb_key_val_t kv = {1, 4, &keys[i]};
        adb_insert(db, &kv, reinterpret_cast<void *>(uintptr_t(keys[i]) * 2 + 1));
    }
    uint64_t find(uint32_t k)
    {
        adb_key_val_t kv = {1, 4, &k};
        void *data = nullptr;
        adb_find(db, &kv, &data);
        return reinterpret_cast<uintptr_t>(data);
    }
};

struct UnorderedStore {
    const std::vector<uint32_t> &keys;
    std::unordered_map<uint32_t, void *> u;

    void insert(size_t i) { u.emplace(keys[i], &u); }
    uint64_t find(uint32_t k) { return reinterpret_cast<uintptr_t>(u.find(k)->second); }
};

// The rows a store fills; kRows where the operation is not timed.
struct RowSet {
    Row insert, find, erase;
};

template <class Store, class = void>
struct has_erase : std::false_type {};
template <class Store>
struct has_erase<Store, std::void_t<decltype(std::declval<Store &>().erase(0u))>> : std::true_type {};

template <class Fn>
double ns_per_op(size_t n, Fn fn)
{
    double t0 = now_ns();
    fn();
    return (now_ns() - t0) / double(n);
}

// Inserts every item, finds every key of order, then erases them in that
// order, timing each pass whose row is asked for.
template <class Store>
void time_store(Store s, size_t n, const std::vector<uint32_t> &order, RowSet rows, double *ns)
{
    double t = ns_per_op(n, [&] {
        for (size_t i = 0; i < n; i++)
            s.insert(i);
    });
    if (rows.insert != kRows)
        ns[rows.insert] = t;
    ns[rows.find] = ns_per_op(n, [&] {
        for (uint32_t k : order)
            sink += s.find(k);
    });
    if constexpr (has_erase<Store>::value)
        ns[rows.erase] = ns_per_op(n, [&] {
            for (uint32_t k : order)
                sink += s.erase(k);
        });
}

// Every row of one run.
void run_rows(const std::vector<uint32_t> &keys, const std::vector<uint32_t> &order, double *ns)
{
    const size_t n = keys.size();
    Items it(keys);
    time_store(AvlStore<InlineItem>{it.in}, n, order, {kTreeInsInline, kTreeFindInline, kTreeDelInline}, ns);
    time_store(AvlStore<SplitItem>{it.sp}, n, order, {kTreeInsSplit, kTreeFindSplit, kTreeDelSplit}, ns);
    time_store(GTreeStore{it.in}, n, order, {kTreeInsGlib, kTreeFindGlib, kTreeDelGlib}, ns);
    time_store(MapStore{keys, it.in, {}}, n, order, {kTreeInsStd, kTreeFindStd, kTreeDelStd}, ns);
    time_store(HashStore<InlineItem>{it.in}, n, order, {kRows, kHashFindInline, kRows}, ns);
    time_store(HashStore<SplitItem>{it.sp}, n, order, {kRows, kHashFindSplit, kRows}, ns);
    time_store(AdbStore{keys}, n, order, {kRows, kHashFindAdb, kRows}, ns);
    time_store(UnorderedStore{keys, {}}, n, order, {kRows, kHashFindStd, kRows}, ns);
}

// The benchmark's database at n keys per type (phases 1, 2 and 5, with the
// benchmark's random targets).
adb_t *build_db(size_t n)
{
    std::mt19937_64 rng(0x3e3e0000u + n);
    std::vector<uint32_t> a = bench::key_set(n, false, rng), b = bench::key_set(n, false, rng);
    std::vector<uint32_t> targets = bench::random_targets(b, rng);
    static adb_ast_type_node_t to_b = {nullptr, 2};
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
    adb_t *db = adb_new(2, types);
    if (!db)
        abort();
    for (size_t i = 0; i < n; i++) {
        adb_key_val_t ka = {1, 4, &a[i]}, kb = {2, 4, &b[i]};
        adb_insert(db, &ka, reinterpret_cast<void *>(bench::data_of(a[i])));
        adb_insert(db, &kb, reinterpret_cast<void *>(bench::data_of(b[i])));
    }
    std::vector<unsigned char> buf(sizeof(adb_key_vals_t) + bench::kFanout * sizeof(adb_key_val_t));
    adb_key_vals_t *list = reinterpret_cast<adb_key_vals_t *>(buf.data());
    list->num_vals = bench::kFanout;
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < bench::kFanout; j++)
            list->vals[j] = {2, 4, &targets[bench::kFanout * i + j]};
        adb_key_val_t ka = {1, 4, &a[i]};
        if (adb_associate(db, &ka, list) != ADB_OK)
            abort();
    }
    return db;
}

// Builds the benchmark's database and prints the tracked bytes per A key by
// memory type.
void memory_rows(size_t n)
{
    memset(tracked, 0, sizeof(tracked));
    tracked_frees = 0;
    // Heap in use, mmapped chunks included (the large hash-table arrays); the
    // build's key vectors are released before it returns.
    auto heap = [] {
        const struct mallinfo2 mi = mallinfo2();
        return uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
    };
    const uint64_t heap_before = heap();
    adb_t *db = build_db(n);
    const uint64_t heap_growth = heap() - heap_before;
    printf("\nTracked blocks after inserting %zu A and %zu B keys and associating each A key with 4 random B keys\n",
           n, n);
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
    printf("(not tracked: the tree layer's %zu-byte tree headers, small trees' slot blocks and %zu-byte B+-tree "
           "nodes, and the hash tables)\n",
           sizeof(avl_tree_t), sizeof(struct avl_leaf));
    printf("heap growth (malloc in use) %.1f B per A key: tracked chunks %.1f%% of it, tracked requests %.1f%%\n",
           double(heap_growth) / double(n), 100.0 * double(total.chunk) / double(heap_growth),
           100.0 * double(total.requested) / double(heap_growth));
    adb_destroy(db);
}

// The minimum ns/op of every row over repeat runs at n keys.
std::vector<double> best_rows(size_t n, int repeat)
{
    std::mt19937_64 rng(0x1a7e0000u + n);
    std::vector<uint32_t> keys = bench::key_set(n, false, rng);
    std::vector<uint32_t> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<double> best(kRows, 1e300);
    for (int r = 0; r < repeat; r++) {
        fprintf(stderr, "adb_layers: N=%zu run %d/%d ...", n, r + 1, repeat);
        double t0 = now_ns();
        double ns[kRows];
        run_rows(keys, order, ns);
        for (int row = 0; row < kRows; row++)
            best[row] = std::min(best[row], ns[row]);
        fprintf(stderr, " %.2f s\n", (now_ns() - t0) / 1e9);
    }
    return best;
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
    std::vector<std::vector<double>> best;
    for (size_t n : sizes) {
        printf(" %10s", ("N=" + std::to_string(n)).c_str());
        best.push_back(best_rows(n, repeat));
    }
    printf("\n");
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
