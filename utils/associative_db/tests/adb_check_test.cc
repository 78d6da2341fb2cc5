// The integrity check and the per-type statistics: a sound database has no
// fault, each corruption made through the exposed records is found with its
// report and gone once restored; the statistics agree with the database and,
// byte for byte, with what the test tracker counted. Neither allocates.
#include "fixture.h"

#include <avl.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

using fx::kA;
using fx::kB;
using fx::kC;

// a1 -> {b1, b2 (dummy), c1}, a2 -> {c1}, b1 -> {c1, c2 (dummy)}; c3 alone.
class Check : public fx::AbcFixture {
 protected:
    // Builds the graph above before each test. The bytes counted per kind before the graph exists
    // are kept, so the statistics tests can subtract them and compare just what the graph added.
    void SetUp() override
    {
        fx::AbcFixture::SetUp();
        // The bound is inclusive, which is why base_bytes_ has ADB_MEM_MAX + 1 slots.
        for (uint32_t t = 0; t <= ADB_MEM_MAX; t++)
            base_bytes_[t] = fake_tracker::live_bytes(t);
        // A failed ASSERT inside make_abc returns from that helper alone; the wrapper stops SetUp
        // too, so nothing below runs on a half-made database.
        ASSERT_NO_FATAL_FAILURE(make_abc());
        // b2 and c2 are left out on purpose: the associations below name them before they were
        // ever inserted, and that is what makes them dummies.
        for (auto [type, key] : {std::pair{kA, 1u}, {kA, 2u}, {kB, 1u}, {kC, 1u}, {kC, 3u}})
            ASSERT_EQ(fx::insert(db_, type, key, &data_), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, &k1_}, {kB, &k2_}, {kC, &k1_}}), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kA, 2, fx::key_vals{{kC, &k1_}}), ADB_OK);
        ASSERT_EQ(fx::associate(db_, kB, 1, fx::key_vals{{kC, &k1_}, {kC, &k2_}}), ADB_OK);
        // Tests compare the whole list of reports, so anything said while building must be dropped
        // first.
        reports::clear();
    }

    adb_sub_cont_t *sc(uint32_t type) { return adb_find_sub_cont(db_, type); }
    // Looks an entry up by key in its type's index. In kA, which has both indexes, an entry taken
    // out of the tree is still found here; one taken out of the tree of kB is not, so tests on kB
    // keep the pointer before they delete. A failed lookup is recorded as a failure but still
    // returns NULL.
    adb_data_t *entry(uint32_t type, uint32_t key)
    {
        const adb_key_val_t kv = fx::kv(type, &key);
        adb_data_t *e = adb_cont_find_data(sc(type), &kv);
        EXPECT_NE(e, nullptr) << type << ":" << key;
        return e;
    }
    // The tree of `e` (of type `type`) for peers of `peer` in direction dir.
    avl_tree_t *tree(uint32_t type, uint32_t key, uint32_t peer, uint32_t dir)
    {
        // The type lists its peer types and each entry holds its trees in the same order, so the
        // position found in one indexes the other. For kA the forward types are kB, then kC, so
        // the tree for kC is number 1, the number seen in reports such as "forward tree 1".
        const adb_sub_cont_t *s = sc(type);
        adb_data_t *e = entry(type, key);
        const bool fwd = dir == ADB_AST_FORWARD;
        const uint32_t n = fwd ? s->num_fwd_types : s->num_bwd_types;
        for (uint32_t k = 0; k < n; k++)
            if ((fwd ? s->fwd_types : s->bwd_types)[k] == peer)
                return (fwd ? e->fwd_trees : e->bwd_trees)[k];
        ADD_FAILURE() << "no tree";
        return nullptr;
    }

    // adb_check's fault count and reports, checking that it allocates nothing.
    std::pair<uint32_t, strings> check()
    {
        // Each call starts from an empty list, so the result holds the reports of this run alone.
        reports::clear();
        const long allocs = fake_tracker::allocations();
        // Preset to a value no test expects, so a call that leaves the count unwritten is noticed.
        // Faults found do not change the return code: it is ADB_OK for a corrupt database too, and
        // the count tells the two apart.
        uint32_t faults = 77;
        EXPECT_EQ(adb_check(db_, &faults), ADB_OK);
        EXPECT_EQ(fake_tracker::allocations(), allocs) << "adb_check allocates nothing";
        return {faults, reports::all()};
    }

    // Its address serves as the user data of the inserted entries; the value is not used. One row
    // below clears that pointer in c3 and puts &data_ back.
    int data_ = 0;
    // Members rather than literals, because a key value is passed by address.
    const uint32_t k1_ = 1, k2_ = 2;
    uint64_t base_bytes_[ADB_MEM_MAX + 1] = {};
};

TEST_F(Check, NullArgumentsAreRefused)
{
    uint32_t faults = 77;
    EXPECT_EQ(adb_check(nullptr, &faults), ADB_ERR_INVALID);
    EXPECT_EQ(adb_check(db_, nullptr), ADB_ERR_INVALID);
    // A refused call must leave the caller's count as it was.
    EXPECT_EQ(faults, 77u);
    EXPECT_EQ(reports::all(), (strings{"adb_check: invalid argument!\n", "adb_check: invalid argument!\n"}));
}

