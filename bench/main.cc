// adb_bench: one workload over several engines, each run in its own child
// process; phase timings, peak memory growth and a cross-check of every
// engine's answers against the library's.
#include "engine.h"
#include "keys.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench {
namespace {

// Phase indexes are 0-based in every array while the printed labels start at 1, so index 11 is
// destroy. It is the one phase without an answer or counts, because nothing is left to ask by
// then.
constexpr int kPhases = 12;  // 1..12 below
constexpr int kChecked = 11; // phases with answers and counts
// The order must be that of the timed calls in run_engine, which store by position. These names go
// into the CSV files and mismatch messages, the labels below into the tables.
const char *const kPhaseName[kPhases] = {"insert_a",          "insert_b",          "find_a",   "walk_a",
                                         "associate",         "query_fwd",         "query_bwd", "query_fwd_inplace",
                                         "query_bwd_inplace", "update_a",          "remove_a", "destroy"};
const char *const kPhaseLabel[kPhases] = {"1 insert A",          "2 insert B",       "3 find A",
                                          "4 walk A",            "5 associate",      "6 query fwd, list",
                                          "7 query bwd, list",   "8 query fwd, in place", "9 query bwd, in place",
                                          "10 update A",         "11 remove A",      "12 destroy (ns total)"};

// Holding a factory instead of an engine lets run_engine construct the engine after the fork, so
// one engine's memory never shows in another's process.
struct EngineDef {
    const char *name;
    std::unique_ptr<Engine> (*make)();
};
const EngineDef kEngines[] = {{"adb", make_adb_engine},
                              {"floor", make_floor_engine},
                              {"glib", make_glib_engine},
                              {"std_sets", make_std_sets_engine},
                              {"std_pairs", make_std_pairs_engine},
                              {"boost_sets", make_boost_sets_engine},
                              {"boost_pairs", make_boost_pairs_engine},
                              {"sqlite", make_sqlite_engine}};
// Each name here must be in kEngines: parse() resolves this list on every start, and an unknown
// name ends the program through usage(). An engine that is only in the table runs when --engines
// names it.
constexpr const char *kAllEngines = "adb,floor,glib,std_sets,std_pairs,boost_sets,boost_pairs,sqlite";

// ---- Workload ---------------------------------------------------------------

struct Workload {
    size_t n = 0;
    std::string keys;                                  // "dense" or "sparse"
    std::vector<uint32_t> a, b;                        // insertion orders
    // The index is the position in a, not the key. With a fan-out of 4, a[2] owns targets[8] to
    // targets[11].
    std::vector<uint32_t> targets;                     // a[i] -> targets[kFanout*i + j]
    std::vector<uint32_t> a_find, a_query, a_update, a_remove;  // permutations of a
    std::vector<uint32_t> b_query;                     // permutation of b
};

// Taking v by value leaves the caller's order intact, so every permutation in make_workload starts
// from the same insertion order.
std::vector<uint32_t> shuffled(std::vector<uint32_t> v, std::mt19937_64 &rng)
{
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// The seed offset is n * 2 plus 1 for sparse keys, so no two configurations share one: N=10000
// gives 20000 dense and 20001 sparse, and N=10001 starts at 20002. All draws below come from this
// one generator, so adding or moving one changes everything drawn after it.
Workload make_workload(size_t n, const std::string &keys)
{
    // Fixed seed per configuration.
    std::mt19937_64 rng(0x5eed0000u + n * 2 + (keys == "sparse"));
    Workload w;
    w.n = n;
    w.keys = keys;
    // With dense keys a and b hold the same values 0..n-1 in different orders, so an engine has to
    // keep the two key types apart.
    w.a = key_set(n, keys == "dense", rng);
    w.b = key_set(n, keys == "dense", rng);
    w.targets = random_targets(w.b, rng);
    w.a_find = shuffled(w.a, rng);
    w.a_query = shuffled(w.a, rng);
    w.a_update = shuffled(w.a, rng);
    w.a_remove = shuffled(w.a, rng);
    w.b_query = shuffled(w.b, rng);
    return w;
}

// ---- One run in a child -------------------------------------------------------

struct RunResult {
    // Stays 0 until run_engine reaches its end, and run_in_child treats 0 as a failure. The struct
    // crosses the pipe as raw bytes, so no member may own memory or point to any.
    int done = 0;
    // Total time of each phase; summarise() and write_runs() do the division by the number of
    // operations.
    double ns[kPhases] = {};
    Answer ans[kChecked];
    Counts counts[kChecked];
    Answer left;             // backward query of every B key after removal
    uint64_t remaining = 0;  // entries left for destroy
    long mem_kib = 0;        // ru_maxrss growth, phases 1..5
    int repetition = 0;      // which repetition, and the engine's place in
    int position = 0;        // that repetition's order (0: first)
};

long maxrss_kib()
{
    // On Linux ru_maxrss is in KiB and is a high-water mark, so memory freed between two readings
    // does not lower the second one.
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Hands the free heap inherited from the parent back to the system (else the
// engine's first allocations reuse resident pages and do not show), then
// lowers the peak-RSS mark to the current RSS.
void reset_peak_rss()
{
    malloc_trim(0);
    // Writing 5 to clear_refs is how Linux resets the peak. If the file cannot be opened the old
    // mark stays, and growth below that mark does not show in mem_kib.
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

// Runs inside the child. The phases build on each other: associate needs both key types inserted,
// the queries need the associations, and remove_a must follow update_a because the expected
// removal answer is made of updated data.
RunResult run_engine(const EngineDef &def, const Workload &w)
{
    using clock = std::chrono::steady_clock;
    RunResult r;
    std::unique_ptr<Engine> e = def.make();
    const size_t n = w.n;
    // Creation comes before the reset and the first reading, so what an engine sets up while empty
    // counts neither as time nor as memory growth.
    e->create();
    reset_peak_rss();
    long rss0 = maxrss_kib();

    // Shared by all timed calls and advanced by each, so the n-th call fills slot n-1 of ns and
    // counts. The literal ans indexes below must follow the same sequence; a phase inserted in the
    // middle shifts everything after it.
    int p = 0;
    auto timed = [&](auto &&fn) {
        auto t0 = clock::now();
        fn();
        r.ns[p] = double(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count());
        // Counts are read after the clock has stopped, so their cost is not in the phase. Destroy
        // is left out because the engine's contents are gone by then.
        if (p < kChecked)
            r.counts[p] = e->counts();
        p++;
    };
    timed([&] { r.ans[0] = e->insert_a(w.a.data(), n); });
    timed([&] { r.ans[1] = e->insert_b(w.b.data(), n); });
    timed([&] { r.ans[2] = e->find_a(w.a_find.data(), n); });
    timed([&] { r.ans[3] = e->walk_a(); });
    timed([&] { r.ans[4] = e->associate(w.a.data(), n, w.targets.data()); });
    // Read between associate and the first query, so that result lists built by the queries cannot
    // raise the reported peak.
    r.mem_kib = maxrss_kib() - rss0;
    timed([&] { r.ans[5] = e->query_fwd(w.a_query.data(), n); });
    timed([&] { r.ans[6] = e->query_bwd(w.b_query.data(), n); });
    timed([&] { r.ans[7] = e->query_fwd_inplace(w.a_query.data(), n); });
    timed([&] { r.ans[8] = e->query_bwd_inplace(w.b_query.data(), n); });
    timed([&] { r.ans[9] = e->update_a(w.a_update.data(), n); });
    timed([&] { r.ans[10] = e->remove_a(w.a_remove.data(), n); });
    // An untimed extra query that does not advance p. It has to run between remove_a and destroy,
    // while the B keys still exist without their A partners.
    r.left = e->query_bwd(w.b_query.data(), n);
    // Index 10 holds the counts after remove_a. When all went as expected only the n B keys
    // remain, so N=10000 gives 10000 entries to divide the destroy time by.
    r.remaining = r.counts[10].a_size + r.counts[10].b_size;
    timed([&] { e->destroy(); });
    r.done = 1;
    return r;
}

// Moves all len bytes through read or write, going on after short transfers
// and interruptions; false on an error or end of file.
template <class Byte, class Io>
bool transfer_all(int fd, Byte *p, size_t len, Io io)
{
    // A zero length succeeds without any call. Otherwise p and len move together by what was
    // transferred, so a transfer of 100 bytes done as 60 and 40 takes two passes.
    while (len) {
        ssize_t k = io(fd, p, len);
        if (k < 0 && errno == EINTR)
            continue;
        // For read, 0 means the other end was closed before all bytes came, as when a child dies
        // early, so it counts as a failure just like an error.
        if (k <= 0)
            return false;
        p += k;
        len -= size_t(k);
    }
    return true;
}

bool write_all(int fd, const void *p, size_t len)
{
    return transfer_all(fd, static_cast<const char *>(p), len, ::write);
}

bool read_all(int fd, void *p, size_t len)
{
    return transfer_all(fd, static_cast<char *>(p), len, ::read);
}

// Runs one engine in a fresh child; false when the child failed.
bool run_in_child(const EngineDef &def, const Workload &w, RunResult &out)
{
    // The child inherits the workload through fork and needs no input; only the RunResult travels
    // back through the pipe. When this returns false, out may be partly filled and must be
    // discarded.
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        return false;
    }
    // Empties the buffers so that the child does not start with a copy of pending text, which
    // would appear twice if the child ever flushed it.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        RunResult r = run_engine(def, w);
        // _exit skips the exit handlers, static destructors and stdio flush that belong to the
        // parent's copy of the program. Status 2 tells the parent that the result could not be
        // sent.
        _exit(write_all(fds[1], &r, sizeof(r)) ? 0 : 2);
    }
    // The parent must drop its write end before reading. Otherwise the pipe would never report end
    // of file, and a child that died early would leave read_all waiting forever.
    close(fds[1]);
    // Reading comes before waitpid: a child whose result did not fit into the pipe buffer would
    // block in write, and a parent already waiting for its exit would never empty the pipe.
    bool ok = read_all(fds[0], &out, sizeof(out));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A complete result is not enough: the child must also have exited normally with status 0, so
    // one killed by a signal after writing still counts as failed.
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !out.done) {
        fprintf(stderr, "%s: child failed (status 0x%x)\n", def.name, status);
        return false;
    }
    return true;
}

// ---- Expected answers, computed independently of every engine --------------

struct Expected {
    Answer ans[kChecked];
    Counts counts[kChecked];
    Answer left;
};

// The answers of a query phase: per key of order, its list in lists (indexed
// by the key's position in pos_keys), each element with its data.
Answer list_answer(const std::vector<uint32_t> &order, const std::vector<uint32_t> &pos_keys,
                   const std::vector<std::vector<uint32_t>> &lists)
{
    // Maps a key to its index in pos_keys, and so to its list. Every key of order must occur in
    // pos_keys, since operator[] gives an absent key position 0 and thereby the first key's list.
    std::unordered_map<uint32_t, uint32_t> pos;
    pos.reserve(pos_keys.size());
    for (size_t i = 0; i < pos_keys.size(); i++)
        pos[pos_keys[i]] = uint32_t(i);
    Answer r;
    for (uint32_t k : order) {
        const std::vector<uint32_t> &l = lists[pos[k]];
        // The hash starts anew for each key and is folded with the list's length, so an empty list
        // is folded in as well, with length 0.
        ListHash h;
        for (uint32_t v : l)
            h.add(v, data_of(v));
        fold_list(r, h, l.size());
    }
    return r;
}

// Both query directions, as lists or walked in place: the same answers.
void expect_queries(const Workload &w, Expected &x)
{
    const size_t n = w.n;
    std::unordered_map<uint32_t, uint32_t> b_pos;
    b_pos.reserve(n);
    for (size_t i = 0; i < n; i++)
        b_pos[w.b[i]] = uint32_t(i);
    // fwd is indexed by position in w.a and bwd by position in w.b, matching the pos_keys passed
    // to list_answer. Each fwd list has kFanout elements; bwd lists vary in length and may be
    // empty.
    std::vector<std::vector<uint32_t>> fwd(n), bwd(n);
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < kFanout; j++) {
            // One target makes one entry in each direction. A source's targets are distinct, so no
            // list receives the same key twice.
            uint32_t t = w.targets[kFanout * i + j];
            fwd[i].push_back(t);
            bwd[b_pos[t]].push_back(w.a[i]);
        }
    // list_answer hashes elements in the order it finds them, and the random targets come in none,
    // so both sides are put into ascending key order first.
    for (auto *side : {&fwd, &bwd})
        for (auto &l : *side)
            std::sort(l.begin(), l.end());
    x.ans[5] = x.ans[7] = list_answer(w.a_query, w.a, fwd);
    x.ans[6] = x.ans[8] = list_answer(w.b_query, w.b, bwd);
    // Once all A keys are removed no B key has an association left, so the expectation is n empty
    // lists.
    x.left = list_answer(w.b_query, w.b, std::vector<std::vector<uint32_t>>(n));
}

Expected expect(const Workload &w)
{
    Expected x;
    const size_t n = w.n;
    // Unsigned sums wrap on overflow and do not depend on the order of the keys. The find, update
    // and remove phases can therefore visit A in different permutations and still be compared with
    // these totals.
    uint64_t data_sum = 0, updated_sum = 0;
    for (uint32_t k : w.a) {
        data_sum += data_of(k);
        updated_sum += updated_of(k);
    }
    x.ans[0].items = x.ans[1].items = n;
    // The third field is the error count. It is 0 in every expectation, so an engine that reports
    // even one error shows up as a mismatch.
    x.ans[2] = {data_sum, n, 0};
    // The walk is expected in ascending key order, not in insertion order, and is hashed as one
    // single list of n elements.
    std::vector<uint32_t> sorted = w.a;
    std::sort(sorted.begin(), sorted.end());
    ListHash wh;
    for (uint32_t k : sorted)
        wh.add(k, data_of(k));
    x.ans[3] = {wh.h, n, 0};
    x.ans[4].items = n;
    expect_queries(w, x);
    // update_a answers with the data it replaced, so its sum equals that of find_a. remove_a then
    // answers with the data the update stored.
    x.ans[9] = {data_sum, n, 0};
    x.ans[10] = {updated_sum, n, 0};
    // A exists alone after phase 1, both types from phase 2 to 10, and B alone after remove_a,
    // which is index 10. Values are in the order A size, A real, B size, B real.
    const Counts a_only{n, n, 0, 0}, both{n, n, n, n}, b_only{0, 0, n, n};
    x.counts[0] = a_only;
    for (int p = 1; p < 10; p++)
        x.counts[p] = both;
    x.counts[10] = b_only;
    return x;
}

std::string fmt_answer(const Answer &a)
{
    // The longest text is 76 characters, with 16 hex digits and two 20-digit numbers, so it fits
    // with its terminator.
    char buf[96];
    snprintf(buf, sizeof buf, "hash %016llx items %llu errors %llu", static_cast<unsigned long long>(a.hash),
             static_cast<unsigned long long>(a.items), static_cast<unsigned long long>(a.errors));
    return buf;
}

std::string fmt_counts(const Counts &c)
{
    // Four 20-digit numbers and the fixed text take 102 characters, which leaves room for the
    // terminator.
    char buf[128];
    snprintf(buf, sizeof buf, "A %llu (real %llu), B %llu (real %llu)", static_cast<unsigned long long>(c.a_size),
             static_cast<unsigned long long>(c.a_real), static_cast<unsigned long long>(c.b_size),
             static_cast<unsigned long long>(c.b_real));
    return buf;
}

bool same(const Answer &x, const Answer &y) { return x.hash == y.hash && x.items == y.items && x.errors == y.errors; }
bool same(const Counts &x, const Counts &y)
{
    return x.a_size == y.a_size && x.a_real == y.a_real && x.b_size == y.b_size && x.b_real == y.b_real;
}

// Compares a run against reference answers; prints every difference.
bool check(const char *what, const char *ref_name, const RunResult &r, const Answer *ans, const Counts *counts,
           const Answer &left)
{
    // A difference does not end the loop, so one pass lists every phase that deviates. Often the
    // first one explains the later ones.
    bool ok = true;
    for (int p = 0; p < kChecked; p++) {
        if (!same(r.ans[p], ans[p])) {
            printf("MISMATCH %s, phase %s: %s; %s: %s\n", what, kPhaseName[p], fmt_answer(r.ans[p]).c_str(), ref_name,
                   fmt_answer(ans[p]).c_str());
            ok = false;
        }
        if (!same(r.counts[p], counts[p])) {
            printf("MISMATCH %s, counts after %s: %s; %s: %s\n", what, kPhaseName[p], fmt_counts(r.counts[p]).c_str(),
                   ref_name, fmt_counts(counts[p]).c_str());
            ok = false;
        }
    }
    if (!same(r.left, left)) {
        printf("MISMATCH %s, associations left after removal: %s; %s: %s\n", what, fmt_answer(r.left).c_str(),
               ref_name, fmt_answer(left).c_str());
        ok = false;
    }
    return ok;
}

// ---- Reporting ----------------------------------------------------------------

double median(std::vector<double> v)
{
    // Sorts its own copy. For 3, 1, 2 the result is 2; for 1, 2, 3, 10 it is the mean of the
    // middle pair, 2.5. The vector must not be empty, since the even case reads element m - 1.
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Summary {  // medians of one engine in one configuration
    std::string engine;
    // Index 11 holds the whole destroy time and the extra index 12 the same phase per remaining
    // entry, so loops that go up to and including kPhases cover both.
    double ns_per_op[kPhases + 1] = {};  // + destroy per remaining entry
    double mem_kib = 0;
};

struct Config {
    size_t n;
    std::string keys;
    std::vector<Summary> engines;
};

std::string num(double v)
{
    char buf[32];
    // The choice is made before rounding, so 99.96 takes the second branch and prints as 100.0,
    // while 100 prints without decimals.
    if (v >= 100)
        snprintf(buf, sizeof buf, "%.0f", v);
    else
        snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string ratio(double peer, double lib)
{
    // Guards the division, for example when the library's memory growth was measured as 0.
    // Otherwise 150 against the library's 100 gives 1.50, meaning the peer needs half as much
    // again.
    if (lib <= 0)
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", peer / lib);
    return buf;
}

// Rows of one configuration's table: the header first.
std::vector<std::vector<std::string>> table_rows(const Config &c)
{
    std::vector<std::vector<std::string>> rows;
    // Stays -1 when the library was not run or all its runs failed; the table then has no ratio
    // columns at all.
    int lib = -1;
    for (size_t i = 0; i < c.engines.size(); i++)
        if (c.engines[i].engine == "adb")
            lib = int(i);
    std::vector<std::string> head{"phase (ns/op)"};
    for (const Summary &s : c.engines)
        head.push_back(s.engine);
    if (lib >= 0)
        for (size_t i = 0; i < c.engines.size(); i++)
            if (int(i) != lib)
                head.push_back(c.engines[i].engine + "/adb");
    rows.push_back(head);
    // Builds a row in the column order of the header: label, one value per engine, then the ratios
    // without the library's own. Both loops must stay in step with the header's. With adb, floor
    // and glib this makes six cells.
    auto add = [&](const std::string &label, auto value) {
        std::vector<std::string> row{label};
        for (const Summary &s : c.engines)
            row.push_back(num(value(s)));
        if (lib >= 0)
            for (size_t i = 0; i < c.engines.size(); i++)
                if (int(i) != lib)
                    row.push_back(ratio(value(c.engines[i]), value(c.engines[size_t(lib)])));
        rows.push_back(row);
    };
    for (int p = 0; p < kPhases; p++)
        add(kPhaseLabel[p], [p](const Summary &s) { return s.ns_per_op[p]; });
    add("12 destroy (ns/entry)", [](const Summary &s) { return s.ns_per_op[kPhases]; });
    add("memory, KiB (1-5)", [](const Summary &s) { return s.mem_kib; });
    return rows;
}

void print_text(FILE *f, const Config &c)
{
    fprintf(f, "\nN = %zu, %s keys\n", c.n, c.keys.c_str());
    auto rows = table_rows(c);
    // Sized from the header, which works because every row has as many cells as the header.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); i++)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : rows) {
        // The label column is left-aligned and the number columns are right-aligned with two
        // spaces between them. The star takes the width from an int argument, hence the cast.
        for (size_t i = 0; i < row.size(); i++)
            fprintf(f, i == 0 ? "%-*s" : "  %*s", int(width[i]), row[i].c_str());
        fprintf(f, "\n");
    }
}

void print_markdown(std::ostream &o, const Config &c)
{
    o << "\n### N = " << c.n << ", " << c.keys << " keys\n\n";
    auto rows = table_rows(c);
    for (size_t r = 0; r < rows.size(); r++) {
        o << "|";
        for (const auto &cell : rows[r])
            o << " " << cell << " |";
        o << "\n";
        // Markdown wants its separator line right after the header; the trailing colon
        // right-aligns the number columns.
        if (r == 0) {
            o << "|";
            for (size_t i = 0; i < rows[r].size(); i++)
                o << (i == 0 ? "---|" : "---:|");
            o << "\n";
        }
    }
}

// ---- Command line ---------------------------------------------------------------

struct Options {
    std::vector<size_t> ns{10000, 100000, 200000, 1000000};
    std::vector<std::string> keys{"dense", "sparse"};
    std::vector<const EngineDef *> engines;
    int repeat = 1;
    bool alternate = true;  // odd repetitions run the engines in reverse order
    std::string csv, markdown;
    std::string runs;  // every run's ns/op per phase, with its place in the order
    std::vector<size_t> markdown_ns;  // empty: every N
};

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    // Empty items are dropped, so "a,,b," gives a and b, and an empty string or a lone comma gives
    // an empty list, which the callers reject.
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

[[noreturn]] void usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "adb_bench: %s\n", msg);
    fprintf(stderr,
            "usage: adb_bench [--n N[,N...]] [--keys dense|sparse|both] [--repeat R]\n"
            "                 [--order alternate|fixed] [--engines NAME[,NAME...]] [--csv FILE]\n"
            "                 [--markdown FILE] [--markdown-n N[,N...]] [--runs FILE]\n"
            "engines: %s\n",
            kAllEngines);
    // Ends with status 2 for help as well as for errors, distinct from the 1 that main returns for
    // a failed check. The parsers rely on this call not returning.
    exit(2);
}

