// Planted corruption: a database of the model's schema built by random
// public operations, one fault planted at random in the records the library
// exposes (entries, association records, tree counts, key copies and their
// bytes, peer trees, real counts, hash-table pairs), and the integrity check
// run on it: it must report the fault and not crash. The fault is then
// undone (so the database is destroyed as it was, leaking nothing) and the
// check must find the database sound again.
//
// Off in ordinary runs: the fuzzer runs it with ADB_FUZZ_PLANT set, the
// planted-corruption test with ADB_PLANTED=<iterations> (docs/testing.md).
//
// Not planted: a tree count raised past the items. The tree layer keeps no
// guarantee for the slots beyond its count (they may hold a pointer to a
// record since freed, or uninitialised bytes), so no check can tell what
// such a slot holds.
#pragma once

#include <cstdint>
#include <string>

namespace planted {

// The kinds of fault planted, for the tallies.
constexpr int kKinds = 20;
const char *kind_name(int kind);

struct Stats {
    long iterations = 0;
    long faults = 0;            // faults adb_check counted, all iterations
    long planted[kKinds] = {};  // iterations per kind of fault
};

// One iteration from `seed`: "" when adb_check reported the planted fault,
// allocated nothing, found the database sound once the fault was undone, and
// nothing tracked was left after destroy; else what went wrong, with the
// fault planted.
std::string run(uint64_t seed, Stats *stats = nullptr);

}  // namespace planted
