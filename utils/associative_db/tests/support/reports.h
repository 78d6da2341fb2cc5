// The reports the library made, read back from the diagnostics history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reports {

// The history event class and subtype of every report of the library.
constexpr uint32_t kEventClass = 0x730000u;
constexpr uint32_t kSubtype = 100u;

// Texts recorded since the last clear(), oldest first.
std::vector<std::string> all();
void clear();
// all() joined by '|', for compact expectations.
std::string joined();

// True when report is the allocator's "Malloc Failure in <file>[<line>] for
// size <size>\n", line and size decimal: of any size, or of `size`.
bool malloc_failure(const std::string &report, const char *file);
bool malloc_failure(const std::string &report, const char *file, uint64_t size);

}  // namespace reports
