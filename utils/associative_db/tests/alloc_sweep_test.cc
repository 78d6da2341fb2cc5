// Allocation-failure sweep: every public operation that allocates is run
// from known states with its 1st, 2nd, ... allocation failed (once, and from
// there on), until it runs clean. Each run must fail with ADB_ERR_NOMEM and
// its reports, leave the database as the model says (unchanged for one key;
// for a list of targets, exactly those before the failing one applied), hold
// no dummy without records, and leave nothing tracked after destroy.
#include "adb_driver.h"
#include "adb_model.h"
#include "fake_tracker.h"
#include "reports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <tuple>
#include <deque>
#include <string>
#include <vector>

namespace {

using model::Key;
using model::KeyList;
using model::Msgs;
using model::T1;
using model::T2;
using model::T3;
using model::T4;

uint32_t key_len(uint32_t type) { return model::schema()[model::type_index(type)].key_len; }

// A library database and its model, built side by side.
class Twin {
 public:
    Twin() : baseline_(fake_tracker::live_total()), db_(adb_driver::new_db()) {}
    ~Twin()
    {
        if (db_)
            adb_destroy(db_);
    }
    Twin(const Twin &) = delete;
    Twin &operator=(const Twin &) = delete;

    adb_t *db() { return db_; }
    model::Db &model() { return model_; }
    long baseline() const { return baseline_; }

    // Key bytes that live as long as the twin.
    adb_key_val_t kv(uint32_t type, uint32_t k, uint32_t len = 0)
    {
        bytes_.emplace_back();
        uint8_t *b = bytes_.back().data();
        std::memset(b, 0xab, 8);
        if (key_len(type) == 2) {
            uint16_t v = uint16_t(k);
            std::memcpy(b, &v, 2);
        } else {
            std::memcpy(b, &k, 4);
        }
        return {type, len ? len : key_len(type), b};
    }
    static Key mkey(uint32_t type, uint32_t k, uint32_t len = 0)
    {
        return {false, false, type, len ? len : key_len(type), k};
    }

    // A counted key list of (type, key) pairs, both forms.
    const adb_key_vals_t *kvs(const std::vector<std::pair<uint32_t, uint32_t>> &keys, KeyList *ml)
    {
        words_.emplace_back(1 + (keys.size() * sizeof(adb_key_val_t) + 7) / 8 + 1, 0);
        auto *l = reinterpret_cast<adb_key_vals_t *>(words_.back().data());
        l->num_vals = uint32_t(keys.size());
        ml->count = l->num_vals;
        ml->vals.clear();
        for (size_t i = 0; i < keys.size(); i++) {
            l->vals[i] = kv(keys[i].first, keys[i].second);
            ml->vals.push_back(mkey(keys[i].first, keys[i].second));
        }
        return l;
    }

    void insert(uint32_t type, uint32_t k, uintptr_t data)
    {
        adb_key_val_t v = kv(type, k);
        model::Alloc a;
        Msgs m;
        ASSERT_EQ(adb_insert(db_, &v, reinterpret_cast<void *>(data)), ADB_OK);
        ASSERT_EQ(model_.insert(mkey(type, k), data, a, m), ADB_OK);
    }

    void associate(uint32_t type, uint32_t k, const std::vector<std::pair<uint32_t, uint32_t>> &targets)
    {
        adb_key_val_t v = kv(type, k);
        KeyList ml;
        const adb_key_vals_t *l = kvs(targets, &ml);
        model::Alloc a;
        Msgs m;
        ASSERT_EQ(adb_associate(db_, &v, l), ADB_OK);
        ASSERT_EQ(model_.associate(mkey(type, k), &ml, a, m), ADB_OK);
    }

