// Planted corruption (see corrupt.h).
#include "corrupt.h"

#include "adb.h"
#include "adb_driver.h"
#include "adb_model.h"
#include "fake_tracker.h"
#include "reports.h"

#include <avl.h>
#include <glib.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace planted {

namespace {

// Builds a database with random operations, plants a single fault in its internal records and
// checks that the integrity check counts and reports it. The run function drives this: a Builder
// fills the database, a first check must find it sound, expose gathers raw pointers to its
// records, and a Planter changes one thing and hands back an undo. A second check must then report
// the fault, and a third, after the undo, must be clean. One generator seeded by the caller feeds
// both the building and the planting. The raw pointers hold only while no public operation runs,
// so the exposing comes after the building and the undo before the destroy.
enum Kind {
    kKeyNull,        // an entry's key copy pointer NULL
    kKeyMoved,       // an entry of a hash type names a copy of its key elsewhere
    kKeyBytes,       // a hash-only or u16 entry's key bytes changed
    kSubContOther,   // an entry names another sub-container
    kSubContNull,    // an entry names no sub-container
    kKeyLen,         // an entry's key_len one more
    kIsRealTwo,      // is_real 2
    kRealFlipped,    // a real entry's is_real 0, real_count unchanged
    kMadeDummy,      // a real entry with forward records or none made a dummy, real_count adjusted
    kTreeCount,      // an entry's num_fwd_trees / num_bwd_trees one more
    kTreeNull,       // one of an entry's association trees NULL
    kTreeSwapped,    // two entries of a type swap an association tree
    kRealCount,      // a sub-container's real_count one more or less
    kScTreeCount,    // a sub-container tree's count one less
    kAstTreeCount,   // an association tree's count one less
    kPeerTreeNull,   // a record's peer_tree NULL
    kPeerTreeOther,  // a record's peer_tree another tree
    kPeerKeyNull,    // a record's peer_key NULL
    kPeerKeyMoved,   // a record's peer_key a copy of the key elsewhere
    kHashSteal,      // an entry taken out of its type's hash table
};
// The last enumerator is 19, so the sum is 20. A new kind needs kKinds raised, a name at the same
// position in kNames and a case in Planter::plant. A missing name would compile and leave a null
// pointer at the end of the array.
static_assert(kHashSteal + 1 == kKinds, "one name per kind");

constexpr const char *kNames[kKinds] = {
    "key copy NULL",
    "key copy moved",
    "key bytes changed",
    "other sub-container",
    "no sub-container",
    "key_len",
    "is_real 2",
    "real flipped",
    "made a dummy",
    "tree count of a side",
    "association tree NULL",
    "trees swapped",
    "real_count",
    "type tree count",
    "association tree count",
    "peer_tree NULL",
    "peer_tree other",
    "peer_key NULL",
    "peer_key moved",
    "hash pair stolen",
};

// The sub-container is kept beside the entry because the entry's own sub_cont field is one of the
// things that gets changed.
struct Entry {
    adb_sub_cont_t *sc;
    adb_data_t *e;
};

struct Record {
    adb_ast_data_t *r;
    avl_tree_t *tree;  // the tree holding it
};

// Everything of a database the library exposes, for planting.
struct Exposed {
    std::vector<Entry> entries;
    std::vector<Record> records;
    // Holds empty trees as well, so users that need items must look at the count themselves.
    std::vector<avl_tree_t *> ast_trees;
};

// Takes a snapshot of pointers, not copies. It follows the tree arrays and their counts without
// checking them, so it must run before a fault is planted.
Exposed expose(adb_t *db)
{
    Exposed x;
    for (uint32_t i = 0; i < db->num_types; i++) {
        adb_sub_cont_t *sc = &db->sub_cont[i];
        std::vector<adb_data_t *> es;
        // A type with a hash table is listed from that table alone. The tree is walked only when
        // there is no table, so an entry is not listed twice.
        if (sc->hash_table)
            g_hash_table_foreach(
                sc->hash_table,
                [](gpointer, gpointer v, gpointer p) {
                    static_cast<std::vector<adb_data_t *> *>(p)->push_back(static_cast<adb_data_t *>(v));
                },
                &es);
        else
            avl_walk(
                sc->tree,
                [](void *item, void *p) {
                    static_cast<std::vector<adb_data_t *> *>(p)->push_back(static_cast<adb_data_t *>(item));
                },
                &es);
        for (adb_data_t *e : es) {
            x.entries.push_back({sc, e});
            // Side 0 is the forward trees and side 1 the backward ones, so an association recorded
            // in both directions gives a record from each side.
            for (int side = 0; side < 2; side++) {
                uint32_t n = side ? e->num_bwd_trees : e->num_fwd_trees;
                avl_tree_t **trees = side ? e->bwd_trees : e->fwd_trees;
                for (uint32_t k = 0; k < n; k++) {
                    x.ast_trees.push_back(trees[k]);
                    avl_traverser_t trav;
                    // Clearing init makes the traversal start at the first item; without it the
                    // uninitialised traverser would be taken as one already under way.
                    trav.init = 0;
                    while (void *r = avl_traverse(trees[k], &trav))
                        x.records.push_back({static_cast<adb_ast_data_t *>(r), trees[k]});
                }
            }
        }
    }
    return x;
}

// Sums the item counts of the trees on one side of an entry. An entry without trees on that side
// gives 0.
uint32_t records_of(const adb_data_t *e, bool fwd)
{
    uint32_t n = 0;
    for (uint32_t k = 0; k < (fwd ? e->num_fwd_trees : e->num_bwd_trees); k++)
        n += (fwd ? e->fwd_trees : e->bwd_trees)[k]->count;
    return n;
}

// Random public operations on a database of the model's schema.
class Builder {
 public:
    Builder(adb_t *db, std::mt19937_64 &rng) : db_(db), rng_(rng) {}