TEST_F(Check, SoundDatabasesHaveNoFaultAndStayAsTheyWere)
{
    // The dump is compared before and after, so a check that repaired or reordered anything would
    // be caught even if it reported nothing.
    const std::string before = fx::dump(db_);
    EXPECT_EQ(check(), (std::pair<uint32_t, strings>{0, {}}));
    EXPECT_EQ(fx::dump(db_), before);

    // After the removals and clean-ups that leave dummies and free them.
    void *out = nullptr;
    // a1, a2 and b1 still point at c1, so it loses its data but has to stay for their records.
    ASSERT_EQ(fx::remove(db_, kC, 1, 0, &out), ADB_OK);  // stays a dummy
    // Here the flag is 1, so a1 goes together with its records. b2 was held by its back record to
    // a1 alone and is freed with it, while b1 is real and stays.
    ASSERT_EQ(fx::remove(db_, kA, 1, 1, &out), ADB_OK);  // frees b2
    // The record from b1 was the last one c2 had.
    ASSERT_EQ(fx::deassociate(db_, kB, 1, fx::key_vals{{kC, &k2_}}), ADB_OK);  // frees c2
    EXPECT_EQ(check(), (std::pair<uint32_t, strings>{0, {}}));

    // An empty database.
    adb_t *empty = adb_new(1, std::vector<adb_key_type_t>{fx::desc(kA, ADB_TREE)}.data());
    ASSERT_NE(empty, nullptr);
    uint32_t faults = 77;
    EXPECT_EQ(adb_check(empty, &faults), ADB_OK);
    EXPECT_EQ(faults, 0u);
    EXPECT_EQ(adb_destroy(empty), ADB_OK);
}

// Applies one corruption at a time, compares the full list of reports in order, then undoes it and
// expects a clean result. The graph has 6 forward records (a1 has 3, a2 has 1, b1 has 2) and 6
// back records (b1 and b2 have 1 each, c1 has 3, c2 has 1); the totals in the expected reports are
// these less what the corruption hides.
TEST_F(Check, EachCorruptionIsFoundAndGoneOnceRestored)
{
    const uint32_t one = 1;
    const adb_ast_data_t a_probe = {&one, nullptr};  // finds the record of peer key 1
    // Shared by the corrupt and restore steps of a row through capture by reference. avl_delete
    // hands back the stored item and not the probe, so the very same record goes back in.
    adb_ast_data_t *held = nullptr;                  // a record taken out, for the restore
    struct row {
        const char *what;
        std::function<void()> corrupt, restore;
        strings reports;
    };
    // In these rows a fault in a back record is reported after a line of unequal totals, and the
    // rows with equal totals report from the forward side alone. A new row that breaks just a back
    // record should expect its report from the forward record that leads to it.
    const std::vector<row> rows = {
        {"real_count one too high", [&] { sc(kA)->real_count++; }, [&] { sc(kA)->real_count--; },
         {"adb_check: type 1: real_count 3, real entries 2\n"}},
        {"an entry taken out of the tree of a type with both indexes",
         [&] { ASSERT_EQ(avl_delete(sc(kA)->tree, entry(kA, 1)), entry(kA, 1)); },
         [&] { ASSERT_EQ(avl_insert(sc(kA)->tree, entry(kA, 1)), 0); },
         {"adb_check: type 1: key 1 in the hash table but not in the tree\n"}},
        {"an entry taken out of the tree of a tree-only type: its peers find it gone",
         [&] {
             // This item is an entry, not a record; it goes through void * so that the one
             // variable can serve, and it is not read through this type. It must be kept here
             // because kB has no hash table to find it in again. With b1 out of reach its 2
             // forward records and 1 back record are not counted, which gives 4 and 5.
             held = static_cast<adb_ast_data_t *>(static_cast<void *>(entry(kB, 1)));
             ASSERT_NE(avl_delete(sc(kB)->tree, held), nullptr);
         },
         [&] { ASSERT_EQ(avl_insert(sc(kB)->tree, held), 0); },
         {"adb_check: type 1: entry 1: forward record to 1: the peer is not held by type 2\n",
          "adb_check: type 2: real_count 1, real entries 0\n",
          "adb_check: 4 forward records, 5 back records\n",
          "adb_check: type 3: entry 1: backward record to 1: the peer is not held by type 2\n",
          "adb_check: type 3: entry 2: backward record to 1: the peer is not held by type 2\n"}},
        {"a back record removed",
         [&] {
             // Takes the record of b1 out of c1, so the forward record b1 to c1 has no twin and
             // the totals become 6 and 5.
             held = static_cast<adb_ast_data_t *>(avl_delete(tree(kC, 1, kB, ADB_AST_BACKWARD), &a_probe));
             ASSERT_NE(held, nullptr);
         },
         [&] { ASSERT_EQ(avl_insert(tree(kC, 1, kB, ADB_AST_BACKWARD), held), 0); },
         {"adb_check: type 2: entry 1: forward record to 1 has no back record\n",
          "adb_check: 6 forward records, 5 back records\n"}},
        {"the only back record of a dummy removed",
         [&] {
             // b2 has no other record, so this one removal gives three faults: the forward record
             // of a1 without a twin, a dummy that nothing holds, and totals of 6 and 5.
             held = static_cast<adb_ast_data_t *>(avl_delete(tree(kB, 2, kA, ADB_AST_BACKWARD), &a_probe));
             ASSERT_NE(held, nullptr);
         },
         [&] { ASSERT_EQ(avl_insert(tree(kB, 2, kA, ADB_AST_BACKWARD), held), 0); },
         {"adb_check: type 1: entry 1: forward record to 2 has no back record\n",
          "adb_check: type 2: dummy 2 holds no record\n", "adb_check: 6 forward records, 5 back records\n"}},
        {"a forward record removed",
         [&] {
             // The mirror case: all 5 forward records left are sound, so the lone back record in
             // c1 shows up first in the totals and then in the walk over the back records.
             held = static_cast<adb_ast_data_t *>(avl_delete(tree(kA, 2, kC, ADB_AST_FORWARD), &a_probe));
             ASSERT_NE(held, nullptr);
         },
         [&] { ASSERT_EQ(avl_insert(tree(kA, 2, kC, ADB_AST_FORWARD), held), 0); },
         {"adb_check: 5 forward records, 6 back records\n",
          "adb_check: type 3: entry 1: backward record to 2 has no forward record\n"}},
        {"a key copy of the wrong length", [&] { entry(kC, 3)->key_len = 8; }, [&] { entry(kC, 3)->key_len = 4; },
         {"adb_check: type 3: entry 3: key_len 8, the type's 4\n"}},
        {"a dummy with forward records", [&] { entry(kB, 1)->is_real = 0; }, [&] { entry(kB, 1)->is_real = 1; },
         {"adb_check: type 2: dummy 1 holds forward records\n", "adb_check: type 2: real_count 1, real entries 0\n"}},
    };
    // The rows share one database, so a row that did not restore fully would spoil those after it;
    // the second check ties such a failure to the row that caused it. The count equals the number
    // of reports because each row stays below the limit on reports.
    for (const row &r : rows) {
        r.corrupt();
        const auto [faults, found] = check();
        EXPECT_EQ(found, r.reports) << r.what;
        EXPECT_EQ(faults, r.reports.size()) << r.what;
        r.restore();
        EXPECT_EQ(check(), (std::pair<uint32_t, strings>{0, {}})) << r.what << ", restored";
    }
}