 private:
    long baseline_;
    adb_t *db_;
    model::Db model_;
    std::deque<std::array<uint8_t, 8>> bytes_;
    std::deque<std::vector<uint64_t>> words_;
};

// ---- Starting states ---------------------------------------------------------------

struct State {
    const char *name;
    void (*build)(Twin &);
};

const State kStates[] = {
    {"empty", [](Twin &) {}},
    {"small",
     [](Twin &t) {
         // Trees of three associations: the next ones grow the smallest array.
         t.insert(T1, 1, 0x1000);
         t.insert(T2, 1, 0x2000);
         t.insert(T2, 2, 0);
         t.insert(T4, 3, 0x4000);
         t.associate(T2, 1, {{T3, 5}, {T2, 2}, {T2, 1}});
         t.associate(T2, 1, {{T4, 3}});
         t.associate(T4, 3, {{T1, 1}});
         t.associate(T1, 1, {{T3, 5}, {T3, 6}, {T2, 1}});
     }},
    {"at the small-tree limit",
     [](Twin &t) {
         // Eight items in T3's index and in the association trees about to
         // grow: the operations convert them to trees of nodes.
         t.insert(T1, 1, 0x1000);
         t.insert(T2, 1, 0x2000);
         t.insert(T2, 2, 0x2100);
         t.insert(T4, 3, 0x4000);
         t.associate(T2, 1, {{T3, 1}, {T3, 2}, {T3, 3}, {T3, 4}, {T3, 5}, {T3, 6}, {T3, 7}, {T3, 8}});
         t.associate(T1, 1, {{T3, 1}, {T3, 2}, {T3, 3}, {T3, 4}, {T3, 5}, {T3, 6}, {T3, 7}, {T3, 8}});
         t.associate(T2, 2, {{T2, 1}, {T2, 3}, {T2, 4}, {T2, 5}, {T2, 6}, {T2, 7}, {T2, 8}, {T2, 2}});
     }},
};

// ---- Operations ------------------------------------------------------------------

// Runs one operation on both sides (the library under the tracker's
// injection, the model under `a`), compares their outputs into *diff and
// returns the library's status and the model's through *model_rc.
struct Op {
    const char *name;
    bool part_way;  // works through a list of targets, keeping what is done
    std::pair<uint32_t, uint32_t> source;                // of an association
    std::vector<std::pair<uint32_t, uint32_t>> targets;  // of a part-way operation, in order
    int (*run)(Twin &, const Op &, model::Alloc &, Msgs &, int *model_rc, std::string *diff);
};

constexpr uintptr_t kImported = 0x7100;
constexpr uint32_t kUntouched = 77;  // status of an element the import did not reach

// The records of an import of op.targets: one per run of one type.
std::vector<model::Record> import_records(const Op &op)
{
    std::vector<model::Record> recs;
    for (const auto &t : op.targets) {
        if (recs.empty() || recs.back().type != t.first) {
            recs.emplace_back();
            recs.back().type = t.first;
            recs.back().has_elems = true;
        }
        recs.back().elems.push_back({false, t.second, kImported, kUntouched});
        recs.back().num_elems++;
    }
    return recs;
}

// The model applying target i of a part-way operation alone.
void apply_one(model::Db &m, const Op &op, size_t i, model::Alloc &a)
{
    Msgs ignored;
    const auto &t = op.targets[i];
    if (op.source.first) {
        KeyList one{1, {Twin::mkey(t.first, t.second)}};
        m.associate(Twin::mkey(op.source.first, op.source.second), &one, a, ignored);
    } else {
        std::vector<model::Record> one(1);
        one[0].type = t.first;
        one[0].num_elems = 1;
        one[0].has_elems = true;
        one[0].elems.push_back({false, t.second, kImported, 0});
        m.import("adb_from_array", &one, a, ignored);
    }
}

int run_insert(Twin &t, uint32_t type, uint32_t k, uint32_t len, model::Alloc &a, Msgs &m, int *mrc)
{
    adb_key_val_t v = t.kv(type, k, len);
    int rc = adb_insert(t.db(), &v, reinterpret_cast<void *>(0x7000));
    *mrc = t.model().insert(Twin::mkey(type, k, len), 0x7000, a, m);
    return rc;
}

int run_associate(Twin &t, const Op &op, model::Alloc &a, Msgs &m, int *mrc, std::string *)
{
    adb_key_val_t v = t.kv(op.source.first, op.source.second);
    KeyList ml;
    const adb_key_vals_t *l = t.kvs(op.targets, &ml);
    int rc = adb_associate(t.db(), &v, l);
    *mrc = t.model().associate(Twin::mkey(op.source.first, op.source.second), &ml, a, m);
    return rc;
}

int run_query(Twin &t, uint32_t ast_type, const std::vector<std::pair<uint32_t, uint32_t>> &keys, uint32_t dir,
              model::Alloc &a, Msgs &m, int *mrc, std::string *diff)
{
    KeyList ml;
    const adb_key_vals_t *l = t.kvs(keys, &ml);
    adb_key_lists_t *out = reinterpret_cast<adb_key_lists_t *>(0x5a5a);
    int rc = adb_get_association(t.db(), ast_type, l, &out, dir);
    model::Lists exp;
    *mrc = t.model().get_association(ast_type, &ml, false, dir, a, &exp, m);
    if (rc == ADB_OK && *mrc == ADB_OK) {
        *diff = adb_driver::compare_lists(out, exp, nullptr, l);
        adb_destroy_key_lists(out);
    } else if (out != reinterpret_cast<adb_key_lists_t *>(0x5a5a)) {
        *diff = "a failed query wrote its output";
    }
    return rc;
}

int run_query_all(Twin &t, uint32_t type, uint32_t k, uint32_t dir, model::Alloc &a, Msgs &m, int *mrc,
                  std::string *diff)
{
    adb_key_val_t v = t.kv(type, k);
    adb_key_lists_t *out = reinterpret_cast<adb_key_lists_t *>(0x5a5a);
    int rc = adb_get_association_all(t.db(), &v, &out, dir);
    model::Lists exp;
    *mrc = t.model().get_association_all(Twin::mkey(type, k), false, dir, a, &exp, m);
    if (rc == ADB_OK && *mrc == ADB_OK) {
        *diff = adb_driver::compare_lists(out, exp, v.key, nullptr);
        adb_destroy_key_lists(out);
    } else if (out != nullptr) {
        *diff = "a failed query left its output set";
    }
    return rc;
}

// Imports op.targets on both sides, as one set or as a run of chunk records.
int run_import(Twin &t, const Op &op, bool chunks, model::Alloc &a, Msgs &m, int *mrc, std::string *diff)
{
    std::vector<model::Record> mrecs = import_records(op);
    std::deque<std::vector<adb_key_n_val_t>> elems;
    std::vector<uint64_t> words(1 + (mrecs.size() * sizeof(adb_array_t) + 7) / 8 + 1, 0);
    auto *set = reinterpret_cast<adb_arrays_t *>(words.data());
    set->num_arrays = uint32_t(mrecs.size());
    for (size_t i = 0; i < mrecs.size(); i++) {
        elems.emplace_back();
        for (const model::Elem &e : mrecs[i].elems)
            elems.back().push_back({t.kv(mrecs[i].type, e.key).key, reinterpret_cast<void *>(e.data), e.status});
        set->arrays[i] = {mrecs[i].type, mrecs[i].num_elems, elems.back().data(), 0};
    }
    int rc = chunks ? adb_from_array_chunks(t.db(), set->arrays, set->num_arrays) : adb_from_array(t.db(), set);
    *mrc = t.model().import(chunks ? "adb_from_array_chunks" : "adb_from_array", &mrecs, a, m);
    for (size_t i = 0; i < mrecs.size(); i++)
        for (size_t k = 0; k < mrecs[i].elems.size(); k++)
            if (elems[i][k].status != mrecs[i].elems[k].status)
                *diff = "status of element " + std::to_string(k) + " of record " + std::to_string(i);
    return rc;
}

int run_export(Twin &t, model::Alloc &a, Msgs &m, int *mrc, std::string *diff)
{
    adb_arrays_t *set = reinterpret_cast<adb_arrays_t *>(0x5a5a);
    int rc = adb_to_array(t.db(), &set);
    bool handed;
    std::vector<model::Record> exp;
    *mrc = t.model().to_array(false, a, m, &handed, &exp);
    if (!handed) {
        if (set)
            *diff = "no set was made, yet one is handed out";
        return rc;
    }
    if (!set || set->num_arrays != model::kNumTypes)
        *diff = "set";
    for (uint32_t i = 0; diff->empty() && i < model::kNumTypes; i++)
        if (set->arrays[i].type != exp[i].type || set->arrays[i].num_elems != exp[i].num_elems ||
            (set->arrays[i].elems != nullptr) != exp[i].has_elems)
            *diff = "record " + std::to_string(i);
    if (set) {
        EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
    }
    return rc;
}

int run_export_chunks(Twin &t, uint32_t size, model::Alloc &a, Msgs &m, int *mrc, std::string *diff)
{
    adb_array_t *table = reinterpret_cast<adb_array_t *>(0x5a5a);
    uint32_t n = 77;
    int rc = adb_to_array_chunks(t.db(), &table, &n, size);
    bool stored;
    uint32_t mn = 77;
    std::vector<model::Record> exp;
    *mrc = t.model().to_chunks(false, size, a, m, &stored, &mn, &exp);
    if (n != mn)
        *diff = "count stored";
    if (rc != ADB_OK) {
        if (table)
            *diff = "a failed export handed out a table";
        return rc;
    }
    for (uint32_t k = 0; diff->empty() && k < n; k++)
        if (table[k].type != exp[k].type || table[k].num_elems != exp[k].num_elems)
            *diff = "chunk " + std::to_string(k);
    EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
    return rc;
}

const Op kOps[] = {
    {"insert a new key of a tree type", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *) {
         return run_insert(t, T3, 9, 0, a, m, mrc);
     }},
    {"insert into a hash-only type with a longer key value", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *) {
         return run_insert(t, T1, 9, 8, a, m, mrc);
     }},
    {"insert a key of a type without backward types", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *) {
         return run_insert(t, T4, 9, 0, a, m, mrc);
     }},
    {"associate new, held, repeated and self targets", true, {T2, 1},
     {{T3, 9}, {T2, 2}, {T3, 1}, {T2, 1}, {T3, 9}, {T4, 3}, {T4, 9}}, run_associate},
    {"associate past eight targets of one type", true, {T1, 1},
     {{T3, 9}, {T3, 10}, {T3, 11}, {T3, 12}, {T3, 13}, {T3, 14}, {T3, 15}, {T3, 16}, {T3, 17}}, run_associate},
    {"query forward lists of several keys", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_query(t, T3, {{T2, 1}, {T1, 1}, {T2, 9}, {T2, 2}}, ADB_AST_FORWARD, a, m, mrc, diff);
     }},
    {"query backward lists of several keys", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_query(t, T2, {{T3, 1}, {T3, 5}, {T2, 1}, {T2, 2}}, ADB_AST_BACKWARD, a, m, mrc, diff);
     }},
    {"query every forward list of a key", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_query_all(t, T2, 1, ADB_AST_FORWARD, a, m, mrc, diff);
     }},
    {"query every backward list of a key", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_query_all(t, T3, 1, ADB_AST_BACKWARD, a, m, mrc, diff);
     }},
    {"export the whole database", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_export(t, a, m, mrc, diff);
     }},
    {"export in chunks of 1", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_export_chunks(t, 1, a, m, mrc, diff);
     }},
    {"export in chunks of 3", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_export_chunks(t, 3, a, m, mrc, diff);
     }},
    {"import new, dummy and held keys", true, {},
     {{T3, 9}, {T3, 1}, {T3, 10}, {T2, 1}, {T2, 9}, {T4, 9}, {T4, 3}, {T1, 9}},
     [](Twin &t, const Op &op, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_import(t, op, false, a, m, mrc, diff);
     }},
    {"import chunks past eight keys of one type", true, {},
     {{T2, 9}, {T2, 10}, {T2, 11}, {T2, 12}, {T2, 13}, {T2, 14}, {T2, 15}, {T2, 16}, {T2, 17}, {T3, 5}},
     [](Twin &t, const Op &op, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         return run_import(t, op, true, a, m, mrc, diff);
     }},
    {"update real, dummy and absent keys, which allocates nothing", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &, Msgs &m, int *mrc, std::string *diff) {
         // The first run is clean: no allocation to fail.
         int rc = ADB_OK;
         for (auto [type, k] : {std::pair{T1, 1u}, {T2, 2u}, {T3, 5u}, {T4, 9u}}) {
             adb_key_val_t v = t.kv(type, k);
             void *old = reinterpret_cast<void *>(0x5a5a);
             uintptr_t mold = 0x5a5a;
             rc = adb_update(t.db(), &v, reinterpret_cast<void *>(0x7300), &old);
             *mrc = t.model().update(Twin::mkey(type, k), 0x7300, false, &mold, m);
             if (rc != *mrc || uintptr_t(old) != mold)
                 *diff = "update of " + std::to_string(type) + ":" + std::to_string(k);
         }
         return rc;
     }},
    {"list the types", false, {}, {},
     [](Twin &t, const Op &, model::Alloc &a, Msgs &m, int *mrc, std::string *diff) {
         uint32_t n = 77, *types = nullptr;
         int rc = adb_get_all_types(t.db(), &n, &types);
         *mrc = t.model().all_types(false, a, m);
         if (rc == ADB_OK) {
             if (n != model::kNumTypes || types[0] != T1 || types[3] != T4)
                 *diff = "type list";
             mtrack_free(types);
         } else if (n != 77 || types) {
             *diff = "a failed listing wrote its outputs";
         }
         return rc;
     }},
};

