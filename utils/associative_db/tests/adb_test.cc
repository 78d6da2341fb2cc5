// Core store: database construction, association tables, sub-container
// lookup, entries and their indexes, memory types and allocation failures.
#include "fixture.h"

#include <avl.h>
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Reports = std::vector<std::string>;

// Checks "Malloc Failure in adb.cc[<line>] for size <size>\n".
void expect_malloc_failure(const std::string &report, uint64_t size)
{
    EXPECT_TRUE(reports::malloc_failure(report, "adb.cc", size)) << report << "expected size " << size;
}

// Association lists built from plain vectors; the nodes live in `store`.
const adb_ast_type_node_t *links(std::vector<adb_ast_type_node_t> &store, const std::vector<uint32_t> &types)
{
    // The vector gets its full size before an address is taken, so the `next` pointers stay valid.
    // The caller must keep `store` alive and unresized for as long as the list is walked. {30, 20}
    // becomes a node for 30 that points to a node for 20, which ends the list with null.
    store.assign(types.size(), adb_ast_type_node_t{});
    for (size_t i = 0; i < types.size(); i++) {
        store[i].type = types[i];
        store[i].next = i + 1 < types.size() ? &store[i + 1] : nullptr;
    }
    // An empty list has to be a null pointer, because data() of an empty vector may be something
    // other than null.
    return store.empty() ? nullptr : store.data();
}

// Copies the n used slots into a vector, so that one EXPECT_EQ checks their number, order and
// values together. With n of 0 the result is empty and the array is not read.
std::vector<uint32_t> slots(const uint32_t *types, uint32_t n) { return std::vector<uint32_t>(types, types + n); }

// The hash table's own iteration, to compare the first-entry search with.
// Bound from the process (the library brings GLib in), so this file needs no
// GLib headers.
using hash_visit_fn = void (*)(void *key, void *value, void *user_data);
void hash_foreach(struct _GHashTable *table, hash_visit_fn fn, void *user_data)
{
    using foreach_fn = void (*)(struct _GHashTable *, hash_visit_fn, void *);
    // The symbol is looked up on the first call and kept, since the variable is static.
    // RTLD_DEFAULT searches the objects already loaded in the process, so the lookup gives null if
    // GLib is not among them.
    static const foreach_fn foreach = reinterpret_cast<foreach_fn>(dlsym(RTLD_DEFAULT, "g_hash_table_foreach"));
    // A fatal assertion in a helper returns only from the helper. The calling test goes on with
    // `user_data` untouched, so it has to check for itself that something was collected.
    ASSERT_NE(foreach, nullptr);
    foreach(table, fn, user_data);
}

// A database that is destroyed at the end of the test, before the leak check.
class Store : public fx::DbFixture {
 protected:
    // The database of descs and its first sub-container.
    adb_sub_cont_t *make_first(std::vector<adb_key_type_t> descs)
    {
        // The descriptors are moved on to make(), and the result is null if no database came of
        // it. The pointer returned goes into the database block itself, so it is stale as soon as
        // that database is destroyed.
        make(std::move(descs));
        return db_ ? &db_->sub_cont[0] : nullptr;
    }
};

// ---- Construction ---------------------------------------------------------

class Construction : public fx::NoLeaks {};

TEST_F(Construction, NoTypesOrNoDescriptorsIsRefusedWithoutAllocating)
{
    adb_key_type_t d = fx::desc(1, ADB_TREE);
    // The pair {0, nullptr} is wrong in both arguments and still expects the report about the
    // count, which fixes the order of the checks: the count first, then the descriptor pointer.
    const struct {
        uint32_t n;
        const adb_key_type_t *descs;
        const char *report;
    } cases[] = {
        {0, &d, "argc == 0!\n"},
        {0, nullptr, "argc == 0!\n"},
        {1, nullptr, "adb_new: invalid argument!\n"},
        {3, nullptr, "adb_new: invalid argument!\n"},
    };
    for (const auto &c : cases) {
        reports::clear();
        // Counting allocations asked for, instead of blocks still held, also shows a block that
        // was allocated and then released before the refusal.
        long asked = fake_tracker::allocations();
        EXPECT_EQ(adb_new(c.n, c.descs), nullptr) << c.n;
        EXPECT_EQ(reports::all(), Reports{c.report}) << c.n;
        EXPECT_EQ(fake_tracker::allocations(), asked) << c.n;
    }
}

// The bad descriptor is second, so the first one was fully built (both
// indexes, association arrays not yet) before the failure; the database block
// must go (the indexes themselves are not tracked here: the sanitizer build
// sees them).
TEST_F(Construction, BadDescriptorIsReportedAndEverythingBuiltIsReleased)
{
    // Each `spoil` makes one descriptor invalid in its own way, starting from a valid tree-only
    // one. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers. The flags value 4 | 8 shows that a non-zero value is not enough: one of the two
    // index bits has to be set.
    struct {
        const char *what;
        void (*spoil)(adb_key_type_t &);
        const char *report;
    } cases[] = {
        {"key_len 0", [](adb_key_type_t &d) { d.key_len = 0; }, "Must provide key_len\n"},
        {"no comp_func", [](adb_key_type_t &d) { d.comp_func = nullptr; },
         "Must provide comp_func: used in association\n"},
        {"no key_is_valid_fn", [](adb_key_type_t &d) { d.key_is_valid_fn = nullptr; },
         "Must provide key_is_valid_fn\n"},
        {"no index flag", [](adb_key_type_t &d) { d.flags = 0; },
         "Must at least have one of TREE and HASHTABLE set\n"},
        {"only unused flag bits", [](adb_key_type_t &d) { d.flags = 4 | 8; },
         "Must at least have one of TREE and HASHTABLE set\n"},
        {"hash table without equal_func", [](adb_key_type_t &d) { d.flags = ADB_HASHTABLE; d.equal_func = nullptr; },
         "Must provide equal_func for hashtable\n"},
        {"both indexes without equal_func",
         [](adb_key_type_t &d) { d.flags = ADB_HASHTABLE | ADB_TREE; d.equal_func = nullptr; },
         "Must provide equal_func for hashtable\n"},
    };
    std::vector<adb_ast_type_node_t> store;
    for (auto &c : cases) {
        // Both entry points must refuse the descriptors with the same single report. The
        // descriptors are made afresh for each build, so the damage done by one case does not
        // reach the next.
        for (auto build : {adb_new, adb_alloc_init_adb}) {
            adb_key_type_t descs[3] = {fx::desc(1, ADB_HASHTABLE | ADB_TREE, fx::ast_list(store, {2, 1})),
                                       fx::desc(2, ADB_TREE), fx::desc(3, ADB_TREE)};
            c.spoil(descs[1]);
            // Taken right before the build, so the comparison after it covers just the blocks of
            // this one attempt.
            long live = fake_tracker::live_total();
            reports::clear();
            EXPECT_EQ(build(3, descs), nullptr) << c.what;
            EXPECT_EQ(reports::all(), Reports{c.report}) << c.what;
            EXPECT_EQ(fake_tracker::live_total(), live) << c.what;
        }
    }
}