    // Out of 100 draws about 45 insert, 40 associate, 10 remove and 5 deassociate, so the database
    // tends to grow while still going through removals. Statuses are ignored, since a refused
    // operation is as welcome as one that succeeds.
    void run(int ops)
    {
        for (int i = 0; i < ops; i++) {
            const unsigned op = pick(100);
            if (op < 45)
                insert();
            else if (op < 85)
                associate();
            else if (op < 95)
                remove();
            else
                deassociate();
        }
        reports::clear();
    }

 private:
    // n must not be 0, as it is the divisor.
    uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

    // A key value of type t: a u32 (u16 for T4) below 40, for T1 now and
    // then 8 bytes long.
    adb_key_val_t key(uint32_t t)
    {
        // The buffer starts as zeros, so the bytes beyond a short value are defined. The returned
        // key points into it, and it stays put when bytes_ grows because moving the inner vectors
        // keeps their heap blocks.
        uint8_t *b = bytes_.emplace_back(std::vector<uint8_t>(8, 0)).data();
        const uint32_t v = pick(40);
        const uint32_t len = model::schema()[model::type_index(t)].key_len;
        if (len == 2) {
            const uint16_t w = uint16_t(v);
            std::memcpy(b, &w, 2);
        } else {
            std::memcpy(b, &v, 4);
        }
        const bool longer = t == model::T1 && pick(4) == 0;
        if (longer)
            b[4 + pick(4)] = uint8_t(1 + pick(255));
        // A long key has a byte from 1 to 255 somewhere in positions 4 to 7, so it differs from
        // the same value padded with zeros. For v = 7, the short key is the 4 bytes of 7 and the
        // long one adds four bytes that are not all zero.
        return {t, longer ? 8u : len, b};
    }
    uint32_t any_type() { return model::schema()[pick(model::kNumTypes)].id; }

