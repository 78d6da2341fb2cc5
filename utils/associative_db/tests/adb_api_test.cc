// Public operations: keyed operations and teardown, size/type/first-entry
// queries, ordered iteration and association operations, each checked for
// its statuses, its exact reports, what it leaves in the database and that
// it leaves nothing allocated behind.
#include "fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

using fx::kA;
using fx::kB;
using fx::kC;
using fx::kNoType;

// Copies the user_data pointers in list order, so entry i of the result belongs to entry i of
// fx::keys_of on the same list. A NULL list gives an empty vector, and a dummy peer contributes a
// NULL. The result holds no pointer into the nodes, so it stays usable after the list is
// destroyed.
std::vector<void *> datas_of(const adb_key_list_t *list)
{
    std::vector<void *> out;
    for (; list; list = list->next)
        out.push_back(list->user_data);
    return out;
}

using fx::Case;
using fx::run_cases;
using fx::u32_at;

// Builds a database from descriptors and destroys it before the leak check.
class DbTest : public fx::AbcFixture {
 protected:
    // User data for the tests: the address of slot i of data_, so i must stay within 0 to 15.
    // Distinct indices give distinct non-null pointers, and the tests compare the addresses, not
    // the ints behind them.
    void *D(int i) { return &data_[i]; }

    int insert(uint32_t type, uint32_t k, void *data) { return fx::insert(db_, type, k, data); }
    // back decides what happens to an entry that other entries still point at: with 0 it stays
    // behind as a dummy, with 1 its sources lose their associations and it goes.
    int remove(uint32_t type, uint32_t k, int back, void **out) { return fx::remove(db_, type, k, back, out); }
    int find(uint32_t type, uint32_t k, void **out) { return fx::find(db_, type, k, out); }
    int associate(uint32_t type, uint32_t k, const fx::key_vals &targets)
    {
        return fx::associate(db_, type, k, targets);
    }
    int deassociate(uint32_t type, uint32_t k, const fx::key_vals &targets)
    {
        return fx::deassociate(db_, type, k, targets);
    }
    // size counts dummies as well and real leaves them out, so the difference between the two is
    // the number of dummies the type holds.
    uint32_t size(uint32_t type) { return adb_get_type_size(db_, type); }
    uint32_t real(uint32_t type) { return adb_get_real_type_size(db_, type); }

    // The keys of ast_type linked to (type, k) in direction dir, ascending.
    std::vector<uint32_t> linked(uint32_t type, uint32_t k, uint32_t ast_type, uint32_t dir,
                                 std::vector<void *> *datas = nullptr)
    {
        // The query names one key, so the answer holds one list and the code below reads lists[0]
        // without looking at num_lists.
        fx::key_vals q{{type, K(k)}};
        adb_key_lists_t *l = nullptr;
        // ADD_FAILURE and an empty result rather than an ASSERT: the fatal assertions of
        // GoogleTest return without a value and cannot stand in a function that returns a vector.
        // A test that expects linked keys then fails at its own comparison too.
        if (adb_get_association(db_, ast_type, q.get(), &l, dir) != ADB_OK || !l) {
            ADD_FAILURE() << "association query failed";
            return {};
        }
        // Keys and data are copied out here because the nodes are released with the block a few
        // lines below.
        std::vector<uint32_t> keys = fx::keys_of(l->lists[0].key_list);
        // Replaces what *datas held, so one vector can serve several queries in a row; walk()
        // below appends instead and wants an empty vector.
        if (datas)
            *datas = datas_of(l->lists[0].key_list);
        adb_destroy_key_lists(l);
        return keys;
    }

    // Walks a type in key order; the user data met go to *datas.
    std::vector<uint32_t> walk(uint32_t type, std::vector<void *> *datas = nullptr)
    {
        std::vector<uint32_t> keys;
        const void *k = nullptr;
        void *d = nullptr;
        // Any status other than ADB_OK ends the loop, so an empty type, the end of the walk and a
        // refused type all come back as what was collected so far. A test that cares about the
        // difference calls the iterator functions directly.
        for (int rc = adb_fwd_itr_get_first(db_, type, &k, &d); rc == ADB_OK;
             rc = adb_fwd_itr_get_next(db_, type, k, &k, &d)) {
            // k points at the key bytes held by the database and serves as the position for the
            // next step, so no entry may be removed while this loop runs. The value is copied for
            // the result.
            keys.push_back(u32_at(k));
            if (datas)
                datas->push_back(d);
        }
        return keys;
    }

    // Backs D(): sixteen slots, of which the last also serves as the sentinel address in
    // ApiAssociation.
    int data_[16] = {};
};

// ---- Keyed operations and teardown ---------------------------------------

class ApiKeyOps : public DbTest {
 protected:
    void SetUp() override
    {
        DbTest::SetUp();
        make_abc();
    }
};

