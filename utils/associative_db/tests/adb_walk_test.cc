// An entry's state and the walks: statuses, reports, what stays untouched,
// the order of what they yield, that they allocate nothing (neither tracked
// blocks nor the tree layer's), and that a callback cannot change the
// database under its walk.
#include "fixture.h"

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fx::Case;
using fx::kA;
using fx::kB;
using fx::kC;
using fx::kNoType;

// One element a walk yielded.
struct Seen {
    uint32_t key;
    void *data;
    uint32_t is_real;
    bool operator==(const Seen &o) const { return key == o.key && data == o.data && is_real == o.is_real; }
    bool operator<(const Seen &o) const { return key < o.key; }
};
using Seq = std::vector<Seen>;

std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << s.key << (s.is_real ? "" : " dummy") << " @" << s.data;
}

// A callback's param: what it saw, and the element after which it stops
// with `stop_with` (0: never).
struct Recorder {
    Seq seen;
    size_t stop_after = 0;
    int stop_with = 0;
    std::function<void()> each;  // run on every element, before recording
};

int record(const void *key, void *data, uint32_t is_real, void *param)
{
    Recorder *r = static_cast<Recorder *>(param);
    if (r->each)
        r->each();
    r->seen.push_back({fx::u32_at(key), data, is_real});
    return r->stop_after && r->seen.size() == r->stop_after ? r->stop_with : 0;
}

int never_called(const void *, void *, uint32_t, void *)
{
    ADD_FAILURE() << "callback called";
    return 0;
}

// a1 -> {b1, b2 (dummy), c1}, b1 -> {c1, c2 (dummy)}; c3 real and alone.
class Walks : public fx::AbcFixture {
 protected:
    void SetUp() override
    {
        fx::AbcFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_abc());
        ASSERT_EQ(fx::insert(db_, kA, 1, &data_[0]), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kB, 1, &data_[1]), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kC, 1, &data_[2]), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kC, 3, &data_[3]), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, K(1)}, {kB, K(2)}, {kC, K(1)}}), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kB, 1, fx::key_vals{{kC, K(1)}, {kC, K(2)}}), ADB_OK);
        reports::clear();
    }

    Seq entries(uint32_t type, int *rc = nullptr)
    {
        Recorder r;
        const int st = adb_for_each_entry(db_, type, record, &r);
        if (rc)
            *rc = st;
        else
            EXPECT_EQ(st, ADB_OK);
        return r.seen;
    }

    Seq peers(uint32_t type, uint32_t key, uint32_t ast_type, uint32_t dir)
    {
        Recorder r;
        const adb_key_val_t kv = fx::kv(type, K(key));
        EXPECT_EQ(adb_for_each_association(db_, &kv, ast_type, dir, record, &r), ADB_OK);
        return r.seen;
    }

    // What the association query lists for the same question, with each
    // peer's state from adb_get_state.
    Seq listed(uint32_t type, uint32_t key, uint32_t ast_type, uint32_t dir)
    {
        fx::key_vals q{{type, K(key)}};
        adb_key_lists_t *l = nullptr;
        EXPECT_EQ(adb_get_association(db_, ast_type, q.get(), &l, dir), ADB_OK);
        Seq out;
        for (const adb_key_list_t *p = l ? l->lists[0].key_list : nullptr; p; p = p->next) {
            uint32_t st = 0;
            const adb_key_val_t kv = fx::kv(ast_type, K(fx::u32_at(p->key)));
            EXPECT_EQ(adb_get_state(db_, &kv, &st), ADB_OK);
            out.push_back({fx::u32_at(p->key), p->user_data, st == ADB_STATE_REAL ? 1u : 0u});
        }
        if (l)
            adb_destroy_key_lists(l);
        return out;
    }

    uint32_t state(uint32_t type, uint32_t key)
    {
        uint32_t st = 77;
        const adb_key_val_t kv = fx::kv(type, K(key));
        EXPECT_EQ(adb_get_state(db_, &kv, &st), ADB_OK) << type << ":" << key;
        return st;
    }

    int data_[8] = {};
};

// ---- adb_get_state ----------------------------------------------------------

