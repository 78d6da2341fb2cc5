// Eight threads, each with a database of its own, run every family of
// operations at once: inserts, finds, refused calls that report, associations
// in both directions, association queries, the ordered walk, export and
// import (whole and in chunks), removals with and without the entries
// pointing back, and teardown. Nothing is shared between the databases, so
// the only shared state is the diagnostics layer's history and print level:
// every report of every thread must be in the history, each thread's in its
// own order. Under ThreadSanitizer any race fails the run.
//
// No call there renders a key (the fixture's key renderer has one buffer for
// the process); the refused calls are the ones whose reports carry numbers
// only (type ids, directions), chosen per thread and call so that each report
// tells whose it is and where it came in. Reports that name keys, through a
// renderer that is safe on any thread, have tests of their own below, as do a
// fork while other threads report and a report to a pipe whose reader has
// gone.
//
// A host without a memory tracker: the library's blocks come from malloc.
#include "fixture.h"

#include <tolvar.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr uint32_t kKeys = 96;  // A keys per database; B keys are kKeys too
constexpr uint32_t kChunk = 10;
constexpr uint32_t kA = 1, kB = 2;  // A: hash and tree, to B; B: tree only, to A
// Unknown type ids and bad directions: kTagBase + thread * kTagStride + call.
constexpr uint32_t kTagBase = 1000000, kTagStride = 10000;

// The threads start together, so that their runs overlap.
class start_gate {
 public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

 private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// One thread's run: its failures as text, and the reports it expects in the
// order it made them.
class run {
 public:
    explicit run(int thread) : thread_(thread), a_data_(kKeys), b_data_(kKeys) {}

    void operator()(start_gate *gate)
    {
        gate->wait();
        adb_t *db = new_db();
        if (!db) {
            fail("adb_new failed");
            return;
        }
        fill(db);
        refuse(db);
        associate_both_ways(db);
        refuse(db);
        query(db);
        walk(db);
        refuse(db);
        export_and_import(db);
        remove_both_ways(db);
        refuse(db);
        check(adb_destroy(db) == ADB_OK, "adb_destroy");
    }

    const std::vector<std::string> &failures() const { return failures_; }
    const std::vector<std::string> &expected() const { return expected_; }

 private:
    void fail(const std::string &what) { failures_.push_back("thread " + std::to_string(thread_) + ": " + what); }
    void check(bool ok, const std::string &what)
    {
        if (!ok)
            fail(what);
    }
    void expect(const std::string &report) { expected_.push_back(report); }
    uint32_t tag() { return kTagBase + uint32_t(thread_) * kTagStride + calls_++; }

    static adb_t *new_db()
    {
        adb_ast_type_node_t to_b = {nullptr, kB}, to_a = {nullptr, kA};
        adb_key_type_t d[2] = {fx::desc(kA, ADB_HASHTABLE | ADB_TREE, &to_b), fx::desc(kB, ADB_TREE, &to_a)};
        return adb_new(2, d);
    }

    // Every A key real; the even B keys real, the odd ones come as dummies.
    void fill(adb_t *db)
    {
        for (uint32_t i = 0; i < kKeys; i++) {
            check(fx::insert(db, kA, i, &a_data_[i]) == ADB_OK, "insert A " + std::to_string(i));
            if (i % 2 == 0)
                check(fx::insert(db, kB, i, &b_data_[i]) == ADB_OK, "insert B " + std::to_string(i));
        }
        for (uint32_t i = 0; i < kKeys; i++) {
            void *out = nullptr;
            check(fx::find(db, kA, i, &out) == ADB_OK && out == &a_data_[i], "find A " + std::to_string(i));
            int want = i % 2 == 0 ? ADB_OK : ADB_ERR_NOT_FOUND;
            out = nullptr;
            check(fx::find(db, kB, i, &out) == want && out == (want == ADB_OK ? &b_data_[i] : nullptr),
                  "find B " + std::to_string(i));
        }
        check(adb_get_real_size(db) == kKeys + kKeys / 2, "real size after the inserts");
    }

