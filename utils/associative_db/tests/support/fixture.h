// Small databases for tests: types with 32-bit integer keys, rendered as
// decimal text, so messages can be checked exactly.
#pragma once

#include "adb.h"
#include "fake_tracker.h"
#include "reports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace fx {

int u32_comp(const void *a, const void *b);
int u32_equal(const void *a, const void *b);
// Orders keys by their first byte only, so it calls keys equal that u32_equal
// tells apart (1 and 257 on a little-endian machine): a type's tree then
// refuses what its hash table would take.
int u32_first_byte_comp(const void *a, const void *b);
// Accepts every key but kRefusedKey.
int u32_valid(const adb_key_val_t *key);
constexpr uint32_t kRefusedKey = 0xdeadu;
// Renders a key list as "k1,k2,..." with the delimiter set ",".
char *u32_list_to_str(adb_key_list_t *keys, uint32_t max_len, char **delim, int *free_delim, int *free_str);

// A descriptor of type `type` with u32 keys, the given index flags and the
// given associated types.
adb_key_type_t desc(uint32_t type, uint32_t flags, const adb_ast_type_node_t *ast = nullptr);

// Builds the association list of a descriptor from type ids; the nodes live
// in `store`, which must outlive adb_new.
const adb_ast_type_node_t *ast_list(std::vector<adb_ast_type_node_t> &store, std::initializer_list<uint32_t> types);

// Key values over caller-owned u32 keys.
adb_key_val_t kv(uint32_t type, const uint32_t *key);

// A counted key-value list (adb_key_vals_t) built from (type, key) pairs.
class key_vals {
 public:
    key_vals(std::initializer_list<std::pair<uint32_t, const uint32_t *>> vals);
    const adb_key_vals_t *get() const { return reinterpret_cast<const adb_key_vals_t *>(words_.data()); }
    adb_key_val_t &at(size_t i) { return reinterpret_cast<adb_key_vals_t *>(words_.data())->vals[i]; }

 private:
    std::vector<uint64_t> words_;  // header and values, suitably aligned
};

// The keyed operations on u32 key `key` of `type`, through the public API.
// None of them keeps the key pointer, so the key can be a value.
int insert(adb_t *db, uint32_t type, uint32_t key, void *data);
int find(const adb_t *db, uint32_t type, uint32_t key, void **out);
int remove(adb_t *db, uint32_t type, uint32_t key, int back, void **out);
int associate(adb_t *db, uint32_t type, uint32_t key, const key_vals &targets);
int deassociate(adb_t *db, uint32_t type, uint32_t key, const key_vals &targets);

// The state of a database of u32 keys as text, one line per entry in type
// order and ascending key order within a type:
//   "<type>:<key>[ dummy] fwd <type>:[<key>,...] ... bwd <type>:[...] ...\n"
// with every association tree of the entry, empty ones as "[]"; a type
// without entries as "<type>: none\n". For scenario tests that compare the
// whole state at once.
std::string dump(const adb_t *db);

// The keys of a key list, in order.
std::vector<uint32_t> keys_of(const adb_key_list_t *list);

// The u32 key at p (a key the library hands out, not necessarily aligned).
uint32_t u32_at(const void *p);

// One call of a table of cases: what it is, the call, its status and its
// reports.
struct Case {
    const char *what;
    std::function<int()> call;
    int status;
    std::vector<std::string> reports;
};

// Runs each case with the history cleared and checks its status and
// reports; `after`, when set, checks more after each call.
void run_cases(const std::vector<Case> &cases, const std::function<void(const Case &)> &after = {});

// u32 keys that live as long as the store: K(v) points at a copy of v.
class KeyStore {
 public:
    const uint32_t *K(uint32_t v)
    {
        keys_.push_back(v);
        return &keys_.back();
    }

 private:
    std::deque<uint32_t> keys_;  // a deque never moves what it holds
};

// Checks that no block of the library is left, at the end of a test.
class NoLeaks : public ::testing::Test {
 protected:
    void SetUp() override
    {
        baseline_ = fake_tracker::live_total();
        tree_baseline_ = fake_tracker::tree_live();
        reports::clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_tracker::live_total(), baseline_) << "blocks left allocated";
        EXPECT_EQ(fake_tracker::tree_live(), tree_baseline_) << "tree blocks left allocated";
    }

 private:
    long baseline_ = 0;
    long tree_baseline_ = 0;
};

// A test's own database, destroyed at the end of the test before the leak
// check.
class WithDb : public NoLeaks {
 protected:
    void TearDown() override
    {
        if (db_) {
            EXPECT_EQ(adb_destroy(db_), ADB_OK);
        }
        db_ = nullptr;
        NoLeaks::TearDown();
    }

    adb_t *db_ = nullptr;
};

// A test's database made from descriptors, which are kept (more databases
// can be made from them), and keys that outlive it.
class DbFixture : public WithDb {
 protected:
    // db_ from descs, which must report nothing (a db_ there was is the
    // caller's to destroy first).
    void make(std::vector<adb_key_type_t> descs)
    {
        reports::clear();
        descs_ = std::move(descs);
        db_ = adb_new(static_cast<uint32_t>(descs_.size()), descs_.data());
        ASSERT_NE(db_, nullptr);
        EXPECT_EQ(reports::all(), std::vector<std::string>{}) << "construction reported";
        reports::clear();
    }
    const uint32_t *K(uint32_t v) { return keys_.K(v); }
    adb_key_val_t key(uint32_t type, uint32_t k) { return kv(type, K(k)); }

    std::vector<adb_key_type_t> descs_;
    KeyStore keys_;
};

// The three-type schema of the keyed-operation tests.
constexpr uint32_t kA = 1;       // both indexes; associates to kB, then kC
constexpr uint32_t kB = 2;       // tree only; associates to kC
constexpr uint32_t kC = 3;       // hash table only; associates to nothing
constexpr uint32_t kNoType = 99; // held by no database

class AbcFixture : public DbFixture {
 protected:
    // db_ of the types kA, kB and kC.
    void make_abc()
    {
        make({desc(kA, ADB_HASHTABLE | ADB_TREE, ast_list(a_ast_, {kB, kC})),
              desc(kB, ADB_TREE, ast_list(b_ast_, {kC})), desc(kC, ADB_HASHTABLE)});
    }

    std::vector<adb_ast_type_node_t> a_ast_, b_ast_;
};

}  // namespace fx