// These three are given for their addresses only. They differ from the fixture's callbacks, so a
// sub-container holding one of them must have taken it from its own descriptor.
int other_equal(const void *, const void *) { return 0; }
char *data_str(void *, int *) { return nullptr; }
char *type_str(uint32_t, uint32_t, int *) { return nullptr; }

TEST_F(Construction, SubContainersCopyTheirDescriptors)
{
    // The extra bit 8 belongs to neither index. It has to come back unchanged in the
    // sub-container's flags, so the flags are copied whole and not reduced to the bits in use.
    std::vector<adb_key_type_t> descs = {fx::desc(10, ADB_TREE | 8), fx::desc(20, ADB_HASHTABLE),
                                         fx::desc(30, ADB_HASHTABLE | ADB_TREE)};
    descs[0].equal_func = other_equal;  // given, but only kept with a hash table
    descs[1].key_len = 8;
    descs[2].data_to_str_fn = data_str;
    descs[2].type_to_str_fn = type_str;
    long blocks = fake_tracker::live(ADB_MEM_adb_t), arrays = fake_tracker::live(ADB_MEM_adb_key_type_t);
    long total = fake_tracker::live_total();

    adb_t *db = adb_new(3, descs.data());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_t), blocks + 1);
    // Two arrays, forward and backward, for each of the three types make 6, although no type here
    // has an association list. With the database block that is 7 tracked blocks, so the indexes
    // themselves do not show in this total.
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_type_t), arrays + 6);
    EXPECT_EQ(fake_tracker::live_total(), total + 7);

    ASSERT_EQ(db->num_types, 3u);
    struct {
        uint32_t type, key_len, flags;
        adb_equal_fn_t equal;
        bool hash, tree;
    } want[] = {{10, 4, ADB_TREE | 8, nullptr, false, true},
                {20, 8, ADB_HASHTABLE, fx::u32_equal, true, false},
                {30, 4, ADB_HASHTABLE | ADB_TREE, fx::u32_equal, true, true}};
    for (uint32_t i = 0; i < 3; i++) {
        const adb_sub_cont_t &sc = db->sub_cont[i];
        const adb_key_type_t &d = descs[i];
        EXPECT_EQ(sc.type, want[i].type);
        EXPECT_EQ(sc.key_len, want[i].key_len);
        EXPECT_EQ(sc.flags, want[i].flags);
        EXPECT_EQ(sc.equal_func, want[i].equal);
        EXPECT_EQ(sc.hash_table != nullptr, want[i].hash) << i;
        EXPECT_EQ(sc.tree != nullptr, want[i].tree) << i;
        if (sc.tree) {
            // The tree holds the address of its sub-container, so a sub-container must stay where
            // it is once its tree has been made. Copying or moving one would leave the tree
            // pointing at the old place.
            EXPECT_EQ(sc.tree->param, &sc);
        }
        EXPECT_EQ(sc.comp_func, d.comp_func);
        EXPECT_EQ(sc.key_is_valid_fn, d.key_is_valid_fn);
        EXPECT_EQ(sc.key_list_to_str_fn, d.key_list_to_str_fn);
        EXPECT_EQ(sc.data_to_str_fn, d.data_to_str_fn);
        EXPECT_EQ(sc.type_to_str_fn, d.type_to_str_fn);
        EXPECT_EQ(sc.real_count, 0u);
        EXPECT_EQ(sc.num_fwd_types, 0u);
        EXPECT_EQ(sc.num_bwd_types, 0u);
        // The arrays exist even when their counts are 0. Code that wants to know whether a type
        // has associations must look at the counts, not at these pointers.
        EXPECT_NE(sc.fwd_types, nullptr);
        EXPECT_NE(sc.bwd_types, nullptr);
    }
    EXPECT_EQ(adb_destroy(db), ADB_OK);
}

// The library keeps no pointer into the descriptors or their lists.
TEST_F(Construction, DescriptorsMayBeReleasedAfterwards)
{
    // Both vectors are on the heap so that they can really be released while the database lives
    // on.
    auto *store = new std::vector<adb_ast_type_node_t>;
    auto *descs = new std::vector<adb_key_type_t>{fx::desc(1, ADB_HASHTABLE | ADB_TREE, links(*store, {2})),
                                                  fx::desc(2, ADB_TREE)};
    adb_t *db = adb_new(2, descs->data());
    ASSERT_NE(db, nullptr);
    // The memory is overwritten before it is released, because freed memory often keeps its old
    // contents for a while. A pointer kept into it would then still read plausible values and the
    // test would pass by luck.
    std::memset(static_cast<void *>(store->data()), 0xa5, store->size() * sizeof(adb_ast_type_node_t));
    std::memset(static_cast<void *>(descs->data()), 0xa5, descs->size() * sizeof(adb_key_type_t));
    delete store;
    delete descs;

    EXPECT_EQ(slots(db->sub_cont[0].fwd_types, db->sub_cont[0].num_fwd_types), std::vector<uint32_t>{2});
    EXPECT_EQ(slots(db->sub_cont[1].bwd_types, db->sub_cont[1].num_bwd_types), std::vector<uint32_t>{1});
    uint32_t k1 = 7, k2 = 8, data = 0;
    adb_key_val_t a = fx::kv(1, &k1), b = fx::kv(2, &k2);
    // Inserting, associating and finding use the callbacks and association tables again, after the
    // descriptors they came from are gone.
    EXPECT_EQ(adb_insert(db, &a, &data), ADB_OK);
    EXPECT_EQ(adb_insert(db, &b, &data), ADB_OK);
    fx::key_vals targets{{2, &k2}};
    EXPECT_EQ(adb_associate(db, &a, targets.get()), ADB_OK);
    void *out = nullptr;
    EXPECT_EQ(adb_find(db, &b, &out), ADB_OK);
    EXPECT_EQ(out, &data);
    EXPECT_EQ(reports::joined(), "");
    EXPECT_EQ(adb_destroy(db), ADB_OK);
}

