// A reference model of the database in standard containers, for
// differential tests: what every public operation must return, report and
// leave behind, over a fixed schema of four types.
//
// The model is written from the operations' contracts, not from the
// library's code: entries per type in key order, both sides of every
// association, dummies that live exactly as long as something points at
// them, and the allocations each operation makes (so an injected failure can
// be predicted).
//
// A change to the library's behaviour (what an operation returns, reports,
// keeps or allocates) must change this model with it, from the documented
// contract; a change to the design (records, trees, the steps an operation
// takes) must also change the floor engine in bench/ (engine_floor.cc),
// which mirrors that design (docs/testing.md, "When the library changes").
#pragma once

#include "adb.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace model {

// ---- The schema ------------------------------------------------------------
//
//   T1  hash only, u32 keys (also accepts 8-byte key values), -> T2, T3
//   T2  tree only, u32 keys in descending order,              -> T2 (self), T3, T4
//   T3  hash and tree, u32 keys, a colliding hash;            from T1 and T2
//   T4  hash and tree, u16 keys (default hash), no rendering,  -> T1
// Every type refuses the key value kRefused and key lengths other than its own.

constexpr uint32_t T1 = 1, T2 = 2, T3 = 3, T4 = 4;
constexpr uint32_t kUnknownType = 99;
constexpr uint32_t kNumTypes = 4;
constexpr uint32_t kRefused = 11;

struct TypeInfo {
    uint32_t id;
    uint32_t key_len;
    uint32_t flags;
    bool descending;             // key order of comp_func
    bool renders;                // has key_list_to_str_fn
    std::vector<uint32_t> fwd;   // associated types, in list order
};

// The types in descriptor order.
const std::vector<TypeInfo> &schema();
// Index in schema() of a type id, or -1.
int type_index(uint32_t type);
// Whether the type's key_is_valid_fn accepts a key value.
bool key_valid(uint32_t type, uint32_t key_len, uint32_t key);
// bwd_types of a type: the types that list it, in descriptor then list order.
const std::vector<uint32_t> &bwd_types(uint32_t type);

// ---- Callback personalities -------------------------------------------------
//
// What a type's callbacks do, chosen per input (all normal by default):
//   normal          comp_func and equal_func on the whole key;
//   low_byte_comp   comp_func on the key's low byte only;
//   coarse_equal    equal_func (and the hash) on the low byte only, comp_func
//                   on the whole key: equality disagrees with the comparator;
//   one_bucket      a hash that sends every key to one bucket;
//   short_comp      comp_func reads fewer bytes than key_len (the first half).
// A type's lookup goes by equal_func when it has a hash table, else by
// comp_func; its tree (when it has both indexes) refuses a key comp_func
// calls equal to one it holds; an association tree refuses a record that
// comp_func calls equal to another peer's, and the association is refused
// whole. While any type has a personality, key numbers are spread (spread())
// so that keys meet in their low bytes.
enum class Persona : uint8_t { normal, low_byte_comp, coarse_equal, one_bucket, short_comp };
constexpr int kPersonas = 5;
// Sets the personalities of the schema's types, in schema order, for the
// databases and models made from now on.
void set_personas(const Persona (&p)[4]);
void reset_personas();
Persona persona(uint32_t type);
bool any_persona();
const char *persona_name(Persona p);
// The key bits comp_func reads, and those equal_func compares.
uint32_t cmp_mask(uint32_t type);
uint32_t eq_mask(uint32_t type);
// Whether the type's lookup finds the entry of key a for key b.
bool same_key(uint32_t type, uint32_t a, uint32_t b);
// Key number k (0 to 11) as a key of the type: k itself, or with any
// personality set, k mod 4 in the low byte and k / 4 above the bits that
// the short comparator reads.
uint32_t spread(uint32_t type, uint32_t k);

// ---- Allocation failures ---------------------------------------------------

// Mirrors the fake tracker's injection: the nth allocation from now fails,
// with `persistent` every one after it too.
class Alloc {
 public:
    void fail_nth(long n, bool persistent)
    {
        fail_at_ = n;
        persistent_ = persistent;
    }
    // One allocation request of `size` bytes: false when it fails. Sizes the
    // allocator cannot be asked for fail without being counted.
    bool take(uint64_t size);
    long taken() const { return taken_; }

 private:
    long fail_at_ = 0;
    bool persistent_ = false;
    long taken_ = 0;
};

// ---- Arguments ---------------------------------------------------------------

// A key value argument: absent, with NULL key bytes, or a value.
struct Key {
    bool null_struct = false;
    bool null_bytes = false;
    uint32_t type = 0;
    uint32_t len = 0;
    uint32_t k = 0;
};

// What one query list node carries.
struct Peer {
    uint32_t key;
    uintptr_t data;
    bool operator==(const Peer &o) const { return key == o.key && data == o.data; }
};
using PeerList = std::vector<Peer>;