// One row per bad argument, each with its status and its exact reports in order. The rest of the
// arguments in a row are good ones, so the named fault alone explains the refusal. An unknown type
// gives two reports: first the type lookup's own, then the one of the operation that asked.
TEST_F(ApiKeyOps, ArgumentAndTypeErrorsUseEachOperationsWording)
{
    // Preset to a known pointer and shared by the rows through the reference captures, so a single
    // comparison after the table shows whether one of the refused calls wrote to it.
    void *out = D(0);
    const adb_key_val_t good = key(kA, 1);
    const adb_key_val_t no_bytes = {kA, 4, nullptr};
    const adb_key_val_t no_type = key(kNoType, 1);
    const adb_key_val_t refused = key(kA, fx::kRefusedKey);
    const std::string ins = "adb_insert: Invalid argument!\n";
    const std::string rem = "adb_remove: Invalid argument!\n";
    const std::string fnd = "adb_find: invalid argument!\n";
    run_cases({
        {"insert NULL db", [&] { return adb_insert(nullptr, &good, D(1)); }, ADB_ERR_INVALID, {ins}},
        {"insert NULL key", [&] { return adb_insert(db_, nullptr, D(1)); }, ADB_ERR_INVALID, {ins}},
        {"insert NULL bytes", [&] { return adb_insert(db_, &no_bytes, D(1)); }, ADB_ERR_INVALID, {ins}},
        {"insert unknown type", [&] { return adb_insert(db_, &no_type, D(1)); }, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_insert: Wrong key type: 99\n"}},
        {"insert refused key", [&] { return adb_insert(db_, &refused, D(1)); }, ADB_ERR_INVALID,
         {"adb_insert: Wrong key passed\n"}},
        {"remove NULL db", [&] { return adb_remove(nullptr, &good, &out, 0); }, ADB_ERR_INVALID, {rem}},
        {"remove NULL key", [&] { return adb_remove(db_, nullptr, &out, 0); }, ADB_ERR_INVALID, {rem}},
        {"remove NULL bytes", [&] { return adb_remove(db_, &no_bytes, &out, 1); }, ADB_ERR_INVALID, {rem}},
        {"remove NULL out", [&] { return adb_remove(db_, &good, nullptr, 0); }, ADB_ERR_INVALID, {rem}},
        {"remove unknown type", [&] { return adb_remove(db_, &no_type, &out, 0); }, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_remove: wrong key type: 99\n"}},
        {"find NULL db", [&] { return adb_find(nullptr, &good, &out); }, ADB_ERR_INVALID, {fnd}},
        {"find NULL key", [&] { return adb_find(db_, nullptr, &out); }, ADB_ERR_INVALID, {fnd}},
        {"find NULL bytes", [&] { return adb_find(db_, &no_bytes, &out); }, ADB_ERR_INVALID, {fnd}},
        {"find NULL out", [&] { return adb_find(db_, &good, nullptr); }, ADB_ERR_INVALID, {fnd}},
        {"find unknown type", [&] { return adb_find(db_, &no_type, &out); }, ADB_ERR_INVALID,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_find: wrong key type: 99\n"}},
        {"destroy NULL", [] { return adb_destroy(nullptr); }, ADB_ERR_INVALID, {"adb_destroy: invalid argument!\n"}},
    });
    EXPECT_EQ(out, D(0)) << "a refused call wrote the out-parameter";
    // None of the insert rows may have stored its key before it noticed the error.
    EXPECT_EQ(adb_get_size(db_), 0u);
}

TEST_F(ApiKeyOps, OnlyInsertAsksTheKeyValidator)
{
    // A refused key stored through the building block: remove and find
    // reach it, since they do not validate keys.
    adb_key_val_t refused = key(kA, fx::kRefusedKey);
    adb_data_t *e = nullptr;
    // Goes below adb_insert, straight to the type's container, since adb_insert would turn this
    // key down with "Wrong key passed" and there would be nothing to look for.
    ASSERT_EQ(adb_cont_insert(adb_find_sub_cont(db_, kA), &refused, D(1), 1, &e), ADB_OK);
    void *out = nullptr;
    EXPECT_EQ(adb_find(db_, &refused, &out), ADB_OK);
    EXPECT_EQ(out, D(1));
    // Reset because out already holds D(1) from the find; otherwise the check after the remove
    // would pass without a write.
    out = nullptr;
    EXPECT_EQ(adb_remove(db_, &refused, &out, 0), ADB_OK);
    EXPECT_EQ(out, D(1));
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(adb_get_size(db_), 0u);
}

// What counts as the same data is the pointer: storing D(1) again gives ADB_ERR_EXISTS_SAME, D(2)
// gives ADB_ERR_EXISTS. The report is the same in both cases, so a caller can tell them apart by
// the status alone.
TEST_F(ApiKeyOps, DuplicateInsertTellsSameFromOtherDataAndKeepsTheFirst)
{
    ASSERT_EQ(insert(kA, 7, D(1)), ADB_OK);
    run_cases({
        {"same data", [&] { return insert(kA, 7, D(1)); }, ADB_ERR_EXISTS_SAME,
         {"adb_insert: old data found for key 7!\n"}},
        {"other data", [&] { return insert(kA, 7, D(2)); }, ADB_ERR_EXISTS,
         {"adb_insert: old data found for key 7!\n"}},
    });
    void *out = nullptr;
    // Reads the entry back after the attempt with D(2): the refused insert must not have replaced
    // the pointer, nor counted the key a second time in either size.
    EXPECT_EQ(find(kA, 7, &out), ADB_OK);
    EXPECT_EQ(out, D(1));
    EXPECT_EQ(size(kA), 1u);
    EXPECT_EQ(real(kA), 1u);
}

TEST_F(ApiKeyOps, FindOfADummyIsNotFoundSilentlyAndLeavesOutAlone)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    // Key 20 was never inserted, so the association creates it as a dummy. It counts in size(kB),
    // yet adb_find treats it just like 21, which does not exist at all.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    ASSERT_EQ(size(kB), 1u);
    reports::clear();
    // D(9) belongs to no entry here, so both a NULL and a found pointer written by adb_find would
    // show. adb_remove differs: it sets its output to NULL when the key is absent.
    void *out = D(9);
    EXPECT_EQ(find(kB, 20, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, D(9));
    EXPECT_EQ(find(kB, 21, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, D(9));
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(ApiKeyOps, RemovingAnAbsentKeyHandsBackNullSilently)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    reports::clear();
    void *out = D(9);
    // Run once with back 0 on a type with both indexes and once with back 1 on a tree-only type;
    // the answer does not depend on either. Contrary to adb_find, the output is cleared, so a
    // caller never keeps a stale pointer after a miss.
    EXPECT_EQ(remove(kA, 2, 0, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    // Set again because the call before left NULL there, which would hide a missing write in the
    // second call.
    out = D(9);
    EXPECT_EQ(remove(kB, 2, 1, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(adb_get_size(db_), 1u);
}

TEST_F(ApiKeyOps, RemoveHandsBackTheDataAndForgetsTheKey)
{
    ASSERT_EQ(insert(kB, 4, D(4)), ADB_OK);
    ASSERT_EQ(insert(kB, 5, D(5)), ADB_OK);
    void *out = nullptr;
    EXPECT_EQ(remove(kB, 4, 0, &out), ADB_OK);
    EXPECT_EQ(out, D(4));
    // After the removal the lookup, both counts and the ordered walk must agree that 4 is gone and
    // that its neighbour 5 is untouched.
    EXPECT_EQ(find(kB, 4, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(size(kB), 1u);
    EXPECT_EQ(real(kB), 1u);
    EXPECT_EQ(walk(kB), (std::vector<uint32_t>{5}));
}

TEST_F(ApiKeyOps, KeyLengthOtherThanTheTypesIsAccepted)
{
    // The key copy takes the key value's 8 bytes; lookups compare the
    // type's 4 leading bytes.
    const uint32_t wide[2] = {42, 0xffffffffu};
    // The key value claims 8 bytes while the type is described with 4. The lookup of 42 right
    // after passes a plain 4-byte key and still finds the entry, because the second word takes no
    // part in the comparison.
    adb_key_val_t k = {kC, 8, wide};
    ASSERT_EQ(adb_insert(db_, &k, D(1)), ADB_OK);
    void *out = nullptr;
    EXPECT_EQ(find(kC, 42, &out), ADB_OK);
    EXPECT_EQ(out, D(1));
    adb_key_val_t first = {0, 0, nullptr};
    EXPECT_EQ(adb_first(db_, kC, &first), D(1));
    ASSERT_NE(first.key, nullptr);
    EXPECT_EQ(first.key_len, 4u) << "the type's key length is reported";
    // Reading 8 bytes through first.key is valid only because the stored copy was made with the
    // inserted key's own length. The key_len that adb_first reports, 4, does not tell a caller
    // about the longer copy.
    EXPECT_EQ(std::memcmp(first.key, wide, 8), 0) << "all 8 key bytes are copied";
}

TEST_F(ApiKeyOps, DestroyReleasesEntriesAndAssociationsButNotTheData)
{
    // A local variable, stored as the data of two entries. If adb_destroy freed user data it would
    // free stack memory, and the same address twice; the check after the call also shows that it
    // was not written.
    int data = 5;
    ASSERT_EQ(insert(kA, 1, &data), ADB_OK);
    ASSERT_EQ(insert(kB, 20, &data), ADB_OK);
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}, {kB, K(21)}, {kC, K(30)}}), ADB_OK);
    ASSERT_EQ(associate(kB, 20, fx::key_vals{{kC, K(30)}}), ADB_OK);
    EXPECT_EQ(adb_destroy(db_), ADB_OK);
    // The handle is dead after adb_destroy; cleared so that the fixture's teardown does not
    // destroy the database a second time.
    db_ = nullptr;
    EXPECT_EQ(data, 5);
    // NoLeaks checks that no block is left.
}

// ---- Keys a tree refuses -------------------------------------------------

// Types whose tree can hold an entry its comparator calls equal to a key the
// lookup did not find. kP: both indexes, ordered by the first byte only while
// its hash table tells all four apart. kQ: tree only, whose comparator reads
// four bytes of a key value that gives two (the entry's copy is zero past
// them, the caller's buffer is not). kS associates to both.
class ApiTreeRefusal : public DbTest {
 protected:
    // These types use numbers of their own, apart from those of make_abc, because this fixture
    // builds its own set of descriptors.
    static constexpr uint32_t kP = 5, kQ = 6, kS = 7;
    void SetUp() override
    {
        DbTest::SetUp();
        adb_key_type_t p = fx::desc(kP, ADB_HASHTABLE | ADB_TREE);
        // With this comparator 1 and 257 are the same key to the tree: 257 is 0x101, so the first
        // byte in memory is 1 for both on a little-endian host. The hash table still tells them
        // apart, which is how a lookup can miss and the tree can refuse afterwards.
        p.comp_func = fx::u32_first_byte_comp;
        make({p, fx::desc(kQ, ADB_TREE), fx::desc(kS, ADB_HASHTABLE, fx::ast_list(s_ast_, {kP, kQ}))});
    }
    std::vector<adb_ast_type_node_t> s_ast_;
};

TEST_F(ApiTreeRefusal, InsertFailsAndTheHeldEntryStaysWhole)
{
    // Trace for kQ: the lookup compares the caller's four bytes, 0x00050003 or 327683, with the
    // held 3 and finds nothing. The new entry's copy takes two bytes and zeros, which reads as 3,
    // so the tree now finds an equal key and refuses it.
    const uint32_t wide = 0x00050003;  // as a 2-byte key value: stored as 3
    const struct {
        const char *what;
        adb_key_val_t held, refused;
        const char *report;
    } cases[] = {
        {"both indexes, first byte equal", key(kP, 1), key(kP, 257),
         "adb_cont_insert: key 257 refused by the tree index!\n"},
        {"tree only, comparator past a short key", key(kQ, 3), {kQ, 2, &wide},
         "adb_cont_insert: key 3 refused by the tree index!\n"},
    };
    for (const auto &c : cases) {
        // The held key as a plain number, for comparison with what the walk returns.
        const uint32_t t = c.held.type, held = u32_at(c.held.key);
        ASSERT_EQ(adb_insert(db_, &c.held, D(1)), ADB_OK) << c.what;
        reports::clear();
        // The status is ADB_ERR_INVALID and not one of the "exists" codes: the lookup did not find
        // the key, so adb_insert has no old entry to compare data with, and the refusal comes from
        // the tree.
        EXPECT_EQ(adb_insert(db_, &c.refused, D(2)), ADB_ERR_INVALID) << c.what;
        EXPECT_EQ(reports::all(), strings{c.report}) << c.what;
        reports::clear();
        EXPECT_EQ(size(t), 1u) << c.what;
        EXPECT_EQ(real(t), 1u) << c.what;
        std::vector<void *> datas;
        // Keys and data are compared together, so an exchange of the held entry's data for D(2)
        // would show even though the key looks unchanged.
        EXPECT_EQ(walk(t, &datas), std::vector<uint32_t>{held}) << c.what;
        EXPECT_EQ(datas, std::vector<void *>{D(1)}) << c.what;

        // The refused key is not held, and removing it leaves the other.
        void *out = D(9);
        EXPECT_EQ(adb_find(db_, &c.refused, &out), ADB_ERR_NOT_FOUND) << c.what;
        // The dangerous case for a tree with such a comparator: a remove that trusted the tree's
        // idea of equality would take out the held entry. It must answer not found and leave that
        // entry where it is.
        EXPECT_EQ(adb_remove(db_, &c.refused, &out, 1), ADB_ERR_NOT_FOUND) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(walk(t), std::vector<uint32_t>{held}) << c.what;
        EXPECT_EQ(adb_find(db_, &c.held, &out), ADB_OK) << c.what;
        EXPECT_EQ(out, D(1)) << c.what;
        // Empties the type again, which also proves that the held entry can still be reached and
        // unlinked from its indexes after the refusal.
        EXPECT_EQ(adb_remove(db_, &c.held, &out, 1), ADB_OK) << c.what;
        EXPECT_EQ(out, D(1)) << c.what;
        EXPECT_EQ(size(t), 0u) << c.what;
        EXPECT_EQ(walk(t), std::vector<uint32_t>{}) << c.what;
        EXPECT_EQ(reports::joined(), "") << c.what;
    }
    // WithDb checks that the refused entries left no block behind.
}

TEST_F(ApiTreeRefusal, RefusedNewTargetFailsAndEarlierTargetsStay)
{
    ASSERT_EQ(insert(kS, 1, D(1)), ADB_OK);
    // Target 1 is created and linked, 257 is refused by the tree because its first byte is also 1,
    // and 2 is not reached. The call fails, yet the work done for target 1 is kept.
    EXPECT_EQ(associate(kS, 1, fx::key_vals{{kP, K(1)}, {kP, K(257)}, {kP, K(2)}}), ADB_ERR_INVALID);
    EXPECT_EQ(reports::all(), (strings{"adb_cont_insert: key 257 refused by the tree index!\n",
                                       "adb_associate: can't insert data for key 257\n"}));
    // The surviving association is checked from both ends, since it consists of a forward record
    // at the source and a back record at the target.
    EXPECT_EQ(linked(kS, 1, kP, ADB_AST_FORWARD), std::vector<uint32_t>{1});
    EXPECT_EQ(linked(kP, 1, kS, ADB_AST_BACKWARD), std::vector<uint32_t>{1});
    EXPECT_EQ(size(kP), 1u) << "only the first target was born";
    EXPECT_EQ(real(kP), 0u);
    EXPECT_EQ(walk(kP), std::vector<uint32_t>{1});

    // Removing the source with back 1 drops the one dummy it made.
    void *out = nullptr;
    reports::clear();
    // Target 1 had been created by the association and has no other source, so it disappears
    // together with the source.
    EXPECT_EQ(remove(kS, 1, 1, &out), ADB_OK);
    EXPECT_EQ(size(kP), 0u);
    EXPECT_EQ(reports::joined(), "");
}

// ---- Callbacks that disagree in association trees --------------------------

// Association trees order records by the peer type's comp_func, so a
// comparator that calls keys equal that the lookup tells apart would let a
// record of one peer stand for another's. kB: hash only, ordered by the
// first byte (257 and 513 are equal to its trees); kN associates to it with
// a sound comparator, kA, ordered by the first byte too, also. kE -> kF:
// hash only, their equal_func and hash on the first byte, comp_func on all
// four: the caller's bytes name an entry whose key copy has other bytes.
class ApiDisagreeingCallbacks : public DbTest {
 protected:
    // These members hide the kA and kB of the same names used by the other fixtures: inside this
    // class and its tests they mean types 10 and 11, whose association trees see only the first
    // key byte.
    static constexpr uint32_t kN = 12, kA = 10, kB = 11, kE = 13, kF = 14;
    // Equality derived from the first-byte comparator, so 0x001 and 0x101 name the same entry for
    // kE, and 0x002 and 0x102 the same for kF.
    static int first_byte_equal(const void *a, const void *b) { return fx::u32_first_byte_comp(a, b) == 0; }
    // A hash table needs equal keys to have equal hashes. As equality looks at the first byte
    // only, the hash may use nothing else; taking all four bytes would send 0x001 and 0x101 to
    // different buckets and the lookup would miss.
    static uint32_t first_byte_hash(const void *k) { return *static_cast<const uint8_t *>(k); }
    void SetUp() override
    {
        DbTest::SetUp();
        adb_key_type_t a = fx::desc(kA, ADB_HASHTABLE, fx::ast_list(a_ast_, {kB}));
        adb_key_type_t b = fx::desc(kB, ADB_HASHTABLE);
        // Both ends get the first-byte comparator: the forward trees that point at kB and the back
        // trees that point at kA are ordered by it. Equality and hash stay as described by
        // default, so the entry lookups still tell 0x101 from 0x201.
        a.comp_func = b.comp_func = fx::u32_first_byte_comp;
        adb_key_type_t e = fx::desc(kE, ADB_HASHTABLE, fx::ast_list(e_ast_, {kF}));
        adb_key_type_t f = fx::desc(kF, ADB_HASHTABLE);
        // Here it is the other way round: lookup equality and hash are coarse while comp_func
        // keeps comparing four bytes. A record must therefore be searched by the stored copy of a
        // key, not by the bytes the caller happened to pass.
        for (adb_key_type_t *d : {&e, &f}) {
            d->equal_func = first_byte_equal;
            d->hash_func = first_byte_hash;
        }
        make({fx::desc(kN, ADB_HASHTABLE, fx::ast_list(n_ast_, {kB})), a, b, e, f});
    }
    uint32_t faults()
    {
        // Preset to a nonzero number, so an adb_check that returned without writing its count
        // would fail the tests that expect 0.
        uint32_t n = 77;
        EXPECT_EQ(adb_check(db_, &n), ADB_OK);
        return n;
    }
    // Every list of (type, k) in direction dir, through the query that walks
    // the records' peers.
    std::vector<uint32_t> all_linked(uint32_t type, uint32_t k, uint32_t dir)
    {
        adb_key_val_t kv = key(type, k);
        // Starts as NULL and is tested before use below, because the EXPECT on the query's status
        // does not stop the function when it fails.
        adb_key_lists_t *l = nullptr;
        EXPECT_EQ(adb_get_association_all(db_, &kv, &l, dir), ADB_OK);
        std::vector<uint32_t> keys;
        // Runs the lists together in list order. For the backward direction of kB this joins the
        // sources of types kA and kN in one vector; the tests here link a given target from one of
        // them at a time.
        for (uint32_t i = 0; l && i < l->num_lists; i++)
            for (uint32_t v : fx::keys_of(l->lists[i].key_list))
                keys.push_back(v);
        if (l)
            adb_destroy_key_lists(l);
        return keys;
    }
    std::vector<adb_ast_type_node_t> n_ast_, a_ast_, e_ast_;
};

TEST_F(ApiDisagreeingCallbacks, ForwardRecordOfAnotherTargetRefusesTheAssociationWhole)
{
    // Two rounds on one database: first the refused target has to be created by the call, then it
    // already exists as a real entry. The end of the body removes what the round stored, so the
    // second one starts empty.
    for (bool real_target : {false, true}) {
        SCOPED_TRACE(real_target ? "the second target held real" : "the second target born for it");
        ASSERT_EQ(insert(kN, 1, D(1)), ADB_OK);
        if (real_target) {
            ASSERT_EQ(insert(kB, 0x201, D(2)), ADB_OK);
        }
        reports::clear();
        // 0x101 is 257 and 0x201 is 513; both have first byte 1, so the forward tree of the source
        // takes the second for the first. Treating that as "already associated" would leave 513
        // without a record of its own, hence the refusal. Target 3 is not reached.
        EXPECT_EQ(associate(kN, 1, fx::key_vals{{kB, K(0x101)}, {kB, K(0x201)}, {kB, K(3)}}), ADB_ERR_INVALID);
        EXPECT_EQ(reports::all(), (strings{"adb_set_ast: key 513 refused by the association tree: it holds key 257\n",
                                           "adb_associate: can't set association for key 513\n"}));
        EXPECT_EQ(all_linked(kN, 1, ADB_AST_FORWARD), std::vector<uint32_t>{0x101}) << "the first target stays";
        // In the first round the dummy 513 made for this call is dropped again, leaving 257 alone.
        // In the second round 513 was there before, so it stays and the type holds two entries,
        // one of them real.
        EXPECT_EQ(size(kB), real_target ? 2u : 1u) << "a target born for the refused association is dropped";
        EXPECT_EQ(real(kB), real_target ? 1u : 0u);
        if (real_target) {
            // The real target survives but must not have kept a back record to a source that has
            // no forward record to it.
            EXPECT_EQ(all_linked(kB, 0x201, ADB_AST_BACKWARD), std::vector<uint32_t>{});
        }
        EXPECT_EQ(faults(), 0u);

        // The target that holds the record goes: nothing is left pointing at it.
        void *out = nullptr;
        reports::clear();
        // back 1 also takes the forward record out of the source. If the record had been credited
        // to 513 instead, the source would now hold a pointer to a freed entry, which is what the
        // fault count below looks for.
        EXPECT_EQ(remove(kB, 0x101, 1, &out), ADB_OK);
        EXPECT_EQ(all_linked(kN, 1, ADB_AST_FORWARD), std::vector<uint32_t>{});
        EXPECT_EQ(faults(), 0u);
        EXPECT_EQ(remove(kN, 1, 1, &out), ADB_OK);
        if (real_target) {
            // Needed in this round only; 513 is not held at all when the target was born for the
            // refused association.
            EXPECT_EQ(remove(kB, 0x201, 1, &out), ADB_OK);
        }
        EXPECT_EQ(adb_get_size(db_), 0u);
        EXPECT_EQ(reports::joined(), "");
    }
}

TEST_F(ApiDisagreeingCallbacks, BackRecordOfAnotherSourceRefusesTheAssociationWhole)
{
    ASSERT_EQ(insert(kA, 0x101, D(1)), ADB_OK);
    ASSERT_EQ(insert(kA, 0x201, D(2)), ADB_OK);
    // Puts source 257 in the back tree of target 7. That tree is ordered by the first byte of the
    // source keys, so source 513 will later look like the one already there.
    ASSERT_EQ(associate(kA, 0x101, fx::key_vals{{kB, K(7)}}), ADB_OK);
    // Counts the association records in memory before the refused call, so a forward record left
    // behind shows up even where the queries would not list it.
    const long records = fake_tracker::live(ADB_MEM_adb_ast_data_t);
    reports::clear();
    // The forward record from 513 to 7 finds no rival and goes in; the back record from 7 to 513
    // then meets 257 and is refused. The first report names the source key whose record was
    // refused, the second the target the caller asked for.
    EXPECT_EQ(associate(kA, 0x201, fx::key_vals{{kB, K(7)}}), ADB_ERR_INVALID);
    EXPECT_EQ(reports::all(), (strings{"adb_set_ast: key 513 refused by the association tree: it holds key 257\n",
                                       "adb_associate: can't set association for key 7\n"}));
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_ast_data_t), records) << "the forward record is withdrawn";
    EXPECT_EQ(all_linked(kA, 0x201, ADB_AST_FORWARD), std::vector<uint32_t>{});
    EXPECT_EQ(all_linked(kB, 7, ADB_AST_BACKWARD), std::vector<uint32_t>{0x101});
    EXPECT_EQ(faults(), 0u);

    // The source that holds it goes, and the dummy with it.
    void *out = nullptr;
    reports::clear();
    // Target 7 is a dummy with 257 as its only source. If the refused call had left any trace of
    // 513 in it, 7 would survive this removal.
    EXPECT_EQ(remove(kA, 0x101, 0, &out), ADB_OK);
    EXPECT_EQ(size(kB), 0u);
    EXPECT_EQ(all_linked(kA, 0x201, ADB_AST_FORWARD), std::vector<uint32_t>{});
    EXPECT_EQ(faults(), 0u);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(ApiDisagreeingCallbacks, AnAssociationThatExistsIsKeptAsBefore)
{
    ASSERT_EQ(insert(kA, 0x101, D(1)), ADB_OK);
    ASSERT_EQ(associate(kA, 0x101, fx::key_vals{{kB, K(0x201)}}), ADB_OK);
    reports::clear();
    // The same pair a second time: the records found in both trees really belong to these two
    // entries, so this is a repeat and not a clash. It is reported once per direction and still
    // succeeds, without adding records.
    EXPECT_EQ(associate(kA, 0x101, fx::key_vals{{kB, K(0x201)}}), ADB_OK);
    EXPECT_EQ(reports::all(), (strings{"adb_set_ast: Forward Association already exist\n",
                                       "adb_set_ast: Back Association already exist\n"}));
    EXPECT_EQ(all_linked(kA, 0x101, ADB_AST_FORWARD), std::vector<uint32_t>{0x201});
    EXPECT_EQ(faults(), 0u);
}

TEST_F(ApiDisagreeingCallbacks, DeassociateTakesOnlyTheNamedTargetsAssociation)
{
    ASSERT_EQ(insert(kN, 1, D(1)), ADB_OK);
    ASSERT_EQ(insert(kB, 0x201, D(2)), ADB_OK);
    ASSERT_EQ(associate(kN, 1, fx::key_vals{{kB, K(0x101)}}), ADB_OK);
    reports::clear();
    // 0x301 is held by no entry, 0x201 by one without an association: the
    // comparator calls both equal to 0x101, whose association stays.
    EXPECT_EQ(deassociate(kN, 1, fx::key_vals{{kB, K(0x301)}, {kB, K(0x201)}}), ADB_OK);
    EXPECT_EQ(all_linked(kN, 1, ADB_AST_FORWARD), std::vector<uint32_t>{0x101});
    // The dummy 0x101 and the real 0x201, neither of them touched by the call that named other
    // keys.
    EXPECT_EQ(size(kB), 2u);
    EXPECT_EQ(deassociate(kN, 1, fx::key_vals{{kB, K(0x101)}}), ADB_OK);
    EXPECT_EQ(all_linked(kN, 1, ADB_AST_FORWARD), std::vector<uint32_t>{});
    // With its only association gone the dummy 0x101 is freed; 0x201 has no association either,
    // but it is real and stays.
    EXPECT_EQ(size(kB), 1u) << "the dummy went with its association";
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(faults(), 0u);
}

TEST_F(ApiDisagreeingCallbacks, KeysNamedByOtherBytesThanTheirCopiesLoseEveryRecord)
{
    // kE 0x001 and kF 0x002 are stored; the calls name them by other bytes
    // that their equal_func calls equal (and comp_func does not).
    const struct {
        const char *what;
        // The step that has to take the association away. The steps run in order on one database,
        // so each must leave kE 1 in place as a source for the next.
        std::function<void()> undo;
    } cases[] = {
        {"remove the target with back 1", [&] {
             void *out = nullptr;
             // 0x102 shares first byte 2 with the stored target 0x002, so it names that entry,
             // while comp_func would order the two differently. The forward record in kE 1 has to
             // be found by the stored 2.
             EXPECT_EQ(remove(kF, 0x102, 1, &out), ADB_OK);
             EXPECT_EQ(size(kF), 0u);
         }},
        {"remove the source", [&] {
             void *out = nullptr;
             EXPECT_EQ(remove(kE, 0x101, 0, &out), ADB_OK);
             EXPECT_EQ(size(kF), 0u) << "the dummy target is dropped";
             // The source was removed by this step, so it is stored again for the association that
             // the next one starts with.
             EXPECT_EQ(insert(kE, 1, D(1)), ADB_OK);
         }},
        {"deassociate", [&] {
             // Both ends are named by foreign bytes: 0x201 stands for the stored 1 and 0x302 for
             // the stored 2.
             EXPECT_EQ(deassociate(kE, 0x201, fx::key_vals{{kF, K(0x302)}}), ADB_OK);
             EXPECT_EQ(size(kF), 0u);
         }},
    };
    ASSERT_EQ(insert(kE, 1, D(1)), ADB_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Even the set-up names the source by 0x101, so the back record in the target must carry
        // the stored key 1 and not the bytes passed here.
        ASSERT_EQ(associate(kE, 0x101, fx::key_vals{{kF, K(2)}}), ADB_OK);
        EXPECT_EQ(all_linked(kE, 1, ADB_AST_FORWARD), std::vector<uint32_t>{2});
        c.undo();
        EXPECT_EQ(all_linked(kE, 1, ADB_AST_FORWARD), std::vector<uint32_t>{}) << "no record left to a freed entry";
        EXPECT_EQ(faults(), 0u);
    }
    EXPECT_EQ(reports::joined(), "");
}

// ---- Size, type and first-entry queries ----------------------------------

class ApiQueries : public DbTest {
 protected:
    void SetUp() override
    {
        DbTest::SetUp();
        make_abc();
    }
};

TEST_F(ApiQueries, NullDatabaseAndUnknownTypeGiveZeroWithReports)
{
    // The table compares int statuses, while these queries return unsigned counts; the values are
    // small, so the conversion keeps them.
    auto as_int = [](uint32_t v) { return static_cast<int>(v); };
    const auto inv = [](const char *fn) { return std::string(fn) + ": invalid argument!\n"; };
    // One entry exists, so the zeros expected below come from the refusal and not from an empty
    // database.
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    run_cases({
        {"size", [&] { return as_int(adb_get_size(nullptr)); }, 0, {inv("adb_get_size")}},
        {"real size", [&] { return as_int(adb_get_real_size(nullptr)); }, 0, {inv("adb_get_real_size")}},
        {"type size", [&] { return as_int(adb_get_type_size(nullptr, kA)); }, 0, {inv("adb_get_type_size")}},
        {"real type size", [&] { return as_int(adb_get_real_type_size(nullptr, kA)); }, 0,
         {inv("adb_get_real_type_size")}},
        {"num types", [&] { return as_int(adb_num_types(nullptr)); }, 0, {inv("adb_num_types")}},
        {"type size, unknown type", [&] { return as_int(adb_get_type_size(db_, kNoType)); }, 0,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_get_type_size: wrong key type: 99\n"}},
        {"real type size, unknown type", [&] { return as_int(adb_get_real_type_size(db_, kNoType)); }, 0,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_get_real_type_size: wrong key type: 99\n"}},
        {"empty type", [&] { return as_int(adb_get_type_size(db_, kB) + adb_get_real_type_size(db_, kB)); }, 0,
         {}},
        {"num types", [&] { return as_int(adb_num_types(db_)); }, 3, {}},
    });
}

TEST_F(ApiQueries, DummiesCountInSizesButNotInRealSizes)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    ASSERT_EQ(insert(kA, 2, D(2)), ADB_OK);
    ASSERT_EQ(insert(kB, 20, D(3)), ADB_OK);
    // Target 20 exists and is merely linked; 21, 30 and 31 are created as dummies. That gives 6
    // entries in all, 2 per type, of which 1 and 2 of kA and 20 of kB are real.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}, {kB, K(21)}, {kC, K(30)}, {kC, K(31)}}), ADB_OK);
    reports::clear();
    EXPECT_EQ(adb_get_size(db_), 6u);
    EXPECT_EQ(adb_get_real_size(db_), 3u);
    EXPECT_EQ(size(kA), 2u);
    EXPECT_EQ(real(kA), 2u);
    EXPECT_EQ(size(kB), 2u);
    EXPECT_EQ(real(kB), 1u);
    EXPECT_EQ(size(kC), 2u);
    EXPECT_EQ(real(kC), 0u);
    EXPECT_EQ(reports::joined(), "");

    // A real target still referenced stays as a dummy when removed with back 0.
    void *out = nullptr;
    // Source 1 still points at 20, so the entry loses its data and its real status but not its
    // place: the size of kB stays 2 and its real size falls from 1 to 0.
    ASSERT_EQ(remove(kB, 20, 0, &out), ADB_OK);
    EXPECT_EQ(size(kB), 2u);
    EXPECT_EQ(real(kB), 0u);
    EXPECT_EQ(adb_get_real_size(db_), 2u);
}

TEST_F(ApiQueries, AllTypesAreACopyInDescriptorOrder)
{
    // Gives back the database that SetUp built, because make() below stores a new one in db_.
    adb_destroy(db_);
    // Type numbers deliberately out of order, so that a result sorted by number, 3 7 9, would
    // differ from the expected descriptor order 7 3 9.
    make({fx::desc(7, ADB_TREE), fx::desc(3, ADB_HASHTABLE), fx::desc(9, ADB_TREE)});
    const long lists = fake_tracker::live(ADB_MEM_adb_key_type_t);
    uint32_t n = 0;
    uint32_t *types = nullptr;
    ASSERT_EQ(adb_get_all_types(db_, &n, &types), ADB_OK);
    ASSERT_EQ(n, 3u);
    ASSERT_NE(types, nullptr);
    EXPECT_EQ((std::vector<uint32_t>(types, types + 3)), (std::vector<uint32_t>{7, 3, 9}));
    // The returned list is one block of its own under the key-type tag; the count was taken after
    // the database was built, so the difference is exactly this list.
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_type_t), lists + 1);
    EXPECT_EQ(adb_destroy(db_), ADB_OK);
    db_ = nullptr;
    // Read after the database is gone: the caller owns the list and must release it with
    // mtrack_free, in whatever order the two are given back.
    EXPECT_EQ(types[1], 3u) << "the list does not depend on the database";
    mtrack_free(types);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_type_t), lists - 6) << "list and the six type arrays released";
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(ApiQueries, AllTypesFailuresLeaveTheOutputsAlone)
{
    uint32_t n = 77;
    uint32_t preset_value = 5;
    uint32_t *types = &preset_value;
    // Keeps the preset address, since types itself is what a faulty call would overwrite.
    uint32_t *const preset = types;
    const std::string inv = "adb_get_all_types: invalid argument!\n";
    run_cases({
        {"NULL db", [&] { return adb_get_all_types(nullptr, &n, &types); }, ADB_ERR_INVALID, {inv}},
        {"NULL count", [&] { return adb_get_all_types(db_, nullptr, &types); }, ADB_ERR_INVALID, {inv}},
        {"NULL array", [&] { return adb_get_all_types(db_, &n, nullptr); }, ADB_ERR_INVALID, {inv}},
    });
    reports::clear();
    // Makes the first allocation of the next call fail, which is the result list, the one
    // allocation that adb_get_all_types makes.
    fake_tracker::fail_nth(1);
    EXPECT_EQ(adb_get_all_types(db_, &n, &types), ADB_ERR_NOMEM);
    EXPECT_EQ(fake_tracker::injected(), 1);
    fake_tracker::no_failures();
    strings r = reports::all();
    ASSERT_EQ(r.size(), 2u) << reports::joined();
    EXPECT_TRUE(reports::malloc_failure(r[0], "adb_api.cc")) << r[0];
    // Three types at four bytes each: the reported size is the one asked for, before the allocator
    // pads it.
    EXPECT_NE(r[0].find("] for size 12\n"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "adb_get_all_types: no memory!\n");
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(types, preset);
}

TEST_F(ApiQueries, FirstOfATreeOnlyTypeIsTheSmallestRealKey)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    ASSERT_EQ(insert(kB, 12, D(12)), ADB_OK);
    ASSERT_EQ(insert(kB, 8, D(8)), ADB_OK);
    // Creates 3 and 5 as dummies ahead of the real keys 8 and 12 in the tree. The expected answer
    // is 8, so the search has to step over entries that are not real instead of taking the
    // leftmost one.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(5)}, {kB, K(3)}}), ADB_OK);  // dummies sort first
    reports::clear();
    adb_key_val_t out = {0, 0, nullptr};
    EXPECT_EQ(adb_first(db_, kB, &out), D(8));
    EXPECT_EQ(out.type, kB);
    EXPECT_EQ(out.key_len, 4u);
    ASSERT_NE(out.key, nullptr);
    EXPECT_EQ(u32_at(out.key), 8u);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(ApiQueries, FirstOfAHashedTypeFollowsTheHashTable)
{
    // The same keys inserted in the same order into a hash-only type and a
    // type with both indexes: both answer in hash-table order.
    const uint32_t keys[] = {5, 7, 100, 3};
    for (uint32_t k : keys) {
        // k % 16 gives the slots 5, 7, 4 and 3 for these keys. They differ, so the data pointer
        // also tells which key was found.
        ASSERT_EQ(insert(kA, k, D(static_cast<int>(k % 16))), ADB_OK);
        ASSERT_EQ(insert(kC, k, D(static_cast<int>(k % 16))), ADB_OK);
    }
    adb_key_val_t from_both = {0, 0, nullptr}, from_hash = {0, 0, nullptr};
    void *d_both = adb_first(db_, kA, &from_both);
    void *d_hash = adb_first(db_, kC, &from_hash);
    ASSERT_NE(from_both.key, nullptr);
    ASSERT_NE(from_hash.key, nullptr);
    // The two types must agree with each other; which key comes first is left open, because it
    // depends on the layout of the hash table and is no promise to callers.
    EXPECT_EQ(u32_at(from_both.key), u32_at(from_hash.key));
    EXPECT_EQ(d_both, d_hash);
    EXPECT_EQ(d_both, D(static_cast<int>(u32_at(from_both.key) % 16)));
    // These keys do not come out of the hash table smallest first, so key
    // order would give another answer.
    EXPECT_NE(u32_at(from_both.key), 3u);
}

TEST_F(ApiQueries, FirstSkipsDummiesInHashOrderToo)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    // Three dummies surround the one real key 3 that is stored next, so a search that took
    // whatever the hash table yields first would very likely return one of them with NULL data.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kC, K(5)}, {kC, K(7)}, {kC, K(100)}}), ADB_OK);
    ASSERT_EQ(insert(kC, 3, D(3)), ADB_OK);
    adb_key_val_t out = {0, 0, nullptr};
    EXPECT_EQ(adb_first(db_, kC, &out), D(3));
    ASSERT_NE(out.key, nullptr);
    EXPECT_EQ(u32_at(out.key), 3u);
}

TEST_F(ApiQueries, FirstWithoutARealEntryClearsOnlyTheKey)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}, {kC, K(30)}}), ADB_OK);
    reports::clear();
    const uint32_t *preset = K(1);
    // One tree-only and one hash-only type, so both ways of searching run to their end over
    // dummies without finding a real entry.
    for (uint32_t type : {kB, kC}) {
        // Type and length are preset to values that match neither type. They must survive, so
        // after a failed call out.key is the one field that says anything.
        adb_key_val_t out = {77, 9, preset};
        EXPECT_EQ(adb_first(db_, type, &out), nullptr);
        EXPECT_EQ(out.key, nullptr);
        EXPECT_EQ(out.type, 77u);
        EXPECT_EQ(out.key_len, 9u);
    }
    EXPECT_EQ(reports::all(), (strings{"adb_first: not found for type 2\n", "adb_first: not found for type 3\n"}));
}