    // A i -> B i, B i+1 (the odd B keys created as dummies); B i -> A i/2 for
    // the even, real, B keys.
    void associate_both_ways(adb_t *db)
    {
        for (uint32_t i = 0; i < kKeys; i++) {
            const uint32_t b0 = i, b1 = (i + 1) % kKeys;
            check(fx::associate(db, kA, i, fx::key_vals{{kB, &b0}, {kB, &b1}}) == ADB_OK, "associate A->B");
            if (i % 2 == 0) {
                const uint32_t a = i / 2;
                check(fx::associate(db, kB, i, fx::key_vals{{kA, &a}}) == ADB_OK, "associate B->A");
            }
        }
        check(adb_get_type_size(db, kB) == kKeys && adb_get_real_type_size(db, kB) == kKeys / 2,
              "B sizes after the associations");
    }

    // What the lists of one query block hold, as "k,k|k|..." per list.
    static std::string lists_text(const adb_key_lists_t *lists)
    {
        std::string s;
        for (uint32_t l = 0; l < lists->num_lists; l++) {
            if (l)
                s += '|';
            for (uint32_t k : fx::keys_of(lists->lists[l].key_list))
                s += std::to_string(k) + ",";
        }
        return s;
    }

    void query(adb_t *db)
    {
        const uint32_t a3 = 3, b4 = 4, b5 = 5;
        struct {
            uint32_t ast_type, direction;
            fx::key_vals keys;
            const char *lists;
        } cases[] = {
            {kB, ADB_AST_FORWARD, {{kA, &a3}}, "3,4,"},
            {kA, ADB_AST_BACKWARD, {{kB, &b4}, {kB, &b5}}, "3,4,|4,5,"},
            {kA, ADB_AST_FORWARD, {{kB, &b4}, {kB, &b5}}, "2,|"},
            {kB, ADB_AST_BACKWARD, {{kA, &a3}}, "6,"},
        };
        for (auto &c : cases) {
            adb_key_lists_t *lists = nullptr;
            int st = adb_get_association(db, c.ast_type, c.keys.get(), &lists, c.direction);
            check(st == ADB_OK && lists_text(lists) == c.lists, "adb_get_association: " + std::string(c.lists));
            if (st == ADB_OK)
                adb_destroy_key_lists(lists);
        }
        for (uint32_t dir : {ADB_AST_FORWARD, ADB_AST_BACKWARD}) {
            adb_key_val_t k = fx::kv(kA, &a3);
            adb_key_lists_t *lists = nullptr;
            int st = adb_get_association_all(db, &k, &lists, dir);
            check(st == ADB_OK && lists_text(lists) == (dir == ADB_AST_FORWARD ? "3,4," : "6,"),
                  "adb_get_association_all " + std::to_string(dir));
            if (st == ADB_OK)
                adb_destroy_key_lists(lists);
        }
    }

    // Both types in key order: A all real, B real and dummy in turn.
    void walk(adb_t *db)
    {
        for (uint32_t type : {kA, kB}) {
            const void *key = nullptr;
            void *data = nullptr;
            uint32_t next = 0;
            for (int st = adb_fwd_itr_get_first(db, type, &key, &data); st == ADB_OK;
                 st = adb_fwd_itr_get_next(db, type, key, &key, &data), next++) {
                const uint32_t k = fx::u32_at(key);
                void *want = type == kA ? &a_data_[next] : next % 2 == 0 ? &b_data_[next] : nullptr;
                check(k == next && data == want, "walk of " + std::to_string(type) + " at " + std::to_string(next));
            }
            check(next == kKeys, "walk of " + std::to_string(type) + " ended at " + std::to_string(next));
        }
    }

