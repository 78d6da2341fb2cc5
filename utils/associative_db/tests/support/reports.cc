#include "reports.h"

#include <tolvar.h>

#include <cstdint>

namespace reports {

std::vector<std::string> all()
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < tolvar_hist_count(); i++) {
        uint32_t cls = 0, len = 0;
        const char *rec = static_cast<const char *>(tolvar_hist_record(i, &cls, &len));
        if (cls == 0x730000u && len >= 5 && *reinterpret_cast<const uint32_t *>(rec) == 100u)
            out.emplace_back(rec + 4);
    }
    return out;
}

void clear() { tolvar_hist_clear(); }

std::string joined()
{
    std::string s;
    for (const std::string &r : all()) {
        if (!s.empty())
            s += '|';
        s += r;
    }
    return s;
}

}  // namespace reports