std::vector<std::string> library_reports()
{
    std::vector<std::string> out;
    for (const std::string &r : reports::all())
        out.push_back(model::normalise(r));
    return out;
}

long count_of(const std::vector<std::string> &rs, const std::string &prefix)
{
    long n = 0;
    for (const std::string &r : rs)
        n += r.compare(0, prefix.size(), prefix) == 0;
    return n;
}

long g_points;  // failure points swept by the tests of this file

class AllocationSweep : public ::testing::TestWithParam<std::tuple<size_t, size_t, bool>> {
 protected:
    void TearDown() override { fake_tracker::no_failures(); }
};

// One run of a sweep: the library's status and the model's, the model's
// reports and the library's, the outputs' difference, whether no failure
// was injected, and the allocations asked for.
struct SweepRun {
    int rc = 0, mrc = 0;
    Msgs exp;
    std::vector<std::string> got;
    std::string diff;
    bool clean = false;
    long asked = 0;
};

// Sweeps the failure points n = 1, 2, ... of `op` from `state` until a run
// is clean: arm(n, alloc) sets the nth point failing (in the library, and
// in the model's allocator where it predicts the failure), check(twin,
// state before, n, alloc, run) checks the run. After each run's destroy no
// block of the library or of the tree layer is left.
template <class Arm, class Check>
void sweep(const State &state, const Op &op, const char *point, Arm arm, Check check)
{
    const long before_all = fake_tracker::live_total(), trees_before_all = fake_tracker::tree_live();
    for (long n = 1;; n++) {
        SCOPED_TRACE(std::string(state.name) + " / " + op.name + " / " + point + " " + std::to_string(n));
        SweepRun r;
        {
            Twin t;
            ASSERT_NE(t.db(), nullptr);
            state.build(t);
            const model::Db before = t.model();
            reports::clear();
            model::Alloc a;
            r.asked = fake_tracker::allocations();
            arm(n, a);
            r.rc = op.run(t, op, a, r.exp, &r.mrc, &r.diff);
            r.clean = fake_tracker::injected() == 0;
            fake_tracker::no_failures();
            r.asked = fake_tracker::allocations() - r.asked;
            r.got = library_reports();
            check(t, before, n, a, r);
        }
        EXPECT_EQ(fake_tracker::live_total(), before_all) << "blocks left after destroy";
        EXPECT_EQ(fake_tracker::tree_live(), trees_before_all) << "tree blocks left after destroy";
        if (r.clean || ::testing::Test::HasFailure())
            break;
        g_points++;
    }
}

