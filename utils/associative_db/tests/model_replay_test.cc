// The differential driver replayed deterministically: seeded inputs and the
// committed corpus, each checked against the reference model operation by
// operation, with nothing tracked left after each input.
#include "adb_driver.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes two lower-case digits per byte, high half first, so the byte 0x0a comes out as "0a" and a
// printed input can be turned back into its exact bytes.
std::string hex(const std::vector<uint8_t> &in)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : in) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(ModelReplay, SeededInputsAgreeWithTheModel)
{
    constexpr int kInputs = 120;
    std::mt19937 rng(20261225);
    adb_driver::Stats stats;
    for (int i = 0; i < kInputs; i++) {
        std::vector<uint8_t> in(64 + rng() % 8000);
        for (uint8_t &b : in)
            b = uint8_t(rng());
        std::string d = adb_driver::run(in.data(), in.size(), &stats);
        ASSERT_EQ(d, "") << "input " << i << ": " << hex(in);
    }
    std::printf("replayed %ld inputs, %ld operations, %ld injected allocation failures (%ld of tree-layer insert "
                "blocks); %ld inputs with callback personalities, %ld operations in them, %ld associations and %ld "
                "keys refused by trees\n",
                stats.inputs, stats.ops, stats.injected, stats.tree_injected, stats.persona_inputs, stats.persona_ops,
                stats.ast_refusals, stats.index_refusals);
    EXPECT_EQ(stats.inputs, kInputs);
    // The seams are met, not only passed by: failed tree-layer insert
    // blocks, and refusals of both kinds that the model predicted.
    EXPECT_GT(stats.tree_injected, 0);
    EXPECT_GT(stats.ast_refusals, 0);
    EXPECT_GT(stats.index_refusals, 0);
}

TEST(ModelReplay, CorpusAgreesWithTheModel)
{
    DIR *dir = opendir(ADB_FUZZ_CORPUS);
    ASSERT_NE(dir, nullptr) << ADB_FUZZ_CORPUS;
    std::vector<std::string> names;
    // Skipping names with a leading dot drops "." and "..", which readdir also returns.
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(dir);
    // Without this, an empty directory would pass with nothing checked.
    ASSERT_FALSE(names.empty());
    adb_driver::Stats stats;
    for (const std::string &n : names) {
        std::ifstream f(std::string(ADB_FUZZ_CORPUS) + "/" + n, std::ios::binary);
        std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Unlike the seeded loop, a disagreement here does not stop the replay, so one run names
        // every failing file.
        EXPECT_EQ(adb_driver::run(in.data(), in.size(), &stats), "") << n;
    }
    std::printf("replayed %zu corpus inputs, %ld operations\n", names.size(), stats.ops);
}

}  // namespace