// ---- Association tables ---------------------------------------------------

class AssociationTables : public fx::NoLeaks {};

TEST_F(AssociationTables, SlotsFollowTheLists)
{
    // `list` is what the descriptor asks for; `fwd` and `bwd` are the slots expected afterwards.
    struct type_case {
        uint32_t type;
        std::vector<uint32_t> list, fwd, bwd;
    };
    // Each type has room for as many slots per direction as there are types. In the first case
    // type 30 gets {10, 20, 20}: type 10 names it once, then type 20 names it twice. With two
    // types there are two slots, so in {20, 10, 20} the third node finds no forward slot, yet type
    // 20 still records 10 twice. The two directions are filled independently of each other.
    struct {
        const char *what;
        std::vector<type_case> types;
        Reports reports;
    } cases[] = {
        {"backward slots by associating position, then list order",
         {{10, {30, 20}, {30, 20}, {20}}, {20, {10, 30, 30}, {10, 30, 30}, {10, 30}}, {30, {20}, {20}, {10, 20, 20}}},
         {}},
        {"same type twice", {{10, {20, 20}, {20, 20}, {}}, {20, {}, {}, {10, 10}}}, {}},
        {"too many forward: third node dropped, its backward slot kept",
         {{10, {20, 10, 20}, {20, 10}, {10}}, {20, {}, {}, {10, 10}}},
         {"adb_init_ast: Too many associated types: 2\n"}},
        {"too many backward",
         {{10, {20, 20}, {20, 20}, {}}, {20, {20}, {20}, {10, 10}}},
         {"adb_init_ast: Too many associated types: 2\n"}},
        {"absent type: forward slot kept, no backward slot",
         {{10, {99, 20}, {99, 20}, {}}, {20, {}, {}, {10}}},
         {"adb_find_sub_cont_id: Wrong type 99\n"}},
        {"self association", {{10, {10}, {10}, {10}}}, {}},
        {"duplicate type id: the first sub-container gets the backward slot",
         {{10, {}, {}, {20}}, {10, {}, {}, {}}, {20, {10}, {10}, {}}},
         {}},
    };
    for (auto &c : cases) {
        // One node store per type, with the outer vector at its final size from the start, so the
        // lists already linked stay in place while later ones are built.
        std::vector<std::vector<adb_ast_type_node_t>> stores(c.types.size());
        std::vector<adb_key_type_t> descs;
        for (size_t i = 0; i < c.types.size(); i++)
            descs.push_back(fx::desc(c.types[i].type, ADB_TREE, links(stores[i], c.types[i].list)));
        reports::clear();
        adb_t *db = adb_new(static_cast<uint32_t>(descs.size()), descs.data());
        // Overfull lists and unknown types are reported, but construction still succeeds. The
        // exact comparison of the reports also proves that the other cases are silent.
        ASSERT_NE(db, nullptr) << c.what;
        EXPECT_EQ(reports::all(), c.reports) << c.what;
        for (size_t i = 0; i < c.types.size(); i++) {
            const adb_sub_cont_t &sc = db->sub_cont[i];
            EXPECT_EQ(slots(sc.fwd_types, sc.num_fwd_types), c.types[i].fwd) << c.what << " #" << i;
            EXPECT_EQ(slots(sc.bwd_types, sc.num_bwd_types), c.types[i].bwd) << c.what << " #" << i;
        }
        EXPECT_EQ(adb_destroy(db), ADB_OK);
    }
}

// ---- Sub-container lookup -------------------------------------------------

class FindSubCont : public Store {};