    void insert()
    {
        const adb_key_val_t k = key(any_type());
        adb_insert(db_, &k, &data_[pick(4)]);
    }
    void remove()
    {
        // The key is drawn without looking at what is stored, so it may well name no entry.
        const adb_key_val_t k = key(any_type());
        void *out = nullptr;
        adb_remove(db_, &k, &out, int(pick(2)));
    }
    // A source and 1..3 targets of one of its associated types.
    template <class Op>
    void targets(Op op)
    {
        const model::TypeInfo &s = model::schema()[pick(model::kNumTypes)];
        // A type with no forward associations uses up the operation without doing anything.
        if (s.fwd.empty())
            return;
        const uint32_t t = s.fwd[pick(uint32_t(s.fwd.size()))];
        const adb_key_val_t src = key(s.id);
        const uint32_t n = 1 + pick(3);
        // Uses 64-bit words so that the pointers inside are aligned: one word for the header and
        // two for a value, so 3 targets take 7 words or 56 bytes. The block ends with this call,
        // so op must finish with it before returning.
        std::vector<uint64_t> words(1 + 2 * n, 0);  // header and values, aligned
        auto *kv = reinterpret_cast<adb_key_vals_t *>(words.data());
        kv->num_vals = n;
        // Targets are drawn independently, so the same key can appear twice in one list.
        for (uint32_t i = 0; i < n; i++)
            kv->vals[i] = key(t);
        op(&src, kv);
    }
    void associate()
    {
        targets([this](const adb_key_val_t *s, const adb_key_vals_t *kv) { adb_associate(db_, s, kv); });
    }
    void deassociate()
    {
        targets([this](const adb_key_val_t *s, const adb_key_vals_t *kv) { adb_deassociate(db_, s, kv); });
    }

    adb_t *db_;
    std::mt19937_64 &rng_;
    std::vector<std::vector<uint8_t>> bytes_;
    // User data only needs to be a non-null address. The Builder is gone by the time faults are
    // planted, so later code may test user_data for null but must not read through it.
    int data_[4] = {};
};

// What adb_check says: status, fault count, reports, allocations made.
struct Verdict {
    int rc;
    uint32_t faults;
    std::vector<std::string> reports;
    long allocations;
};

// Clears the reports first so that only those of this call are collected, and takes the allocation
// count right around adb_check so that nothing else is charged to it.
Verdict check(const adb_t *db)
{
    reports::clear();
    const long before = fake_tracker::allocations();
    // The fault count starts at a nonzero value, so a check that never writes it cannot pass for a
    // sound result.
    Verdict v{0, 77, {}, 0};
    v.rc = adb_check(db, &v.faults);
    v.allocations = fake_tracker::allocations() - before;
    v.reports = reports::all();
    reports::clear();
    return v;
}

std::string describe(const Verdict &v)
{
    std::string s = "status " + std::to_string(v.rc) + ", " + std::to_string(v.faults) + " faults, " +
                    std::to_string(v.allocations) + " allocations:";
    // Drops the last character of a report, its line end, as the next one starts with its own. For
    // an empty report the length wraps to the largest size_t, and substr then gives an empty
    // string.
    for (const std::string &r : v.reports)
        s += "\n    " + r.substr(0, r.size() - 1);
    return s;
}

// Plants one fault of a kind that applies to x; returns the kind and sets
// undo, or -1 when the draw found nothing to plant (drawn again).
class Planter {
 public:
    Planter(const Exposed &x, std::mt19937_64 &rng) : x_(x), rng_(rng) {}

    int plant(std::function<void()> *undo)
    {
        // Draws a new kind on each try, since some kinds need something the database may lack,
        // such as a record or a hash table. After 100 misses the iteration goes on with nothing
        // planted.
        for (int tries = 0; tries < 100; tries++) {
            const int kind = int(pick(kKinds));
            if (plant(kind, undo))
                return kind;
        }
        return -1;
    }

 private:
    uint64_t pick(uint64_t n) { return rng_() % n; }

    // Saves the bytes of a field, to be written back by the undo.
    template <class T>
    std::function<void()> saving(T *field)
    {
        // The old value is read when saving is called, so the call must come before the field is
        // changed. The undo writes through the pointer, so the record must still exist then.
        const T old = *field;
        return [field, old] { *field = old; };
    }

