// Change notifications: what the hook is told for every kind of change,
// explicit and implicit, in order and with the database sound at each call;
// what a failed operation tells; the refusal of changes from inside the
// hook; installing, replacing and removing hooks.
#include "fixture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

using fx::kA;
using fx::kB;
using fx::kC;

const char *what_name(uint32_t w)
{
    static const char *const names[] = {"?", "INSERT", "UPDATE", "REMOVE", "ASSOCIATE", "DEASSOCIATE"};
    return w <= 5 ? names[w] : "?";
}

std::string data_name(const void *p) { return p ? std::to_string(*static_cast<const int *>(p)) : "-"; }

// One change as text: "ASSOCIATE 1:1 -> 2:5", "UPDATE 1:1 10 -> 11".
std::string text(const adb_change_t &c)
{
    std::string s = std::string(what_name(c.what)) + " " + std::to_string(c.key.type) + ":" +
                    std::to_string(fx::u32_at(c.key.key));
    if (c.peer.key)
        s += " -> " + std::to_string(c.peer.type) + ":" + std::to_string(fx::u32_at(c.peer.key));
    if (c.old_data || c.new_data)
        s += " " + data_name(c.old_data) + " -> " + data_name(c.new_data);
    return s;
}

// A hook that records every change and checks, at each call, that the
// record is well formed and the database sound; `also` runs inside it.
struct Recorder {
    adb_t *db = nullptr;
    strings told;
    strings faults;
    std::function<void(const adb_change_t &)> also;

    static void hook(const adb_change_t *c, void *param)
    {
        Recorder &r = *static_cast<Recorder *>(param);
        r.told.push_back(text(*c));
        const bool assoc = c->what == ADB_CHANGE_ASSOCIATE || c->what == ADB_CHANGE_DEASSOCIATE;
        if (c->key.key_len != 4 || (assoc ? c->peer.key_len != 4 : c->peer.key || c->peer.type || c->peer.key_len))
            r.faults.push_back(text(*c) + ": key values not as documented");
        const bool data_ok = c->what == ADB_CHANGE_INSERT   ? !c->old_data
                             : c->what == ADB_CHANGE_UPDATE ? true
                             : c->what == ADB_CHANGE_REMOVE ? !c->new_data
                                                            : !c->old_data && !c->new_data;
        if (!data_ok)
            r.faults.push_back(text(*c) + ": data fields not as documented");
        uint32_t faults = 77;
        if (adb_check(r.db, &faults) != ADB_OK || faults != 0)
            r.faults.push_back(text(*c) + ": database not sound");
        if (r.also)
            r.also(*c);
    }
};

// A database of kA -> {kB, kC}, kB -> {kC}, kC (fixture.h) with a recording
// hook installed, and data values whose numbers show in the records.
class Hook : public fx::AbcFixture {
 protected:
    void SetUp() override
    {
        fx::AbcFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_abc());
        for (int i = 0; i < 16; i++)
            data_[i] = 10 + i;
        rec_.db = db_;
        ASSERT_EQ(adb_set_change_hook(db_, Recorder::hook, &rec_), ADB_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(rec_.faults, strings{});
        fx::AbcFixture::TearDown();
    }

    // The changes told since the last call.
    strings told()
    {
        strings t;
        t.swap(rec_.told);
        return t;
    }
    void *d(int i) { return &data_[i]; }

    // The state: the dump and the entries' data.
    std::string state() const { return fx::dump(db_); }

    Recorder rec_;
    int data_[16];
};