std::vector<size_t> parse_ns(const std::string &s)
{
    std::vector<size_t> out;
    for (const std::string &item : split(s)) {
        char *end;
        double v = strtod(item.c_str(), &end);  // accepts 1e6 as well
        // The lower bound keeps random_targets finite: it redraws until a source has kFanout
        // distinct keys, which a smaller set could not supply. The upper bound stays below 2^32,
        // about 4.29e9, so that n distinct 32-bit keys exist.
        if (*end || v < kFanout || v > 4e9)
            usage("bad N (at least 4: each A key has 4 distinct targets)");
        // Drops any fraction, so 10.7 runs as N=10.
        out.push_back(size_t(v));
    }
    if (out.empty())
        usage("no N given");
    return out;
}

// The engines named in a comma-separated list, in its order.
std::vector<const EngineDef *> parse_engines(const std::string &names)
{
    std::vector<const EngineDef *> out;
    for (const std::string &name : split(names)) {
        const EngineDef *found = nullptr;
        for (const EngineDef &d : kEngines)
            if (name == d.name)
                found = &d;
        if (!found)
            usage(("unknown engine " + name).c_str());
        // Points into the static table, so it stays valid for the whole run. A name given twice is
        // kept twice and its engine runs once for each mention.
        out.push_back(found);
    }
    if (out.empty())
        usage("no engine given");
    return out;
}

