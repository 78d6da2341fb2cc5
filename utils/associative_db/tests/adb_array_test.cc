// Array export and import: a sub-container's real entries as one array or as
// chunks, whole-database sets, chunk tables, the import of both with each
// element's outcome, and what allocation failures leave behind.
#include "fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;
using keys = std::vector<uint32_t>;

constexpr uint32_t kH = 1;  // hash table only; associates to kT
constexpr uint32_t kT = 2;  // tree only; associates to kB
constexpr uint32_t kB = 3;  // both indexes; associates to kH
// The databases built in these tests have no descriptor for this type, so a lookup of it ends in a
// "Wrong type 99" report.
constexpr uint32_t kNoType = 99;
constexpr uint32_t kUntouched = 77;  // a status no import writes

using fx::u32_at;

// Trusts num_elems and does not look at elems first, so a record with a count but NULL elements
// must not come here; statuses() and set_statuses() do allow for such a record.
keys keys_of(const adb_array_t &rec)
{
    keys out;
    for (uint32_t k = 0; k < rec.num_elems; k++)
        out.push_back(u32_at(rec.elems[k].key));
    return out;
}

// (type, num_elems) of each record.
std::vector<std::pair<uint32_t, uint32_t>> shape(const adb_array_t *recs, uint32_t n)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t r = 0; r < n; r++)
        out.emplace_back(recs[r].type, recs[r].num_elems);
    return out;
}

// The statuses of every element of n records, in order.
std::vector<uint32_t> statuses(const adb_array_t *recs, uint32_t n)
{
    std::vector<uint32_t> out;
    // The test of elems makes a record with a count but no elements, as a failed export leaves
    // behind, add nothing instead of being read through NULL.
    for (uint32_t r = 0; r < n; r++)
        for (uint32_t k = 0; k < recs[r].num_elems && recs[r].elems; k++)
            out.push_back(recs[r].elems[k].status);
    return out;
}

// Run before an import so that a status still equal to the given value afterwards marks an element
// the import did not reach. Export leaves 0 in the statuses, which is also what a successful
// import writes, so without this step the two could not be told apart.
void set_statuses(adb_array_t *recs, uint32_t n, uint32_t status)
{
    for (uint32_t r = 0; r < n; r++)
        for (uint32_t k = 0; k < recs[r].num_elems && recs[r].elems; k++)
            recs[r].elems[k].status = status;
}

// The state required of the unused room behind the elements of a part-filled chunk, and of a
// record that a fill did not need.
bool all_zero(const adb_key_n_val_t &el)
{
    return el.key == nullptr && el.user_data == nullptr && el.status == 0;
}

// Records a caller builds by hand, with element storage of its own.
struct hand_records {
    // The records hold raw pointers into the vectors of elems and own nothing themselves, so they
    // are valid only while this object lives. A copy of the object would have records that still
    // point into the original's storage.
    std::vector<adb_array_t> recs;
    // A deque does not relocate its elements when it grows at the end, so the pointers in earlier
    // records stay good while further records are added.
    std::deque<std::vector<adb_key_n_val_t>> elems;

    // The vector is moved to its final place before the record takes size and address from it. An
    // empty vector gives a count of 0 and a data() pointer that may or may not be NULL; a test
    // that needs NULL must set it itself.
    void add(uint32_t type, std::vector<adb_key_n_val_t> els)
    {
        elems.push_back(std::move(els));
        recs.push_back(adb_array_t{type, static_cast<uint32_t>(elems.back().size()), elems.back().data(), 0});
    }
    uint32_t size() const { return static_cast<uint32_t>(recs.size()); }
};

// A database of the three types kH, kT, kB, fresh databases built from the
// same descriptors, and keys and data that outlive them.
class ArrayDb : public fx::DbFixture {
 protected:
    // Destroys what is still listed in others_. A test that destroys such a database earlier has
    // to go through drop(), which takes it off the list; otherwise it would be destroyed a second
    // time here.
    void TearDown() override
    {
        for (adb_t *d : others_)
            EXPECT_EQ(adb_destroy(d), ADB_OK);
        others_.clear();
        fx::DbFixture::TearDown();
    }

    void make_three()
    {
        // The order of the descriptors is the order of the records in an export: kH, kT, kB. The
        // associations form a ring, so a real entry of one type can leave dummies in the next one,
        // and the three types cover the three index kinds.
        make({fx::desc(kH, ADB_HASHTABLE, fx::ast_list(h_ast_, {kT})), fx::desc(kT, ADB_TREE, fx::ast_list(t_ast_, {kB})),
              fx::desc(kB, ADB_HASHTABLE | ADB_TREE, fx::ast_list(b_ast_, {kH}))});
    }
    // An empty database with db_'s descriptors, destroyed at the end.
    adb_t *fresh()
    {
        // Uses the descriptors that the last make() left in descs_, so the test's own database has
        // to be made first.
        adb_t *d = adb_new(static_cast<uint32_t>(descs_.size()), descs_.data());
        EXPECT_NE(d, nullptr);
        others_.push_back(d);
        // Tests compare the whole report log, so the log starts empty for the new database. A
        // caller that goes on to fill it clears the log again, as target() does.
        reports::clear();
        return d;
    }
    // For a database that must be gone before the test ends, such as one made inside a loop that
    // counts live blocks. It leaves others_ first, so TearDown() does not meet it again.
    void drop(adb_t *d)
    {
        for (size_t i = 0; i < others_.size(); i++)
            if (others_[i] == d)
                others_.erase(others_.begin() + static_cast<long>(i));
        EXPECT_EQ(adb_destroy(d), ADB_OK);
    }

    // The data stored under (type, k) by put().
    void *D(uint32_t type, uint32_t k) { return &data_[(type * 64 + k) % 512]; }

    // A NULL db means db_. The keys must not be real yet, as adb_insert() would then not return
    // ADB_OK. A failed ASSERT ends only this helper: the calling test goes on, with the remaining
    // keys not inserted.
    void put(uint32_t type, std::initializer_list<uint32_t> ks, adb_t *db = nullptr)
    {
        for (uint32_t k : ks) {
            adb_key_val_t kv = fx::kv(type, K(k));
            ASSERT_EQ(adb_insert(db ? db : db_, &kv, D(type, k)), ADB_OK);
        }
    }
    // Associates the real (type, k) with keys of to_type; missing ones become dummies.
    void link(uint32_t type, uint32_t k, uint32_t to_type, std::initializer_list<uint32_t> to, adb_t *db = nullptr)
    {
        // One call per target, each with a target list of a single key. The source entry must
        // exist before, so tests call put() for it first.
        for (uint32_t t : to) {
            fx::key_vals targets{{to_type, K(t)}};
            adb_key_val_t kv = fx::kv(type, K(k));
            ASSERT_EQ(adb_associate(db ? db : db_, &kv, targets.get()), ADB_OK);
        }
    }
    // A dummy entry without associations, made with the building block.
    void dummy(uint32_t type, uint32_t k, adb_t *db = nullptr)
    {
        // Goes to the sub-container directly. adb_associate() also leaves dummies, but as targets
        // of a source entry and with an association; here the NULL data alone makes the entry a
        // dummy.
        adb_key_val_t kv = fx::kv(type, K(k));
        adb_data_t *e = nullptr;
        ASSERT_EQ(adb_cont_insert(adb_find_sub_cont(db ? db : db_, type), &kv, nullptr, 0, &e), ADB_OK);
    }
    adb_sub_cont_t *sc(uint32_t type) { return adb_find_sub_cont(db_, type); }