TEST_F(Hook, EveryKindOfChangeInOrder)
{
    void *out = nullptr;
    // New entries; a dummy made real; a real one again is no change.
    ASSERT_EQ(fx::insert(db_, kA, 1, d(0)), ADB_OK);
    ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, K(1)}, {kC, K(1)}, {kB, K(1)}, {kC, K(2)}}), ADB_OK);
    EXPECT_EQ(told(), (strings{"INSERT 1:1 - -> 10", "ASSOCIATE 1:1 -> 2:1", "ASSOCIATE 1:1 -> 3:1",
                               "ASSOCIATE 1:1 -> 3:2"}))
        << "an association made again is no change; the dummies made are not changes of their own";
    reports::clear();
    ASSERT_EQ(fx::insert(db_, kB, 1, d(1)), ADB_OK);
    EXPECT_EQ(fx::insert(db_, kB, 1, d(1)), ADB_ERR_EXISTS_SAME);
    EXPECT_EQ(told(), strings{"INSERT 2:1 - -> 11"});
    // Update: a real entry; a dummy is not updated.
    const adb_key_val_t a1 = key(kA, 1), c1 = key(kC, 1);
    EXPECT_EQ(adb_update(db_, &a1, d(2), &out), ADB_OK);
    EXPECT_EQ(adb_update(db_, &a1, d(2), nullptr), ADB_OK);
    EXPECT_EQ(adb_update(db_, &c1, d(3), nullptr), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(told(), (strings{"UPDATE 1:1 10 -> 12", "UPDATE 1:1 12 -> 12"}));
    // Deassociate: the dummy c2 goes with it, a missing association is no change.
    ASSERT_EQ(fx::deassociate(db_, kA, 1, fx::key_vals{{kC, K(2)}, {kC, K(9)}}), ADB_OK);
    EXPECT_EQ(told(), strings{"DEASSOCIATE 1:1 -> 3:2"});
    reports::clear();
}

TEST_F(Hook, ImportsTellEachEntryMadeReal)
{
    ASSERT_EQ(fx::insert(db_, kA, 1, d(0)), ADB_OK);
    ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kC, K(5)}}), ADB_OK);
    told();
    reports::clear();
    // Elements: new, a dummy made real, already real (refused), refused key.
    const uint32_t keys[] = {4, 5, 4, fx::kRefusedKey};
    adb_key_n_val_t elems[4] = {{&keys[0], d(1), 0}, {&keys[1], d(2), 0}, {&keys[2], d(3), 0}, {&keys[3], d(4), 0}};
    adb_array_t chunk = {kC, 4, elems, 0};
    EXPECT_EQ(adb_from_array_chunks(db_, &chunk, 1), ADB_ERR_INVALID);
    EXPECT_EQ(told(), (strings{"INSERT 3:4 - -> 11", "INSERT 3:5 - -> 12"}));
    std::vector<uint64_t> set(1 + sizeof(adb_array_t) / 8 + 1, 0);
    auto *s = reinterpret_cast<adb_arrays_t *>(set.data());
    const uint32_t more[] = {7};
    adb_key_n_val_t one[1] = {{&more[0], d(5), 0}};
    s->num_arrays = 1;
    s->arrays[0] = {kB, 1, one, 0};
    EXPECT_EQ(adb_from_array(db_, s), ADB_OK);
    EXPECT_EQ(told(), strings{"INSERT 2:7 - -> 15"});
    reports::clear();
}

// a1 -> {b1, b2, c1, c2}, b1 -> {c1, c3}, b2 a dummy; c1, c3 real.
class HookRemove : public Hook {
 protected:
    void SetUp() override
    {
        Hook::SetUp();
        ASSERT_EQ(fx::insert(db_, kA, 1, d(0)), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kB, 1, d(1)), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kC, 1, d(2)), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kC, 3, d(3)), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kC, K(2)}, {kC, K(1)}, {kB, K(2)}, {kB, K(1)}}), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kB, 1, fx::key_vals{{kC, K(3)}, {kC, K(1)}}), ADB_OK);
        told();
    }
};