// Every fault the check has a message for, planted through the exposed
// records: reported, never crashed on (the NULLs the comparators would
// follow among them), and gone once restored.
TEST_F(Check, EveryFaultItNamesIsReportedNotCrashedOn)
{
    // Fetched while the database is sound. Several rows make a lookup by key fail, for instance by
    // taking a1 out of the hash table or by clearing a key, and their restore steps must still
    // reach the entry.
    adb_data_t *a1 = entry(kA, 1), *a2 = entry(kA, 2), *b1 = entry(kB, 1), *c1 = entry(kC, 1), *c3 = entry(kC, 3);
    // The record of an entry's tree for peers of type `peer` naming peer key pk.
    auto record = [&](uint32_t type, uint32_t key, uint32_t peer, uint32_t dir, uint32_t pk) {
        // The search goes by peer key; the peer_tree of the probe is just the tree being searched,
        // not the tree the stored record names.
        avl_tree_t *t = tree(type, key, peer, dir);
        const adb_ast_data_t probe = {&pk, t};
        auto *r = static_cast<adb_ast_data_t *>(avl_find(t, &probe));
        EXPECT_NE(r, nullptr);
        return r;
    };
    adb_ast_data_t *a2_c1 = record(kA, 2, kC, ADB_AST_FORWARD, 1);
    adb_ast_data_t *b1_c1 = record(kB, 1, kC, ADB_AST_FORWARD, 1);
    adb_ast_data_t *b1_c2 = record(kB, 1, kC, ADB_AST_FORWARD, 2);
    adb_ast_data_t *c1_a2 = record(kC, 1, kA, ADB_AST_BACKWARD, 2);
    // Copies of the whole records. restore_records writes all four back whichever of them a row
    // changed, so the rows that edit records can share it.
    const adb_ast_data_t a2_c1_was = *a2_c1, b1_c1_was = *b1_c1, b1_c2_was = *b1_c2, c1_a2_was = *c1_a2;
    auto restore_records = [&] {
        *a2_c1 = a2_c1_was;
        *b1_c1 = b1_c1_was;
        *b1_c2 = b1_c2_was;
        *c1_a2 = c1_a2_was;
    };
    // These three are scratch space shared by the steps of a row. They can be reused because one
    // row is corrupted at a time.
    avl_tree_t *saved_tree = nullptr;
    void *saved_key = nullptr;
    // Declared out here because a corrupted pointer leads to it while check() runs, after the
    // lambda that planted it has returned.
    uint32_t other = 0;  // another copy of some key's bytes
    const uint32_t three = 3, ninety_nine = 99;
    struct row {
        const char *what;
        std::function<void()> corrupt, restore;
        strings reports;
    };
    // In std::swap(saved = nullptr, field) the assignment yields saved itself, already NULL, so
    // the field becomes NULL and saved keeps the old pointer; the second swap undoes it. Entries
    // of kA are counted through the hash table: with a1 taken out of it, 3 forward records remain
    // (1 of a2, 2 of b1), and the back records of b1, b2 and c1 each miss their peer. A NULL key
    // in a1 is reported twice, once per index.
    const std::vector<row> rows = {
        {"a tree-only type without its tree",
         [&] { std::swap(saved_tree = nullptr, sc(kB)->tree); },
         [&] { std::swap(saved_tree, sc(kB)->tree); },
         {"adb_check: type 2 has no index\n"}},
        {"a NULL entry in the hash table",
         [&] { g_hash_table_insert(sc(kC)->hash_table, c3->key, nullptr); },
         [&] { g_hash_table_insert(sc(kC)->hash_table, c3->key, c3); },
         {"adb_check: type 3: hash table holds a NULL entry\n", "adb_check: type 3: real_count 2, real entries 1\n"}},
        {"an entry hashed under another key than its copy",
         [&] {
             // The replacement holds the same value, 3, at another address, while the hash table
             // keeps the original pointer. The report therefore proves that the check compares the
             // pointers and not the bytes.
             saved_key = c3->key;
             other = 3;
             c3->key = &other;
         },
         [&] { c3->key = saved_key; },
         {"adb_check: type 3: hash table holds key 3 under another key than its copy\n"}},
        {"a hash-only entry whose key bytes changed",
         [&] { std::memcpy(c3->key, &ninety_nine, 4); },
         [&] { std::memcpy(c3->key, &three, 4); },
         {"adb_check: type 3: key 99 in the hash table but not found under it\n"}},
        {"an entry taken out of the hash table of a type with a tree",
         [&] { ASSERT_TRUE(g_hash_table_steal(sc(kA)->hash_table, a1->key)); },
         [&] { g_hash_table_insert(sc(kA)->hash_table, a1->key, a1); },
         {"adb_check: type 1: key 1 in the tree but not in the hash table\n",
          "adb_check: type 1: real_count 2, real entries 1\n", "adb_check: 3 forward records, 6 back records\n",
          "adb_check: type 2: entry 1: backward record to 1: the peer is not held by type 1\n",
          "adb_check: type 2: entry 2: backward record to 1: the peer is not held by type 1\n",
          "adb_check: type 3: entry 1: backward record to 1: the peer is not held by type 1\n"}},
        {"a NULL key copy in a hash-only type",
         [&] { std::swap(saved_key = nullptr, c3->key); },
         [&] { std::swap(saved_key, c3->key); },
         {"adb_check: type 3: hash table holds key (no key) under another key than its copy\n",
          "adb_check: type 3: entry without a key copy\n", "adb_check: type 3: real_count 2, real entries 1\n"}},
        {"a NULL key copy in a tree-only type",
         [&] { std::swap(saved_key = nullptr, b1->key); },
         [&] { std::swap(saved_key, b1->key); },
         {"adb_check: type 1: entry 1: forward record to 1 does not name the peer's key copy\n",
          "adb_check: type 2: entry without a key copy\n"}},
        {"a NULL key copy in a type with both indexes",
         [&] { std::swap(saved_key = nullptr, a1->key); },
         [&] { std::swap(saved_key, a1->key); },
         {"adb_check: type 1: entry without a key copy\n",
          "adb_check: type 1: hash table holds key (no key) under another key than its copy\n",
          "adb_check: type 1: entry without a key copy\n", "adb_check: type 1: real_count 2, real entries 1\n",
          "adb_check: 3 forward records, 6 back records\n",
          "adb_check: type 2: entry 1: backward record to 1 does not name the peer's key copy\n",
          "adb_check: type 2: entry 2: backward record to 1 does not name the peer's key copy\n",
          "adb_check: type 3: entry 1: backward record to 1 does not name the peer's key copy\n"}},
        {"an entry naming another sub-container",
         [&] { c3->sub_cont = sc(kA); },
         [&] { c3->sub_cont = sc(kC); },

         {"adb_check: type 3: entry 3 names another sub-container\n",
          "adb_check: type 3: real_count 2, real entries 1\n"}},
        {"an entry without a sub-container, which its peers' comparisons read",
         [&] { c1->sub_cont = nullptr; },
         [&] { c1->sub_cont = sc(kC); },
         {"adb_check: type 1: entry 1: forward record without a peer\n",
          "adb_check: type 1: entry 2: forward record without a peer\n",
          "adb_check: type 2: entry 1: forward record without a peer\n",
          "adb_check: type 3: entry 1 names another sub-container\n",
          "adb_check: type 3: real_count 2, real entries 1\n", "adb_check: 6 forward records, 3 back records\n"}},
        {"is_real 2", [&] { c3->is_real = 2; }, [&] { c3->is_real = 1; }, {"adb_check: type 3: entry 3: is_real 2\n"}},
        {"fewer forward trees than associated types",
         [&] { a1->num_fwd_trees = 1; },
         [&] { a1->num_fwd_trees = 2; },
         {"adb_check: type 1: entry 1: 1 forward trees, the type has 2 associated types\n",
          "adb_check: 3 forward records, 6 back records\n",
          "adb_check: type 3: entry 1: backward record to 1 names a tree that is not the peer's for type 3\n"}},
        {"a NULL association tree",
         [&] { std::swap(saved_tree = nullptr, a2->fwd_trees[1]); },
         [&] { std::swap(saved_tree, a2->fwd_trees[1]); },
         {"adb_check: type 1: entry 2: forward tree 1 missing or not its own\n",
          "adb_check: 5 forward records, 6 back records\n",
          "adb_check: type 3: entry 1: backward record to 2 names a tree that is not the peer's for type 3\n"}},
        {"another entry's association tree",
         [&] { std::swap(a1->fwd_trees[1], a2->fwd_trees[1]); },
         [&] { std::swap(a1->fwd_trees[1], a2->fwd_trees[1]); },
         {"adb_check: type 1: entry 1: forward tree 1 missing or not its own\n",
          "adb_check: type 1: entry 2: forward tree 1 missing or not its own\n",
          "adb_check: 4 forward records, 6 back records\n",
          "adb_check: type 3: entry 1: backward record to 1 names a tree that is not the peer's for type 3\n",
          "adb_check: type 3: entry 1: backward record to 2 names a tree that is not the peer's for type 3\n"}},
        {"a one-record tree's count one past its items",
         [&] { tree(kA, 2, kC, ADB_AST_FORWARD)->count++; },
         [&] { tree(kA, 2, kC, ADB_AST_FORWARD)->count--; },
         {"adb_check: type 1: entry 2: forward tree 1: 1 structural faults\n",
          "adb_check: 7 forward records, 6 back records\n"}},
        {"a dummy holding data and no record",
         [&] {
             // c3 is the one entry without associations, so it can turn into a dummy with no
             // record. real_count is lowered along with is_real; otherwise a second report, about
             // the real entries, would join the expected one.
             c3->is_real = 0;
             sc(kC)->real_count--;
         },
         [&] {
             c3->is_real = 1;
             sc(kC)->real_count++;
         },

         {"adb_check: type 3: dummy 3 holds data and no record\n"}},
        {"a dummy without data and no record",
         [&] {
             // As above but with the user data cleared too, which selects the shorter message.
             c3->is_real = 0;
             c3->user_data = nullptr;
             sc(kC)->real_count--;
         },
         [&] {
             c3->is_real = 1;
             c3->user_data = &data_;
             sc(kC)->real_count++;
         },

         {"adb_check: type 3: dummy 3 holds no record\n"}},
        {"a record without a peer tree",
         [&] { a2_c1->peer_tree = nullptr; },
         restore_records,
         {"adb_check: type 1: entry 2: forward record without a peer\n"}},
        {"NULL peer trees in both records of a tree",
         [&] {
             // Both records of b1's tree for kC are broken, so a comparison inside that tree finds
             // no sound record on either side. One report is expected for the two, and the totals
             // stay equal.
             b1_c1->peer_tree = nullptr;
             b1_c2->peer_tree = nullptr;
         },
         restore_records,
         {"adb_check: type 2: entry 1: forward record without a peer\n"}},
        {"NULL peer keys in both records of a tree",
         [&] {
             // The same for the keys: both are NULL, so no comparison in the tree has a key to
             // read, and the report must print a placeholder instead of a key.
             b1_c1->peer_key = nullptr;
             b1_c2->peer_key = nullptr;
         },
         restore_records,
         {"adb_check: type 2: entry 1: forward record to (no key) does not name the peer's key copy\n"}},
        {"a record naming another copy of its peer's key",
         [&] {
             // The value equals the key of c1, so a search by value still succeeds; what is wrong
             // is that the record does not share the peer's own key copy.
             other = 1;
             a2_c1->peer_key = &other;
         },
         restore_records,
         {"adb_check: type 1: entry 2: forward record to 1 does not name the peer's key copy\n"}},
        {"a record whose peer is of another type",
         [&] { a2_c1->peer_tree = tree(kB, 1, kA, ADB_AST_BACKWARD); },
         restore_records,
         {"adb_check: type 1: entry 2: forward tree for type 3 holds a peer of type 2\n"}},
        {"a record naming its peer's tree for another type",
         [&] { a2_c1->peer_tree = tree(kC, 1, kB, ADB_AST_BACKWARD); },
         restore_records,
         {"adb_check: type 1: entry 2: forward record to 1 names a tree that is not the peer's for type 1\n"}},
        {"a back record naming another copy of its peer's key",
         [&] {
             // The changed record sits in c1, but it is reported from a2: its forward record finds
             // this twin by value and then sees that it does not point at the key of a2.
             other = 2;
             c1_a2->peer_key = &other;
         },
         restore_records,
         {"adb_check: type 1: entry 2: forward record to 1: its twin names another entry\n"}},
    };
    // Same order as in the previous test: corrupt, check, restore, check again.
    for (const row &r : rows) {
        r.corrupt();
        const auto [faults, found] = check();
        EXPECT_EQ(found, r.reports) << r.what;
        EXPECT_EQ(faults, r.reports.size()) << r.what;
        r.restore();
        EXPECT_EQ(check(), (std::pair<uint32_t, strings>{0, {}})) << r.what << ", restored";
    }
}

