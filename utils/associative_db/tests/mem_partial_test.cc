// A host that offers only the first five tracker entry points: its init is
// called, but the library keeps to malloc and binds nothing after the gap.
#include "adb.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
int init_calls;   // constant-initialised: the library calls in at load time
long allocs_seen;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void mtrack_int_init(const char *, uint32_t, const char **, uint32_t)
{
    init_calls++;
}
__attribute__((visibility("default"))) void mtrack_int_uninit(uint32_t) {}
__attribute__((visibility("default"))) void *mtrack_int_alloc(uint32_t, uint32_t, uint32_t, uint32_t)
{
    allocs_seen++;
    return nullptr;
}
__attribute__((visibility("default"))) void *mtrack_int_realloc(void *, uint32_t, uint32_t) { return nullptr; }
__attribute__((visibility("default"))) void mtrack_int_free(void *, uint32_t) {}
}

namespace {

TEST(PartialTracker, InitCalledOnceButNothingRouted)
{
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(use_mtrack, 0);
    EXPECT_NE(mtrack_init_fn, nullptr);
    EXPECT_NE(mtrack_free_fn, nullptr);
    EXPECT_EQ(mtrack_ignr_alloc_abrt_fn, nullptr);
    EXPECT_EQ(mtrack_print_stats_fn, nullptr);
    EXPECT_EQ(mtrack_print_stats_uuid_fn, nullptr);
    EXPECT_EQ(mtrack_cli_print_stats_uuid_fn, nullptr);

    void *p = mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_adb_t, 16);
    ASSERT_NE(p, nullptr);
    mtrack_free(p);
    EXPECT_EQ(allocs_seen, 0);
}

}  // namespace
