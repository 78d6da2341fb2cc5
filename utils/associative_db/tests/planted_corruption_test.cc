// Planted corruption (model/corrupt.h), off in ordinary runs:
// ADB_PLANTED=<iterations> runs that many, from seeds 1, 2, ..., and prints
// how many of each kind of fault were planted.
#include "corrupt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(PlantedCorruption, EveryPlantedFaultIsReportedNotCrashedOn)
{
    const char *n = std::getenv("ADB_PLANTED");
    const long iterations = n ? std::atol(n) : 0;
    if (iterations <= 0)
        GTEST_SKIP() << "set ADB_PLANTED=<iterations> to plant faults";
    planted::Stats stats;
    for (long i = 1; i <= iterations; i++) {
        const std::string d = planted::run(uint64_t(i), &stats);
        ASSERT_EQ(d, "") << "seed " << i;
    }
    long planted = 0;
    for (int k = 0; k < planted::kKinds; k++) {
        std::printf("  %-24s %ld\n", planted::kind_name(k), stats.planted[k]);
        planted += stats.planted[k];
    }
    std::printf("%ld iterations, %ld faults planted, %ld faults counted by adb_check\n", stats.iterations, planted,
                stats.faults);
    EXPECT_EQ(stats.iterations, iterations);
}

}  // namespace