TEST_P(AllocationSweep, FailsWholeOrKeepsWhatWasDone)
{
    const Op &op = kOps[std::get<1>(GetParam())];
    const bool persistent = std::get<2>(GetParam());
    const auto arm = [&](long n, model::Alloc &a) {
        a.fail_nth(n, persistent);
        fake_tracker::fail_nth(n, persistent);
    };
    const auto check = [&](Twin &t, const model::Db &before, long n, const model::Alloc &a, const SweepRun &r) {
        EXPECT_EQ(r.rc, r.mrc);
        EXPECT_EQ(r.got, r.exp);
        EXPECT_EQ(r.asked, a.taken()) << "allocations asked for";
        EXPECT_EQ(r.diff, "");
        if (!r.clean) {
            EXPECT_EQ(r.rc, ADB_ERR_NOMEM);
            EXPECT_EQ(count_of(r.got, "Malloc Failure in "), 1) << "one failed allocation, reported once";
            if (!op.part_way) {
                EXPECT_TRUE(t.model() == before) << "a failed operation on one key changed the database";
            } else {
                // Exactly the targets before the failing one: replay them
                // one by one without failures until as many allocations
                // were made as the failed run made successfully.
                model::Db expect = before;
                model::Alloc counter;
                for (size_t i = 0; i < op.targets.size(); i++) {
                    model::Db next = expect;
                    model::Alloc probe = counter;
                    apply_one(next, op, i, probe);
                    if (probe.taken() >= n)
                        break;  // this target's allocations include the failed one
                    expect = next;
                    counter = probe;
                }
                EXPECT_TRUE(t.model() == expect) << "not exactly the targets before the failure applied";
            }
        }
        EXPECT_EQ(adb_driver::compare_state(t.db(), t.model(), t.baseline()), "");
    };
    sweep(kStates[std::get<0>(GetParam())], op, "allocation", arm, check);
}

