// The string-key callbacks: strcmp's order, equality and FNV-1a up to the
// NUL, the validity check at the key_len boundary, and a database of
// padded string keys end to end.
#include "fixture.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A key of `len` bytes holding s and zero padding (s must fit with its NUL).
std::vector<char> padded(const char *s, size_t len)
{
    std::vector<char> k(len, 0);
    std::memcpy(k.data(), s, std::strlen(s));
    return k;
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(StrKeys, OrderAndEqualityAreStrcmpsAndIgnoreThePadding)
{
    // Prefixes, bytes above 127 (compared unsigned), and garbage after the
    // NUL that must not be read as part of the string.
    const char *texts[] = {"", "a", "ab", "abc", "abd", "b", "B", "\xe4", "\x7f", "eth0", "eth0.1", "eth10"};
    for (const char *x : texts) {
        for (const char *y : texts) {
            std::vector<char> a = padded(x, 16), b = padded(y, 16);
            a[15] = 'x';  // past the NUL
            b[14] = 'y';
            EXPECT_EQ(sign(adb_str_comp(a.data(), b.data())), sign(std::strcmp(x, y))) << x << " " << y;
            EXPECT_EQ(adb_str_equal(a.data(), b.data()) != 0, std::strcmp(x, y) == 0) << x << " " << y;
            EXPECT_EQ(adb_str_comp(a.data(), b.data()), std::strcmp(a.data(), b.data()));
        }
    }
}

TEST(StrKeys, HashIsFnv1aOverTheBytesBeforeTheNul)
{
    // Published FNV-1a 32-bit values.
    const struct {
        const char *s;
        uint32_t h;
    } cases[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
    for (const auto &c : cases) {
        std::vector<char> k = padded(c.s, 32);
        k[31] = 'z';  // bytes after the NUL do not count
        EXPECT_EQ(adb_str_hash(k.data()), c.h) << c.s;
    }
    EXPECT_EQ(adb_str_hash("eth0\0garbage"), adb_str_hash("eth0"));
    EXPECT_NE(adb_str_hash("eth0"), adb_str_hash("eth1"));
}

TEST(StrKeys, ValidExactlyWithANulWithinKeyLen)
{
    char k[8];
    std::memset(k, 'a', sizeof(k));
    const struct {
        int nul_at;  // -1: none
        uint32_t key_len;
        bool valid;
    } cases[] = {
        {7, 8, true},   // the last byte of key_len
        {0, 8, true},   // the empty string
        {3, 8, true},
        {-1, 8, false},  // no NUL at all
        {7, 7, false},   // the NUL just past key_len
        {0, 1, true},
        {0, 0, false},   // nothing to hold a NUL
    };
    for (const auto &c : cases) {
        std::memset(k, 'a', sizeof(k));
        if (c.nul_at >= 0)
            k[c.nul_at] = 0;
        const adb_key_val_t kv = {1, c.key_len, k};
        EXPECT_EQ(adb_str_key_is_valid(&kv) != 0, c.valid) << c.nul_at << " in " << c.key_len;
    }
    const adb_key_val_t null_bytes = {1, 8, nullptr};
    EXPECT_EQ(adb_str_key_is_valid(&null_bytes), 0);
    EXPECT_EQ(adb_str_key_is_valid(nullptr), 0);
}

// Interface names of 32 bytes: a hash table and a tree, associated to a
// type of paths of 64 bytes kept in a hash table only.
class StrDb : public fx::WithDb {
 protected:
    static constexpr uint32_t kIf = 1, kPath = 2;
    void SetUp() override
    {
        fx::WithDb::SetUp();
        ast_ = {nullptr, kPath};
        adb_key_type_t d[2] = {};
        d[0].type = kIf;
        d[0].key_len = 32;
        d[0].flags = ADB_HASHTABLE | ADB_TREE;
        d[0].ast_list = &ast_;
        d[1].type = kPath;
        d[1].key_len = 64;
        d[1].flags = ADB_HASHTABLE;
        for (adb_key_type_t &t : d) {
            t.hash_func = adb_str_hash;
            t.equal_func = adb_str_equal;
            t.comp_func = adb_str_comp;
            t.key_is_valid_fn = adb_str_key_is_valid;
        }
        db_ = adb_new(2, d);
        ASSERT_NE(db_, nullptr);
    }
    adb_key_val_t key(uint32_t type, const std::vector<char> &k) { return {type, uint32_t(k.size()), k.data()}; }

    adb_ast_type_node_t ast_{};
};

int collect(const void *key, void *, uint32_t, void *param)
{
    static_cast<std::vector<std::string> *>(param)->push_back(static_cast<const char *>(key));
    return 0;
}

TEST_F(StrDb, PaddedStringKeysEndToEnd)
{
    const char *names[] = {"eth10", "eth0", "lo", "eth0.100", "br-lan", "eth1"};
    int data[6] = {};
    for (int i = 0; i < 6; i++) {
        std::vector<char> k = padded(names[i], 32);
        const adb_key_val_t kv = key(kIf, k);
        ASSERT_EQ(adb_insert(db_, &kv, &data[i]), ADB_OK) << names[i];
    }
    // Found by a key whose padding differs from the stored one's.
    std::vector<char> probe = padded("eth0", 32);
    probe[20] = 'q';
    const adb_key_val_t p = key(kIf, probe);
    void *d = nullptr;
    EXPECT_EQ(adb_find(db_, &p, &d), ADB_OK);
    EXPECT_EQ(d, &data[1]);
    // In strcmp order.
    std::vector<std::string> order;
    EXPECT_EQ(adb_for_each_entry(db_, kIf, collect, &order), ADB_OK);
    EXPECT_EQ(order, (std::vector<std::string>{"br-lan", "eth0", "eth0.100", "eth1", "eth10", "lo"}));
    // A key without its NUL is refused, as an entry and as a target.
    std::vector<char> full(32, 'x');
    const adb_key_val_t bad = key(kIf, full);
    reports::clear();
    EXPECT_EQ(adb_insert(db_, &bad, nullptr), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(), "adb_insert: Wrong key passed\n");
    std::vector<char> path = padded("/sys/class/net/eth0", 64), bad_path(64, '/');
    std::vector<char> src = padded("eth0", 32);
    const adb_key_val_t s = key(kIf, src);
    uint64_t words[8] = {};
    adb_key_vals_t *targets = reinterpret_cast<adb_key_vals_t *>(words);
    targets->num_vals = 2;
    targets->vals[0] = key(kPath, path);
    targets->vals[1] = key(kPath, bad_path);
    reports::clear();
    EXPECT_EQ(adb_associate(db_, &s, targets), ADB_ERR_INVALID);
    EXPECT_EQ(reports::joined(), "adb_associate: Wrong key passed\n");
    EXPECT_EQ(adb_get_type_size(db_, kPath), 1u);  // the first target, a dummy
    std::vector<std::string> paths;
    EXPECT_EQ(adb_for_each_association(db_, &s, kPath, ADB_AST_FORWARD, collect, &paths), ADB_OK);
    EXPECT_EQ(paths, std::vector<std::string>{"/sys/class/net/eth0"});
    uint32_t st = 0;
    const adb_key_val_t pk = key(kPath, path);
    EXPECT_EQ(adb_get_state(db_, &pk, &st), ADB_OK);
    EXPECT_EQ(st, uint32_t(ADB_STATE_DUMMY));
    void *out = nullptr;
    EXPECT_EQ(adb_remove(db_, &p, &out, 1), ADB_OK);
    EXPECT_EQ(out, &data[1]);
    EXPECT_EQ(adb_get_type_size(db_, kPath), 0u);
}

}  // namespace
