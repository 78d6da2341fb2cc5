// Association records, removal of entries that may still be referenced, and
// the key lists built from association trees.
#include "fixture.h"

#include <avl.h>

#include <string>
#include <vector>

namespace {

// Type ids. A -> {B, C}, B -> {C}, S -> {S}; C and D associate to nothing.
constexpr uint32_t A = 1, B = 2, C = 3, S = 4, D = 5;

int g_data_a, g_data_b, g_data_c, g_other;  // addresses serve as user data

// A database of the five types above; B's index flags can be chosen.
class AstDb : public fx::DbFixture {
 protected:
    // base_ is read after the leak check is set up and before the first build(), so a test that
    // destroys its database can compare the live block count with it and expect the two to be
    // equal.
    void SetUp() override
    {
        fx::NoLeaks::SetUp();
        base_ = fake_tracker::live_total();
        build(ADB_TREE | ADB_HASHTABLE);
    }

    // Replaces the current database, if there is one, with an empty one of the same five types, so
    // a loop can start each round afresh. Entry and sub container pointers taken before the call
    // are stale after it.
    void build(uint32_t b_flags)
    {
        if (db_)
            adb_destroy(db_);
        // C has a hash table alone, S a tree alone, and A and D both, so the three index kinds are
        // covered even before b_flags picks one for B.
        make({fx::desc(A, ADB_TREE | ADB_HASHTABLE, fx::ast_list(ast_a_, {B, C})),
              fx::desc(B, b_flags, fx::ast_list(ast_b_, {C})), fx::desc(C, ADB_HASHTABLE),
              fx::desc(S, ADB_TREE, fx::ast_list(ast_s_, {S})), fx::desc(D, ADB_TREE | ADB_HASHTABLE)});
    }

    // Looked up on each call instead of being kept, so it follows the database that build() made
    // last.
    adb_sub_cont_t *sc(uint32_t type) { return adb_find_sub_cont(db_, type); }

    // Finds dummies as well as real entries, and gives nullptr for a key that is not held. The
    // tests use it both to reach an entry and to prove that one is gone.
    adb_data_t *find(uint32_t type, uint32_t key)
    {
        adb_key_val_t kv = fx::kv(type, &key);
        return adb_cont_find_data(sc(type), &kv);
    }

    // adb_insert hands back no entry, so the key is looked up again afterwards. Inserting a key
    // that is held as a dummy gives that same entry, now real.
    adb_data_t *insert(uint32_t type, uint32_t key, void *data)
    {
        adb_key_val_t kv = fx::kv(type, &key);
        EXPECT_EQ(adb_insert(db_, &kv, data), ADB_OK);
        return find(type, key);
    }

    // A detached-from-the-API entry: real or dummy, with any data.
    adb_data_t *cont_insert(uint32_t type, uint32_t key, void *data, int real)
    {
        adb_key_val_t kv = fx::kv(type, &key);
        adb_data_t *e = nullptr;
        EXPECT_EQ(adb_cont_insert(sc(type), &kv, data, real, &e), ADB_OK);
        return e;
    }

    // Uses the public operation, which puts a dummy entry in place when the target key is not held
    // yet. Tests get most of their dummies this way: associate(A, 1, B, 11) without an earlier
    // insert leaves b11 as a dummy.
    void associate(uint32_t type, uint32_t key, uint32_t to_type, uint32_t to_key)
    {
        EXPECT_EQ(fx::associate(db_, type, key, fx::key_vals{{to_type, &to_key}}), ADB_OK);
    }

    // Trees and types are parallel arrays: trees[k] holds the records for types[k]. For an A entry
    // the forward types are {B, C}, so asking for C gives trees[1]. A type outside the table fails
    // the test and gives nullptr, so the count helpers below must be asked for a type the entry
    // has.
    static avl_tree_t *tree_for(avl_tree_t **trees, const uint32_t *types, uint32_t n, uint32_t type)
    {
        for (uint32_t k = 0; k < n; k++)
            if (types[k] == type)
                return trees[k];
        ADD_FAILURE() << "no tree for type " << type;
        return nullptr;
    }
    static avl_tree_t *fwd(adb_data_t *e, uint32_t type)
    {
        return tree_for(e->fwd_trees, e->sub_cont->fwd_types, e->num_fwd_trees, type);
    }
    static avl_tree_t *bwd(adb_data_t *e, uint32_t type)
    {
        return tree_for(e->bwd_trees, e->sub_cont->bwd_types, e->num_bwd_trees, type);
    }
    static unsigned fwd_count(adb_data_t *e, uint32_t type) { return fwd(e, type)->count; }
    static unsigned bwd_count(adb_data_t *e, uint32_t type) { return bwd(e, type)->count; }

    // Each association is held as two records, one in the source's forward tree and one in the
    // target's backward tree, so the expected value is twice the number of associations in the
    // database.
    static long records() { return fake_tracker::live(ADB_MEM_adb_ast_data_t); }

    long base_ = 0;  // live blocks before the database was built