TEST_F(Check, ATreeOfNoItemsCountingOneHoldsANullEntry)
{
    adb_t *db = adb_new(1, std::vector<adb_key_type_t>{fx::desc(kA, ADB_TREE)}.data());
    ASSERT_NE(db, nullptr);
    avl_tree_t *t = adb_find_sub_cont(db, kA)->tree;
    // The tree is empty, so a count of 1 promises an item that is not there.
    t->count++;
    reports::clear();
    uint32_t faults = 77;
    EXPECT_EQ(adb_check(db, &faults), ADB_OK);
    EXPECT_EQ(faults, 1u);
    EXPECT_EQ(reports::all(), strings{"adb_check: type 1: tree holds a NULL entry\n"});
    // The count has to be right again before the database is destroyed, as for any later use of
    // the tree.
    t->count--;
    EXPECT_EQ(adb_destroy(db), ADB_OK);
}

// A small tree that gave up its last item by a delete: the slot past its
// count holds no stale item (it points at a freed entry otherwise), so a
// count raised back over it meets NULL, at every size of the small form.
TEST_F(Check, ATreeCountingOnePastItsItemsAfterADeleteHoldsANullEntry)
{
    // Each round inserts keys 1 to n and removes n, the highest, so the freed item was the last
    // one. For n = 1 the tree is left empty with a count raised to 1.
    for (uint32_t n = 1; n <= 8; n++) {
        adb_t *db = adb_new(1, std::vector<adb_key_type_t>{fx::desc(kA, ADB_TREE)}.data());
        ASSERT_NE(db, nullptr);
        for (uint32_t k = 1; k <= n; k++)
            ASSERT_EQ(fx::insert(db, kA, k, nullptr), ADB_OK);
        void *out = nullptr;
        // The entry has no peers, so this frees it instead of leaving a dummy.
        ASSERT_EQ(fx::remove(db, kA, n, 0, &out), ADB_OK);
        avl_tree_t *t = adb_find_sub_cont(db, kA)->tree;
        t->count++;
        reports::clear();
        uint32_t faults = 77;
        EXPECT_EQ(adb_check(db, &faults), ADB_OK);
        // Either of the two reports accepted below is a single fault, so the count is exact
        // although the text may vary with n.
        EXPECT_EQ(faults, 1u) << n;
        // A count past the slots the tree holds is the tree layer's fault to
        // find; one within them meets the NULL slot.
        const strings got = reports::all();
        EXPECT_TRUE(got == strings{"adb_check: type 1: tree holds a NULL entry\n"} ||
                    got == strings{"adb_check: type 1: tree: 1 structural faults\n"})
            << n << ": " << (got.empty() ? "" : got[0]);
        t->count--;
        EXPECT_EQ(adb_destroy(db), ADB_OK);
    }
}