TEST_F(FindSubCont, FindsTheFirstOfAType)
{
    // The two sub-containers of type 5 have different indexes and both get built. A lookup by type
    // reaches only the one at the lower position.
    adb_sub_cont_t *first = make_first({fx::desc(5, ADB_TREE), fx::desc(6, ADB_TREE), fx::desc(5, ADB_HASHTABLE)});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(adb_find_sub_cont(db_, 5), first);
    EXPECT_EQ(adb_find_const_sub_cont(db_, 5), first);
    EXPECT_EQ(adb_find_sub_cont(db_, 6), &db_->sub_cont[1]);
    EXPECT_EQ(adb_find_const_sub_cont(db_, 6), &db_->sub_cont[1]);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(FindSubCont, UnknownTypeIsReportedUnderEachName)
{
    ASSERT_NE(make_first({fx::desc(5, ADB_TREE)}), nullptr);
    EXPECT_EQ(adb_find_sub_cont(db_, 7), nullptr);
    // The largest 32-bit type is used on purpose: the report prints the type as a signed number,
    // so 0xffffffff appears as -1.
    EXPECT_EQ(adb_find_const_sub_cont(db_, 0xffffffffu), nullptr);
    EXPECT_EQ(reports::all(),
              (Reports{"adb_find_sub_cont: Wrong type 7\n", "adb_find_const_sub_cont: Wrong type -1\n"}));
}

// ---- Hash index ------------------------------------------------------------

int g_equal_calls;
// Compares 8 bytes whatever the type's key_len is, so a difference outside the hashed bytes still
// makes the keys unequal. The count, not the result, tells whether the table got as far as
// comparing.
int equal8_counted(const void *a, const void *b)
{
    g_equal_calls++;
    return std::memcmp(a, b, 8) == 0;
}
uint32_t constant_hash(const void *) { return 77; }

TEST(HashInit, EqualFunctionIsRequired)
{
    reports::clear();
    adb_sub_cont_t sc{};
    // The sub-container is a bare zeroed struct without a database. The refusal must leave its
    // table pointer null, which also means there is nothing to release here.
    EXPECT_EQ(adb_hash_init(&sc, 4, nullptr, nullptr), ADB_ERR_INVALID);
    EXPECT_EQ(sc.hash_table, nullptr);
    EXPECT_EQ(reports::all(), Reports{"adb_hash_init: Must provide equal_fn\n"});
}

// The hash table compares stored hashes before it calls the equality
// function, so a lookup of a key that differs from the stored one calls it
// exactly when both hash alike: that shows which bytes the chosen hash reads.
TEST(HashInit, DefaultHashDependsOnKeyLength)
{
    // With key_len 2, a change in byte 1 alters the hash and the equality function is not called.
    // A change in byte 2 lies outside the 16-bit word, so the hashes match and it is called. The
    // rows with constant_hash change byte 0, which the default hash would notice, to show that a
    // given function replaces it.
    struct {
        uint32_t key_len;
        adb_hash_fn_t hash;
        int differing_byte;  // the probe differs from the stored key here
        bool same_hash;
    } cases[] = {
        {1, nullptr, 0, false}, {1, nullptr, 1, true},             // first byte
        {2, nullptr, 1, false}, {2, nullptr, 2, true},             // first 16-bit word
        {3, nullptr, 0, false}, {3, nullptr, 1, true},             // first byte
        {8, nullptr, 0, false}, {8, nullptr, 1, true},             // first byte
        {4, nullptr, 3, false}, {4, nullptr, 4, true},             // first 32-bit word
        {4, constant_hash, 0, true}, {1, constant_hash, 0, true},  // the given hash wins
    };
    long live = fake_tracker::live_total();
    for (auto c : cases) {
        reports::clear();
        adb_key_type_t d = fx::desc(1, ADB_HASHTABLE);
        d.key_len = c.key_len;
        d.hash_func = c.hash;
        d.equal_func = equal8_counted;
        adb_t *db = adb_new(1, &d);
        ASSERT_NE(db, nullptr);
        adb_sub_cont_t *sc = &db->sub_cont[0];
        const uint8_t stored[8] = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xa8};
        uint8_t probe[8];
        std::memcpy(probe, stored, 8);
        // Flipping one bit guarantees a different byte: 0x31 becomes 0x21.
        probe[c.differing_byte] ^= 0x10;
        // Both keys state a length of 8 even where the type's key_len is smaller. The stored copy
        // keeps all bytes given, so equal8_counted can read 8 of them without leaving the copy.
        adb_key_val_t stored_kv{1, 8, stored}, probe_kv{1, 8, probe};
        adb_data_t *e = nullptr;
        ASSERT_EQ(adb_cont_insert(sc, &stored_kv, nullptr, 1, &e), ADB_OK);
        // Reset after the insert, so that comparisons made while inserting are not taken for those
        // of the lookup.
        g_equal_calls = 0;
        EXPECT_EQ(adb_cont_find_data(sc, &probe_kv), nullptr);
        EXPECT_EQ(g_equal_calls > 0, c.same_hash) << "key_len " << c.key_len << " byte " << c.differing_byte;
        EXPECT_EQ(adb_cont_find_data(sc, &stored_kv), e);
        EXPECT_EQ(reports::joined(), "");
        EXPECT_EQ(adb_destroy(db), ADB_OK);
    }
    EXPECT_EQ(fake_tracker::live_total(), live);
}

// ---- Entries ---------------------------------------------------------------

class Entries : public Store {};