std::vector<std::string> parse_keys(const std::string &v)
{
    if (v == "both")
        return {"dense", "sparse"};
    if (v != "dense" && v != "sparse")
        usage("--keys takes dense, sparse or both");
    return {v};
}

int parse_repeat(const std::string &v)
{
    // atoi yields 0 for text that does not start with a number, so such a value is refused by the
    // same test as 0.
    int r = atoi(v.c_str());
    if (r < 1)
        usage("--repeat must be at least 1");
    return r;
}

bool parse_alternate(const std::string &v)
{
    if (v != "fixed" && v != "alternate")
        usage("--order takes fixed or alternate");
    return v == "alternate";
}

// Applies option a to o, taking its value from value(); false if a is
// no option.
template <class Value>
bool parse_option(Options &o, const std::string &a, Value value)
{
    // value() consumes the next argument, so it is called only inside the branch that matched; an
    // unknown option leaves its successor untouched. When an option is repeated, the last one
    // wins.
    if (a == "--n")
        o.ns = parse_ns(value());
    else if (a == "--keys")
        o.keys = parse_keys(value());
    else if (a == "--repeat")
        o.repeat = parse_repeat(value());
    else if (a == "--order")
        o.alternate = parse_alternate(value());
    else if (a == "--engines")
        o.engines = parse_engines(value());
    else if (a == "--csv")
        o.csv = value();
    else if (a == "--markdown")
        o.markdown = value();
    else if (a == "--runs")
        o.runs = value();
    else if (a == "--markdown-n")
        o.markdown_ns = parse_ns(value());
    else
        return false;
    return true;
}

