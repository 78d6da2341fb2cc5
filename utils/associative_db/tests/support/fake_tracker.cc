// Memory tracker entry points exported by the test executable. All state is
// constant-initialised: the library calls in from its load-time set-up,
// before any constructor of the test program has run. The tree layer's
// allocator hook is installed before main, while no tree exists.
#include "fake_tracker.h"

#include <avl.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x7a11ed5u;

struct block_header {
    uint32_t magic;
    uint32_t mem_type;
    uint64_t size;  // keeps the payload 16-byte aligned
};

struct tracker_state {
    int init_calls;
    const char *module_name;
    uint32_t module_id;
    uint32_t num_names;
    const char *names[32];
    long live[ADB_MEM_MAX + 1];
    uint64_t live_bytes[ADB_MEM_MAX + 1];  // sizes as asked, padding included
    long allocations;
    uint32_t last_size;
    long fail_at;  // allocation number to fail, 0 for none
    bool persistent;
    long injected;
    long tree_live;     // blocks of the tree layer
    long tree_fail_at;  // tree header number to fail, 0 for none
    bool tree_persistent;
    long tree_allocations;  // blocks the tree layer asked for
    long insert_fail_at;  // insert block number to fail, 0 for none
    bool insert_persistent;
};

tracker_state g;  // zero-initialised static: constant initialisation

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void mtrack_int_init(const char *name, uint32_t id, const char **names,
                                                            uint32_t n)
{
    g.init_calls++;
    g.module_name = name;
    g.module_id = id;
    g.num_names = n;
    for (uint32_t i = 0; i < n && i < 32; i++)
        g.names[i] = names[i];  // the strings are constant; the array is not
}

__attribute__((visibility("default"))) void mtrack_int_uninit(uint32_t) {}

__attribute__((visibility("default"))) void *mtrack_int_alloc(uint32_t, uint32_t type, uint32_t size, uint32_t)
{
    g.allocations++;
    g.last_size = size;
    if (g.fail_at > 0) {
        if (--g.fail_at == 0) {
            g.injected++;
            if (g.persistent)
                g.fail_at = 1;
            return nullptr;
        }
    }
    auto *h = static_cast<block_header *>(std::malloc(sizeof(block_header) + size));
    if (!h)
        return nullptr;
    h->magic = kMagic;
    h->mem_type = type <= uint32_t(ADB_MEM_MAX) ? type : uint32_t(ADB_MEM_NONE);
    h->size = size;
    g.live[h->mem_type]++;
    g.live_bytes[h->mem_type] += size;
    return h + 1;
}

__attribute__((visibility("default"))) void *mtrack_int_realloc(void *block, uint32_t size, uint32_t)
{
    if (!block)
        return mtrack_int_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_NONE, size, 0);
    auto *h = static_cast<block_header *>(block) - 1;
    if (h->magic != kMagic)
        std::abort();
    auto *n = static_cast<block_header *>(std::realloc(h, sizeof(block_header) + size));
    if (!n)
        return nullptr;
    g.live_bytes[n->mem_type] += size - n->size;
    n->size = size;
    return n + 1;
}

__attribute__((visibility("default"))) void mtrack_int_free(void *block, uint32_t)
{
    if (!block)
        return;
    auto *h = static_cast<block_header *>(block) - 1;
    if (h->magic != kMagic)
        std::abort();  // not ours, or freed twice
    h->magic = 0;
    g.live[h->mem_type]--;
    g.live_bytes[h->mem_type] -= h->size;
    std::free(h);
}

// The nth countdown of *at: true when this block is to fail.
bool fails(long *at, bool persistent)
{
    if (*at > 0 && --*at == 0) {
        g.injected++;
        if (persistent)
            *at = 1;
        return true;
    }
    return false;
}

// The tree layer's blocks: counted, and a tree's header (avl_create returns
// NULL) or a block an insert needs (avl_insert returns AVL_INSERT_NOMEM)
// failed on purpose; a spare block's failure is absorbed, which no status
// shows.
void *tree_alloc(size_t size, int what)
{
    if (what == AVL_BLOCK_TREE && fails(&g.tree_fail_at, g.tree_persistent))
        return nullptr;
    if (what == AVL_BLOCK_INSERT && fails(&g.insert_fail_at, g.insert_persistent))
        return nullptr;
    g.tree_allocations++;
    void *p = std::malloc(size);
    if (p)
        g.tree_live++;
    return p;
}

void tree_free(void *block)
{
    if (!block)
        return;
    g.tree_live--;
    std::free(block);
}

__attribute__((constructor)) void install_tree_hook() { avl_set_allocator(tree_alloc, tree_free); }

__attribute__((visibility("default"))) void mtrack_int_ignore_alloc_abort(uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_print_stats(uint32_t, uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_print_stats_uuid(uint32_t, uint32_t, uint32_t) {}
__attribute__((visibility("default"))) void mtrack_int_cli_dump_memstats(uint32_t, uint32_t, uint32_t, uint32_t) {}

}  // extern "C"

namespace fake_tracker {

long live(uint32_t mem_type) { return mem_type <= ADB_MEM_MAX ? g.live[mem_type] : 0; }

uint64_t live_bytes(uint32_t mem_type) { return mem_type <= ADB_MEM_MAX ? g.live_bytes[mem_type] : 0; }

long live_total()
{
    long n = 0;
    for (long v : g.live)
        n += v;
    return n;
}

long allocations() { return g.allocations; }
uint32_t last_size() { return g.last_size; }

void fail_nth(long n, bool persistent)
{
    g.fail_at = n;
    g.persistent = persistent;
    g.injected = 0;
}

void fail_nth_tree(long n, bool persistent)
{
    g.tree_fail_at = n;
    g.tree_persistent = persistent;
    g.injected = 0;
}

void fail_nth_tree_insert(long n, bool persistent)
{
    g.insert_fail_at = n;
    g.insert_persistent = persistent;
    g.injected = 0;
}

void no_failures()
{
    g.insert_fail_at = 0;
    g.insert_persistent = false;
    g.fail_at = 0;
    g.persistent = false;
    g.tree_fail_at = 0;
    g.tree_persistent = false;
}

long tree_live() { return g.tree_live; }
long tree_allocations() { return g.tree_allocations; }

long injected() { return g.injected; }
int init_calls() { return g.init_calls; }
std::string module_name() { return g.module_name ? g.module_name : ""; }
uint32_t module_id() { return g.module_id; }
uint32_t num_names() { return g.num_names; }
std::string name(uint32_t i) { return i < 32 && g.names[i] ? g.names[i] : ""; }

}  // namespace fake_tracker