TEST_F(ApiQueries, FirstFailuresWriteNothing)
{
    ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
    reports::clear();
    const uint32_t *preset = K(1);
    adb_key_val_t out = {77, 9, preset};
    // Here not even the key is cleared: a NULL argument or an unknown type is refused before the
    // output is touched, unlike a search that ran and found no real entry.
    EXPECT_EQ(adb_first(nullptr, kA, &out), nullptr);
    EXPECT_EQ(adb_first(db_, kA, nullptr), nullptr);
    EXPECT_EQ(adb_first(db_, kNoType, &out), nullptr);
    EXPECT_EQ(out.type, 77u);
    EXPECT_EQ(out.key_len, 9u);
    EXPECT_EQ(out.key, preset);
    EXPECT_EQ(reports::all(), (strings{"adb_first: invalid argument!\n", "adb_first: invalid argument!\n",
                                        "adb_find_const_sub_cont: Wrong type 99\n",
                                        "adb_first: wrong key type: 99\n"}));
}

// ---- Ordered forward iteration --------------------------------------------

class ApiIteration : public DbTest {
 protected:
    void SetUp() override
    {
        DbTest::SetUp();
        make_abc();
    }
};

TEST_F(ApiIteration, HashOnlyTypeCannotBeWalked)
{
    ASSERT_EQ(insert(kC, 1, D(1)), ADB_OK);
    reports::clear();
    const void *k = K(1);
    void *d = D(1);
    // The type holds an entry but has no tree to give an order, so the walk is refused as invalid
    // rather than ending as empty. Both outputs are cleared.
    EXPECT_EQ(adb_fwd_itr_get_first(db_, kC, &k, &d), ADB_ERR_INVALID);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(d, nullptr);
    // Preset again, since the first call has just set both to NULL.
    k = K(1);
    d = D(1);
    // Position 0 lies before the stored key 1, so an ordered type would have had a next entry; the
    // missing tree is the one reason to fail.
    EXPECT_EQ(adb_fwd_itr_get_next(db_, kC, K(0), &k, &d), ADB_ERR_INVALID);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(reports::all(), (strings{"adb_fwd_itr_get_first: Must initialize with tree for this type: 3\n",
                                        "adb_fwd_itr_get_next: Must initialize with tree for this type: 3\n"}));
}