    // The real entries into two fresh databases, whole and in two runs of
    // chunks; each copy holds what the original does.
    void export_and_import(adb_t *db)
    {
        const uint32_t real = adb_get_real_size(db);
        adb_arrays_t *arrays = nullptr;
        check(adb_to_array(db, &arrays) == ADB_OK, "adb_to_array");
        adb_t *copy = new_db();
        check(copy && arrays && adb_from_array(copy, arrays) == ADB_OK && adb_get_real_size(copy) == real,
              "adb_from_array");
        if (arrays)
            adb_destroy_arrays(arrays);
        check(adb_destroy(copy) == ADB_OK, "destroy of the whole copy");

        adb_array_t *chunks = nullptr;
        uint32_t n = 0;
        check(adb_to_array_chunks(db, &chunks, &n, kChunk) == ADB_OK && n == adb_calc_num_chunks(db, kChunk),
              "adb_to_array_chunks");
        copy = new_db();
        check(copy && chunks && adb_from_array_chunks(copy, chunks, n / 2) == ADB_OK &&
                  adb_from_array_chunks(copy, chunks + n / 2, n - n / 2) == ADB_OK && adb_get_real_size(copy) == real,
              "adb_from_array_chunks");
        void *out = nullptr;
        check(fx::find(copy, kB, kKeys - 2, &out) == ADB_OK && out == &b_data_[kKeys - 2], "find in the chunk copy");
        if (chunks)
            adb_destroy_array_chunk(chunks, n);
        check(adb_destroy(copy) == ADB_OK, "destroy of the chunk copy");
    }

    // The first half of A with back 0: those B points at stay as dummies.
    // The even B keys with back 1: they go, and A's associations to them.
    void remove_both_ways(adb_t *db)
    {
        for (uint32_t i = 0; i < kKeys / 2; i++) {
            void *out = nullptr;
            check(fx::remove(db, kA, i, 0, &out) == ADB_OK && out == &a_data_[i], "remove A " + std::to_string(i));
        }
        check(adb_get_type_size(db, kA) == kKeys && adb_get_real_type_size(db, kA) == kKeys / 2,
              "A sizes after removals with back 0");
        for (uint32_t i = 0; i < kKeys; i += 2) {
            void *out = nullptr;
            check(fx::remove(db, kB, i, 1, &out) == ADB_OK && out == &b_data_[i], "remove B " + std::to_string(i));
        }
        // Left: the odd B keys that the second half of A points at, as
        // dummies; the first half of A, pointed at only by the B keys gone,
        // went with them.
        check(adb_get_type_size(db, kB) == kKeys / 4 && adb_get_real_type_size(db, kB) == 0, "B sizes at the end");
        check(adb_get_type_size(db, kA) == kKeys / 2, "A size at the end");
        void *out = nullptr;
        check(fx::remove(db, kB, 0, 1, &out) == ADB_ERR_NOT_FOUND && out == nullptr, "remove of a key gone");
    }

    // Calls that are refused and report, each report naming this thread's
    // tag of the call.
    void refuse(adb_t *db)
    {
        const uint32_t key = kKeys - 1;  // real all along
        void *out = nullptr;
        uint32_t t = tag();
        check(fx::insert(db, t, key, &out) == ADB_ERR_INVALID, "insert of an unknown type");
        expect("adb_find_sub_cont: Wrong type " + std::to_string(t) + "\n");
        expect("adb_insert: Wrong key type: " + std::to_string(t) + "\n");
        t = tag();
        check(fx::find(db, t, key, &out) == ADB_ERR_INVALID, "find of an unknown type");
        expect("adb_find_const_sub_cont: Wrong type " + std::to_string(t) + "\n");
        expect("adb_find: wrong key type: " + std::to_string(t) + "\n");
        t = tag();
        check(fx::remove(db, t, key, 1, &out) == ADB_ERR_INVALID, "remove of an unknown type");
        expect("adb_find_sub_cont: Wrong type " + std::to_string(t) + "\n");
        expect("adb_remove: wrong key type: " + std::to_string(t) + "\n");
        t = tag();
        adb_key_lists_t *lists = nullptr;
        fx::key_vals keys{{kA, &key}};
        check(adb_get_association(db, kB, keys.get(), &lists, t) == ADB_ERR_INVALID && !lists,
              "adb_get_association in a bad direction");
        expect("adb_get_association: wrong direction!: " + std::to_string(t) + "\n");
        // A key refused by its type: the report is the same in every thread.
        check(fx::insert(db, kA, fx::kRefusedKey, &out) == ADB_ERR_INVALID, "insert of a refused key");
        expect("adb_insert: Wrong key passed\n");
    }

