// The C++ face (adb.hpp): owning handles release what they hold, typed keys
// of integers and byte arrays keep their order and identity, the ordered walk
// survives removals inside the loop, key lists read as ranges, statuses carry
// their texts, and arrays and chunk tables make a round trip.
#include "adb.hpp"
#include "fixture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using mac = std::array<uint8_t, 6>;

// The number in braces is the type id passed to the library, the first argument is the key's C++
// type and int is what the data pointers point to. The ids also follow the order of the
// descriptors in make(), which the tests of types() and stats() rely on.
constexpr adbxx::typed<uint16_t, int> vlans{1};  // both indexes; associates to ports
constexpr adbxx::typed<uint32_t, int> ports{2};  // tree only; associates to macs
constexpr adbxx::typed<mac, int> macs{3};        // both indexes
constexpr adbxx::typed<uint32_t, int> hashed{4}; // hash table only

// Refuses port 1020, so a list of keys can fail part-way.
constexpr uint32_t kRefusedPort = 1020;
// Used as the key check of the ports type. A zero return refuses the key, which the caller sees as
// status invalid: 1019 passes, 1020 does not.
int port_valid(const adb_key_val_t *key)
{
    // The key arrives as an untyped pointer, so its bytes are copied out and no alignment is
    // assumed.
    uint32_t k;
    std::memcpy(&k, key->key, sizeof(k));
    // Installing this function replaces the check that describe() put in the descriptor, so the
    // length test has to be repeated here or keys of other lengths would pass.
    return adbxx::key_len_is<uint32_t>(key) && k != kRefusedPort;
}

// A device-like database: VLANs -> ports -> MAC addresses.
class Cxx : public fx::NoLeaks {
 protected:
    // Builds a new, empty database with the same four types on each call, so a test can hold a
    // second one to move from, import into or compare with.
    static adbxx::database make()
    {
        // The descriptors refer to these lists through head(). Being static, the nodes stay at one
        // address after make() returns and serve each database made here.
        static const adbxx::ast_list to_ports(ports.id);
        static const adbxx::ast_list to_macs(macs.id);
        adb_key_type_t descs[] = {
            adbxx::describe(vlans, ADB_HASHTABLE | ADB_TREE, to_ports.head()),
            adbxx::describe(ports, ADB_TREE, to_macs.head()),
            adbxx::describe(macs, ADB_HASHTABLE | ADB_TREE),
            adbxx::describe(hashed, ADB_HASHTABLE),
        };
        // Index 1 is the ports descriptor, so this line depends on the order of the array above.
        // It has to run before create() reads the descriptors.
        descs[1].key_is_valid_fn = port_valid;
        return adbxx::database::create(descs);
    }
    void SetUp() override
    {
        NoLeaks::SetUp();
        db_ = make();
        ASSERT_TRUE(db_);
    }
    // The database is released before the base class looks for leaks. Left to the destructor of
    // the fixture, db_ would still hold its blocks at that moment and count as leaked.
    void TearDown() override
    {
        db_.reset();
        NoLeaks::TearDown();
    }

    template <class K, class D>
    std::vector<K> walk_keys(adbxx::typed<K, D> t)
    {
        std::vector<K> out;
        // The walk gets a name, instead of being written into the loop header, so that its status
        // can be read after the loop. An early end caused by an error would otherwise look like a
        // short but complete list.
        auto w = db_.walk(t);
        for (const auto &e : w)
            out.push_back(e.key);
        EXPECT_EQ(w.last_status(), adbxx::status::ok);
        return out;
    }

    adbxx::database db_;
    // Entries are told apart by the addresses of these slots: a lookup passes when it returns the
    // very pointer that was inserted. The stored numbers matter just in the change hook test,
    // which reads one through the pointer.
    int data_[64] = {};
};

// ---- Statuses -----------------------------------------------------------------

TEST(CxxStatus, EachCodeHasItsEnumValueAndText)
{
    struct row {
        int code;
        adbxx::status st;
        const char *text;
    };
    const row rows[] = {
        {ADB_OK, adbxx::status::ok, "ok"},
        {ADB_ERR_NOMEM, adbxx::status::nomem, "out of memory"},
        {ADB_ERR_INVALID, adbxx::status::invalid, "invalid argument"},
        {ADB_ERR_NOT_FOUND, adbxx::status::not_found, "not found"},
        {ADB_ERR_EXISTS, adbxx::status::exists, "exists with other data"},
        {ADB_ERR_EXISTS_SAME, adbxx::status::exists_same, "exists with the same data"},
        {7, adbxx::to_status(7), "unknown status"},
    };
    // The last row uses a code with no enumerator. Its first check compares to_status(7) with
    // itself, so what it really tests is that an unlisted value still gets a text.
    for (const row &r : rows) {
        EXPECT_EQ(adbxx::to_status(r.code), r.st) << r.code;
        EXPECT_STREQ(adbxx::to_string(r.st), r.text) << r.code;
    }
    static_assert(adbxx::to_string(adbxx::status::exists)[0] == 'e', "texts are constant expressions");
}

// ---- Owning handles -------------------------------------------------------------

TEST_F(Cxx, DatabaseHandleMovesAndReleasesItsDatabase)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    // The baseline is taken with one database holding one entry, so the later totals show exactly
    // what a second database adds and gives back.
    const long one = fake_tracker::live_total();

    adbxx::database other = make();
    ASSERT_TRUE(other);
    EXPECT_GT(fake_tracker::live_total(), one);
    other = std::move(db_);  // the database `other` held goes
    // The total is back at the baseline only if the assignment released the database `other` had.
    // That the right one survived is shown by finding VLAN 10 through `other` below.
    EXPECT_EQ(fake_tracker::live_total(), one);
    EXPECT_FALSE(db_);
    EXPECT_EQ(other.find(vlans, 10).value, &data_[0]);

    // Move construction empties its source just as move assignment does, and the single entry
    // comes along, so real_size() is 1.
    adbxx::database moved(std::move(other));
    EXPECT_FALSE(other);
    EXPECT_EQ(moved.real_size(), 1u);
    // moved goes at the end of the scope; NoLeaks checks that nothing stays.
}

// A failed create() shows up as a handle that tests false and holds a null pointer, so callers
// must test the handle before using it.
TEST_F(Cxx, RefusedDescriptorsGiveAnEmptyHandle)
{
    adb_key_type_t bad = adbxx::describe(ports, 0);  // no index
    adbxx::database db = adbxx::database::create(&bad, 1);
    EXPECT_FALSE(db);
    EXPECT_EQ(db.get(), nullptr);
}

