// Update in place and association counts: statuses, reports, what stays
// unchanged on failure, and that neither allocates.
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
using fx::kNoType;

// A database of the three types above: a1 -> {b1, b2 (dummy), c1},
// b1 -> {c1, c2 (dummy)}; c3 real and alone.
class HostOps : public fx::AbcFixture {
 protected:
    // Real entries are inserted first. b2 and c2 are never inserted, so they come into being only
    // as targets of the associations and stay dummies.
    void SetUp() override
    {
        fx::AbcFixture::SetUp();
        // An ASSERT failing inside make_abc() only leaves that helper. The wrapper makes SetUp
        // stop too, instead of going on without a usable database.
        ASSERT_NO_FATAL_FAILURE(make_abc());
        ASSERT_EQ(fx::insert(db_, kA, 1, &data_[0]), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kB, 1, &data_[1]), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kC, 1, &data_[2]), ADB_OK);
        ASSERT_EQ(fx::insert(db_, kC, 3, &data_[3]), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, &k1_}, {kB, &k2_}, {kC, &k1_}}), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kB, 1, fx::key_vals{{kC, &k1_}, {kC, &k2_}}), ADB_OK);
        // Drops whatever the setup reported, so a test expecting empty reports judges its own
        // calls only.
        reports::clear();
    }

    // Sizes per type and the whole state, to compare before and after.
    std::string state() const
    {
        std::string s = fx::dump(db_);
        for (uint32_t t : {kA, kB, kC})
            s += std::to_string(adb_get_type_size(db_, t)) + "/" + std::to_string(adb_get_real_type_size(db_, t)) + " ";
        return s;
    }

    // Returns a value, so it has to use EXPECT: gtest's ASSERT macros need a void function. A
    // stored NULL is a legal result, which is why the status is checked apart from the pointer.
    void *find(uint32_t type, uint32_t k)
    {
        void *d = nullptr;
        EXPECT_EQ(fx::find(db_, type, k, &d), ADB_OK) << type << ":" << k;
        return d;
    }

    // Only the addresses matter: each slot is a distinct user data pointer. Slots 0 to 3 belong to
    // the entries made in SetUp; the tests take later ones as replacements or as a marker.
    int data_[8] = {};
    // Keys are passed by pointer, so their values need storage that outlasts the calls; as members
    // they live for the whole test.
    const uint32_t k1_ = 1, k2_ = 2;
};

using fx::Case;