Options parse(int argc, char **argv)
{
    Options o;
    // The default is set before the arguments are read, so --engines replaces the full list
    // instead of adding to it.
    o.engines = parse_engines(kAllEngines);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Captures i by reference and steps it past the value, which keeps the loop from reading
        // the value as an option of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "-h" || a == "--help")
            usage(nullptr);
        if (!parse_option(o, a, value))
            usage(("unknown option " + a).c_str());
    }
    return o;
}

// ---- Steps of a run ------------------------------------------------------------

// runs[e][r]: the results of engine e, repetition r (failed runs left out).
using Runs = std::vector<std::vector<RunResult>>;

// Runs every engine opt.repeat times over w, engines interleaved within each
// repetition, each in a child of its own; false if a run failed.
bool run_all(const Options &opt, const Workload &w, size_t n, const std::string &keys, Runs &runs)
{
    bool ok = true;
    runs.assign(opt.engines.size(), {});
    // With three engines, repetition 0 runs them as 0, 1, 2 and repetition 1 as 2, 1, 0. Slow
    // drift of the machine is thus spread over the engines instead of always hitting the same one.
    const size_t ne = opt.engines.size();
    for (int r = 0; r < opt.repeat; r++)
        for (size_t i = 0; i < ne; i++) {
            // Alternating, each engine runs as often first as last.
            size_t e = opt.alternate && r % 2 ? ne - 1 - i : i;
            RunResult res;
            fprintf(stderr, "N=%zu %s %s run %d/%d ...", n, keys.c_str(), opt.engines[e]->name, r + 1, opt.repeat);
            if (!run_in_child(*opt.engines[e], w, res)) {
                ok = false;
                // The remaining runs still go ahead, and the failed one leaves no placeholder in
                // runs[e].
                continue;
            }
            // Recorded here because the index within runs[e] no longer equals the repetition once
            // an earlier run has failed. The position is the place in this repetition's order, not
            // the engine's index e.
            res.repetition = r;
            res.position = int(i);
            double total = 0;
            for (double t : res.ns)
                total += t;
            fprintf(stderr, " %.2f s\n", total / 1e9);
            runs[e].push_back(res);
        }
    return ok;
}