// ---- Typed keys: integers -------------------------------------------------------

template <class K>
class CxxIntegerKeys : public fx::NoLeaks {};
using integer_types = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t>;
TYPED_TEST_SUITE(CxxIntegerKeys, integer_types);

// Runs once for each integer type with a database of one type that has both indexes. The tree is
// tested through the walk order, and lookups, repeated inserts and removal test that each key
// keeps its own data pointer.
TYPED_TEST(CxxIntegerKeys, KeepNumericOrderAndIdentity)
{
    using K = TypeParam;
    using lim = std::numeric_limits<K>;
    constexpr adbxx::typed<K, int> t{7};
    const adb_key_type_t desc = adbxx::describe(t, ADB_HASHTABLE | ADB_TREE);
    adbxx::database db = adbxx::database::create(&desc, 1);
    ASSERT_TRUE(db);

    // The limits and their neighbours are where a comparison by subtraction or by raw bytes goes
    // wrong. For uint8_t the list is 100, 255, 0, 254, 1, 2, all distinct, so each insert below
    // must return ok.
    std::vector<K> keys = {K(100), lim::max(), lim::min(), K(lim::max() - 1), K(lim::min() + 1), K(2)};
    // These two are added for signed types only. In an unsigned type K(0) equals the minimum and
    // K(-1) the maximum, and a repeated key would make the insert fail with exists.
    if (lim::is_signed) {
        keys.push_back(K(0));
        keys.push_back(K(-1));
    }
    std::vector<int> data(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(db.insert(t, keys[i], &data[i]), adbxx::status::ok) << i;
    EXPECT_EQ(db.real_size(t), keys.size());

    std::vector<K> sorted = keys;
    // The expected order is that of operator<. For int8_t the walk has to give -128, -127, -1, 0,
    // 2, 100, 126, 127; comparing the bytes as unsigned would put the negative keys last.
    std::sort(sorted.begin(), sorted.end());
    std::vector<K> walked;
    for (auto [key, d] : db.walk(t)) {
        walked.push_back(key);
        EXPECT_EQ(*d, 0);
    }
    EXPECT_EQ(walked, sorted);

    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(db.find(t, keys[i]).value, &data[i]) << i;
        // Inserting a held key again leaves the entry alone and tells by status whether the data
        // matched: the same pointer gives exists_same, another one, here null, gives exists.
        EXPECT_EQ(db.insert(t, keys[i], &data[i]), adbxx::status::exists_same) << i;
        EXPECT_EQ(db.insert(t, keys[i], nullptr), adbxx::status::exists) << i;
    }
    EXPECT_EQ(db.find(t, K(3)).code, adbxx::status::not_found);

    // A key of another length is refused by the descriptor's key check.
    const uint8_t wide[16] = {};
    // The longest key claimed here is 9 bytes, for the 64-bit types, so the 16-byte buffer covers
    // any read of the stated length.
    const adb_key_val_t other_len = {t.id, sizeof(K) + 1, wide};
    EXPECT_EQ(db.insert(other_len, nullptr), adbxx::status::invalid);

    // The minimum was the third key inserted, hence &data[2]. Getting that pointer back also shows
    // that the refused insert with null data did not overwrite the entry.
    auto r = db.remove(t, lim::min());
    EXPECT_EQ(r.code, adbxx::status::ok);
    EXPECT_EQ(r.value, &data[2]);
    EXPECT_FALSE(db.contains(t, lim::min()));
    EXPECT_EQ(db.remove(t, lim::min()).code, adbxx::status::not_found);
}

TEST(CxxKeyTraits, HashesUseEveryByte)
{
    // Keys differing only in their upper or last bytes must not share a
    // bucket: the library's fallback for other lengths hashes one byte.
    std::vector<uint32_t> h64, hmac;
    // Shifting by 40 leaves the low 32 bits zero in all eight integer keys, so a hash that dropped
    // the upper half would give one value for all of them. The address keys differ in their sixth
    // byte only.
    for (uint64_t i = 0; i < 8; i++) {
        const uint64_t k = i << 40;
        h64.push_back(adbxx::key_traits<uint64_t>::hash(&k));
        const mac m = {0, 0, 0, 0, 0, uint8_t(i)};
        hmac.push_back(adbxx::key_traits<mac>::hash(&m));
    }
    for (auto *h : {&h64, &hmac}) {
        std::sort(h->begin(), h->end());
        // After sorting, equal hashes are neighbours, so std::unique returns the end only when all
        // eight values differ.
        EXPECT_EQ(std::unique(h->begin(), h->end()), h->end());
    }
}

// Key types whose traits give no hash: describe() must supply one.
struct prefix3 {
    uint8_t b[3];
};
struct station6 {
    uint8_t b[6];
};
struct word4 {
    uint8_t b[4];
};

}  // namespace

// A specialization has to be declared in a namespace that encloses adbxx, so the unnamed namespace
// is closed before this point and opened again after it. The condition limits it to the three
// structs above, and it must come before their first use with describe(). The missing hash member
// is what the tests below are about.
template <class K>
struct adbxx::key_traits<K, std::enable_if_t<std::is_same_v<K, prefix3> || std::is_same_v<K, station6> ||
                                             std::is_same_v<K, word4>>> {
    // memcmp compares bytes as unsigned, so the tree order is byte order from the first byte on.
    // This works for these structs because they are plain byte arrays without padding.
    static int compare(const void *a, const void *b) noexcept { return std::memcmp(a, b, sizeof(K)); }
    // The result is nonzero for equal keys, the reverse of what memcmp returns, so the two
    // callbacks cannot be swapped.
    static int equal(const void *a, const void *b) noexcept { return std::memcmp(a, b, sizeof(K)) == 0; }
};