// Keys of a type that does not render them are named by their bytes in
// hexadecimal, with no report of the missing rendering; one whose
// rendering fails the same way, after the reports of the failed rendering.
TEST_F(Check, KeysThatDoNotRenderAreNamedInHexadecimal)
{
    adb_data_t *c3 = entry(kC, 3);
    // The expected text is 0d0c0b0a because the bytes are printed in memory order, which on a
    // little-endian machine starts with the lowest one.
    const uint32_t bytes = 0x0a0b0c0d;
    // Changes the key in place. The pointer still matches the one in the hash table, but a lookup
    // under the new bytes fails, and that gives a report which has to name the key.
    std::memcpy(c3->key, &bytes, 4);
    // It captures nothing, so it converts to the plain function pointer the type stores.
    auto no_text = [](adb_key_list_t *, uint32_t, char **, int *, int *) -> char * { return nullptr; };
    const struct {
        adb_key_list_to_str_fn_t fn;
        strings reports;
    } cases[] = {
        {nullptr, {"adb_check: type 3: key 0d0c0b0a in the hash table but not found under it\n"}},
        {no_text,
         {"adb_print_key_list: Wrong key string returned\n", "adb_print_key: Wrong key string resturned\n",
          "adb_check: type 3: key 0d0c0b0a in the hash table but not found under it\n"}},
    };
    for (const auto &c : cases) {
        sc(kC)->key_list_to_str_fn = c.fn;
        // One fault in both cases, although the second gives three reports: the two from the
        // failed rendering are not faults of the database and are not counted.
        EXPECT_EQ(check(), (std::pair<uint32_t, strings>{1, c.reports}));
    }
    // The rendering function and then the key go back, so that the last check and the teardown
    // meet a sound type.
    sc(kC)->key_list_to_str_fn = fx::u32_list_to_str;
    const uint32_t three = 3;
    std::memcpy(c3->key, &three, 4);
    EXPECT_EQ(check().first, 0u);
}

