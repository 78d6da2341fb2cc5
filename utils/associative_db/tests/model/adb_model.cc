/*
 * Predicts what the library must do for each public operation, using plain maps and sets. An
 * operation checks its arguments in a fixed order, appends the expected reports to a message list,
 * asks Alloc for each block the library would request, then edits the entries and tells the change
 * hook. The order of reports and of allocation requests is part of the prediction, because an
 * injected failure is found by counting requests. Entries are reached through lookup, whose idea
 * of equal keys depends on process-wide personalities; changing these under a live Db would change
 * which stored keys match. Every association is held twice, as a forward record in its source and
 * a back record in its target, and both must change together.
 */
#include "adb_model.h"

#include <algorithm>
#include <cstdlib>

namespace model {

namespace {

// The type is printed as a signed number, so 4294967295 appears as -1.
std::string fmt_type(const char *fn, const char *what, uint32_t type)
{
    return std::string(fn) + ": " + what + std::to_string(int(type)) + "\n";
}

// An element the operation reaches; the driver builds every one it can.
const Key &element(const KeyList &l, size_t i)
{
    // The loops run to the list's count, which is separate from the number of keys in vals, so a
    // list may claim more keys than it holds. The operation then has to return on an earlier key,
    // before it steps past the last one built.
    if (i >= l.vals.size())
        std::abort();  // the driver's list does not stop where it must
    return l.vals[i];
}

constexpr uint32_t kDirBackward = ADB_AST_BACKWARD, kDirForward = ADB_AST_FORWARD;

}  // namespace

// Row order matters: type_index returns a row's position, personalities are stored by it, and
// exports go out in it. T2 lists itself, so an entry can be associated with its own type and even
// with itself. T3 has no forward types and so can't be a source.
const std::vector<TypeInfo> &schema()
{
    static const std::vector<TypeInfo> s = {
        {T1, 4, ADB_HASHTABLE, false, true, {T2, T3}},
        {T2, 4, ADB_TREE, true, true, {T2, T3, T4}},
        {T3, 4, ADB_HASHTABLE | ADB_TREE, false, true, {}},
        {T4, 2, ADB_HASHTABLE | ADB_TREE, false, false, {T1}},
    };
    return s;
}

// Gives -1 for a type outside the schema. Operations test for that before they call helpers such
// as key_valid, whole or same_key, which index the schema with the result unchecked.
int type_index(uint32_t type)
{
    static const std::vector<TypeInfo> &s = schema();
    for (size_t i = 0; i < s.size(); i++)
        if (s[i].id == type)
            return int(i);
    return -1;
}

// Needs a type of the schema. T1 takes a length of 8 besides its own 4. The refused value is also
// refused in its spread form, the one it has while personalities are active; without them spread
// changes nothing and both tests are the same.
bool key_valid(uint32_t type, uint32_t key_len, uint32_t key)
{
    const TypeInfo &t = schema()[type_index(type)];
    bool len_ok = key_len == t.key_len || (type == T1 && key_len == 8);
    return len_ok && key != kRefused && key != spread(type, kRefused);
}

// ---- Callback personalities ------------------------------------------------------

namespace {

// Indexed by schema row, not by type id. It starts zeroed, and zero is the value that persona_name
// calls normal.
Persona g_personas[kNumTypes];

// All the bits a key of this type has: 0xffff for the 2-byte T4, 0xffffffff for the others.
uint32_t whole(uint32_t type) { return schema()[type_index(type)].key_len == 2 ? 0xffffu : 0xffffffffu; }

}  // namespace

void set_personas(const Persona (&p)[4])
{
    for (uint32_t i = 0; i < kNumTypes; i++)
        g_personas[i] = p[i];
}

void reset_personas()
{
    for (Persona &p : g_personas)
        p = Persona::normal;
}

// An unknown type counts as normal, so that a wrong type id does not index the table with -1.
Persona persona(uint32_t type)
{
    int i = type_index(type);
    return i < 0 ? Persona::normal : g_personas[i];
}

bool any_persona()
{
    for (Persona p : g_personas)
        if (p != Persona::normal)
            return true;
    return false;
}

// Indexed by the enum's value, so the names must stay in the order of the enumerators.
const char *persona_name(Persona p)
{
    static const char *const names[] = {"normal", "low_byte_comp", "coarse_equal", "one_bucket", "short_comp"};
    return names[int(p)];
}

// The key bits a tree's comparison sees; two keys are equal to a tree when they agree in these
// bits. With short_comp a 4-byte type compares its low 16 bits, so 0x10002 equals 0x2, while T4
// compares its low 8, so 0x102 equals 0x2.
uint32_t cmp_mask(uint32_t type)
{
    switch (persona(type)) {
    case Persona::low_byte_comp: return 0xff;
    case Persona::short_comp: return schema()[type_index(type)].key_len == 2 ? 0xff : 0xffff;
    default: return whole(type);
    }
}

// The key bits the hash table's equality sees. Only coarse_equal narrows them; the two comparison
// personalities leave them whole. In a type with both indexes the table and the tree can therefore
// disagree about a key, which is the refusal that create handles.
uint32_t eq_mask(uint32_t type)
{
    return persona(type) == Persona::coarse_equal ? 0xff : whole(type);
}

// The hash table decides wherever a type has one, even if it also has a tree, so only T2 is looked
// up by its comparison. With coarse_equal on T1, 0x10005 and 0x20005 differ by 0x30000, which the
// mask 0xff clears: the same key.
bool same_key(uint32_t type, uint32_t a, uint32_t b)
{
    uint32_t mask = schema()[type_index(type)].flags & ADB_HASHTABLE ? eq_mask(type) : cmp_mask(type);
    return ((a ^ b) & mask) == 0;
}

// Moves small keys apart in their high bits so that the narrowed masks make them collide. The low
// two bits stay and the rest goes above bit 15, or above bit 7 for T4: 6 becomes 0x10002, or 0x102
// for T4, and now matches 2 in its low byte. It applies to every type as soon as one type has a
// personality.
uint32_t spread(uint32_t type, uint32_t k)
{
    if (!any_persona())
        return k;
    return (k & 3) | ((k >> 2) << (schema()[type_index(type)].key_len == 2 ? 8 : 16));
}

// The reverse of the schema's fwd lists, built on the first call. It throws for a type outside the
// schema.
const std::vector<uint32_t> &bwd_types(uint32_t type)
{
    static std::map<uint32_t, std::vector<uint32_t>> bwd = [] {
        std::map<uint32_t, std::vector<uint32_t>> b;
        // Makes a list for each type even if no other points to it, so that at() below finds it.
        for (const TypeInfo &t : schema())
            b[t.id];
        // Walking the schema in order fixes the order of each list: T2 and T3 both get T1, then
        // T2. The order in which remove tells its back associations depends on it.
        for (const TypeInfo &t : schema())
            for (uint32_t to : t.fwd)
                b[to].push_back(t.id);
        return b;
    }();
    return bwd.at(type);
}

// Answers for one allocation. fail_at_ counts down to the request that fails: with 3, two succeed
// and the third is refused. At 0 nothing is refused by the countdown.
bool Alloc::take(uint64_t size)
{
    if (size > UINT32_MAX - 8)
        return false;  // refused before the allocator is asked
    // Failed requests count too; oversized ones, refused above, neither count nor move the
    // countdown.
    taken_++;
    if (fail_at_ > 0 && --fail_at_ == 0) {
        // Setting the countdown back to 1 makes each later request fail as well. Otherwise it
        // stays at 0 and later requests succeed.
        if (persistent_)
            fail_at_ = 1;
        return false;
    }
    return true;
}

// Builds the report in the form that normalise gives the library's own, with the place replaced by
// *[*]. The size is printed as an int, so 4294967280 shows as -16.
std::string malloc_failure(uint64_t size)
{
    return "Malloc Failure in *[*] for size " + std::to_string(static_cast<int>(size)) + "\n";
}

// Removes the place from an allocation report so that it compares equal to malloc_failure's text:
// "Malloc Failure in f[12] for size 8" becomes "Malloc Failure in *[*] for size 8". Other reports,
// and those without a bracket pair in order, come back unchanged.
std::string normalise(const std::string &r)
{
    static const std::string head = "Malloc Failure in ";
    if (r.compare(0, head.size(), head) != 0)
        return r;
    size_t open = r.find('[');
    size_t close = r.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return r;
    return head + "*[*]" + r.substr(close + 1);
}

// ---- Construction ----------------------------------------------------------------

Db::Db()
{
    // Each type of the schema gets its map now, with that type's own key order, so that
    // types_.at() works later for any type that passed type_index, even while it has no entries.
    for (const TypeInfo &t : schema())
        types_.emplace(t.id, Entries(order(t.id)));
}

// Replays the allocations of making a database: one block with a container per type, then two
// arrays per type. With four types that is 1 + 8 requests, the 9 blocks that blocks() starts from.
// The first refusal ends it.
bool Db::construct(Alloc &a, Msgs &m)
{
    const uint64_t n = schema().size();
    if (!a.take(sizeof(adb_t) + n * sizeof(adb_sub_cont_t))) {
        m.push_back(malloc_failure(sizeof(adb_t) + n * sizeof(adb_sub_cont_t)));
        m.push_back("adb_alloc_init_adb: no memory\n");
        return false;
    }
    for (uint64_t i = 0; i < 2 * n; i++)  // fwd_types and bwd_types of each type
        if (!a.take(4 * n)) {
            m.push_back(malloc_failure(4 * n));
            m.push_back("adb_init_ast: no memory\n");
            return false;
        }
    return true;
}

// ---- Helpers ------------------------------------------------------------------------

Db::Entry *Db::lookup(uint32_t type, uint32_t k, uint32_t *stored)
{
    return const_cast<Entry *>(static_cast<const Db *>(this)->lookup(type, k, stored));
}

// Finds the entry the library's lookup would find, or null. The key it is held under can differ
// from the one asked for, and records must name the held one, so callers that go on to edit take
// it from stored.
const Db::Entry *Db::lookup(uint32_t type, uint32_t k, uint32_t *stored) const
{
    const auto &es = types_.at(type);
    auto it = es.find(k);  // the key itself, else one the lookup calls equal
    // Looks for a stored key with other bytes that the type's lookup calls equal. With
    // coarse_equal on T1, asking for 0x2 finds an entry held as 0x10002.
    if (it == es.end())
        it = std::find_if(es.begin(), es.end(), [&](const auto &e) { return same_key(type, e.first, k); });
    if (it == es.end())
        return nullptr;
    // Written only on a hit, so callers that carry on after a miss first set it to their own key.
    if (stored)
        *stored = it->first;
    return &it->second;
}

// Finds a record of an association tree that the peer type's comparison calls equal to k. These
// sets stand for trees, so cmp_mask applies even if the peer type itself is looked up by hash. A
// result equal to k means a duplicate; a different one means the tree would refuse k.
const uint32_t *Db::held_equal(const KeySet &set, uint32_t peer_type, uint32_t k)
{
    const uint32_t mask = cmp_mask(peer_type);
    for (const uint32_t &held : set)
        if (((held ^ k) & mask) == 0)
            return &held;
    return nullptr;
}

// The key's text for a report. A type without one adds a report of its own here, so callers render
// first, keep the string, and push their own report afterwards; the other way round would swap the
// two messages.
std::string Db::render(uint32_t type, uint32_t k, Msgs &m) const
{
    if (schema()[type_index(type)].renders)
        return std::to_string(k);
    m.push_back("adb_print_key: Wrong key string resturned\n");
    return "(null)";
}

// Adds an entry that is not yet real: insert and import make it real at once, associate_one leaves
// it a dummy. The type and key must already be checked and lookup must have found nothing. On
// failure the model holds no new entry.
int Db::create(uint32_t type, const Key &key, Alloc &a, Msgs &m)
{
    const TypeInfo &t = schema()[type_index(type)];
    // One request per block, in this order. The key block has the longer of the passed and the
    // type's length, so an 8-byte T1 key takes 8. T3 has no forward array and needs three blocks,
    // the other types four.
    std::vector<uint64_t> sizes = {sizeof(adb_data_t), std::max(key.len, t.key_len)};
    if (!t.fwd.empty())
        sizes.push_back(t.fwd.size() * sizeof(void *));
    if (!bwd_types(type).empty())
        sizes.push_back(bwd_types(type).size() * sizeof(void *));
    for (uint64_t s : sizes)
        if (!a.take(s)) {
            m.push_back(malloc_failure(s));
            m.push_back("adb_alloc_data: no memory\n");
            m.push_back("adb_cont_insert: Can't allocate data\n");
            return ADB_ERR_NOMEM;
        }
    // The lookup found none; a tree refuses a key its comp_func calls equal
    // to one it holds.
    if (t.flags & ADB_TREE)
        for (const auto &held : types_.at(type))
            if (((held.first ^ key.k) & cmp_mask(type)) == 0) {
                // Happens for T3 and T4, whose table and tree can disagree: with low_byte_comp on
                // T3, 0x10002 is new to the table while the tree takes it for a held 0x2. The
                // blocks above were already requested, so a refused key still moves the failure
                // countdown, and running out of memory takes precedence.
                std::string r = render(type, key.k, m);
                m.push_back("adb_cont_insert: key " + r + " refused by the tree index!\n");
                return ADB_ERR_INVALID;
            }
    // Each associated type gets its set now, even if empty. Later at() calls rely on that, and
    // get_association recognises a wrong type by the set's absence.
    Entry e;
    for (uint32_t to : t.fwd)
        e.fwd.emplace(to, new_set(to));
    for (uint32_t from : bwd_types(type))
        e.bwd.emplace(from, new_set(from));
    types_.at(type).emplace(key.k, std::move(e));
    return ADB_OK;
}

// Erases an entry that nothing needs: not real, no data and no record in either direction. In all
// other cases, a missing key included, it does nothing. Pointers to the entry must not be used
// after a call that may erase it.
void Db::cleanup(uint32_t type, uint32_t k)
{
    Entry *e = lookup(type, k);
    if (!e || e->real || e->data)
        return;
    for (const auto &f : e->fwd)
        if (!f.second.empty())
            return;
    for (const auto &b : e->bwd)
        if (!b.second.empty())
            return;
    types_.at(type).erase(k);
}

// Drops both records of one association. Both entries must exist, and s and d must be the keys
// they are held under. It doesn't erase a target left without a purpose; callers run cleanup for
// that.
void Db::unlink(uint32_t st, uint32_t s, uint32_t dt, uint32_t d)
{
    lookup(st, s)->fwd.at(dt).erase(d);
    lookup(dt, d)->bwd.at(st).erase(s);
}

// Lists the peers with their data, at one allocation each, so an empty set asks for none. A
// refusal drops the part already listed. The lookup can't miss, since a record keeps its peer's
// entry alive.
bool Db::peer_list(uint32_t peer_type, const KeySet &keys, Alloc &a, PeerList *out, Msgs &m) const
{
    out->clear();
    for (uint32_t k : keys) {
        if (!a.take(sizeof(adb_key_list_t))) {
            m.push_back(malloc_failure(sizeof(adb_key_list_t)));
            m.push_back("adb_get_ascend_list_from_tree: no memory\n");
            out->clear();
            return false;
        }
        out->push_back({k, lookup(peer_type, k)->data});
    }
    return true;
}

// ---- Keyed operations --------------------------------------------------------------

int Db::insert(const Key &key, uintptr_t data, Alloc &a, Msgs &m)
{
    // Arguments, then type, then key: the first check that fails sets the reports and the status,
    // and nothing has changed yet. The other keyed operations follow the same pattern.
    if (key.null_struct || key.null_bytes) {
        m.push_back("adb_insert: Invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_insert", "Wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    if (!key_valid(key.type, key.len, key.k)) {
        m.push_back("adb_insert: Wrong key passed\n");
        return ADB_ERR_INVALID;
    }
    // The hook names the entry by its stored key, which a dummy found by an
    // equality that disagrees with the caller's bytes holds from before.
    uint32_t k = key.k;
    Entry *e = lookup(key.type, key.k, &k);
    if (!e) {
        if (int rc = create(key.type, key, a, m))
            return rc;
        e = lookup(key.type, key.k);
        e->real = true;
        e->data = data;
        tell(ADB_CHANGE_INSERT, key.type, key.k, 0, 0, 0, data);
        return ADB_OK;
    }
    // A dummy becomes real in place. This needs no allocation, so it can't run out of memory, and
    // the associations that made the dummy stay.
    if (!e->real) {
        e->real = true;
        e->data = data;
        tell(ADB_CHANGE_INSERT, key.type, k, 0, 0, 0, data);
        return ADB_OK;
    }
    // The entry is real already and keeps its data. The status only tells whether the offered data
    // equals what it holds.
    std::string r = render(key.type, key.k, m);
    m.push_back("adb_insert: old data found for key " + r + "!\n");
    return e->data == data ? ADB_ERR_EXISTS_SAME : ADB_ERR_EXISTS;
}

// Makes the entry a dummy, then lets cleanup erase it if nothing refers to it. Without back,
// entries associated with it keep their records, so it stays as a dummy with data 0; with back
// those records go too and it disappears. A missing key stores 0 in *out. Removing a dummy
// succeeds with 0 and tells no REMOVE.
int Db::remove(const Key &key, bool out_null, int back, uintptr_t *out, Msgs &m)
{
    if (key.null_struct || key.null_bytes || out_null) {
        m.push_back("adb_remove: Invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_remove", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    uint32_t k;
    Entry *e = lookup(key.type, key.k, &k);
    if (!e) {
        *out = 0;
        return ADB_ERR_NOT_FOUND;
    }
    // Its own associations go first, while it is still what it was: each
    // told as it goes, tree by tree in the order of the type's associated
    // types (with back, of the types associated with it), each in the peer
    // type's key order; REMOVE last, for a real entry.
    const bool was_real = e->real;
    // The inner loop walks a copy of the set, because unlink erases from the original during the
    // walk.
    for (uint32_t ft : schema()[type_index(key.type)].fwd)
        for (uint32_t d : KeySet(e->fwd.at(ft))) {
            unlink(key.type, k, ft, d);
            // The peer may have been a dummy that only this record kept. If an entry is associated
            // with itself, it is still marked real here, so cleanup leaves it and e stays valid.
            cleanup(ft, d);
            tell(ADB_CHANGE_DEASSOCIATE, key.type, k, ft, d, 0, 0);
        }
    if (back)
        for (uint32_t bt : bwd_types(key.type))
            for (uint32_t s : KeySet(e->bwd.at(bt))) {
                // The source needs no cleanup: only real entries have forward records, as
                // self_check verifies.
                unlink(bt, s, key.type, k);
                tell(ADB_CHANGE_DEASSOCIATE, bt, s, key.type, k, 0, 0);
            }
    *out = e->data;
    // Cleanup keeps entries that are real or hold data, so both are cleared first. It may erase
    // the entry, which is why *out and was_real are read before.
    e->data = 0;
    e->real = false;
    cleanup(key.type, k);
    if (was_real)
        tell(ADB_CHANGE_REMOVE, key.type, k, 0, 0, *out, 0);
    return ADB_OK;
}

// A dummy counts as not found. In that case *out stays untouched, whereas remove stores 0 for a
// missing key.
int Db::find(const Key &key, bool out_null, uintptr_t *out, Msgs &m) const
{
    if (key.null_struct || key.null_bytes || out_null) {
        m.push_back("adb_find: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_find", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    const Entry *e = lookup(key.type, key.k);
    if (!e || !e->real)
        return ADB_ERR_NOT_FOUND;
    *out = e->data;
    return ADB_OK;
}

// ---- Queries ------------------------------------------------------------------------

uint32_t Db::size() const
{
    // Dummies count here; real_size leaves them out.
    uint32_t n = 0;
    for (const auto &t : types_)
        n += uint32_t(t.second.size());
    return n;
}

uint32_t Db::real_size() const
{
    uint32_t n = 0;
    for (const auto &t : types_)
        for (const auto &e : t.second)
            n += e.second.real;
    return n;
}

// An unknown type gives 0 as well, so only the reports tell it from an empty type.
uint32_t Db::type_size(uint32_t type, bool real, Msgs &m) const
{
    const char *fn = real ? "adb_get_real_type_size" : "adb_get_type_size";
    if (type_index(type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", type));
        m.push_back(fmt_type(fn, "wrong key type: ", type));
        return 0;
    }
    uint32_t n = 0;
    for (const auto &e : types_.at(type))
        n += real ? e.second.real : 1;
    return n;
}

// Models the status and the one request for the type array, 16 bytes for four types.
int Db::all_types(bool out_null, Alloc &a, Msgs &m) const
{
    if (out_null) {
        m.push_back("adb_get_all_types: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (!a.take(4 * schema().size())) {
        m.push_back(malloc_failure(4 * schema().size()));
        m.push_back("adb_get_all_types: no memory!\n");
        return ADB_ERR_NOMEM;
    }
    return ADB_OK;
}

// Collects the entries the library may return. A hash table's order is not modelled, so for hashed
// types each real entry is acceptable; for T2, which has only a tree, there is just one answer.
// Dummies are skipped.
int Db::first(uint32_t type, bool out_null, std::vector<Peer> *candidates, Msgs &m) const
{
    candidates->clear();
    if (out_null) {
        m.push_back("adb_first: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", type));
        m.push_back(fmt_type("adb_first", "wrong key type: ", type));
        return ADB_ERR_INVALID;
    }
    bool hashed = schema()[type_index(type)].flags & ADB_HASHTABLE;
    for (const auto &e : types_.at(type)) {
        if (!e.second.real)
            continue;
        candidates->push_back({e.first, e.second.data});
        if (!hashed)
            break;  // key order: the smallest real key
    }
    if (candidates->empty()) {
        m.push_back(fmt_type("adb_first", "not found for type ", type));
        return ADB_ERR_NOT_FOUND;
    }
    return ADB_OK;
}

// Covers both iterator calls: without prev and with prev_null unset it is the first step,
// otherwise the next. The walk includes dummies. Its end is a silent not-found with *out zeroed,
// while a type without a tree is refused with a report.
int Db::itr(uint32_t type, const uint32_t *prev, bool prev_null, bool out_null, Peer *out, Msgs &m) const
{
    const char *fn = prev || prev_null ? "adb_fwd_itr_get_next" : "adb_fwd_itr_get_first";
    if (prev_null || out_null) {
        m.push_back(std::string(fn) + ": invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    *out = {0, 0};
    if (type_index(type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", type));
        m.push_back(fmt_type(fn, "wrong key type: ", type));
        return ADB_ERR_INVALID;
    }
    if (!(schema()[type_index(type)].flags & ADB_TREE)) {
        m.push_back(fmt_type(fn, "Must initialize with tree for this type: ", type));
        return ADB_ERR_INVALID;
    }
    const Entries &es = types_.at(type);
    const Order o = order(type);
    // Takes the first key ordered after *prev, not the successor of a stored position, so prev
    // itself need not be in the database any more.
    auto it = prev ? std::find_if(es.begin(), es.end(), [&](const auto &e) { return o.after(e.first, *prev); })
                   : es.begin();
    if (it == es.end())
        return ADB_ERR_NOT_FOUND;
    *out = {it->first, it->second.data};
    return ADB_OK;
}

// ---- Association operations ------------------------------------------------------

// adb_associate's checks of its source: ADB_OK to go on, else the status.
int Db::associate_source(const Key &key, const KeyList *keys, Msgs &m) const
{
    if (key.null_struct || key.null_bytes || !keys) {
        m.push_back("adb_associate: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_associate", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    const Entry *src = lookup(key.type, key.k);
    // A dummy can be a target but not a source, so it is reported just like a missing key.
    // self_check relies on this.
    if (!src || !src->real) {
        std::string r = render(key.type, key.k, m);
        m.push_back("adb_associate: data not found for key: " + r + "\n");
        return ADB_ERR_NOT_FOUND;
    }
    return ADB_OK;
}

// adb_associate's checks of one target t of a source of type `source`.
int Db::associate_target(uint32_t source, const Key &t, Msgs &m) const
{
    const std::vector<uint32_t> &fwd = schema()[type_index(source)].fwd;
    if (t.null_bytes) {
        m.push_back("adb_associate: NULL pointer passed in key val\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(t.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", t.type));
        m.push_back(fmt_type("adb_associate", "wrong key type: ", t.type));
        return ADB_ERR_INVALID;
    }
    if (std::find(fwd.begin(), fwd.end(), t.type) == fwd.end()) {
        m.push_back("adb_associate: Can't do association from type " + std::to_string(source) + " to type " +
                    std::to_string(t.type) + "\n");
        return ADB_ERR_INVALID;
    }
    // Comes after the type tests because key_valid indexes the schema by type.
    if (!key_valid(t.type, t.len, t.k)) {
        m.push_back("adb_associate: Wrong key passed\n");
        return ADB_ERR_INVALID;
    }
    return ADB_OK;
}

// Records key -> t, creating t as a dummy when it is missing. Forward
// record, then back record; a duplicate of either is reported and dropped,
// and a failed back record withdraws the forward one (and a target created
// for it). A tree that holds a record comp_func calls equal to the new one
// but of another peer refuses the association whole, with one report that
// names both keys (the entries' own copies).
int Db::associate_one(const Key &key, const Key &t, Alloc &a, Msgs &m)
{
    bool created = false;
    // Become the keys the two entries are held under. Records and notifications use these rather
    // than the caller's bytes; otherwise a record could name a key that no entry has.
    uint32_t dk = t.k, sk = key.k;
    if (!lookup(t.type, t.k, &dk)) {
        if (int rc = create(t.type, t, a, m)) {
            std::string r = render(t.type, t.k, m);
            m.push_back("adb_associate: can't insert data for key " + r + "\n");
            return rc;
        }
        created = true;
    }
    Entry *src = lookup(key.type, key.k, &sk);
    const auto fail = [&](int rc) {
        std::string r = render(t.type, t.k, m);
        m.push_back("adb_associate: can't set association for key " + r + "\n");
        // Only a target made by this call is withdrawn; a dummy from before stays. Cleanup finds
        // the new one without records, since these are added after the last step that can fail.
        if (created)
            cleanup(t.type, dk);
        return rc;
    };
    const auto refused = [&](uint32_t peer_type, uint32_t refused_key, uint32_t held) {
        std::string r = render(peer_type, refused_key, m);
        std::string h = render(peer_type, held, m);
        m.push_back("adb_set_ast: key " + r + " refused by the association tree: it holds key " + h + "\n");
        return fail(ADB_ERR_INVALID);
    };
    const auto no_memory = [&] {
        m.push_back(malloc_failure(sizeof(adb_ast_data_t)));
        m.push_back("adb_set_ast: no memory\n");
        return fail(ADB_ERR_NOMEM);
    };
    // Requested before the tree is searched, so a duplicate or a refused key uses up an allocation
    // too.
    if (!a.take(sizeof(adb_ast_data_t)))
        return no_memory();
    const uint32_t *fheld = held_equal(src->fwd.at(t.type), t.type, dk);
    // Needs a peer type without a tree of its own, here T1: with short_comp, T1 can hold both
    // 0x10002 and 0x2, but the association tree of a T4 source takes only one. Types with a tree
    // never hold two such keys, since lookup merges them or create refuses the second.
    if (fheld && *fheld != dk)
        return refused(t.type, dk, *fheld);
    const bool exists = fheld != nullptr;
    if (exists)
        m.push_back("adb_set_ast: Forward Association already exist\n");
    // A duplicate asks for the second block too and so can still fail with ADB_ERR_NOMEM. If it
    // gets both it succeeds with two reports, and no change is told.
    if (!a.take(sizeof(adb_ast_data_t)))
        return no_memory();
    if (exists) {
        m.push_back("adb_set_ast: Back Association already exist\n");
        return ADB_OK;
    }
    // The same test in the other direction: the target's back tree may hold another source that
    // compares equal to this one.
    if (const uint32_t *bheld = held_equal(lookup(t.type, dk)->bwd.at(key.type), key.type, sk))
        return refused(key.type, sk, *bheld);
    // Both records are added together after the last possible failure, so a forward record is
    // never left without its twin.
    src->fwd.at(t.type).insert(dk);
    lookup(t.type, dk)->bwd.at(key.type).insert(sk);
    tell(ADB_CHANGE_ASSOCIATE, key.type, sk, t.type, dk, 0, 0);
    return ADB_OK;
}

// Stops at the first target that fails; those before it stay associated. An empty list succeeds
// once the source has passed its checks.
int Db::associate(const Key &key, const KeyList *keys, Alloc &a, Msgs &m)
{
    int rc = associate_source(key, keys, m);
    for (size_t i = 0; rc == ADB_OK && i < keys->count; i++) {
        const Key &t = element(*keys, i);
        rc = associate_target(key.type, t, m);
        if (rc == ADB_OK)
            rc = associate_one(key, t, a, m);
    }
    return rc;
}

// The source may be a dummy here, unlike in associate. A target with null bytes ends the call and
// leaves earlier removals in effect, while a wrong type is only reported and a missing association
// is skipped silently.
int Db::deassociate(const Key &key, const KeyList *keys, Msgs &m)
{
    if (key.null_struct || key.null_bytes || !keys) {
        m.push_back("adb_deassociate: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_deassociate", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    uint32_t sk;
    if (!lookup(key.type, key.k, &sk)) {
        std::string r = render(key.type, key.k, m);
        m.push_back("adb_deassociate: data not found for key: " + r + "\n");
        return ADB_ERR_NOT_FOUND;
    }
    const std::vector<uint32_t> &fwd = schema()[type_index(key.type)].fwd;
    for (size_t i = 0; i < keys->count; i++) {
        const Key &t = element(*keys, i);
        if (t.null_bytes) {
            m.push_back("adb_deassociate: Null pointer passed in key val\n");
            return ADB_ERR_INVALID;
        }
        // An unknown type ends up here too, since the forward list holds only types of the schema.
        if (std::find(fwd.begin(), fwd.end(), t.type) == fwd.end()) {
            m.push_back("Wrong type: " + std::to_string(int(t.type)) + "\n");
            continue;
        }
        // The target is the entry its type's lookup finds; only the
        // association with that entry goes.
        uint32_t dk;
        if (!lookup(t.type, t.k, &dk) || !lookup(key.type, sk)->fwd.at(t.type).count(dk))
            continue;
        unlink(key.type, sk, t.type, dk);
        // May erase the target; the notification after it uses the copied key values, not the
        // entry.
        cleanup(t.type, dk);
        tell(ADB_CHANGE_DEASSOCIATE, key.type, sk, t.type, dk, 0, 0);
    }
    cleanup(key.type, sk);
    return ADB_OK;
}

// Answers a list of keys with one element each. An unknown type, a missing key or a wrong ast_type
// gives a report and an empty element, and the call still succeeds. Null bytes, a wrong direction
// or a refused allocation end it, and *out is written only on success.
int Db::get_association(uint32_t ast_type, const KeyList *keys, bool out_null, uint32_t direction,
                        Alloc &a, Lists *out, Msgs &m) const
{
    if (!keys || out_null) {
        m.push_back("adb_get_association: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    const uint64_t n = keys->count;
    // Computed in 64 bits so that a huge count doesn't wrap: take refuses the size before the
    // first key is read.
    const uint64_t size = sizeof(adb_key_lists_t) + n * sizeof(adb_ast_list_t);
    if (!a.take(size)) {
        m.push_back(malloc_failure(size));
        m.push_back("adb_get_association: no memory\n");
        return ADB_ERR_NOMEM;
    }
    Lists l;
    for (size_t i = 0; i < n; i++) {
        const Key &t = element(*keys, i);
        if (t.null_bytes) {
            m.push_back("adb_get_association: Null pointer passed in key val\n");
            return ADB_ERR_INVALID;
        }
        ListElem el{t.type, t.len, int(i), ast_type, {}};
        if (type_index(t.type) < 0) {
            m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", t.type));
            l.elems.push_back(el);
            continue;
        }
        const Entry *e = lookup(t.type, t.k);
        if (!e) {
            std::string r = render(t.type, t.k, m);
            m.push_back("adb_get_association: Can't find key: " + r + "\n");
            l.elems.push_back(el);
            continue;
        }
        // Tested only once a key was found, so a list in which no key is found succeeds even with
        // a wrong direction.
        if (direction != kDirBackward && direction != kDirForward) {
            m.push_back("adb_get_association: wrong direction!: " + std::to_string(int(direction)) + "\n");
            return ADB_ERR_INVALID;
        }
        const auto &trees = direction == kDirBackward ? e->bwd : e->fwd;
        auto tree = trees.find(ast_type);
        if (tree == trees.end()) {
            m.push_back("Wrong type: " + std::to_string(int(ast_type)) + "\n");
        } else if (!peer_list(ast_type, tree->second, a, &el.peers, m)) {
            return ADB_ERR_NOMEM;
        }
        l.elems.push_back(el);
    }
    *out = l;
    return ADB_OK;
}

// Lists the peers of one key for each associated type, with an empty element where there are none.
// A missing key is reported before a wrong direction. *out is written only on success.
int Db::get_association_all(const Key &key, bool out_null, uint32_t direction, Alloc &a, Lists *out,
                            Msgs &m) const
{
    if (key.null_struct || key.null_bytes || out_null) {
        m.push_back("adb_get_association_all: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_get_association_all", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    const Entry *e = lookup(key.type, key.k);
    if (!e) {
        std::string r = render(key.type, key.k, m);
        m.push_back("adb_get_association_all: Can't find data for key: " + r + "\n");
        return ADB_ERR_NOT_FOUND;
    }
    if (direction != kDirBackward && direction != kDirForward) {
        m.push_back("adb_get_ast_all_list: wrong direction!: " + std::to_string(int(direction)) + "\n");
        return ADB_ERR_INVALID;
    }
    const std::vector<uint32_t> &types = direction == kDirBackward ? bwd_types(key.type)
                                                                   : schema()[type_index(key.type)].fwd;
    const uint64_t size = sizeof(adb_key_lists_t) + types.size() * sizeof(adb_ast_list_t);
    if (!a.take(size)) {
        m.push_back(malloc_failure(size));
        m.push_back("adb_get_ast_all_list: no memory\n");
        return ADB_ERR_NOMEM;
    }
    Lists l;
    l.all_types = 1;
    l.direction = direction;
    l.hdr_type = key.type;
    // The type's own key length, not the caller's: a T1 key passed with length 8 still gives 4.
    l.hdr_len = schema()[type_index(key.type)].key_len;
    for (uint32_t t : types) {
        ListElem el{t, 0, -1, t, {}};
        const auto &trees = direction == kDirBackward ? e->bwd : e->fwd;
        if (!peer_list(t, trees.at(t), a, &el.peers, m))
            return ADB_ERR_NOMEM;
        l.elems.push_back(el);
    }
    *out = l;
    return ADB_OK;
}

// ---- Arrays ---------------------------------------------------------------------------

Record Db::exported(uint32_t type) const
{
    // Takes only real entries. The elements come in the model's key order, but for a type with a
    // hash table in_key_order is false, so their sequence is not a prediction.
    Record r;
    r.type = type;
    r.in_key_order = !(schema()[type_index(type)].flags & ADB_HASHTABLE);
    for (const auto &e : types_.at(type))
        if (e.second.real)
            r.elems.push_back({false, e.first, e.second.data, 0});
    r.num_elems = uint32_t(r.elems.size());
    r.has_elems = r.num_elems != 0;
    return r;
}

// Exports one record per type, in schema order. Once the set itself is allocated, *handed_out
// stays true even if a later element array fails: the caller then has a partial set whose
// remaining records are zero. A type without real entries asks for no array.
int Db::to_array(bool arg_null, Alloc &a, Msgs &m, bool *handed_out, std::vector<Record> *out) const
{
    *handed_out = false;
    out->clear();
    if (arg_null) {
        m.push_back("adb_to_array: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    const uint64_t set_size = sizeof(adb_arrays_t) + schema().size() * sizeof(adb_array_t);
    if (!a.take(set_size)) {
        m.push_back(malloc_failure(set_size));
        m.push_back("adb_to_array: no memory\n");
        return ADB_ERR_NOMEM;
    }
    *handed_out = true;
    out->resize(schema().size());  // records not reached stay zero
    for (size_t i = 0; i < schema().size(); i++) {
        Record r = exported(schema()[i].id);
        if (r.num_elems) {
            const uint64_t size = uint64_t(r.num_elems) * sizeof(adb_key_n_val_t);
            if (!a.take(size)) {
                m.push_back(malloc_failure(size));
                m.push_back("adb_sub_cont_to_array: no memory\n");
                m.push_back("adb_to_array: Can't copy sub_cont[" + std::to_string(i) + "] to array\n");
                // The count stays while the elements are gone, so the record says how many there
                // were. import skips such a record because has_elems is false.
                r.has_elems = false;
                r.elems.clear();
                (*out)[i] = r;
                return ADB_ERR_NOMEM;
            }
        }
        (*out)[i] = r;
    }
    return ADB_OK;
}

// Exports in pieces of at most chunk_size elements. *count is stored before the allocations, so it
// is valid even when they fail, whereas *out is filled only on success.
int Db::to_chunks(bool arg_null, uint32_t chunk_size, Alloc &a, Msgs &m, bool *count_stored, uint32_t *count,
                  std::vector<Record> *out) const
{
    *count_stored = false;
    out->clear();
    if (arg_null || chunk_size == 0) {
        m.push_back("adb_to_array_chunks: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    std::vector<Record> chunks;
    for (const TypeInfo &t : schema()) {
        Record all = exported(t.id);
        // Five entries with a chunk size of 2 give chunks of 2, 2 and 1. A type without real
        // entries gives no chunk.
        for (size_t i = 0; i < all.elems.size(); i += chunk_size) {
            Record r = all;
            r.elems.assign(all.elems.begin() + i, all.elems.begin() + std::min(all.elems.size(), i + chunk_size));
            r.num_elems = uint32_t(r.elems.size());
            chunks.push_back(r);
        }
    }
    // Element arrays and table must each fit one allocation.
    const uint64_t elems_size = uint64_t(chunk_size) * sizeof(adb_key_n_val_t);
    // The limit is the one that take applies, but here exceeding it is an invalid argument, found
    // before *count is stored and before any request.
    const uint64_t table_size = chunks.size() * sizeof(adb_array_t);
    if (elems_size > UINT32_MAX - 8 || table_size > UINT32_MAX - 8) {
        m.push_back("adb_to_array_chunks: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    *count_stored = true;
    *count = uint32_t(chunks.size());
    if (!a.take(table_size)) {
        m.push_back(malloc_failure(table_size));
        m.push_back("adb_to_array_chunks: no memory\n");
        return ADB_ERR_NOMEM;
    }
    // Each chunk gets room for chunk_size elements, the short last one too: five entries in chunks
    // of 2 ask for three arrays of 2. An empty database still asks for the table above.
    for (size_t k = 0; k < chunks.size(); k++)
        if (!a.take(elems_size)) {
            m.push_back(malloc_failure(elems_size));
            m.push_back("adb_to_array_chunks: no memory\n");
            return ADB_ERR_NOMEM;
        }
    *out = chunks;
    return ADB_OK;
}

// Inserts the elements of all records and goes on after most failures, noting each in the
// element's status. Running out of memory ends it at once, and what was imported before stays. fn
// is the name the reports carry.
int Db::import(const char *fn, std::vector<Record> *recs, Alloc &a, Msgs &m)
{
    const std::string f = fn;
    int result = ADB_OK;
    for (Record &r : *recs) {
        if (type_index(r.type) < 0) {
            m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", r.type));
            m.push_back(fmt_type(fn, "wrong key type: ", r.type));
            result = ADB_ERR_INVALID;
            continue;
        }
        if (!r.has_elems)
            continue;
        const uint32_t len = schema()[type_index(r.type)].key_len;
        for (uint32_t i = 0; i < r.num_elems; i++) {
            Elem &el = r.elems.at(i);
            el.status = ADB_OK;
            if (el.null_key || !key_valid(r.type, len, el.key)) {
                m.push_back(f + ": Wrong key passed\n");
                // Each failure overwrites the result and a success doesn't reset it, so the last
                // failure is returned: an invalid key followed by an existing one gives the status
                // of the existing one.
                el.status = result = ADB_ERR_INVALID;
                continue;
            }
            uint32_t stored = el.key;
            Entry *e = lookup(r.type, el.key, &stored);
            if (e && e->real) {
                std::string k = render(r.type, el.key, m);
                m.push_back(f + ": old data found for key " + k + "!\n");
                el.status = result = e->data == el.data ? ADB_ERR_EXISTS_SAME : ADB_ERR_EXISTS;
                continue;
            }
            if (!e) {
                if (int rc = create(r.type, Key{false, false, r.type, len, el.key}, a, m)) {
                    std::string k = render(r.type, el.key, m);
                    m.push_back(f + ": Can't insert key: " + k + "\n");
                    if (rc != ADB_ERR_INVALID)
                        return rc;
                    el.status = result = rc;  // the tree refused it: that element's outcome
                    continue;
                }
                e = lookup(r.type, el.key);
            }
            // Fills either the entry just created or a dummy that was there before; for a dummy,
            // stored is the key it is held under.
            e->real = true;
            e->data = el.data;
            tell(ADB_CHANGE_INSERT, r.type, stored, 0, 0, 0, el.data);
        }
    }
    return result;
}

// ---- State -------------------------------------------------------------------------

long Db::blocks() const
{
    // The number of blocks the library should have live. An entry has its data, its key and an
    // array for each direction its type uses. One T1 entry associated with one T3 entry gives 9 +
    // 4 + 3 + 2 = 18.
    long n = 1 + 2 * long(schema().size());  // database block, type arrays
    for (const auto &t : types_) {
        const TypeInfo &ti = schema()[type_index(t.first)];
        long per_entry = 2 + !ti.fwd.empty() + !bwd_types(t.first).empty();
        for (const auto &e : t.second) {
            n += per_entry;
            // Counted from the forward side only; adding the back sets would count each pair
            // twice.
            for (const auto &f : e.second.fwd)
                n += 2 * long(f.second.size());  // a forward and a back record
        }
    }
    return n;
}

// Checks the model's own rules and returns the first one broken: each record has its twin in the
// peer, only real entries have forward records, and a dummy has no data and at least one back
// record.
std::string Db::self_check() const
{
    for (const auto &t : types_)
        for (const auto &e : t.second) {
            bool any = false;
            for (const auto &f : e.second.fwd)
                for (uint32_t d : f.second) {
                    const Entry *pe = lookup(f.first, d);
                    if (!pe || !pe->bwd.at(t.first).count(e.first))
                        return "model: forward record without its twin";
                    if (!e.second.real)
                        return "model: a dummy is a source";
                }
            for (const auto &b : e.second.bwd)
                for (uint32_t s : b.second) {
                    any = true;
                    const Entry *pe = lookup(b.first, s);
                    if (!pe || !pe->fwd.at(t.first).count(e.first))
                        return "model: back record without its twin";
                }
            if (!e.second.real && (e.second.data || !any))
                return "model: dummy with data or without records";
        }
    return "";
}

// ---- Beyond the basic families ---------------------------------------------------

int Db::update(const Key &key, uintptr_t data, bool out_null, uintptr_t *out, Msgs &m)
{
    if (key.null_struct || key.null_bytes) {
        m.push_back("adb_update: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_update", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    if (!key_valid(key.type, key.len, key.k)) {
        m.push_back("adb_update: Wrong key passed\n");
        return ADB_ERR_INVALID;
    }
    // Replaces the data of a real entry in place, so nothing is allocated and the associations
    // stay. A missing key or a dummy gives a silent not-found and is not created. The old data is
    // handed out only if wanted, and UPDATE is told even when the new data is the same.
    uint32_t k = key.k;
    Entry *e = lookup(key.type, key.k, &k);
    if (!e || !e->real)
        return ADB_ERR_NOT_FOUND;
    const uintptr_t old_data = e->data;
    if (!out_null)
        *out = old_data;
    e->data = data;
    tell(ADB_CHANGE_UPDATE, key.type, k, 0, 0, old_data, data);
    return ADB_OK;
}

// The checks of the association queries after their NULL arguments, in the
// library's order: ADB_OK, or ADB_ERR_INVALID with the reports.
int Db::association_checks(const Key &key, uint32_t ast_type, uint32_t direction, const char *fn, Msgs &m) const
{
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type(fn, "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    // Must come before the list is chosen below, where anything but forward is taken as backward.
    if (direction != kDirForward && direction != kDirBackward) {
        m.push_back(fmt_type(fn, "wrong direction!: ", direction));
        return ADB_ERR_INVALID;
    }
    const std::vector<uint32_t> &types = direction == kDirForward ? schema()[type_index(key.type)].fwd
                                                                  : bwd_types(key.type);
    if (std::find(types.begin(), types.end(), ast_type) == types.end()) {
        m.push_back(std::string(fn) + ": type " + std::to_string(int(ast_type)) + " is not associated with type " +
                    std::to_string(int(key.type)) + " in direction " + std::to_string(int(direction)) + "\n");
        return ADB_ERR_INVALID;
    }
    return ADB_OK;
}

// Works for dummies too. A missing key stores 0 and returns not-found without a report. Unlike
// get_association, it refuses a type that isn't associated in that direction.
int Db::association_count(const Key &key, uint32_t ast_type, uint32_t direction, bool out_null, uint32_t *out,
                          Msgs &m) const
{
    const char *fn = "adb_get_association_count";
    if (key.null_struct || key.null_bytes || out_null) {
        m.push_back(std::string(fn) + ": invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (int rc = association_checks(key, ast_type, direction, fn, m))
        return rc;
    const Entry *e = lookup(key.type, key.k);
    if (!e) {
        *out = 0;
        return ADB_ERR_NOT_FOUND;
    }
    *out = uint32_t((direction == kDirForward ? e->fwd : e->bwd).at(ast_type).size());
    return ADB_OK;
}

// Records are counted at the entries of this type only: one association from T1 to T2 adds a
// forward record to T1's figures and a back record to T2's. The type must be one of the schema's.
TypeStats Db::stats(uint32_t type) const
{
    TypeStats st{};
    for (const auto &e : types_.at(type)) {
        (e.second.real ? st.real : st.dummy)++;
        for (const auto &f : e.second.fwd)
            st.fwd_records += uint32_t(f.second.size());
        for (const auto &b : e.second.bwd)
            st.bwd_records += uint32_t(b.second.size());
    }
    return st;
}

// ---- Change notifications ----------------------------------------------------------

std::string str(const Change &c)
{
    // Indexed by c.what, up to 5. For example, what 2, type 1, key 7, old data 3 and new data 4
    // give "UPDATE 1:7 data 3 -> 4"; peer and data are left out when both their values are zero.
    static const char *const names[] = {"?", "INSERT", "UPDATE", "REMOVE", "ASSOCIATE", "DEASSOCIATE"};
    std::string s = std::string(c.what <= 5 ? names[c.what] : "?") + " " + std::to_string(c.type) + ":" +
                    std::to_string(c.key);
    if (c.peer_type || c.peer_key)
        s += " -> " + std::to_string(c.peer_type) + ":" + std::to_string(c.peer_key);
    if (c.old_data || c.new_data)
        s += " data " + std::to_string(c.old_data) + " -> " + std::to_string(c.new_data);
    return s;
}

// ---- Entry state and walks ---------------------------------------------------------

int Db::state(const Key &key, bool out_null, uint32_t *out, Msgs &m) const
{
    // The refusals of adb_find, under its own name.
    if (key.null_struct || key.null_bytes || out_null) {
        m.push_back("adb_get_state: invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(key.type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", key.type));
        m.push_back(fmt_type("adb_get_state", "wrong key type: ", key.type));
        return ADB_ERR_INVALID;
    }
    // A dummy is a valid answer here, where find reports it as missing. *out is untouched if there
    // is no entry.
    const Entry *e = lookup(key.type, key.k);
    if (!e)
        return ADB_ERR_NOT_FOUND;
    *out = e->real ? ADB_STATE_REAL : ADB_STATE_DUMMY;
    return ADB_OK;
}

// Lists dummies as well as real entries, appended to *out without clearing it. *ordered is true
// whenever the type has a tree, so also for T3 and T4, whose exports are not in key order.
int Db::walk_entries(uint32_t type, bool fn_null, std::vector<Walked> *out, bool *ordered, Msgs &m) const
{
    const char *fn = "adb_for_each_entry";
    if (fn_null) {
        m.push_back(std::string(fn) + ": invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (type_index(type) < 0) {
        m.push_back(fmt_type("adb_find_const_sub_cont", "Wrong type ", type));
        m.push_back(fmt_type(fn, "wrong key type: ", type));
        return ADB_ERR_INVALID;
    }
    *ordered = (schema()[type_index(type)].flags & ADB_TREE) != 0;
    for (const auto &e : types_.at(type))
        out->push_back({e.first, e.second.data, e.second.real});
    return ADB_OK;
}

int Db::walk_peers(const Key &key, uint32_t ast_type, uint32_t direction, bool fn_null, std::vector<Walked> *out,
                   Msgs &m) const
{
    // The refusals of adb_get_association_count, in its order.
    const char *fn = "adb_for_each_association";
    if (key.null_struct || key.null_bytes || fn_null) {
        m.push_back(std::string(fn) + ": invalid argument!\n");
        return ADB_ERR_INVALID;
    }
    if (int rc = association_checks(key, ast_type, direction, fn, m))
        return rc;
    const Entry *e = lookup(key.type, key.k);
    if (!e)
        return ADB_ERR_NOT_FOUND;
    // Visits the peers in the set's order and appends to *out. Each record names an entry that
    // exists, so p isn't null; a dummy peer shows data 0.
    for (uint32_t k : (direction == kDirForward ? e->fwd : e->bwd).at(ast_type)) {
        const Entry *p = lookup(ast_type, k);
        out->push_back({k, p->data, p->real});
    }
    return ADB_OK;
}

}  // namespace model