namespace {

// The hash of describe(K) tells apart keys that differ in any one byte.
template <class K>
void expect_hash_of_every_byte(const char *what)
{
    // No database is needed: the hash function is taken from the descriptor and called directly.
    // The null check comes first because the loop calls through the pointer.
    const adb_key_type_t d = adbxx::describe(adbxx::typed<K>{1}, ADB_HASHTABLE);
    ASSERT_NE(d.hash_func, nullptr) << what;
    // For each position, eight keys are built that are zero except for that byte, which runs from
    // 0 to 7. With a hash that reads the first byte alone, position 0 would pass and position 1
    // would give eight equal values.
    for (size_t at = 0; at < sizeof(K); at++) {
        std::vector<uint32_t> h;
        for (uint8_t v = 0; v < 8; v++) {
            uint8_t bytes[sizeof(K)] = {};
            bytes[at] = v;
            h.push_back(d.hash_func(bytes));
        }
        std::sort(h.begin(), h.end());
        EXPECT_EQ(std::unique(h.begin(), h.end()), h.end()) << what << ": byte " << at;
    }
}

TEST(CxxDescribe, KeysOfLengthsWithoutAnExactDefaultHashEveryByte)
{
    // The library's default for key_len 3 or 6 reads the first byte only.
    expect_hash_of_every_byte<std::array<uint8_t, 3>>("std::array of 3");
    expect_hash_of_every_byte<mac>("std::array of 6");
    expect_hash_of_every_byte<prefix3>("3-byte key, traits without hash");
    expect_hash_of_every_byte<station6>("6-byte key, traits without hash");
    // For 4 bytes the default reads them all: it is kept.
    EXPECT_EQ(adbxx::describe(adbxx::typed<word4>{1}, ADB_HASHTABLE).hash_func, nullptr);
}

class CxxDescribeDb : public fx::NoLeaks {};

TEST_F(CxxDescribeDb, KeysWhoseTraitsGiveNoHashAreStoredAndFound)
{
    constexpr adbxx::typed<prefix3, int> prefixes{1};
    const adb_key_type_t d = adbxx::describe(prefixes, ADB_HASHTABLE | ADB_TREE);
    adbxx::database db = adbxx::database::create(&d, 1);
    ASSERT_TRUE(db);
    int data[4] = {};
    // Three of the four keys begin with 0, and the first and last differ in their third byte only,
    // so telling them apart takes the whole key in both the hash table and the tree.
    const prefix3 keys[] = {{{0, 0, 1}}, {{0, 1, 0}}, {{1, 0, 0}}, {{0, 0, 2}}};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(db.insert(prefixes, keys[i], &data[i]), adbxx::status::ok) << i;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(db.find(prefixes, keys[i]).value, &data[i]) << i;
    EXPECT_EQ(db.real_size(prefixes), 4u);
}

// ---- Typed keys: byte arrays ------------------------------------------------------

TEST_F(Cxx, ByteArrayKeysInByteOrder)
{
    // Includes the lowest and the highest address and a pair that differs in the last byte only.
    // In byte order the indexes come out as 4, 3, 1, 0, 2; bytes compared as signed would move the
    // 0xff address to the front.
    const std::vector<mac> keys = {
        {0x02, 0, 0, 0, 0, 0x01}, {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0xff}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x00}, {0x00, 0, 0, 0, 0, 0}};
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(db_.insert(macs, keys[i], &data_[i]), adbxx::status::ok) << i;

    std::vector<mac> sorted = keys;
    std::sort(sorted.begin(), sorted.end());  // std::array compares bytewise
    EXPECT_EQ(walk_keys(macs), sorted);

    EXPECT_EQ(db_.find(macs, {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0xff}).value, &data_[1]);
    // One byte away from two stored addresses, so a lookup that ignored the last byte would
    // wrongly find something here.
    EXPECT_EQ(db_.find(macs, {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x01}).code, adbxx::status::not_found);
    EXPECT_EQ(db_.remove(macs, keys[2]).value, &data_[2]);
    EXPECT_EQ(db_.real_size(macs), keys.size() - 1);
}

// ---- The ordered walk -------------------------------------------------------------

TEST_F(Cxx, WalkSurvivesRemovalsInsideTheLoop)
{
    // A row names the victim for each visited key, the keys the walk should visit and those left
    // afterwards. The victims are plain function pointers, which the lambdas can convert to
    // because they capture nothing.
    struct row {
        const char *name;
        uint32_t (*victim)(uint32_t key);  // the key to remove at `key`
        std::vector<uint32_t> visited;
        std::vector<uint32_t> left;
    };
    // In the second row the visit to 0 removes 1, the visit to 2 removes 3 and the visit to 4
    // removes 5, so both lists are 0, 2, 4. In the third row key 0 has no predecessor and names
    // 99, which is not held; each later visit removes the key before it, which leaves 5.
    const row rows[] = {
        {"the current entry", [](uint32_t k) { return k; }, {0, 1, 2, 3, 4, 5}, {}},
        {"the next entry", [](uint32_t k) { return k + 1; }, {0, 2, 4}, {0, 2, 4}},
        {"an earlier entry", [](uint32_t k) { return k ? k - 1 : 99u; }, {0, 1, 2, 3, 4, 5}, {5}},
    };
    for (const row &r : rows) {
        for (uint32_t k = 0; k < 6; k++)
            ASSERT_EQ(db_.insert(ports, k, &data_[k]), adbxx::status::ok);
        std::vector<uint32_t> visited;
        auto w = db_.walk(ports);
        for (auto [key, d] : w) {
            visited.push_back(key);
            EXPECT_EQ(d, &data_[key]) << r.name;
            // The result is not checked, because the third row asks for a key that is not there.
            db_.remove(ports, r.victim(key), adbxx::backrefs::drop);
        }
        EXPECT_EQ(w.last_status(), adbxx::status::ok) << r.name;
        EXPECT_EQ(visited, r.visited) << r.name;
        EXPECT_EQ(walk_keys(ports), r.left) << r.name;
        // The next row inserts keys 0 to 5 again and expects ok, so what is left over has to go
        // first; a key still held would give exists_same.
        for (uint32_t k : r.left)
            db_.remove(ports, k);
    }
}

TEST_F(Cxx, WalkIncludesDummiesAndEndsWithItsStatus)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(ports, 5, &data_[5]), adbxx::status::ok);
    // The keys are passed out of order on purpose: the walk below must give 3, 5, 7, with null
    // data for the two dummies.
    ASSERT_EQ(db_.associate(vlans, 10, ports, {7u, 3u}), adbxx::status::ok);  // 3 and 7 born as dummies

    std::vector<std::pair<uint32_t, int *>> seen;
    for (auto [key, d] : db_.walk(ports))
        seen.emplace_back(key, d);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int *>>{{3, nullptr}, {5, &data_[5]}, {7, nullptr}}));

    struct row {
        uint32_t type;
        adbxx::status end;
    };
    // All three walks are empty, and only the status tells why: the hashed type has no tree, type
    // 99 does not exist, and the macs type is valid but holds nothing.
    for (const row &r : {row{hashed.id, adbxx::status::invalid}, row{99, adbxx::status::invalid},
                         row{macs.id, adbxx::status::ok}}) {
        auto w = db_.walk(adbxx::typed<uint32_t>{r.type});
        EXPECT_EQ(w.begin(), w.end()) << r.type;
        EXPECT_EQ(w.last_status(), r.end) << r.type;
    }
}