TEST_F(Check, TheTreeLayersOwnCheckIsUsed)
{
    // A count one short in trees big enough to be made of nodes: the tree
    // layer's check finds it, and the faulty tree is reported, not walked.
    std::vector<uint32_t> many(40);
    for (uint32_t i = 0; i < 40; i++) {
        many[i] = 100 + i;
        ASSERT_EQ(fx::associate(db_, kA, 1, fx::key_vals{{kB, &many[i]}}), ADB_OK);
    }
    const std::pair<avl_tree_t *, std::string> trees[] = {
        {sc(kB)->tree, "adb_check: type 2: tree: "},
        {tree(kA, 1, kB, ADB_AST_FORWARD), "adb_check: type 1: entry 1: forward tree 0: "},
    };
    for (const auto &row : trees) {
        avl_tree_t *t = row.first;
        const std::string &prefix = row.second;
        t->count--;
        const auto [faults, found] = check();
        // Not an exact number: a faulty tree is not walked, so what it holds can be missed
        // elsewhere and lead to further reports.
        EXPECT_GE(faults, 1u);
        // Counts reports that begin with the prefix and end in the tree layer's wording. The
        // number of structural faults between them is left open, but the tree must be reported
        // exactly once.
        EXPECT_EQ(std::count_if(found.begin(), found.end(),
                                [&](const std::string &r) {
                                    return r.rfind(prefix, 0) == 0 &&
                                           r.find(" structural faults\n") != std::string::npos;
                                }),
                  1)
            << prefix;
        t->count++;
        EXPECT_EQ(check().first, 0u);
    }
}

