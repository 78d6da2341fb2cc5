// A host without a memory tracker: the library falls back to malloc.
#include "adb.h"

#include <gtest/gtest.h>

#include <malloc.h>

namespace {

TEST(NoTracker, FallsBackToMallocWithPadding)
{
    EXPECT_EQ(adb_mem_init_done, 1);
    EXPECT_EQ(use_mtrack, 0);
    EXPECT_EQ(mtrack_init_fn, nullptr);
    EXPECT_EQ(adb_dbg_file, stdout);
    void *p = mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_adb_data_t, 36);
    ASSERT_NE(p, nullptr);
    // 44 is the 36 bytes asked for plus 8 of padding; malloc may round up, hence at least.
    EXPECT_GE(malloc_usable_size(p), 44u);
    mtrack_free(p);
}

// Has no expectations: it passes when every call returns without a crash.
TEST(NoTracker, PassThroughsDoNothing)
{
    mtrack_uninit(1);
    mtrack_ignore_alloc_abort(1);
    mtrack_print_stats(1, 2);
    mtrack_print_stats_uuid(1, 2, 3);
    mtrack_cli_print_stats_uuid(1, 2, 3);
    mtrack_cli_print_stats(1, 3);
}

TEST(NoTracker, RefusesSizesWhosePaddingOverflows)
{
    // With 8 bytes of padding, 0xfffffff8 wraps to 0 in 32 bits.
    EXPECT_EQ(mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_void, 0xfffffff8u), nullptr);
    void *p = mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_void, 0);
    ASSERT_NE(p, nullptr);
    // The refused resize leaves p allocated, so the next call can still grow it.
    EXPECT_EQ(mtrack_realloc(p, 0xffffffffu), nullptr);
    p = mtrack_realloc(p, 100);
    ASSERT_NE(p, nullptr);
    mtrack_free(p);
}

}  // namespace
