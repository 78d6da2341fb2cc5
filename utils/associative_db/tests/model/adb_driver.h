// The differential driver: decodes a byte string into public operations on
// the schema of adb_model.h, runs each against the library and the model, and
// stops at the first divergence. Shared by the libFuzzer target and the
// seeded replay in the test suite.
//
// The host must be the fake tracker's (its entry points exported), so that
// allocation failures can be injected and live blocks counted.
#pragma once

#include "adb.h"
#include "adb_model.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace adb_driver {

struct Stats {
    long inputs = 0;
    long ops = 0;       // operations run on both sides
    long injected = 0;  // allocations failed on purpose
    long persona_inputs = 0;  // inputs whose types had callback personalities
    long persona_ops = 0;     // operations run in them
    long tree_injected = 0;   // of injected, blocks of the tree layer for an insert
    long ast_refusals = 0;    // associations an association tree refused (agreed by the model)
    long index_refusals = 0;  // keys a type's tree refused (agreed by the model)
};

// Runs one input from a fresh database. An input whose last byte has its
// top bit set gives the types callback personalities (model::Persona), from
// its last two bytes; the others run with the normal callbacks. Returns "" when library and model
// agreed on every operation and nothing tracked was left after destroy;
// otherwise what diverged, with the operations that led there.
std::string run(const uint8_t *data, size_t size, Stats *stats = nullptr);

// The library's database of the model's schema, or NULL.
adb_t *new_db();

// What differs between the library's observable state and the model's, or
// "": the integrity check, the statistics, counts, the ordered walk of every tree type, every entry's data and
// both directions of its associations, and the tracked blocks beyond
// `baseline` (what was live before the database was made).
std::string compare_state(adb_t *db, const model::Db &m, long baseline);

// What adb_check says of a database that must be sound, or "": its faults
// with their reports, or a report or an allocation it made anyway.
std::string check_database(const adb_t *db);

// What differs between adb_get_stats records (one per type of the schema)
// and the model's counts, or "".
std::string compare_stats(const adb_type_stats_t *st, const model::Db &m);

// What differs between a key-list block and the model's, or "". hdr_key is
// the queried key pointer (all_types 1); caller the queried list (all_types 0).
std::string compare_lists(const adb_key_lists_t *b, const model::Lists &l, const void *hdr_key,
                          const adb_key_vals_t *caller);

}  // namespace adb_driver
