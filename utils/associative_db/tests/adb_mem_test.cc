// Memory accounting with a full tracker in the host.
#include "fixture.h"

#include <tolvar.h>

#include <cstring>
#include <string>

namespace {

// Checks that tracked allocations reach the host's tracker with the right size and type, that
// memory type names convert both ways, and that a failed call leaves a readable history record.
// The tracker's counters outlive a single allocation, so the tests compare them before and after a
// call. The history is cleared before it is read.
TEST(Tracker, BoundAtLoadWithTheModuleAndItsTypeNames)
{
    EXPECT_EQ(adb_mem_init_done, 1);
    EXPECT_EQ(use_mtrack, 1);
    EXPECT_EQ(fake_tracker::init_calls(), 1);
    EXPECT_EQ(fake_tracker::module_name(), "Associative_db library");
    EXPECT_EQ(fake_tracker::module_id(), 175u);
    // Stops here on a mismatch, since name(13) below needs all 14 entries; ADB_MEM_MAX, value 14,
    // is not among them.
    ASSERT_EQ(fake_tracker::num_names(), 14u);
    EXPECT_EQ(fake_tracker::name(0), "ADB_MEM_NONE");
    EXPECT_EQ(fake_tracker::name(13), "ADB_MEM_adb_tree_t");
    EXPECT_EQ(adb_dbg_file, stdout);
}

TEST(Tracker, BlocksArePaddedAndAccountedByType)
{
    struct {
        // Expected padding is the size rounded down to a multiple of 4, plus 8: 5 becomes 4 + 8 =
        // 12.
        uint32_t size, padded;
    } cases[] = {{36, 44}, {0, 8}, {1, 8}, {3, 8}, {4, 12}, {5, 12}};
    for (auto c : cases) {
        long before = fake_tracker::live(ADB_MEM_adb_data_t);
        void *p = mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_adb_data_t, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(fake_tracker::last_size(), c.padded) << c.size;
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_data_t), before + 1);
        mtrack_free(p);
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_data_t), before);
    }
}

TEST(Tracker, RefusesSizesWhosePaddingOverflows)
{
    long asked = fake_tracker::allocations();
    // Adding 8 to 0xfffffff8 wraps to 0 in 32 bits.
    EXPECT_EQ(mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_void, 0xfffffff8u), nullptr);
    // An unchanged count shows the request was refused before reaching the tracker.
    EXPECT_EQ(fake_tracker::allocations(), asked);
}

TEST(MemTypeNames, FindByValue)
{
    struct {
        uint32_t value;
        const char *name;
    } cases[] = {{0, "ADB_MEM_NONE"}, {5, "ADB_MEM_adb_key_val_t"}, {13, "ADB_MEM_adb_tree_t"}, {14, "ADB_MEM_MAX"}};
    for (auto c : cases)
        EXPECT_STREQ(__adb_mem_type_t_find(c.value), c.name);
    EXPECT_EQ(__adb_mem_type_t_find(15), nullptr);
}

TEST(MemTypeNames, FindByNameIgnoringCase)
{
    // ADB_MEM_adb_t is also a prefix of ADB_MEM_adb_tree_t, so whole names must match; an unknown
    // name yields ADB_MEM_NONE.
    struct {
        const char *name;
        adb_mem_type_t value;
    } cases[] = {{"adb_mem_adb_tree_t", ADB_MEM_adb_tree_t},
                 {"ADB_MEM_MAX", ADB_MEM_MAX},
                 {"ADB_MEM_adb_t", ADB_MEM_adb_t},
                 {"ADB_MEM_nothing", ADB_MEM_NONE},
                 {"", ADB_MEM_NONE}};
    for (auto c : cases)
        EXPECT_EQ(__adb_mem_type_t_str2enum(c.name), c.value) << c.name;
}

// Each report is one history event of the report class: the subtype word
// followed by the text and its terminator.
TEST(Diagnostics, ReportIsOneHistoryRecordWithSubtypeAndText)
{
    tolvar_hist_clear();
    EXPECT_EQ(adb_new(0, nullptr), nullptr);
    ASSERT_EQ(tolvar_hist_count(), 1u);
    uint32_t cls = 0, len = 0;
    const char *rec = static_cast<const char *>(tolvar_hist_record(0, &cls, &len));
    EXPECT_EQ(cls, reports::kEventClass);
    // 11 characters, plus 4 subtype bytes and the terminator, give 16.
    EXPECT_EQ(len, std::strlen("argc == 0!\n") + 5);
    uint32_t subtype;
    // Copied out because a char pointer does not promise uint32_t alignment.
    std::memcpy(&subtype, rec, 4);
    EXPECT_EQ(subtype, reports::kSubtype);
    EXPECT_STREQ(rec + 4, "argc == 0!\n");
}

}  // namespace