// Cross-check: the library against the independent expectations, every
// engine against the library (or the first engine).
bool cross_check(const Options &opt, const Expected &x, const Runs &runs, size_t n, const std::string &keys)
{
    // Falls back to the first engine when the library is not among those chosen.
    size_t ref = 0;
    for (size_t e = 0; e < opt.engines.size(); e++)
        if (std::string(opt.engines[e]->name) == "adb")
            ref = e;
    const char *ref_name = opt.engines[ref]->name;
    char what[128];
    bool ok = true;
    // Without a reference run there is nothing to compare with. All its repetitions have failed in
    // that case, so run_all has already returned false and main still reports failure.
    if (runs[ref].empty())
        return ok;
    const RunResult &base = runs[ref][0];
    snprintf(what, sizeof what, "N=%zu %s %s", n, keys.c_str(), ref_name);
    // The operands of &= are both evaluated, so each check runs and prints its differences even
    // after an earlier one has failed.
    ok &= check(what, "expected", base, x.ans, x.counts, x.left);
    for (size_t e = 0; e < opt.engines.size(); e++)
        for (size_t r = 0; r < runs[e].size(); r++) {
            // Skips only the base run itself; later repetitions of the reference engine are
            // compared with its first one.
            if (e == ref && r == 0)
                continue;
            snprintf(what, sizeof what, "N=%zu %s %s run %zu", n, keys.c_str(), opt.engines[e]->name, r + 1);
            ok &= check(what, ref_name, runs[e][r], base.ans, base.counts, base.left);
        }
    return ok;
}

