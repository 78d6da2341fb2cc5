// A memory tracker for test hosts. Its entry points are exported from the
// test executable, so the library binds them when it loads; it accounts every
// block by memory type and can fail chosen allocations. It is the tree
// layer's allocator too (avl_set_allocator): it counts the trees' blocks and
// can fail the making of a tree.
#pragma once

#include "adb.h"

#include <cstdint>
#include <string>

namespace fake_tracker {

// Live blocks of one memory type, or of all types.
long live(uint32_t mem_type);
long live_total();
// Bytes of the live blocks of one memory type, as the library asked for them.
uint64_t live_bytes(uint32_t mem_type);
// Allocations asked for since the process started.
long allocations();
// Padded size of the last block asked for.
uint32_t last_size();

// Makes the nth allocation from now fail (1 = the next one); with
// `persistent`, every allocation from then on fails too.
void fail_nth(long n, bool persistent = false);
// Makes the nth tree header from now fail (avl_create returns NULL); with
// `persistent`, every one from then on. Tracked allocations are not failed.
void fail_nth_tree(long n, bool persistent = false);
// Makes the nth block the tree layer asks for an insert (AVL_BLOCK_INSERT:
// slot block, bookkeeping, node, slab) from now fail, so that avl_insert
// returns AVL_INSERT_NOMEM; with `persistent`, every one from then on.
void fail_nth_tree_insert(long n, bool persistent = false);
void no_failures();
// Allocations failed on purpose since the last fail_nth or fail_nth_tree.
long injected();
// Live blocks of the tree layer (headers, slot blocks, nodes, ...).
long tree_live();
// Blocks the tree layer asked for since the process started.
long tree_allocations();

// What mtrack_int_init was called with.
int init_calls();
std::string module_name();
uint32_t module_id();
uint32_t num_names();
std::string name(uint32_t i);

}  // namespace fake_tracker

// Runs op(n) with the nth allocation inside it failing, for n = 1, 2, ...
// until a run completes with no failure injected (the last run, which must
// succeed). op returns true when the run ended in success.
template <class Op>
long for_each_allocation_failure(Op op)
{
    long n = 1;
    for (;; n++) {
        fake_tracker::fail_nth(n);
        bool ok = op(n);
        bool hit = fake_tracker::injected() > 0;
        fake_tracker::no_failures();
        if (!hit) {
            if (!ok)
                return -n;  // the clean run failed
            return n - 1;   // allocations that were failed in turn
        }
    }
}