 private:
    std::vector<adb_ast_type_node_t> ast_a_, ast_b_, ast_s_;
};

// ---- Making associations ------------------------------------------------

class AstRecord : public AstDb {};

// The answer comes from the source type's own forward list and has a direction: B -> C is allowed
// but C -> B is not listed, and a type may target itself when it lists itself, as S does. An
// unknown target type such as 99 gives 0 without a report.
TEST_F(AstRecord, CanAssociateFollowsForwardTypes)
{
    struct {
        uint32_t from, to;
        int expect;
    } cases[] = {{A, B, 1}, {A, C, 1}, {A, A, 0}, {A, D, 0}, {B, C, 1}, {B, A, 0}, {S, S, 1},
                 {C, A, 0}, {C, C, 0}, {D, A, 0}, {D, D, 0}, {A, 99, 0}};
    for (auto c : cases)
        EXPECT_EQ(adb_can_associate(sc(c.from), c.to), c.expect) << c.from << " -> " << c.to;
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(AstRecord, SetAstRecordsEachSidePointingAtTheOther)
{
    uint32_t ka = 1, kb = 2;
    adb_key_val_t va = fx::kv(A, &ka), vb = fx::kv(B, &kb);
    adb_data_t *a = insert(A, ka, &g_data_a);
    adb_data_t *b = insert(B, kb, &g_data_b);

    ASSERT_EQ(adb_set_ast(a, &va, b, &vb), ADB_OK);
    EXPECT_EQ(reports::joined(), "");
    // These two checks stop the test on a wrong count, because the first item of each tree is
    // dereferenced below.
    ASSERT_EQ(fwd_count(a, B), 1u);
    ASSERT_EQ(bwd_count(b, A), 1u);
    EXPECT_EQ(fwd_count(a, C), 0u);
    EXPECT_EQ(records(), 2);

    // The two records are twins: each names the other entry's key and the tree that holds the
    // other record. That is enough to get from one side of an association to the other without
    // going through the type tables.
    auto *f = static_cast<adb_ast_data_t *>(avl_get_first(fwd(a, B))->item);
    auto *r = static_cast<adb_ast_data_t *>(avl_get_first(bwd(b, A))->item);
    EXPECT_EQ(f->peer_key, b->key);  // the peer's own copy, not the caller's key
    EXPECT_EQ(f->peer_tree, bwd(b, A));
    EXPECT_EQ(r->peer_key, a->key);
    EXPECT_EQ(r->peer_tree, fwd(a, B));
}

TEST_F(AstRecord, SetAstRefusesTypesOutsideTheTables)
{
    uint32_t ka = 1, kb = 2, kd = 3;
    adb_data_t *a = insert(A, ka, nullptr);
    adb_data_t *b = insert(B, kb, nullptr);
    adb_data_t *d = insert(D, kd, nullptr);
    adb_key_val_t va = fx::kv(A, &ka), vb = fx::kv(B, &kb), vd = fx::kv(D, &kd);
    adb_key_val_t va_as_d = fx::kv(D, &ka);  // names the source as a type B takes nothing from
    // Remembered to show that both type checks come before the first allocation, so a refused call
    // has nothing to undo.
    long asked = fake_tracker::allocations();

    // Target type not among the source's forward types.
    EXPECT_EQ(adb_set_ast(a, &va, d, &vd), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(), "Wrong type: 5\n");
    // Source type not among the target's backward types.
    reports::clear();
    // The entry passed is still a; only the key value says D. The refusal therefore rests on the
    // type in the key value, and the report names that type.
    EXPECT_EQ(adb_set_ast(a, &va_as_d, b, &vb), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(), "Wrong type: 5\n");

    EXPECT_EQ(fake_tracker::allocations(), asked);
    EXPECT_EQ(fwd_count(a, B), 0u);
    EXPECT_EQ(bwd_count(b, A), 0u);
}

TEST_F(AstRecord, DuplicateIsReportedAndKeepsOneRecordEachSide)
{
    uint32_t ka = 1, kb = 2;
    adb_key_val_t va = fx::kv(A, &ka), vb = fx::kv(B, &kb);
    adb_data_t *a = insert(A, ka, nullptr);
    adb_data_t *b = insert(B, kb, nullptr);
    ASSERT_EQ(adb_set_ast(a, &va, b, &vb), ADB_OK);

    // A duplicate is not an error to the caller: the result is ADB_OK, while each side reports on
    // its own that its record was there. The record count below stays at 2, so what the second
    // call allocated has been given back.
    EXPECT_EQ(adb_set_ast(a, &va, b, &vb), ADB_OK);
    EXPECT_EQ(reports::joined(),
              "adb_set_ast: Forward Association already exist\n|adb_set_ast: Back Association already exist\n");
    EXPECT_EQ(fwd_count(a, B), 1u);
    EXPECT_EQ(bwd_count(b, A), 1u);
    EXPECT_EQ(records(), 2);

    // The same through the public operation, towards an existing dummy.
    associate(A, ka, C, 9);
    reports::clear();
    uint32_t kc = 9;
    adb_key_val_t vc = fx::kv(C, &kc);
    fx::key_vals again{{C, &kc}};
    EXPECT_EQ(adb_associate(db_, &va, again.get()), ADB_OK);
    EXPECT_EQ(reports::joined(),
              "adb_set_ast: Forward Association already exist\n|adb_set_ast: Back Association already exist\n");
    EXPECT_EQ(fwd_count(a, C), 1u);
    EXPECT_EQ(bwd_count(adb_cont_find_data(sc(C), &vc), A), 1u);
    // The dummy c9 was reused by the second call, so type C still counts one entry.
    EXPECT_EQ(adb_get_type_size(db_, C), 1u);
}

TEST_F(AstRecord, AllocationFailureLeavesNeitherSideWithARecord)
{
    uint32_t ka = 1, kb = 2;
    adb_key_val_t va = fx::kv(A, &ka), vb = fx::kv(B, &kb);
    adb_data_t *a = insert(A, ka, nullptr);
    adb_data_t *b = insert(B, kb, nullptr);

    // The callback runs again and again with the n-th allocation made to fail, until a run gets
    // through with no failure injected and returns true. The result is the number of runs that
    // failed, which is the number of allocations the operation makes.
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        int rc = adb_set_ast(a, &va, b, &vb);
        if (fake_tracker::injected() == 0)
            return rc == ADB_OK;
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
        auto r = reports::all();
        // One report comes from the allocation itself, with file and size, and one from
        // adb_set_ast.
        EXPECT_EQ(r.size(), 2u) << n;
        if (r.size() == 2) {
            EXPECT_TRUE(reports::malloc_failure(r[0], "adb_ast.cc", sizeof(adb_ast_data_t))) << r[0];
            EXPECT_EQ(r[1], "adb_set_ast: no memory\n");
        }
        // A failed back record withdraws the forward one already inserted.
        EXPECT_EQ(fwd_count(a, B), 0u) << n;
        EXPECT_EQ(bwd_count(b, A), 0u) << n;
        EXPECT_EQ(records(), 0) << n;
        return false;
    });
    // One failure for the forward record and one for the back record. The run after those went
    // through, which is why both sides hold a record below.
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(fwd_count(a, B), 1u);
    EXPECT_EQ(bwd_count(b, A), 1u);
}

TEST_F(AstRecord, AllocationFailureOnADuplicateKeepsTheExistingAssociation)
{
    uint32_t ka = 1, kb = 2;
    adb_key_val_t va = fx::kv(A, &ka), vb = fx::kv(B, &kb);
    adb_data_t *a = insert(A, ka, nullptr);
    adb_data_t *b = insert(B, kb, nullptr);
    ASSERT_EQ(adb_set_ast(a, &va, b, &vb), ADB_OK);

    // Here the association exists before the first run, so a failed run has to tell its own new
    // record from the one already in the tree. If the withdrawal went by key alone, the counts
    // would drop to 0.
    long failed = for_each_allocation_failure([&](long n) {
        int rc = adb_set_ast(a, &va, b, &vb);
        EXPECT_EQ(rc, fake_tracker::injected() ? ADB_ERR_NOMEM : ADB_OK) << n;
        // Withdrawing must never take the record that was there before.
        EXPECT_EQ(fwd_count(a, B), 1u) << n;
        EXPECT_EQ(bwd_count(b, A), 1u) << n;
        EXPECT_EQ(records(), 2) << n;
        return rc == ADB_OK;
    });
    // Still two, as with a new association: a record is allocated for each side before the
    // duplicate is noticed.
    EXPECT_EQ(failed, 2);
}