// The medians of every engine that ran in one configuration.
Config summarise(const Options &opt, const Runs &runs, size_t n, const std::string &keys)
{
    Config c{n, keys, {}};
    for (size_t e = 0; e < opt.engines.size(); e++) {
        // An engine without a successful run gets no column, and median() never sees an empty
        // vector.
        if (runs[e].empty())
            continue;
        Summary s;
        s.engine = opt.engines[e]->name;
        for (int p = 0; p < kPhases; p++) {
            std::vector<double> v;
            for (const RunResult &rr : runs[e])
                v.push_back(rr.ns[p]);
            // Destroy keeps its total, the other phases are divided by n: a median of 2,000,000 ns
            // at N=10000 becomes 200 ns/op.
            s.ns_per_op[p] = median(v) / (p == kPhases - 1 ? 1.0 : double(n));
        }
        std::vector<double> per_entry, mem;
        for (const RunResult &rr : runs[e]) {
            // Divides within each run before taking the median, since each run has its own
            // remaining count. The lower limit of 1 avoids a division by zero when an engine
            // reports nothing left.
            per_entry.push_back(rr.ns[kPhases - 1] / double(std::max<uint64_t>(rr.remaining, 1)));
            mem.push_back(double(rr.mem_kib));
        }
        s.ns_per_op[kPhases] = median(per_entry);
        s.mem_kib = median(mem);
        c.engines.push_back(s);
    }
    return c;
}