// One element of an adb_key_lists_t block.
struct ListElem {
    uint32_t kv_type, kv_len;
    int kv_key_index;  // all_types 0: index of the caller's key value; -1: NULL key
    uint32_t ast_type;
    PeerList peers;
};

struct Lists {
    uint32_t all_types = 0;
    uint32_t direction = 0;
    uint32_t hdr_type = 0, hdr_len = 0;  // header key value (all_types 1)
    std::vector<ListElem> elems;
};

// A counted key-value list argument. `count` is the count the caller
// declares; it may exceed the values built only when an element that stops
// the operation (or a failure before any element is read) comes first.
struct KeyList {
    uint32_t count = 0;
    std::vector<Key> vals;
};

// One element and one record of an exported or imported array.
struct Elem {
    bool null_key = false;
    uint32_t key = 0;
    uintptr_t data = 0;
    uint32_t status = 0;  // what the import wrote (or what was there before)
};
struct Record {
    uint32_t type = 0;
    uint32_t num_elems = 0;
    bool has_elems = false;    // elems not NULL
    bool in_key_order = true;  // export: elements in the index's key order (else hash order)
    std::vector<Elem> elems;
};

using Msgs = std::vector<std::string>;

// One element a walk yields: the key, its data and whether it is real.
struct Walked {
    uint32_t key;
    uintptr_t data;
    bool real;
    bool operator==(const Walked &o) const { return key == o.key && data == o.data && real == o.real; }
    bool operator<(const Walked &o) const { return key < o.key; }
};

// The counts adb_get_stats gives for one type.
struct TypeStats {
    uint32_t real, dummy, fwd_records, bwd_records;
};

// ---- Change notifications ------------------------------------------------------

// One change a hook is told of (adb_change_t with key values for key bytes;
// peer 0/0 and data 0 where the record has none).
struct Change {
    uint32_t what = 0;
    uint32_t type = 0, key = 0;
    uint32_t peer_type = 0, peer_key = 0;
    uintptr_t old_data = 0, new_data = 0;
    bool operator==(const Change &o) const
    {
        return what == o.what && type == o.type && key == o.key && peer_type == o.peer_type &&
               peer_key == o.peer_key && old_data == o.old_data && new_data == o.new_data;
    }
};
using Changes = std::vector<Change>;
std::string str(const Change &c);

// ---- The database -------------------------------------------------------------

class Db {
 public:
    // comp_func's order (on the bits it reads), then the whole key, which
    // only keys of a hash-only type, never those of one tree, can need.
    struct Order {
        bool desc;
        uint32_t mask;
        bool operator()(uint32_t a, uint32_t b) const
        {
            uint32_t x = a & mask, y = b & mask;
            if (x != y)
                return desc ? x > y : x < y;
            return a < b;
        }
        // comp_func(a, b) > 0.
        bool after(uint32_t a, uint32_t b) const
        {
            uint32_t x = a & mask, y = b & mask;
            return desc ? x < y : x > y;
        }
    };
    using KeySet = std::set<uint32_t, Order>;
    struct Entry {
        bool real = false;
        uintptr_t data = 0;
        std::map<uint32_t, KeySet> fwd;  // target type -> target keys
        std::map<uint32_t, KeySet> bwd;  // source type -> source keys
        bool operator==(const Entry &o) const
        {
            return real == o.real && data == o.data && fwd == o.fwd && bwd == o.bwd;
        }
    };
    using Entries = std::map<uint32_t, Entry, Order>;

    Db();

    // Construction: the allocations adb_new makes and its reports; false when
    // it fails (the database then does not exist).
    static bool construct(Alloc &a, Msgs &m);

    int insert(const Key &key, uintptr_t data, Alloc &a, Msgs &m);
    int remove(const Key &key, bool out_null, int back, uintptr_t *out, Msgs &m);
    int find(const Key &key, bool out_null, uintptr_t *out, Msgs &m) const;
    uint32_t size() const;
    uint32_t real_size() const;
    uint32_t type_size(uint32_t type, bool real, Msgs &m) const;
    int all_types(bool out_null, Alloc &a, Msgs &m) const;
    // adb_first: ADB_OK with the candidates (every real entry of a hash type,
    // the smallest real one of a tree type), ADB_ERR_NOT_FOUND when there is
    // none, ADB_ERR_INVALID when nothing is written.
    int first(uint32_t type, bool out_null, std::vector<Peer> *candidates, Msgs &m) const;
    // Ordered walk; prev NULL for the first step.
    int itr(uint32_t type, const uint32_t *prev, bool prev_null, bool out_null, Peer *out, Msgs &m) const;
    int associate(const Key &key, const KeyList *keys, Alloc &a, Msgs &m);
    int deassociate(const Key &key, const KeyList *keys, Msgs &m);
    int get_association(uint32_t ast_type, const KeyList *keys, bool out_null, uint32_t direction,
                        Alloc &a, Lists *out, Msgs &m) const;
    int get_association_all(const Key &key, bool out_null, uint32_t direction, Alloc &a, Lists *out,
                            Msgs &m) const;