TEST_F(Walks, GetStateRefusesAsFindDoesAndLeavesTheOutputUntouched)
{
    const uint32_t one = 1;
    const adb_key_val_t a1 = fx::kv(kA, &one), no_type = fx::kv(kNoType, &one), null_bytes = {kA, 4, nullptr};
    uint32_t st = 77;
    void *d = &data_[7];
    // Each refusal of adb_get_state, and the same call to adb_find: the
    // same status and the same reports but for the function's name.
    const struct {
        const char *what;
        std::function<int()> state, find;
        std::vector<std::string> reports;
    } cases[] = {
        {"NULL db", [&] { return adb_get_state(nullptr, &a1, &st); }, [&] { return adb_find(nullptr, &a1, &d); },
         {"%s: invalid argument!\n"}},
        {"NULL key", [&] { return adb_get_state(db_, nullptr, &st); }, [&] { return adb_find(db_, nullptr, &d); },
         {"%s: invalid argument!\n"}},
        {"NULL key bytes", [&] { return adb_get_state(db_, &null_bytes, &st); },
         [&] { return adb_find(db_, &null_bytes, &d); }, {"%s: invalid argument!\n"}},
        {"NULL output", [&] { return adb_get_state(db_, &a1, nullptr); }, [&] { return adb_find(db_, &a1, nullptr); },
         {"%s: invalid argument!\n"}},
        {"unknown type", [&] { return adb_get_state(db_, &no_type, &st); },
         [&] { return adb_find(db_, &no_type, &d); },
         {"adb_find_const_sub_cont: Wrong type 99\n", "%s: wrong key type: 99\n"}},
    };
    for (const auto &c : cases) {
        auto named = [&](const char *fn) {
            std::vector<std::string> out;
            for (std::string r : c.reports) {
                if (r.compare(0, 2, "%s") == 0)
                    r.replace(0, 2, fn);
                out.push_back(r);
            }
            return out;
        };
        reports::clear();
        EXPECT_EQ(c.state(), ADB_ERR_INVALID) << c.what;
        EXPECT_EQ(reports::all(), named("adb_get_state")) << c.what;
        reports::clear();
        EXPECT_EQ(c.find(), ADB_ERR_INVALID) << c.what;
        EXPECT_EQ(reports::all(), named("adb_find")) << c.what;
        EXPECT_EQ(st, 77u) << c.what;
    }
}

TEST_F(Walks, GetStateTellsRealDummyAndAbsentOnEveryIndexKind)
{
    const struct {
        uint32_t type, key;
        int rc;
        uint32_t state;
    } cases[] = {
        {kA, 1, ADB_OK, ADB_STATE_REAL},    {kA, 5, ADB_ERR_NOT_FOUND, 77},  // both indexes
        {kB, 1, ADB_OK, ADB_STATE_REAL},    {kB, 2, ADB_OK, ADB_STATE_DUMMY},
        {kB, 5, ADB_ERR_NOT_FOUND, 77},                                      // tree only
        {kC, 1, ADB_OK, ADB_STATE_REAL},    {kC, 2, ADB_OK, ADB_STATE_DUMMY},
        {kC, 3, ADB_OK, ADB_STATE_REAL},    {kC, 5, ADB_ERR_NOT_FOUND, 77},  // hash only
        {kA, fx::kRefusedKey, ADB_ERR_NOT_FOUND, 77},  // key_is_valid_fn not asked, as adb_find
    };
    const long allocs = fake_tracker::allocations(), tree_allocs = fake_tracker::tree_allocations();
    for (const auto &c : cases) {
        uint32_t st = 77;
        const adb_key_val_t kv = fx::kv(c.type, K(c.key));
        EXPECT_EQ(adb_get_state(db_, &kv, &st), c.rc) << c.type << ":" << c.key;
        EXPECT_EQ(st, c.state) << c.type << ":" << c.key;
    }
    EXPECT_EQ(fake_tracker::allocations(), allocs);
    EXPECT_EQ(fake_tracker::tree_allocations(), tree_allocs);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Walks, GetStateFollowsAnEntryThroughItsLife)
{
    // A dummy made real by an insert; a real one left a dummy by a remove
    // that others still point at; gone when the last association goes.
    EXPECT_EQ(state(kC, 2), uint32_t(ADB_STATE_DUMMY));
    ASSERT_EQ(fx::insert(db_, kC, 2, &data_[4]), ADB_OK);
    EXPECT_EQ(state(kC, 2), uint32_t(ADB_STATE_REAL));
    void *out = nullptr;
    ASSERT_EQ(fx::remove(db_, kC, 2, 0, &out), ADB_OK);
    EXPECT_EQ(state(kC, 2), uint32_t(ADB_STATE_DUMMY));
    ASSERT_EQ(fx::deassociate(db_, kB, 1, fx::key_vals{{kC, K(2)}}), ADB_OK);
    uint32_t st = 77;
    const adb_key_val_t c2 = fx::kv(kC, K(2));
    EXPECT_EQ(adb_get_state(db_, &c2, &st), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(st, 77u);
    // adb_find cannot tell these apart; adb_get_state can.
    void *d = nullptr;
    EXPECT_EQ(fx::find(db_, kB, 2, &d), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(state(kB, 2), uint32_t(ADB_STATE_DUMMY));
}

// ---- adb_for_each_entry -------------------------------------------------------

TEST_F(Walks, EntryWalkYieldsEveryEntryRealAndDummyInKeyOrderOrHashOrder)
{
    EXPECT_EQ(entries(kA), (Seq{{1, &data_[0], 1}}));
    EXPECT_EQ(entries(kB), (Seq{{1, &data_[1], 1}, {2, nullptr, 0}}));  // tree only: key order
    // Hash only: the hash table's order, each entry once.
    Seq c = entries(kC);
    EXPECT_EQ(std::multiset<Seen>(c.begin(), c.end()),
              (std::multiset<Seen>{{1, &data_[2], 1}, {2, nullptr, 0}, {3, &data_[3], 1}}));
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Walks, EntryWalkOfATypeWithBothIndexesFollowsTheTree)
{
    // Keys inserted out of order into the type with a tree and a hash table.
    for (uint32_t k : {40u, 7u, 300u, 2u, 99u, 1000u, 5u, 64u, 13u, 8u, 21u})
        ASSERT_EQ(fx::insert(db_, kA, k, nullptr), ADB_OK);
    Seq s = entries(kA);
    std::vector<uint32_t> keys;
    for (const Seen &e : s)
        keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 2, 5, 7, 8, 13, 21, 40, 64, 99, 300, 1000}));
}