// ---- Removing one association --------------------------------------------

TEST_F(AstRecord, DelAstRemovesBothRecordsAndFreesADummyTarget)
{
    uint32_t ka = 1, kdummy = 7, kreal = 8;
    adb_key_val_t va = fx::kv(A, &ka), vdummy = fx::kv(C, &kdummy), vreal = fx::kv(C, &kreal);
    adb_data_t *a = insert(A, ka, nullptr);
    adb_data_t *creal = insert(C, kreal, &g_data_c);
    associate(A, ka, C, kdummy);
    associate(A, ka, C, kreal);
    // Dummies count in the type size, so c7 and c8 make 2. The real size, checked at the end,
    // counts c8 alone.
    ASSERT_EQ(adb_get_type_size(db_, C), 2u);

    adb_del_ast(a, &va, &vdummy);
    EXPECT_EQ(find(C, kdummy), nullptr);
    EXPECT_EQ(adb_get_type_size(db_, C), 1u);
    EXPECT_EQ(fwd_count(a, C), 1u);
    // The two records of a1 -> c8, which the first removal must not touch.
    EXPECT_EQ(records(), 2);

    adb_del_ast(a, &va, &vreal);  // a real target stays, without records
    EXPECT_EQ(find(C, kreal), creal);
    EXPECT_EQ(bwd_count(creal, A), 0u);
    EXPECT_EQ(fwd_count(a, C), 0u);
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(adb_get_real_type_size(db_, C), 1u);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(AstRecord, DelAstWithoutAssociationIsSilentAndWrongTypeIsReported)
{
    uint32_t ka = 1, kb = 2, kc = 3, kd = 4;
    adb_key_val_t va = fx::kv(A, &ka), vc = fx::kv(C, &kc), vd = fx::kv(D, &kd);
    adb_data_t *a = insert(A, ka, nullptr);
    insert(C, kc, nullptr);
    associate(A, ka, B, kb);

    adb_del_ast(a, &va, &vc);  // a held key it has no association with
    EXPECT_EQ(reports::joined(), "");
    EXPECT_NE(find(C, kc), nullptr);
    EXPECT_EQ(fwd_count(a, B), 1u);

    // D is not among A's forward types, so this is a misuse and is reported. The call above named
    // an allowed type and merely found nothing, which is not worth a report.
    adb_del_ast(a, &va, &vd);
    EXPECT_EQ(reports::joined(), "Wrong type: 5\n");
    EXPECT_EQ(fwd_count(a, B), 1u);
    EXPECT_NE(find(B, kb), nullptr);
}

// ---- Removing entries ----------------------------------------------------

class AstRemove : public AstDb {};

// The removed entry is b10 (type B). When real, it is itself the source of
// b10 -> c30 (a dummy) and b10 -> c31 (real); with a source, a1 -> b10.
TEST_F(AstRemove, EffectByCaseOnEveryIndexKind)
{
    // What a removal does depends on whether the entry is real, whether another entry still refers
    // to it, and the back argument. With back 0 an entry that has sources stays as a dummy so that
    // their records keep a target; with back 1 those records are removed too and the entry goes.
    struct Case {
        const char *name;
        bool real, has_source;
        int back;
        bool entry_left;
        unsigned source_records;  // a1's records towards b10 afterwards
        // Changes in the real size and in the whole size of type B. A pair of -1, 0 is a real
        // entry turned into a dummy, -1, -1 a real entry gone, 0, -1 a dummy gone, and 0, 0 a
        // dummy left as it was.
        int real_delta, size_delta;
        // Whether the removed user data is handed back. A dummy made by an association has none,
        // so NULL is expected there.
        bool data_back;
    } cases[] = {
        {"real, no back records, back 0", true, false, 0, false, 0, -1, -1, true},
        {"real, no back records, back 1", true, false, 1, false, 0, -1, -1, true},
        {"real, back records, back 0", true, true, 0, true, 1, -1, 0, true},
        {"real, back records, back 1", true, true, 1, false, 0, -1, -1, true},
        {"dummy, back 0", false, true, 0, true, 1, 0, 0, false},
        {"dummy, back 1", false, true, 1, false, 0, 0, -1, false},
    };
    const uint32_t flag_sets[] = {ADB_TREE, ADB_HASHTABLE, ADB_TREE | ADB_HASHTABLE};
    const uint32_t ka = 1, kb = 10, kc_dummy = 30, kc_real = 31;

    // Three index kinds, six cases and two entry points make 36 runs, each on a database rebuilt
    // from nothing. Both entry points must behave alike.
    for (uint32_t flags : flag_sets) {
        for (const Case &c : cases) {
            for (bool through_api : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (through_api ? ", adb_remove" : ", adb_cont_remove") +
                             ", B flags " + std::to_string(flags));
                build(flags);
                adb_data_t *a = insert(A, ka, &g_data_a);
                adb_data_t *creal = insert(C, kc_real, &g_data_c);
                if (c.real) {
                    insert(B, kb, &g_data_b);
                    associate(B, kb, C, kc_dummy);
                    associate(B, kb, C, kc_real);
                }
                if (c.has_source)
                    associate(A, ka, B, kb);
                // Taken after the setup, so the deltas cover the removal alone. For a dummy b10
                // they start at 1 and 0, for a real one at 1 and 1.
                uint32_t size0 = adb_get_type_size(db_, B), real0 = adb_get_real_type_size(db_, B);
                reports::clear();

                uint32_t key = kb;
                adb_key_val_t kv = fx::kv(B, &key);
                // Starts as a pointer that no case expects back, so a NULL afterwards proves that
                // the call wrote it.
                void *out = &g_other;
                int rc = through_api ? adb_remove(db_, &kv, &out, c.back)
                                     : adb_cont_remove(sc(B), &kv, &out, c.back);
                EXPECT_EQ(rc, ADB_OK);
                EXPECT_EQ(out, c.data_back ? static_cast<void *>(&g_data_b) : nullptr);
                EXPECT_EQ(reports::joined(), "");
                EXPECT_EQ(int(adb_get_type_size(db_, B)) - int(size0), c.size_delta);
                EXPECT_EQ(int(adb_get_real_type_size(db_, B)) - int(real0), c.real_delta);
                EXPECT_EQ(fwd_count(a, B), c.source_records);
                // b10's own forward associations are gone whatever the case.
                EXPECT_EQ(find(C, kc_dummy), nullptr);
                EXPECT_EQ(bwd_count(creal, B), 0u);
                // c31 is real and outlives the loss of its source, while the dummy c30 goes with
                // its last record. In the dummy cases c30 was not created at all, so 1 holds there
                // too.
                EXPECT_EQ(adb_get_type_size(db_, C), 1u);
                // The one association that can be left is a1 -> b10, with a record on each side.
                EXPECT_EQ(records(), 2 * long(c.source_records));

                adb_data_t *b = find(B, kb);
                EXPECT_EQ(b != nullptr, c.entry_left);
                if (!b)
                    continue;
                EXPECT_EQ(b->is_real, 0u);
                EXPECT_EQ(b->user_data, nullptr);
                EXPECT_EQ(bwd_count(b, A), 1u);
                EXPECT_EQ(fwd_count(b, C), 0u);
                // Inserting the key again makes it real and keeps its sources.
                EXPECT_EQ(adb_insert(db_, &kv, &g_other), ADB_OK);
                EXPECT_EQ(find(B, kb), b);
                EXPECT_EQ(b->is_real, 1u);
                EXPECT_EQ(b->user_data, &g_other);
                // A real b10 was part of real0, so making it real again returns to that number. A
                // dummy b10 was not counted, so the insert adds one.
                EXPECT_EQ(adb_get_real_type_size(db_, B), real0 + (c.real ? 0 : 1));
                EXPECT_EQ(fwd_count(a, B), 1u);
                EXPECT_EQ(bwd_count(b, A), 1u);
            }
        }
    }
}