// results.csv: one row per (N, keys, engine, phase). ratio_to_adb: the
// engine's ns/op over the library's in the same configuration (floor/adb,
// glib/adb, ...); empty without the library.
void write_csv(const std::string &path, const std::vector<Config> &configs)
{
    std::ofstream f(path);
    f << "N,keys,engine,phase,ns_per_op,mem_kib,ratio_to_adb\n";
    for (const Config &c : configs) {
        // Stays null when the library has no summary in this configuration, which leaves the ratio
        // column empty.
        const Summary *lib = nullptr;
        for (const Summary &s : c.engines)
            if (s.engine == "adb")
                lib = &s;
        for (const Summary &s : c.engines)
            for (int p = 0; p <= kPhases; p++) {
                // The last p is one past the end of kPhaseName, hence the literal name for it. The
                // memory figure belongs to the engine and is repeated on each of its rows.
                f << c.n << "," << c.keys << "," << s.engine << ","
                  << (p < kPhases ? kPhaseName[p] : "destroy_per_entry") << "," << s.ns_per_op[p] << ","
                  << s.mem_kib << ",";
                if (lib && lib->ns_per_op[p] > 0)
                    f << s.ns_per_op[p] / lib->ns_per_op[p];
                f << "\n";
            }
    }
    // A stream keeps its failed state, so this one test also catches a failed open. It only warns;
    // the exit status does not change.
    if (!f)
        fprintf(stderr, "adb_bench: cannot write %s\n", path.c_str());
}