std::string case_name(const ::testing::TestParamInfo<AllocationSweep::ParamType> &info)
{
    std::string s = std::string(kStates[std::get<0>(info.param)].name) + "_" + kOps[std::get<1>(info.param)].name +
                    (std::get<2>(info.param) ? "_from_there_on" : "_once");
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(EveryStateAndOperation, AllocationSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kStates)),
                                            ::testing::Range<size_t>(0, std::size(kOps)), ::testing::Bool()),
                         case_name);

// The same operations with the nth tree that the library makes failing (an
// entry's association trees, for a new key or a dummy), once and from there
// on, until the operation runs clean. A failed run returns ADB_ERR_NOMEM
// with the missing memory reported, leaves the database as it was (for a
// list of targets, as after the first few of them) and passes the check.
// The model runs without failures: it gives the clean run's outcome and the
// states to compare with.
class TreeSweep : public AllocationSweep {};

// A run of a tree-layer sweep: a clean one as the model says; a failed one
// ADB_ERR_NOMEM with one report of each of `reports` (prefixes), the
// database as before or, for a list, as after its first i targets.
void check_tree_run(Twin &t, const Op &op, const model::Db &before, const SweepRun &r,
                    const std::vector<std::string> &reports)
{
    if (r.clean) {
        EXPECT_EQ(r.rc, r.mrc);
        EXPECT_EQ(r.got, r.exp);
        EXPECT_EQ(r.diff, "");
        EXPECT_EQ(adb_driver::compare_state(t.db(), t.model(), t.baseline()), "");
        return;
    }
    EXPECT_EQ(r.rc, ADB_ERR_NOMEM);
    long matched = 0;
    for (const std::string &prefix : reports)
        matched += count_of(r.got, prefix);
    EXPECT_EQ(matched, 1) << ::testing::PrintToString(r.got);
    // Unchanged, or for a list as after its first i targets.
    model::Db expect = before;
    std::string state_diff = adb_driver::compare_state(t.db(), expect, t.baseline());
    model::Alloc none;
    for (size_t i = 0; op.part_way && !state_diff.empty() && i < op.targets.size(); i++) {
        apply_one(expect, op, i, none);
        state_diff = adb_driver::compare_state(t.db(), expect, t.baseline());
    }
    EXPECT_EQ(state_diff, "") << "not the database before the operation or after some first targets";
}