TEST_F(AstRemove, AbsentKeyIsNotFoundWithNullHandedBack)
{
    uint32_t k = 42;
    adb_key_val_t kv = fx::kv(B, &k);
    insert(B, 41, nullptr);
    void *out = &g_other;
    EXPECT_EQ(adb_cont_remove(sc(B), &kv, &out, 1), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    // Set again so that the second NULL is seen to come from adb_remove and not from the call
    // before. The two calls also cover both values of back.
    out = &g_other;
    EXPECT_EQ(adb_remove(db_, &kv, &out, 0), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(adb_get_type_size(db_, B), 1u);
}

TEST_F(AstRemove, SourceRemovalFreesDummyTargetsHeldOnlyByIt)
{
    insert(A, 1, nullptr);
    insert(A, 2, nullptr);
    associate(A, 1, B, 10);  // held by a1 only
    associate(A, 1, B, 11);  // held by a1 and a2
    associate(A, 2, B, 11);
    associate(A, 1, C, 20);  // held by a1 only
    ASSERT_EQ(adb_get_type_size(db_, B), 2u);

    uint32_t k = 1;
    adb_key_val_t kv = fx::kv(A, &k);
    void *out = nullptr;
    // back 0 is enough for a1 to go entirely, since type A has no backward types and nothing can
    // refer to it.
    ASSERT_EQ(adb_remove(db_, &kv, &out, 0), ADB_OK);
    EXPECT_EQ(find(A, 1), nullptr);
    EXPECT_EQ(find(B, 10), nullptr);
    EXPECT_EQ(find(C, 20), nullptr);
    adb_data_t *b11 = find(B, 11);
    ASSERT_NE(b11, nullptr);
    // b11 loses a1's record and keeps the one from a2, and that is what holds the dummy in place.
    EXPECT_EQ(bwd_count(b11, A), 1u);
    EXPECT_EQ(adb_get_type_size(db_, B), 1u);
    EXPECT_EQ(adb_get_real_type_size(db_, B), 0u);
    EXPECT_EQ(adb_get_type_size(db_, C), 0u);
    // The two records of a2 -> b11, the sole association left.
    EXPECT_EQ(records(), 2);
}

TEST_F(AstRemove, SelfAssociationIsFreedOnceWithEitherBack)
{
    for (int back : {0, 1}) {
        SCOPED_TRACE(back);
        // The second round uses the same database: the checks at the end of the first one show
        // that S is empty again.
        adb_data_t *s = insert(S, 1, &g_data_a);
        associate(S, 1, S, 1);
        ASSERT_EQ(fwd_count(s, S), 1u);
        ASSERT_EQ(bwd_count(s, S), 1u);

        uint32_t k = 1;
        adb_key_val_t kv = fx::kv(S, &k);
        void *out = nullptr;
        long blocks = fake_tracker::live_total();
        // back 0 also removes the entry here, although it has a back record at the start. That
        // record is the twin of its own forward record and goes with it, so no source is left to
        // keep a dummy for. Dropping the entry at that moment, and once more at the end, would be
        // the double free.
        EXPECT_EQ(adb_remove(db_, &kv, &out, back), ADB_OK);  // a double free aborts here
        EXPECT_EQ(out, &g_data_a);
        EXPECT_EQ(find(S, 1), nullptr);
        EXPECT_EQ(adb_get_type_size(db_, S), 0u);
        EXPECT_EQ(adb_get_real_type_size(db_, S), 0u);
        EXPECT_EQ(records(), 0);
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_data_t), 0);
        EXPECT_LT(fake_tracker::live_total(), blocks);
        EXPECT_EQ(reports::joined(), "");
    }
}

