// libFuzzer entry point of the differential driver: every input is a
// sequence of public operations run against the library and the reference
// model; the first divergence aborts with what differed.
//
// With ADB_FUZZ_PLANT set in the environment it runs planted corruption
// instead (model/corrupt.h): each input seeds a database with one fault
// planted, which adb_check must report without crashing.
#include "adb_driver.h"
#include "corrupt.h"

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

/* ---- Planted corruption ---------------------------------------------------- */

bool g_plant = false;
planted::Stats g_plant_stats;

void print_plant_stats()
{
    long n = 0;
    for (long p : g_plant_stats.planted)
        n += p;
    std::fprintf(stderr, "adb_fuzz: %ld planted-corruption iterations, %ld faults planted\n",
                 g_plant_stats.iterations, n);
}

int plant_one(const uint8_t *data, size_t size)
{
    uint64_t seed = 1469598103934665603u;  // FNV-1a of the input
    for (size_t i = 0; i < size; i++)
        seed = (seed ^ data[i]) * 1099511628211u;
    std::string d = planted::run(seed, &g_plant_stats);
    if (!d.empty()) {
        std::fprintf(stderr, "adb_fuzz: planted corruption: %s\n", d.c_str());
        std::abort();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_plant = std::getenv("ADB_FUZZ_PLANT") != nullptr;
    std::atexit(g_plant ? print_plant_stats : print_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_plant)
        return plant_one(data, size);
    std::string d = adb_driver::run(data, size, &g_stats);
    if (!d.empty()) {
        std::fprintf(stderr, "adb_fuzz: divergence: %s\n", d.c_str());
        std::abort();
    }
    return 0;
}