TEST_F(ApiIteration, UnknownTypeAndEmptyType)
{
    const void *k = K(1);
    void *d = D(1);
    // An empty type answers like the end of a walk, so a loop written as in walk() needs no
    // special case for it.
    EXPECT_EQ(adb_fwd_itr_get_first(db_, kB, &k, &d), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(reports::joined(), "") << "an empty walk is not an error";
    run_cases({
        {"first", [&] { return adb_fwd_itr_get_first(db_, kNoType, &k, &d); }, ADB_ERR_INVALID,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_fwd_itr_get_first: wrong key type: 99\n"}},
        {"next", [&] { return adb_fwd_itr_get_next(db_, kNoType, K(1), &k, &d); }, ADB_ERR_INVALID,
         {"adb_find_const_sub_cont: Wrong type 99\n", "adb_fwd_itr_get_next: wrong key type: 99\n"}},
    });
}

TEST_F(ApiIteration, NullArgumentsWriteNothing)
{
    ASSERT_EQ(insert(kB, 10, D(1)), ADB_OK);
    const void *k = K(1);
    // The address to compare with after the table. Arguments are checked before the outputs are
    // cleared, so a caller's pointers survive a NULL argument but not a refused or finished walk.
    const void *const k0 = k;
    void *d = D(5);
    const std::string first = "adb_fwd_itr_get_first: invalid argument!\n";
    const std::string next = "adb_fwd_itr_get_next: invalid argument!\n";
    const uint32_t *at = K(0);
    run_cases({
        {"first NULL db", [&] { return adb_fwd_itr_get_first(nullptr, kB, &k, &d); }, ADB_ERR_INVALID, {first}},
        {"first NULL key out", [&] { return adb_fwd_itr_get_first(db_, kB, nullptr, &d); }, ADB_ERR_INVALID,
         {first}},
        {"first NULL data out", [&] { return adb_fwd_itr_get_first(db_, kB, &k, nullptr); }, ADB_ERR_INVALID,
         {first}},
        {"next NULL db", [&] { return adb_fwd_itr_get_next(nullptr, kB, at, &k, &d); }, ADB_ERR_INVALID, {next}},
        {"next NULL prev", [&] { return adb_fwd_itr_get_next(db_, kB, nullptr, &k, &d); }, ADB_ERR_INVALID,
         {next}},
        {"next NULL key out", [&] { return adb_fwd_itr_get_next(db_, kB, at, nullptr, &d); }, ADB_ERR_INVALID,
         {next}},
        {"next NULL data out", [&] { return adb_fwd_itr_get_next(db_, kB, at, &k, nullptr); }, ADB_ERR_INVALID,
         {next}},
    });
    EXPECT_EQ(k, k0);
    EXPECT_EQ(d, D(5));
}

TEST_F(ApiIteration, WalkVisitsDummiesInKeyOrder)
{
    ASSERT_EQ(insert(kB, 30, D(3)), ADB_OK);
    ASSERT_EQ(insert(kB, 10, D(1)), ADB_OK);
    ASSERT_EQ(insert(kA, 1, D(9)), ADB_OK);
    // Adds 20 as a dummy between the real 10 and 30. Unlike adb_first, the walk does not step over
    // it but returns it with NULL data, so a caller who wants real entries has to test the data or
    // the entry's state.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    reports::clear();
    std::vector<void *> datas;
    EXPECT_EQ(walk(kB, &datas), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(datas, (std::vector<void *>{D(1), nullptr, D(3)}));

    // The end of the walk clears both outputs.
    const void *k = K(1);
    void *d = D(1);
    // 30 is the largest key. The call ends with ADB_ERR_NOT_FOUND and no report, and clears both
    // presets, so no stale key can be used as the next position.
    EXPECT_EQ(adb_fwd_itr_get_next(db_, kB, K(30), &k, &d), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(ApiIteration, NextFollowsThePositionsValueWhetherHeldOrNot)
{
    ASSERT_EQ(insert(kB, 10, D(1)), ADB_OK);
    ASSERT_EQ(insert(kB, 30, D(3)), ADB_OK);
    const void *k = nullptr;
    void *d = nullptr;
    // The position is a value, not an entry: 25 is not stored and the answer is the smallest key
    // above it, 30. In the same way 0 leads to 10, while 30 and 1000 have nothing above them.
    ASSERT_EQ(adb_fwd_itr_get_next(db_, kB, K(25), &k, &d), ADB_OK);
    EXPECT_EQ(u32_at(k), 30u);
    EXPECT_EQ(d, D(3));
    ASSERT_EQ(adb_fwd_itr_get_next(db_, kB, K(0), &k, &d), ADB_OK);
    EXPECT_EQ(u32_at(k), 10u);
    EXPECT_EQ(adb_fwd_itr_get_next(db_, kB, K(30), &k, &d), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(adb_fwd_itr_get_next(db_, kB, K(1000), &k, &d), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(ApiIteration, TypeWithBothIndexesWalksInKeyOrder)
{
    for (uint32_t k : {100u, 7u, 5u, 3u, 42u})
        ASSERT_EQ(insert(kA, k, D(1)), ADB_OK);
    // The keys went in unsorted and the type also has a hash table, so the ascending result shows
    // that the walk uses the tree.
    EXPECT_EQ(walk(kA), (std::vector<uint32_t>{3, 5, 7, 42, 100}));
}

TEST_F(ApiIteration, RemovingTheCurrentEntryWithACopiedKeyContinues)
{
    for (uint32_t k : {40u, 10u, 30u, 20u})
        ASSERT_EQ(insert(kB, k, D(static_cast<int>(k / 10))), ADB_OK);
    std::vector<uint32_t> seen;
    const void *k = nullptr;
    void *d = nullptr;
    // Holds the position by value. Passing k itself to the next step would read key bytes of an
    // entry that the loop body has already freed.
    uint32_t at = 0;
    for (int rc = adb_fwd_itr_get_first(db_, kB, &k, &d); rc == ADB_OK;
         rc = adb_fwd_itr_get_next(db_, kB, &at, &k, &d)) {
        at = u32_at(k);
        seen.push_back(at);
        void *out = nullptr;
        ASSERT_EQ(remove(kB, at, 0, &out), ADB_OK);  // frees the entry k points into
        // The data pointer belongs to the caller and outlives the entry, so d may still be
        // compared after the removal, while k may not be read any more.
        EXPECT_EQ(out, d);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(size(kB), 0u);
}

TEST_F(ApiIteration, InsertsBeyondThePositionAreMetLater)
{
    ASSERT_EQ(insert(kB, 10, D(1)), ADB_OK);
    ASSERT_EQ(insert(kB, 30, D(3)), ADB_OK);
    std::vector<uint32_t> seen;
    const void *k = nullptr;
    void *d = nullptr;
    // k can serve as the position here because the body only inserts; the entry it points into
    // stays stored until the next step has read it.
    for (int rc = adb_fwd_itr_get_first(db_, kB, &k, &d); rc == ADB_OK;
         rc = adb_fwd_itr_get_next(db_, kB, k, &k, &d)) {
        seen.push_back(u32_at(k));
        // Runs once, at key 10. Of the three new keys 20 and 40 lie above the position and are met
        // in turn, while 5 lies below it: the next step looks for the smallest key above 10 in the
        // tree as it is then.
        if (seen.size() == 1) {
            ASSERT_EQ(insert(kB, 20, D(2)), ADB_OK);
            ASSERT_EQ(insert(kB, 5, D(0)), ADB_OK);  // behind the position: not met
            ASSERT_EQ(insert(kB, 40, D(4)), ADB_OK);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20, 30, 40}));
}

// ---- Association operations ----------------------------------------------

class ApiAssociation : public DbTest {
 protected:
    void SetUp() override
    {
        DbTest::SetUp();
        make_abc();
        // The real source that the tests of this fixture start from. An association needs a real
        // source, while its targets may be missing and are then created.
        ASSERT_EQ(insert(kA, 1, D(1)), ADB_OK);
        reports::clear();
    }
    // A non-null address that is no list block, used to see whether a call wrote its output. It is
    // compared and never followed; passing it to adb_destroy_key_lists would read an int slot as a
    // block.
    adb_key_lists_t *sentinel() { return reinterpret_cast<adb_key_lists_t *>(&data_[15]); }
};

TEST_F(ApiAssociation, AssociateFailuresAndTheirReports)
{
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);  // a dummy source candidate
    // Sizes before the failing calls. A target that was created and then left behind by a refused
    // call would raise one of them.
    const uint32_t a_size = size(kA), b_size = size(kB), c_size = size(kC);
    reports::clear();
    const adb_key_val_t src = key(kA, 1);
    const adb_key_val_t no_bytes = {kA, 4, nullptr};
    const adb_key_val_t no_type = key(kNoType, 1);
    const adb_key_val_t absent = key(kA, 77);
    const adb_key_val_t dummy = key(kB, 20);
    const fx::key_vals one{{kB, K(21)}};
    fx::key_vals null_key{{kB, K(21)}};
    // The list itself is well formed and one key value in it has no bytes, so the call passes its
    // argument check and fails inside the list, with a report of its own.
    null_key.at(0).key = nullptr;
    const fx::key_vals bad_type{{kNoType, K(21)}};
    // Type 1 lists types 2 and 3 as its targets but not itself, so the type pair is refused even
    // though both types exist.
    const fx::key_vals to_self{{kA, K(2)}};
    const fx::key_vals refused{{kB, K(fx::kRefusedKey)}};
    const fx::key_vals from_b{{kA, K(2)}};
    const std::string inv = "adb_associate: invalid argument!\n";
    run_cases({
        {"NULL db", [&] { return adb_associate(nullptr, &src, one.get()); }, ADB_ERR_INVALID, {inv}},
        {"NULL key", [&] { return adb_associate(db_, nullptr, one.get()); }, ADB_ERR_INVALID, {inv}},
        {"NULL key bytes", [&] { return adb_associate(db_, &no_bytes, one.get()); }, ADB_ERR_INVALID, {inv}},
        {"NULL list", [&] { return adb_associate(db_, &src, nullptr); }, ADB_ERR_INVALID, {inv}},
        {"unknown source type", [&] { return adb_associate(db_, &no_type, one.get()); }, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_associate: wrong key type: 99\n"}},
        {"absent source", [&] { return adb_associate(db_, &absent, one.get()); }, ADB_ERR_NOT_FOUND,
         {"adb_associate: data not found for key: 77\n"}},
        {"dummy source", [&] { return adb_associate(db_, &dummy, fx::key_vals{{kC, K(30)}}.get()); },
         ADB_ERR_NOT_FOUND, {"adb_associate: data not found for key: 20\n"}},
        {"NULL target bytes", [&] { return adb_associate(db_, &src, null_key.get()); }, ADB_ERR_INVALID,
         {"adb_associate: NULL pointer passed in key val\n"}},
        {"unknown target type", [&] { return adb_associate(db_, &src, bad_type.get()); }, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_associate: wrong key type: 99\n"}},
        {"type not associable", [&] { return adb_associate(db_, &src, to_self.get()); }, ADB_ERR_INVALID,
         {"adb_associate: Can't do association from type 1 to type 1\n"}},
        {"refused target", [&] { return adb_associate(db_, &src, refused.get()); }, ADB_ERR_INVALID,
         {"adb_associate: Wrong key passed\n"}},
        {"empty list", [&] { return adb_associate(db_, &src, fx::key_vals{}.get()); }, ADB_OK, {}},
    });
    ASSERT_EQ(insert(kB, 5, D(5)), ADB_OK);
    reports::clear();
    const adb_key_val_t b_src = key(kB, 5);
    // The pair is known the other way round, from type 1 to type 2. The permission has a
    // direction, so a source of type 2 may not point at type 1.
    EXPECT_EQ(adb_associate(db_, &b_src, from_b.get()), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(), "adb_associate: Can't do association from type 2 to type 1\n");
    // No target was created by a failed call.
    EXPECT_EQ(size(kA), a_size);
    // The one extra entry is key 5, stored above as a source; none of the refused calls added a
    // target.
    EXPECT_EQ(size(kB), b_size + 1);
    EXPECT_EQ(size(kC), c_size);
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{20}));
}

TEST_F(ApiAssociation, AssociateStopsAtTheFirstFailingKeyValue)
{
    fx::key_vals targets{{kB, K(20)}, {kC, K(30)}, {kB, K(21)}, {kC, K(31)}};
    // Breaks the third of four key values. The list is not checked in advance: 20 and 30 are
    // linked before the NULL is met, and 31 after it is not looked at. A caller that needs all or
    // nothing has to undo the first part itself.
    targets.at(2).key = nullptr;
    EXPECT_EQ(associate(kA, 1, targets), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(), "adb_associate: NULL pointer passed in key val\n");
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{20}));
    EXPECT_EQ(linked(kA, 1, kC, ADB_AST_FORWARD), (std::vector<uint32_t>{30}));
    EXPECT_EQ(size(kC), 1u) << "nothing after the failing key value";
}

TEST_F(ApiAssociation, EachTargetsKeyCheckRunsOnceInListOrder)
{
    // The key check is the caller's callback: a target is checked once, the
    // refused one that ends the list included, and nothing after it.
    static std::vector<uint32_t> checked;
    // The list is static because the callback below is a plain function pointer and cannot
    // capture. It therefore outlives the test body and is emptied first, in case the test is run
    // repeatedly.
    checked.clear();
    // Replaces the type's key check in the live database with one that records the key and then
    // answers as before, so the outcome of the call is unchanged.
    adb_find_sub_cont(db_, kC)->key_is_valid_fn = [](const adb_key_val_t *k) {
        checked.push_back(*static_cast<const uint32_t *>(k->key));
        return fx::u32_valid(k);
    };
    const fx::key_vals targets{{kC, K(30)}, {kC, K(31)}, {kC, K(30)}, {kC, K(fx::kRefusedKey)}, {kC, K(32)}};
    // Order of events: 30 and 31 are linked, the second 30 passes its check again and is reported
    // as existing in both directions, then the refused key ends the call. The check thus runs four
    // times for five targets.
    EXPECT_EQ(associate(kA, 1, targets), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(),
              "adb_set_ast: Forward Association already exist\n|adb_set_ast: Back Association already exist\n|"
              "adb_associate: Wrong key passed\n");
    EXPECT_EQ(checked, (std::vector<uint32_t>{30, 31, 30, fx::kRefusedKey}));
    EXPECT_EQ(linked(kA, 1, kC, ADB_AST_FORWARD), (std::vector<uint32_t>{30, 31}));
    EXPECT_EQ(size(kC), 2u);
}

TEST_F(ApiAssociation, ADummyTargetsWholeLife)
{
    // Born by adb_associate: counted by size only, not found, yet listed.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    // The born target shows up in the size of its type but not in the real size.
    EXPECT_EQ(size(kB), 1u);
    EXPECT_EQ(real(kB), 0u);
    void *out = D(9);
    EXPECT_EQ(find(kB, 20, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, D(9));
    adb_key_lists_t *lists = nullptr;
    adb_key_val_t b20 = key(kB, 20);
    // A dummy can itself be asked about: it has no data, but its back list names source 1 of type
    // kA along with that source's data.
    ASSERT_EQ(adb_get_association_all(db_, &b20, &lists, ADB_AST_BACKWARD), ADB_OK);
    ASSERT_NE(lists, nullptr);
    ASSERT_EQ(lists->num_lists, 1u);
    EXPECT_EQ(lists->lists[0].ast_type, kA);
    EXPECT_EQ(fx::keys_of(lists->lists[0].key_list), (std::vector<uint32_t>{1}));
    EXPECT_EQ(datas_of(lists->lists[0].key_list), (std::vector<void *>{D(1)}));
    adb_destroy_key_lists(lists);
    std::vector<void *> datas;
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD, &datas), (std::vector<uint32_t>{20}));
    // Seen from the source, the dummy appears as a key with NULL data, which is how a caller can
    // recognise it in a list.
    EXPECT_EQ(datas, (std::vector<void *>{nullptr}));
    EXPECT_EQ(reports::joined(), "");

    // Made real by adb_insert, keeping its associations.
    ASSERT_EQ(insert(kB, 20, D(2)), ADB_OK);
    // The existing entry is made real in place: the size stays 1 while the real size goes from 0
    // to 1, and no "old data" error is given.
    EXPECT_EQ(size(kB), 1u);
    EXPECT_EQ(real(kB), 1u);
    EXPECT_EQ(find(kB, 20, &out), ADB_OK);
    EXPECT_EQ(out, D(2));
    EXPECT_EQ(linked(kB, 20, kA, ADB_AST_BACKWARD), (std::vector<uint32_t>{1}));
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD, &datas), (std::vector<uint32_t>{20}));
    // The forward list now shows D(2) without a new call to adb_associate, so the lists read the
    // target's current data.
    EXPECT_EQ(datas, (std::vector<void *>{D(2)}));

    // Freed when its last association goes by adb_deassociate.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(21)}}), ADB_OK);
    ASSERT_EQ(insert(kA, 2, D(3)), ADB_OK);
    // Gives dummy 21 a second source. It is freed when the last source lets go, so the first of
    // the two calls below must leave it alone and the second must remove it.
    ASSERT_EQ(associate(kA, 2, fx::key_vals{{kB, K(21)}}), ADB_OK);
    EXPECT_EQ(size(kB), 2u);
    EXPECT_EQ(deassociate(kA, 1, fx::key_vals{{kB, K(21)}}), ADB_OK);
    EXPECT_EQ(size(kB), 2u) << "still held by 2";
    EXPECT_EQ(deassociate(kA, 2, fx::key_vals{{kB, K(21)}}), ADB_OK);
    EXPECT_EQ(size(kB), 1u);
    reports::clear();
    adb_key_val_t b21 = key(kB, 21);
    // Now that the entry is freed, the query that listed dummy 20 earlier reports 21 as not found.
    EXPECT_EQ(adb_get_association_all(db_, &b21, &lists, ADB_AST_BACKWARD), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(reports::joined(), "adb_get_association_all: Can't find data for key: 21\n");

    // Freed with its source.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(22)}, {kC, K(30)}}), ADB_OK);
    EXPECT_EQ(size(kB), 2u);
    EXPECT_EQ(size(kC), 1u);
    // Removing the source drops its forward associations. Dummies 22 and 30 had no other source
    // and go; 20 loses its back record too, but it was made real above and stays.
    ASSERT_EQ(remove(kA, 1, 0, &out), ADB_OK);
    EXPECT_EQ(out, D(1));
    EXPECT_EQ(size(kB), 1u) << "only the real 20 is left";
    EXPECT_EQ(real(kB), 1u);
    EXPECT_EQ(size(kC), 0u);
    EXPECT_EQ(walk(kB), (std::vector<uint32_t>{20}));
    EXPECT_EQ(linked(kB, 20, kA, ADB_AST_BACKWARD), (std::vector<uint32_t>{}));
}

TEST_F(ApiAssociation, RemovingADummyWithBackZeroChangesNothing)
{
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    void *out = D(9);
    // Returns ADB_OK and a NULL output: the key is held, so it is not reported as missing, but
    // there is no data to hand back and source 1 still needs the entry.
    EXPECT_EQ(remove(kB, 20, 0, &out), ADB_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size(kB), 1u);
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{20}));
    // With back set it goes, and the source loses the association.
    EXPECT_EQ(remove(kB, 20, 1, &out), ADB_OK);
    EXPECT_EQ(size(kB), 0u);
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{}));
}