TEST_F(HostOps, UpdateRefusalsChangeNothing)
{
    const uint32_t one = 1, two = 2, absent = 7, refused = fx::kRefusedKey;
    // The address of a slot that no entry holds, so an old-data write by a refused update cannot
    // go unnoticed by matching it.
    void *const kUntouched = &data_[7];
    void *old = kUntouched;
    int fresh = 0;
    auto update = [&](adb_t *db, const adb_key_val_t *k) { return adb_update(db, k, &fresh, &old); };
    // null_bytes has a valid type and length, so its refusal can come only from the missing key
    // pointer. Absent keys are tried in all three types because each type is indexed differently.
    const adb_key_val_t a1 = fx::kv(kA, &one), b2 = fx::kv(kB, &two), c2 = fx::kv(kC, &two),
                        a_absent = fx::kv(kA, &absent), b_absent = fx::kv(kB, &absent), c_absent = fx::kv(kC, &absent),
                        a_refused = fx::kv(kA, &refused), no_type = fx::kv(kNoType, &one),
                        null_bytes = {kA, 4, nullptr};
    // Each case gives a name, the call, its status and the exact reports. The empty lists matter:
    // a key that is absent or a dummy is an ordinary outcome and must be silent, unlike a bad
    // argument.
    const std::vector<Case> cases = {
        {"NULL db", [&] { return update(nullptr, &a1); }, ADB_ERR_INVALID, {"adb_update: invalid argument!\n"}},
        {"NULL key", [&] { return update(db_, nullptr); }, ADB_ERR_INVALID, {"adb_update: invalid argument!\n"}},
        {"NULL key bytes", [&] { return update(db_, &null_bytes); }, ADB_ERR_INVALID,
         {"adb_update: invalid argument!\n"}},
        {"unknown type", [&] { return update(db_, &no_type); }, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_update: wrong key type: 99\n"}},
        {"refused key", [&] { return update(db_, &a_refused); }, ADB_ERR_INVALID, {"adb_update: Wrong key passed\n"}},
        {"absent, both indexes", [&] { return update(db_, &a_absent); }, ADB_ERR_NOT_FOUND, {}},
        {"absent, tree only", [&] { return update(db_, &b_absent); }, ADB_ERR_NOT_FOUND, {}},
        {"absent, hash only", [&] { return update(db_, &c_absent); }, ADB_ERR_NOT_FOUND, {}},
        {"dummy, tree only", [&] { return update(db_, &b2); }, ADB_ERR_NOT_FOUND, {}},
        {"dummy, hash only", [&] { return update(db_, &c2); }, ADB_ERR_NOT_FOUND, {}},
    };
    const std::string before = state();
    const long allocs = fake_tracker::allocations();  // none of them allocates
    // The allocation count is compared after state() has run, so the check also relies on the dump
    // making no tracked allocation.
    fx::run_cases(cases, [&](const Case &c) {
        EXPECT_EQ(old, kUntouched) << c.what;
        EXPECT_EQ(state(), before) << c.what;
        EXPECT_EQ(fake_tracker::allocations(), allocs) << c.what;
    });
    // The dummies stay dummies: only adb_insert makes them real.
    void *d = kUntouched;
    EXPECT_EQ(fx::find(db_, kB, 2, &d), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(fx::find(db_, kC, 2, &d), ADB_ERR_NOT_FOUND);
}

TEST_F(HostOps, UpdateReplacesDataAndKeepsAssociationsCountsAndIndexes)
{
    // Sources, targets and a lone entry, on every kind of index.
    const struct {
        // old_slot is the index in data_ of the pointer SetUp stored, which the update must hand
        // back: c3, for example, was inserted with &data_[3].
        uint32_t type, key;
        int old_slot;
    } entries[] = {{kA, 1, 0}, {kB, 1, 1}, {kC, 1, 2}, {kC, 3, 3}};
    const std::string before = state();
    int fresh[4] = {};
    for (size_t i = 0; i < 4; i++) {
        const uint32_t k = entries[i].key;
        const adb_key_val_t kv = fx::kv(entries[i].type, &k);
        void *old = nullptr;
        // Sampled right before the update and compared right after it, so the lookup and the dump
        // below stay out of the measurement.
        const long allocs = fake_tracker::allocations();
        EXPECT_EQ(adb_update(db_, &kv, &fresh[i], &old), ADB_OK);
        EXPECT_EQ(fake_tracker::allocations(), allocs) << "update allocates nothing";
        EXPECT_EQ(old, &data_[entries[i].old_slot]);
        EXPECT_EQ(find(entries[i].type, k), &fresh[i]);
        // Must hold although the data pointer has just changed, so the dump must not show user
        // data; the find above is what proves the replacement.
        EXPECT_EQ(state(), before);
    }
    EXPECT_EQ(reports::joined(), "");

    // Without old_data_out; and the walk and the lists see the new data.
    const adb_key_val_t b1 = fx::kv(kB, &k1_);
    EXPECT_EQ(adb_update(db_, &b1, &data_[5], nullptr), ADB_OK);
    const void *key = nullptr;
    void *d = nullptr;
    // b1 is the lowest key of its type and the only real one, so the walk has to start there.
    ASSERT_EQ(adb_fwd_itr_get_first(db_, kB, &key, &d), ADB_OK);
    EXPECT_EQ(d, &data_[5]);
    fx::key_vals q{{kA, &k1_}};
    adb_key_lists_t *l = nullptr;
    ASSERT_EQ(adb_get_association(db_, kB, q.get(), &l, ADB_AST_FORWARD), ADB_OK);
    // Fatal, because the next line dereferences this pointer.
    ASSERT_NE(l->lists[0].key_list, nullptr);
    EXPECT_EQ(l->lists[0].key_list->user_data, &data_[5]);
    adb_destroy_key_lists(l);
}

TEST_F(HostOps, UpdateToNullDataKeepsTheEntryReal)
{
    // A real entry holding NULL is still real: losing its last association
    // does not drop it, and a second update finds it.
    const adb_key_val_t c1 = fx::kv(kC, &k1_);
    void *old = nullptr;
    EXPECT_EQ(adb_update(db_, &c1, nullptr, &old), ADB_OK);
    EXPECT_EQ(old, &data_[2]);
    // c1 is a target of both a1 and b1, so both links must go before it has no association left.
    EXPECT_EQ(fx::deassociate(db_, kA, 1, fx::key_vals{{kC, &k1_}}), ADB_OK);
    EXPECT_EQ(fx::deassociate(db_, kB, 1, fx::key_vals{{kC, &k1_}}), ADB_OK);
    // The two are c1 and c3; the dummy c2 is not counted. Had c1 been dropped or turned into a
    // dummy, this would be 1.
    EXPECT_EQ(adb_get_real_type_size(db_, kC), 2u);
    EXPECT_EQ(find(kC, 1), nullptr);
    EXPECT_EQ(adb_update(db_, &c1, &data_[6], &old), ADB_OK);
    // old still held &data_[2] from the first update, so NULL here shows that the stored NULL was
    // really written out.
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(find(kC, 1), &data_[6]);
}

TEST_F(HostOps, AssociationCountRefusals)
{
    const uint32_t one = 1;
    const adb_key_val_t a1 = fx::kv(kA, &one), c1 = fx::kv(kC, &one), no_type = fx::kv(kNoType, &one),
                        null_bytes = {kA, 4, nullptr};
    // A marker that no count in this database equals; refusals must leave it alone.
    uint32_t n = 77;
    auto count = [&](const adb_t *db, const adb_key_val_t *k, uint32_t ast, uint32_t dir) {
        return adb_get_association_count(db, k, ast, dir, &n);
    };
    // The reports show the direction values: forward is 2 and backward is 1. So 0 names no
    // direction and 3 would be both at once, and each is refused.
    const std::vector<Case> cases = {
        {"NULL db", [&] { return count(nullptr, &a1, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_get_association_count: invalid argument!\n"}},
        {"NULL key", [&] { return count(db_, nullptr, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_get_association_count: invalid argument!\n"}},
        {"NULL key bytes", [&] { return count(db_, &null_bytes, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_get_association_count: invalid argument!\n"}},
        {"NULL count_out", [&] { return adb_get_association_count(db_, &a1, kB, ADB_AST_FORWARD, nullptr); },
         ADB_ERR_INVALID, {"adb_get_association_count: invalid argument!\n"}},
        {"unknown type", [&] { return count(db_, &no_type, kB, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_get_association_count: wrong key type: 99\n"}},
        {"direction 0", [&] { return count(db_, &a1, kB, 0); }, ADB_ERR_INVALID,
         {"adb_get_association_count: wrong direction!: 0\n"}},
        {"direction 3", [&] { return count(db_, &a1, kB, 3); }, ADB_ERR_INVALID,
         {"adb_get_association_count: wrong direction!: 3\n"}},
        {"forward type not listed", [&] { return count(db_, &c1, kA, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {"adb_get_association_count: type 1 is not associated with type 3 in direction 2\n"}},
        {"backward type not listed", [&] { return count(db_, &a1, kB, ADB_AST_BACKWARD); }, ADB_ERR_INVALID,
         {"adb_get_association_count: type 2 is not associated with type 1 in direction 1\n"}},
        // Refused before the lookup: an absent key of a bad type or direction.
        {"bad direction, key absent", [&] {
             // Declared inside the lambda because the key value points at it and both must live
             // until the call returns.
             const uint32_t absent = 9;
             const adb_key_val_t a9 = fx::kv(kA, &absent);
             return count(db_, &a9, kB, 3);
         },
         ADB_ERR_INVALID, {"adb_get_association_count: wrong direction!: 3\n"}},
    };
    fx::run_cases(cases, [&](const Case &c) { EXPECT_EQ(n, 77u) << c.what; });
    // A key not held: 0 and not found, silently.
    const uint32_t absent = 9;
    const adb_key_val_t c9 = fx::kv(kC, &absent);
    reports::clear();
    EXPECT_EQ(count(db_, &c9, kA, ADB_AST_BACKWARD), ADB_ERR_NOT_FOUND);
    // Unlike a refusal, a lookup that finds nothing does write the output: n goes from 77 to 0.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(HostOps, AssociationCountsMatchTheListsForRealsAndDummies)
{
    // Worked out from SetUp. a1 has b1 and the dummy b2, so its count for B is 2: dummies count as
    // targets. c1 is reached from a1 and b1, yet gives 1 for each because counts are per type. The
    // rows with 0 are held keys without such links, and they return ADB_OK, not the not-found
    // status of an absent key.
    const struct {
        uint32_t type, key, ast_type, direction, count;
    } cases[] = {
        {kA, 1, kB, ADB_AST_FORWARD, 2},  {kA, 1, kC, ADB_AST_FORWARD, 1},  {kB, 1, kC, ADB_AST_FORWARD, 2},
        {kB, 1, kA, ADB_AST_BACKWARD, 1}, {kB, 2, kA, ADB_AST_BACKWARD, 1}, {kB, 2, kC, ADB_AST_FORWARD, 0},
        {kC, 1, kA, ADB_AST_BACKWARD, 1}, {kC, 1, kB, ADB_AST_BACKWARD, 1}, {kC, 2, kB, ADB_AST_BACKWARD, 1},
        {kC, 2, kA, ADB_AST_BACKWARD, 0}, {kC, 3, kB, ADB_AST_BACKWARD, 0},
    };
    for (const auto &c : cases) {
        const adb_key_val_t kv = fx::kv(c.type, &c.key);
        // Set anew for every row, so a count that was not written cannot pass on the previous
        // row's value.
        uint32_t n = 77;
        const long allocs = fake_tracker::allocations();
        EXPECT_EQ(adb_get_association_count(db_, &kv, c.ast_type, c.direction, &n), ADB_OK);
        // Checked before the association query below, which builds a list and so does allocate.
        EXPECT_EQ(fake_tracker::allocations(), allocs);
        EXPECT_EQ(n, c.count) << c.type << ":" << c.key << " of " << c.ast_type << " dir " << c.direction;
        // The same number as the list the association query builds.
        fx::key_vals q{{c.type, &c.key}};
        adb_key_lists_t *l = nullptr;
        ASSERT_EQ(adb_get_association(db_, c.ast_type, q.get(), &l, c.direction), ADB_OK);
        EXPECT_EQ(fx::keys_of(l->lists[0].key_list).size(), c.count);
        adb_destroy_key_lists(l);
    }
    EXPECT_EQ(reports::joined(), "");
}

}  // namespace