// ---- Associations and key lists ---------------------------------------------------

TEST_F(Cxx, KeyListsReadAsTypedRanges)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(vlans, 20, &data_[1]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(ports, 2, &data_[2]), adbxx::status::ok);
    // Port 2 was inserted before and keeps its data, while 1 and 3 come into being as dummies. The
    // list is therefore expected in key order with null data at both ends.
    ASSERT_EQ(db_.associate(vlans, 10, ports, {3u, 1u, 2u}), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 20, ports, {2u}), adbxx::status::ok);

    auto fwd = db_.associated(vlans, 10, ports, ADB_AST_FORWARD);
    ASSERT_EQ(fwd.code, adbxx::status::ok);
    std::vector<std::pair<uint32_t, int *>> items;
    for (auto [key, d] : fwd.value)
        items.emplace_back(key, d);
    EXPECT_EQ(items, (std::vector<std::pair<uint32_t, int *>>{{1, nullptr}, {2, &data_[2]}, {3, nullptr}}));
    EXPECT_EQ(fwd.value.size(), 3u);

    std::vector<uint16_t> back;
    // The loop may read .value of a temporary, because binding the range to a data member keeps
    // the whole result alive until the loop ends. A function returning a reference into the
    // temporary would not do that.
    for (auto [key, d] : db_.associated(ports, 2, vlans, ADB_AST_BACKWARD).value) {
        back.push_back(key);
        EXPECT_EQ(d, &data_[key == 10 ? 0 : 1]);
    }
    EXPECT_EQ(back, (std::vector<uint16_t>{10, 20}));

    // A key not held: an empty list, as the C query gives.
    auto none = db_.associated(vlans, 30, ports, ADB_AST_FORWARD);
    // An empty list with status ok also stands for a key that is not held, so this query cannot
    // tell the two cases apart. associations() can: it returns not_found for the same key 30
    // below.
    EXPECT_EQ(none.code, adbxx::status::ok);
    EXPECT_TRUE(none.value.empty());

    // One list per associated type.
    auto [st, lists] = db_.associations(vlans, 10, ADB_AST_FORWARD);
    ASSERT_EQ(st, adbxx::status::ok);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists.lists()[0].ast_type, ports.id);
    std::vector<uint32_t> keys;
    // A set of lists does not carry the key type, so the caller names it. The check of ast_type
    // above is what makes uint32_t the right choice.
    for (auto item : lists.keys<uint32_t, int>(0))
        keys.push_back(item.key);
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 2, 3}));
    // Untyped, the nodes' key pointers point into the entries.
    for (auto item : lists.keys(0))
        EXPECT_NE(item.key, nullptr);

    EXPECT_EQ(db_.associations(vlans, 30, ADB_AST_FORWARD).code, adbxx::status::not_found);
    // A direction of 0 asks for neither side and is an error. As with other failures here, the
    // returned handle is empty.
    EXPECT_EQ(db_.associations(vlans, 10, 0).code, adbxx::status::invalid);
    EXPECT_FALSE(db_.associations(vlans, 10, 0).value);
}

TEST_F(Cxx, LongKeyListsBehaveAsOneCall)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    // The list is longer than three batches, so the wrapper has to split it, and the odd key at
    // the end makes a last batch of one.
    std::vector<uint32_t> all(3 * adbxx::database::kBatch + 1);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = uint32_t(1000 + i);  // 1020, in the second batch, is refused

    // `associated` counts the keys, from the front of the list, that hold after the call. The 20
    // keys 1000 to 1019 succeed; the full list fails at index 20, which is 1020, yet those first
    // 20 stay associated and none after it is; an empty list succeeds and does nothing.
    struct row {
        size_t count;
        adbxx::status st;
        size_t associated;
    };
    for (const row &r : {row{kRefusedPort - 1000, adbxx::status::ok, kRefusedPort - 1000},
                         row{all.size(), adbxx::status::invalid, kRefusedPort - 1000},
                         row{0, adbxx::status::ok, 0}}) {
        EXPECT_EQ(db_.associate(vlans, 10, ports, all.data(), r.count), r.st) << r.count;
        auto got = db_.associated(vlans, 10, ports, ADB_AST_FORWARD);
        ASSERT_TRUE(got) << r.count;
        std::vector<uint32_t> keys;
        for (auto item : got.value)
            keys.push_back(item.key);
        EXPECT_EQ(keys, std::vector<uint32_t>(all.begin(), all.begin() + r.associated)) << r.count;

        // Keys that are not associated, even the refused 1020, do not make this fail, so the whole
        // list can be passed after each row. It also leaves the ports type empty for the next one.
        EXPECT_EQ(db_.deassociate(vlans, 10, ports, all.data(), all.size()), adbxx::status::ok) << r.count;
        EXPECT_EQ(db_.size(ports), 0u) << "the dummies went with their associations: " << r.count;
    }
    // The source key must exist already. A missing target becomes a dummy, but a missing source is
    // an error.
    EXPECT_EQ(db_.associate(vlans, 11, ports, {1u}), adbxx::status::not_found);
}

// Every result that owns library memory releases it, whatever allocation
// fails; the fixture checks that nothing is left.
TEST_F(Cxx, OwnedResultsReleaseEverythingAtEveryAllocationFailure)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 10, ports, {1u, 2u, 3u}), adbxx::status::ok);
    ASSERT_EQ(db_.insert(macs, {1, 2, 3, 4, 5, 6}, &data_[1]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(hashed, 9, &data_[2]), adbxx::status::ok);
    // Taken once the database is filled, so it counts the blocks the entries and associations own.
    // Queries must return to exactly this number.
    const long blocks = fake_tracker::live_total();

    // Accepts success or lack of memory and nothing else, and hands back whether the query
    // succeeded, which is what the failure loop needs to know from its callback.
    auto expect = [&](adbxx::status st, long at) {
        EXPECT_TRUE(st == adbxx::status::ok || st == adbxx::status::nomem) << adbxx::to_string(st) << " at " << at;
        return st == adbxx::status::ok;
    };
    // Each lambda uses only the status and drops the temporary result before it returns, so
    // anything still live afterwards was leaked by the result itself.
    const std::function<bool(long)> queries[] = {
        [&](long at) { return expect(db_.associated(vlans, 10, ports, ADB_AST_FORWARD).code, at); },
        [&](long at) { return expect(db_.associations(ports, 2, ADB_AST_BACKWARD).code, at); },
        [&](long at) { return expect(db_.types().code, at); },
        [&](long at) { return expect(db_.to_arrays().code, at); },  // may hand out a half-made set
        [&](long at) { return expect(db_.to_chunks(2).code, at); },
    };
    for (size_t q = 0; q < std::size(queries); q++) {
        EXPECT_GT(for_each_allocation_failure(queries[q]), 0) << q;
        // Equality works both ways: a higher count means a result kept memory, a lower one that a
        // failed query freed something belonging to the database.
        EXPECT_EQ(fake_tracker::live_total(), blocks) << q;
    }
}