    int thread_;
    uint32_t calls_ = 0;
    std::vector<char> a_data_, b_data_;  // data pointers: &a_data_[key]
    std::vector<std::string> failures_, expected_;
};

// The thread a report came from, by the tag it names; -1 for none.
int owner(const std::string &report)
{
    size_t at = report.find_last_of("0123456789");
    if (at == std::string::npos)
        return -1;
    size_t from = report.find_last_not_of("0123456789", at) + 1;
    unsigned long n = std::stoul(report.substr(from, at + 1 - from));
    return n >= kTagBase ? int((n - kTagBase) / kTagStride) : -1;
}

std::vector<std::string> of_thread(const std::vector<std::string> &reports, int thread)
{
    std::vector<std::string> out;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(out),
                 [thread](const std::string &r) { return owner(r) == thread; });
    return out;
}

TEST(Threads, DatabasesOfTheirOwnRunEveryOperationAtOnce)
{
    // No report before the threads start: the layer's first use is theirs.
    reports::clear();
    start_gate gate;
    std::vector<run> runs;
    for (int t = 0; t < kThreads; t++)
        runs.emplace_back(t);
    std::vector<std::thread> threads;
    for (run &r : runs)
        threads.emplace_back(std::ref(r), &gate);
    gate.open();
    for (std::thread &th : threads)
        th.join();

    std::vector<std::string> all_expected;
    for (const run &r : runs) {
        for (const std::string &f : r.failures())
            ADD_FAILURE() << f;
        all_expected.insert(all_expected.end(), r.expected().begin(), r.expected().end());
    }
    ASSERT_LE(all_expected.size(), size_t(TOLVAR_HIST_DEPTH)) << "the history would drop reports";

    // Every report whole and none lost or added; each thread's in its order.
    std::vector<std::string> got = reports::all();
    ASSERT_EQ(got.size(), all_expected.size());
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(of_thread(got, t), of_thread(runs[t].expected(), t)) << "thread " << t;
    std::sort(got.begin(), got.end());
    std::sort(all_expected.begin(), all_expected.end());
    EXPECT_EQ(got, all_expected);
}

// ---- Change hooks on threads of their own ------------------------------------

// What one thread's hook saw: the changes by kind, and what went wrong.
struct hook_count {
    adb_t *db = nullptr;
    uint32_t by_what[6] = {};
    uint32_t size_seen = 0;
    std::string failure;
};

void count_change(const adb_change_t *c, void *param)
{
    hook_count &h = *static_cast<hook_count *>(param);
    if (c->what < 6)
        h.by_what[c->what]++;
    h.size_seen = adb_get_size(h.db);  // reading from inside the hook
    // A change from inside the hook is refused, on this thread only.
    if (c->what == ADB_CHANGE_INSERT && fx::u32_at(c->key.key) == 0 &&
        fx::insert(h.db, kB, 999, nullptr) != ADB_ERR_INVALID)
        h.failure = "a change from inside the hook was not refused";
}