// Self-associated entries taken apart: the twin of s1's forward record
// towards itself is in s1's own backward tree, so tearing down one side of
// s1 changes its other side. Each case starts from s1 -> {s1, s2, s3},
// s2 -> {s1}, s3 -> {s1, s3}; every tree must stay sound, the records
// consistent, and s1 must not be dropped half-way (a double free aborts).
TEST_F(AstRemove, SelfAssociatedEntriesTakenApartOnEitherSide)
{
    struct Case {
        const char *name;
        int op;  // 0, 1: adb_remove with that back; 2: forward side alone; 3: backward side alone
        const char *after;
        // Records left of the 12. With back 0 the three associations from s1 go, leaving s2 -> s1,
        // s3 -> s1 and s3 -> s3, so 6. With back 1 the first two of these go as well, leaving 2.
        // The backward side alone takes s1 -> s1, s2 -> s1 and s3 -> s1, and again leaves three
        // associations.
        long records;
    } cases[] = {
        {"remove, back 0: s1 stays a dummy for s2 and s3", 0,
         "4:1 dummy fwd 4:[] bwd 4:[2,3]\n4:2 fwd 4:[1] bwd 4:[]\n4:3 fwd 4:[1,3] bwd 4:[3]\n", 6},
        {"remove, back 1: s1 goes", 1, "4:2 fwd 4:[] bwd 4:[]\n4:3 fwd 4:[3] bwd 4:[3]\n", 2},
        {"forward side alone", 2,
         "4:1 fwd 4:[] bwd 4:[2,3]\n4:2 fwd 4:[1] bwd 4:[]\n4:3 fwd 4:[1,3] bwd 4:[3]\n", 6},
        {"backward side alone", 3,
         "4:1 fwd 4:[2,3] bwd 4:[]\n4:2 fwd 4:[] bwd 4:[1]\n4:3 fwd 4:[3] bwd 4:[1,3]\n", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t k = 1; k <= 3; k++)
            insert(S, k, &g_data_a);
        associate(S, 1, S, 1);
        associate(S, 1, S, 2);
        associate(S, 1, S, 3);
        associate(S, 2, S, 1);
        associate(S, 3, S, 1);
        associate(S, 3, S, 3);
        // Six associations with two records each. The self associations s1 -> s1 and s3 -> s3 also
        // count as two, as both of their records sit in the same entry.
        ASSERT_EQ(records(), 12);

        uint32_t one = 1;
        adb_key_val_t kv = fx::kv(S, &one);
        adb_data_t *s1 = find(S, 1);
        void *out = nullptr;
        if (c.op <= 1)
            EXPECT_EQ(adb_remove(db_, &kv, &out, c.op), ADB_OK);
        else if (c.op == 2)
            adb_del_all_f_ast_tree(s1, &kv);
        else
            adb_del_all_b_ast_tree(s1, &kv);
        // The dump is cut at the first "4:", so the sections of the types before S are left out
        // and the expected text starts with S. D comes after it and holds nothing.
        std::string d = fx::dump(db_);
        EXPECT_EQ(d.substr(d.find("4:")), std::string(c.after) + "5: none\n");
        EXPECT_EQ(records(), c.records);
        // Starts at 1 so that the 0 expected below must have been written by adb_check.
        uint32_t faults = 1;
        EXPECT_EQ(adb_check(db_, &faults), ADB_OK);
        EXPECT_EQ(faults, 0u);
        EXPECT_EQ(reports::joined(), "");

        // The emptied trees take associations again.
        if (c.op == 0 || c.op == 2) {
            // In this case s1 was left as a dummy, so the insert makes it real before it becomes a
            // source again. In the other case it is still real.
            if (c.op == 0)
                insert(S, 1, &g_data_a);
            associate(S, 1, S, 2);
            adb_data_t *again = find(S, 1);
            EXPECT_EQ(fwd_count(again, S), 1u);
            // Beyond the count, the tree's own structure is checked: a tree emptied by a walk must
            // be left in a state from which inserts can start again.
            EXPECT_EQ(avl_check(fwd(again, S)), 0u);
        }
        // The entries left over differ from case to case, so the next case starts from an empty
        // database.
        build(ADB_TREE | ADB_HASHTABLE);
    }
}

// Taking a source apart walks its trees: none of its records is searched for
// (the target type's comparator is not called at all, since only the
// source's records are ordered by it), and the targets left dummies without
// records are dropped in ascending key order, as the trees hold them.
TEST_F(AstRemove, SourceTakenApartWithoutSearchingItsTrees)
{
    // Static variables can be used in a lambda without a capture, and the two callbacks below need
    // that.
    static std::vector<uint32_t> dropped;  // keys hashed by T's table: its drops
    static long t_compares = 0;
    constexpr uint32_t P = 11, T = 12;
    std::vector<adb_ast_type_node_t> p_ast;
    adb_key_type_t t = fx::desc(T, ADB_HASHTABLE);
    t.comp_func = [](const void *a, const void *b) {
        t_compares++;
        return fx::u32_comp(a, b);
    };
    t.hash_func = [](const void *key) {
        dropped.push_back(fx::u32_at(key));
        return fx::u32_at(key);
    };
    // The five-type database is not used here. Its place in db_ is taken by one with P and T
    // alone, so the helpers of the fixture work on the new one.
    adb_destroy(db_);
    make({fx::desc(P, ADB_HASHTABLE | ADB_TREE, fx::ast_list(p_ast, {T})), t});

    uint32_t p1 = 1;
    ASSERT_EQ(fx::insert(db_, P, 1, &g_data_a), ADB_OK);
    ASSERT_EQ(fx::insert(db_, P, 2, &g_data_b), ADB_OK);
    // t50 is the one real target, so it must stay when p1 goes. The other targets become dummies
    // through the associations.
    ASSERT_EQ(fx::insert(db_, T, 50, &g_data_c), ADB_OK);
    // Deliberately out of order, so that the ascending order of the drops below must come from the
    // tree and not from the order of association.
    for (uint32_t k : {40u, 10u, 50u, 30u, 20u})
        associate(P, 1, T, k);
    // A second source for t30, which keeps that dummy alive after p1 is gone.
    associate(P, 2, T, 30);
    // The setup has compared and hashed T's keys many times. Both logs are emptied here so that
    // they show the removal alone.
    t_compares = 0;
    dropped.clear();

    void *out = nullptr;
    adb_key_val_t kv = fx::kv(P, &p1);
    ASSERT_EQ(adb_remove(db_, &kv, &out, 1), ADB_OK);
    EXPECT_EQ(out, &g_data_a);
    EXPECT_EQ(t_compares, 0);
    // Of the targets 10, 20, 30, 40 and 50, t30 is still held by p2 and t50 is real. The other
    // three are dropped, smallest key first.
    EXPECT_EQ(dropped, (std::vector<uint32_t>{10, 20, 40}));
    EXPECT_EQ(fx::dump(db_), "11:2 fwd 12:[30]\n12:30 dummy bwd 11:[2]\n12:50 bwd 11:[]\n");
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(reports::joined(), "");
}