    // adb_find of (type, k): its status, and the data when found.
    std::pair<int, void *> found(adb_t *db, uint32_t type, uint32_t k)
    {
        // The data starts as NULL so that two lookups that find nothing compare equal. The round
        // trip test needs this: a dummy in the source and a key absent from the copy have to give
        // the same pair.
        void *out = nullptr;
        int rc = fx::find(db, type, k, &out);
        return {rc, out};
    }
    // Key-order walk of a tree-indexed type: (key, data) of each entry met.
    std::vector<std::pair<uint32_t, void *>> walk(adb_t *db, uint32_t type)
    {
        // Dummies are on the walk too, with NULL data. Callers that want real entries only have to
        // filter on the data, as the round trip test does.
        std::vector<std::pair<uint32_t, void *>> out;
        const void *k = nullptr;
        void *d = nullptr;
        // The current key is the position handed in and also the variable that receives the next
        // key. The walk ends at the first status other than ADB_OK, so an error looks like the end
        // of the entries.
        for (int rc = adb_fwd_itr_get_first(db, type, &k, &d); rc == ADB_OK;
             rc = adb_fwd_itr_get_next(db, type, k, &k, &d))
            out.emplace_back(u32_at(k), d);
        return out;
    }

    // Source of the export tests: kH holds 1, 2, 3 and dummy 9; kT only
    // dummies 5, 6; kB holds 10, 11.
    void make_populated()
    {
        make_three();
        put(kH, {1, 2, 3});
        put(kB, {10, 11});
        // The links come after the puts because their sources must be real. The result is 8
        // entries of which 5 are real: kH has 3 and the dummy 9, kT has two dummies, kB has 2. The
        // size checks of the import tests rest on these counts.
        link(kH, 1, kT, {5, 6});
        link(kB, 10, kH, {1, 9});
        // The exports that follow are checked for an empty report log, so anything logged during
        // the setup is dropped.
        reports::clear();
    }

    // Storage for the association lists named in the descriptors. It belongs to the fixture and
    // not to make_three(), so it is still there when fresh() uses the descriptors again.
    std::vector<adb_ast_type_node_t> h_ast_, t_ast_, b_ast_;
    // Databases that fresh() made and drop() has not destroyed yet.
    std::vector<adb_t *> others_;
    // Only the addresses count; the values are not read. D() picks slot type * 64 + k, so D(kH, 5)
    // is slot 69 and D(kT, 0) is slot 128. Slots are distinct for keys below 64 and types below 8;
    // a larger key runs into the next type, as D(kH, 64) is D(kT, 0) again. The address is not
    // NULL, which sets real entries apart from dummies.
    int data_[512] = {};
};

// ---- Flattening one sub-container -----------------------------------------

// The steps of flattening a type kH of the given index kind: five real
// entries 1..5 and two dummies 6, 7 (targets of kT's 100).
class Flatten : public ArrayDb {
 protected:
    void build(uint32_t flags)
    {
        make({fx::desc(kH, flags), fx::desc(kT, ADB_TREE, fx::ast_list(t_ast_, {kH}))});
        // The keys go in out of order, so ascending keys in the copy of a tree-only type come from
        // the index and not from the order of insertion.
        put(kH, {4, 1, 5, 3, 2});
        put(kT, {100});
        link(kT, 100, kH, {6, 7});  // two dummies among the real entries
        // Five real entries and two dummies. Were the dummies missing, the later checks that they
        // are left out would pass without testing anything.
        ASSERT_EQ(adb_get_type_size(db_, kH), 7u);
    }

    // The whole copy: the real entries only, each key the entry's own, in key
    // order for a tree-only type. Returns the copy's key order.
    keys check_whole(uint32_t flags)
    {
        adb_array_t whole = {};
        EXPECT_EQ(adb_sub_cont_to_array(&whole, sc(kH)), ADB_OK);
        EXPECT_EQ(whole.type, kH);
        EXPECT_EQ(whole.num_elems, 5u);
        // A whole copy counts its elements in num_filled as well; the chunk fill leaves that field
        // at 0, as check_chunks() shows.
        EXPECT_EQ(whole.num_filled, 5u);
        keys order = keys_of(whole);
        // With a hash table the order of the entries is not fixed, so the content is compared
        // sorted, and the order as found is kept for check_chunks().
        keys sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (keys{1, 2, 3, 4, 5})) << "no dummy key";
        if (!(flags & ADB_HASHTABLE)) {
            EXPECT_EQ(order, sorted) << "a tree-only type in key order";
        }
        // The keys are the entries' own: the pointer that first-entry hands out.
        adb_key_val_t first = {};
        void *first_data = adb_first(db_, kH, &first);
        // Compares pointers, not key bytes. The array borrows its keys from the database, so they
        // can be read only as long as the entries exist.
        EXPECT_EQ(whole.elems[0].key, first.key);
        EXPECT_EQ(whole.elems[0].user_data, first_data);
        for (uint32_t k = 0; k < 5; k++) {
            EXPECT_EQ(whole.elems[k].user_data, D(kH, order[k]));
            EXPECT_EQ(whole.elems[k].status, 0u);
        }
        if (flags == ADB_TREE) {
            // Every key is the pointer the ordered walk hands out.
            uint32_t at = 0;
            const void *k = nullptr;
            void *d = nullptr;
            // The real keys 1 to 5 come before the dummies 6 and 7, so the limit on at ends the
            // walk before it reaches them, and it also keeps the index inside the array. The test
            // of d would skip a dummy met earlier.
            for (int rc = adb_fwd_itr_get_first(db_, kH, &k, &d); rc == ADB_OK && at < 5;
                 rc = adb_fwd_itr_get_next(db_, kH, k, &k, &d))
                if (d) {
                    EXPECT_EQ(whole.elems[at++].key, k);
                }
            EXPECT_EQ(at, 5u);
        }
        // The element array alone is the caller's to free. The keys and data it points to remain
        // with the database and the fixture.
        mtrack_free(whole.elems);
        return order;
    }

    // Chunks: a run of records with room for chunk_size elements each, one
    // record more than needed to show it is left alone; together they hold
    // the whole copy's keys in its order.
    void check_chunks(const keys &order)
    {
        struct Case {
            uint32_t chunk_size;
            std::vector<std::pair<uint32_t, uint32_t>> shape;
        };
        // Five entries divided by the chunk size, rounded up. Size 2 gives 2 + 2 + 1, size 10 one
        // part-filled record, size 1 five records. Size 5 is the boundary: a record that is
        // exactly full must not open another.
        const Case cases[] = {
            {2, {{kH, 2}, {kH, 2}, {kH, 1}}},
            {10, {{kH, 5}}},
            {5, {{kH, 5}}},
            {1, {{kH, 1}, {kH, 1}, {kH, 1}, {kH, 1}, {kH, 1}}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.chunk_size);
            const uint32_t n = static_cast<uint32_t>(c.shape.size());
            std::vector<adb_array_t> run(n + 1, adb_array_t{});
            // The fill writes into storage the caller has attached, so each record needs room for
            // chunk_size elements before the call, including the spare one at the end.
            std::vector<std::vector<adb_key_n_val_t>> room(n + 1, std::vector<adb_key_n_val_t>(c.chunk_size));
            for (uint32_t r = 0; r <= n; r++)
                run[r].elems = room[r].data();
            // The result is the number of records used, from which a caller can tell where the
            // next type's chunks begin.
            EXPECT_EQ(adb_sub_cont_fill_array_chunks(sc(kH), run.data(), c.chunk_size), n);
            EXPECT_EQ(shape(run.data(), n), c.shape);
            keys joined;
            for (uint32_t r = 0; r < n; r++) {
                EXPECT_EQ(run[r].num_filled, 0u);
                keys part = keys_of(run[r]);
                joined.insert(joined.end(), part.begin(), part.end());
                // The room starts zeroed, so this shows that the fill does not write past the
                // elements it counts.
                for (uint32_t k = run[r].num_elems; k < c.chunk_size; k++)
                    EXPECT_TRUE(all_zero(run[r].elems[k])) << "chunk " << r << " element " << k;
            }
            EXPECT_EQ(joined, order) << "the order of the whole copy";
            EXPECT_EQ(run[n].type, 0u);
            EXPECT_EQ(run[n].num_elems, 0u);
            EXPECT_TRUE(all_zero(run[n].elems[0]));
        }
    }

    // Four real entries fill exactly two chunks of two.
    void check_exact_chunks()
    {
        // Removes key 5 from the database for good, so this step has to come after the checks that
        // expect five entries.
        adb_key_val_t k5 = fx::kv(kH, K(5));
        void *out = nullptr;
        ASSERT_EQ(adb_remove(db_, &k5, &out, 1), ADB_OK);
        adb_array_t run[3] = {};
        adb_key_n_val_t room[3][2] = {};
        for (int r = 0; r < 3; r++)
            run[r].elems = room[r];
        EXPECT_EQ(adb_sub_cont_fill_array_chunks(sc(kH), run, 2), 2u);
        // The third record stays zero: when the entries run out just as a chunk is full, no empty
        // chunk is counted.
        EXPECT_EQ(shape(run, 3), (std::vector<std::pair<uint32_t, uint32_t>>{{kH, 2}, {kH, 2}, {0, 0}}));
    }
};