    // Draws evenly among the entries that satisfy ok, or returns null when none does.
    const Entry *entry(const std::function<bool(const Entry &)> &ok)
    {
        std::vector<const Entry *> c;
        for (const Entry &e : x_.entries)
            if (ok(e))
                c.push_back(&e);
        return c.empty() ? nullptr : c[pick(c.size())];
    }
    const Record *record() { return x_.records.empty() ? nullptr : &x_.records[pick(x_.records.size())]; }

    // Returning false must mean that nothing was changed, because the caller then draws again and
    // only the last undo survives.
    bool plant(int kind, std::function<void()> *undo)
    {
        auto any = [](const Entry &) { return true; };
        auto hashed = [](const Entry &e) { return e.sc->hash_table != nullptr; };
        switch (kind) {
        case kKeyNull:
        case kKeyMoved:
        case kKeyBytes: {
            // Moved: only where the hash table shows it (a tree orders by
            // the bytes, which stay). Bytes: only where the hash is the key
            // itself, so that the changed bytes hash elsewhere.
            const Entry *e = entry(kind == kKeyNull    ? std::function<bool(const Entry &)>(any)
                                   : kind == kKeyMoved ? std::function<bool(const Entry &)>(hashed)
                                                       : [](const Entry &en) {
                                                             return en.sc->type == model::T1 ||
                                                                    en.sc->type == model::T4;
                                                         });
            if (!e)
                return false;
            if (kind == kKeyBytes) {
                // A bit of the second byte: GLib takes hashes 0 and 1 as 2,
                // so a change within the low byte may hash alike.
                uint8_t *b = static_cast<uint8_t *>(e->e->key);
                const uint8_t old = b[1];
                // Flipping one bit always changes the byte, and flipping it in place leaves the
                // key pointer alone. On a little-endian machine a u16 key 5 with bit 0 flipped
                // here becomes 261.
                b[1] = uint8_t(old ^ (1u << pick(8)));
                *undo = [b, old] { b[1] = old; };
                return true;
            }
            *undo = saving(&e->e->key);
            if (kind == kKeyMoved) {
                std::memcpy(moved_, e->e->key, e->sc->key_len);
                // The entry now points into the planter's own buffer, so the undo must restore the
                // pointer before the database is destroyed. Both moved kinds can share the buffer
                // because one planter plants one fault.
                e->e->key = moved_;
            } else {
                e->e->key = nullptr;
            }
            return true;
        }
        case kSubContOther:
        case kSubContNull: {
            const Entry *e = entry(any);
            if (!e)
                return false;
            adb_sub_cont_t *other = nullptr;
            if (kind == kSubContOther) {
                // The first entry of a different sub-container is taken, and later ones replace it
                // one time in three. It stays null when the entries all share one sub-container,
                // and then nothing can be planted.
                for (const Entry &o : x_.entries)
                    if (o.sc != e->sc && (!other || pick(3) == 0))
                        other = o.sc;
                if (!other)
                    return false;
            }
            *undo = saving(&e->e->sub_cont);
            e->e->sub_cont = other;
            return true;
        }
        case kKeyLen:
        case kIsRealTwo:
        case kRealFlipped: {
            // Flipping needs an entry whose is_real is 1, as writing 0 over 0 would plant nothing.
            // The other two kinds change the field whatever it held.
            const Entry *e = entry(kind == kRealFlipped ? [](const Entry &en) { return en.e->is_real == 1; }
                                                        : std::function<bool(const Entry &)>(any));
            if (!e)
                return false;
            uint32_t *field = kind == kKeyLen ? &e->e->key_len : &e->e->is_real;
            *undo = saving(field);
            *field = kind == kKeyLen ? *field + 1 : kind == kIsRealTwo ? 2 : 0;
            return true;
        }
        case kMadeDummy: {
            // A dummy with data and back records only is no fault.
            const Entry *e = entry([](const Entry &en) {
                // An entry with no forward and two backward records is passed over; one with a
                // forward record, or with no records at all, qualifies.
                return en.e->is_real == 1 && en.e->user_data &&
                       (records_of(en.e, true) > 0 || records_of(en.e, false) == 0);
            });
            if (!e)
                return false;
            // Both fields are saved because real_count is lowered along with the flag. The counts
            // then still agree, and the check has to notice the dummy by its records.
            std::function<void()> a = saving(&e->e->is_real), b = saving(&e->sc->real_count);
            *undo = [a, b] {
                a();
                b();
            };
            e->e->is_real = 0;
            e->sc->real_count--;
            return true;
        }
        case kTreeCount:
        case kTreeNull:
        case kTreeSwapped: {
            const bool fwd = pick(2) == 0;
            auto count = [fwd](const adb_data_t *d) { return fwd ? d->num_fwd_trees : d->num_bwd_trees; };
            // A count can be raised from 0, but the other two kinds need an existing slot to
            // change.
            const Entry *e = entry([&](const Entry &en) { return kind == kTreeCount || count(en.e) > 0; });
            if (!e)
                return false;
            if (kind == kTreeCount) {
                uint32_t *field = fwd ? &e->e->num_fwd_trees : &e->e->num_bwd_trees;
                *undo = saving(field);
                ++*field;
                return true;
            }
            avl_tree_t **slot = &(fwd ? e->e->fwd_trees : e->e->bwd_trees)[pick(count(e->e))];
            if (kind == kTreeNull) {
                *undo = saving(slot);
                *slot = nullptr;
                return true;
            }
            const Entry *o = entry([&](const Entry &en) { return en.sc == e->sc && en.e != e->e; });
            if (!o)
                return false;
            // The distance of the slot from the start of its array gives the index used in the
            // other entry, so slot 1 is swapped with slot 1. This relies on two entries of a type
            // having equally many trees on a side.
            avl_tree_t **other = &(fwd ? o->e->fwd_trees
                                       : o->e->bwd_trees)[slot - (fwd ? e->e->fwd_trees : e->e->bwd_trees)];
            // Swapping the same two slots again restores them, so the undo needs no saved values.
            std::swap(*slot, *other);
            *undo = [slot, other] { std::swap(*slot, *other); };
            return true;
        }
        case kRealCount: {
            const Entry *e = entry(any);
            if (!e)
                return false;
            *undo = saving(&e->sc->real_count);
            // Adding uint32_t(-1) wraps round to one less: 5 becomes 4, and 0 becomes 4294967295,
            // which is still a wrong count.
            e->sc->real_count += pick(2) ? 1 : uint32_t(-1);
            return true;
        }
        case kScTreeCount:
        case kAstTreeCount: {
            avl_tree_t *t = nullptr;
            if (kind == kScTreeCount) {
                const Entry *e = entry([](const Entry &en) { return en.sc->tree && en.sc->tree->count > 0; });
                t = e ? e->sc->tree : nullptr;
            } else {
                std::vector<avl_tree_t *> c;
                // Empty trees are left out so that one can be taken from the count.
                for (avl_tree_t *a : x_.ast_trees)
                    if (a->count > 0)
                        c.push_back(a);
                t = c.empty() ? nullptr : c[pick(c.size())];
            }
            if (!t)
                return false;
            *undo = saving(&t->count);
            t->count--;
            return true;
        }
        case kPeerTreeNull:
        case kPeerTreeOther:
        case kPeerKeyNull:
        case kPeerKeyMoved: {
            const Record *r = record();
            if (!r)
                return false;
            if (kind == kPeerTreeNull || kind == kPeerTreeOther) {
                avl_tree_t *to = nullptr;
                if (kind == kPeerTreeOther) {
                    // With fewer than two trees the loop below could never find one that differs
                    // from the current peer_tree.
                    if (x_.ast_trees.size() < 2)
                        return false;
                    do
                        to = x_.ast_trees[pick(x_.ast_trees.size())];
                    while (to == r->r->peer_tree);
                }
                *undo = saving(&r->r->peer_tree);
                r->r->peer_tree = to;
                return true;
            }
            *undo = saving(&r->r->peer_key);
            if (kind == kPeerKeyMoved) {
                // The key length comes from the peer entry, reached through the param of the peer
                // tree, since the peer's type may have a different key length from the entry that
                // holds this record.
                const adb_data_t *peer = static_cast<const adb_data_t *>(r->r->peer_tree->param);
                std::memcpy(moved_, r->r->peer_key, peer->sub_cont->key_len);
                r->r->peer_key = moved_;
            } else {
                r->r->peer_key = nullptr;
            }
            return true;
        }
        case kHashSteal: {
            const Entry *e = entry(hashed);
            if (!e)
                return false;
            GHashTable *table = e->sc->hash_table;
            void *k = e->e->key;
            // Stealing takes the pair out without running the table's destroy functions, so the
            // entry and its key stay alive and the undo can insert the same pointers again.
            if (!g_hash_table_steal(table, k))
                return false;
            adb_data_t *d = e->e;
            *undo = [table, k, d] { g_hash_table_insert(table, k, d); };
            return true;
        }
        }
        return false;
    }