    // Update in place and association counts.
    int update(const Key &key, uintptr_t data, bool out_null, uintptr_t *out, Msgs &m);
    int association_count(const Key &key, uint32_t ast_type, uint32_t direction, bool out_null, uint32_t *out,
                          Msgs &m) const;
    // The counts of adb_get_stats for a type.
    TypeStats stats(uint32_t type) const;

    // Entry state and walks. adb_get_state: the state written to *out.
    int state(const Key &key, bool out_null, uint32_t *out, Msgs &m) const;
    // What a walk yields, in order: adb_for_each_entry gives every entry of
    // the type (in key order; *ordered false when the library walks the
    // hash table, whose order the model does not know), and
    // adb_for_each_association the peers in the peer type's key order. The
    // status is the one of a walk whose callback never stops it.
    int walk_entries(uint32_t type, bool fn_null, std::vector<Walked> *out, bool *ordered, Msgs &m) const;
    int walk_peers(const Key &key, uint32_t ast_type, uint32_t direction, bool fn_null, std::vector<Walked> *out,
                   Msgs &m) const;

    bool operator==(const Db &o) const { return types_ == o.types_; }

    // adb_to_array: the records handed out (none when the set itself could
    // not be made; on a failed copy, the partial set).
    int to_array(bool arg_null, Alloc &a, Msgs &m, bool *handed_out, std::vector<Record> *out) const;
    // adb_to_array_chunks: the chunk records and the count stored.
    int to_chunks(bool arg_null, uint32_t chunk_size, Alloc &a, Msgs &m, bool *count_stored, uint32_t *count,
                  std::vector<Record> *out) const;
    // adb_from_array / adb_from_array_chunks (named by fn) of these records,
    // writing each element's status.
    int import(const char *fn, std::vector<Record> *recs, Alloc &a, Msgs &m);

    // Observable state.
    const Entries &entries(uint32_t type) const { return types_.at(type); }
    // Blocks the library must hold for this state (tracked allocations).
    long blocks() const;
    // Every invariant of the model itself (both sides of every association,
    // no dummy without back records, no dummy with data).
    std::string self_check() const;

    // The changes the operations made, in order, as a hook is told of them;
    // the caller clears it.
    Changes told;

 private:
    // The entry the type's lookup finds for key k; *stored its key.
    Entry *lookup(uint32_t type, uint32_t k, uint32_t *stored = nullptr);
    const Entry *lookup(uint32_t type, uint32_t k, uint32_t *stored = nullptr) const;
    static Order order(uint32_t type) { return Order{schema()[type_index(type)].descending, cmp_mask(type)}; }
    int association_checks(const Key &key, uint32_t ast_type, uint32_t direction, const char *fn, Msgs &m) const;
    KeySet new_set(uint32_t type) const { return KeySet(order(type)); }
    // The key of set (of peers of peer_type) that comp_func calls equal to k.
    static const uint32_t *held_equal(const KeySet &set, uint32_t peer_type, uint32_t k);
    std::string render(uint32_t type, uint32_t k, Msgs &m) const;
    // Allocations and reports of a new entry: ADB_OK, ADB_ERR_NOMEM, or
    // ADB_ERR_INVALID when the type's tree refuses it (reported).
    int create(uint32_t type, const Key &key, Alloc &a, Msgs &m);
    // The steps of associate: the source's checks, one target's checks, and
    // the records of one association.
    int associate_source(const Key &key, const KeyList *keys, Msgs &m) const;
    int associate_target(uint32_t source, const Key &t, Msgs &m) const;
    int associate_one(const Key &key, const Key &t, Alloc &a, Msgs &m);
    void cleanup(uint32_t type, uint32_t k);
    void tell(uint32_t what, uint32_t type, uint32_t k, uint32_t peer_type, uint32_t peer, uintptr_t old_data,
              uintptr_t new_data)
    {
        told.push_back({what, type, k, peer_type, peer, old_data, new_data});
    }
    void unlink(uint32_t src_type, uint32_t src, uint32_t dst_type, uint32_t dst);
    // The real entries of a type as exported elements, in key order.
    Record exported(uint32_t type) const;
    // One tree's key list; false (reported) on a failed node.
    bool peer_list(uint32_t peer_type, const KeySet &keys, Alloc &a, PeerList *out, Msgs &m) const;

    std::map<uint32_t, Entries> types_;
};

// The report of a failed allocation with its source position masked.
std::string malloc_failure(uint64_t size);
// A library report with the source position of an allocation failure masked.
std::string normalise(const std::string &report);

}  // namespace model