TEST_F(ApiAssociation, DeassociateFailuresAndSkippedTargets)
{
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}, {kC, K(30)}}), ADB_OK);
    reports::clear();
    const adb_key_val_t src = key(kA, 1);
    const adb_key_val_t no_bytes = {kA, 4, nullptr};
    const adb_key_val_t no_type = key(kNoType, 1);
    const adb_key_val_t absent = key(kA, 77);
    const fx::key_vals one{{kB, K(20)}};
    fx::key_vals null_second{{kC, K(30)}, {kB, K(20)}};
    // The break sits in the second key value, so the first one is processed before the call fails;
    // the checks after the table rely on that.
    null_second.at(1).key = nullptr;
    const std::string inv = "adb_deassociate: invalid argument!\n";
    run_cases({
        {"NULL db", [&] { return adb_deassociate(nullptr, &src, one.get()); }, ADB_ERR_INVALID, {inv}},
        {"NULL key", [&] { return adb_deassociate(db_, nullptr, one.get()); }, ADB_ERR_INVALID, {inv}},
        {"NULL key bytes", [&] { return adb_deassociate(db_, &no_bytes, one.get()); }, ADB_ERR_INVALID, {inv}},
        {"NULL list", [&] { return adb_deassociate(db_, &src, nullptr); }, ADB_ERR_INVALID, {inv}},
        {"unknown type", [&] { return adb_deassociate(db_, &no_type, one.get()); }, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_deassociate: wrong key type: 99\n"}},
        {"absent key", [&] { return adb_deassociate(db_, &absent, one.get()); }, ADB_ERR_NOT_FOUND,
         {"adb_deassociate: data not found for key: 77\n"}},
        {"type not associated: skipped", [&] { return adb_deassociate(db_, &src, fx::key_vals{{kA, K(2)}}.get()); },
         ADB_OK, {"Wrong type: 1\n"}},
        {"no such association: skipped", [&] { return adb_deassociate(db_, &src, fx::key_vals{{kB, K(21)}}.get()); },
         ADB_OK, {}},
        {"NULL second key", [&] { return adb_deassociate(db_, &src, null_second.get()); }, ADB_ERR_INVALID,
         {"adb_deassociate: Null pointer passed in key val\n"}},
    });
    // The first key value of the last call was de-associated before it stopped.
    EXPECT_EQ(linked(kA, 1, kC, ADB_AST_FORWARD), (std::vector<uint32_t>{}));
    // Target 30 was a dummy held by this one association, so it went with it, although the call as
    // a whole returned an error.
    EXPECT_EQ(size(kC), 0u);
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{20}));
}