TEST_F(Entries, RealAndDummyEntriesInEveryIndex)
{
    for (uint32_t flags : {ADB_TREE, ADB_HASHTABLE, ADB_TREE | ADB_HASHTABLE}) {
        std::vector<adb_ast_type_node_t> store;
        // The type is associated with itself, which gives each entry exactly one forward and one
        // backward tree to look at.
        adb_sub_cont_t *sc = make_first({fx::desc(1, flags, fx::ast_list(store, {1}))});
        ASSERT_NE(sc, nullptr);
        uint32_t k_real = 40, k_dummy = 30, k_absent = 50;
        int d_real = 0, d_dummy = 0;
        adb_key_val_t real = fx::kv(1, &k_real), dummy = fx::kv(1, &k_dummy), absent = fx::kv(1, &k_absent);

        adb_data_t *e_real = nullptr, *e_dummy = nullptr;
        ASSERT_EQ(adb_cont_insert(sc, &real, &d_real, 1, &e_real), ADB_OK);
        ASSERT_EQ(adb_cont_insert(sc, &dummy, &d_dummy, 0, &e_dummy), ADB_OK);
        ASSERT_NE(e_real, nullptr);
        ASSERT_NE(e_dummy, nullptr);
        // The size counts dummies and the real size does not. The tree's own count follows the
        // first of these, since dummies are indexed like real entries.
        EXPECT_EQ(adb_cont_get_size(sc), 2u) << flags;
        EXPECT_EQ(adb_cont_get_real_size(sc), 1u);
        EXPECT_EQ(sc->real_count, 1u);
        if (sc->tree) {
            EXPECT_EQ(sc->tree->count, 2u);
        }

        EXPECT_EQ(e_real->is_real, 1u);
        EXPECT_EQ(e_dummy->is_real, 0u);
        EXPECT_EQ(e_dummy->user_data, &d_dummy);  // kept even for a dummy
        EXPECT_EQ(e_real->sub_cont, sc);
        EXPECT_NE(e_real->key, &k_real);  // an own copy
        EXPECT_EQ(e_real->num_fwd_trees, 1u);
        EXPECT_EQ(e_real->num_bwd_trees, 1u);
        ASSERT_NE(e_real->fwd_trees, nullptr);
        ASSERT_NE(e_real->bwd_trees, nullptr);
        // Each association tree carries its entry as its parameter, which is the way back from a
        // tree to the entry that owns it.
        EXPECT_EQ(e_real->fwd_trees[0]->param, e_real);
        EXPECT_EQ(e_real->bwd_trees[0]->param, e_real);

        k_real = 41;  // the caller's buffer is not the stored key
        uint32_t again = 40;
        adb_key_val_t real_again = fx::kv(1, &again);
        EXPECT_EQ(adb_cont_find_data(sc, &real_again), e_real);
        EXPECT_EQ(adb_cont_find_data(sc, &dummy), e_dummy);
        EXPECT_EQ(adb_cont_find_data(sc, &absent), nullptr);

        // `out` starts with an address that is no entry's data, so a failed lookup that wrote to
        // it would show. A dummy counts as not found even though it holds user data, and the
        // caller's pointer stays as it was.
        void *out = &k_absent;
        EXPECT_EQ(adb_cont_find_user_data(sc, &dummy, &out), ADB_ERR_NOT_FOUND);
        EXPECT_EQ(out, &k_absent);
        EXPECT_EQ(adb_cont_find_user_data(sc, &absent, &out), ADB_ERR_NOT_FOUND);
        EXPECT_EQ(out, &k_absent);
        EXPECT_EQ(adb_cont_find_user_data(sc, &real_again, &out), ADB_OK);
        EXPECT_EQ(out, &d_real);
        EXPECT_EQ(reports::joined(), "");
        // Each pass builds a new database, so this one has to go first. Clearing db_ keeps the
        // fixture from destroying it a second time.
        EXPECT_EQ(adb_destroy(db_), ADB_OK);
        db_ = nullptr;
    }
}

// The key copy holds the bytes given and at least the type's key_len, zero
// past the bytes given, so hashes and comparisons reading key_len bytes stay
// inside it; the entry's key_len is always the type's.
TEST_F(Entries, KeyCopyHasRoomForTheTypesKeyLength)
{
    adb_sub_cont_t *sc = make_first({fx::desc(1, ADB_HASHTABLE | ADB_TREE)});
    ASSERT_NE(sc, nullptr);
    long keys = fake_tracker::live(ADB_MEM_adb_key_val_t);

    const uint8_t short_key[2] = {0xab, 0xcd};
    adb_key_val_t shorter{1, 2, short_key};
    adb_data_t *e = nullptr;
    ASSERT_EQ(adb_cont_insert(sc, &shorter, nullptr, 1, &e), ADB_OK);
    EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_val_t), keys + 1);
    // The 2-byte key needs a copy with room for 4 bytes: (4 + 8) & ~3 is 12. Room for the given 2
    // bytes alone would be (2 + 8) & ~3, which is 8, and would fail here.
    EXPECT_GE(fake_tracker::last_size(), (4u + 8u) & ~3u);  // the key copy is the last block
    EXPECT_EQ(e->key_len, 4u);
    const uint8_t want_short[4] = {0xab, 0xcd, 0, 0};
    EXPECT_EQ(std::memcmp(e->key, want_short, 4), 0);
    uint32_t padded = 0;
    // The bytes are copied into the integer instead of being written as a number, so the lookup
    // key has the same bytes as the stored one on machines of either byte order.
    std::memcpy(&padded, want_short, 4);
    adb_key_val_t whole = fx::kv(1, &padded);
    EXPECT_EQ(adb_cont_find_data(sc, &whole), e);

    const uint8_t long_key[8] = {1, 0, 0, 0, 5, 6, 7, 8};
    adb_key_val_t longer{1, 8, long_key};
    ASSERT_EQ(adb_cont_insert(sc, &longer, nullptr, 1, &e), ADB_OK);
    EXPECT_EQ(fake_tracker::last_size(), (8u + 8u) & ~3u);
    EXPECT_EQ(e->key_len, 4u);
    // All 8 bytes are kept although the entry's key_len says 4. That field therefore tells how
    // much of a key counts, not how large the copy is.
    EXPECT_EQ(std::memcmp(e->key, long_key, 8), 0);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Entries, FirstOfATreeIsTheSmallestRealKey)
{
    adb_sub_cont_t *sc = make_first({fx::desc(1, ADB_TREE)});
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(adb_cont_get_first(sc), nullptr);
    adb_data_t *e = nullptr;
    // A tree holding nothing but dummies has no first entry, the same answer as for an empty one.
    for (uint32_t k : {5u, 1u, 2u, 9u}) {  // dummies, two of them below every real key
        adb_key_val_t key = fx::kv(1, &k);
        ASSERT_EQ(adb_cont_insert(sc, &key, nullptr, 0, &e), ADB_OK);
    }
    EXPECT_EQ(adb_cont_get_first(sc), nullptr);
    adb_data_t *smallest = nullptr;
    // The real keys go in as 7, 3, 8, so the answer 3 is neither the first nor the last inserted.
    // The search also has to step over the dummies 1 and 2, which sort before it.
    for (uint32_t k : {7u, 3u, 8u}) {
        adb_key_val_t key = fx::kv(1, &k);
        ASSERT_EQ(adb_cont_insert(sc, &key, nullptr, 1, &e), ADB_OK);
        if (k == 3)
            smallest = e;
    }
    EXPECT_EQ(adb_cont_get_first(sc), smallest);
    EXPECT_EQ(reports::joined(), "");
}

void first_real_in_visit_order(void *, void *value, void *out)
{
    // The iteration visits the whole table and cannot be stopped from here, so the callback keeps
    // the first match and ignores the later ones. The table's values are the entries themselves.
    auto *first = static_cast<adb_data_t **>(out);
    if (!*first && static_cast<adb_data_t *>(value)->is_real)
        *first = static_cast<adb_data_t *>(value);
}
void first_visited(void *, void *value, void *out)
{
    auto *first = static_cast<adb_data_t **>(out);
    if (!*first)
        *first = static_cast<adb_data_t *>(value);
}