TEST_P(TreeSweep, FailsWholeOrKeepsWhatWasDone)
{
    const Op &op = kOps[std::get<1>(GetParam())];
    const bool persistent = std::get<2>(GetParam());
    const auto arm = [&](long n, model::Alloc &) { fake_tracker::fail_nth_tree(n, persistent); };
    const auto check = [&](Twin &t, const model::Db &before, long, const model::Alloc &, const SweepRun &r) {
        check_tree_run(t, op, before, r, {"adb_alloc_data: no memory"});
    };
    sweep(kStates[std::get<0>(GetParam())], op, "tree", arm, check);
}

INSTANTIATE_TEST_SUITE_P(EveryStateAndOperation, TreeSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kStates)),
                                            ::testing::Range<size_t>(0, std::size(kOps)), ::testing::Bool()),
                         case_name);

// The same operations with the nth block the tree layer needs for an insert
// failing (AVL_BLOCK_INSERT: a slot block, bookkeeping, a node or a slab of
// a type's index or of an association tree), once and from there on: the
// insert reports AVL_INSERT_NOMEM, which the library reports as a failed
// allocation ("Malloc Failure ... for size 0", then the inserting
// function's "no memory") and unwinds as it does a failed record or entry.
class TreeInsertSweep : public AllocationSweep {};