TEST_F(ApiAssociation, DeassociateWithAnEmptyListKeepsRealAndReferencedEntries)
{
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    EXPECT_EQ(deassociate(kA, 1, fx::key_vals{}), ADB_OK);
    // adb_deassociate accepts a dummy as the key, where adb_associate refuses one as the source.
    // Entry 20 has no data, but source 1 still refers to it, so it must not be dropped even though
    // it could pass for a leftover.
    EXPECT_EQ(deassociate(kB, 20, fx::key_vals{}), ADB_OK);
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(size(kA), 1u);
    EXPECT_EQ(real(kA), 1u);
    EXPECT_EQ(size(kB), 1u);
    EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{20}));
}

TEST_F(ApiAssociation, GetAssociationFailures)
{
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    reports::clear();
    // In the rows that fail late, the result block and perhaps a first list already exist. The
    // count after the table shows that they were released.
    const long blocks = fake_tracker::live_total();
    adb_key_lists_t *out = sentinel();
    const fx::key_vals one{{kB, K(20)}};
    fx::key_vals null_second{{kB, K(20)}, {kB, K(21)}};
    // Key 20 is found and its list is built before the second key value is seen to have no bytes,
    // so this row fails with work already done.
    null_second.at(1).key = nullptr;
    const std::string inv = "adb_get_association: invalid argument!\n";
    run_cases({
        {"NULL db", [&] { return adb_get_association(nullptr, kA, one.get(), &out, ADB_AST_BACKWARD); },
         ADB_ERR_INVALID, {inv}},
        {"NULL list", [&] { return adb_get_association(db_, kA, nullptr, &out, ADB_AST_BACKWARD); },
         ADB_ERR_INVALID, {inv}},
        {"NULL out", [&] { return adb_get_association(db_, kA, one.get(), nullptr, ADB_AST_BACKWARD); },
         ADB_ERR_INVALID, {inv}},
        {"NULL second key", [&] { return adb_get_association(db_, kA, null_second.get(), &out, ADB_AST_BACKWARD); },
         ADB_ERR_INVALID, {"adb_get_association: Null pointer passed in key val\n"}},
        {"bad direction on a found key", [&] { return adb_get_association(db_, kA, one.get(), &out, 3); },
         ADB_ERR_INVALID, {"adb_get_association: wrong direction!: 3\n"}},
    });
    EXPECT_EQ(out, sentinel());
    EXPECT_EQ(fake_tracker::live_total(), blocks) << "a failed query left blocks behind";
}

TEST_F(ApiAssociation, GetAssociationSkipsMissingKeysAndTypes)
{
    ASSERT_EQ(insert(kA, 9, D(9)), ADB_OK);
    ASSERT_EQ(insert(kA, 5, D(5)), ADB_OK);
    // Sources are linked in the order 9, 1, 5, so the ascending 1, 5, 9 checked below cannot be an
    // effect of the insertion order.
    for (uint32_t src : {9u, 1u, 5u})
        ASSERT_EQ(associate(kA, src, fx::key_vals{{kB, K(20)}}), ADB_OK);
    ASSERT_EQ(associate(kA, 5, fx::key_vals{{kB, K(21)}}), ADB_OK);
    reports::clear();
    // One list comes back per query entry, at the same index: 20 has three sources, 77 is not
    // stored, 21 has one source and type 99 does not exist. Missing keys and types leave a NULL
    // list and a report, and do not fail the call.
    fx::key_vals q{{kB, K(20)}, {kB, K(77)}, {kB, K(21)}, {kNoType, K(1)}};
    adb_key_lists_t *l = nullptr;
    ASSERT_EQ(adb_get_association(db_, kA, q.get(), &l, ADB_AST_BACKWARD), ADB_OK);
    ASSERT_NE(l, nullptr);
    // A query by a list of keys leaves the fields of the whole-block key unset;
    // adb_get_association_all fills them instead.
    EXPECT_EQ(l->all_types, 0u);
    EXPECT_EQ(l->key_val.type, 0u);
    EXPECT_EQ(l->key_val.key, nullptr);
    EXPECT_EQ(l->direction, 0u);
    ASSERT_EQ(l->num_lists, 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(l->lists[i].key_val.type, q.get()->vals[i].type) << i;
        EXPECT_EQ(l->lists[i].key_val.key_len, 4u) << i;
        // The block refers to the query's key bytes and does not copy them, so the query has to
        // stay alive for as long as its results are read.
        EXPECT_EQ(l->lists[i].key_val.key, q.get()->vals[i].key) << "the caller's pointer, " << i;
        EXPECT_EQ(l->lists[i].ast_type, kA) << i;
    }
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{1, 5, 9})) << "ascending";
    EXPECT_EQ(datas_of(l->lists[0].key_list), (std::vector<void *>{D(1), D(5), D(9)}));
    EXPECT_EQ(l->lists[1].key_list, nullptr);
    EXPECT_EQ(fx::keys_of(l->lists[2].key_list), (std::vector<uint32_t>{5}));
    EXPECT_EQ(l->lists[3].key_list, nullptr);
    adb_destroy_key_lists(l);
    EXPECT_EQ(reports::all(),
              (strings{"adb_get_association: Can't find key: 77\n", "adb_find_sub_cont: Wrong type 99\n"}));

    // A type not associated in the asked direction gives a NULL list.
    reports::clear();
    // Type 3 is never a source of type 2, so the two keys that are found give "Wrong type: 3" and
    // a NULL list, while the two that are not found give the same reports as before.
    ASSERT_EQ(adb_get_association(db_, kC, q.get(), &l, ADB_AST_BACKWARD), ADB_OK);
    EXPECT_EQ(l->lists[0].key_list, nullptr);
    adb_destroy_key_lists(l);
    EXPECT_EQ(reports::all(), (strings{"Wrong type: 3\n", "adb_get_association: Can't find key: 77\n",
                                        "Wrong type: 3\n", "adb_find_sub_cont: Wrong type 99\n"}));

    // An empty query gives an empty block.
    ASSERT_EQ(adb_get_association(db_, kA, fx::key_vals{}.get(), &l, ADB_AST_FORWARD), ADB_OK);
    // Even a block without lists is allocated and has to be destroyed by the caller.
    EXPECT_EQ(l->num_lists, 0u);
    adb_destroy_key_lists(l);
}

TEST_F(ApiAssociation, BadDirectionMattersOnlyOnceAKeyIsFound)
{
    fx::key_vals absent{{kB, K(20)}, {kB, K(21)}};
    adb_key_lists_t *l = nullptr;
    // 3 is no valid direction, but neither key is stored, so the direction is never looked at and
    // the call succeeds with two NULL lists.
    ASSERT_EQ(adb_get_association(db_, kA, absent.get(), &l, 3), ADB_OK);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->num_lists, 2u);
    EXPECT_EQ(l->lists[0].key_list, nullptr);
    EXPECT_EQ(l->lists[1].key_list, nullptr);
    adb_destroy_key_lists(l);
    EXPECT_EQ(reports::all(), (strings{"adb_get_association: Can't find key: 20\n",
                                        "adb_get_association: Can't find key: 21\n"}));

    // The first key found with lists already built for earlier keys.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}, {kB, K(21)}}), ADB_OK);
    reports::clear();
    const long blocks = fake_tracker::live_total();
    fx::key_vals found{{kA, K(1)}, {kB, K(20)}};
    l = sentinel();
    // With a stored key the same kind of mistake fails the whole call: nothing is handed out and
    // the block count returns to where it was.
    EXPECT_EQ(adb_get_association(db_, kB, found.get(), &l, 0), ADB_ERR_INVALID);
    EXPECT_EQ(l, sentinel());
    EXPECT_EQ(fake_tracker::live_total(), blocks);
    EXPECT_EQ(reports::joined(), "adb_get_association: wrong direction!: 0\n");
}

TEST_F(ApiAssociation, GetAssociationAllFailures)
{
    const adb_key_val_t src = key(kA, 1);
    const adb_key_val_t no_bytes = {kA, 4, nullptr};
    const adb_key_val_t no_type = key(kNoType, 1);
    const adb_key_val_t absent = key(kA, 77);
    adb_key_lists_t *out = sentinel();
    const std::string inv = "adb_get_association_all: invalid argument!\n";
    run_cases({
        {"NULL db", [&] { return adb_get_association_all(nullptr, &src, &out, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {inv}},
        {"NULL key", [&] { return adb_get_association_all(db_, nullptr, &out, ADB_AST_FORWARD); }, ADB_ERR_INVALID,
         {inv}},
        {"NULL key bytes", [&] { return adb_get_association_all(db_, &no_bytes, &out, ADB_AST_FORWARD); },
         ADB_ERR_INVALID, {inv}},
        {"NULL out", [&] { return adb_get_association_all(db_, &src, nullptr, ADB_AST_FORWARD); },
         ADB_ERR_INVALID, {inv}},
    });
    // In contrast to the rows of the next table, these calls leave the output as it was, since
    // they end before it is cleared.
    EXPECT_EQ(out, sentinel()) << "argument errors write nothing";
    const long blocks = fake_tracker::live_total();
    // The failures that come after the argument check. They set the output to NULL whether the
    // type, the key or the direction is at fault, and each has its own status and reports.
    struct {
        const adb_key_val_t *key;
        uint32_t direction;
        int status;
        strings reports;
    } cleared[] = {
        {&no_type, ADB_AST_FORWARD, ADB_ERR_INVALID,
         {"adb_find_sub_cont: Wrong type 99\n", "adb_get_association_all: wrong key type: 99\n"}},
        {&absent, ADB_AST_FORWARD, ADB_ERR_NOT_FOUND, {"adb_get_association_all: Can't find data for key: 77\n"}},
        {&src, 0, ADB_ERR_INVALID, {"adb_get_ast_all_list: wrong direction!: 0\n"}},
        {&src, 3, ADB_ERR_INVALID, {"adb_get_ast_all_list: wrong direction!: 3\n"}},
    };
    for (const auto &c : cleared) {
        reports::clear();
        out = sentinel();
        EXPECT_EQ(adb_get_association_all(db_, c.key, &out, c.direction), c.status) << c.reports[0];
        EXPECT_EQ(out, nullptr) << "cleared before the lookup: " << c.reports[0];
        EXPECT_EQ(reports::all(), c.reports);
    }
    EXPECT_EQ(fake_tracker::live_total(), blocks);
}

TEST_F(ApiAssociation, GetAssociationAllListsEachTypeInAssociationListOrder)
{
    ASSERT_EQ(insert(kB, 21, D(2)), ADB_OK);
    // kC is named first and kB after it, with 22 before 21. The answer still comes as kB, then kC,
    // with the keys of each list ascending: the order is that of the type's association list, not
    // of the calls.
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kC, K(30)}, {kB, K(22)}, {kB, K(21)}}), ADB_OK);
    adb_key_val_t a1 = key(kA, 1);
    adb_key_lists_t *l = nullptr;
    ASSERT_EQ(adb_get_association_all(db_, &a1, &l, ADB_AST_FORWARD), ADB_OK);
    ASSERT_NE(l, nullptr);
    // Marks a block made for one key over the associated types. The key and direction then stand
    // once at the top, and the individual lists carry only types.
    EXPECT_EQ(l->all_types, 1u);
    EXPECT_EQ(l->key_val.type, kA);
    EXPECT_EQ(l->key_val.key_len, 4u);
    EXPECT_EQ(l->key_val.key, a1.key) << "the caller's pointer";
    EXPECT_EQ(l->direction, static_cast<uint32_t>(ADB_AST_FORWARD));
    ASSERT_EQ(l->num_lists, 2u);
    const uint32_t types[] = {kB, kC};
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(l->lists[i].key_val.type, types[i]) << i;
        EXPECT_EQ(l->lists[i].ast_type, types[i]) << i;
        EXPECT_EQ(l->lists[i].key_val.key_len, 0u) << i;
        EXPECT_EQ(l->lists[i].key_val.key, nullptr) << i;
    }
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{21, 22}));
    // 21 was stored with data, 22 was created by the association, so the second pointer is NULL.
    EXPECT_EQ(datas_of(l->lists[0].key_list), (std::vector<void *>{D(2), nullptr}));
    EXPECT_EQ(fx::keys_of(l->lists[1].key_list), (std::vector<uint32_t>{30}));
    adb_destroy_key_lists(l);

    // A key without associations: every list empty; kC has no forward types.
    adb_key_val_t a2 = key(kA, 2);
    ASSERT_EQ(insert(kA, 2, D(3)), ADB_OK);
    ASSERT_EQ(adb_get_association_all(db_, &a2, &l, ADB_AST_FORWARD), ADB_OK);
    // The number of lists follows from the type's description and not from what is linked, so a
    // key without associations still gets both lists, with NULL in them.
    ASSERT_EQ(l->num_lists, 2u);
    EXPECT_EQ(l->lists[0].key_list, nullptr);
    EXPECT_EQ(l->lists[1].key_list, nullptr);
    adb_destroy_key_lists(l);
    adb_key_val_t c30 = key(kC, 30);
    ASSERT_EQ(adb_get_association_all(db_, &c30, &l, ADB_AST_FORWARD), ADB_OK);
    // Type kC may not point at anything, so there is no list at all, and the block is still the
    // caller's to destroy.
    EXPECT_EQ(l->num_lists, 0u);
    adb_destroy_key_lists(l);
    ASSERT_EQ(adb_get_association_all(db_, &c30, &l, ADB_AST_BACKWARD), ADB_OK);
    // Backward, kC can be reached from kA and kB. Key 30 is linked from kA alone, so the second
    // list is present but NULL.
    ASSERT_EQ(l->num_lists, 2u);
    EXPECT_EQ(l->lists[0].ast_type, kA);
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{1}));
    EXPECT_EQ(l->lists[1].ast_type, kB);
    EXPECT_EQ(l->lists[1].key_list, nullptr);
    adb_destroy_key_lists(l);
}

// ---- Allocation failures ---------------------------------------------------

class ApiAllocFailure : public ApiAssociation {};

