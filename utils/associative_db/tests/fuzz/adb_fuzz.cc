// libFuzzer entry point of the differential driver: every input is a
// sequence of public operations run against the library and the reference
// model; the first divergence aborts with what differed.
#include "adb_driver.h"

#include <cstdio>
#include <cstdlib>

namespace {

adb_driver::Stats g_stats;

void print_stats()
{
    std::fprintf(stderr, "adb_fuzz: %ld inputs, %ld operations, %ld injected allocation failures\n", g_stats.inputs,
                 g_stats.ops, g_stats.injected);
    std::fprintf(stderr,
                 "adb_fuzz: %ld injected failures of tree-layer insert blocks; %ld inputs with callback "
                 "personalities, %ld operations in them; %ld associations and %ld keys refused by trees\n",
                 g_stats.tree_injected, g_stats.persona_inputs, g_stats.persona_ops, g_stats.ast_refusals,
                 g_stats.index_refusals);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::atexit(print_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string d = adb_driver::run(data, size, &g_stats);
    if (!d.empty()) {
        std::fprintf(stderr, "adb_fuzz: divergence: %s\n", d.c_str());
        std::abort();
    }
    return 0;
}