TEST_F(Walks, EntryWalkStopsWithTheCallbacksValue)
{
    for (uint32_t type : {kB, kC}) {
        Recorder r;
        r.stop_after = 2;
        r.stop_with = -5;
        EXPECT_EQ(adb_for_each_entry(db_, type, record, &r), -5) << type;
        EXPECT_EQ(r.seen.size(), 2u) << type;
        // A value that happens to be a status is handed back as it is.
        Recorder s;
        s.stop_after = 1;
        s.stop_with = ADB_ERR_NOT_FOUND;
        EXPECT_EQ(adb_for_each_entry(db_, type, record, &s), ADB_ERR_NOT_FOUND) << type;
        EXPECT_EQ(s.seen.size(), 1u) << type;
    }
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Walks, EntryWalkRefusals)
{
    Recorder r;
    const std::vector<Case> cases = {
        {"NULL db", [&] { return adb_for_each_entry(nullptr, kA, record, &r); }, ADB_ERR_INVALID,
         {"adb_for_each_entry: invalid argument!\n"}},
        {"NULL fn", [&] { return adb_for_each_entry(db_, kA, nullptr, &r); }, ADB_ERR_INVALID,
         {"adb_for_each_entry: invalid argument!\n"}},
        {"unknown type", [&] { return adb_for_each_entry(db_, kNoType, never_called, &r); }, ADB_ERR_INVALID,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_for_each_entry: wrong key type: 99\n"}},
    };
    fx::run_cases(cases, [&](const Case &c) { EXPECT_TRUE(r.seen.empty()) << c.what; });
}

TEST_F(Walks, EntryWalkOfAnEmptyTypeCallsNothing)
{
    void *out = nullptr;
    ASSERT_EQ(fx::remove(db_, kA, 1, 1, &out), ADB_OK);  // and with it b2, its dummy
    EXPECT_EQ(adb_for_each_entry(db_, kA, never_called, nullptr), ADB_OK);
    EXPECT_EQ(reports::joined(), "");
}

// ---- adb_for_each_association -------------------------------------------------

TEST_F(Walks, AssociationWalkYieldsWhatTheListQueryLists)
{
    // Sources and targets, real and dummy, both directions, on every kind
    // of index; and trees with no peers.
    for (uint32_t k = 10; k < 40; k++)
        ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, K(k * 7 % 31)}}), ADB_OK);
    reports::clear();  // b2 again: "already exist"
    const struct {
        uint32_t type, key, ast_type, direction;
    } cases[] = {
        {kA, 1, kB, ADB_AST_FORWARD},  {kA, 1, kC, ADB_AST_FORWARD},  {kB, 1, kC, ADB_AST_FORWARD},
        {kB, 1, kA, ADB_AST_BACKWARD}, {kB, 2, kA, ADB_AST_BACKWARD}, {kB, 2, kC, ADB_AST_FORWARD},
        {kC, 1, kA, ADB_AST_BACKWARD}, {kC, 1, kB, ADB_AST_BACKWARD}, {kC, 2, kB, ADB_AST_BACKWARD},
        {kC, 3, kB, ADB_AST_BACKWARD}, {kB, 12, kA, ADB_AST_BACKWARD},
    };
    for (const auto &c : cases) {
        const Seq got = peers(c.type, c.key, c.ast_type, c.direction);
        const Seq want = listed(c.type, c.key, c.ast_type, c.direction);
        EXPECT_EQ(got, want) << c.type << ":" << c.key << " of " << c.ast_type << " dir " << c.direction;
        uint32_t n = 0;
        const adb_key_val_t kv = fx::kv(c.type, K(c.key));
        EXPECT_EQ(adb_get_association_count(db_, &kv, c.ast_type, c.direction, &n), ADB_OK);
        EXPECT_EQ(got.size(), n);
    }
    EXPECT_EQ(peers(kA, 1, kB, ADB_AST_FORWARD).size(), 31u);  // b1, and 0 .. 30 but 1 from the loop
    // The dummy peer shows as such.
    EXPECT_EQ(peers(kB, 1, kC, ADB_AST_FORWARD), (Seq{{1, &data_[2], 1}, {2, nullptr, 0}}));
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Walks, AssociationWalkStopsWithTheCallbacksValue)
{
    Recorder r;
    r.stop_after = 1;
    r.stop_with = 42;
    const adb_key_val_t b1 = fx::kv(kB, K(1));
    EXPECT_EQ(adb_for_each_association(db_, &b1, kC, ADB_AST_FORWARD, record, &r), 42);
    EXPECT_EQ(r.seen, (Seq{{1, &data_[2], 1}}));
}