TEST_F(HookRemove, RemoveTellsItsOwnAssociationsThenTheRemove)
{
    // Forward tree by tree in the type's list order (kB, then kC), each in
    // key order; the dummies b2 and c2 are gone by the time they are told.
    std::vector<std::string> gone_when_told;
    rec_.also = [&](const adb_change_t &c) {
        if (c.what == ADB_CHANGE_DEASSOCIATE && c.peer.key) {
            uint32_t n = 77;
            int rc = adb_get_association_count(db_, &c.peer, kA, ADB_AST_BACKWARD, &n);
            if (rc == ADB_ERR_NOT_FOUND)
                gone_when_told.push_back(text(c));
        }
    };
    void *out = nullptr;
    ASSERT_EQ(fx::remove(db_, kA, 1, 0, &out), ADB_OK);
    EXPECT_EQ(out, d(0));
    EXPECT_EQ(told(), (strings{"DEASSOCIATE 1:1 -> 2:1", "DEASSOCIATE 1:1 -> 2:2", "DEASSOCIATE 1:1 -> 3:1",
                               "DEASSOCIATE 1:1 -> 3:2", "REMOVE 1:1 10 -> -"}));
    EXPECT_EQ(gone_when_told, (strings{"DEASSOCIATE 1:1 -> 2:2", "DEASSOCIATE 1:1 -> 3:2"}));
}

TEST_F(HookRemove, RemoveWithBackTellsTheAssociationsToItBeforeTheRemove)
{
    // c1 is a target of a1 and b1: backward trees in the order the
    // database lists the types associated with kC (kA, then kB).
    void *out = nullptr;
    ASSERT_EQ(fx::remove(db_, kC, 1, 1, &out), ADB_OK);
    EXPECT_EQ(told(), (strings{"DEASSOCIATE 1:1 -> 3:1", "DEASSOCIATE 2:1 -> 3:1", "REMOVE 3:1 12 -> -"}));
    // b1 with back 0 keeps a1 -> b1: it lives on as a dummy, and says so.
    uint32_t n = 0;
    rec_.also = [&](const adb_change_t &c) {
        if (c.what == ADB_CHANGE_REMOVE) {
            void *data = nullptr;
            EXPECT_EQ(adb_find(db_, &c.key, &data), ADB_ERR_NOT_FOUND);
            EXPECT_EQ(adb_get_association_count(db_, &c.key, kA, ADB_AST_BACKWARD, &n), ADB_OK);
        }
    };
    ASSERT_EQ(fx::remove(db_, kB, 1, 0, &out), ADB_OK);
    EXPECT_EQ(told(), (strings{"DEASSOCIATE 2:1 -> 3:3", "REMOVE 2:1 11 -> -"}));
    EXPECT_EQ(n, 1u);
}