TEST_F(Entries, FirstWithAHashTableFollowsHashOrder)
{
    adb_sub_cont_t *sc = make_first({fx::desc(1, ADB_HASHTABLE | ADB_TREE)});
    ASSERT_NE(sc, nullptr);
    adb_data_t *e = nullptr;
    // Twelve dummies and then twelve real keys go in. With the dummies alone, both ways of asking
    // for a first entry must give null.
    for (uint32_t k = 1; k <= 23; k += 2) {  // odd keys: dummies
        adb_key_val_t key = fx::kv(1, &k);
        ASSERT_EQ(adb_cont_insert(sc, &key, nullptr, 0, &e), ADB_OK);
    }
    EXPECT_EQ(adb_cont_get_first(sc), nullptr);
    EXPECT_EQ(g_hash_get_first_hash_node(sc->hash_table), nullptr);
    for (uint32_t k = 2; k <= 24; k += 2) {  // even keys: real
        adb_key_val_t key = fx::kv(1, &k);
        ASSERT_EQ(adb_cont_insert(sc, &key, nullptr, 1, &e), ADB_OK);
    }
    adb_data_t *want = nullptr, *visited = nullptr;
    // The expected entry comes from GLib's own iteration, not from a fixed key, so the test does
    // not depend on how GLib places the keys. The table must not change between here and the
    // comparison.
    hash_foreach(sc->hash_table, first_real_in_visit_order, &want);
    hash_foreach(sc->hash_table, first_visited, &visited);
    ASSERT_NE(want, nullptr);
    // These two checks guard the test itself. Key 2 is the smallest real key, so if it also came
    // first in hash order, a search through the tree would pass as well. If a real entry were
    // visited first, skipping dummies would go untested.
    ASSERT_NE(fx::u32_at(want->key), 2u) << "keys chosen so that hash order differs from key order";
    ASSERT_FALSE(visited->is_real) << "keys chosen so that a dummy is visited first";
    EXPECT_EQ(adb_cont_get_first(sc), want);
    EXPECT_EQ(g_hash_get_first_hash_node(sc->hash_table), want);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Entries, NullArgumentsAreReported)
{
    adb_sub_cont_t *sc = make_first({fx::desc(1, ADB_TREE)});
    ASSERT_NE(sc, nullptr);
    // The other argument of each call is valid where there is one, so the null is the only cause
    // of the refusal. The database stays intact for the fixture to destroy.
    EXPECT_EQ(g_hash_get_first_hash_node(nullptr), nullptr);
    EXPECT_EQ(adb_destroy_sub_cont(nullptr, sc), ADB_ERR_INVALID);
    EXPECT_EQ(adb_destroy_sub_cont(db_, nullptr), ADB_ERR_INVALID);
    EXPECT_EQ(reports::all(), (Reports{"g_hash_get_first_hash_node: invalid argument!\n",
                                       "adb_destroy_sub_cont: invalid argument!\n",
                                       "adb_destroy_sub_cont: invalid argument!\n"}));
}

// Entries with association trees, real and dummy, go exactly once whatever
// the indexes (the tracker aborts on a second release).
TEST_F(Entries, DestroyingASubContainerReleasesEachEntryOnce)
{
    for (uint32_t flags : {ADB_TREE, ADB_HASHTABLE, ADB_TREE | ADB_HASHTABLE}) {
        long live = fake_tracker::live_total();
        std::vector<adb_ast_type_node_t> store;
        adb_key_type_t d = fx::desc(1, flags, fx::ast_list(store, {1}));
        adb_t *db = adb_new(1, &d);
        ASSERT_NE(db, nullptr);
        adb_sub_cont_t *sc = &db->sub_cont[0];
        adb_data_t *e = nullptr;
        for (uint32_t k = 1; k <= 6; k++) {
            adb_key_val_t key = fx::kv(1, &k);
            // k % 2 makes 1, 3 and 5 real and 2, 4 and 6 dummies.
            ASSERT_EQ(adb_cont_insert(sc, &key, nullptr, k % 2, &e), ADB_OK);
        }
        EXPECT_GT(fake_tracker::live(ADB_MEM_adb_data_t), 0);
        // Releases the entries, the indexes and the two type arrays, and sets the array pointers
        // to null. The sub-container itself is part of the database block and remains readable
        // until that is released.
        EXPECT_EQ(adb_destroy_sub_cont(db, sc), ADB_OK);
        EXPECT_EQ(sc->fwd_types, nullptr);
        EXPECT_EQ(sc->bwd_types, nullptr);
        // The only sub-container is already emptied, so the block is released directly instead of
        // through adb_destroy. It is the last one held, and the total returns to its starting
        // value.
        mtrack_free(db);
        EXPECT_EQ(fake_tracker::live_total(), live) << flags;
        EXPECT_EQ(reports::joined(), "");
    }
}