long g_insert_points;  // of the sweeps above, the tree layer's insert blocks

TEST_P(TreeInsertSweep, FailsWholeOrKeepsWhatWasDone)
{
    const Op &op = kOps[std::get<1>(GetParam())];
    const bool persistent = std::get<2>(GetParam());
    const auto arm = [&](long n, model::Alloc &) { fake_tracker::fail_nth_tree_insert(n, persistent); };
    const auto check = [&](Twin &t, const model::Db &before, long, const model::Alloc &, const SweepRun &r) {
        check_tree_run(t, op, before, r, {"adb_cont_insert: no memory", "adb_set_ast: no memory"});
        if (!r.clean) {
            EXPECT_EQ(count_of(r.got, "Malloc Failure in "), 1);
            EXPECT_EQ(count_of(r.got, model::malloc_failure(0)), 1) << "the tree layer gives no size";
            g_insert_points++;
        }
    };
    sweep(kStates[std::get<0>(GetParam())], op, "tree insert block", arm, check);
}

INSTANTIATE_TEST_SUITE_P(EveryStateAndOperation, TreeInsertSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kStates)),
                                            ::testing::Range<size_t>(0, std::size(kOps)), ::testing::Bool()),
                         case_name);

// Debug renderings that allocate (association tables build key lists and
// columns): a failure anywhere must leave the database as it was, report the
// allocation once and leak nothing. Their text is checked by their own tests.
struct Rendering {
    const char *name;
    void (*run)(Twin &, int fd, const adb_key_lists_t *block);
};

const Rendering kRenderings[] = {
    {"forward table of the self-associated type",
     [](Twin &t, int fd, const adb_key_lists_t *) { adb_print_all_ast_for_type(fd, t.db(), T2, ADB_AST_FORWARD); }},
    {"backward table of the type associated from two",
     [](Twin &t, int fd, const adb_key_lists_t *) { adb_print_all_ast_for_type(fd, t.db(), T3, ADB_AST_BACKWARD); }},
    {"forward table of the hash-only type",
     [](Twin &t, int fd, const adb_key_lists_t *) { adb_print_all_ast_for_type(fd, t.db(), T1, ADB_AST_FORWARD); }},
    {"table of a query block",
     [](Twin &t, int fd, const adb_key_lists_t *block) { adb_print_ast_list(fd, t.db(), block); }},
    {"dump of the database", [](Twin &t, int fd, const adb_key_lists_t *) { adb_dump_db(fd, t.db(), 0); }},
};

class RenderingSweep : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
    void SetUp() override { fd_ = open("/dev/null", O_WRONLY); }
    void TearDown() override
    {
        fake_tracker::no_failures();
        close(fd_);
    }
    int fd_ = -1;
};