// ---- Arrays and chunk tables ------------------------------------------------------

TEST_F(Cxx, ArraysAndChunksMakeARoundTrip)
{
    for (uint16_t v = 1; v <= 5; v++)
        ASSERT_EQ(db_.insert(vlans, v, &data_[v]), adbxx::status::ok);
    for (uint32_t p = 100; p < 103; p++)
        ASSERT_EQ(db_.insert(ports, p, &data_[p - 90]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 1, ports, {200u}), adbxx::status::ok);  // a dummy: not exported
    ASSERT_EQ(db_.insert(macs, {0, 1, 2, 3, 4, 5}, &data_[20]), adbxx::status::ok);

    auto types = db_.types();
    ASSERT_TRUE(types);
    // The ids come in descriptor order, and the hashed type is listed although it has no entries.
    EXPECT_EQ(std::vector<uint32_t>(types->begin(), types->end()),
              (std::vector<uint32_t>{vlans.id, ports.id, macs.id, hashed.id}));

    // Walks the source and looks up each key in the copy. For the dummy 200 the walk gives null
    // data and the failed lookup gives null too, so the loop accepts it; the final size of 3 is
    // what proves that it was not copied, since with it the type would hold 4.
    auto same_entries = [&](adbxx::database &to) {
        EXPECT_EQ(to.real_size(), db_.real_size());
        for (auto [key, d] : db_.walk(vlans))
            EXPECT_EQ(to.find(vlans, key).value, d) << key;
        for (auto [key, d] : db_.walk(ports))
            EXPECT_EQ(to.find(ports, key).value, d) << key;  // the dummy 200 is not found
        EXPECT_EQ(to.find(macs, {0, 1, 2, 3, 4, 5}).value, &data_[20]);
        EXPECT_EQ(to.size(ports), 3u);
    };

    {
        auto set = db_.to_arrays();
        ASSERT_EQ(set.code, adbxx::status::ok);
        ASSERT_EQ(set->size(), 4u);
        // Records follow the descriptor order: record 0 has the five VLANs, and record 3, the
        // hashed type, is present but empty.
        EXPECT_EQ(adbxx::elements(set->records()[0]).size(), 5u);
        EXPECT_TRUE(adbxx::elements(set->records()[3]).empty());
        adbxx::database to = make();
        EXPECT_EQ(to.from_arrays(set.value), adbxx::status::ok);
        same_entries(to);
        // Imported again: every element finds its own data.
        EXPECT_EQ(to.from_arrays(set.value), adbxx::status::exists_same);
        for (const adb_array_t &rec : set.value)
            for (const adb_key_n_val_t &el : adbxx::elements(rec))
                EXPECT_EQ(el.status, uint32_t(ADB_ERR_EXISTS_SAME));
    }
    {
        auto table = db_.to_chunks(2);
        ASSERT_EQ(table.code, adbxx::status::ok);
        EXPECT_EQ(table->count(), adb_calc_num_chunks(db_.get(), 2));
        // With two elements to a chunk, 5 VLANs take 3 chunks, 3 real ports take 2 and the single
        // address takes 1; a type without entries takes none.
        EXPECT_EQ(table->count(), 3u + 2u + 1u);
        adbxx::database to = make();
        // Chunks are imported one call at a time, which shows that each can be loaded on its own
        // and that together they rebuild the database.
        for (size_t c = 0; c < table->size(); c++)
            EXPECT_EQ(to.from_chunks(table->run(c, 1)), adbxx::status::ok) << c;
        // A run that starts at the end is empty even when more chunks are asked for, so the count
        // is clipped to the table.
        EXPECT_TRUE(table->run(table->size(), 5).empty());
        same_entries(to);
    }
    EXPECT_EQ(db_.to_chunks(0).code, adbxx::status::invalid);
    EXPECT_FALSE(db_.to_chunks(0).value);
}

// ---- Beyond the basic families ---------------------------------------------------

TEST_F(Cxx, UpdateAndAssociationCount)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 10, ports, {3u, 1u}), adbxx::status::ok);  // dummies
    // On success the value is the data pointer that was replaced, so a caller that owns the data
    // gets the old object back to release.
    auto r = db_.update(vlans, 10, &data_[1]);
    EXPECT_EQ(r.code, adbxx::status::ok);
    EXPECT_EQ(r.value, &data_[0]);
    EXPECT_EQ(db_.find(vlans, 10).value, &data_[1]);
    // Port 3 exists only as a dummy, and update() treats that as not found; it takes an insert to
    // make the entry real.
    EXPECT_EQ(db_.update(ports, 3, &data_[2]).code, adbxx::status::not_found);
    EXPECT_EQ(db_.update(ports, 3, &data_[2]).value, nullptr);

    auto n = db_.association_count(vlans, 10, ports, ADB_AST_FORWARD);
    EXPECT_EQ(n.code, adbxx::status::ok);
    EXPECT_EQ(n.value, 2u);
    // Dummies carry associations like real entries, so port 1 counts its VLAN. Port 2 does not
    // exist at all, hence not_found, and VLANs do not associate to macs, hence invalid.
    EXPECT_EQ(db_.association_count(ports, 1, vlans, ADB_AST_BACKWARD).value, 1u);
    EXPECT_EQ(db_.association_count(ports, 2, vlans, ADB_AST_BACKWARD).code, adbxx::status::not_found);
    EXPECT_EQ(db_.association_count(vlans, 10, macs, ADB_AST_FORWARD).code, adbxx::status::invalid);
}