TEST_F(Flatten, EachIndexKindGivesItsRealEntriesWholeAndInChunks)
{
    const uint32_t kinds[] = {ADB_HASHTABLE, ADB_TREE, ADB_HASHTABLE | ADB_TREE};
    for (uint32_t flags : kinds) {
        SCOPED_TRACE(flags);
        // A failed ASSERT inside build() returns from build() only. This wrapper ends the test
        // too, which keeps the steps below from running on a half-built database.
        ASSERT_NO_FATAL_FAILURE(build(flags));
        // The inner call runs first: the key order found in the whole copy is what the joined
        // chunks are measured against.
        check_chunks(check_whole(flags));
        check_exact_chunks();
        EXPECT_TRUE(reports::all().empty()) << reports::joined();
        // Each round makes its own database, so this one has to go first. The pointer is cleared
        // so that neither the next round nor the teardown is left with the address of a destroyed
        // database.
        ASSERT_EQ(adb_destroy(db_), ADB_OK);
        db_ = nullptr;
    }
}

TEST_F(Flatten, OnlyDummiesGiveNothingAndTouchNothing)
{
    for (uint32_t flags : {uint32_t(ADB_HASHTABLE), uint32_t(ADB_TREE), uint32_t(ADB_HASHTABLE | ADB_TREE)}) {
        SCOPED_TRACE(flags);
        make({fx::desc(kH, flags)});
        dummy(kH, 1);
        dummy(kH, 2);
        // Taken after the dummies exist, so a later difference can only come from the copy itself.
        const long blocks = fake_tracker::live_total();
        adb_array_t whole = {};
        whole.elems = reinterpret_cast<adb_key_n_val_t *>(&whole);  // must be reset to NULL
        EXPECT_EQ(adb_sub_cont_to_array(&whole, sc(kH)), ADB_OK);
        EXPECT_EQ(whole.type, kH);
        EXPECT_EQ(whole.num_elems, 0u);
        EXPECT_EQ(whole.elems, nullptr);
        EXPECT_EQ(fake_tracker::live_total(), blocks);

        adb_key_n_val_t room[2] = {{K(5), D(kH, 5), kUntouched}, {}};
        // Values other than zero everywhere, so that any write would show, a write of zeros
        // included. The two functions differ here: the whole copy sets type, count and pointer
        // even with nothing to copy, while the chunk fill leaves record and elements as they were.
        adb_array_t chunk = {kNoType, 3, room, 4};
        EXPECT_EQ(adb_sub_cont_fill_array_chunks(sc(kH), &chunk, 2), 0u);
        EXPECT_EQ(chunk.type, kNoType);
        EXPECT_EQ(chunk.num_elems, 3u);
        EXPECT_EQ(chunk.num_filled, 4u);
        EXPECT_EQ(room[0].status, kUntouched);
        EXPECT_EQ(u32_at(room[0].key), 5u);
        ASSERT_EQ(adb_destroy(db_), ADB_OK);
        db_ = nullptr;
    }
}