TEST_F(ApiAllocFailure, InsertFailsCleanlyAtEveryAllocation)
{
    const long blocks = fake_tracker::live_total();
    adb_key_val_t k = key(kB, 20);  // kB has forward and backward trees
    // The body runs once per round with a different allocation n set to fail. It returns true in
    // the round where the operation gets through; the rounds that failed before are counted, which
    // makes the count equal to the number of allocations the operation needs.
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        int rc = adb_insert(db_, &k, D(2));
        // Switched off before the checks, since the checks may allocate themselves and must not
        // meet the injected failure.
        fake_tracker::no_failures();
        if (rc == ADB_OK) {
            void *out = nullptr;
            EXPECT_EQ(adb_find(db_, &k, &out), ADB_OK);
            EXPECT_EQ(out, D(2));
            // The successful round removes its entry too, so the same block count can be expected
            // whether the insert failed or not.
            EXPECT_EQ(adb_remove(db_, &k, &out, 0), ADB_OK);
            EXPECT_EQ(fake_tracker::live_total(), blocks);
            return true;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
        EXPECT_EQ(size(kB), 0u) << n;
        EXPECT_EQ(real(kB), 0u) << n;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << n;
        strings r = reports::all();
        EXPECT_EQ(r.size(), 3u) << n << ": " << reports::joined();
        // The three reports come from three layers: the allocator, the function that builds the
        // entry, and the container insert. The guard keeps a wrong count from indexing past the
        // end.
        if (r.size() == 3) {
            EXPECT_TRUE(reports::malloc_failure(r[0], "adb.cc")) << r[0];
            EXPECT_EQ(r[1], "adb_alloc_data: no memory\n");
            EXPECT_EQ(r[2], "adb_cont_insert: Can't allocate data\n");
        }
        return false;
    });
    EXPECT_EQ(failed, 4) << "entry, key copy, forward and backward tree arrays";
}

TEST_F(ApiAllocFailure, AssociateFailsCleanlyAtEveryAllocation)
{
    ASSERT_EQ(insert(kB, 21, D(2)), ADB_OK);
    const long blocks = fake_tracker::live_total();
    const adb_key_val_t src = key(kA, 1);
    // New tree-only target, new hash-only target, existing real target.
    const fx::key_vals targets{{kB, K(20)}, {kC, K(30)}, {kB, K(21)}};
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        int rc = adb_associate(db_, &src, targets.get());
        fake_tracker::no_failures();
        strings r = reports::all();
        // These queries rely on the source still being intact after a failed call, and on the
        // injected failure being off already.
        std::vector<uint32_t> to_b = linked(kA, 1, kB, ADB_AST_FORWARD);
        std::vector<uint32_t> to_c = linked(kA, 1, kC, ADB_AST_FORWARD);
        // Counts to exactly one, so a target listed twice would be taken as not made and fail the
        // sum below.
        auto has = [](const std::vector<uint32_t> &v, uint32_t k) { return std::count(v.begin(), v.end(), k) == 1; };
        const bool made[] = {has(to_b, 20), has(to_c, 30), has(to_b, 21)};
        // The lists hold the targets marked as made and nothing else.
        EXPECT_EQ(to_b.size() + to_c.size(), static_cast<size_t>(made[0] + made[1] + made[2])) << n;
        // Back records match forward ones, and no target is left without one.
        EXPECT_EQ(linked(kB, 21, kA, ADB_AST_BACKWARD).size(), made[2] ? 1u : 0u) << n;
        // 21 was there before; 20 adds one only if its association was completed. A dummy created
        // for a call that then failed would show up here as one too many.
        EXPECT_EQ(size(kB), 1u + made[0]) << n;
        EXPECT_EQ(size(kC), made[1] ? 1u : 0u) << n;
        EXPECT_EQ(real(kB), 1u) << n;
        if (rc == ADB_OK) {
            EXPECT_TRUE(made[0] && made[1] && made[2]);
        } else {
            EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
            EXPECT_FALSE(made[0] && made[1] && made[2]) << n;
            // Together with the next check this allows nothing, 20, or 20 and 30 as the state
            // after a failure, and rules out a gap in the list order.
            EXPECT_FALSE(!made[0] && made[1]) << "earlier associations stay, later ones are not made: " << n;
            EXPECT_FALSE(!made[1] && made[2]) << n;
            // The first target not made is the one whose allocation failed, so the last report has
            // to end with its key.
            const uint32_t failing = !made[0] ? 20 : !made[1] ? 30 : 21;
            const std::string key_s = std::to_string(failing) + "\n";
            EXPECT_GE(r.size(), 2u) << n;
            if (!r.empty()) {
                EXPECT_TRUE(reports::malloc_failure(r.front(), "adb.cc") || reports::malloc_failure(r.front(), "adb_ast.cc"))
                    << r.front();
                EXPECT_TRUE(r.back() == "adb_associate: can't insert data for key " + key_s ||
                            r.back() == "adb_associate: can't set association for key " + key_s)
                    << n << ": " << reports::joined();
            }
        }
        // One call clears up after both a complete and a partial association, because targets that
        // are missing or not linked are skipped. The source and the real 21 must be all that is
        // left, so each round starts from the same state.
        EXPECT_EQ(deassociate(kA, 1, targets), ADB_OK);
        EXPECT_EQ(size(kB), 1u) << n;
        EXPECT_EQ(size(kC), 0u) << n;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << n;
        return rc == ADB_OK;
    });
    // 20: entry, key, two tree arrays, two records; 30: entry, key, one tree
    // array, two records; 21: two records.
    EXPECT_EQ(failed, 13);
}

TEST_F(ApiAllocFailure, NewTargetIsDroppedWhenItsAssociationCannotBeRecorded)
{
    const long blocks = fake_tracker::live_total();
    // Creating target 20 takes the first four allocations: the entry, its key copy and the two
    // tree arrays. The fifth and sixth are therefore the records, and both failures happen when
    // the new dummy already exists and has to be undone.
    for (long n : {5L, 6L}) {  // the forward record, then the back record
        reports::clear();
        fake_tracker::fail_nth(n);
        EXPECT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_ERR_NOMEM) << n;
        // Confirms that the chosen allocation was really reached; without it a change in the
        // number of allocations could leave the failure unused.
        EXPECT_EQ(fake_tracker::injected(), 1) << n;
        fake_tracker::no_failures();
        strings r = reports::all();
        ASSERT_EQ(r.size(), 3u) << reports::joined();
        EXPECT_TRUE(reports::malloc_failure(r[0], "adb_ast.cc")) << r[0];
        EXPECT_EQ(r[1], "adb_set_ast: no memory\n");
        EXPECT_EQ(r[2], "adb_associate: can't set association for key 20\n");
        EXPECT_EQ(size(kB), 0u) << n;
        EXPECT_EQ(linked(kA, 1, kB, ADB_AST_FORWARD), (std::vector<uint32_t>{})) << n;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << n;
    }
}

TEST_F(ApiAllocFailure, GetAssociationFailsWholeAtEveryAllocation)
{
    ASSERT_EQ(insert(kA, 5, D(5)), ADB_OK);
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}}), ADB_OK);
    ASSERT_EQ(associate(kA, 5, fx::key_vals{{kB, K(20)}, {kB, K(21)}}), ADB_OK);
    const uint32_t total = adb_get_size(db_), reals = adb_get_real_size(db_);
    const long blocks = fake_tracker::live_total();
    // 20 has the sources 1 and 5, and 21 has the source 5. That makes three list nodes which, with
    // the result block, give the four failures counted at the end.
    const fx::key_vals q{{kB, K(20)}, {kB, K(21)}};
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_key_lists_t *l = sentinel();
        int rc = adb_get_association(db_, kA, q.get(), &l, ADB_AST_BACKWARD);
        fake_tracker::no_failures();
        EXPECT_EQ(adb_get_size(db_), total);
        EXPECT_EQ(adb_get_real_size(db_), reals);
        if (rc == ADB_OK) {
            EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{1, 5}));
            EXPECT_EQ(fx::keys_of(l->lists[1].key_list), (std::vector<uint32_t>{5}));
            adb_destroy_key_lists(l);
            EXPECT_EQ(fake_tracker::live_total(), blocks);
            return true;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
        // The output is written on success only, so after a failure it still has the preset
        // address, and any nodes built by then are released inside the call.
        EXPECT_EQ(l, sentinel()) << n;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << n;
        strings r = reports::all();
        EXPECT_EQ(r.size(), 2u) << reports::joined();
        if (r.size() == 2) {
            // The first allocation is the result block made by the query itself; the later ones
            // are nodes made while a tree is read, so file and text of the report change with n.
            const bool block = n == 1;
            EXPECT_TRUE(reports::malloc_failure(r[0], block ? "adb_api.cc" : "adb_ast.cc")) << r[0];
            EXPECT_EQ(r[1], block ? "adb_get_association: no memory\n" : "adb_get_ascend_list_from_tree: no memory\n");
        }
        return false;
    });
    EXPECT_EQ(failed, 4) << "the block and three nodes";
}

TEST_F(ApiAllocFailure, GetAssociationAllFailsWholeAtEveryAllocation)
{
    ASSERT_EQ(associate(kA, 1, fx::key_vals{{kB, K(20)}, {kB, K(21)}, {kC, K(30)}}), ADB_OK);
    const uint32_t total = adb_get_size(db_);
    const long blocks = fake_tracker::live_total();
    adb_key_val_t a1 = key(kA, 1);
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_key_lists_t *l = sentinel();
        int rc = adb_get_association_all(db_, &a1, &l, ADB_AST_FORWARD);
        fake_tracker::no_failures();
        EXPECT_EQ(adb_get_size(db_), total);
        if (rc == ADB_OK) {
            EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{20, 21}));
            EXPECT_EQ(fx::keys_of(l->lists[1].key_list), (std::vector<uint32_t>{30}));
            adb_destroy_key_lists(l);
            EXPECT_EQ(fake_tracker::live_total(), blocks);
            return true;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
        // Differs from adb_get_association, which leaves the preset in place: this call has set
        // its output to NULL before it starts to build.
        EXPECT_EQ(l, nullptr) << "cleared before the lookup: " << n;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << n;
        strings r = reports::all();
        EXPECT_EQ(r.size(), 2u) << reports::joined();
        if (r.size() == 2) {
            EXPECT_TRUE(reports::malloc_failure(r[0], "adb_ast.cc")) << r[0];
            EXPECT_EQ(r[1], n == 1 ? "adb_get_ast_all_list: no memory\n" : "adb_get_ascend_list_from_tree: no memory\n");
        }
        return false;
    });
    // Targets 20, 21 and 30 need one node each, and the block itself is the fourth allocation.
    EXPECT_EQ(failed, 4) << "the block and three nodes";
}