TEST_F(Cxx, CheckAndStats)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 10, ports, {3u, 1u}), adbxx::status::ok);
    auto c = db_.check();
    EXPECT_EQ(c.code, adbxx::status::ok);
    EXPECT_EQ(c.value, 0u);

    // One element per type, filled in descriptor order. The two associations are counted twice, as
    // forward records of the VLAN type and as backward records of the ports type.
    adb_type_stats_t st[4];
    ASSERT_EQ(db_.stats(st), adbxx::status::ok);
    EXPECT_EQ(st[0].type, vlans.id);
    EXPECT_EQ(st[0].real, 1u);
    EXPECT_EQ(st[0].fwd_records, 2u);
    EXPECT_EQ(st[1].dummy, 2u);
    EXPECT_EQ(st[1].bwd_records, 2u);
    // Room for three where there are four types is refused as a whole instead of being filled in
    // part.
    EXPECT_EQ(db_.stats(adbxx::span<adb_type_stats_t>(st, 3)), adbxx::status::invalid);
    EXPECT_EQ(adbxx::database().check().code, adbxx::status::invalid);
}

TEST_F(Cxx, WalkFromAKeyStartsAfterIt)
{
    for (uint32_t k : {2u, 4u, 6u})
        ASSERT_EQ(db_.insert(ports, k, &data_[k]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(vlans, 1, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 1, ports, {5u}), adbxx::status::ok);  // a dummy
    // The starting key is excluded and need not be held: from 2 and from 3 the walk gives the same
    // 4, 5, 6. A dummy can be the start as well, and a start at or past the last key gives an
    // empty walk with status ok.
    const struct {
        uint32_t from;
        std::vector<uint32_t> keys;
    } rows[] = {{0, {2, 4, 5, 6}}, {2, {4, 5, 6}}, {3, {4, 5, 6}}, {5, {6}}, {6, {}}, {99, {}}};
    for (const auto &r : rows) {
        std::vector<uint32_t> keys;
        auto w = db_.walk(ports, r.from);
        for (auto [key, d] : w)
            keys.push_back(key);
        EXPECT_EQ(keys, r.keys) << r.from;
        EXPECT_EQ(w.last_status(), adbxx::status::ok);
    }
    auto bad = db_.walk(hashed, 1u);
    EXPECT_EQ(bad.begin(), bad.end());
    EXPECT_EQ(bad.last_status(), adbxx::status::invalid);
}

TEST_F(Cxx, AssociatedOverSeveralKeysBuildsTheListOnTheStack)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(vlans, 20, &data_[1]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 10, ports, {3u, 1u}), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 20, ports, {1u}), adbxx::status::ok);

    const long allocs = fake_tracker::allocations();
    auto [st, lists] = db_.associated(vlans, {20, 30, 10}, ports, ADB_AST_FORWARD);
    // The keys found are 1 for VLAN 20 and 1 and 3 for VLAN 10, which makes three nodes beside the
    // one block. The key list for the query itself must not allocate.
    EXPECT_EQ(fake_tracker::allocations() - allocs, 1 + 3) << "the block and one node per key found";
    ASSERT_EQ(st, adbxx::status::ok);
    ASSERT_EQ(lists.size(), 3u);
    std::vector<std::vector<uint32_t>> got;
    for (size_t i = 0; i < 3; i++) {
        got.emplace_back();
        for (auto item : lists.keys<uint32_t, int>(i))
            got.back().push_back(item.key);
    }
    // Lists keep the order of the query, not key order, and the missing 30 keeps an empty list at
    // its place, so index i still belongs to the i-th key asked for.
    EXPECT_EQ(got, (std::vector<std::vector<uint32_t>>{{1}, {}, {1, 3}}));  // 30 is not held (reported)

    // Back from the ports; more keys than the stack list holds are refused.
    auto back = db_.associated(ports, {1u}, vlans, ADB_AST_BACKWARD);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value.keys<uint16_t>(0).size(), 2u);
    // One key more than the limit. Repeating key 1 is fine, as the last check passes the same list
    // one shorter, exactly at the limit, and succeeds.
    std::vector<uint32_t> many(adbxx::database::kQueryKeys + 1, 1u);
    reports::clear();
    const long before = fake_tracker::allocations();
    auto refused = db_.associated(ports, many.data(), many.size(), vlans, ADB_AST_BACKWARD);
    EXPECT_EQ(refused.code, adbxx::status::invalid);
    EXPECT_FALSE(refused.value);
    // The refusal comes before any allocation, so there is nothing to undo.
    EXPECT_EQ(fake_tracker::allocations(), before);
    EXPECT_TRUE(db_.associated(ports, many.data(), many.size() - 1, vlans, ADB_AST_BACKWARD).ok());
}