TEST_F(HookRemove, RemovingADummyTellsOnlyTheAssociationsTaken)
{
    void *out = reinterpret_cast<void *>(1);
    ASSERT_EQ(fx::remove(db_, kB, 2, 0, &out), ADB_OK);
    EXPECT_EQ(told(), strings{}) << "a dummy kept: nothing changed";
    bool gone = false;
    rec_.also = [&](const adb_change_t &c) {
        uint32_t n = 0;
        gone = adb_get_association_count(db_, &c.peer, kA, ADB_AST_BACKWARD, &n) == ADB_ERR_NOT_FOUND;
    };
    ASSERT_EQ(fx::remove(db_, kB, 2, 1, &out), ADB_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(told(), strings{"DEASSOCIATE 1:1 -> 2:2"});
    EXPECT_TRUE(gone) << "the dummy is gone from the database when its last association is told";
    EXPECT_EQ(adb_get_type_size(db_, kB), 1u);
}

TEST_F(HookRemove, AnEntryThatGoesIsGoneWhenItsRemoveIsTold)
{
    // An entry without anything left goes before REMOVE is told.
    bool gone = false;
    rec_.also = [&](const adb_change_t &c) {
        void *data = nullptr;
        gone = c.what == ADB_CHANGE_REMOVE && adb_find(db_, &c.key, &data) == ADB_ERR_NOT_FOUND &&
               adb_get_type_size(db_, kC) == 3;  // c1 and its dummy c2 and c3
    };
    void *out = nullptr;
    ASSERT_EQ(fx::insert(db_, kC, 9, d(9)), ADB_OK);
    told();
    ASSERT_EQ(fx::remove(db_, kC, 9, 1, &out), ADB_OK);
    EXPECT_EQ(told(), strings{"REMOVE 3:9 19 -> -"});
    EXPECT_TRUE(gone);
}

// The building block a remove uses keeps its own contract: a dummy it leaves
// without records stays in the indexes for its caller (the hook is told with
// the database in that state: building blocks give no soundness), and
// adb_cleanup_data then lets it go.
TEST_F(HookRemove, TheBackDrainBuildingBlockLeavesTheDummyToItsCaller)
{
    adb_sub_cont_t *sc = adb_find_sub_cont(db_, kB);
    const adb_key_val_t b2 = key(kB, 2);
    adb_data_t *e = adb_cont_find_data(sc, &b2);
    ASSERT_NE(e, nullptr);
    adb_del_all_b_ast_tree(e, &b2);
    EXPECT_EQ(told(), strings{"DEASSOCIATE 1:1 -> 2:2"});
    EXPECT_EQ(rec_.faults, strings{"DEASSOCIATE 1:1 -> 2:2: database not sound"});
    rec_.faults.clear();
    reports::clear();
    EXPECT_EQ(adb_cont_find_data(sc, &b2), e);
    adb_cleanup_data(e);
    EXPECT_EQ(adb_cont_find_data(sc, &b2), nullptr);
    EXPECT_EQ(told(), strings{});
}

// The associations a failed associate kept are the ones told, at every
// allocation it can fail at.
TEST_F(Hook, FailedAssociateTellsWhatItKept)
{
    ASSERT_EQ(fx::insert(db_, kA, 1, d(0)), ADB_OK);
    ASSERT_EQ(fx::insert(db_, kC, 1, d(1)), ADB_OK);
    told();
    const fx::key_vals targets{{kC, K(1)}, {kB, K(4)}, {kC, K(5)}, {kC, K(1)}, {kB, K(6)}};
    long runs = for_each_allocation_failure([&](long) {
        int rc = fx::associate(db_, kA, 1, targets);
        strings held;
        adb_key_lists_t *lists = nullptr;
        const adb_key_val_t a1 = key(kA, 1);
        fake_tracker::no_failures();
        EXPECT_EQ(adb_get_association_all(db_, &a1, &lists, ADB_AST_FORWARD), ADB_OK);
        strings made = told();
        for (const std::string &t : made)
            held.push_back(t);
        // Each told association is held, and each held one was told.
        uint32_t n = 0;
        for (uint32_t k = 0; k < lists->num_lists; k++)
            n += uint32_t(fx::keys_of(lists->lists[k].key_list).size());
        adb_destroy_key_lists(lists);
        EXPECT_EQ(n, made.size());
        const strings order = {"ASSOCIATE 1:1 -> 3:1", "ASSOCIATE 1:1 -> 2:4", "ASSOCIATE 1:1 -> 3:5",
                               "ASSOCIATE 1:1 -> 2:6"};
        EXPECT_EQ(made, strings(order.begin(), order.begin() + long(made.size())));
        // Start over for the next run.
        fx::deassociate(db_, kA, 1, targets);
        told();
        reports::clear();
        return rc == ADB_OK;
    });
    EXPECT_GT(runs, 4);
}

// Every call that would change the database is refused from inside its
// hook, reported, and changes nothing; reading works.
TEST_F(HookRemove, ChangesFromInsideTheHookAreRefused)
{
    const adb_key_val_t a1 = key(kA, 1), c7 = key(kC, 7), b1 = key(kB, 1);
    const fx::key_vals to_c{{kC, K(3)}};
    const uint32_t k7 = 7;
    adb_key_n_val_t el = {&k7, d(7), 0};
    adb_array_t chunk = {kC, 1, &el, 0};
    std::vector<uint64_t> set(1 + sizeof(adb_array_t) / 8 + 1, 0);
    auto *s = reinterpret_cast<adb_arrays_t *>(set.data());
    s->num_arrays = 1;
    s->arrays[0] = chunk;
    void *out = nullptr;
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"adb_insert", [&] { return adb_insert(db_, &c7, d(7)); }},
        {"adb_update", [&] { return adb_update(db_, &a1, d(7), nullptr); }},
        {"adb_remove", [&] { return adb_remove(db_, &b1, &out, 1); }},
        {"adb_associate", [&] { return adb_associate(db_, &a1, to_c.get()); }},
        {"adb_deassociate", [&] { return adb_deassociate(db_, &b1, to_c.get()); }},
        {"adb_from_array", [&] { return adb_from_array(db_, s); }},
        {"adb_from_array_chunks", [&] { return adb_from_array_chunks(db_, &chunk, 1); }},
        {"adb_destroy", [&] { return adb_destroy(db_); }},
    };
    strings problems;
    int calls_in_hook = 0;
    rec_.also = [&](const adb_change_t &c) {
        calls_in_hook++;
        const std::string before = state();
        for (const auto &call : calls) {
            reports::clear();
            int rc = call.second();
            if (rc != ADB_ERR_INVALID || reports::all() != strings{std::string(call.first) + ": called from the change hook\n"})
                problems.push_back(text(c) + ": " + call.first + " gave " + std::to_string(rc) + " " +
                                   reports::joined());
            if (state() != before)
                problems.push_back(text(c) + ": " + call.first + " changed the database");
        }
        // Reading: finds, counts, queries.
        reports::clear();
        void *data = nullptr;
        adb_key_lists_t *lists = nullptr;
        const int found = adb_find(db_, &c.key, &data);
        if (found == ADB_ERR_INVALID || adb_get_size(db_) == 0 ||
            (found == ADB_OK && adb_get_association_all(db_, &c.key, &lists, ADB_AST_BACKWARD) != ADB_OK))
            problems.push_back(text(c) + ": a read failed");
        if (lists)
            adb_destroy_key_lists(lists);
        if (!reports::all().empty())
            problems.push_back(text(c) + ": reads reported " + reports::joined());
        reports::clear();
    };
    // One operation of each kind, with its implicit changes.
    ASSERT_EQ(fx::insert(db_, kC, 8, d(8)), ADB_OK);
    ASSERT_EQ(adb_update(db_, &a1, d(9), nullptr), ADB_OK);
    ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kC, K(8)}}), ADB_OK);
    ASSERT_EQ(fx::deassociate(db_, kA, 1, fx::key_vals{{kC, K(8)}}), ADB_OK);
    ASSERT_EQ(fx::remove(db_, kA, 1, 1, &out), ADB_OK);
    EXPECT_EQ(calls_in_hook, 9);
    EXPECT_EQ(problems, strings{});
    rec_.also = nullptr;
    // Outside the hook the same calls work again.
    reports::clear();
    EXPECT_EQ(adb_insert(db_, &c7, d(7)), ADB_OK);
    EXPECT_EQ(reports::all(), strings{});
}

