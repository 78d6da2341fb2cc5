/*
 * Turns the diagnostics history into strings and matches them against the allocation failure
 * format. all() rereads the history on each call, so its result changes as soon as clear() runs.
 * Both malloc_failure overloads parse through failure_size and differ only in how they judge the
 * size text.
 */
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
        // A record is a 4-byte subtype followed by text that ends in a NUL; the length test comes
        // first so that the subtype is there to read.
        if (cls == kEventClass && len >= 5 && *reinterpret_cast<const uint32_t *>(rec) == kSubtype)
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

namespace {

// The <size> text of a failure report from file, or false when the rest of
// the report does not match.
bool failure_size(const std::string &report, const char *file, std::string *size)
{
    const std::string head = std::string("Malloc Failure in ") + file + "[";
    const std::string mid = "] for size ";
    if (report.compare(0, head.size(), head) != 0 || report.empty() || report.back() != '\n')
        return false;
    // <line>: one digit or more, then mid.
    size_t at = report.find_first_not_of("0123456789", head.size());
    // The first test rejects a missing line number; the second must precede compare, which throws
    // on a position past the end.
    if (at == head.size() || at == std::string::npos || report.compare(at, mid.size(), mid) != 0)
        return false;
    at += mid.size();
    if (at >= report.size())
        return false;
    *size = report.substr(at, report.size() - 1 - at);
    return true;
}

}  // namespace

bool malloc_failure(const std::string &report, const char *file)
{
    std::string size;
    // Empty text contains no non-digit either, so it needs its own test.
    return failure_size(report, file, &size) && !size.empty() &&
           size.find_first_not_of("0123456789") == std::string::npos;
}

bool malloc_failure(const std::string &report, const char *file, uint64_t size)
{
    std::string text;
    // Compared as text, so "048" does not match 48.
    return failure_size(report, file, &text) && text == std::to_string(size);
}

}  // namespace reports