// While a change hook is held the database is sound at every change it is
// told, also half-way through taking an entry's trees apart: each record
// leaves its tree before its twin goes. The hook checks the whole database
// at each change of removals of sources, targets and self-associated
// entries, with either back.
TEST_F(AstRemove, HookSeesASoundDatabaseAtEveryStepOfARemove)
{
    // Reached by the hook through its user pointer. Faults are summed over all calls, so a
    // database that is unsound at one step and sound again at the next still shows up at the end.
    struct Seen {
        adb_t *db;
        int changes = 0;
        uint32_t faults = 0;
    } seen{db_};
    auto hook = [](const adb_change_t *, void *p) {
        Seen *s = static_cast<Seen *>(p);
        uint32_t faults = 0;
        EXPECT_EQ(adb_check(s->db, &faults), ADB_OK);
        s->faults += faults;
        s->changes++;
    };
    // Set before the entries exist, so the inserts and associations of the setup are checked as
    // well. The change count is set back to 0 later, but the fault count is not.
    ASSERT_EQ(adb_set_change_hook(db_, hook, &seen), ADB_OK);
    insert(A, 1, &g_data_a);
    insert(A, 2, &g_data_a);
    insert(B, 10, &g_data_b);
    for (uint32_t k = 1; k <= 3; k++)
        insert(S, k, &g_data_c);
    associate(A, 1, B, 10);
    associate(A, 1, B, 11);  // a dummy, dropped with a1
    associate(A, 2, B, 10);
    associate(A, 1, C, 20);
    associate(B, 10, C, 20);
    associate(S, 1, S, 1);
    associate(S, 1, S, 2);
    associate(S, 2, S, 1);
    associate(S, 3, S, 1);
    seen.changes = 0;
    void *out = nullptr;
    uint32_t k1 = 1, k10 = 10, s1 = 1, s3 = 3;
    adb_key_val_t a1 = fx::kv(A, &k1), b10 = fx::kv(B, &k10), vs1 = fx::kv(S, &s1), vs3 = fx::kv(S, &s3);
    // b10 is a target of a1 and a2, so back 0 turns it into a dummy. c20 outlives this step
    // because a1 still refers to it.
    EXPECT_EQ(adb_remove(db_, &b10, &out, 0), ADB_OK);  // its own b10 -> c20, then REMOVE; stays a dummy
    EXPECT_EQ(adb_remove(db_, &a1, &out, 1), ADB_OK);   // a1 -> b10, b11, c20, then REMOVE
    EXPECT_EQ(adb_remove(db_, &vs1, &out, 1), ADB_OK);  // s1 -> s1, s2; s2 -> s1, s3 -> s1; REMOVE
    EXPECT_EQ(adb_remove(db_, &vs3, &out, 0), ADB_OK);  // nothing left of its own; REMOVE
    // One change for each association taken away and one for the removal itself: b10 gives 1 + 1,
    // a1 gives 3 + 1, s1 gives 4 + 1 and s3 just 1, so 12. Dropping the dummies b11 and c20 along
    // the way adds no change of its own.
    EXPECT_EQ(seen.changes, 2 + 4 + 5 + 1);
    EXPECT_EQ(seen.faults, 0u);
    EXPECT_EQ(fx::dump(db_), "1:2 fwd 2:[10] fwd 3:[]\n2:10 dummy fwd 3:[] bwd 1:[2]\n3: none\n"
                             "4:2 fwd 4:[] bwd 4:[]\n5: none\n");
    // The hook holds a pointer to the local seen, so it is taken off while that still exists.
    EXPECT_EQ(adb_set_change_hook(db_, nullptr, nullptr), ADB_OK);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(AstRemove, CleanupDropsOnlyDummiesThatNothingNeeds)
{
    // Kept: real with NULL data, dummy holding data, dummy with a back
    // record, dummy holding a forward record.
    adb_data_t *real = insert(D, 1, nullptr);
    adb_data_t *holding = cont_insert(D, 2, &g_data_a, 0);
    insert(A, 1, nullptr);
    associate(A, 1, B, 3);
    adb_data_t *referenced = find(B, 3);
    adb_data_t *source = cont_insert(B, 4, nullptr, 0);
    adb_data_t *target = insert(C, 5, nullptr);
    uint32_t k4 = 4, k5 = 5;
    adb_key_val_t v4 = fx::kv(B, &k4), v5 = fx::kv(C, &k5);
    // Works on the entries directly, so the dummy b4 becomes a source without being made real. c5
    // is real and plays no further part than being its target.
    ASSERT_EQ(adb_set_ast(source, &v4, target, &v5), ADB_OK);

    for (adb_data_t *e : {real, holding, referenced, source})
        adb_cleanup_data(e);
    EXPECT_EQ(find(D, 1), real);
    EXPECT_EQ(find(D, 2), holding);
    EXPECT_EQ(find(B, 3), referenced);
    EXPECT_EQ(find(B, 4), source);
    // d1 and d2, then b3 and b4: nothing was dropped.
    EXPECT_EQ(adb_get_type_size(db_, D), 2u);
    EXPECT_EQ(adb_get_type_size(db_, B), 2u);

    // Dropped: a bare dummy, from a hash-only, a tree-only and a dual index.
    for (uint32_t type : {C, S, D}) {
        SCOPED_TRACE(type);
        uint32_t size0 = adb_get_type_size(db_, type);
        // The pointer goes straight into the cleanup and is not kept, because the entry is freed
        // there.
        adb_cleanup_data(cont_insert(type, 9, nullptr, 0));
        EXPECT_EQ(find(type, 9), nullptr);
        EXPECT_EQ(adb_get_type_size(db_, type), size0);
    }
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(AstRemove, DestroyReleasesAssociationsStillPresent)
{
    insert(A, 1, &g_data_a);
    insert(B, 10, &g_data_b);
    insert(S, 5, nullptr);
    associate(A, 1, B, 10);
    associate(A, 1, B, 11);  // dummy
    associate(A, 1, C, 20);  // dummy, also targeted by b10
    associate(B, 10, C, 20);
    associate(S, 5, S, 5);
    // Five associations with two records each. They include a target shared by two sources and an
    // entry that is its own target, where both sides lead to the same memory.
    ASSERT_EQ(records(), 10);

    EXPECT_EQ(adb_destroy(db_), ADB_OK);
    // The database is gone, so the pointer is cleared to keep it from being destroyed a second
    // time.
    db_ = nullptr;
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(fake_tracker::live_total(), base_);
    EXPECT_EQ(reports::joined(), "");
}

// ---- Key lists -----------------------------------------------------------

class AstKeyList : public AstDb {};

char g_marker;  // stands for "not written" in out-parameters
// An address different from NULL and from any real list, so a test can tell an out-parameter set
// to NULL from one that was left alone.
adb_key_list_t *const kUnwrittenList = reinterpret_cast<adb_key_list_t *>(&g_marker);
adb_key_lists_t *const kUnwrittenLists = reinterpret_cast<adb_key_lists_t *>(&g_marker);

TEST_F(AstKeyList, ListsComeInAscendingKeyOrderWithPeerData)
{
    adb_data_t *a = insert(A, 1, &g_data_a);
    adb_data_t *b2 = insert(B, 2, &g_data_b);
    // Associated out of order; 256 sorts before 1 by raw little-endian bytes.
    associate(A, 1, B, 256);
    associate(A, 1, B, 1);
    associate(A, 1, B, 2);

    adb_key_list_t *list = kUnwrittenList;
    adb_get_ascend_list_from_tree(&list, fwd(a, B));
    // In little-endian memory 256 is 00 01 00 00 and 1 is 01 00 00 00, so a byte comparison would
    // give 256, 1, 2. The order expected here is the one by value.
    EXPECT_EQ(fx::keys_of(list), (std::vector<uint32_t>{1, 2, 256}));
    // These stop the test before the nodes are dereferenced one by one below.
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    ASSERT_NE(list->next->next, nullptr);
    // The key is not copied into the list, so a list must not be read after the entry it points to
    // has been removed.
    EXPECT_EQ(list->key, find(B, 1)->key);  // points into the entry
    EXPECT_EQ(list->user_data, nullptr);     // dummy peer
    EXPECT_EQ(list->next->user_data, &g_data_b);
    EXPECT_EQ(list->next->next->user_data, nullptr);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_list_t), 3);
    // Frees the nodes alone. The entries stay, and the next call lists the same keys again.
    adb_free_key_list(list);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_list_t), 0);

    list = kUnwrittenList;
    adb_get_f_ast_list(&list, B, a);
    EXPECT_EQ(fx::keys_of(list), (std::vector<uint32_t>{1, 2, 256}));
    adb_free_key_list(list);

    list = kUnwrittenList;
    adb_get_f_ast_list(&list, C, a);  // an empty tree gives NULL
    EXPECT_EQ(list, nullptr);

    list = kUnwrittenList;
    // The same kind of list in the other direction: the keys and user data are those of the
    // sources, here a1.
    adb_get_b_ast_list(&list, A, b2);
    EXPECT_EQ(fx::keys_of(list), (std::vector<uint32_t>{1}));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->user_data, &g_data_a);
    EXPECT_EQ(list->key, a->key);
    adb_free_key_list(list);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(AstKeyList, AscendListAllocationFailureGivesNullAndFreesPartialNodes)
{
    adb_data_t *a = insert(A, 1, nullptr);
    for (uint32_t k : {3u, 1u, 2u})
        associate(A, 1, B, k);

    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        // On failure this function writes NULL, and the marker makes that visible.
        // adb_get_ast_all_list differs: it leaves the caller's pointer as it was.
        adb_key_list_t *list = kUnwrittenList;
        adb_get_ascend_list_from_tree(&list, fwd(a, B));
        if (fake_tracker::injected() == 0) {
            bool ok = fx::keys_of(list) == std::vector<uint32_t>{1, 2, 3};
            adb_free_key_list(list);
            return ok;
        }
        // At n = 3 two nodes are already linked when the third allocation fails. Both must be
        // freed, as the caller gets NULL and has no way to reach them.
        EXPECT_EQ(list, nullptr) << n;
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_list_t), 0) << n;
        auto r = reports::all();
        EXPECT_EQ(r.size(), 2u) << n;
        if (r.size() == 2) {
            EXPECT_TRUE(reports::malloc_failure(r[0], "adb_ast.cc", sizeof(adb_key_list_t))) << r[0];
            EXPECT_EQ(r[1], "adb_get_ascend_list_from_tree: no memory\n");
        }
        return false;
    });
    // One allocation for each of the three targets.
    EXPECT_EQ(failed, 3);
}