TEST_F(Hook, ReplaceRemoveAndTheTableOfHooks)
{
    Recorder other;
    other.db = db_;
    ASSERT_EQ(adb_set_change_hook(db_, Recorder::hook, &other), ADB_OK) << "replaces the hook";
    ASSERT_EQ(fx::insert(db_, kA, 1, d(0)), ADB_OK);
    EXPECT_EQ(told(), strings{});
    EXPECT_EQ(other.told, strings{"INSERT 1:1 - -> 10"});
    ASSERT_EQ(adb_set_change_hook(db_, nullptr, nullptr), ADB_OK);
    ASSERT_EQ(adb_set_change_hook(db_, nullptr, &other), ADB_OK) << "no hook to remove";
    ASSERT_EQ(fx::insert(db_, kA, 2, d(1)), ADB_OK);
    EXPECT_EQ(other.told.size(), 1u);
    EXPECT_EQ(reports::all(), strings{});
    EXPECT_EQ(adb_set_change_hook(nullptr, Recorder::hook, &other), ADB_ERR_INVALID);
    EXPECT_EQ(reports::all(), strings{"adb_set_change_hook: invalid argument!\n"});
    reports::clear();

    // A hook may remove itself; the call in progress ends as it began.
    ASSERT_EQ(adb_set_change_hook(db_, Recorder::hook, &rec_), ADB_OK);
    rec_.also = [&](const adb_change_t &) { EXPECT_EQ(adb_set_change_hook(db_, nullptr, nullptr), ADB_OK); };
    ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kC, K(1)}, {kC, K(2)}}), ADB_OK);
    EXPECT_EQ(told(), strings{"ASSOCIATE 1:1 -> 3:1"});
    rec_.also = nullptr;

    // The table: ADB_CHANGE_HOOKS databases at a time, then a refusal; a
    // replacement still works when it is full; destroy frees a slot.
    std::vector<adb_t *> dbs;
    std::vector<Recorder> recs(ADB_CHANGE_HOOKS + 1);
    for (int i = 0; i < ADB_CHANGE_HOOKS; i++) {
        dbs.push_back(adb_new(uint32_t(descs_.size()), descs_.data()));
        ASSERT_NE(dbs.back(), nullptr);
        recs[size_t(i)].db = dbs.back();
        ASSERT_EQ(adb_set_change_hook(dbs.back(), Recorder::hook, &recs[size_t(i)]), ADB_OK) << i;
    }
    EXPECT_EQ(adb_set_change_hook(db_, Recorder::hook, &rec_), ADB_ERR_NOMEM);
    EXPECT_EQ(reports::all(), strings{"adb_set_change_hook: no room for another hook\n"});
    reports::clear();
    Recorder swapped;
    swapped.db = dbs[3];
    EXPECT_EQ(adb_set_change_hook(dbs[3], Recorder::hook, &swapped), ADB_OK);
    ASSERT_EQ(fx::insert(dbs[3], kB, 5, d(5)), ADB_OK);
    EXPECT_EQ(swapped.told, strings{"INSERT 2:5 - -> 15"});
    EXPECT_EQ(recs[3].told, strings{});
    ASSERT_EQ(adb_destroy(dbs[3]), ADB_OK) << "reports nothing";
    EXPECT_EQ(swapped.told.size(), 1u);
    dbs[3] = adb_new(uint32_t(descs_.size()), descs_.data());
    ASSERT_NE(dbs[3], nullptr);
    ASSERT_EQ(fx::insert(dbs[3], kB, 5, d(5)), ADB_OK);
    EXPECT_EQ(swapped.told.size(), 1u) << "a new database at the same place has no hook";
    EXPECT_EQ(adb_set_change_hook(db_, Recorder::hook, &rec_), ADB_OK);
    // A database's hook may change another database, whose hook is then told.
    rec_.also = [&](const adb_change_t &) { EXPECT_EQ(fx::insert(dbs[0], kC, 1, d(1)), ADB_OK); };
    ASSERT_EQ(fx::insert(db_, kC, 4, d(4)), ADB_OK);
    EXPECT_EQ(recs[0].told, strings{"INSERT 3:1 - -> 11"});
    rec_.also = nullptr;
    for (adb_t *x : dbs)
        EXPECT_EQ(adb_destroy(x), ADB_OK);
    EXPECT_EQ(reports::all(), strings{});
    for (const Recorder &r : recs)
        EXPECT_EQ(r.faults, strings{});
    EXPECT_EQ(other.faults, strings{});
    EXPECT_EQ(swapped.faults, strings{});
}

}  // namespace