TEST_F(ApiAllocFailure, GetAllTypesFailsCleanly)
{
    const long blocks = fake_tracker::live_total();
    long failed = for_each_allocation_failure([&](long n) {
        uint32_t count = 77;
        uint32_t *types = nullptr;
        int rc = adb_get_all_types(db_, &count, &types);
        fake_tracker::no_failures();
        // The single allocation is the list of types, so the second round already succeeds. The
        // list is freed there, as it belongs to the caller.
        if (rc == ADB_OK) {
            EXPECT_EQ(count, 3u);
            mtrack_free(types);
            return true;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(types, nullptr);
        EXPECT_EQ(fake_tracker::live_total(), blocks);
        return false;
    });
    EXPECT_EQ(failed, 1);
}

// ---- End-to-end scenarios -------------------------------------------------

class ApiScenario : public DbTest {};

TEST_F(ApiScenario, ThreeTypesWithForwardAssociations)
{
    // Taken before the database is built, because this test destroys it itself and then expects
    // the same count.
    const long blocks = fake_tracker::live_total();
    std::vector<adb_ast_type_node_t> ast10, ast20;
    // A chain of types, 10 to 20 to 30. Entries of type 20 are targets and sources at once, so
    // removing one has to treat its two kinds of record differently.
    make({fx::desc(10, ADB_HASHTABLE | ADB_TREE, fx::ast_list(ast10, {20})),
          fx::desc(20, ADB_TREE, fx::ast_list(ast20, {30})), fx::desc(30, ADB_HASHTABLE)});
    auto counts = [&](uint32_t total, uint32_t reals) {
        EXPECT_EQ(adb_get_size(db_), total);
        EXPECT_EQ(adb_get_real_size(db_), reals);
    };
    void *out = nullptr;

    ASSERT_EQ(insert(10, 1, D(1)), ADB_OK);
    ASSERT_EQ(insert(10, 2, D(2)), ADB_OK);
    ASSERT_EQ(insert(20, 100, D(3)), ADB_OK);
    counts(3, 3);
    EXPECT_EQ(insert(10, 1, D(1)), ADB_ERR_EXISTS_SAME);
    EXPECT_EQ(insert(10, 1, D(7)), ADB_ERR_EXISTS);
    EXPECT_EQ(reports::all(),
              (strings{"adb_insert: old data found for key 1!\n", "adb_insert: old data found for key 1!\n"}));
    counts(3, 3);
    EXPECT_EQ(find(10, 1, &out), ADB_OK);
    EXPECT_EQ(out, D(1));
    EXPECT_EQ(find(20, 100, &out), ADB_OK);
    EXPECT_EQ(out, D(3));

    ASSERT_EQ(associate(10, 1, fx::key_vals{{20, K(100)}, {20, K(200)}}), ADB_OK);
    ASSERT_EQ(associate(10, 2, fx::key_vals{{20, K(100)}}), ADB_OK);
    ASSERT_EQ(associate(20, 100, fx::key_vals{{30, K(7)}}), ADB_OK);
    // Held are 1 and 2 of type 10, 100 and 200 of type 20, and 7 of type 30. Neither 200 nor 7 was
    // inserted, so three of the five are real.
    counts(5, 3);
    EXPECT_EQ(size(20), 2u);
    EXPECT_EQ(real(20), 1u);

    // Removed with back 0: its sources keep pointing at it, so it stays as a
    // dummy; its own dummy target goes with its forward associations.
    ASSERT_EQ(remove(20, 100, 0, &out), ADB_OK);
    EXPECT_EQ(out, D(3));
    // 100 remains as a dummy for its sources 1 and 2, while its own dummy target 7 is gone:
    // entries 5 to 4, real ones 3 to 2.
    counts(4, 2);
    EXPECT_EQ(size(30), 0u);
    EXPECT_EQ(find(20, 100, &out), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(linked(20, 100, 10, ADB_AST_BACKWARD), (std::vector<uint32_t>{1, 2}));

    // Storing 100 again turns the dummy back into a real entry. The total stays 4, and its back
    // list to 1 and 2 is still there.
    ASSERT_EQ(insert(20, 100, D(4)), ADB_OK);
    counts(4, 3);
    EXPECT_EQ(find(20, 100, &out), ADB_OK);
    EXPECT_EQ(out, D(4));
    EXPECT_EQ(linked(20, 100, 10, ADB_AST_BACKWARD), (std::vector<uint32_t>{1, 2}));

    // Removing a source frees its dummy target 200.
    ASSERT_EQ(remove(10, 1, 1, &out), ADB_OK);
    EXPECT_EQ(out, D(1));
    // Source 1 and its dummy 200 are gone. Target 100 is real and still linked from 2, so it stays
    // and just loses 1 from its back list.
    counts(2, 2);
    EXPECT_EQ(walk(20), (std::vector<uint32_t>{100}));
    EXPECT_EQ(linked(20, 100, 10, ADB_AST_BACKWARD), (std::vector<uint32_t>{2}));

    // Removed with back 1: the source loses the association and it is gone.
    ASSERT_EQ(remove(20, 100, 1, &out), ADB_OK);
    EXPECT_EQ(out, D(4));
    counts(1, 1);
    EXPECT_EQ(linked(10, 2, 20, ADB_AST_FORWARD), (std::vector<uint32_t>{}));

    EXPECT_EQ(adb_destroy(db_), ADB_OK);
    db_ = nullptr;
    EXPECT_EQ(fake_tracker::live_total(), blocks);
}

// The same steps, with the whole state (both records of every association,
// dummies, types left empty) compared after each.
TEST_F(ApiScenario, ThreeTypesStateAfterEachStep)
{
    std::vector<adb_ast_type_node_t> ast10, ast20;
    make({fx::desc(10, ADB_HASHTABLE | ADB_TREE, fx::ast_list(ast10, {20})),
          fx::desc(20, ADB_TREE, fx::ast_list(ast20, {30})), fx::desc(30, ADB_HASHTABLE)});
    void *out = nullptr;
    ASSERT_EQ(insert(10, 1, D(1)), ADB_OK);
    ASSERT_EQ(insert(10, 2, D(2)), ADB_OK);
    ASSERT_EQ(insert(20, 100, D(3)), ADB_OK);
    ASSERT_EQ(associate(10, 1, fx::key_vals{{20, K(100)}, {20, K(200)}}), ADB_OK);
    ASSERT_EQ(associate(10, 2, fx::key_vals{{20, K(100)}}), ADB_OK);
    ASSERT_EQ(associate(20, 100, fx::key_vals{{30, K(7)}}), ADB_OK);
    // In the dump an empty pair of brackets is an association type without peers, and "none" is a
    // type without entries. Each link appears twice, once as fwd at its source and once as bwd at
    // its target.
    EXPECT_EQ(fx::dump(db_), "10:1 fwd 20:[100,200]\n"
                             "10:2 fwd 20:[100]\n"
                             "20:100 fwd 30:[7] bwd 10:[1,2]\n"
                             "20:200 dummy fwd 30:[] bwd 10:[1]\n"
                             "30:7 dummy bwd 20:[100]\n");

    ASSERT_EQ(remove(20, 100, 0, &out), ADB_OK);
    // Only the forward side of 100 was cleared; the back side still lists 1 and 2, and entry 7
    // vanished because 100 was its only source.
    EXPECT_EQ(fx::dump(db_), "10:1 fwd 20:[100,200]\n"
                             "10:2 fwd 20:[100]\n"
                             "20:100 dummy fwd 30:[] bwd 10:[1,2]\n"
                             "20:200 dummy fwd 30:[] bwd 10:[1]\n"
                             "30: none\n");

    ASSERT_EQ(insert(20, 100, D(4)), ADB_OK);
    ASSERT_EQ(remove(10, 1, 1, &out), ADB_OK);
    EXPECT_EQ(fx::dump(db_), "10:2 fwd 20:[100]\n"
                             "20:100 fwd 30:[] bwd 10:[2]\n"
                             "30: none\n");

    ASSERT_EQ(remove(20, 100, 1, &out), ADB_OK);
    EXPECT_EQ(fx::dump(db_), "10:2 fwd 20:[]\n"
                             "20: none\n"
                             "30: none\n");
}

// An association call that runs out of memory keeps what it did for the
// targets before the failing one and nothing of that one: the state is one
// of the prefixes of the full result, never a half-made target or a record
// without its twin.
TEST_F(ApiScenario, AssociateOutOfMemoryLeavesAPrefixOfTheTargets)
{
    std::vector<adb_ast_type_node_t> ast10, ast20;
    make({fx::desc(10, ADB_HASHTABLE | ADB_TREE, fx::ast_list(ast10, {20, 30})),
          fx::desc(20, ADB_TREE, fx::ast_list(ast20, {30})), fx::desc(30, ADB_HASHTABLE)});
    ASSERT_EQ(insert(10, 1, D(1)), ADB_OK);
    ASSERT_EQ(insert(20, 100, D(2)), ADB_OK);
    // A new tree target, a new hash target and an existing real one, in this order. The states
    // allowed after a failure are therefore none, 200 alone, and 200 with 7.
    const fx::key_vals targets{{20, K(200)}, {30, K(7)}, {20, K(100)}};
    const std::string before = fx::dump(db_);
    // The states a failed call may leave, in the order of progress. The complete result is kept
    // apart in full, so a call that reports failure after finishing the work would not match.
    const strings prefixes = {
        before,
        "10:1 fwd 20:[200] fwd 30:[]\n"
        "20:100 fwd 30:[] bwd 10:[]\n"
        "20:200 dummy fwd 30:[] bwd 10:[1]\n"
        "30: none\n",
        "10:1 fwd 20:[200] fwd 30:[7]\n"
        "20:100 fwd 30:[] bwd 10:[]\n"
        "20:200 dummy fwd 30:[] bwd 10:[1]\n"
        "30:7 dummy bwd 10:[1] bwd 20:[]\n",
    };
    const std::string full = "10:1 fwd 20:[100,200] fwd 30:[7]\n"
                             "20:100 fwd 30:[] bwd 10:[1]\n"
                             "20:200 dummy fwd 30:[] bwd 10:[1]\n"
                             "30:7 dummy bwd 10:[1] bwd 20:[]\n";
    const long blocks = fake_tracker::live_total();
    long failed = for_each_allocation_failure([&](long n) {
        int rc = associate(10, 1, targets);
        fake_tracker::no_failures();
        // The state is captured before the clean-up below, which would wipe out the difference
        // between the rounds.
        const std::string state = fx::dump(db_);
        if (rc == ADB_OK)
            EXPECT_EQ(state, full);
        else
            EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), state), prefixes.end()) << n << ":\n" << state;
        // Undoes whichever prefix was reached; that the dump then equals the one from before the
        // call shows that no dummy and no lone record was left.
        EXPECT_EQ(deassociate(10, 1, targets), ADB_OK);
        EXPECT_EQ(fx::dump(db_), before) << n;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << n;
        return rc == ADB_OK;
    });
    // 6 allocations for target 200, 5 for target 7 and 2 for the existing 100.
    EXPECT_EQ(failed, 13);
}

TEST_F(ApiScenario, InterfacesVlansAndPorts)
{
    constexpr uint32_t kIf = 1, kVlan = 2, kPort = 3;
    const long blocks = fake_tracker::live_total();
    std::vector<adb_ast_type_node_t> if_ast, vlan_ast;
    make({fx::desc(kIf, ADB_HASHTABLE | ADB_TREE, fx::ast_list(if_ast, {kVlan})),
          fx::desc(kVlan, ADB_TREE, fx::ast_list(vlan_ast, {kPort})), fx::desc(kPort, ADB_TREE | ADB_HASHTABLE)});
    for (uint32_t i : {3u, 1u, 2u})
        ASSERT_EQ(insert(kIf, i, D(static_cast<int>(i))), ADB_OK);
    ASSERT_EQ(insert(kVlan, 20, D(8)), ADB_OK);
    ASSERT_EQ(insert(kVlan, 10, D(7)), ADB_OK);
    // Ports 100 to 102 map to slots 10 to 12, clear of the slots 1 to 3 of the interfaces and 7
    // and 8 of the VLANs.
    for (uint32_t p : {102u, 100u, 101u})
        ASSERT_EQ(insert(kPort, p, D(static_cast<int>(p - 90))), ADB_OK);
    ASSERT_EQ(associate(kIf, 1, fx::key_vals{{kVlan, K(10)}}), ADB_OK);
    ASSERT_EQ(associate(kIf, 2, fx::key_vals{{kVlan, K(20)}, {kVlan, K(10)}}), ADB_OK);
    ASSERT_EQ(associate(kIf, 3, fx::key_vals{{kVlan, K(20)}}), ADB_OK);
    ASSERT_EQ(associate(kVlan, 10, fx::key_vals{{kPort, K(101)}, {kPort, K(100)}}), ADB_OK);
    ASSERT_EQ(associate(kVlan, 20, fx::key_vals{{kPort, K(102)}, {kPort, K(101)}}), ADB_OK);
    EXPECT_EQ(reports::joined(), "");
    // 3 interfaces, 2 VLANs and 3 ports. The targets were stored before they were linked, so no
    // dummies arise and the real size is the same.
    EXPECT_EQ(adb_get_size(db_), 8u);
    EXPECT_EQ(adb_get_real_size(db_), 8u);

    // Ports of each VLAN, and interfaces of each VLAN.
    const fx::key_vals vlans{{kVlan, K(10)}, {kVlan, K(20)}};
    adb_key_lists_t *l = nullptr;
    // One query for two VLANs gives a list for each, in the order asked. Port 101 is on both and
    // appears in both lists.
    ASSERT_EQ(adb_get_association(db_, kPort, vlans.get(), &l, ADB_AST_FORWARD), ADB_OK);
    ASSERT_EQ(l->num_lists, 2u);
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{100, 101}));
    EXPECT_EQ(datas_of(l->lists[0].key_list), (std::vector<void *>{D(10), D(11)}));
    EXPECT_EQ(fx::keys_of(l->lists[1].key_list), (std::vector<uint32_t>{101, 102}));
    adb_destroy_key_lists(l);
    // The same keys asked in the other direction: the type argument now names the sources, so the
    // result is the interfaces that point at each VLAN.
    ASSERT_EQ(adb_get_association(db_, kIf, vlans.get(), &l, ADB_AST_BACKWARD), ADB_OK);
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(fx::keys_of(l->lists[1].key_list), (std::vector<uint32_t>{2, 3}));
    adb_destroy_key_lists(l);

    // Both sides of one VLAN at once, and the VLANs of a port.
    adb_key_val_t v20 = key(kVlan, 20);
    ASSERT_EQ(adb_get_association_all(db_, &v20, &l, ADB_AST_BACKWARD), ADB_OK);
    ASSERT_EQ(l->num_lists, 1u);
    EXPECT_EQ(l->lists[0].ast_type, kIf);
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{2, 3}));
    adb_destroy_key_lists(l);
    ASSERT_EQ(adb_get_association_all(db_, &v20, &l, ADB_AST_FORWARD), ADB_OK);
    ASSERT_EQ(l->num_lists, 1u);
    EXPECT_EQ(l->lists[0].ast_type, kPort);
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (std::vector<uint32_t>{101, 102}));
    adb_destroy_key_lists(l);
    // The view from the shared port, whose back list has to name both VLANs.
    EXPECT_EQ(linked(kPort, 101, kVlan, ADB_AST_BACKWARD), (std::vector<uint32_t>{10, 20}));

    std::vector<void *> datas;
    EXPECT_EQ(walk(kVlan, &datas), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(datas, (std::vector<void *>{D(7), D(8)}));
    EXPECT_EQ(walk(kPort), (std::vector<uint32_t>{100, 101, 102}));
    EXPECT_EQ(walk(kIf), (std::vector<uint32_t>{1, 2, 3}));

    // An interface leaves; a VLAN moves off a port.
    void *out = nullptr;
    // Nothing points at an interface, so with back 0 it is freed outright instead of staying as a
    // dummy. Its records disappear from the back lists of both VLANs, which are real and remain.
    ASSERT_EQ(remove(kIf, 2, 0, &out), ADB_OK);
    EXPECT_EQ(out, D(2));
    EXPECT_EQ(linked(kVlan, 10, kIf, ADB_AST_BACKWARD), (std::vector<uint32_t>{1}));
    EXPECT_EQ(linked(kVlan, 20, kIf, ADB_AST_BACKWARD), (std::vector<uint32_t>{3}));
    ASSERT_EQ(deassociate(kVlan, 20, fx::key_vals{{kPort, K(101)}}), ADB_OK);
    EXPECT_EQ(linked(kPort, 101, kVlan, ADB_AST_BACKWARD), (std::vector<uint32_t>{10}));
    // One interface fewer. Port 101 lost a VLAN but is real and still linked from VLAN 10, so it
    // counts as before.
    EXPECT_EQ(adb_get_size(db_), 7u);

    // Torn down with its associations in place.
    EXPECT_EQ(adb_destroy(db_), ADB_OK);
    db_ = nullptr;
    // Entries, key copies, records and indexes are all back with the allocator, although the
    // associations were never taken down one by one.
    EXPECT_EQ(fake_tracker::live_total(), blocks);
}

}  // namespace
