// The reports the library made, read back from the diagnostics history.
#pragma once

#include <string>
#include <vector>

namespace reports {

// Texts recorded since the last clear(), oldest first.
std::vector<std::string> all();
void clear();
// all() joined by '|', for compact expectations.
std::string joined();

}  // namespace reports