TEST_F(Check, ReportsStopAfterAFewDozenThenCount)
{
    std::vector<uint32_t> keys(40);
    for (uint32_t i = 0; i < 40; i++) {
        keys[i] = 100 + i;
        ASSERT_EQ(fx::insert(db_, kC, keys[i], &data_), ADB_OK);
        // The key bytes are untouched, so each entry can still be looked up and gives exactly one
        // fault: a length of 2 where the type has 4.
        entry(kC, keys[i])->key_len = 2;
    }
    const auto [faults, found] = check();
    EXPECT_EQ(faults, 40u);
    // All 40 faults are counted, but the reports stop at ADB_CHECK_REPORTS and one closing line
    // gives the rest: 40 less the 8 in that line makes 32. This is an ASSERT because back() on an
    // empty vector would be undefined.
    ASSERT_EQ(found.size(), size_t(ADB_CHECK_REPORTS) + 1);
    EXPECT_EQ(found.back(), "adb_check: 8 more faults not reported\n");
    for (uint32_t k : keys)
        entry(kC, k)->key_len = 4;
    EXPECT_EQ(check().first, 0u);
}

// ---- Statistics -------------------------------------------------------------

TEST_F(Check, StatsRefusalsWriteNothing)
{
    adb_type_stats_t st[4];
    // A pattern in every byte makes any write visible; a 4-byte type field left alone reads
    // 0xabababab.
    std::memset(st, 0xab, sizeof(st));
    // In the third case there is room for 2 of the 3 types. It must be refused before anything is
    // written, not filled as far as it goes.
    const std::vector<std::pair<std::function<int()>, const char *>> cases = {
        {[&] { return adb_get_stats(nullptr, st, 4); }, "adb_get_stats: invalid argument!\n"},
        {[&] { return adb_get_stats(db_, nullptr, 4); }, "adb_get_stats: invalid argument!\n"},
        {[&] { return adb_get_stats(db_, st, 2); }, "adb_get_stats: room for 2 types, the database has 3\n"},
    };
    for (const auto &[call, report] : cases) {
        reports::clear();
        EXPECT_EQ(call(), ADB_ERR_INVALID) << report;
        EXPECT_EQ(reports::all(), strings{report});
        for (const adb_type_stats_t &s : st)
            EXPECT_EQ(s.type, 0xababababu) << report;
    }
}

TEST_F(Check, StatsCountEntriesAndRecordsPerType)
{
    // One slot more than the database has types, to see that the last one is left alone.
    adb_type_stats_t st[4];
    std::memset(st, 0xab, sizeof(st));
    const long allocs = fake_tracker::allocations();
    ASSERT_EQ(adb_get_stats(db_, st, 4), ADB_OK);
    EXPECT_EQ(fake_tracker::allocations(), allocs);
    EXPECT_EQ(reports::joined(), "");
    // From the graph: kA has 3 + 1 forward records; kB has 2 forward ones from b1 and 1 back
    // record each in b1 and b2; kC has 3 back records in c1 and 1 in c2, and none in c3. Both
    // columns add up to 6.
    const struct {
        uint32_t type, real, dummy, fwd, bwd;
    } want[] = {{kA, 2, 0, 4, 0}, {kB, 1, 1, 2, 2}, {kC, 2, 1, 0, 4}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(st[i].type, want[i].type);
        EXPECT_EQ(st[i].real, want[i].real) << i;
        EXPECT_EQ(st[i].dummy, want[i].dummy) << i;
        EXPECT_EQ(st[i].fwd_records, want[i].fwd) << i;
        EXPECT_EQ(st[i].bwd_records, want[i].bwd) << i;
        // The array was filled with 0xab, so a zero here was written by the call.
        EXPECT_EQ(st[i].reserved, 0u);
        EXPECT_GT(st[i].bytes, 0u);
        EXPECT_GT(st[i].index_bytes, 0u);
    }
    EXPECT_EQ(st[3].type, 0xababababu) << "only num_types(db) records written";
}