TEST_F(Cxx, DumpAndTableWrappersWriteWhatTheCFunctionsWrite)
{
    // Types whose keys render, so that the tables have rows.
    constexpr adbxx::typed<uint32_t, int> from{1}, to{2};
    std::vector<adb_ast_type_node_t> ast;
    const adb_key_type_t descs[] = {fx::desc(from.id, ADB_HASHTABLE | ADB_TREE, fx::ast_list(ast, {to.id})),
                                    fx::desc(to.id, ADB_TREE)};
    adbxx::database db = adbxx::database::create(descs);
    ASSERT_TRUE(db);
    ASSERT_EQ(db.insert(from, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db.associate(from, 10, to, {3u, 1u}), adbxx::status::ok);
    // Everything written to a fresh temporary file.
    auto text = [](const std::function<void(int)> &write) {
        FILE *f = std::tmpfile();
        write(fileno(f));
        // The writers use the descriptor and bypass the stream. Nothing is buffered in f, so
        // ftell() reports the descriptor's position, which is the number of bytes written, and
        // rewind() is needed before reading them back.
        std::string s(size_t(std::ftell(f)), '\0');
        std::rewind(f);
        EXPECT_EQ(std::fread(&s[0], 1, s.size(), f), s.size());
        std::fclose(f);
        return s;
    };
    adb_t *raw = db.get();
    // A named variable, because a key value refers to its bytes by pointer and kv is used later,
    // when the lambdas run.
    const uint32_t ten = 10;
    const adb_key_val_t kv = from.key(ten);
    const uint32_t queried[] = {10};  // the block's key values point here
    auto lists = db.associated(from, queried, 1, to, ADB_AST_FORWARD);
    ASSERT_TRUE(lists.ok());
    // Each pair holds a wrapper call and the matching C call on the same database, so the two
    // texts must be identical.
    const std::pair<std::function<void(int)>, std::function<void(int)>> pairs[] = {
        {[&](int fd) { db.dump(fd, to); }, [&](int fd) { adb_dump_adb_type(fd, raw, to.id, 0); }},
        {[&](int fd) { db.dump_key(fd, from, 10); }, [&](int fd) { adb_dump_key(fd, raw, &kv, 0); }},
        {[&](int fd) { db.print_associations(fd, from, ADB_AST_FORWARD); },
         [&](int fd) { adb_print_all_ast_for_type(fd, raw, from.id, ADB_AST_FORWARD); }},
        {[&](int fd) { db.print_associations(fd, lists.value); },
         [&](int fd) { adb_print_ast_list(fd, raw, lists.value.get()); }},
    };
    for (const auto &[cxx, c] : pairs) {
        const std::string want = text(c);
        // Guards the comparison below: two empty outputs would be equal too, so the expected text
        // must first show a key that starts with 1.
        EXPECT_NE(want.find(" 1"), std::string::npos) << want;
        EXPECT_EQ(text(cxx), want);
    }
}

// ---- Change notifications ---------------------------------------------------------

// A lambda as the hook: typed readers of what changed, reads from inside,
// changes from inside refused, and the hook cleared.
TEST_F(Cxx, ChangeHookTakesACallable)
{
    std::vector<std::string> told;
    adbxx::status inside = adbxx::status::ok;
    auto hook = [&](const adbxx::change &c) {
        // The type tests come before the typed readers, so key() and peer() are read with the key
        // type that really changed. Changes that match no branch, such as the insert of a VLAN,
        // leave no line.
        if (c.what() == ADB_CHANGE_DEASSOCIATE && c.is(vlans) && c.peer_is(ports))
            told.push_back("port " + std::to_string(c.peer(ports)) + " left VLAN " + std::to_string(c.key(vlans)));
        else if (c.what() == ADB_CHANGE_ASSOCIATE && c.is(vlans))
            told.push_back("port " + std::to_string(c.peer(ports)) + " joined VLAN " + std::to_string(c.key(vlans)) +
                           (db_.contains(ports, c.peer(ports)) ? "" : " (no such port yet)"));
        else if (c.what() == ADB_CHANGE_REMOVE && c.is(vlans))
            told.push_back("VLAN " + std::to_string(c.key(vlans)) + " removed, data " +
                           std::to_string(*c.old_data<int>()));
        else if (c.what() == ADB_CHANGE_INSERT && c.is(ports)) {
            told.push_back("port " + std::to_string(c.key(ports)) + " added");
            // The refused change is kept as a status and checked after the outer insert, which
            // must itself succeed.
            inside = db_.insert(ports, 99, &data_[9]);
        }
    };
    ASSERT_EQ(db_.set_change_hook(hook), adbxx::status::ok);
    ASSERT_EQ(db_.insert(vlans, 10, &data_[1]), adbxx::status::ok);
    // Changed after the insert on purpose: the hook prints 41 at the removal, so the database
    // handed back the pointer and not a copy of the number.
    data_[1] = 41;
    ASSERT_EQ(db_.insert(ports, 3, &data_[3]), adbxx::status::ok);
    EXPECT_EQ(inside, adbxx::status::invalid);
    EXPECT_EQ(reports::all(), std::vector<std::string>{"adb_insert: called from the change hook\n"});
    reports::clear();
    ASSERT_EQ(db_.associate(vlans, 10, ports, {3u, 5u}), adbxx::status::ok);
    // Removing the VLAN reports its associations first, port by port, and the entry last. A hook
    // can therefore count on the peers having left by the time it sees the removal.
    ASSERT_EQ(db_.remove(vlans, 10).code, adbxx::status::ok);
    EXPECT_EQ(told, (std::vector<std::string>{"port 3 added", "port 3 joined VLAN 10",
                                              "port 5 joined VLAN 10 (no such port yet)", "port 3 left VLAN 10",
                                              "port 5 left VLAN 10", "VLAN 10 removed, data 41"}));
    ASSERT_EQ(db_.clear_change_hook(), adbxx::status::ok);
    ASSERT_EQ(db_.insert(ports, 4, &data_[4]), adbxx::status::ok);
    // The insert of port 4 would have added a seventh line if the hook were still set.
    EXPECT_EQ(told.size(), 6u);
    EXPECT_FALSE(db_.contains(ports, 99));
}

// ---- Entry state, walks with a callable, string keys ----------------------------

TEST_F(Cxx, StateTellsRealDummyAndAbsent)
{
    ASSERT_EQ(db_.insert(vlans, 10, &data_[0]), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 10, ports, {3u}), adbxx::status::ok);
    EXPECT_EQ(db_.state(vlans, 10).value, adbxx::entry_state::real);
    // A dummy is an answer here, with status ok, while find() and contains() treat it as absent.
    // This is the call for telling a dummy from a key that is missing altogether.
    auto d = db_.state(ports, 3);
    EXPECT_EQ(d.code, adbxx::status::ok);
    EXPECT_EQ(d.value, adbxx::entry_state::dummy);
    EXPECT_EQ(db_.state(ports, 4).code, adbxx::status::not_found);
    EXPECT_EQ(db_.state(adbxx::typed<uint32_t>{99}, 4).code, adbxx::status::invalid);
}