// Destroy releases the entries after the indexes, passing them through a
// pipeline a few dozen deep: at every size around its stages, with every
// index kind, dummies, self associations and associations across types
// still held, every block of every memory type and of the tree layer goes,
// without a callback call or a report.
TEST_F(Entries, DestroyReleasesEveryBlockAtEverySize)
{
    // Static, because the callbacks below must be plain function pointers and so cannot capture a
    // local variable.
    static long callbacks = 0;
    auto counted = [](adb_key_type_t d) {
        d.comp_func = [](const void *a, const void *b) {
            callbacks++;
            return fx::u32_comp(a, b);
        };
        d.equal_func = [](const void *a, const void *b) {
            callbacks++;
            return fx::u32_equal(a, b);
        };
        d.hash_func = [](const void *key) {
            callbacks++;
            return fx::u32_at(key);
        };
        return d;
    };
    for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 24u, 25u, 32u, 33u, 100u, 1000u}) {
        SCOPED_TRACE(n);
        // One element more than ADB_MEM_MAX, because that value is itself a valid type and the
        // loops include it.
        long before[ADB_MEM_MAX + 1];
        for (uint32_t t = 0; t <= ADB_MEM_MAX; t++)
            before[t] = fake_tracker::live(t);
        const long trees = fake_tracker::tree_live();
        std::vector<adb_ast_type_node_t> l1, l2, l3;
        // 1: hash only -> {2}; 2: tree only -> {1, 2}; 3: both -> {3}.
        std::vector<adb_key_type_t> descs = {counted(fx::desc(1, ADB_HASHTABLE, fx::ast_list(l1, {2}))),
                                             counted(fx::desc(2, ADB_TREE, fx::ast_list(l2, {1, 2}))),
                                             counted(fx::desc(3, ADB_HASHTABLE | ADB_TREE, fx::ast_list(l3, {3})))};
        adb_t *db = adb_new(3, descs.data());
        ASSERT_NE(db, nullptr);
        for (uint32_t k = 0; k < n; k++) {
            for (uint32_t type : {1u, 2u, 3u})
                ASSERT_EQ(fx::insert(db, type, k, &callbacks), ADB_OK);
            // For n = 8, key 3 is associated with 21 % 8 = 5, which is not inserted yet and so
            // starts as a dummy that becomes real later. For n = 7 the remainder is 0 for each
            // key, so they all point at key 0. With n = 0 the loop body does not run and there is
            // no division by zero.
            uint32_t next = k + 1, self = k, other = k * 7 % n;
            // k + 1 of type 2 is a dummy until it is inserted (never, for the last).
            ASSERT_EQ(fx::associate(db, 1, k, fx::key_vals{{2, &next}}), ADB_OK);
            // Type 2 points back at type 1 and at its own entry, so the associations form cycles
            // across types and within an entry. Destroying must not follow them in a way that
            // releases something twice.
            ASSERT_EQ(fx::associate(db, 2, k, fx::key_vals{{1, &self}, {2, &self}}), ADB_OK);
            ASSERT_EQ(fx::associate(db, 3, k, fx::key_vals{{3, &other}}), ADB_OK);
        }
        if (n) {
            // Without association records the comparison after the destroy would prove little, so
            // their presence is checked first.
            EXPECT_GT(fake_tracker::live(ADB_MEM_adb_ast_data_t), before[ADB_MEM_adb_ast_data_t]);
        }
        // Building the database calls the callbacks many times. From here on the count covers the
        // destroy alone, which must release the entries without looking up or comparing a key.
        callbacks = 0;
        reports::clear();
        EXPECT_EQ(adb_destroy(db), ADB_OK);
        EXPECT_EQ(callbacks, 0);
        for (uint32_t t = 0; t <= ADB_MEM_MAX; t++)
            EXPECT_EQ(fake_tracker::live(t), before[t]) << "memory type " << t;
        // Tree blocks have their own counter, so the loop over the memory types does not cover
        // them.
        EXPECT_EQ(fake_tracker::tree_live(), trees);
        EXPECT_EQ(reports::joined(), "");
    }
}

// ---- Memory types -----------------------------------------------------------

class MemoryTypes : public Store {};

TEST_F(MemoryTypes, BlocksAreAccountedUnderTheirTypes)
{
    std::vector<adb_ast_type_node_t> a_list;
    // Type 1: forward {2, 1} and backward {1}; type 2: backward only; type 3: none.
    long before[ADB_MEM_MAX + 1];
    for (uint32_t t = 0; t <= ADB_MEM_MAX; t++)
        before[t] = fake_tracker::live(t);
    long total_before = fake_tracker::live_total();
    ASSERT_NE(make_first({fx::desc(1, ADB_HASHTABLE | ADB_TREE, fx::ast_list(a_list, {2, 1})), fx::desc(2, ADB_TREE),
                    fx::desc(3, ADB_HASHTABLE)}),
              nullptr);
    // Change since the start of the test, so blocks held before it do not matter.
    auto delta = [&](uint32_t t) { return fake_tracker::live(t) - before[t]; };
    EXPECT_EQ(delta(ADB_MEM_adb_t), 1);
    EXPECT_EQ(delta(ADB_MEM_adb_key_type_t), 6);
    EXPECT_EQ(fake_tracker::live_total(), total_before + 7);

    // `trees` counts the arrays of tree pointers, one per direction in use, and not the trees in
    // them. Type 1 has two forward types and one backward type, which makes 2 arrays and not 3.
    struct {
        uint32_t type;
        long trees;
    } cases[] = {{1, 2}, {2, 1}, {3, 0}};
    for (auto c : cases) {
        long data = delta(ADB_MEM_adb_data_t), keys = delta(ADB_MEM_adb_key_val_t), trees = delta(ADB_MEM_adb_tree_t);
        long total = fake_tracker::live_total();
        uint32_t k = 1;
        adb_key_val_t key = fx::kv(c.type, &k);
        adb_data_t *e = nullptr;
        ASSERT_EQ(adb_cont_insert(adb_find_sub_cont(db_, c.type), &key, nullptr, 1, &e), ADB_OK);
        EXPECT_EQ(delta(ADB_MEM_adb_data_t), data + 1) << c.type;
        EXPECT_EQ(delta(ADB_MEM_adb_key_val_t), keys + 1) << c.type;
        EXPECT_EQ(delta(ADB_MEM_adb_tree_t), trees + c.trees) << c.type;
        // Entry and key copy are the 2. An insert thus adds 4 tracked blocks for type 1, 3 for
        // type 2 and 2 for type 3.
        EXPECT_EQ(fake_tracker::live_total(), total + 2 + c.trees) << c.type;
        EXPECT_EQ(e->fwd_trees != nullptr, c.type == 1);
        EXPECT_EQ(e->bwd_trees != nullptr, c.type != 3);
    }
    EXPECT_EQ(reports::joined(), "");
}