TEST_F(AstKeyList, WrongTypeIsReportedWithANullList)
{
    adb_data_t *a = insert(A, 1, nullptr);
    adb_data_t *b = insert(B, 2, nullptr);
    associate(A, 1, B, 2);
    // The type asked for has to be in the table of the chosen direction. B is a valid forward type
    // of A but not a backward one, so the same pair passes or fails by direction. The report names
    // the type asked for, not that of the entry.
    struct {
        bool forward;
        adb_data_t *entry;
        uint32_t type;
        const char *report;
    } cases[] = {{true, a, D, "Wrong type: 5\n"},
                 {true, b, A, "Wrong type: 1\n"},
                 {false, a, B, "Wrong type: 2\n"},  // A has no backward types
                 {false, b, C, "Wrong type: 3\n"}};
    for (auto c : cases) {
        reports::clear();
        adb_key_list_t *list = kUnwrittenList;
        if (c.forward)
            adb_get_f_ast_list(&list, c.type, c.entry);
        else
            adb_get_b_ast_list(&list, c.type, c.entry);
        EXPECT_EQ(list, nullptr) << c.report;
        EXPECT_EQ(reports::joined(), c.report);
    }
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_list_t), 0);
}

TEST_F(AstKeyList, AllListBlockHasOneListPerTypeInTableOrder)
{
    // C is associated first and key 2 before key 1, while the block is expected to list B before C
    // and 1 before 2. Its order therefore comes from the type table and the trees, not from the
    // calls.
    adb_data_t *a = insert(A, 1, &g_data_a);
    associate(A, 1, C, 7);
    associate(A, 1, B, 2);
    associate(A, 1, B, 1);
    // b1 began as a dummy of the association above and is made real here. The list shows its data
    // further down, so the user data is not fixed at the time of the association.
    insert(B, 1, &g_data_b);
    associate(B, 1, C, 7);

    uint32_t ka = 1;
    adb_key_val_t query = {A, 99, &ka};  // key_len deliberately not the type's
    adb_key_lists_t *lists = kUnwrittenLists;
    ASSERT_EQ(adb_get_ast_all_list(sc(A), &query, a, &lists, ADB_AST_FORWARD), ADB_OK);
    ASSERT_NE(lists, kUnwrittenLists);
    EXPECT_EQ(lists->all_types, 1u);
    EXPECT_EQ(lists->key_val.type, A);
    // The length 99 from the query is not passed on. The block carries the key length of the type,
    // which is 4.
    EXPECT_EQ(lists->key_val.key_len, 4u);
    EXPECT_EQ(lists->key_val.key, &ka);  // the caller's pointer
    EXPECT_EQ(lists->direction, uint32_t(ADB_AST_FORWARD));
    ASSERT_EQ(lists->num_lists, 2u);
    const uint32_t order[] = {B, C};
    const std::vector<uint32_t> keys[] = {{1, 2}, {7}};
    for (uint32_t k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const adb_ast_list_t &el = lists->lists[k];
        EXPECT_EQ(el.key_val.type, order[k]);
        EXPECT_EQ(el.ast_type, order[k]);
        // Inside a list, the key value states the type and nothing else. The keys themselves are
        // in the node chain.
        EXPECT_EQ(el.key_val.key_len, 0u);
        EXPECT_EQ(el.key_val.key, nullptr);
        EXPECT_EQ(fx::keys_of(el.key_list), keys[k]);
    }
    EXPECT_EQ(lists->lists[0].key_list->user_data, &g_data_b);
    // The header and both lists are one allocation, so a single block is live. The node chains are
    // counted separately, and adb_destroy_key_lists releases them along with the block.
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_lists_t), 1);
    adb_destroy_key_lists(lists);

    // Backward lists of the dummy c7: one per bwd_types slot (A, then B).
    uint32_t kc = 7;
    adb_key_val_t qc = fx::kv(C, &kc);
    lists = kUnwrittenLists;
    ASSERT_EQ(adb_get_ast_all_list(sc(C), &qc, find(C, 7), &lists, ADB_AST_BACKWARD), ADB_OK);
    EXPECT_EQ(lists->direction, uint32_t(ADB_AST_BACKWARD));
    ASSERT_EQ(lists->num_lists, 2u);
    EXPECT_EQ(lists->lists[0].ast_type, A);
    EXPECT_EQ(fx::keys_of(lists->lists[0].key_list), (std::vector<uint32_t>{1}));
    EXPECT_EQ(lists->lists[1].ast_type, B);
    EXPECT_EQ(fx::keys_of(lists->lists[1].key_list), (std::vector<uint32_t>{1}));
    adb_destroy_key_lists(lists);

    // An entry without associations: every list NULL.
    adb_data_t *b9 = insert(B, 9, nullptr);
    uint32_t kb = 9;
    adb_key_val_t qb = fx::kv(B, &kb);
    lists = kUnwrittenLists;
    ASSERT_EQ(adb_get_ast_all_list(sc(B), &qb, b9, &lists, ADB_AST_FORWARD), ADB_OK);
    ASSERT_EQ(lists->num_lists, 1u);
    EXPECT_EQ(lists->lists[0].ast_type, C);
    EXPECT_EQ(lists->lists[0].key_list, nullptr);
    adb_destroy_key_lists(lists);

    // A has no backward types: a block of no lists, released on its own.
    lists = kUnwrittenLists;
    // No types is not an error. The caller still gets a block and has to release it.
    ASSERT_EQ(adb_get_ast_all_list(sc(A), &query, a, &lists, ADB_AST_BACKWARD), ADB_OK);
    EXPECT_EQ(lists->num_lists, 0u);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_lists_t), 1);
    adb_destroy_key_lists(lists);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_lists_t), 0);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_list_t), 0);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(AstKeyList, AllListRefusesOtherDirectionsWithoutWriting)
{
    adb_data_t *a = insert(A, 1, nullptr);
    associate(A, 1, B, 2);
    uint32_t ka = 1;
    adb_key_val_t query = fx::kv(A, &ka);
    // Neither value is one of the two directions. The refusal comes before any allocation and
    // leaves the out-parameter alone, and the report shows the value that was passed.
    for (uint32_t dir : {0u, 3u}) {
        reports::clear();
        long asked = fake_tracker::allocations();
        adb_key_lists_t *lists = kUnwrittenLists;
        EXPECT_EQ(adb_get_ast_all_list(sc(A), &query, a, &lists, dir), ADB_ERR_INVALID);
        EXPECT_EQ(lists, kUnwrittenLists);
        EXPECT_EQ(fake_tracker::allocations(), asked);
        EXPECT_EQ(reports::joined(), "adb_get_ast_all_list: wrong direction!: " + std::to_string(dir) + "\n");
    }
}