TEST_F(Walks, AssociationWalkRefusalsAndAnAbsentKey)
{
    const uint32_t one = 1, absent = 9;
    const adb_key_val_t a1 = fx::kv(kA, &one), c1 = fx::kv(kC, &one), a9 = fx::kv(kA, &absent),
                        no_type = fx::kv(kNoType, &one), null_bytes = {kA, 4, nullptr};
    Recorder r;
    auto walk = [&](const adb_t *db, const adb_key_val_t *k, uint32_t ast, uint32_t dir) {
        return adb_for_each_association(db, k, ast, dir, never_called, &r);
    };
    const char *inv = "adb_for_each_association: invalid argument!\n";
    const std::vector<Case> cases = {
        {"NULL db", [&] { return walk(nullptr, &a1, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID, {inv}},
        {"NULL key", [&] { return walk(db_, nullptr, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID, {inv}},
        {"NULL key bytes", [&] { return walk(db_, &null_bytes, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID, {inv}},
        {"NULL fn", [&] { return adb_for_each_association(db_, &a1, kB, ADB_AST_FORWARD, nullptr, &r); },
         ADB_ERR_INVALID, {inv}},
        {"unknown type", [&] { return walk(db_, &no_type, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_for_each_association: wrong key type: 99\n"}},
        {"direction 0", [&] { return walk(db_, &a1, kB, 0); }, ADB_ERR_INVALID,
         {"adb_for_each_association: wrong direction!: 0\n"}},
        {"direction 3", [&] { return walk(db_, &a1, kB, 3); }, ADB_ERR_INVALID,
         {"adb_for_each_association: wrong direction!: 3\n"}},
        {"forward type not listed", [&] { return walk(db_, &c1, kA, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_for_each_association: type 1 is not associated with type 3 in direction 2\n"}},
        {"backward type not listed", [&] { return walk(db_, &a1, kB, ADB_AST_BACKWARD); }, ADB_ERR_INVALID,
         {"adb_for_each_association: type 2 is not associated with type 1 in direction 1\n"}},
        {"bad direction, key absent", [&] { return walk(db_, &a9, kB, 3); }, ADB_ERR_INVALID,
         {"adb_for_each_association: wrong direction!: 3\n"}},
        // Not held: not found, silently, as adb_get_association_count.
        {"key absent", [&] { return walk(db_, &a9, kB, ADB_AST_FORWARD); }, ADB_ERR_NOT_FOUND, {}},
    };
    fx::run_cases(cases);
}

// ---- Nothing allocated ------------------------------------------------------------

TEST_F(Walks, WalksAllocateNothingOnSmallAndLargeTrees)
{
    // Past the tree layer's small form (8 items): nodes and, for a cursor
    // walk, a cursor it would allocate.
    for (uint32_t n : {3u, 200u}) {
        const uint32_t base = n * 1000;
        for (uint32_t k = base; k < base + n; k++) {
            ASSERT_EQ(fx::insert(db_, kB, k, nullptr), ADB_OK);
            ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, K(k)}}), ADB_OK);
            ASSERT_EQ(fx::associate(db_, kB, k, fx::key_vals{{kC, K(k)}}), ADB_OK);
        }
        const long allocs = fake_tracker::allocations(), tree_allocs = fake_tracker::tree_allocations();
        Recorder r;
        r.seen.reserve(1000);
        r.each = [] {};
        for (uint32_t type : {kA, kB, kC})
            EXPECT_EQ(adb_for_each_entry(db_, type, record, &r), ADB_OK);
        const adb_key_val_t a1 = fx::kv(kA, K(1)), c = fx::kv(kC, K(base)), b = fx::kv(kB, K(base + 1));
        EXPECT_EQ(adb_for_each_association(db_, &a1, kB, ADB_AST_FORWARD, record, &r), ADB_OK);
        EXPECT_EQ(adb_for_each_association(db_, &c, kB, ADB_AST_BACKWARD, record, &r), ADB_OK);
        EXPECT_EQ(adb_for_each_association(db_, &b, kA, ADB_AST_BACKWARD, record, &r), ADB_OK);
        EXPECT_EQ(fake_tracker::allocations(), allocs) << n;
        EXPECT_EQ(fake_tracker::tree_allocations(), tree_allocs) << n;
        EXPECT_GT(r.seen.size(), 2 * n);
    }
}

// ---- Changes from inside a walk ---------------------------------------------------

// Every public operation that changes a database, on the database db.
struct Change {
    const char *fn;
    std::function<int(adb_t *db)> call;
};

class WalkGuard : public Walks {
 protected:
    std::vector<Change> changes()
    {
        static uint32_t k1 = 1, k2 = 2, k50 = 50;
        return {
            {"adb_insert", [](adb_t *db) { return fx::insert(db, kC, 50, nullptr); }},
            {"adb_remove", [](adb_t *db) { void *o; return fx::remove(db, kC, 1, 1, &o); }},
            {"adb_update", [](adb_t *db) {
                 const adb_key_val_t kv = fx::kv(kC, &k1);
                 return adb_update(db, &kv, nullptr, nullptr);
             }},
            {"adb_associate", [](adb_t *db) { return fx::associate(db, kA, 1, fx::key_vals{{kB, &k50}}); }},
            {"adb_deassociate", [](adb_t *db) { return fx::deassociate(db, kA, 1, fx::key_vals{{kB, &k2}}); }},
            {"adb_from_array", [](adb_t *db) {
                 adb_key_n_val_t el = {&k50, nullptr, 0};
                 uint64_t words[4] = {};
                 adb_arrays_t *set = reinterpret_cast<adb_arrays_t *>(words);
                 set->num_arrays = 1;
                 set->arrays[0] = {kC, 1, &el, 0};
                 return adb_from_array(db, set);
             }},
            {"adb_from_array_chunks", [](adb_t *db) {
                 adb_key_n_val_t el = {&k50, nullptr, 0};
                 adb_array_t chunk = {kC, 1, &el, 0};
                 return adb_from_array_chunks(db, &chunk, 1);
             }},
            {"adb_destroy", [](adb_t *db) { return adb_destroy(db); }},
        };
    }
};

TEST_F(WalkGuard, ChangesFromTheCallbackAreRefusedAndTheWalkGoesOn)
{
    const std::string before = fx::dump(db_);
    const adb_key_val_t a1 = fx::kv(kA, K(1)), c1 = fx::kv(kC, K(1));
    // Each walk kind: the tree of a sub-container, a hash table alone, an
    // association tree.
    const struct {
        const char *what;
        std::function<int(Recorder *)> walk;
        size_t elements;
    } walks[] = {
        {"entries, tree", [&](Recorder *r) { return adb_for_each_entry(db_, kB, record, r); }, 2},
        {"entries, hash", [&](Recorder *r) { return adb_for_each_entry(db_, kC, record, r); }, 3},
        {"peers", [&](Recorder *r) { return adb_for_each_association(db_, &a1, kB, ADB_AST_FORWARD, record, r); }, 2},
        {"peers back", [&](Recorder *r) { return adb_for_each_association(db_, &c1, kB, ADB_AST_BACKWARD, record, r); },
         1},
    };
    for (const auto &w : walks) {
        for (const Change &ch : changes()) {
            Recorder r;
            std::vector<int> statuses;
            r.each = [&] { statuses.push_back(ch.call(db_)); };
            reports::clear();
            EXPECT_EQ(w.walk(&r), ADB_OK) << w.what << ", " << ch.fn;
            EXPECT_EQ(r.seen.size(), w.elements) << w.what << ", " << ch.fn;
            EXPECT_EQ(statuses, std::vector<int>(w.elements, ADB_ERR_INVALID)) << w.what << ", " << ch.fn;
            EXPECT_EQ(reports::all(), std::vector<std::string>(w.elements, std::string(ch.fn) +
                                                                               ": refused during a walk of the database\n"))
                << w.what << ", " << ch.fn;
            EXPECT_EQ(fx::dump(db_), before) << w.what << ", " << ch.fn;
        }
    }
}

TEST_F(WalkGuard, TheGuardEndsWithTheWalkAndSparesOtherDatabases)
{
    adb_t *other = adb_new(static_cast<uint32_t>(descs_.size()), descs_.data());
    ASSERT_NE(other, nullptr);
    // Changes to another database from the callback go through, also when
    // the walk stops early and when walks nest.
    Recorder r;
    uint32_t next = 100;
    r.each = [&] { EXPECT_EQ(fx::insert(other, kC, next++, nullptr), ADB_OK); };
    r.stop_after = 2;
    r.stop_with = 9;
    EXPECT_EQ(adb_for_each_entry(db_, kC, record, &r), 9);
    EXPECT_EQ(adb_get_type_size(other, kC), 2u);
    // Nested: inside a walk of db_ within a walk of `other`, both refuse.
    Recorder outer;
    outer.each = [&] {
        Recorder inner;
        inner.each = [&] {
            EXPECT_EQ(fx::insert(db_, kC, 60, nullptr), ADB_ERR_INVALID);
            EXPECT_EQ(fx::insert(other, kC, 60, nullptr), ADB_ERR_INVALID);
        };
        EXPECT_EQ(adb_for_each_entry(db_, kB, record, &inner), ADB_OK);
        // The inner walk is over: db_ is free again, `other` is not.
        EXPECT_EQ(fx::insert(other, kC, 61, nullptr), ADB_ERR_INVALID);
    };
    outer.stop_after = 1;
    outer.stop_with = 1;
    EXPECT_EQ(adb_for_each_entry(other, kC, record, &outer), 1);
    // After the walks every change goes through again.
    reports::clear();
    for (const Change &ch : changes()) {
        if (std::string(ch.fn) != "adb_destroy") {
            EXPECT_NE(ch.call(db_), ADB_ERR_INVALID) << ch.fn << " " << reports::joined();
        }
    }
    EXPECT_EQ(adb_destroy(other), ADB_OK);
}


TEST_F(WalkGuard, AWalkOnOneThreadLeavesOtherThreadsFree)
{
    // While this thread is inside a walk of db_, another thread changes a
    // database of its own (the guard is per thread: only the walking
    // thread's changes to the walked database are refused). No tracker
    // counting across threads here: the other thread's database is made and
    // destroyed while this one waits.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int other_rc = -1, refused_here = -1;
    Recorder r;
    r.stop_after = 1;
    r.stop_with = 3;
    r.each = [&] {
        std::thread t([&] {
            adb_t *other = adb_new(static_cast<uint32_t>(descs_.size()), descs_.data());
            other_rc = other ? fx::insert(other, kC, 5, nullptr) : -2;
            if (other)
                adb_destroy(other);
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
        l.unlock();
        t.join();
        refused_here = fx::insert(db_, kC, 5, nullptr);
    };
    EXPECT_EQ(adb_for_each_entry(db_, kB, record, &r), 3);
    EXPECT_EQ(other_rc, ADB_OK);
    EXPECT_EQ(refused_here, ADB_ERR_INVALID);
}

}  // namespace