// ---- Allocation failures ------------------------------------------------------

class AllocationFailure : public fx::NoLeaks {};

// Block, then per sub-container its forward and backward type arrays.
TEST_F(AllocationFailure, EachAllocationOfConstruction)
{
    std::vector<adb_ast_type_node_t> l1, l2;
    adb_key_type_t descs[3] = {fx::desc(1, ADB_HASHTABLE | ADB_TREE, fx::ast_list(l1, {2, 3})),
                               fx::desc(2, ADB_TREE, fx::ast_list(l2, {1})), fx::desc(3, ADB_HASHTABLE)};
    long live = fake_tracker::live_total();
    // The callback runs again and again with the n-th allocation failing, and returns whether the
    // construction worked. A run in which no failure was injected has got past the last
    // allocation.
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_t *db = adb_new(3, descs);
        if (fake_tracker::injected() == 0) {
            EXPECT_EQ(reports::joined(), "");
            // Types 2 and 3 are each named once by type 1, so one backward slot each shows that
            // the association tables were filled too.
            bool ok = db && db->sub_cont[1].num_bwd_types == 1 && db->sub_cont[2].num_bwd_types == 1;
            if (db)
                adb_destroy(db);
            return ok;
        }
        EXPECT_EQ(db, nullptr) << n;
        Reports r = reports::all();
        EXPECT_EQ(r.size(), 2u) << n;
        if (r.size() == 2) {
            // The first allocation holds the database and its three sub-containers in one block.
            // The later ones are type arrays with room for all 3 types, 12 bytes each, whatever
            // the length of the lists.
            expect_malloc_failure(r[0], n == 1 ? sizeof(adb_t) + 3 * sizeof(adb_sub_cont_t) : 3 * sizeof(uint32_t));
            EXPECT_EQ(r[1], n == 1 ? "adb_alloc_init_adb: no memory\n" : "adb_init_ast: no memory\n") << n;
        }
        EXPECT_EQ(fake_tracker::live_total(), live) << n;
        return db != nullptr;
    });
    // One block plus two arrays for each of three types: 1 + 3 * 2 = 7.
    EXPECT_EQ(failed, 7);
    EXPECT_EQ(fake_tracker::live_total(), live);
}

// Entry, key copy, forward tree array, backward tree array: each failure
// leaves the sub-container as it was, through both entry points.
TEST_F(AllocationFailure, EachAllocationOfAnInsert)
{
    std::vector<adb_ast_type_node_t> l1;
    adb_key_type_t descs[2] = {fx::desc(1, ADB_HASHTABLE | ADB_TREE, fx::ast_list(l1, {2, 1})),
                               fx::desc(2, ADB_TREE)};
    adb_t *db = adb_new(2, descs);
    ASSERT_NE(db, nullptr);
    adb_sub_cont_t *sc = &db->sub_cont[0];
    uint32_t k0 = 3, k = 4;
    // Key 3 is stored beforehand, so each failed insert of key 4 can be checked against a
    // container that is not empty: its counts must stay at 1.
    adb_key_val_t held = fx::kv(1, &k0), key = fx::kv(1, &k);
    adb_data_t *e = nullptr;
    ASSERT_EQ(adb_cont_insert(sc, &held, nullptr, 1, &e), ADB_OK);
    // In the order of allocation. Type 1 names two types, hence two forward pointers, and only
    // type 1 names it, hence one backward pointer.
    const uint64_t sizes[] = {sizeof(adb_data_t), 4, 2 * sizeof(avl_tree_t *), 1 * sizeof(avl_tree_t *)};

    for (bool through_api : {false, true}) {
        long live = fake_tracker::live_total();
        int data = 0;
        long failed = for_each_allocation_failure([&](long n) {
            reports::clear();
            // Starts as a non-null pointer that is no entry, so finding null after a failure
            // proves that adb_cont_insert cleared it. The adb_insert path does not hand out the
            // entry, so the check is left out there.
            adb_data_t *out = reinterpret_cast<adb_data_t *>(&data);
            int rc = through_api ? adb_insert(db, &key, &data) : adb_cont_insert(sc, &key, &data, 1, &out);
            if (fake_tracker::injected() == 0) {
                EXPECT_EQ(reports::joined(), "");
                return rc == ADB_OK && adb_cont_get_size(sc) == 2 && sc->real_count == 2 && sc->tree->count == 2;
            }
            EXPECT_EQ(rc, ADB_ERR_NOMEM) << n;
            if (!through_api) {
                EXPECT_EQ(out, nullptr) << n;
            }
            Reports r = reports::all();
            EXPECT_EQ(r.size(), 3u) << n;
            // The bound on n keeps `sizes` from being read past its end if an insert ever made
            // more than four allocations. The count after the sweep would then fail instead.
            if (r.size() == 3 && n <= 4) {
                expect_malloc_failure(r[0], sizes[n - 1]);
                EXPECT_EQ(r[1], "adb_alloc_data: no memory\n") << n;
                EXPECT_EQ(r[2], "adb_cont_insert: Can't allocate data\n") << n;
            }
            EXPECT_EQ(fake_tracker::live_total(), live) << n;
            // The entry must be absent from the tree, the hash table and the real count alike. A
            // failure that left it in one of them would make later lookups disagree with the
            // counts.
            EXPECT_EQ(adb_cont_get_size(sc), 1u) << n;
            EXPECT_EQ(sc->tree->count, 1u) << n;
            EXPECT_EQ(sc->real_count, 1u) << n;
            EXPECT_EQ(adb_cont_find_data(sc, &key), nullptr) << n;
            return rc == ADB_OK;
        });
        EXPECT_EQ(failed, 4) << through_api;
        void *gone = nullptr;
        // The last run of the sweep inserted key 4. Removing it puts the container back to key 3
        // alone, which the second pass relies on for its counts of 1 and 2.
        EXPECT_EQ(adb_remove(db, &key, &gone, 1), ADB_OK);
    }
    EXPECT_EQ(adb_destroy(db), ADB_OK);
}

}  // namespace