// Two threads, each with a database of its own and a hook on it, change
// them at once (the table of hooks and the hook calls shared by both, the
// refusal per thread), replace their hooks midway, remove them and destroy
// the databases; each hook sees its own database's changes only.
TEST(Threads, HookedDatabasesOfTheirOwnStayIndependent)
{
    constexpr int kHooked = 2;
    constexpr uint32_t kN = 200;
    hook_count first[kHooked], second[kHooked];
    start_gate gate;
    auto body = [&](int t) {
        gate.wait();
        adb_ast_type_node_t to_b = {nullptr, kB}, to_a = {nullptr, kA};
        adb_key_type_t d[2] = {fx::desc(kA, ADB_HASHTABLE | ADB_TREE, &to_b), fx::desc(kB, ADB_TREE, &to_a)};
        adb_t *db = adb_new(2, d);
        if (!db)
            return;
        first[t].db = second[t].db = db;
        adb_set_change_hook(db, count_change, &first[t]);
        for (uint32_t i = 0; i < kN; i++)
            fx::insert(db, kA, i, nullptr);
        for (uint32_t i = 0; i < kN; i++) {
            const uint32_t b = i + 1000 * uint32_t(t);
            fx::associate(db, kA, i, fx::key_vals{{kB, &b}});
        }
        adb_set_change_hook(db, count_change, &second[t]);
        for (uint32_t i = 0; i < kN; i++) {
            void *out = nullptr;
            fx::remove(db, kA, i, 0, &out);
        }
        adb_set_change_hook(db, nullptr, nullptr);
        fx::insert(db, kA, 0, nullptr);
        adb_destroy(db);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kHooked; t++)
        threads.emplace_back(body, t);
    gate.open();
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kHooked; t++) {
        EXPECT_EQ(first[t].failure, "") << t;
        EXPECT_EQ(first[t].by_what[ADB_CHANGE_INSERT], kN) << t;
        EXPECT_EQ(first[t].by_what[ADB_CHANGE_ASSOCIATE], kN) << t;
        EXPECT_EQ(first[t].by_what[ADB_CHANGE_REMOVE] + first[t].by_what[ADB_CHANGE_DEASSOCIATE], 0u) << t;
        EXPECT_EQ(first[t].size_seen, 2 * kN) << t;
        EXPECT_EQ(second[t].by_what[ADB_CHANGE_DEASSOCIATE], kN) << t;
        EXPECT_EQ(second[t].by_what[ADB_CHANGE_REMOVE], kN) << t;
        EXPECT_EQ(second[t].by_what[ADB_CHANGE_INSERT] + second[t].by_what[ADB_CHANGE_ASSOCIATE], 0u) << t;
        EXPECT_EQ(second[t].size_seen, 0u) << t;
    }
}

// ---- Reports that name keys --------------------------------------------------

// Renders u32 keys as "k1,k2,..." into a buffer of the calling thread.
char *u32_list_to_str_per_thread(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    thread_local std::string text;
    static char comma[] = ",";
    text.clear();
    for (; keys; keys = keys->next)
        text += std::to_string(fx::u32_at(keys->key)) + ",";
    *delim = comma;
    *free_delim = 0;
    *free_str = 0;
    return &text[0];
}

// Thread t's keys are t * kKeyStride + i: a key names its thread. In type
// kRefusing the tree orders keys by their first byte only, so key + 256 is
// refused by the tree although the hash table does not hold it.
constexpr uint32_t kKeyStride = 1000000;
constexpr uint32_t kRefusing = 2;
constexpr uint32_t kKeyRounds = 60;  // 2 reports per round and thread: the history keeps them all

int key_owner(const std::string &report)
{
    size_t at = report.find_first_of("0123456789");
    return at == std::string::npos ? -1 : int(std::stoul(report.substr(at)) / kKeyStride);
}

adb_t *new_key_db()
{
    adb_key_type_t d[2] = {fx::desc(kA, ADB_HASHTABLE | ADB_TREE), fx::desc(kRefusing, ADB_HASHTABLE | ADB_TREE)};
    d[1].comp_func = fx::u32_first_byte_comp;
    for (adb_key_type_t &k : d)
        k.key_list_to_str_fn = u32_list_to_str_per_thread;
    return adb_new(2, d);
}