TEST_P(RenderingSweep, FailuresChangeNothingAndLeakNothing)
{
    const State &state = kStates[std::get<0>(GetParam())];
    const Rendering &r = kRenderings[std::get<1>(GetParam())];
    const long before_all = fake_tracker::live_total();
    for (long n = 1;; n++) {
        SCOPED_TRACE(std::string(state.name) + " / " + r.name + " / allocation " + std::to_string(n));
        bool clean;
        {
            Twin t;
            ASSERT_NE(t.db(), nullptr);
            state.build(t);
            adb_key_val_t k = t.kv(T2, 1);
            adb_key_lists_t *block = nullptr;
            if (adb_get_association_all(t.db(), &k, &block, ADB_AST_FORWARD) != ADB_OK)
                block = nullptr;
            adb_key_lists_t empty{};
            reports::clear();
            fake_tracker::fail_nth(n);
            r.run(t, fd_, block ? block : &empty);
            clean = fake_tracker::injected() == 0;
            fake_tracker::no_failures();
            if (!clean) {
                // Text copies are plain copies: their failure has the
                // rendering's report only.
                const std::vector<std::string> got = library_reports();
                long no_memory = 0;
                for (const std::string &s : got)
                    no_memory += s.find("o memory\n") != std::string::npos;
                EXPECT_EQ(no_memory, 1) << ::testing::PrintToString(got);
            }
            if (block)
                adb_destroy_key_lists(block);
            EXPECT_EQ(adb_driver::compare_state(t.db(), t.model(), t.baseline()), "");
        }
        EXPECT_EQ(fake_tracker::live_total(), before_all) << "blocks left after destroy";
        if (clean || HasFailure())
            break;
        g_points++;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStateAndRendering, RenderingSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kStates)),
                                            ::testing::Range<size_t>(0, std::size(kRenderings))),
                         [](const ::testing::TestParamInfo<RenderingSweep::ParamType> &info) {
                             std::string s = std::string(kStates[std::get<0>(info.param)].name) + "_" +
                                             kRenderings[std::get<1>(info.param)].name;
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

// Construction: the database block, then the two type arrays of each type.
TEST(AllocationSweepNew, FailedConstructionReleasesEverything)
{
    const long before_all = fake_tracker::live_total();
    for (bool persistent : {false, true})
        for (long n = 1;; n++) {
            SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? " and on" : ""));
            model::Alloc a;
            a.fail_nth(n, persistent);
            Msgs exp;
            bool ok = model::Db::construct(a, exp);
            reports::clear();
            fake_tracker::fail_nth(n, persistent);
            adb_t *db = adb_driver::new_db();
            bool clean = fake_tracker::injected() == 0;
            fake_tracker::no_failures();
            EXPECT_EQ(db != nullptr, ok);
            EXPECT_EQ(db != nullptr, clean);
            EXPECT_EQ(library_reports(), exp);
            if (db)
                adb_destroy(db);
            EXPECT_EQ(fake_tracker::live_total(), before_all);
            if (clean || HasFailure())
                break;
            g_points++;
        }
}

// Construction with the nth tree failing: the index tree of a tree type.
TEST(AllocationSweepNew, FailedTreeReleasesEverything)
{
    const long before_all = fake_tracker::live_total(), trees_before_all = fake_tracker::tree_live();
    for (bool persistent : {false, true})
        for (long n = 1;; n++) {
            SCOPED_TRACE("tree " + std::to_string(n) + (persistent ? " and on" : ""));
            reports::clear();
            fake_tracker::fail_nth_tree(n, persistent);
            adb_t *db = adb_driver::new_db();
            bool clean = fake_tracker::injected() == 0;
            fake_tracker::no_failures();
            EXPECT_EQ(db != nullptr, clean);
            if (!clean) {
                EXPECT_FALSE(library_reports().empty()) << "a failed construction is reported";
            }
            if (db)
                adb_destroy(db);
            EXPECT_EQ(fake_tracker::live_total(), before_all);
            EXPECT_EQ(fake_tracker::tree_live(), trees_before_all);
            if (clean || HasFailure())
                break;
            g_points++;
        }
}

// The figure of docs/reliability.md, once every sweep of the run is done.
class SweepFigure : public ::testing::Environment {
 public:
    void TearDown() override
    {
        if (g_points)
            std::printf("allocation-failure sweep: %ld failure points, %ld of them tree-layer insert blocks\n",
                        g_points, g_insert_points);
    }
};
const auto *const g_figure = ::testing::AddGlobalTestEnvironment(new SweepFigure);

}  // namespace