    // Held by reference, so the snapshot must outlive the planter.
    const Exposed &x_;
    std::mt19937_64 &rng_;
    alignas(8) uint8_t moved_[16] = {};  // key bytes copied elsewhere
};

}  // namespace

// Numbers outside the range, such as the -1 of a draw that planted nothing, give "?".
const char *kind_name(int kind)
{
    return kind >= 0 && kind < kKinds ? kNames[kind] : "?";
}

std::string run(uint64_t seed, Stats *stats)
{
    std::mt19937_64 rng(seed);
    // The totals are taken before the database exists, so the comparison at the end sees just what
    // this iteration left behind.
    const long baseline = fake_tracker::live_total(), tree_baseline = fake_tracker::tree_live();
    adb_t *db = adb_driver::new_db();
    if (!db)
        return "adb_new failed";
    std::string fail;
    {
        Builder b(db, rng);
        b.run(20 + int(rng() % 200));
        Verdict v = check(db);
        if (v.rc != ADB_OK || v.faults != 0 || !v.reports.empty())
            fail = "unsound before planting: " + describe(v);
    }
    const Exposed x = expose(db);
    Planter p(x, rng);
    std::function<void()> undo;
    // Nothing is planted in a database already found unsound, as the reports could not be told
    // apart from those of the planted fault.
    const int kind = fail.empty() ? p.plant(&undo) : -1;
    if (kind >= 0) {
        const Verdict v = check(db);
        // Up to the limit there is one report per fault; beyond it there is one extra report and
        // no more. With a limit of L, L faults want L reports, and L + 5 want L + 1.
        const size_t want = v.faults > ADB_CHECK_REPORTS ? ADB_CHECK_REPORTS + 1 : v.faults;
        bool ok = v.rc == ADB_OK && v.faults >= 1 && v.allocations == 0 && v.reports.size() == want;
        for (const std::string &r : v.reports)
            ok = ok && r.rfind("adb_check: ", 0) == 0;
        if (!ok)
            fail = std::string("planted ") + kNames[kind] + ": " + describe(v);
        // Runs even when the check failed, so that adb_destroy gets the records as they were.
        undo();
        const Verdict after = check(db);
        // An earlier failure is kept, since it is the first thing that went wrong.
        if (fail.empty() && (after.faults != 0 || !after.reports.empty()))
            fail = std::string("undone ") + kNames[kind] + ": " + describe(after);
        if (stats) {
            stats->planted[kind]++;
            stats->faults += v.faults;
        }
    }
    adb_destroy(db);
    reports::clear();
    // Leaks are looked at only if nothing failed before, so they do not hide the first message.
    if (fail.empty() && (fake_tracker::live_total() != baseline || fake_tracker::tree_live() != tree_baseline))
        fail = "blocks left after adb_destroy";
    if (stats)
        stats->iterations++;
    return fail;
}

}  // namespace planted
