// adb_walks: the cost per element of reading an entry's associations in
// place with adb_for_each_association against building, reading and
// releasing adb_get_association_all's key lists, by the number of peers per
// entry.
//
// For each fanout F the database holds R / F sources of type A (hash
// table and tree), each associated with F keys of type B (tree), so the
// records are as many (R) at every F: 2^12 records (in cache) and 2^18. One run reads every source's peers in
// both ways, each peer's key and data folded into a checksum that must
// agree; the row is the median ns per peer of R runs.
//
// Usage: adb_walks [--repeat R] (default 5).
#include <adb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kA = 1, kB = 2;

int u32_comp(const void *a, const void *b)
{
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return (x > y) - (x < y);
}
int u32_equal(const void *a, const void *b)
{
    return std::memcmp(a, b, 4) == 0;
}
int key_ok(const adb_key_val_t *)
{
    return 1;
}
uint32_t load(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Sum {
    uint64_t h = 0, n = 0;
};
int fold(const void *key, void *data, uint32_t, void *param)
{
    Sum *s = static_cast<Sum *>(param);
    s->h = s->h * 31 + load(key) + reinterpret_cast<uintptr_t>(data);
    s->n++;
    return 0;
}

double now_ns()
{
    return double(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int repeat = 5;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
    }
    adb_ast_type_node_t to_b = {nullptr, kB};
    adb_key_type_t d[2] = {};
    d[0] = {kA, 4, nullptr, u32_equal, u32_comp, &to_b, ADB_HASHTABLE | ADB_TREE, nullptr, nullptr, nullptr, key_ok};
    d[1] = {kB, 4, nullptr, u32_equal, u32_comp, nullptr, ADB_TREE, nullptr, nullptr, nullptr, key_ok};
    for (uint32_t records : {1u << 12, 1u << 18}) {
        std::printf("%u-bit, %u association records; ns per peer, median of %d runs\n", unsigned(sizeof(void *) * 8),
                    records, repeat);
        std::printf("%8s %10s %12s %10s %8s\n", "fanout", "sources", "list (all)", "walk", "list/walk");
        for (uint32_t fanout : {1u, 4u, 16u, 64u, 256u, 4096u}) {
            const uint32_t sources = records / fanout;
            adb_t *db = adb_new(2, d);
            std::vector<uint32_t> b(fanout);
            std::vector<uint64_t> words(1 + (fanout * sizeof(adb_key_val_t) + 7) / 8);
            adb_key_vals_t *vals = reinterpret_cast<adb_key_vals_t *>(words.data());
            vals->num_vals = fanout;
            uint32_t x = 12345;
            for (uint32_t s = 0; s < sources; s++) {
                const uint32_t a = s * 2654435761u;
                adb_key_val_t k = {kA, 4, &a};
                adb_insert(db, &k, reinterpret_cast<void *>(uintptr_t(a) | 1));
                for (uint32_t j = 0; j < fanout; j++) {
                    x = x * 1103515245u + 12345u;
                    b[j] = x;
                    vals->vals[j] = {kB, 4, &b[j]};
                }
                if (adb_associate(db, &k, vals) != ADB_OK) {
                    std::fprintf(stderr, "associate failed\n");
                    return 1;
                }
            }
            uint64_t peers = 0;
            for (uint32_t s = 0; s < sources; s++) {
                const uint32_t a = s * 2654435761u;
                adb_key_val_t k = {kA, 4, &a};
                uint32_t n = 0;
                adb_get_association_count(db, &k, kB, ADB_AST_FORWARD, &n);
                peers += n;
            }
            std::vector<double> list_ns, walk_ns;
            for (int r = 0; r < repeat; r++) {
                Sum ls, ws;
                double t0 = now_ns();
                for (uint32_t s = 0; s < sources; s++) {
                    const uint32_t a = s * 2654435761u;
                    adb_key_val_t k = {kA, 4, &a};
                    adb_key_lists_t *l;
                    if (adb_get_association_all(db, &k, &l, ADB_AST_FORWARD) != ADB_OK)
                        return 1;
                    for (uint32_t i = 0; i < l->num_lists; i++)
                        for (const adb_key_list_t *p = l->lists[i].key_list; p; p = p->next)
                            fold(p->key, p->user_data, 1, &ls);
                    adb_destroy_key_lists(l);
                }
                double t1 = now_ns();
                for (uint32_t s = 0; s < sources; s++) {
                    const uint32_t a = s * 2654435761u;
                    adb_key_val_t k = {kA, 4, &a};
                    if (adb_for_each_association(db, &k, kB, ADB_AST_FORWARD, fold, &ws) != ADB_OK)
                        return 1;
                }
                double t2 = now_ns();
                if (ls.h != ws.h || ls.n != peers || ws.n != peers) {
                    std::fprintf(stderr, "answers differ\n");
                    return 1;
                }
                list_ns.push_back((t1 - t0) / double(peers));
                walk_ns.push_back((t2 - t1) / double(peers));
            }
            const double l = median(list_ns), w = median(walk_ns);
            std::printf("%8u %10u %12.1f %10.1f %8.2f\n", fanout, sources, l, w, l / w);
            adb_destroy(db);
        }
    }
    return 0;
}
