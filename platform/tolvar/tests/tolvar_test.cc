// History ring of the diagnostics layer: order, wrap-around and cut records,
// and events recorded by several threads at once.
#include "tolvar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// Threads that record at once, and have exited when the history is read:
// every event is there, whole, and each thread's come in its order. Each
// record is "<thread> <seq> " padded with its thread's letter to a length
// that varies, so a torn or mixed record shows.
TEST(History, KeepsTheEventsOfConcurrentThreadsWholeAndInOrder)
{
    constexpr int kThreads = 8, kEach = TOLVAR_HIST_DEPTH / kThreads;
    tolvar_hist_clear();
    auto text = [](int t, int seq) {
        std::string s = std::to_string(t) + " " + std::to_string(seq) + " ";
        return s + std::string(size_t(seq % 7 * 9), char('a' + t));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &text] {
            for (int seq = 0; seq < kEach; seq++) {
                std::string s = text(t, seq);
                tolvar_hist_event(uint32_t(t), uint32_t(s.size() + 1), s.c_str());
            }
        });
    for (std::thread &th : threads)
        th.join();

    ASSERT_EQ(tolvar_hist_count(), uint32_t(kThreads * kEach));
    int next[kThreads] = {};
    for (uint32_t i = 0; i < tolvar_hist_count(); i++) {
        uint32_t cls = 0, len = 0;
        const char *r = static_cast<const char *>(tolvar_hist_record(i, &cls, &len));
        int t = -1, seq = -1;
        ASSERT_EQ(std::sscanf(r, "%d %d", &t, &seq), 2) << r;
        ASSERT_TRUE(t >= 0 && t < kThreads && uint32_t(t) == cls) << r;
        EXPECT_EQ(seq, next[t]++) << "thread " << t;
        EXPECT_EQ(r, text(t, seq));
        EXPECT_EQ(len, text(t, seq).size() + 1);
    }
}

TEST(Checks, RecordEverySubtype)
{
    EXPECT_EQ(tolvar_hist_event_subtype_check(0x730000, 100), 0);
}

}  // namespace