TEST(Threads, ReportsNamingKeysCarryTheirOwnThreadsKey)
{
    reports::clear();
    start_gate gate;
    std::vector<std::vector<std::string>> expected(kThreads), failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &gate, &expected, &failures] {
            auto check = [&](bool ok, const std::string &what) {
                if (!ok)
                    failures[t].push_back(what);
            };
            adb_t *db = new_key_db();
            gate.wait();
            if (!db) {
                check(false, "adb_new");
                return;
            }
            char data[2];
            const uint32_t base = uint32_t(t) * kKeyStride;
            for (uint32_t i = 0; i < kKeyRounds; i++) {
                const uint32_t k = base + i;
                const std::string key = std::to_string(k), refused = std::to_string(k + 256);
                check(fx::insert(db, kA, k, &data[0]) == ADB_OK, "insert " + key);
                check(fx::insert(db, kA, k, &data[1]) == ADB_ERR_EXISTS, "insert again " + key);
                expected[t].push_back("adb_insert: old data found for key " + key + "!\n");
                check(fx::insert(db, kRefusing, k, &data[0]) == ADB_OK, "insert refusing " + key);
                check(fx::insert(db, kRefusing, k + 256, &data[0]) == ADB_ERR_INVALID, "insert refused " + refused);
                expected[t].push_back("adb_cont_insert: key " + refused + " refused by the tree index!\n");
            }
            // The rendering itself, many times over: each text is this
            // thread's key, whole, however the others' calls interleave.
            const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, kA);
            int torn = 0;
            for (uint32_t i = 0; i < 20000; i++) {
                const uint32_t k = base + i % kKeyRounds;
                const char *text = adb_print_key(sc, &k, ADB_PRINT_WIDTH);
                torn += !text || std::to_string(k) != text;
            }
            check(torn == 0, std::to_string(torn) + " renderings with another text");
            check(adb_destroy(db) == ADB_OK, "adb_destroy");
        });
    gate.open();
    for (std::thread &th : threads)
        th.join();

    for (int t = 0; t < kThreads; t++)
        for (const std::string &f : failures[t])
            ADD_FAILURE() << "thread " << t << ": " << f;
    std::vector<std::string> got = reports::all();
    ASSERT_EQ(got.size(), size_t(kThreads) * 2 * kKeyRounds);
    ASSERT_LE(got.size(), size_t(TOLVAR_HIST_DEPTH));
    for (int t = 0; t < kThreads; t++) {
        std::vector<std::string> mine;
        std::copy_if(got.begin(), got.end(), std::back_inserter(mine),
                     [t](const std::string &r) { return key_owner(r) == t; });
        EXPECT_EQ(mine, expected[t]) << "thread " << t;
    }
}

// ---- fork and broken pipes ------------------------------------------------------

// Sends descriptor 2 to /dev/null while it lives: the reports of the loops
// below, printed when the debug print is on, would flood the test's output.
class quiet_stderr {
 public:
    quiet_stderr() : saved_(dup(2))
    {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~quiet_stderr()
    {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

 private:
    int saved_;
};

// Runs `child` in a forked child and tells its outcome: "" when it returned
// true, else what went wrong. A child that waits for ever is ended by its
// alarm. Once it has written its result, the child waits to be killed, so
// that no exit-time work of the process it copies runs in it (a memory
// checker would report the heap it inherited as leaked).
std::string in_child(const std::function<bool()> &child)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(10);
        const char ok = child() ? 1 : 0;
        if (write(fds[1], &ok, 1) == 1)
            for (;;)
                pause();
        _exit(3);
    }
    close(fds[1]);
    char ok = 0;
    const bool told = read(fds[0], &ok, 1) == 1;  // until the child writes or ends
    close(fds[0]);
    if (told)
        kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "waitpid failed";
    if (!told)
        return WIFSIGNALED(status) ? "child ended by signal " + std::to_string(WTERMSIG(status))
                                   : "child exited with " + std::to_string(WEXITSTATUS(status));
    return ok ? "" : "the child's check failed";
}