TEST_F(Check, StatsBytesAreWhatTheTrackerCounted)
{
    // Everything the database holds but its own block, after building and
    // after removals that free entries and records.
    auto expect_tracker_bytes = [&](const char *when) {
        adb_type_stats_t st[3];
        ASSERT_EQ(adb_get_stats(db_, st, 3), ADB_OK);
        uint64_t sum = 0, tracked = 0;
        for (const adb_type_stats_t &s : st)
            sum += s.bytes;
        for (uint32_t t = 0; t <= ADB_MEM_MAX; t++)
            if (t != ADB_MEM_adb_t)
                tracked += fake_tracker::live_bytes(t) - base_bytes_[t];
        EXPECT_EQ(sum, tracked) << when;
    };
    expect_tracker_bytes("built");
    void *out = nullptr;
    // Frees a1 with its records and the dummy b2, while the insert below adds a new entry. A byte
    // lost on either path would make the two sums differ.
    ASSERT_EQ(fx::remove(db_, kA, 1, 1, &out), ADB_OK);
    ASSERT_EQ(fx::insert(db_, kB, 7, &data_), ADB_OK);
    expect_tracker_bytes("after removals");
}

TEST_F(Check, StatsCountKeyCopiesAtTheTypesKeyLen)
{
    // A key value longer than the type's key_len leaves a copy of its own
    // length, which the statistics cannot see: they fall short of the
    // tracker by the difference of the padded blocks, and only when the
    // longer length reaches the next multiple of 4 (adb.h).
    auto shortfall = [&] {
        adb_type_stats_t st[3];
        // EXPECT and not ASSERT, because the lambda returns a value and ASSERT needs a void
        // function.
        EXPECT_EQ(adb_get_stats(db_, st, 3), ADB_OK);
        uint64_t sum = 0, tracked = 0;
        for (const adb_type_stats_t &s : st)
            sum += s.bytes;
        for (uint32_t t = 0; t <= ADB_MEM_MAX; t++)
            if (t != ADB_MEM_adb_t)
                tracked += fake_tracker::live_bytes(t) - base_bytes_[t];
        // Both sums are made signed first, so statistics above the tracker would show as a
        // negative number instead of wrapping round.
        return int64_t(tracked) - int64_t(sum);
    };
    const uint8_t bytes[16] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint64_t want = 0;
    uint32_t key = 200;
    // Each value starts with its own number, from 200 up, so none replaces an earlier one, and the
    // entries stay; the shortfall therefore adds up over the loop.
    for (uint32_t len : {2u, 4u, 5u, 7u, 8u, 11u, 12u, 13u, 16u}) {
        uint8_t k[16];
        std::memcpy(k, bytes, sizeof(k));
        std::memcpy(k, &key, 4);
        key++;
        const adb_key_val_t kv = {kC, len, k};
        ASSERT_EQ(adb_insert(db_, &kv, &data_), ADB_OK) << len;
        // Rounds len + 8 down to a multiple of 4 and takes off the 12 of a 4-byte key. Length 7
        // gives 12 - 12 = 0, length 8 gives 16 - 12 = 4, length 13 gives 20 - 12 = 8. Lengths 2
        // and 4 add nothing.
        if (len > 4)
            want += ((len + 8) & ~3u) - ((4 + 8) & ~3u);
        EXPECT_EQ(shortfall(), int64_t(want)) << "after a key value of " << len << " bytes";
    }
    // Written out by hand for lengths 8, 11, 12, 13 and 16, so that a mistake in the formula above
    // cannot confirm itself.
    EXPECT_EQ(want, 4u + 4 + 8 + 8 + 12);
}

TEST_F(Check, StatsIndexBytesFollowTheTreesAndTheHashTable)
{
    // The tree layer's bytes of every tree a type holds are part of its
    // index bytes; a type with a hash table holds at least its 8 buckets
    // on top.
    auto tree_bytes = [&](uint32_t type) {
        const adb_sub_cont_t *s = sc(type);
        uint64_t n = avl_bytes(s->tree);
        auto add = [&n](const adb_data_t *e) {
            for (uint32_t k = 0; k < e->num_fwd_trees; k++)
                n += avl_bytes(e->fwd_trees[k]);
            for (uint32_t k = 0; k < e->num_bwd_trees; k++)
                n += avl_bytes(e->bwd_trees[k]);
        };
        // Not every type has all of these keys. The lookup is made directly and not through
        // entry(), which would record a failure for an absent key.
        for (uint32_t key : {1u, 2u, 3u, 7u}) {
            const adb_key_val_t kv = fx::kv(type, &key);
            if (const adb_data_t *e = adb_cont_find_data(s, &kv))
                add(e);
        }
        return n;
    };
    adb_type_stats_t st[3];
    ASSERT_EQ(adb_get_stats(db_, st, 3), ADB_OK);
    // GLib keeps a key pointer, a value pointer and a 4-byte hash for each bucket, so with 8-byte
    // pointers this is 8 * 20 = 160 bytes.
    const uint64_t buckets8 = 8 * (2 * sizeof(void *) + 4);
    EXPECT_GE(st[0].index_bytes, tree_bytes(kA) + buckets8);
    // kB has no hash table, so its index bytes are exactly its trees. The other two get a lower
    // bound, because a hash table takes more than its buckets.
    EXPECT_EQ(st[1].index_bytes, tree_bytes(kB));
    EXPECT_GE(st[2].index_bytes, tree_bytes(kC) + buckets8);
    // Without this, the equality for kB would also hold if both sides were 0.
    EXPECT_GT(tree_bytes(kB), 0u);
}

}  // namespace