// Every run of one configuration, one row per phase, with the run's
// repetition and its place in that repetition's order: the rows to tell
// what an engine's place in the order does to its times.
void write_runs(std::ofstream &f, const Options &opt, const Runs &runs, size_t n, const std::string &keys)
{
    // The fields must keep the order of the header line that main writes when it opens the file.
    for (size_t e = 0; e < runs.size(); e++)
        for (const RunResult &r : runs[e])
            for (int p = 0; p < kPhases; p++)
                f << n << "," << keys << "," << opt.engines[e]->name << "," << r.repetition << "," << r.position
                  << "," << kPhaseName[p] << "," << r.ns[p] / (p == kPhases - 1 ? 1.0 : double(n)) << "\n";
}

// The markdown tables of the configurations whose N is among ns (every N
// when ns is empty).
void write_markdown(const std::string &path, const std::vector<Config> &configs, const std::vector<size_t> &ns)
{
    std::ofstream f(path);
    for (const Config &c : configs)
        if (ns.empty() || std::find(ns.begin(), ns.end(), c.n) != ns.end())
            print_markdown(f, c);
    if (!f)
        fprintf(stderr, "adb_bench: cannot write %s\n", path.c_str());
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv)
{
    using namespace bench;
    Options opt = parse(argc, argv);
    std::vector<Config> configs;
    bool all_ok = true;
    std::ofstream runs_file;
    if (!opt.runs.empty()) {
        // Opened once before the measurements and shared by all configurations, whose rows are
        // appended as each one finishes.
        runs_file.open(opt.runs);
        runs_file << "N,keys,engine,repetition,position,phase,ns_per_op\n";
    }

    for (size_t n : opt.ns)
        for (const std::string &keys : opt.keys) {
            // Built once in the parent, so every child starts from the identical keys and orders,
            // and preparing them costs no engine any time.
            Workload w = make_workload(n, keys);
            Expected x = expect(w);
            Runs runs;
            all_ok &= run_all(opt, w, n, keys, runs);
            // Runs even when run_all reported a failed child, so the runs that did succeed are
            // still checked.
            all_ok &= cross_check(opt, x, runs, n, keys);
            if (runs_file.is_open())
                write_runs(runs_file, opt, runs, n, keys);
            Config c = summarise(opt, runs, n, keys);
            print_text(stdout, c);
            // Makes each table visible as soon as its configuration is done, even when stdout is a
            // file or a pipe.
            fflush(stdout);
            configs.push_back(c);
        }

    printf("\nns/op: median phase time / operations (N per phase; destroy: 1). Ratios: peer/adb, >= 1.0 means the "
           "library is faster; floor/adb below 1.0 is cost the library adds over its own design. Memory: ru_maxrss "
           "growth (a high-water mark) from before phase 1 to the end of phase 5.\n");

    if (!opt.csv.empty())
        write_csv(opt.csv, configs);
    if (!opt.markdown.empty())
        write_markdown(opt.markdown, configs, opt.markdown_ns);

    // False after a failed child as well as after a mismatch. The tables and files have been
    // written by now in either case, so a script should look at the exit status.
    if (!all_ok) {
        printf("\nCROSS-CHECK FAILED\n");
        return 1;
    }
    printf("\nAll cross-checks passed.\n");
    return 0;
}