// A thread reports in a loop on a database of its own while the main thread
// forks again and again; each child reports at once on another database and
// exits. A child that finds the diagnostics layer's lock held by the thread
// it did not inherit would wait for ever.
TEST(Threads, ChildForkedWhileAnotherThreadReportsReportsAtOnce)
{
    constexpr int kForks = 200;
    constexpr uint32_t kUnknown = 77;
    adb_t *reporter_db = new_key_db(), *child_db = new_key_db();
    ASSERT_TRUE(reporter_db && child_db);
    quiet_stderr quiet;
    std::atomic<bool> stop{false};
    std::atomic<long> reported{0};
    std::thread reporter([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            void *out = nullptr;
            fx::find(reporter_db, kUnknown, 1, &out);
            reported.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();  // lets the forking thread in at once under a serialising checker
        }
    });
    while (reported.load() == 0)
        std::this_thread::yield();

    int forked = 0;
    std::string failure;
    for (; forked < kForks && failure.empty(); forked++)
        failure = in_child([child_db] {
            void *out = nullptr;
            const uint32_t before = tolvar_hist_count();
            return fx::find(child_db, kUnknown, 2, &out) == ADB_ERR_INVALID &&
                   (before == TOLVAR_HIST_DEPTH || tolvar_hist_count() == before + 2);
        });
    stop = true;
    reporter.join();
    EXPECT_EQ(failure, "") << "at fork " << forked;
    EXPECT_EQ(adb_destroy(reporter_db), ADB_OK);
    EXPECT_EQ(adb_destroy(child_db), ADB_OK);
}

// Reports, many of them, then whether this thread's mask and pending
// signals are as they were: SIGPIPE neither blocked nor pending.
bool report_and_check()
{
    adb_t *db = new_key_db();
    if (!db)
        return false;
    void *out = nullptr;
    bool ok = true;
    for (int i = 0; i < 100; i++)
        ok = fx::find(db, 77, 1, &out) == ADB_ERR_INVALID && ok;
    sigset_t mask, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    ok = ok && !sigismember(&mask, SIGPIPE) && !sigismember(&pending, SIGPIPE);
    return adb_destroy(db) == ADB_OK && ok;
}

// Descriptor 2 a pipe whose reader has gone; reports from this thread and
// two more at once; exits 0 when the print was on and every check held.
[[noreturn]] void report_to_a_broken_pipe()
{
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], 2) != 2)
        _exit(2);
    close(fds[0]);
    bool ok[3] = {};
    std::thread a([&ok] { ok[1] = report_and_check(); });
    std::thread b([&ok] { ok[2] = report_and_check(); });
    ok[0] = report_and_check();
    a.join();
    b.join();
    _exit(tolvar_chk_int(100, 0, 0, 1) && ok[0] && ok[1] && ok[2] ? 0 : 1);
}

// Reports printed to a pipe whose reader has gone, from three threads at
// once: the host lives on. The debug print must be on in the child.
TEST(ThreadsDeathTest, ReportsToAPipeWithoutReaderLeaveTheHostAlive)
{
    // The child runs this program anew, so it starts single-threaded and
    // reads the setting below at its first report. Under a user-mode
    // emulator it cannot: the emulated build sets GTEST_DEATH_TEST_STYLE=fast
    // and the child is forked from this process, which has made no report
    // yet when ctest runs this test alone.
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr)
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This process, whose first report may be still to come, gets its own
    // setting back.
    const char *was = getenv("TOLVAR_DEBUG");
    const std::string saved = was ? was : "";
    setenv("TOLVAR_DEBUG", "100", 1);
    EXPECT_EXIT(report_to_a_broken_pipe(), testing::ExitedWithCode(0), "");
    if (was)
        setenv("TOLVAR_DEBUG", saved.c_str(), 1);
    else
        unsetenv("TOLVAR_DEBUG");
}

}  // namespace