TEST_F(Cxx, ForEachVisitsInOrderStopsOnFalseAndAllocatesNothing)
{
    for (uint32_t p : {30u, 10u, 20u, 40u})
        ASSERT_EQ(db_.insert(ports, p, &data_[p / 10]), adbxx::status::ok);
    ASSERT_EQ(db_.insert(vlans, 7, nullptr), adbxx::status::ok);
    ASSERT_EQ(db_.associate(vlans, 7, ports, {20u, 25u, 40u}), adbxx::status::ok);  // 25: a dummy
    for (uint32_t h : {5u, 6u, 7u})
        ASSERT_EQ(db_.insert(hashed, h, nullptr), adbxx::status::ok);
    // Blocks and tree allocations are counted separately, so both are noted before the walks and
    // compared after them.
    const long allocs = fake_tracker::allocations(), tree_allocs = fake_tracker::tree_allocations();

    std::vector<uint32_t> keys;
    std::vector<bool> real;
    // A callable with three arguments is also told whether the entry is real. The flag is needed
    // because null data does not prove a dummy: VLAN 7 is real and was inserted with null.
    EXPECT_EQ(db_.for_each(ports, [&](uint32_t k, int *d, bool r) {
        keys.push_back(k);
        real.push_back(r);
        EXPECT_EQ(d, r ? &data_[k / 10] : nullptr);
    }), adbxx::status::ok);
    EXPECT_EQ(keys, (std::vector<uint32_t>{10, 20, 25, 30, 40}));
    EXPECT_EQ(real, (std::vector<bool>{true, true, false, true, true}));

    // Two arguments and a stop: the walk ends at the element returning false.
    keys.clear();
    // The key is recorded before the test, so 25, where the callable returns false, is still in
    // the list. A stop asked for by the callable is no error, and the status stays ok.
    EXPECT_EQ(db_.for_each(ports, [&](uint32_t k, int *) {
        keys.push_back(k);
        return k < 25;
    }), adbxx::status::ok);
    EXPECT_EQ(keys, (std::vector<uint32_t>{10, 20, 25}));

    // A hash-only type, which the ordered walk cannot walk.
    keys.clear();
    // A callable that returns nothing runs to the end. A hash table promises no order, so the keys
    // are sorted before the comparison.
    EXPECT_EQ(db_.for_each(hashed, [&](uint32_t k, int *) { keys.push_back(k); }), adbxx::status::ok);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(db_.walk(hashed).begin(), db_.walk(hashed).end());

    // The peers, as the key list gives them.
    std::vector<uint32_t> peers;
    EXPECT_EQ(db_.for_each_association(vlans, 7, ports, ADB_AST_FORWARD,
                                       [&](uint32_t p, int *, bool r) { peers.push_back(r ? p : p + 1000); }),
              adbxx::status::ok);
    // Dummies were marked by adding 1000, so 1025 is the dummy 25 between two real ports.
    EXPECT_EQ(peers, (std::vector<uint32_t>{20, 1025, 40}));
    std::vector<uint16_t> back;
    EXPECT_EQ(db_.for_each_association(ports, 25, vlans, ADB_AST_BACKWARD,
                                       [&](uint16_t v, int *d) {
                                           back.push_back(v);
                                           EXPECT_EQ(d, nullptr);
                                       }),
              adbxx::status::ok);
    EXPECT_EQ(back, std::vector<uint16_t>{7});
    EXPECT_EQ(fake_tracker::allocations(), allocs);
    EXPECT_EQ(fake_tracker::tree_allocations(), tree_allocs);

    // Statuses of the C walks.
    reports::clear();
    EXPECT_EQ(db_.for_each_association(vlans, 8, ports, ADB_AST_FORWARD, [](uint32_t, int *) {}),
              adbxx::status::not_found);
    EXPECT_EQ(db_.for_each_association(vlans, 7, macs, ADB_AST_FORWARD, [](mac, int *) {}), adbxx::status::invalid);
    EXPECT_EQ(db_.for_each(adbxx::typed<uint32_t>{99}, [](uint32_t, void *) {}), adbxx::status::invalid);
    // One report for each of the three failed walks: a key not held, a pair of types with no
    // association, and an unknown type.
    EXPECT_EQ(reports::all().size(), 3u);
    // A change from the callable is refused and the walk goes on.
    reports::clear();
    int seen = 0;
    EXPECT_EQ(db_.for_each(ports, [&](uint32_t k, int *) {
        seen++;
        // Were the removal carried out, the walk would lose the entry it stands on. It is refused
        // with invalid instead, so all five ports are visited and all five remain, the dummy
        // included.
        EXPECT_EQ(db_.remove(ports, k, adbxx::backrefs::drop).code, adbxx::status::invalid);
    }), adbxx::status::ok);
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(db_.size(ports), 5u);
}

TEST_F(Cxx, StringKeysInstallTheLibrarysCallbacks)
{
    using name = adbxx::str_key<16>;
    constexpr adbxx::typed<name, int> ifs{9};
    const adb_key_type_t d = adbxx::describe(ifs, ADB_HASHTABLE | ADB_TREE);
    EXPECT_EQ(d.key_len, 16u);
    EXPECT_EQ(d.hash_func, &adb_str_hash);
    EXPECT_EQ(d.equal_func, &adb_str_equal);
    EXPECT_EQ(d.comp_func, &adb_str_comp);
    static_assert(std::is_trivially_copyable_v<name> && sizeof(name) == 16, "a key of its bytes");
    // Cut to 15 bytes: the NUL always within the key.
    const name longer("0123456789abcdefXYZ");
    // Of the 19 characters given, 15 fit beside the NUL in a 16-byte key. Longer names that share
    // their first 15 characters therefore become the same key.
    EXPECT_STREQ(longer.c_str(), "0123456789abcde");
    EXPECT_TRUE(name("eth0") == name("eth0"));
    EXPECT_TRUE(name("eth0") < name("eth1"));

    adbxx::database db = adbxx::database::create(&d, 1);
    ASSERT_TRUE(db);
    int x[4] = {};
    const char *names[] = {"wlan0", "eth1", "br-lan", "eth0"};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(db.insert(ifs, names[i], &x[i]), adbxx::status::ok);
    EXPECT_EQ(db.find(ifs, "eth1").value, &x[1]);
    EXPECT_EQ(db.find(ifs, "eth2").code, adbxx::status::not_found);
    std::vector<std::string> order;
    for (const auto &e : db.walk(ifs))
        order.push_back(e.key.c_str());
    EXPECT_EQ(order, (std::vector<std::string>{"br-lan", "eth0", "eth1", "wlan0"}));
    // A key without its NUL, or of another length, is refused.
    name full;
    // Fills all 16 bytes and so leaves no NUL. The string callbacks depend on finding one inside
    // the key, which is why the key check must refuse this.
    std::memset(full.text, 'x', sizeof(full.text));
    reports::clear();
    EXPECT_EQ(db.insert(ifs, full, nullptr), adbxx::status::invalid);
    const char other[8] = "eth9";
    // The text is a proper string, but its 8 bytes are not the 16 of the descriptor, so it is the
    // length that fails here.
    const adb_key_val_t short_kv = {ifs.id, sizeof(other), other};
    EXPECT_EQ(db.insert(short_kv, nullptr), adbxx::status::invalid);
    EXPECT_EQ(reports::all(), std::vector<std::string>(2, "adb_insert: Wrong key passed\n"));
    // Still the four names from the loop: neither refused key left an entry behind.
    EXPECT_EQ(db.size(ifs), 4u);
}

}  // namespace