TEST_F(Flatten, ChunkCountRoundsUpPerTypeAndNeverWraps)
{
    make_three();  // real counts 0, 1 and 5, and dummies that do not count
    put(kT, {1});
    put(kB, {1, 2, 3, 4, 5});
    link(kB, 1, kH, {7, 8});
    // Each type rounds up on its own: size 4 gives 1 for the single entry and 2 for the five,
    // though all six together would fit in 2. Huge sizes must give one chunk per type with
    // entries. A 32-bit count + size - 1 would wrap: 5 + 0xFFFFFFFE becomes 3, and 3 / UINT32_MAX
    // is 0 instead of 1.
    const struct {
        uint32_t chunk_size, chunks;
    } cases[] = {
        {2, 0 + 1 + 3}, {1, 6}, {4, 1 + 2}, {5, 1 + 1}, {6, 2}, {0, 0}, {0x80000000u, 2}, {UINT32_MAX, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(adb_calc_num_chunks(db_, c.chunk_size), c.chunks) << c.chunk_size;
    // A chunk size of 0 gives 0 chunks without a report, in contrast to a missing database, which
    // is reported below whatever the size.
    EXPECT_TRUE(reports::all().empty()) << reports::joined();
    for (uint32_t chunk_size : {0u, 1u, 7u}) {
        reports::clear();
        EXPECT_EQ(adb_calc_num_chunks(nullptr, chunk_size), 0u) << chunk_size;
        EXPECT_EQ(reports::all(), strings{"adb_calc_num_chunks: invalid argument!\n"}) << chunk_size;
    }
}

// ---- Whole-database sets ----------------------------------------------------

class WholeArrays : public ArrayDb {
 protected:
    void SetUp() override
    {
        ArrayDb::SetUp();
        make_populated();
    }
};

TEST_F(WholeArrays, ExportHoldsEveryTypeInOrderWithItsRealEntriesOnly)
{
    adb_arrays_t *set = nullptr;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->num_arrays, 3u);
    // kT has dummies only but still gets a record, so record i of a set belongs to descriptor i. A
    // chunk table has no records for such a type.
    EXPECT_EQ(shape(set->arrays, 3), (std::vector<std::pair<uint32_t, uint32_t>>{{kH, 3}, {kT, 0}, {kB, 2}}));
    EXPECT_EQ(set->arrays[1].elems, nullptr);
    keys h = keys_of(set->arrays[0]), b = keys_of(set->arrays[2]);
    // kH and kB have a hash table, so the export's order is not assumed; only the content is
    // compared.
    std::sort(h.begin(), h.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(h, (keys{1, 2, 3}));
    EXPECT_EQ(b, (keys{10, 11}));
    // The list copies the two records but not their elements: the copies point into the set's own
    // arrays.
    for (const adb_array_t &rec : {set->arrays[0], set->arrays[2]}) {
        EXPECT_EQ(rec.num_filled, rec.num_elems);
        for (uint32_t k = 0; k < rec.num_elems; k++) {
            EXPECT_EQ(rec.elems[k].user_data, D(rec.type, u32_at(rec.elems[k].key)));
            EXPECT_EQ(rec.elems[k].status, 0u);
        }
    }
    EXPECT_TRUE(reports::all().empty()) << reports::joined();
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
}

TEST_F(WholeArrays, ImportIntoAFreshDatabaseCopiesTheKeys)
{
    adb_arrays_t *set = nullptr;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    adb_t *to = fresh();
    // Makes sure the zeros found after the import were written by it and are not left from the
    // export.
    set_statuses(set->arrays, set->num_arrays, kUntouched);
    EXPECT_EQ(adb_from_array(to, set), ADB_OK);
    EXPECT_TRUE(reports::all().empty()) << reports::joined();
    EXPECT_EQ(statuses(set->arrays, 3), (std::vector<uint32_t>(5, 0)));
    EXPECT_EQ(adb_get_size(db_), 3u + 1 + 2 + 2) << "the exporting database is unchanged";
    EXPECT_EQ(adb_get_real_size(db_), 5u);
    EXPECT_EQ(adb_get_real_size(to), 5u);
    // Equal to the real size: dummies are not in the arrays, so the new database has none.
    EXPECT_EQ(adb_get_size(to), 5u);

    // The new entries hold their own key bytes: they outlive the set and
    // the exporting database.
    ASSERT_EQ(adb_destroy_arrays(set), ADB_OK);
    // The set goes before this database, whose keys its elements point to. After both are gone,
    // lookups in the new database can succeed only if its entries have their own keys.
    ASSERT_EQ(adb_destroy(db_), ADB_OK);
    db_ = nullptr;
    for (uint32_t k : {1, 2, 3})
        EXPECT_EQ(found(to, kH, k), std::make_pair(ADB_OK, D(kH, k)));
    for (uint32_t k : {10, 11})
        EXPECT_EQ(found(to, kB, k), std::make_pair(ADB_OK, D(kB, k)));
    EXPECT_EQ(walk(to, kB), (std::vector<std::pair<uint32_t, void *>>{{10, D(kB, 10)}, {11, D(kB, 11)}}));
}

TEST_F(WholeArrays, ImportBackIntoTheExportingDatabaseChangesNothing)
{
    adb_arrays_t *set = nullptr;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    // Measured with the set already allocated, since it is still alive when the blocks are
    // compared again.
    const long blocks = fake_tracker::live_total();
    EXPECT_EQ(adb_from_array(db_, set), ADB_ERR_EXISTS_SAME);
    strings expected;
    // The expected reports are read from the set itself because the order within a hash-indexed
    // type is not known beforehand. There is one report per element, in record order.
    for (uint32_t r = 0; r < 3; r++)
        for (uint32_t k : keys_of(set->arrays[r]))
            expected.push_back("adb_from_array: old data found for key " + std::to_string(k) + "!\n");
    EXPECT_EQ(reports::all(), expected);
    EXPECT_EQ(statuses(set->arrays, 3), (std::vector<uint32_t>(5, ADB_ERR_EXISTS_SAME)));
    EXPECT_EQ(fake_tracker::live_total(), blocks);
    EXPECT_EQ(adb_get_size(db_), 8u);
    EXPECT_EQ(adb_get_real_size(db_), 5u);
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
}

TEST_F(WholeArrays, EachElementGetsItsOutcomeAndTheLastFailureIsReturned)
{
    // The rows go into one record and are imported in order, so later rows depend on earlier ones:
    // the second 50 meets the entry the first row made, and 54 shows that failures do not stop the
    // import. A key that exists is refused with either data; the status tells whether the data was
    // the same.
    const struct {
        const char *what;
        const uint32_t *key;
        void *data;
        uint32_t status;
        strings reports;
    } cases[] = {
        {"new key", K(50), D(kH, 50), ADB_OK, {}},
        {"refused key", K(fx::kRefusedKey), D(kH, 51), ADB_ERR_INVALID, {"adb_from_array: Wrong key passed\n"}},
        // The validator would read through NULL: it is not asked.
        {"NULL key", nullptr, D(kH, 52), ADB_ERR_INVALID, {"adb_from_array: Wrong key passed\n"}},
        {"real, same data", K(1), D(kH, 1), ADB_ERR_EXISTS_SAME, {"adb_from_array: old data found for key 1!\n"}},
        {"real, other data", K(2), D(kH, 3), ADB_ERR_EXISTS, {"adb_from_array: old data found for key 2!\n"}},
        {"dummy becomes real", K(9), D(kH, 9), ADB_OK, {}},
        {"same key again, other data", K(50), D(kH, 53), ADB_ERR_EXISTS, {"adb_from_array: old data found for key 50!\n"}},
        {"new key after the failures", K(54), D(kH, 54), ADB_OK, {}},
    };
    std::vector<adb_key_n_val_t> els;
    strings expected;
    std::vector<uint32_t> want;
    for (const auto &c : cases) {
        els.push_back(adb_key_n_val_t{c.key, c.data, kUntouched});
        expected.insert(expected.end(), c.reports.begin(), c.reports.end());
        want.push_back(c.status);
    }
    hand_records h;
    h.add(kH, els);
    // The records of a set follow its header in the same block, so a hand-made one needs the
    // header plus one adb_array_t per record. The elements still belong to h, so such a set is not
    // passed to adb_destroy_arrays().
    std::vector<uint8_t> block(sizeof(adb_arrays_t) + sizeof(adb_array_t));
    auto *set = reinterpret_cast<adb_arrays_t *>(block.data());
    set->num_arrays = 1;
    set->arrays[0] = h.recs[0];

    // The failures in order are invalid, invalid, same, exists, exists. The last of them is
    // returned although the element after it, 54, succeeds: a success does not reset the result.
    EXPECT_EQ(adb_from_array(db_, set), ADB_ERR_EXISTS) << "the last failure";
    EXPECT_EQ(reports::all(), expected);
    EXPECT_EQ(statuses(set->arrays, 1), want);
    EXPECT_EQ(adb_get_real_type_size(db_, kH), 3u + 3) << "50, 9 and 54";
    // The type had four entries, 1, 2, 3 and the dummy 9. The import adds 50 and 54 and turns 9
    // real in place, which gives 6 and not 7.
    EXPECT_EQ(adb_get_type_size(db_, kH), 6u);
    EXPECT_EQ(found(db_, kH, 50), std::make_pair(ADB_OK, D(kH, 50))) << "the first data stays";
    EXPECT_EQ(found(db_, kH, 2), std::make_pair(ADB_OK, D(kH, 2)));
    EXPECT_EQ(found(db_, kH, 9), std::make_pair(ADB_OK, D(kH, 9)));
    // The dummy made real keeps the association that made it.
    fx::key_vals q{{kH, K(9)}};
    adb_key_lists_t *l = nullptr;
    // Asks backward from 9 for the kB keys that point to it. Setup linked 10 to 9, and that link
    // has to survive the change of the entry.
    ASSERT_EQ(adb_get_association(db_, kB, q.get(), &l, ADB_AST_BACKWARD), ADB_OK);
    EXPECT_EQ(fx::keys_of(l->lists[0].key_list), (keys{10}));
    adb_destroy_key_lists(l);
}

TEST_F(WholeArrays, RecordsOfMissingTypesOrWithoutElementsArePassedOver)
{
    // A missing type counts as a failure of the whole import, but a later failure of another kind
    // replaces it in the result. The second row uses key 1 with the data it already has to cause
    // one.
    const struct {
        const char *what;
        uint32_t later_key;  // the element after the missing type's record
        int result;
        uint32_t later_status;
    } cases[] = {
        {"later element imported", 60, ADB_ERR_INVALID, ADB_OK},
        {"later element fails otherwise", 1, ADB_ERR_EXISTS_SAME, ADB_ERR_EXISTS_SAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hand_records h;
        h.add(kNoType, {{K(70), D(kH, 0), kUntouched}, {K(71), D(kH, 0), kUntouched}});
        h.add(kT, {});
        h.recs.back().num_elems = 3;  // a count without elements, as a failed export leaves it
        h.add(kH, {{K(c.later_key), D(kH, c.later_key), kUntouched}});
        std::vector<uint8_t> block(sizeof(adb_arrays_t) + 3 * sizeof(adb_array_t));
        auto *set = reinterpret_cast<adb_arrays_t *>(block.data());
        set->num_arrays = 3;
        set->arrays[0] = h.recs[0];
        set->arrays[1] = h.recs[1];
        // add() attached whatever data() of an empty vector gave, so NULL is set explicitly.
        // Together with the count of 3 this is the record an import has to pass over without
        // reading any elements.
        set->arrays[1].elems = nullptr;
        set->arrays[2] = h.recs[2];
        reports::clear();
        EXPECT_EQ(adb_from_array(db_, set), c.result);
        // One pair of reports for the record, not one for each of its two elements.
        strings expected = {"adb_find_sub_cont: Wrong type 99\n", "adb_from_array: wrong key type: 99\n"};
        if (c.later_status != ADB_OK)
            expected.push_back("adb_from_array: old data found for key 1!\n");
        EXPECT_EQ(reports::all(), expected);
        // Elements of a missing type get no outcome at all. A caller that wants to recognise them
        // has to preset the statuses, as done here.
        EXPECT_EQ(statuses(set->arrays, 1), (std::vector<uint32_t>{kUntouched, kUntouched}));
        EXPECT_EQ(set->arrays[2].elems[0].status, c.later_status);
        EXPECT_EQ(found(db_, kH, c.later_key), std::make_pair(ADB_OK, D(kH, c.later_key)));
    }
}

// ---- Chunk tables ------------------------------------------------------------

class ChunkArrays : public ArrayDb {
 protected:
    // Real counts 5, 0 and 3; kT holds only dummies.
    void SetUp() override
    {
        ArrayDb::SetUp();
        make_three();
        put(kH, {1, 2, 3, 4, 5});
        put(kB, {10, 11, 12});
        // The links add dummies without changing the real counts: 7 in kT and 8 in kH. They must
        // show up neither in the chunk counts nor in the exported elements.
        link(kH, 1, kT, {7});
        link(kB, 10, kH, {8});
        reports::clear();
    }

    // Steps of the piecewise import test.

    // An import target that already holds some keys: 1 with the same data,
    // 2 with other data, 3 as a dummy, 11 with other data.
    adb_t *target()
    {
        adb_t *to = fresh();
        put(kH, {1}, to);
        adb_key_val_t k2 = fx::kv(kH, K(2)), k11 = fx::kv(kB, K(11));
        // D(kT, 0) is not the data of any exported entry, so the import finds keys 2 and 11 with
        // other data and answers ADB_ERR_EXISTS instead of ADB_ERR_EXISTS_SAME.
        EXPECT_EQ(adb_insert(to, &k2, D(kT, 0)), ADB_OK);
        EXPECT_EQ(adb_insert(to, &k11, D(kT, 0)), ADB_OK);
        put(kB, {20}, to);
        // The link from 20 creates 3 as a dummy, which the import then has to turn into a real
        // entry. The target now holds five entries, four of them real.
        link(kB, 20, kH, {3}, to);
        reports::clear();
        return to;
    }
    // The reports of one import, with the importing function's name dropped.
    static strings tail_of(const strings &r)
    {
        strings out;
        // The part from the first colon on is kept, so "adb_from_array: old data" becomes ": old
        // data" and the reports of both importers can be compared. A report without a colon would
        // make substr() throw.
        for (const std::string &s : r)
            out.push_back(s.substr(s.find(':')));
        return out;
    }
    // Imports the n chunks of table into `to` one at a time: each call's
    // status goes to *results, the reports (all under the chunk import's
    // name) are returned without the name.
    strings import_piecewise(adb_t *to, adb_array_t *table, uint32_t n, std::vector<int> *results)
    {
        // The table may still carry the statuses of an earlier import, so they are reset here; a
        // caller must read those before this call.
        set_statuses(table, n, kUntouched);
        strings piece_reports;
        for (uint32_t r = 0; r < n; r++) {
            // Cleared per piece, so the reports gathered below belong to this call and none is
            // collected twice.
            reports::clear();
            results->push_back(adb_from_array_chunks(to, &table[r], 1));
            // Searching backward from position 0 can match only at the start, so this tests for a
            // prefix.
            for (const std::string &s : reports::all())
                EXPECT_EQ(s.rfind("adb_from_array_chunks: ", 0), 0u) << s;
            strings t = tail_of(reports::all());
            piece_reports.insert(piece_reports.end(), t.begin(), t.end());
        }
        return piece_reports;
    }
    // What each import target holds afterwards, the same in every one.
    void check_imported(adb_t *to, adb_t *like)
    {
        // The target had 1, 2, 11 and 20 as real entries. The import adds 4, 5, 10 and 12 and
        // makes 3 real, which gives 9.
        EXPECT_EQ(adb_get_real_size(to), 9u) << "8 exported, 20, and dummy 3 made real";
        EXPECT_EQ(adb_get_size(to), 9u);
        EXPECT_EQ(found(to, kH, 1), std::make_pair(ADB_OK, D(kH, 1)));
        EXPECT_EQ(found(to, kH, 2), std::make_pair(ADB_OK, D(kT, 0))) << "other data stays";
        EXPECT_EQ(found(to, kB, 11), std::make_pair(ADB_OK, D(kT, 0)));
        for (uint32_t k : {3, 4, 5})
            EXPECT_EQ(found(to, kH, k), std::make_pair(ADB_OK, D(kH, k)));
        // Compares order and data of the tree-indexed type with the reference database in one
        // step.
        EXPECT_EQ(walk(to, kB), walk(like, kB));
    }
};

TEST_F(ChunkArrays, ShapesFollowTheChunkSizeAndTheWholeExportsOrder)
{
    adb_arrays_t *set = nullptr;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    // A chunk holds entries of one type only, so a type's last chunk may stay short even though
    // the next type has more. kT has no real entry and therefore no chunk.
    const struct {
        uint32_t chunk_size;
        std::vector<std::pair<uint32_t, uint32_t>> shape;
    } cases[] = {
        {2, {{kH, 2}, {kH, 2}, {kH, 1}, {kB, 2}, {kB, 1}}},
        {10, {{kH, 5}, {kB, 3}}},
        {1, {{kH, 1}, {kH, 1}, {kH, 1}, {kH, 1}, {kH, 1}, {kB, 1}, {kB, 1}, {kB, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunk_size);
        const long blocks = fake_tracker::live_total();
        adb_array_t *table = nullptr;
        uint32_t n = kUntouched;
        ASSERT_EQ(adb_to_array_chunks(db_, &table, &n, c.chunk_size), ADB_OK);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(n, c.shape.size());
        EXPECT_EQ(shape(table, n), c.shape);
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_array_t), 1);
        // The set made above is still alive and owns two element arrays, for kH and kB; its record
        // for kT has none.
        EXPECT_EQ(fake_tracker::live(ADB_MEM_adb_key_n_val_t), long(2 + n)) << "the set's two and one per chunk";
        keys h, b;
        for (uint32_t r = 0; r < n; r++) {
            EXPECT_EQ(table[r].num_filled, 0u);
            keys part = keys_of(table[r]);
            (table[r].type == kH ? h : b).insert((table[r].type == kH ? h : b).end(), part.begin(), part.end());
            for (uint32_t k = 0; k < table[r].num_elems; k++) {
                EXPECT_EQ(table[r].elems[k].user_data, D(table[r].type, part[k]));
                EXPECT_EQ(table[r].elems[k].status, 0u);
            }
            // Room for the full chunk size, zero past the elements.
            for (uint32_t k = table[r].num_elems; k < c.chunk_size; k++)
                EXPECT_TRUE(all_zero(table[r].elems[k])) << r << ", " << k;
        }
        // The chunks of a type, joined in table order, have to repeat the order of the whole
        // export. The piecewise import test relies on this when it compares statuses and reports
        // one by one.
        EXPECT_EQ(h, keys_of(set->arrays[0]));
        EXPECT_EQ(b, keys_of(set->arrays[2]));
        // The table does not record its own length, so the count from the export has to be kept
        // and passed back here.
        EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
        EXPECT_EQ(fake_tracker::live_total(), blocks);
    }
    EXPECT_TRUE(reports::all().empty()) << reports::joined();
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
}

TEST_F(ChunkArrays, OnlyDummiesGiveAnEmptyTableAndAnEmptySet)
{
    adb_t *to = fresh();
    dummy(kH, 1, to);
    dummy(kT, 2, to);
    dummy(kB, 3, to);
    adb_array_t *table = nullptr;
    uint32_t n = kUntouched;
    EXPECT_EQ(adb_to_array_chunks(to, &table, &n, 2), ADB_OK);
    // An empty table is still an allocation of its own: the caller gets a pointer other than NULL
    // and has to destroy it, with a count of 0.
    EXPECT_NE(table, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(adb_from_array_chunks(db_, table, n), ADB_OK);
    EXPECT_EQ(adb_destroy_array_chunk(table, 0), ADB_OK);

    adb_arrays_t *set = nullptr;
    ASSERT_EQ(adb_to_array(to, &set), ADB_OK);
    EXPECT_EQ(shape(set->arrays, set->num_arrays), (std::vector<std::pair<uint32_t, uint32_t>>{{kH, 0}, {kT, 0}, {kB, 0}}));
    for (uint32_t r = 0; r < 3; r++)
        EXPECT_EQ(set->arrays[r].elems, nullptr);
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
    EXPECT_TRUE(reports::all().empty()) << reports::joined();
}

TEST_F(ChunkArrays, SizesNoAllocationCanHoldAreRefusedBeforeAnythingIsStored)
{
    // The allocator pads each block by up to 8 bytes within 32 bits; on the
    // 32-bit target the raw size of largest + 1 elements still fits 32 bits.
    const uint32_t largest = static_cast<uint32_t>((UINT32_MAX - 8ull) / sizeof(adb_key_n_val_t));
    // With elements of 24 bytes the largest size is 178956970: that many take 4294967280 bytes,
    // which leaves room for the 8 bytes of padding, and one more does not. The third value is the
    // first size whose plain byte count exceeds 32 bits; with that element size it is the same
    // number as the second.
    const uint32_t refused[] = {0, largest + 1, UINT32_MAX / static_cast<uint32_t>(sizeof(adb_key_n_val_t)) + 1,
                                0x80000000u, UINT32_MAX};
    for (uint32_t size : refused) {
        SCOPED_TRACE(size);
        adb_array_t sentinel = {};
        adb_array_t *table = &sentinel;
        uint32_t n = kUntouched;
        // Counts requests, not live blocks, so an allocation that was made and freed again before
        // the refusal would show as well.
        const long asked = fake_tracker::allocations();
        reports::clear();
        EXPECT_EQ(adb_to_array_chunks(db_, &table, &n, size), ADB_ERR_INVALID);
        EXPECT_EQ(reports::all(), strings{"adb_to_array_chunks: invalid argument!\n"});
        EXPECT_EQ(table, &sentinel);
        EXPECT_EQ(n, kUntouched);
        EXPECT_EQ(fake_tracker::allocations(), asked);
    }
    // The largest size that fits is taken: with no real entry there is no
    // element array to make.
    adb_t *empty = fresh();
    adb_array_t *table = nullptr;
    uint32_t n = kUntouched;
    EXPECT_EQ(adb_to_array_chunks(empty, &table, &n, largest), ADB_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
}

TEST_F(ChunkArrays, PiecewiseImportEqualsWholeImportAndSetImport)
{
    adb_arrays_t *set = nullptr;
    adb_array_t *table = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    ASSERT_EQ(adb_to_array_chunks(db_, &table, &n, 2), ADB_OK);
    ASSERT_EQ(n, 5u);

    adb_t *by_set = target();
    // target() leaves the report log empty, so what is read next belongs to this import. The log
    // has to be copied before the next target() clears it.
    const int by_set_rc = adb_from_array(by_set, set);
    const strings by_set_reports = tail_of(reports::all());
    const std::vector<uint32_t> by_set_statuses = statuses(set->arrays, set->num_arrays);

    adb_t *whole = target();
    EXPECT_EQ(adb_from_array_chunks(whole, table, n), by_set_rc);
    EXPECT_EQ(tail_of(reports::all()), by_set_reports);
    EXPECT_EQ(statuses(table, n), by_set_statuses);

    adb_t *piecewise = target();
    std::vector<int> results;
    EXPECT_EQ(import_piecewise(piecewise, table, n, &results), by_set_reports);
    EXPECT_EQ(statuses(table, n), by_set_statuses);
    // kH is imported before kB, and 11 is the one key of kB that fails, so this is the result
    // whatever order the hash table gives.
    EXPECT_EQ(by_set_rc, ADB_ERR_EXISTS) << "11 is the last element that failed";
    std::vector<uint32_t> want;
    // Built from the set's own key order. 1 is there with the same data, 2 and 11 with other data;
    // the dummy 3 counts as new and succeeds.
    for (uint32_t r = 0; r < set->num_arrays; r++)
        for (uint32_t k : keys_of(set->arrays[r]))
            want.push_back(k == 1 ? ADB_ERR_EXISTS_SAME : k == 2 || k == 11 ? ADB_ERR_EXISTS : ADB_OK);
    EXPECT_EQ(by_set_statuses, want);
    // Each piece returns the last failure among its own elements.
    for (uint32_t r = 0; r < n; r++) {
        // The expected value is worked out from the statuses because the hash order decides which
        // keys share a chunk. A chunk that holds both 1 and 2 returns whichever failed later.
        int last = ADB_OK;
        for (uint32_t st : statuses(&table[r], 1))
            if (st != ADB_OK)
                last = static_cast<int>(st);
        EXPECT_EQ(results[r], last) << "chunk " << r;
    }

    for (adb_t *to : {by_set, whole, piecewise})
        check_imported(to, by_set);
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
    EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
}

// ---- Arguments ------------------------------------------------------------------

TEST_F(ChunkArrays, NullArgumentsAreRefusedUnderEachFunctionsNameAndStoreNothing)
{
    adb_arrays_t *set = nullptr;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    adb_array_t sentinel = {};
    // Serves only as a recognisable address and is not read as a set. An output pointer that still
    // has this value afterwards was not written by the refused call.
    adb_arrays_t *set_out = reinterpret_cast<adb_arrays_t *>(&sentinel);
    adb_array_t *table = &sentinel;
    uint32_t n = kUntouched;
    // In each row one argument is unusable and the others are valid, so the refusal can only come
    // from that one. The lambdas capture by reference, so all rows share the same output
    // variables, which are checked once after the loop.
    const struct {
        const char *fn;
        std::function<int()> call;
    } cases[] = {
        {"adb_to_array", [&] { return adb_to_array(nullptr, &set_out); }},
        {"adb_to_array", [&] { return adb_to_array(db_, nullptr); }},
        {"adb_destroy_arrays", [&] { return adb_destroy_arrays(nullptr); }},
        {"adb_from_array", [&] { return adb_from_array(nullptr, set); }},
        {"adb_from_array", [&] { return adb_from_array(db_, nullptr); }},
        {"adb_to_array_chunks", [&] { return adb_to_array_chunks(nullptr, &table, &n, 2); }},
        {"adb_to_array_chunks", [&] { return adb_to_array_chunks(db_, nullptr, &n, 2); }},
        {"adb_to_array_chunks", [&] { return adb_to_array_chunks(db_, &table, nullptr, 2); }},
        {"adb_to_array_chunks", [&] { return adb_to_array_chunks(db_, &table, &n, 0); }},
        {"adb_destroy_array_chunk", [&] { return adb_destroy_array_chunk(nullptr, 3); }},
        {"adb_from_array_chunks", [&] { return adb_from_array_chunks(nullptr, &sentinel, 1); }},
        {"adb_from_array_chunks", [&] { return adb_from_array_chunks(db_, nullptr, 1); }},
    };
    const long blocks = fake_tracker::live_total();
    for (const auto &c : cases) {
        reports::clear();
        EXPECT_EQ(c.call(), ADB_ERR_INVALID) << c.fn;
        // Exactly one report per call, under the name of the function called.
        EXPECT_EQ(reports::all(), strings{std::string(c.fn) + ": invalid argument!\n"});
    }
    EXPECT_EQ(set_out, reinterpret_cast<adb_arrays_t *>(&sentinel));
    EXPECT_EQ(table, &sentinel);
    EXPECT_EQ(n, kUntouched);
    EXPECT_EQ(fake_tracker::live_total(), blocks);
    EXPECT_EQ(adb_get_real_size(db_), 8u);
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
}

// A key whose type's tree refuses it (the comparator looks at the first byte
// only, the hash table at all four) is that element's outcome, like a key the
// type's check refuses: the import goes on.
TEST_F(ArrayDb, KeyRefusedByTheTreeIsThatElementsOutcome)
{
    // Both indexes are needed: the hash table accepts the key and the tree does not, so the insert
    // has to be taken back from the first.
    adb_key_type_t d = fx::desc(kB, ADB_HASHTABLE | ADB_TREE);
    d.comp_func = fx::u32_first_byte_comp;
    make({d});
    const struct {
        const char *fn;
        std::function<int(adb_t *, hand_records &)> import;
    } cases[] = {
        {"adb_from_array",
         [](adb_t *db, hand_records &h) {
             std::vector<uint8_t> block(sizeof(adb_arrays_t) + sizeof(adb_array_t));
             auto *set = reinterpret_cast<adb_arrays_t *>(block.data());
             set->num_arrays = 1;
             set->arrays[0] = h.recs[0];
             return adb_from_array(db, set);
         }},
        {"adb_from_array_chunks", [](adb_t *db, hand_records &h) { return adb_from_array_chunks(db, h.recs.data(), 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fn);
        adb_t *db = fresh();
        hand_records h;
        // On a little-endian machine key 1 is the bytes 01 00 00 00 and 257 is 01 01 00 00. The
        // tree, which compares the first byte, takes them for the same key, while the hash table
        // sees two. Key 2 differs in its first byte and is accepted, which shows that the import
        // went on.
        h.add(kB, {{K(1), D(kB, 1), kUntouched}, {K(257), D(kB, 2), kUntouched}, {K(2), D(kB, 3), kUntouched}});
        EXPECT_EQ(c.import(db, h), ADB_ERR_INVALID);
        // The lower layer reports first and the importer adds its own line, so one refused key
        // leaves two reports.
        EXPECT_EQ(reports::all(), (strings{"adb_cont_insert: key 257 refused by the tree index!\n",
                                           std::string(c.fn) + ": Can't insert key: 257\n"}));
        EXPECT_EQ(statuses(h.recs.data(), 1), (std::vector<uint32_t>{ADB_OK, ADB_ERR_INVALID, ADB_OK}));
        // The refused key counts in neither size, so it was not left behind in the hash table; the
        // lookup of 257 below confirms that.
        EXPECT_EQ(adb_get_type_size(db, kB), 2u);
        EXPECT_EQ(adb_get_real_type_size(db, kB), 2u);
        EXPECT_EQ(walk(db, kB), (std::vector<std::pair<uint32_t, void *>>{{1, D(kB, 1)}, {2, D(kB, 3)}}));
        EXPECT_EQ(found(db, kB, 257).first, ADB_ERR_NOT_FOUND);
        drop(db);
    }
}

// ---- Allocation failures ------------------------------------------------------

class ArrayAllocFailure : public ChunkArrays {};

TEST_F(ArrayAllocFailure, WholeExportHandsOutWhatItMadeAtEveryAllocation)
{
    const long blocks = fake_tracker::live_total();
    // The callback runs the export with allocation number at failing, counted from 1. It returns
    // false to go on with the next allocation and true once the export succeeds, so the result is
    // the number of allocations one export makes.
    long failed = for_each_allocation_failure([&](long at) {
        reports::clear();
        uint32_t sentinel[4] = {};
        adb_arrays_t *set = reinterpret_cast<adb_arrays_t *>(sentinel);
        int rc = adb_to_array(db_, &set);
        // Switches the failure off right after the call under test, so that it cannot hit the
        // checks or the cleanup.
        fake_tracker::no_failures();
        if (rc == ADB_OK) {
            EXPECT_EQ(shape(set->arrays, 3), (std::vector<std::pair<uint32_t, uint32_t>>{{kH, 5}, {kT, 0}, {kB, 3}}));
            EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
            return true;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << at;
        strings r = reports::all();
        // The first allocation is the set itself, so there is nothing to hand out and the pointer
        // becomes NULL. The second is the array of kH and the third that of kB; kT has no real
        // entries and asks for none, so the failing record is 0 or 2.
        if (at == 1) {
            EXPECT_EQ(set, nullptr);
            EXPECT_EQ(r.size(), 2u) << reports::joined();
            EXPECT_TRUE(!r.empty() && reports::malloc_failure(r[0], "adb_api.cc")) << reports::joined();
            EXPECT_EQ(r.back(), "adb_to_array: no memory\n");
        } else {
            // Record i failed: the ones before are complete, it holds its
            // count only, the ones after are zero.
            const uint32_t i = at == 2 ? 0 : 2;
            EXPECT_EQ(r.size(), 3u) << reports::joined();
            if (r.size() == 3) {
                EXPECT_TRUE(reports::malloc_failure(r[0], "adb.cc")) << r[0];
                EXPECT_EQ(r[1], "adb_sub_cont_to_array: no memory\n");
                EXPECT_EQ(r[2], "adb_to_array: Can't copy sub_cont[" + std::to_string(i) + "] to array\n");
            }
            EXPECT_NE(set, nullptr);
            EXPECT_EQ(set->num_arrays, 3u);
            EXPECT_EQ(set->arrays[i].num_elems, i == 0 ? 5u : 3u);
            EXPECT_EQ(set->arrays[i].elems, nullptr);
            if (i == 0) {
                EXPECT_EQ(shape(set->arrays + 1, 2), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 0}}));
            } else {
                EXPECT_EQ(shape(set->arrays, 2), (std::vector<std::pair<uint32_t, uint32_t>>{{kH, 5}, {kT, 0}}));
                EXPECT_EQ(set->arrays[0].num_filled, 5u);
            }
            // After a failure in a later record the caller still receives the set and has to
            // destroy it, with the failed record's NULL elements in it.
            EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
        }
        EXPECT_EQ(fake_tracker::live_total(), blocks) << at;
        return false;
    });
    EXPECT_EQ(failed, 3) << "the set and the arrays of the two types with real entries";
}

TEST_F(ArrayAllocFailure, ChunkExportHandsOutNothingAtEveryAllocation)
{
    const long blocks = fake_tracker::live_total();
    long failed = for_each_allocation_failure([&](long at) {
        reports::clear();
        adb_array_t sentinel = {};
        adb_array_t *table = &sentinel;
        uint32_t n = kUntouched;
        int rc = adb_to_array_chunks(db_, &table, &n, 2);
        fake_tracker::no_failures();
        // Five entries in twos give 3 chunks and three give 2, together 5. The count is there even
        // when the export fails, so a caller must go by the status or the table pointer and not by
        // the count.
        EXPECT_EQ(n, 5u) << "the count is stored first: " << at;
        if (rc == ADB_OK) {
            EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
            EXPECT_EQ(fake_tracker::live_total(), blocks);
            return true;
        }
        EXPECT_EQ(rc, ADB_ERR_NOMEM) << at;
        // Unlike the set export, a failed chunk export frees what it had made and sets the pointer
        // to NULL, so there is nothing for the caller to destroy.
        EXPECT_EQ(table, nullptr) << at;
        EXPECT_EQ(fake_tracker::live_total(), blocks) << at;
        strings r = reports::all();
        EXPECT_EQ(r.size(), 2u) << reports::joined();
        if (r.size() == 2) {
            EXPECT_TRUE(reports::malloc_failure(r[0], "adb_api.cc")) << r[0];
            EXPECT_EQ(r[1], "adb_to_array_chunks: no memory\n");
        }
        return false;
    });
    EXPECT_EQ(failed, 6) << "the table and five element arrays";
}

TEST_F(ArrayAllocFailure, ImportsKeepWhatWasImportedBeforeAndNothingHalfMade)
{
    adb_arrays_t *set = nullptr;
    adb_array_t *table = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
    ASSERT_EQ(adb_to_array_chunks(db_, &table, &n, 2), ADB_OK);
    // The set and the table list the same elements in the same order, so one body of checks serves
    // both importers.
    const struct {
        const char *fn;
        adb_array_t *recs;
        uint32_t num;
        std::function<int(adb_t *)> import;
    } imports[] = {
        {"adb_from_array", set->arrays, set->num_arrays, [&](adb_t *to) { return adb_from_array(to, set); }},
        {"adb_from_array_chunks", table, n, [&](adb_t *to) { return adb_from_array_chunks(to, table, n); }},
    };
    for (const auto &imp : imports) {
        SCOPED_TRACE(imp.fn);
        // The elements in import order.
        std::vector<adb_key_n_val_t *> els;
        // Flattened so that an element's position can be compared with the number of entries the
        // import managed.
        for (uint32_t r = 0; r < imp.num; r++)
            for (uint32_t k = 0; k < imp.recs[r].num_elems; k++)
                els.push_back(&imp.recs[r].elems[k]);
        // Relies on the setup: the five real entries of kH come first in both forms, then the
        // three of kB.
        auto type_of = [&](size_t i) { return i < 5 ? kH : kB; };
        // Taken before the target exists, so the comparison after drop() covers the target's own
        // blocks too.
        const long blocks = fake_tracker::live_total();
        long failed = for_each_allocation_failure([&](long at) {
            // Creating the database has to succeed, so failures are off until it stands.
            // fail_nth() is armed just before the import, which makes at count the import's
            // allocations and no others.
            fake_tracker::no_failures();
            adb_t *to = fresh();
            set_statuses(imp.recs, imp.num, kUntouched);
            fake_tracker::fail_nth(at);
            int rc = imp.import(to);
            fake_tracker::no_failures();
            // The import stops when memory runs out and stores elements in order, so the number of
            // real entries is also the position of the element that failed.
            const size_t done = adb_get_real_size(to);
            EXPECT_EQ(adb_get_size(to), done) << "no entry half-made: " << at;
            for (size_t i = 0; i < els.size(); i++) {
                const uint32_t k = u32_at(els[i]->key);
                if (i < done)
                    EXPECT_EQ(found(to, type_of(i), k), std::make_pair(ADB_OK, els[i]->user_data)) << at;
                else
                    EXPECT_EQ(found(to, type_of(i), k).first, ADB_ERR_NOT_FOUND) << at;
                // The failing element has status 0 like the ones stored before it, while those
                // after it are untouched. A status of 0 is therefore no proof that an element was
                // stored when the import returns ADB_ERR_NOMEM.
                EXPECT_EQ(els[i]->status, i <= done ? 0u : kUntouched) << at << ", element " << i;
            }
            // Copied before drop(), so the log examined below is that of the import alone.
            const strings r = reports::all();
            drop(to);
            EXPECT_EQ(fake_tracker::live_total(), blocks) << at;
            if (rc == ADB_OK) {
                EXPECT_EQ(done, els.size());
                EXPECT_TRUE(r.empty()) << reports::joined();
                return true;
            }
            EXPECT_EQ(rc, ADB_ERR_NOMEM) << at;
            EXPECT_LT(done, els.size());
            EXPECT_EQ(r.size(), 4u) << reports::joined();
            if (r.size() == 4 && done < els.size()) {
                EXPECT_TRUE(reports::malloc_failure(r[0], "adb.cc")) << r[0];
                EXPECT_EQ(r[1], "adb_alloc_data: no memory\n");
                EXPECT_EQ(r[2], "adb_cont_insert: Can't allocate data\n");
                EXPECT_EQ(r[3], std::string(imp.fn) + ": Can't insert key: " + std::to_string(u32_at(els[done]->key)) +
                                    "\n");
            }
            return false;
        });
        // Per entry: the record, its key copy and its forward and backward
        // tree arrays.
        EXPECT_EQ(failed, long(els.size()) * 4);
    }
    // Both exports stay alive through both rounds, since the imports read from them, and are
    // destroyed only here.
    EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
    EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
}

// ---- Round trip -------------------------------------------------------------------

TEST_F(ArrayDb, RoundTripThroughBothFormsCarriesRealEntriesOnly)
{
    make_three();
    put(kH, {1, 2, 3, 4});
    put(kT, {20, 21, 22});
    put(kB, {34, 30, 33, 31, 32});
    link(kH, 1, kT, {20, 25, 26});  // 25, 26: dummies of kT
    link(kT, 20, kB, {30, 38});     // 38: dummy of kB
    link(kB, 30, kH, {1, 9});       // 9: dummy of kH
    link(kB, 31, kH, {2});
    // Lists the dummies along with the real keys, so the comparison below also covers keys that
    // must be absent from the copy.
    const std::vector<std::pair<uint32_t, keys>> universe = {
        {kH, {1, 2, 3, 4, 9}}, {kT, {20, 21, 22, 25, 26}}, {kB, {30, 31, 32, 33, 34, 38}}};
    reports::clear();

    // With 4, 3 and 5 real entries, chunks of 2 give 2 + 2 + 3 = 7 records and chunks of 3 give 2
    // + 1 + 2 = 5. Each form starts from an empty database.
    const struct {
        const char *form;
        uint32_t chunk_size;  // 0: the whole set
        bool piecewise;
    } forms[] = {{"set", 0, false}, {"chunks of 2, one by one", 2, true}, {"chunks of 3, in one call", 3, false}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.form);
        adb_t *to = fresh();
        if (f.chunk_size == 0) {
            adb_arrays_t *set = nullptr;
            ASSERT_EQ(adb_to_array(db_, &set), ADB_OK);
            EXPECT_EQ(adb_from_array(to, set), ADB_OK);
            EXPECT_EQ(adb_destroy_arrays(set), ADB_OK);
        } else {
            adb_array_t *table = nullptr;
            uint32_t n = 0;
            ASSERT_EQ(adb_to_array_chunks(db_, &table, &n, f.chunk_size), ADB_OK);
            if (f.piecewise)
                for (uint32_t r = 0; r < n; r++)
                    EXPECT_EQ(adb_from_array_chunks(to, table + r, 1), ADB_OK);
            else
                EXPECT_EQ(adb_from_array_chunks(to, table, n), ADB_OK);
            // Done before the comparisons, so the imported entries are examined without the table
            // they came from.
            EXPECT_EQ(adb_destroy_array_chunk(table, n), ADB_OK);
        }
        EXPECT_TRUE(reports::all().empty()) << reports::joined();

        for (const auto &u : universe) {
            const uint32_t type = u.first;
            EXPECT_EQ(adb_get_real_type_size(to, type), adb_get_real_type_size(db_, type)) << type;
            // The total size of the copy is compared with the real size of the source, since the
            // source's own total includes its dummies.
            EXPECT_EQ(adb_get_type_size(to, type), adb_get_real_type_size(db_, type)) << "no dummies: " << type;
            for (uint32_t k : u.second) {
                EXPECT_EQ(found(to, type, k), found(db_, type, k)) << type << ", " << k;
                adb_key_val_t kv = fx::kv(type, K(k));
                adb_key_lists_t *l = nullptr;
                // Dummies of the source are not in the copy, so there is no entry whose
                // associations could be asked for.
                if (found(to, type, k).first != ADB_OK)
                    continue;
                for (uint32_t dir : {ADB_AST_FORWARD, ADB_AST_BACKWARD}) {
                    // The source links several of these keys, but the arrays carry key and data
                    // only. The copy's entries must therefore have no association in either
                    // direction; the query itself still succeeds and returns lists that are empty.
                    ASSERT_EQ(adb_get_association_all(to, &kv, &l, dir), ADB_OK);
                    for (uint32_t i = 0; i < l->num_lists; i++)
                        EXPECT_EQ(l->lists[i].key_list, nullptr) << "no association: " << type << ", " << k;
                    adb_destroy_key_lists(l);
                }
            }
        }
        for (uint32_t type : {kT, kB}) {
            std::vector<std::pair<uint32_t, void *>> reals;
            // The source's walk also meets 25, 26 and 38, which have NULL data. They are taken out
            // to get the sequence the copy has to show.
            for (const auto &e : walk(db_, type))
                if (e.second)
                    reals.push_back(e);
            EXPECT_EQ(walk(to, type), reals) << type;
        }
        reports::clear();
    }
}

}  // namespace
