// History ring of the diagnostics layer: order, wrap-around and cut records.
#include "tolvar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string text_at(uint32_t i)
{
    return static_cast<const char *>(tolvar_hist_record(i, nullptr, nullptr));
}

TEST(History, KeepsEventsOldestFirst)
{
    tolvar_hist_clear();
    tolvar_hist_event(7, 2, "a");
    tolvar_hist_event(8, 2, "b");
    ASSERT_EQ(tolvar_hist_count(), 2u);
    uint32_t cls = 0, len = 0;
    ASSERT_NE(tolvar_hist_record(1, &cls, &len), nullptr);
    EXPECT_EQ(cls, 8u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(text_at(0), "a");
    EXPECT_EQ(tolvar_hist_record(2, nullptr, nullptr), nullptr);
}

TEST(History, DropsOldestWhenFull)
{
    tolvar_hist_clear();
    for (int i = 0; i < TOLVAR_HIST_DEPTH + 3; i++) {
        std::string t = std::to_string(i);
        tolvar_hist_event(1, t.size() + 1, t.c_str());
    }
    ASSERT_EQ(tolvar_hist_count(), uint32_t(TOLVAR_HIST_DEPTH));
    EXPECT_EQ(text_at(0), "3");
    EXPECT_EQ(text_at(TOLVAR_HIST_DEPTH - 1), std::to_string(TOLVAR_HIST_DEPTH + 2));
}

TEST(History, CutsLongRecordsAndKeepsThemTerminated)
{
    tolvar_hist_clear();
    std::string big(2 * TOLVAR_HIST_RECORD_MAX, 'x');
    tolvar_hist_event(1, big.size(), big.data());
    uint32_t len = 0;
    const char *r = static_cast<const char *>(tolvar_hist_record(0, nullptr, &len));
    EXPECT_EQ(len, uint32_t(TOLVAR_HIST_RECORD_MAX));
    EXPECT_EQ(std::strlen(r), size_t(TOLVAR_HIST_RECORD_MAX));
}

TEST(Checks, RecordEverySubtype)
{
    EXPECT_EQ(tolvar_hist_event_subtype_check(0x730000, 100), 0);
}

}  // namespace