TEST_F(AstKeyList, AllListAllocationFailureWritesNothingAndLeavesNothing)
{
    adb_data_t *a = insert(A, 1, nullptr);
    associate(A, 1, B, 2);
    associate(A, 1, B, 1);
    associate(A, 1, C, 5);
    uint32_t ka = 1;
    adb_key_val_t query = fx::kv(A, &ka);
    long lists0 = fake_tracker::live(ADB_MEM_adb_key_lists_t);
    long nodes0 = fake_tracker::live(ADB_MEM_adb_key_list_t);

    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_key_lists_t *lists = kUnwrittenLists;
        int rc = adb_get_ast_all_list(sc(A), &query, a, &lists, ADB_AST_FORWARD);
        if (fake_tracker::injected() == 0) {
            EXPECT_EQ(rc, ADB_OK);
            // The marker is ruled out first, because reading num_lists through it would be
            // meaningless.
            bool ok = lists != kUnwrittenLists && lists->num_lists == 2;
            adb_destroy_key_lists(lists);
            return ok;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
        // The block is built completely before it is handed out, so a failed call leaves the
        // caller's pointer unchanged and the caller has nothing to release.
        EXPECT_EQ(lists, kUnwrittenLists) << n;
        if (rc == ADB_OK && lists != kUnwrittenLists)
            adb_destroy_key_lists(lists);  // keeps a failure here from cascading
        // At n = 4 the block and both nodes of the B list exist when the node for c5 fails, so the
        // cleanup has to go back over lists already finished.
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_lists_t), lists0) << n;
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_list_t), nodes0) << n;
        auto r = reports::all();
        EXPECT_EQ(r.size(), 2u) << n;
        if (r.size() == 2) {
            if (n == 1) {  // the block
                // The header plus one list element for each of A's two forward types, B and C.
                EXPECT_TRUE(reports::malloc_failure(r[0], "adb_ast.cc", sizeof(adb_key_lists_t) + 2 * sizeof(adb_ast_list_t)))
                    << r[0];
                EXPECT_EQ(r[1], "adb_get_ast_all_list: no memory\n");
            } else {  // a node of one of the lists
                EXPECT_TRUE(reports::malloc_failure(r[0], "adb_ast.cc", sizeof(adb_key_list_t))) << r[0];
                EXPECT_EQ(r[1], "adb_get_ascend_list_from_tree: no memory\n");
            }
        }
        return false;
    });
    EXPECT_EQ(failed, 4);  // the block, then three nodes
}

TEST_F(AstKeyList, FreeingNullBlockIsReportedAndNullChainIsSilent)
{
    // NULL is an invalid argument here, since a successful query gives a block even when it has no
    // lists. For a chain, NULL is the ordinary form of an empty list, so freeing it must be
    // silent.
    adb_destroy_key_lists(nullptr);
    EXPECT_EQ(reports::joined(), "adb_destroy_key_lists: invalid argument!\n");
    reports::clear();
    adb_free_key_list(nullptr);
    EXPECT_EQ(reports::joined(), "");
}

}  // namespace
