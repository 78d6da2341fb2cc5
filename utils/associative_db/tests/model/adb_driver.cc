/*
 * Turns a byte string into a sequence of calls on an associative database, makes each call on the
 * library and on a reference model, and returns a text for the first difference, or an empty
 * string. run sets the comparator and hash personalities from the input's tail and hands the bytes
 * to a Runner, which builds a database and decodes one operation at a time. An operation gathers
 * the reports the model expects, and these are then compared with the library's, along with
 * allocation counts, change notifications and, after changes, the whole state. Memory is judged
 * against baselines taken before the first call, so the counters must not be disturbed from
 * outside during a run. An armed failure applies to the next operation dispatched; a tree-layer
 * one is judged by rewinding the model to a state the library may have stopped in.
 */
#include "adb_driver.h"

#include "adb_model.h"
#include "fake_tracker.h"
#include "reports.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <sstream>

namespace adb_driver {

namespace {

using model::Key;
using model::KeyList;
using model::Msgs;
using model::Peer;

// ---- The library's side of the schema --------------------------------------------

template <uint32_t T>
constexpr size_t own_len_of()
{
    // Must agree with the widths the schema gives, which key_value and own_len use at run time;
    // comp needs the width as a constant of its type only to halve it.
    return T == model::T4 ? 2 : 4;
}

// Reads a key as a number in its type's width, widened with zeros. A type outside the schema is
// read as four bytes, so the pointer must give at least four readable bytes unless the type's
// width is 2. memcpy is used because key bytes need not be aligned.
uint32_t key_value(uint32_t type, const void *bytes)
{
    int i = model::type_index(type);
    if (i >= 0 && model::schema()[i].key_len == 2) {
        uint16_t v;
        std::memcpy(&v, bytes, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// The callbacks of type T by its personality (model::persona), read at
// each call.
template <uint32_t T>
int comp(const void *a, const void *b)
{
    // Both values are unsigned and at most 32 bits wide, so every branch ends in the same
    // comparison below.
    uint32_t x, y;
    switch (model::persona(T)) {
    case model::Persona::short_comp: {
        // The first half of the key's bytes only.
        const size_t n = own_len_of<T>() / 2;
        // memcpy fills only n of the four bytes, so the rest must be zero beforehand or stack
        // garbage would decide the order. With four-byte keys n is 2: on a little-endian machine
        // 0x00010002 and 0x00020002 both give 2 and compare as equal, although their key values
        // differ.
        x = y = 0;
        std::memcpy(&x, a, n);
        std::memcpy(&y, b, n);
        break;
    }
    case model::Persona::low_byte_comp:
        x = key_value(T, a) & 0xff;
        y = key_value(T, b) & 0xff;
        break;
    default:
        x = key_value(T, a);
        y = key_value(T, b);
    }
    // Comparing instead of subtracting keeps the sign right for far apart values: 0 against
    // 0xffffffff gives -1, where a 32-bit difference would wrap to 1.
    const int c = x < y ? -1 : x > y;
    // The negation turns the order around for a descending type and leaves 0 as 0, so which keys
    // count as the same does not depend on the direction. T must be a type of the schema, since
    // its index is used unchecked.
    return model::schema()[model::type_index(T)].descending ? -c : c;
}
template <uint32_t T>
int equal(const void *a, const void *b)
{
    // Under coarse_equal only the low byte counts, so 0x101 and 0x201 are equal; for the other
    // personalities the mask keeps all 32 bits.
    const uint32_t mask = model::persona(T) == model::Persona::coarse_equal ? 0xff : 0xffffffffu;
    return ((key_value(T, a) ^ key_value(T, b)) & mask) == 0;
}
template <uint32_t T>
uint32_t hash(const void *key)
{
    // Keys that equal calls the same must land in the same bucket, so coarse_equal hashes the low
    // byte alone. 0x101 and 0x201 both give 1 % 3 = 1, whereas their full values would give 2 and
    // 0 and a lookup could miss the entry.
    switch (model::persona(T)) {
    case model::Persona::one_bucket: return 7;
    case model::Persona::coarse_equal: return (key_value(T, key) & 0xff) % 3;
    default: return key_value(T, key) % 3;  // T3's own: it collides
    }
}

int valid(const adb_key_val_t *kv)
{
    // The key bytes are read in the type's own width before the length is judged, whatever
    // kv->key_len claims. A caller passing a wrong length must therefore still supply the full
    // width of bytes, as Arena does with its eight.
    return model::key_valid(kv->type, kv->key_len, key_value(kv->type, kv->key));
}

char *render(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    // Text and delimiter live in static storage, which is why both free flags are set to 0. The
    // next call overwrites the text, so a result has to be used before another list is rendered.
    static char text[64];
    static char comma[] = ",";
    std::string s;
    // Keys are read in the width of T1 whatever list is passed, so only lists of keys with that
    // width may come here.
    for (; keys; keys = keys->next)
        s += std::to_string(key_value(model::T1, keys->key)) + ",";
    // Cuts the text at 63 characters plus the terminator; a long list loses its tail instead of
    // overrunning the buffer.
    std::snprintf(text, sizeof(text), "%s", s.c_str());
    *delim = comma;
    *free_delim = 0;
    *free_str = 0;
    return text;
}

// Descriptor faults adb_new must refuse, by the report each gives.
enum class Fault { none, no_types, no_comp, no_valid, no_flags, no_equal, no_key_len, no_descs };

// The descriptors point into nodes, and nodes point at each other. A deque leaves its elements in
// place on push_back, which a vector would not, so those pointers stay valid while describe fills
// it. Copying the struct would leave the copy's pointers aimed at the original's nodes.
struct Descriptors {
    std::vector<adb_key_type_t> d;
    std::deque<adb_ast_type_node_t> nodes;
};

// Adds one descriptor per schema type in schema order, then blanks one field for the fault asked
// for. no_types and no_descs change nothing here, because build produces them through the
// arguments of adb_new.
void describe(Descriptors *out, Fault f)
{
    for (const model::TypeInfo &t : model::schema()) {
        adb_key_type_t d{};
        d.type = t.id;
        d.key_len = t.key_len;
        // T1 and T4 take the library's default hash unless their personality
        // needs their own.
        const bool own_hash = t.id == model::T3 || model::persona(t.id) == model::Persona::one_bucket ||
                              model::persona(t.id) == model::Persona::coarse_equal;
        // The three tables are indexed by the type's place in the schema, so their order must
        // follow the schema's order; otherwise a type would get callbacks that read another type's
        // width.
        static const adb_comp_fn_t comps[] = {comp<model::T1>, comp<model::T2>, comp<model::T3>, comp<model::T4>};
        static const adb_equal_fn_t equals[] = {equal<model::T1>, equal<model::T2>, equal<model::T3>,
                                                equal<model::T4>};
        static const adb_hash_fn_t hashes[] = {hash<model::T1>, hash<model::T2>, hash<model::T3>, hash<model::T4>};
        const int i = model::type_index(t.id);
        d.hash_func = own_hash ? hashes[i] : nullptr;
        d.equal_func = equals[i];
        d.comp_func = comps[i];
        d.flags = t.flags;
        d.key_list_to_str_fn = t.renders ? render : nullptr;
        d.key_is_valid_fn = valid;
        // Links the forward types into a list in the order of t.fwd. A type without forward types
        // keeps the null ast_list from the zeroed descriptor.
        adb_ast_type_node_t *prev = nullptr;
        for (uint32_t to : t.fwd) {
            out->nodes.push_back({nullptr, to});
            if (prev)
                prev->next = &out->nodes.back();
            else
                d.ast_list = &out->nodes.back();
            prev = &out->nodes.back();
        }
        out->d.push_back(d);
    }
    // The positions are schema indexes, and some matter: the report expected for no_equal is about
    // hashtables, so the descriptor it blanks must belong to a type with a hash index. Moving
    // types in the schema means checking these cases again.
    switch (f) {
    case Fault::no_comp: out->d[1].comp_func = nullptr; break;
    case Fault::no_valid: out->d[2].key_is_valid_fn = nullptr; break;
    case Fault::no_flags: out->d[3].flags = 0; break;
    case Fault::no_equal: out->d[0].equal_func = nullptr; break;
    case Fault::no_key_len: out->d[1].key_len = 0; break;
    default: break;
    }
}

const char *fault_report(Fault f)
{
    // build compares these texts with what the library reports, so a change of wording on either
    // side shows as a divergence.
    switch (f) {
    case Fault::no_types: return "argc == 0!\n";
    case Fault::no_comp: return "Must provide comp_func: used in association\n";
    case Fault::no_valid: return "Must provide key_is_valid_fn\n";
    case Fault::no_flags: return "Must at least have one of TREE and HASHTABLE set\n";
    case Fault::no_equal: return "Must provide equal_func for hashtable\n";
    case Fault::no_key_len: return "Must provide key_len\n";
    case Fault::no_descs: return "adb_new: invalid argument!\n";
    default: return "";
    }
}

// ---- Input decoding -----------------------------------------------------------------

class Input {
 public:
    // Keeps the pointer without copying, so the bytes must outlive the Input.
    Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool done() const { return i_ >= n_; }
    // Past the end it gives 0 without advancing. An operation cut off by the end of the input is
    // therefore still decoded in full, its missing arguments as zeros, and no decoder has to check
    // for the end itself.
    uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }

 private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

constexpr uint32_t kKeys = 12;  // enough for trees past the small-array limit
// Each named direction fills two of the six slots, so a byte taken modulo 6 names one of them in
// about two cases out of three and otherwise gives the bare 0 or 3.
constexpr uint32_t kDirections[] = {ADB_AST_BACKWARD, ADB_AST_FORWARD, ADB_AST_BACKWARD, ADB_AST_FORWARD, 0, 3};
// Includes 2 and 4, so a key of variant 7 can still happen to carry its type's own length; the
// model judges the length and not the variant.
constexpr uint32_t kBadLens[] = {0, 1, 2, 3, 4, 8};
// An ordinary list gets c % 12, hence 0 to 11 values, and one with the huge count 1 to 12 built
// values.
constexpr uint32_t kMaxList = 12;

// One byte in 16 names a type the database lacks.
uint32_t type_of(uint8_t b)
{
    b %= 16;
    // The values 0 to 14 wrap around the schema: with four types, 14 gives index 2, and the last
    // type comes up three times in sixteen where the others come up four times.
    return b == 15 ? model::kUnknownType : model::schema()[b % model::kNumTypes].id;
}
uint32_t own_len(uint32_t type)
{
    int i = model::type_index(type);
    // The 4 for an unknown type matches the width key_value falls back to, so such a key's bytes
    // are written and read alike.
    return i >= 0 ? model::schema()[i].key_len : 4;
}
// User data is compared as a number and not followed as a pointer. A byte divisible by 8 gives a
// null value, so entries with null data occur too; 9 gives 0x1000 and 15 gives 0x7000.
uintptr_t data_of(uint8_t b) { return b % 8 ? uintptr_t(0x1000) * (b % 8) : 0; }

// Key bytes that stay put for the whole operation: eight bytes, the value
// in the type's width, the rest filler (read only by 8-byte key values).
struct KeyBuf {
    uint8_t b[8];
};

// Owns the key bytes of one operation. The deque keeps earlier buffers in place as more are added,
// so the pointers handed out hold until clear, which Runner calls after each step.
class Arena {
 public:
    const void *bytes(uint32_t type, uint32_t k)
    {
        bufs_.emplace_back();
        KeyBuf &kb = bufs_.back();
        // The filler makes a read of the wrong width visible: on a little-endian machine the
        // two-byte key 5 read as four bytes gives 0xabab0005, which matches no model key.
        std::memset(kb.b, 0xab, sizeof(kb.b));
        if (own_len(type) == 2) {
            // Keeps only the low 16 bits, so 0x10005 is stored as 5. The caller's model key is not
            // cut with it.
            uint16_t v = uint16_t(k);
            std::memcpy(kb.b, &v, 2);
        } else {
            std::memcpy(kb.b, &k, 4);
        }
        return kb.b;
    }
    void clear() { bufs_.clear(); }

 private:
    std::deque<KeyBuf> bufs_;
};

// Both sides' form of one key argument.
struct KeyArg {
    Key m;
    adb_key_val_t kv{};
    // kv is filled in even when the struct is to be absent, and the absence takes effect here.
    // Library calls must therefore go through ptr() and not take the address of kv.
    const adb_key_val_t *ptr() const { return m.null_struct ? nullptr : &kv; }
};

// Fills both forms from the same values, so library and model see one argument. With null_bytes
// the model still keeps k, although the library gets no bytes to read it from.
KeyArg make_key(Arena &arena, uint32_t type, uint32_t k, uint32_t len, bool null_struct, bool null_bytes)
{
    KeyArg a;
    a.m = {null_struct, null_bytes, type, len, k};
    a.kv = {type, len, null_bytes ? nullptr : arena.bytes(type, k)};
    return a;
}

// A key of `type` from key byte kb: bytes from 64 up pick one of the keys
// the type holds (from 224 up dummies included), when there is one, so that
// operations meet entries often.
uint32_t pick_key(const model::Db &m, uint32_t type, uint8_t kb)
{
    // A type outside the schema has no entries and no spread of its own, so a small number is used
    // as it is.
    if (model::type_index(type) < 0)
        return kb % kKeys;
    if (kb < 64)
        return model::spread(type, kb % kKeys);
    // The choice depends on what the model holds at this moment, so the same byte can name
    // different keys at different points of a run. Decoding must come before the model is changed
    // by the operation.
    std::vector<uint32_t> held;
    for (const auto &e : m.entries(type))
        if (e.second.real || kb >= 224)
            held.push_back(e.first);
    // With three keys held, byte 70 picks held[70 % 3], the second; with none held it falls back
    // to spread of 70 % 12 = 10, as a byte below 64 would.
    return held.empty() ? model::spread(type, kb % kKeys) : held[kb % held.size()];
}

// A key argument: variant 6 makes it absent or without bytes (or, with
// `out_null`, leaves it and asks for a NULL output), variant 7 gives it an
// arbitrary length.
KeyArg read_key(Input &in, const model::Db &m, Arena &arena, int variant, bool *out_null)
{
    // Reads the type, then the key, then one more byte for variants 6 and 7 only. Changing this
    // order or the number of bytes changes the meaning of every input already stored.
    uint32_t type = type_of(in.u8());
    uint32_t k = pick_key(m, type, in.u8());
    bool ns = false, nb = false;
    uint32_t len = own_len(type);
    if (variant == 6) {
        // Without an out_null to set there are two choices, so e is 0 or 1 and the key is certain
        // to be spoiled. With it, a third choice leaves the key whole and spoils the output
        // pointer instead.
        uint8_t e = in.u8() % (out_null ? 3 : 2);
        ns = e == 0;
        nb = e == 1;
        if (out_null)
            *out_null = e == 2;
    } else if (variant == 7) {
        // Only the declared length changes; the bytes behind it remain a full eight-byte buffer,
        // so a length of 8 does not lead a reader past the end.
        len = kBadLens[in.u8() % 6];
    }
    return make_key(arena, type, k, len, ns, nb);
}

// A counted key list in the library's layout, with its model.
struct ListArg {
    KeyList m;
    std::vector<uint64_t> words;  // header and values, aligned for either word size
    // The pointer goes into words, so it holds until words is assigned again or the ListArg goes
    // away.
    const adb_key_vals_t *ptr() const { return reinterpret_cast<const adb_key_vals_t *>(words.data()); }
};

// Count byte 255 declares 2^32 - 1 values, of which only those up to the
// first NULL key are built. Element types are mostly those `source` may
// associate to; key byte 255 is a NULL key, 254 a refused length.
void read_list(Input &in, const model::Db &m, Arena &arena, uint32_t source, ListArg *out)
{
    uint8_t c = in.u8();
    bool huge = c == 255;
    // The huge list needs at least one built value, because its last one carries the NULL key that
    // ends it.
    size_t built = huge ? 1 + in.u8() % kMaxList : c % kMaxList;
    int si = model::type_index(source);
    const std::vector<uint32_t> none;
    const std::vector<uint32_t> &fwd = si >= 0 ? model::schema()[si].fwd : none;
    for (size_t i = 0; i < built; i++) {
        uint8_t tb = in.u8();
        // Six values of tb in eight choose among the forward types, tb % fwd.size() picking which.
        // The others, or a source without forward types, go through type_of and can give a type
        // that may not be associated or does not exist.
        uint32_t type = tb % 8 < 6 && !fwd.empty() ? fwd[tb % fwd.size()] : type_of(tb);
        uint8_t kb = in.u8();
        // With a declared count of UINT32_MAX the NULL key in the last built value is what stops a
        // reader; without it a loop over the count would run out of the storage below.
        bool null_key = kb == 255 || (huge && i + 1 == built);
        uint32_t len = kb == 254 ? 3 : own_len(type);
        // Only the model half is kept here. The library's half is written further down, once the
        // storage has its final size.
        out->m.vals.push_back(make_key(arena, type, pick_key(m, type, kb), len, false, null_key).m);
    }
    out->m.count = huge ? UINT32_MAX : uint32_t(built);
    // One word for the header, the values rounded up to whole words, and one to spare. Three
    // values of 16 bytes take 1 + (48 + 7) / 8 + 1 = 8 words. The storage must not be resized
    // after kvs is taken from it.
    out->words.assign(1 + (built * sizeof(adb_key_val_t) + 7) / 8 + 1, 0);
    auto *kvs = reinterpret_cast<adb_key_vals_t *>(out->words.data());
    kvs->num_vals = out->m.count;
    for (size_t i = 0; i < built; i++) {
        const Key &k = out->m.vals[i];
        kvs->vals[i] = {k.type, k.len, k.null_bytes ? nullptr : arena.bytes(k.type, k.k)};
    }
}

std::string str(const Key &k)
{
    if (k.null_struct)
        return "NULL";
    return "{" + std::to_string(k.type) + "," + std::to_string(k.len) + "," +
           (k.null_bytes ? std::string("NULL") : std::to_string(k.k)) + "}";
}

std::string str(const KeyList &l)
{
    // Shows the declared count and then the values built, so a huge list reads as 4294967295
    // followed by at most twelve keys.
    std::string s = "[" + std::to_string(l.count) + ":";
    for (const Key &k : l.vals)
        s += " " + str(k);
    return s + "]";
}

std::string str(const Msgs &m)
{
    std::string s;
    // Drops one trailing newline for display; the size test comes first because back() may not be
    // called on an empty string.
    for (const std::string &r : m)
        s += "\n      \"" + r.substr(0, r.size() && r.back() == '\n' ? r.size() - 1 : r.size()) + "\"";
    return s.empty() ? " (none)" : s;
}

// FAIL and REBUILD are used up in control and do not reach dispatch, except that REBUILD may be
// turned into COUNTS. The names also tell tree_failed, through last_op_, which kind of operation
// failed.
enum Op {
    INSERT, REMOVE, FIND, COUNTS, ALL_TYPES, FIRST, ITR_FIRST, ITR_NEXT, ASSOCIATE, DEASSOCIATE,
    GET_ASSOC, GET_ASSOC_ALL, FAIL, NULL_FREES, REBUILD, TO_ARRAY, TO_CHUNKS, FROM_ARRAY, FROM_CHUNKS,
    UPDATE, ASSOC_COUNT, STATS
};
// Operation of each opcode (low five bits of the operation byte), weighted
// towards the operations that change the database.
constexpr Op kOps[32] = {
    INSERT, INSERT, INSERT, UPDATE, REMOVE, REMOVE, FIND, COUNTS,
    ALL_TYPES, FIRST, ITR_FIRST, ITR_NEXT, ASSOC_COUNT, ASSOCIATE, ASSOCIATE, ASSOCIATE,
    ASSOCIATE, UPDATE, DEASSOCIATE, DEASSOCIATE, GET_ASSOC, STATS, GET_ASSOC_ALL, GET_ASSOC_ALL,
    FAIL, FAIL, NULL_FREES, REBUILD, TO_ARRAY, TO_CHUNKS, FROM_ARRAY, FROM_CHUNKS,
};
// The operations after which the whole state is compared.
constexpr bool changes(Op op)
{
    // The exports are counted as changes because do_to_array and do_to_chunks may import their own
    // result back.
    return op == INSERT || op == UPDATE || op == REMOVE || op == ASSOCIATE || op == DEASSOCIATE || op == TO_ARRAY ||
           op == TO_CHUNKS || op == FROM_ARRAY || op == FROM_CHUNKS;
}

// Chunk sizes of exports: small ones, and ones whose element arrays no
// allocation can hold.
constexpr uint32_t kChunkSizes[] = {1, 2, 3, 5, 8, 13, 50, 0, 0x40000000u, UINT32_MAX};

// Caller-built records for an import, in the library's layout, with their
// model. Elements start with status 77 so that untouched ones show.
struct ImportArg {
    std::vector<model::Record> m;
    // The elems pointers lead into the inner vectors of elems below, so an inner vector must not
    // grow once its record has been made.
    std::vector<adb_array_t> recs;
    std::deque<std::vector<adb_key_n_val_t>> elems;
    std::vector<uint64_t> set;  // adb_arrays_t header and the records
    adb_arrays_t *as_set()
    {
        // Copies the record headers into a block sized like the one in read_list, while the
        // element arrays stay shared. Statuses the library writes are therefore visible through
        // recs; a header field written in the set is not.
        set.assign(1 + (recs.size() * sizeof(adb_array_t) + 7) / 8 + 1, 0);
        auto *s = reinterpret_cast<adb_arrays_t *>(set.data());
        s->num_arrays = uint32_t(recs.size());
        for (size_t i = 0; i < recs.size(); i++)
            s->arrays[i] = recs[i];
        return s;
    }
};
// Also the starting value of the count output in do_to_chunks, so that a count the library did not
// store can be told from one it did.
constexpr uint32_t kUntouched = 77;

// The library's exported elements of one record as model elements.
std::vector<model::Elem> elems_of(const adb_array_t &r)
{
    std::vector<model::Elem> out;
    // A record without an element array gives an empty result even when num_elems is not zero. An
    // element with a null key gets the key value 0, because there are no bytes to read.
    for (uint32_t i = 0; r.elems && i < r.num_elems; i++)
        out.push_back({r.elems[i].key == nullptr, r.elems[i].key ? key_value(r.type, r.elems[i].key) : 0,
                       uintptr_t(r.elems[i].user_data), r.elems[i].status});
    return out;
}

// Takes copies because it may sort them. With ordered set the elements must match place by place;
// otherwise both sides are sorted by key alone, which relies on no key occurring twice.
bool same_elems(std::vector<model::Elem> a, std::vector<model::Elem> b, bool ordered)
{
    auto by_key = [](const model::Elem &x, const model::Elem &y) { return x.key < y.key; };
    if (!ordered) {
        std::sort(a.begin(), a.end(), by_key);
        std::sort(b.begin(), b.end(), by_key);
    }
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].null_key != b[i].null_key || a[i].key != b[i].key || a[i].data != b[i].data ||
            a[i].status != b[i].status)
            return false;
    return true;
}

std::string str(const std::vector<model::Elem> &es)
{
    std::string s;
    for (const model::Elem &e : es)
        s += " " + std::to_string(e.key) + "/" + std::to_string(e.data) + "/" + std::to_string(e.status);
    return s;
}

constexpr size_t kTraceMax = 40;  // operations shown before a divergence

// ---- The run --------------------------------------------------------------------------

class Runner {
 public:
    // stats may be null; each use of stats_ tests it first.
    explicit Runner(Stats *stats) : stats_(stats) {}

    std::string run(Input &in)
    {
        // The baselines must be taken before the first database is built. Blocks alive at that
        // point belong to others, and everything later is judged by the difference.
        baseline_ = fake_tracker::live_total();
        tree_baseline_ = fake_tracker::tree_live();
        reports::clear();
        // The first database must come up without a fault or a failed allocation, so a false
        // result here means a divergence and not a refused construction.
        if (!build(Fault::none, 0, false))
            return failure_;
        while (!in.done() && failure_.empty()) {
            step(in);
            // Frees the key bytes after each operation, so nothing carried over to the next one
            // may point at them. The last_ fields hold model values for that reason.
            arena_.clear();
        }
        // Switches off a leftover injection, so that the teardown below is not hit by it.
        fake_tracker::no_failures();
        if (stats_)
            stats_->inputs++;
        // A clean run ends with the checked teardown. After a divergence the database is only
        // released, its status ignored, because the first difference is the result to give back.
        if (failure_.empty()) {
            teardown();
        } else if (db_) {
            adb_destroy(db_);
            db_ = nullptr;
        }
        return failure_;
    }

 private:
    // ---- divergence bookkeeping
    bool diverged(const std::string &what)
    {
        // Keeps the first divergence and ignores later ones, which are often its consequences. The
        // result is true in both cases, so callers can write return diverged(...).
        if (!failure_.empty())
            return true;
        std::string s = what + "\n  after:";
        for (const std::string &t : trace_)
            s += "\n    " + t;
        failure_ = s;
        return true;
    }
    template <class T>
    bool check_eq(const char *what, const T &lib, const T &exp)
    {
        // True means the values differ. Checks can so be chained with ||, and the chain stops at
        // the first mismatch. Both sides must have the same type, hence the casts and suffixes at
        // the calls.
        if (lib == exp)
            return false;
        std::ostringstream s;
        s << what << ": library " << lib << ", model " << exp;
        return diverged(s.str());
    }
    bool check_reports(const Msgs &exp)
    {
        // Only the library's texts are normalised, so the model must produce the normalised form
        // itself. Order and number of the reports count as well as their text.
        Msgs lib;
        for (const std::string &r : reports::all())
            lib.push_back(model::normalise(r));
        if (lib == exp) {
            // Refusals are counted only after both sides agreed on them.
            for (const std::string &r : lib)
                if (stats_) {
                    stats_->ast_refusals += r.find("refused by the association tree") != std::string::npos;
                    stats_->index_refusals += r.find("refused by the tree index") != std::string::npos;
                }
            return false;
        }
        return diverged("reports: library" + str(lib) + "\n    model" + str(exp));
    }
    void note(const std::string &op)
    {
        // Keeps the last kTraceMax operations by dropping the oldest. Callers note an operation
        // before its first check, so the trace of a divergence ends with the operation that showed
        // it.
        if (trace_.size() == kTraceMax)
            trace_.erase(trace_.begin());
        trace_.push_back(op);
        if (stats_) {
            stats_->ops++;
            stats_->persona_ops += model::any_persona();
        }
    }

    // ---- construction and teardown
    bool build(Fault f, long fail_at, bool persistent)
    {
        // Lives until the end of build, so the pointers in it hold throughout the call of adb_new.
        Descriptors d;
        describe(&d, f);
        model::Alloc a;
        Msgs exp;
        bool ok;
        if (f != Fault::none) {
            // The expected allocation count: the two faults in the arguments are refused before
            // anything is allocated, while the faults in a descriptor are found after one block
            // for the database and its per-type parts was taken.
            if (f != Fault::no_types && f != Fault::no_descs)
                a.take(sizeof(adb_t) + model::kNumTypes * sizeof(adb_sub_cont_t));
            exp.push_back(fault_report(f));
            ok = false;
        } else {
            // Arms the model with the same failure as the library below, so construct works out
            // whether construction succeeds, what it reports and how many allocations it asks for.
            a.fail_nth(fail_at, persistent);
            ok = model::Db::construct(a, exp);
        }
        reports::clear();
        long before = fake_tracker::allocations();
        if (fail_at)
            fake_tracker::fail_nth(fail_at, persistent);
        adb_t *db = adb_new(f == Fault::no_types ? 0 : uint32_t(d.d.size()),
                            f == Fault::no_descs ? nullptr : d.d.data());
        count_injected();
        fake_tracker::no_failures();
        note("adb_new(fault " + std::to_string(int(f)) + ", fail " + std::to_string(fail_at) +
             (persistent ? "+" : "") + ")");
        // False means that a check failed, and failure_ then says which. Whether adb_new was
        // supposed to succeed is a separate matter, settled by ok.
        if (check_eq("adb_new succeeded", db != nullptr, ok) || check_reports(exp) ||
            check_eq("allocations of adb_new", fake_tracker::allocations() - before, a.taken()))
            return false;
        // A refused or failed construction must have given back everything it took. If it did, the
        // result is true although db_ is still null, so callers that need a database test db_ as
        // well.
        if (!db)
            return !check_eq("blocks left by a failed adb_new", fake_tracker::live_total(), baseline_);
        db_ = db;
        // The new database is empty, so the model starts over too; entries and changes of the
        // previous one must not carry over.
        model_ = model::Db();
        return !watch_changes() && !deep_check();
    }

    void teardown()
    {
        reports::clear();
        int rc = adb_destroy(db_);
        // Cleared before the checks, so that run does not destroy the same database a second time
        // when one of them diverges.
        db_ = nullptr;
        note("adb_destroy");
        if (check_eq("adb_destroy", rc, ADB_OK) || check_reports({}))
            return;
        if (check_eq("blocks left after adb_destroy", fake_tracker::live_total(), baseline_))
            return;
        // Tree-layer blocks are counted apart from the tracked ones, so a leak there would not
        // show in the check above.
        check_eq("tree blocks left after adb_destroy", fake_tracker::tree_live(), tree_baseline_);
    }

    void count_injected()
    {
        if (stats_)
            stats_->injected += fake_tracker::injected();
    }

    bool deep_check()
    {
        // True on a divergence, like check_eq. It runs library queries that allocate, so no
        // failure may be armed when it is called.
        std::string d = compare_state(db_, model_, baseline_);
        return !d.empty() && diverged(d);
    }

    // ---- one operation
    void step(Input &in)
    {
        // The low five bits choose the operation and the top three the variant. 0xE6 has 7 in the
        // top bits and 6 in the low ones: FIND with a bad argument, and if the next byte is 1 the
        // variant is 5 + 1 = 6.
        uint8_t opb = in.u8();
        Op op = kOps[opb & 31];
        // One operation in eight has a bad argument: 5 a NULL database, 6 a
        // NULL argument, 7 a key of another length.
        int variant = opb >> 5 == 7 ? 5 + in.u8() % 3 : 0;
        adb_t *db = variant == 5 ? nullptr : db_;
        // Comes before arm, so FAIL only stores its failure, and a REBUILD in between leaves it
        // stored for the operation after.
        if (control(in, &op))
            return;
        Armed c = arm();
        Msgs exp;
        // The copy is made for an armed tree failure only: the model runs the operation as if
        // nothing failed, and tree_failed needs the state from before it to rewind to.
        model::Db before;
        if (c.tree)
            before = model_;
        bool stop = dispatch(op, in, db, variant, c.a, exp, c.inj);
        // If the operation asked for fewer tree blocks than the armed number, nothing failed, and
        // it is judged like an ordinary one.
        if (c.tree && fake_tracker::injected() > 0)
            tree_failed(before);
        else
            settle(op, c, stop, exp);
    }

    // An operation in which a block the tree layer needs for an insert
    // failed: ADB_ERR_NOMEM, the failure reported as an allocation's (size
    // 0: the layer names none) with the inserting function's "no memory",
    // and the database as before it or, for a list (associate, import), as
    // after its first elements. The model, which ran without the failure,
    // takes that state.
    void tree_failed(const model::Db &before)
    {
        if (stats_)
            stats_->tree_injected += fake_tracker::injected();
        count_injected();
        fake_tracker::no_failures();
        failure_.clear();  // measured against the model's run without the failure
        long sized0 = 0, no_memory = 0;
        // Counts just the two kinds of report a failed insert makes, exactly one of each being
        // required, also when the injection is persistent: the operation has to stop at the first
        // failed block.
        for (const std::string &r : reports::all()) {
            sized0 += model::normalise(r) == model::malloc_failure(0);
            no_memory += r == "adb_cont_insert: no memory\n" || r == "adb_set_ast: no memory\n";
        }
        if (check_eq("status after a failed tree-layer insert block", last_rc_, ADB_ERR_NOMEM) ||
            check_eq("tree-layer failures reported", sized0, 1L) || check_eq("no memory reported", no_memory, 1L))
            return;
        // The states the library may be left in, starting with the unchanged one. Each further one
        // is worked out from a fresh copy of before, with the results and reports of those calls
        // thrown away.
        std::vector<model::Db> cands = {before};
        Msgs ignored;
        model::Alloc none;
        if (last_op_ == ASSOCIATE) {
            // Both limits are needed, since a huge list declares far more values than it holds. A
            // list of three values gives four candidates: none, one, two or all three associated.
            for (size_t i = 1; i <= last_list_.vals.size() && i <= last_list_.count; i++) {
                model::KeyList first{uint32_t(i), {last_list_.vals.begin(), last_list_.vals.begin() + i}};
                cands.push_back(before);
                cands.back().associate(last_key_, &first, none, ignored);
            }
        } else if (last_op_ == FROM_ARRAY || last_op_ == FROM_CHUNKS) {
            // Each candidate keeps the records before r whole and cuts record r after e elements.
            // Two records of 2 and 3 elements give 1 + 2 + 3 = 6 candidates, counting the
            // unchanged state.
            for (size_t r = 0; r < last_recs_.size(); r++)
                for (uint32_t e = 1; last_recs_[r].has_elems && e <= last_recs_[r].num_elems; e++) {
                    std::vector<model::Record> first(last_recs_.begin(), last_recs_.begin() + r + 1);
                    first.back().num_elems = e;
                    first.back().elems.resize(e);
                    cands.push_back(before);
                    cands.back().import(last_fn_, &first, none, ignored);
                }
        }
        // compare_state also checks that the library's database is sound, so a damaged one matches
        // no candidate.
        for (const model::Db &c : cands)
            if (compare_state(db_, c, baseline_).empty()) {
                // The model takes over the candidate with the changes recorded in it. The
                // library's are still in told_, and the two are compared when the next operation
                // is settled.
                model_ = c;
                return;
            }
        diverged("after a failed tree-layer insert block, not the database before the operation or after its "
                 "first elements: " + compare_state(db_, before, baseline_));
    }

    // FAIL arms an allocation failure for the next operation; REBUILD starts
    // over one time in eight (so that states grow between restarts), else it
    // is COUNTS. True when nothing more is to be run.
    bool control(Input &in, Op *op)
    {
        // One byte holds the whole injection: 0x85 fails the (1 + (5 & 3)) = 2nd tree block once,
        // and 0x45 fails the 1 + 5 = 6th allocation with the persistent flag. A second FAIL before
        // another operation replaces the first.
        if (*op == FAIL) {
            uint8_t n = in.u8();
            // An operation asks the tree layer for few blocks: their
            // failures from the first to the fourth.
            fail_tree_ = n & 0x80;
            fail_at_ = 1 + (n & (fail_tree_ ? 0x3 : 0x3f));
            persistent_ = n & 0x40;
            return true;
        }
        if (*op == REBUILD) {
            uint8_t e = in.u8();
            if (e < 32) {
                rebuild(e);
                return true;
            }
            *op = COUNTS;
        }
        return false;
    }

    // The failure FAIL armed, on both sides, and the counts to judge by.
    struct Armed {
        // Left without a failure when a tree block is to fail; the model then works out the full
        // success of the operation.
        model::Alloc a;
        bool tree = false;  // a block of the tree layer for an insert fails, not an allocation
        long before = 0;  // allocations asked for before the operation
        std::string inj;  // the injection, for the trace
    };
    Armed arm()
    {
        Armed c;
        long fail_at = fail_at_;
        bool persistent = persistent_;
        // Clears the stored failure so that it hits one operation. persistent_ and fail_tree_ may
        // keep their values, as they mean nothing without fail_at_.
        fail_at_ = 0;
        c.tree = fail_at && fail_tree_;
        if (!c.tree)
            c.a.fail_nth(fail_at, persistent);
        // Reports and allocation count start fresh just before the library is called. Arming comes
        // after that, so the counts cover this operation alone.
        reports::clear();
        c.before = fake_tracker::allocations();
        if (c.tree)
            fake_tracker::fail_nth_tree_insert(fail_at, persistent);
        else if (fail_at)
            fake_tracker::fail_nth(fail_at, persistent);
        c.inj = fail_at ? std::string(c.tree ? " [fail tree insert block " : " [fail ") + std::to_string(fail_at) +
                              (persistent ? "+]" : "]")
                        : "";
        return c;
    }

    // Runs op on both sides; true when it diverged.
    bool dispatch(Op op, Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        // Each method decodes its own arguments, so one that ignores variant, such as do_counts,
        // sees nothing of it but a NULL database.
        switch (op) {
        case INSERT: return do_insert(in, db, variant, a, exp, inj);
        case UPDATE: return do_update(in, db, variant, exp, inj);
        case REMOVE: return do_remove(in, db, variant, exp, inj);
        case FIND: return do_find(in, db, variant, exp, inj);
        case COUNTS: return do_counts(in, db, exp, inj);
        case ALL_TYPES: return do_all_types(in, db, variant, a, exp, inj);
        case FIRST: return do_first(in, db, variant, exp, inj);
        case ITR_FIRST:
        case ITR_NEXT: return do_itr(in, db, variant, op == ITR_NEXT, exp, inj);
        case ASSOCIATE:
        case DEASSOCIATE: return do_associate(in, db, variant, op == ASSOCIATE, a, exp, inj);
        case ASSOC_COUNT: return do_association_count(in, db, variant, exp, inj);
        case GET_ASSOC: return do_get_association(in, db, variant, a, exp, inj);
        case GET_ASSOC_ALL: return do_get_association_all(in, db, variant, a, exp, inj);
        case STATS: return do_stats(in, db, variant, exp, inj);
        case NULL_FREES: return do_null_frees(in, exp);
        case TO_ARRAY: return do_to_array(in, db, variant, a, exp, inj);
        case TO_CHUNKS: return do_to_chunks(in, db, variant, a, exp, inj);
        case FROM_ARRAY:
        case FROM_CHUNKS: return do_import(in, db, variant, op == FROM_CHUNKS, a, exp, inj);
        default: return false;
        }
    }

    // The reports and allocations of the operation; then the whole state
    // after a change, after a query what its failure could have left behind,
    // and after either the library's own integrity check.
    void settle(Op op, const Armed &c, bool stop, const Msgs &exp)
    {
        // Failures are switched off before any state check: compare_state allocates for its
        // queries, and a leftover failure would hit those instead of the operation.
        count_injected();
        fake_tracker::no_failures();
        // Reports are compared first because sound and deep_check clear them. The allocation
        // count, too, must be read before the checks make allocations of their own.
        if (stop || check_reports(exp) ||
            check_eq("allocations asked for", fake_tracker::allocations() - c.before, c.a.taken()) ||
            check_changes())
            return;
        // A changed database is compared entry by entry. After a query the block count and the
        // library's own check have to do, which keeps long inputs quick.
        if (changes(op))
            deep_check();
        else if (!check_eq("tracked blocks", fake_tracker::live_total() - baseline_, model_.blocks()))
            sound();
    }

    // ---- change notifications
    // The hook records each change the library tells of, as the model's
    // records, and checks at each call that the database is sound and the
    // record well formed; after each operation the records are compared with
    // the model's sequence.
    struct Told {
        const adb_t *db = nullptr;
        model::Changes changes;
        std::string fault;  // the first thing wrong seen inside the hook
    };

    static void record_change(const adb_change_t *c, void *param)
    {
        // param is the address of the Runner's told_, set by watch_changes.
        Told &t = *static_cast<Told *>(param);
        model::Change m;
        m.what = c->what;
        m.type = c->key.type;
        m.key = c->key.key ? key_value(c->key.type, c->key.key) : 0;
        const bool assoc = c->what == ADB_CHANGE_ASSOCIATE || c->what == ADB_CHANGE_DEASSOCIATE;
        if (c->peer.key) {
            m.peer_type = c->peer.type;
            m.peer_key = key_value(c->peer.type, c->peer.key);
        }
        m.old_data = uintptr_t(c->old_data);
        m.new_data = uintptr_t(c->new_data);
        t.changes.push_back(m);
        std::string f;
        if (!c->key.key || c->key.key_len != own_len(c->key.type))
            f = "key value not the entry's";
        else if (assoc ? !c->peer.key || c->peer.key_len != own_len(c->peer.type)
                       : c->peer.key || c->peer.type || c->peer.key_len)
            f = "peer key value wrong for the change";
        // Starts at a non-zero value, so a check that returns ADB_OK without writing its result is
        // caught as well.
        uint32_t faults = 77;
        if (f.empty() && (adb_check(t.db, &faults) != ADB_OK || faults != 0))
            f = "database not sound (" + std::to_string(faults) + " faults)";
        // Keeps the first fault only. It cannot be returned from inside the library's call, so
        // check_changes reports it after the operation.
        if (!f.empty() && t.fault.empty())
            t.fault = "inside the hook at " + model::str(m) + ": " + f;
    }

    bool watch_changes()
    {
        // The library is given the address of told_, so the Runner must stay in place while the
        // database lives. Resetting told_ first drops what the previous database told.
        told_ = Told{};
        told_.db = db_;
        return check_eq("adb_set_change_hook", adb_set_change_hook(db_, record_change, &told_), ADB_OK);
    }

    bool check_changes()
    {
        // Swapping empties both sequences, so the next operation starts with none. Their order
        // counts in the comparison, and a fault seen inside the hook goes before any difference
        // between them.
        model::Changes lib, exp;
        lib.swap(told_.changes);
        exp.swap(model_.told);
        if (!told_.fault.empty())
            return diverged(told_.fault);
        if (lib == exp)
            return false;
        std::string s = "changes told: library";
        for (const model::Change &c : lib)
            s += "\n      " + model::str(c);
        s += "\n    model";
        for (const model::Change &c : exp)
            s += "\n      " + model::str(c);
        return diverged(s);
    }

    // adb_check finds no fault, reports nothing and allocates nothing.
    bool sound()
    {
        std::string d = check_database(db_);
        return !d.empty() && diverged(d);
    }

    void rebuild(uint8_t e)
    {
        // The old database must be gone first: a construction that fails is checked against
        // baseline_, which counts no database.
        teardown();
        if (!failure_.empty())
            return;
        // The low four bits choose the failure and bit 4 makes it persistent: e = 18 gives mode 2,
        // so the third allocation fails and goes on failing. Modes 9 to 15 map to Fault values 1
        // to 7, so the enum's order matters here.
        uint8_t mode = e % 16;
        if (mode < 9) {
            // Fails the nth allocation of construction, every one in turn.
            if (!build(Fault::none, mode + 1, e & 0x10) || db_)
                return;
        } else {
            // Each descriptor fault, then a sound build.
            if (!build(Fault(mode - 8), 0, false) || db_)
                return;
        }
        // The refused construction left no database, so an ordinary one is built for the
        // operations that follow.
        if (!db_)
            build(Fault::none, 0, false);
    }

    static const char *invalid_arg(const char *fn)
    {
        // The text is overwritten by the next call. Callers push it into a Msgs at once, which
        // copies it.
        static std::string s;
        s = std::string(fn) + (std::strcmp(fn, "adb_insert") == 0 || std::strcmp(fn, "adb_remove") == 0
                                   ? ": Invalid argument!\n"
                                   : ": invalid argument!\n");
        return s.c_str();
    }

    // The pattern of the do_ methods: decode the arguments in a fixed order, note them, call the
    // library, call the model with the same arguments, compare. The result is true on a
    // divergence; reports expected from the model gather in exp and are compared later in settle.
    bool do_insert(Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        KeyArg k = read_key(in, model_, arena_, variant, nullptr);
        uintptr_t data = data_of(in.u8());
        note("adb_insert(" + std::string(db ? "db" : "NULL") + ", " + str(k.m) + ", " + std::to_string(data) + ")" + inj);
        int rc = adb_insert(db, k.ptr(), reinterpret_cast<void *>(data));
        // Kept for tree_failed, which must judge the status without the model's answer.
        last_op_ = INSERT;
        last_rc_ = rc;
        // The model has no counterpart for a NULL database, so the refusal is written out here:
        // the comma expression adds the report and yields the status.
        int mrc = db ? model_.insert(k.m, data, a, exp) : (exp.push_back(invalid_arg("adb_insert")), ADB_ERR_INVALID);
        return check_eq("status", rc, mrc);
    }

    bool do_update(Input &in, adb_t *db, int variant, Msgs &exp, const std::string &inj)
    {
        bool out_null = false;  // a NULL old_data_out is allowed
        KeyArg k = read_key(in, model_, arena_, variant, &out_null);
        uintptr_t data = data_of(in.u8());
        note("adb_update(" + std::string(db ? "db" : "NULL") + ", " + str(k.m) + ", " + std::to_string(data) +
             (out_null ? ", NULL)" : ", &old)") + inj);
        // A marker that data_of cannot produce, as its values are multiples of 0x1000. Library and
        // model outputs both start with it, so an output written or left alone by one side only
        // shows as a difference.
        void *out = reinterpret_cast<void *>(0x5a5a);
        int rc = adb_update(db, k.ptr(), reinterpret_cast<void *>(data), out_null ? nullptr : &out);
        uintptr_t mout = 0x5a5a;
        int mrc = db ? model_.update(k.m, data, out_null, &mout, exp)
                     : (exp.push_back("adb_update: invalid argument!\n"), ADB_ERR_INVALID);
        return check_eq("status", rc, mrc) || check_eq("old data", uintptr_t(out), mout);
    }

    // ---- entry state and walks, run beside adb_find, adb_get_association_count
    // and the ordered walk with the same arguments

    // adb_get_state of the key adb_find was given (state_out NULL when its
    // output was).
    bool check_state(adb_t *db, const KeyArg &k, bool out_null, Msgs &exp)
    {
        // The state is asked for within the same operation as the find, so its reports follow the
        // find's in exp and an armed failure spans both calls.
        uint32_t st = 77, mst = 77;
        int rc = adb_get_state(db, k.ptr(), out_null ? nullptr : &st);
        int mrc = db ? model_.state(k.m, out_null, &mst, exp)
                     : (exp.push_back("adb_get_state: invalid argument!\n"), ADB_ERR_INVALID);
        return check_eq("get_state status", rc, mrc) || check_eq("state", st, mst);
    }

    // What a walk's callback saw. It stops after stop_at elements (0:
    // never) with 100 + stop_at, and at the first element tries to remove
    // that element's entry, which the walk's guard must refuse.
    struct WalkLog {
        // Handed to walk_cb as its parameter; db and type must be those of the walk, since the
        // callback reads keys in that type's width and calls adb_remove on that database.
        adb_t *db;
        uint32_t type;  // of the elements walked
        uint32_t stop_at;
        std::vector<model::Walked> seen;
        int remove_rc = 0;
    };
    static int walk_cb(const void *key, void *data, uint32_t is_real, void *param)
    {
        WalkLog *w = static_cast<WalkLog *>(param);
        w->seen.push_back({key_value(w->type, key), uintptr_t(data), is_real != 0});
        // Tried once per walk, so a walk over one or more elements yields exactly one refusal, and
        // an empty one none. The key pointer is the one the walk passed in.
        if (w->seen.size() == 1) {
            const adb_key_val_t kv = {w->type, own_len(w->type), key};
            void *out;
            w->remove_rc = adb_remove(w->db, &kv, &out, 1);
        }
        // A non-zero result ends the walk and becomes its status: with stop_at 3 the third element
        // returns 103.
        return w->stop_at && w->seen.size() == w->stop_at ? int(100 + w->stop_at) : 0;
    }

    // The library's walk against the model's sequence: the same prefix (as
    // sets for a hash table's order), the stop's value, and the refused
    // removal with its report.
    bool compare_walk(const char *fn, int rc, int mrc, const WalkLog &w, std::vector<model::Walked> want, bool ordered,
                      Msgs &exp)
    {
        // The model knows nothing of the callback, so the stop is added here. Five elements and
        // stop_at 2 turn ADB_OK into 102; with a single element the walk ends by itself and the
        // status stays ADB_OK.
        if (mrc == ADB_OK && w.stop_at && want.size() >= w.stop_at)
            mrc = int(100 + w.stop_at);
        if (check_eq((std::string(fn) + " status").c_str(), rc, mrc))
            return true;
        // A refused walk must not have called the callback. Statuses from 100 up are the
        // callback's own and go on to the element checks.
        if (mrc != ADB_OK && mrc < 100)
            return check_eq("elements walked", w.seen.size(), size_t(0));
        // The expected report of the removal tried at the first element. It is added after the
        // walk function's own reports, which the model has put in exp by now.
        if (!want.empty())
            exp.push_back("adb_remove: refused during a walk of the database\n");
        if (!want.empty() && check_eq("remove inside the walk", w.remove_rc, ADB_ERR_INVALID))
            return true;
        const size_t n = w.stop_at && want.size() > w.stop_at ? w.stop_at : want.size();
        std::vector<model::Walked> got = w.seen;
        if (!ordered) {
            // Every element once, and all of them unless stopped. The
            // model's sequence is in its key order, which a type's
            // comparator personality may make other than the numbers'.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            // includes needs sorted ranges. Being a subset without repeats, together with the
            // count below, is enough: a walk stopped early may have seen any n elements, as the
            // order is the library's.
            if (std::adjacent_find(got.begin(), got.end()) != got.end() ||
                !std::includes(want.begin(), want.end(), got.begin(), got.end()))
                return diverged(std::string(fn) + ": elements not of the model's, or repeated");
            return check_eq("elements walked", got.size(), n);
        }
        // n is at most want.size(), so this only shortens the sequence to the prefix a stopped
        // walk should have seen.
        want.resize(n);
        if (got == want)
            return false;
        std::ostringstream o;
        o << fn << ": library";
        // An element is shown as key@data, with a d after the key for an entry that is not real.
        for (const auto &e : got)
            o << " " << e.key << (e.real ? "" : "d") << "@" << e.data;
        o << ", model";
        for (const auto &e : want)
            o << " " << e.key << (e.real ? "" : "d") << "@" << e.data;
        return diverged(o.str());
    }

    bool check_walk_entries(adb_t *db, uint32_t type, uint32_t stop_at, bool fn_null, Msgs &exp)
    {
        WalkLog w{db, type, stop_at, {}};
        int rc = adb_for_each_entry(db, type, fn_null ? nullptr : walk_cb, &w);
        std::vector<model::Walked> want;
        bool ordered = true;
        int mrc = db ? model_.walk_entries(type, fn_null, &want, &ordered, exp)
                     : (exp.push_back("adb_for_each_entry: invalid argument!\n"), ADB_ERR_INVALID);
        return compare_walk("adb_for_each_entry", rc, mrc, w, want, ordered, exp);
    }

    bool check_walk_peers(adb_t *db, const KeyArg &k, uint32_t ast_type, uint32_t dir, bool fn_null, Msgs &exp)
    {
        // The stopping point comes from the key value, 0 to 3, so no further input byte is used.
        WalkLog w{db, ast_type, k.m.k % 4, {}};
        int rc = adb_for_each_association(db, k.ptr(), ast_type, dir, fn_null ? nullptr : walk_cb, &w);
        std::vector<model::Walked> want;
        int mrc = db ? model_.walk_peers(k.m, ast_type, dir, fn_null, &want, exp)
                     : (exp.push_back("adb_for_each_association: invalid argument!\n"), ADB_ERR_INVALID);
        return compare_walk("adb_for_each_association", rc, mrc, w, want, true, exp);
    }

    bool do_association_count(Input &in, adb_t *db, int variant, Msgs &exp, const std::string &inj)
    {
        bool out_null = false;
        KeyArg k = read_key(in, model_, arena_, variant, &out_null);
        uint32_t ast_type = type_of(in.u8());
        uint32_t dir = kDirections[in.u8() % 6];
        note("adb_get_association_count(" + std::string(db ? "db" : "NULL") + ", " + str(k.m) + ", " +
             std::to_string(ast_type) + ", " + std::to_string(dir) + (out_null ? ", NULL)" : ", &n)") + inj);
        uint32_t n = 77, mn = 77;
        int rc = adb_get_association_count(db, k.ptr(), ast_type, dir, out_null ? nullptr : &n);
        int mrc = db ? model_.association_count(k.m, ast_type, dir, out_null, &mn, exp)
                     : (exp.push_back("adb_get_association_count: invalid argument!\n"), ADB_ERR_INVALID);
        // The walk gets the same key, type and direction, and a NULL callback where the count had
        // a NULL output, so both functions must agree with the model on one question.
        return check_eq("status", rc, mrc) || check_eq("count", n, mn) ||
               check_walk_peers(db, k, ast_type, dir, out_null, exp);
    }

    // adb_get_stats and adb_check with their refusals: 1 NULL stats_out, 2
    // room for one type too few, 3 NULL faults_out.
    bool do_stats(Input &in, adb_t *db, int variant, Msgs &exp, const std::string &inj)
    {
        int which = variant == 6 ? 1 + in.u8() % 3 : 0;
        uint32_t room = which == 2 ? model::kNumTypes - 1 : model::kNumTypes + in.u8() % 2;
        note("adb_get_stats(" + std::string(db ? "db" : "NULL") + ", room " + std::to_string(room) +
             (which == 1 ? ", NULL)" : ")") + ", adb_check" + (which == 3 ? "(NULL)" : "") + inj);
        // One record more than there are types, filled with 0xab, so that a write past the last
        // type shows even when room claims space for it.
        adb_type_stats_t st[model::kNumTypes + 1];
        std::memset(st, 0xab, sizeof(st));
        uint32_t faults = 77;
        int rc = adb_get_stats(db, which == 1 ? nullptr : st, room);
        int crc = adb_check(db, which == 3 ? nullptr : &faults);
        bool refused = !db || which == 1 || which == 2;
        if (!db || which == 1)
            exp.push_back("adb_get_stats: invalid argument!\n");
        else if (which == 2)
            exp.push_back("adb_get_stats: room for 3 types, the database has 4\n");
        if (!db || which == 3)
            exp.push_back("adb_check: invalid argument!\n");
        if (check_eq("stats status", rc, refused ? ADB_ERR_INVALID : ADB_OK) ||
            check_eq("check status", crc, !db || which == 3 ? ADB_ERR_INVALID : ADB_OK) ||
            check_eq("faults", faults, !db || which == 3 ? 77u : 0u) ||
            check_eq("record past the types", st[model::kNumTypes].type, 0xababababu))
            return true;
        // A refusal must leave the caller's records alone; there are then no figures to compare.
        if (refused)
            return check_eq("record written", st[0].type, 0xababababu);
        std::string d = compare_stats(st, model_);
        return !d.empty() && diverged(d);
    }

    bool do_remove(Input &in, adb_t *db, int variant, Msgs &exp, const std::string &inj)
    {
        bool out_null = false;
        KeyArg k = read_key(in, model_, arena_, variant, &out_null);
        int back = in.u8() & 1;
        note("adb_remove(" + std::string(db ? "db" : "NULL") + ", " + str(k.m) + (out_null ? ", NULL" : ", &out") +
             ", back " + std::to_string(back) + ")" + inj);
        void *out = reinterpret_cast<void *>(0x5a5a);
        int rc = adb_remove(db, k.ptr(), out_null ? nullptr : &out, back);
        uintptr_t mout = 0x5a5a;
        int mrc = db ? model_.remove(k.m, out_null, back, &mout, exp)
                     : (exp.push_back(invalid_arg("adb_remove")), ADB_ERR_INVALID);
        return check_eq("status", rc, mrc) || check_eq("data handed back", uintptr_t(out), mout);
    }

    bool do_find(Input &in, adb_t *db, int variant, Msgs &exp, const std::string &inj)
    {
        bool out_null = false;
        KeyArg k = read_key(in, model_, arena_, variant, &out_null);
        note("adb_find(" + std::string(db ? "db" : "NULL") + ", " + str(k.m) + (out_null ? ", NULL)" : ", &out)") + inj);
        void *out = reinterpret_cast<void *>(0x5a5a);
        int rc = adb_find(db, k.ptr(), out_null ? nullptr : &out);
        uintptr_t mout = 0x5a5a;
        int mrc = db ? model_.find(k.m, out_null, &mout, exp) : (exp.push_back(invalid_arg("adb_find")), ADB_ERR_INVALID);
        return check_eq("status", rc, mrc) || check_eq("data found", uintptr_t(out), mout) ||
               check_state(db, k, out_null, exp);
    }

    bool do_counts(Input &in, adb_t *db, Msgs &exp, const std::string &inj)
    {
        uint32_t type = type_of(in.u8());
        note("counts(" + std::string(db ? "db" : "NULL") + ", type " + std::to_string(type) + ")" + inj);
        // The calls inside the braces run from left to right, as the language requires, so their
        // reports come in the order in which exp is filled below.
        uint32_t lib[5] = {adb_get_size(db), adb_get_real_size(db), adb_get_type_size(db, type),
                           adb_get_real_type_size(db, type), adb_num_types(db)};
        // Stays zero for a NULL database, where each of the five functions must return 0 besides
        // its report.
        uint32_t mod[5] = {};
        if (!db) {
            for (const char *fn : {"adb_get_size", "adb_get_real_size", "adb_get_type_size", "adb_get_real_type_size",
                                   "adb_num_types"})
                exp.push_back(invalid_arg(fn));
        } else {
            mod[0] = model_.size();
            mod[1] = model_.real_size();
            mod[2] = model_.type_size(type, false, exp);
            mod[3] = model_.type_size(type, true, exp);
            mod[4] = model::kNumTypes;
        }
        for (int i = 0; i < 5; i++)
            if (check_eq("count", lib[i], mod[i]))
                return true;
        return false;
    }

    bool do_all_types(Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        int which = variant == 6 ? 1 + in.u8() % 2 : 0;
        note("adb_get_all_types(" + std::string(db ? "db" : "NULL") + ", null output " + std::to_string(which) + ")" + inj);
        uint32_t n = 77;
        uint32_t *types = reinterpret_cast<uint32_t *>(0x5a5a);
        int rc = adb_get_all_types(db, which == 1 ? nullptr : &n, which == 2 ? nullptr : &types);
        int mrc = db ? model_.all_types(which != 0, a, exp)
                     : (exp.push_back(invalid_arg("adb_get_all_types")), ADB_ERR_INVALID);
        if (check_eq("status", rc, mrc))
            return true;
        // On failure both outputs must still hold what they started with.
        if (rc != ADB_OK)
            return check_eq("count written", n, 77u) ||
                   check_eq("array written", uintptr_t(types), uintptr_t(0x5a5a));
        // Copied before the array is given back; the array belongs to the caller on success.
        std::vector<uint32_t> got(types, types + n), want;
        mtrack_free(types);
        for (const model::TypeInfo &t : model::schema())
            want.push_back(t.id);
        if (got != want)
            return diverged("type list differs");
        return false;
    }

    bool do_first(Input &in, adb_t *db, int variant, Msgs &exp, const std::string &inj)
    {
        uint32_t type = type_of(in.u8());
        bool out_null = variant == 6;
        note("adb_first(" + std::string(db ? "db" : "NULL") + ", " + std::to_string(type) + (out_null ? ", NULL)" : ", &kv)") + inj);
        adb_key_val_t kv = {777, 777, reinterpret_cast<void *>(0x5a5a)};
        void *data = adb_first(db, type, out_null ? nullptr : &kv);
        // The model gives every entry that may count as first, since the order inside a hash table
        // is the library's own. The answer has to match one of them.
        std::vector<Peer> cands;
        int mrc = db ? model_.first(type, out_null, &cands, exp)
                     : (exp.push_back(invalid_arg("adb_first")), ADB_ERR_INVALID);
        // adb_first returns data and no status, so the model's status decides which outputs to
        // expect: a refusal leaves the key value as it was, while finding nothing sets the key
        // pointer to null and leaves type and length.
        if (mrc == ADB_ERR_INVALID)
            return check_eq("data", uintptr_t(data), uintptr_t(0)) || check_eq("key written", kv.type, 777u) ||
                   check_eq("key written", uintptr_t(kv.key), uintptr_t(0x5a5a));
        if (mrc == ADB_ERR_NOT_FOUND)
            return check_eq("data", uintptr_t(data), uintptr_t(0)) || check_eq("key", uintptr_t(kv.key), uintptr_t(0)) ||
                   check_eq("type written", kv.type, 777u) || check_eq("key length written", kv.key_len, 777u);
        if (check_eq("key value type", kv.type, type) || check_eq("key value length", kv.key_len, own_len(type)) ||
            check_eq("key given", kv.key != nullptr, true))
            return true;
        Peer got{key_value(type, kv.key), uintptr_t(data)};
        for (const Peer &c : cands)
            if (c == got)
                return false;
        return diverged("adb_first gave key " + std::to_string(got.key) + ", not a first real entry of the model");
    }

    bool do_itr(Input &in, adb_t *db, int variant, bool next, Msgs &exp, const std::string &inj)
    {
        uint32_t type = type_of(in.u8());
        uint32_t prev = pick_key(model_, type, in.u8());
        // A step has a third pointer that can be NULL, the previous key, so it draws from three
        // choices and the first call from two.
        int which = variant == 6 ? 1 + in.u8() % (next ? 3 : 2) : 0;  // 1 key, 2 data, 3 prev NULL
        const void *pk = next && which != 3 ? arena_.bytes(type, prev) : nullptr;
        note(std::string(next ? "adb_fwd_itr_get_next(" : "adb_fwd_itr_get_first(") + (db ? "db" : "NULL") +
             ", " + std::to_string(type) + (next ? ", prev " + std::to_string(prev) : "") + ", null output " +
             std::to_string(which) + ")" + inj);
        const void *key = reinterpret_cast<void *>(0x5a5a);
        void *data = reinterpret_cast<void *>(0x5a5a);
        const void **ko = which == 1 ? nullptr : &key;
        void **dout = which == 2 ? nullptr : &data;
        int rc = next ? adb_fwd_itr_get_next(db, type, pk, ko, dout) : adb_fwd_itr_get_first(db, type, ko, dout);
        Peer mout{0x5a5a, 0x5a5a};
        int mrc;
        const char *fn = next ? "adb_fwd_itr_get_next" : "adb_fwd_itr_get_first";
        if (!db) {
            exp.push_back(invalid_arg(fn));
            mrc = ADB_ERR_INVALID;
        } else {
            // The model's type for the key value: the step's key bytes are read in that width.
            uint32_t pv = key_value(type, arena_.bytes(type, prev));
            mrc = model_.itr(type, next && which != 3 ? &pv : nullptr, which == 3, which == 1 || which == 2, &mout, exp);
        }
        // The full walk of the same type runs beside the step, stopping after prev % 4 elements
        // and taking a NULL callback when one of the step's pointers was NULL.
        if (check_eq("status", rc, mrc) || check_walk_entries(db, type, prev % 4, which != 0, exp))
            return true;
        // Refused arguments leave both outputs untouched, whereas any other failure below must set
        // both to null.
        if (!db || which)
            return check_eq("key written", uintptr_t(key), uintptr_t(0x5a5a)) ||
                   check_eq("data written", uintptr_t(data), uintptr_t(0x5a5a));
        if (rc != ADB_OK)
            return check_eq("key", uintptr_t(key), uintptr_t(0)) || check_eq("data", uintptr_t(data), uintptr_t(0));
        return check_eq("key", key_value(type, key), mout.key) || check_eq("data", uintptr_t(data), mout.data);
    }

    bool do_associate(Input &in, adb_t *db, int variant, bool make, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        KeyArg k = read_key(in, model_, arena_, variant, nullptr);
        ListArg l;
        // The list is read with the key's type as its source, so that most elements are ones this
        // type may associate to.
        read_list(in, model_, arena_, k.m.type, &l);
        // The extra byte is read for variant 6 alone. The key is already spoiled in that case, so
        // this decides whether both arguments are bad at once.
        bool null_list = variant == 6 && (in.u8() & 1);
        const char *fn = make ? "adb_associate" : "adb_deassociate";
        note(std::string(fn) + "(" + (db ? "db" : "NULL") + ", " + str(k.m) + ", " +
             (null_list ? std::string("NULL") : str(l.m)) + ")" + inj);
        const adb_key_vals_t *lp = null_list ? nullptr : l.ptr();
        int rc = make ? adb_associate(db, k.ptr(), lp) : adb_deassociate(db, k.ptr(), lp);
        last_op_ = make ? ASSOCIATE : DEASSOCIATE;
        last_rc_ = rc;
        // Copies of the model's values, needed by tree_failed to replay the first elements after
        // the arena's bytes are no longer of interest.
        last_key_ = k.m;
        last_list_ = l.m;
        int mrc;
        if (!db) {
            exp.push_back(invalid_arg(fn));
            mrc = ADB_ERR_INVALID;
        } else {
            mrc = make ? model_.associate(k.m, null_list ? nullptr : &l.m, a, exp)
                       : model_.deassociate(k.m, null_list ? nullptr : &l.m, exp);
        }
        return check_eq("status", rc, mrc);
    }

    bool do_get_association(Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        uint32_t ast_type = type_of(in.u8());
        ListArg l;
        // The unknown type has no forward types, so the element types come straight from type_of
        // and cover the whole schema.
        read_list(in, model_, arena_, model::kUnknownType, &l);
        uint32_t dir = kDirections[in.u8() % 6];
        int which = variant == 6 ? 1 + in.u8() % 2 : 0;  // 1 list NULL, 2 output NULL
        note("adb_get_association(" + std::string(db ? "db" : "NULL") + ", " + std::to_string(ast_type) + ", " +
             (which == 1 ? std::string("NULL") : str(l.m)) + ", dir " + std::to_string(dir) + ", null " +
             std::to_string(which) + ")" + inj);
        adb_key_lists_t *out = reinterpret_cast<adb_key_lists_t *>(0x5a5a);
        int rc = adb_get_association(db, ast_type, which == 1 ? nullptr : l.ptr(), which == 2 ? nullptr : &out, dir);
        model::Lists ml;
        int mrc = db ? model_.get_association(ast_type, which == 1 ? nullptr : &l.m, which == 2, dir, a, &ml, exp)
                     : (exp.push_back(invalid_arg("adb_get_association")), ADB_ERR_INVALID);
        if (check_eq("status", rc, mrc))
            return true;
        if (rc != ADB_OK)
            return check_eq("block written", uintptr_t(out), uintptr_t(0x5a5a));
        // Has to run before the block is destroyed and while the caller's list still exists,
        // because the block's key values are compared with the list's pointers themselves.
        std::string d = compare_lists(out, ml, nullptr, l.ptr());
        adb_destroy_key_lists(out);
        return !d.empty() && diverged("block: " + d);
    }

    bool do_get_association_all(Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        bool out_null = false;
        KeyArg k = read_key(in, model_, arena_, variant, &out_null);
        uint32_t dir = kDirections[in.u8() % 6];
        note("adb_get_association_all(" + std::string(db ? "db" : "NULL") + ", " + str(k.m) + ", dir " +
             std::to_string(dir) + (out_null ? ", NULL)" : ")") + inj);
        adb_key_lists_t *out = reinterpret_cast<adb_key_lists_t *>(0x5a5a);
        int rc = adb_get_association_all(db, k.ptr(), out_null ? nullptr : &out, dir);
        model::Lists ml;
        int mrc = db ? model_.get_association_all(k.m, out_null, dir, a, &ml, exp)
                     : (exp.push_back(invalid_arg("adb_get_association_all")), ADB_ERR_INVALID);
        if (check_eq("status", rc, mrc))
            return true;
        // These refusals leave the output untouched. A failure for another reason, such as a type
        // the model does not know, must set it to null, as the next check requires.
        if (rc == ADB_ERR_INVALID && (!db || out_null || k.m.null_struct || k.m.null_bytes))
            return check_eq("block written", uintptr_t(out), uintptr_t(0x5a5a));
        if (rc != ADB_OK)
            return check_eq("block", uintptr_t(out), uintptr_t(0));
        std::string d = compare_lists(out, ml, k.kv.key, nullptr);
        adb_destroy_key_lists(out);
        return !d.empty() && diverged("block: " + d);
    }

    bool do_null_frees(Input &in, Msgs &exp)
    {
        static const char *const fns[] = {"adb_destroy", "adb_destroy_key_lists", "adb_destroy_arrays",
                                          "adb_destroy_array_chunk"};
        const int which = in.u8() % 4;
        note(std::string(fns[which]) + "(NULL)");
        exp.push_back(invalid_arg(fns[which]));
        switch (which) {
        case 0: return check_eq("status", adb_destroy(nullptr), ADB_ERR_INVALID);
        // Returns nothing, so its report, compared in settle, is the only thing to judge.
        case 1: adb_destroy_key_lists(nullptr); return false;
        case 2: return check_eq("status", adb_destroy_arrays(nullptr), ADB_ERR_INVALID);
        default: return check_eq("status", adb_destroy_array_chunk(nullptr, 3), ADB_ERR_INVALID);
        }
    }

    // An exported record against the model's: same fields, same elements
    // (in key order for a tree-only type, as a set for a hashed one).
    bool check_record(const std::string &what, const adb_array_t &lib, const model::Record &exp,
                      uint32_t num_filled)
    {
        if (check_eq((what + " type").c_str(), lib.type, exp.type) ||
            check_eq((what + " num_elems").c_str(), lib.num_elems, exp.num_elems) ||
            check_eq((what + " elems given").c_str(), lib.elems != nullptr, exp.has_elems) ||
            check_eq((what + " num_filled").c_str(), lib.num_filled, num_filled))
            return true;
        // Runs after the counts have been found equal, so elems_of reads no more elements than the
        // model has.
        std::vector<model::Elem> got = elems_of(lib);
        if (!same_elems(got, exp.elems, exp.in_key_order))
            return diverged(what + " elements: library" + str(got) + ", model" + str(exp.elems));
        return false;
    }

    // Imports the records `lib` (which the library made) back into the
    // database, on both sides, in runs split at `split` for chunks.
    bool import_back(adb_array_t *lib, uint32_t n, bool chunks, uint32_t split, model::Alloc &a, Msgs &exp)
    {
        const char *fn = chunks ? "adb_from_array_chunks" : "adb_from_array";
        // Half-open ranges of records. For chunks the split may be 0 or n, which makes one run
        // empty and so covers a call with no records.
        std::vector<std::pair<uint32_t, uint32_t>> runs = {{0, n}};
        if (chunks)
            runs = {{0, split}, {split, n}};
        for (const auto &run : runs) {
            std::vector<model::Record> m;
            for (uint32_t i = run.first; i < run.second; i++) {
                model::Record r;
                r.type = lib[i].type;
                r.num_elems = lib[i].num_elems;
                r.has_elems = lib[i].elems != nullptr;
                // The model's records are made from the library's own, because the order of a
                // hashed type is the library's and the statuses are compared element by element
                // below.
                r.elems = elems_of(lib[i]);
                m.push_back(r);
            }
            int rc;
            if (chunks) {
                rc = adb_from_array_chunks(db_, lib + run.first, run.second - run.first);
            } else {
                // The set holds copies of the record headers but shares the element arrays, so the
                // statuses the import writes can be read through lib.
                std::vector<uint64_t> words(1 + (n * sizeof(adb_array_t) + 7) / 8 + 1, 0);
                auto *set = reinterpret_cast<adb_arrays_t *>(words.data());
                set->num_arrays = n;
                std::memcpy(set->arrays, lib, n * sizeof(adb_array_t));
                rc = adb_from_array(db_, set);
            }
            int mrc = model_.import(fn, &m, a, exp);
            if (check_eq("status of the import back", rc, mrc))
                return true;
            for (uint32_t i = run.first; i < run.second; i++)
                if (!same_elems(elems_of(lib[i]), m[i - run.first].elems, true))
                    return diverged("statuses of the import back: library" + str(elems_of(lib[i])) + ", model" +
                                    str(m[i - run.first].elems));
            // After running out of memory the second run is skipped on both sides, so they stay in
            // step.
            if (rc == ADB_ERR_NOMEM)
                return false;
        }
        return false;
    }

    bool do_to_array(Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        const bool back = in.u8() & 1;
        const bool out_null = variant == 6;
        note("adb_to_array(" + std::string(db ? "db" : "NULL") + (out_null ? ", NULL)" : ", &set)") +
             (back ? " and back" : "") + inj);
        adb_arrays_t *set = reinterpret_cast<adb_arrays_t *>(0x5a5a);
        int rc = adb_to_array(db, out_null ? nullptr : &set);
        // Whether a set is handed out is separate from the status: the model may expect a partly
        // filled set with an error, and its records are then compared too.
        bool handed = false;
        std::vector<model::Record> mrecs;
        int mrc = db ? model_.to_array(out_null, a, exp, &handed, &mrecs)
                     : (exp.push_back(invalid_arg("adb_to_array")), ADB_ERR_INVALID);
        if (check_eq("status", rc, mrc))
            return true;
        if (!db || out_null)
            return check_eq("set written", uintptr_t(set), uintptr_t(0x5a5a));
        if (!handed)
            return check_eq("set", uintptr_t(set), uintptr_t(0));
        bool bad = check_eq("num_arrays", set->num_arrays, model::kNumTypes);
        // num_filled must equal num_elems where the elements were filled in, and be 0 for a record
        // left without them.
        for (uint32_t i = 0; !bad && i < model::kNumTypes; i++)
            bad = check_record("record " + std::to_string(i), set->arrays[i], mrecs[i],
                               mrecs[i].has_elems ? mrecs[i].num_elems : 0);
        if (!bad && rc == ADB_OK && back)
            bad = import_back(set->arrays, set->num_arrays, false, 0, a, exp);
        // Runs also after a difference, so that the set does not leak into the block counts.
        int drc = adb_destroy_arrays(set);
        return bad || check_eq("adb_destroy_arrays", drc, ADB_OK);
    }

    bool do_to_chunks(Input &in, adb_t *db, int variant, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        const uint32_t size = kChunkSizes[in.u8() % 10];
        // Bit 0 asks for the import back and the other bits choose the split: with back = 7 and 4
        // chunks it is 3 % 5 = 3, giving runs of three chunks and one.
        const uint8_t back = in.u8();
        const int which = variant == 6 ? 1 + in.u8() % 2 : 0;  // 1 table output NULL, 2 count output NULL
        note("adb_to_array_chunks(" + std::string(db ? "db" : "NULL") + ", size " + std::to_string(size) +
             ", null output " + std::to_string(which) + ")" + (back & 1 ? " and back" : "") + inj);
        adb_array_t *table = reinterpret_cast<adb_array_t *>(0x5a5a);
        uint32_t n = kUntouched;
        int rc = adb_to_array_chunks(db, which == 1 ? nullptr : &table, which == 2 ? nullptr : &n, size);
        bool stored = false;
        uint32_t mn = kUntouched;
        std::vector<model::Record> mchunks;
        int mrc = db ? model_.to_chunks(which != 0, size, a, exp, &stored, &mn, &mchunks)
                     : (exp.push_back(invalid_arg("adb_to_array_chunks")), ADB_ERR_INVALID);
        if (check_eq("status", rc, mrc) || check_eq("count stored", n, mn))
            return true;
        // The model tells by stored whether the outputs were written before the failure: if so the
        // table must be null, otherwise still the starting value.
        if (rc != ADB_OK)
            return check_eq("table", uintptr_t(table), stored ? uintptr_t(0) : uintptr_t(0x5a5a));
        // Types in database order, each type's chunks full but the last; the
        // elements of one type compared as a whole (hash order is the
        // library's own).
        bool bad = false;
        // Each round takes the run of chunks with one type. The inner loop passes at least once,
        // since chunk k has its own type, so k moves forward.
        for (uint32_t k = 0; !bad && k < n;) {
            uint32_t end = k;
            model::Record whole = mchunks[k], got = mchunks[k];
            whole.elems.clear();
            got.elems.clear();
            while (end < n && mchunks[end].type == mchunks[k].type) {
                bad = bad || check_eq(("chunk " + std::to_string(end) + " type").c_str(), table[end].type,
                                      mchunks[end].type) ||
                      check_eq(("chunk " + std::to_string(end) + " num_elems").c_str(), table[end].num_elems,
                               mchunks[end].num_elems) ||
                      check_eq(("chunk " + std::to_string(end) + " num_filled").c_str(), table[end].num_filled, 0u);
                // The unused slots of a last chunk must be zero. The limit of 64 bounds the scan
                // and still covers the largest ordinary chunk size, 50.
                for (uint32_t e = table[end].num_elems; !bad && e < size && e < 64; e++)
                    if (table[end].elems[e].key || table[end].elems[e].user_data || table[end].elems[e].status)
                        bad = diverged("chunk " + std::to_string(end) + " not zero past num_elems");
                for (const model::Elem &e : mchunks[end].elems)
                    whole.elems.push_back(e);
                for (const model::Elem &e : elems_of(table[end]))
                    got.elems.push_back(e);
                end++;
            }
            if (!bad && !same_elems(got.elems, whole.elems, whole.in_key_order))
                bad = diverged("chunks of type " + std::to_string(whole.type) + ": library" + str(got.elems) +
                               ", model" + str(whole.elems));
            k = end;
        }
        // The import back uses the table itself, so it has to come before the table is destroyed.
        // Taking the split modulo n + 1 allows both ends.
        if (!bad && (back & 1))
            bad = import_back(table, n, true, n ? (back >> 1) % (n + 1) : 0, a, exp);
        int drc = adb_destroy_array_chunk(table, n);
        return bad || check_eq("adb_destroy_array_chunk", drc, ADB_OK);
    }

    // Records built from the input: up to 4, each of any type with up to 8
    // elements (or a count without elements), keys as elsewhere, 255 a NULL key.
    void read_import(Input &in, ImportArg *arg)
    {
        const uint32_t r = in.u8() % 5;
        for (uint32_t i = 0; i < r; i++) {
            model::Record m;
            m.type = type_of(in.u8());
            const uint8_t mb = in.u8();
            m.has_elems = mb < 250;
            // Bytes from 250 up make a record that claims 1 to 3 elements but has no array: 250
            // gives 1 + 250 % 3 = 2.
            m.num_elems = m.has_elems ? mb % 9 : 1 + mb % 3;
            // Added for a record without elements too, so that back() below is this record's own
            // vector and not the one before.
            arg->elems.emplace_back();
            for (uint32_t k = 0; m.has_elems && k < m.num_elems; k++) {
                const uint8_t kb = in.u8();
                // The initialisers run from left to right, so the key byte is read before the data
                // byte. A NULL key still gets a key value in the model, which the library's side
                // does not have.
                model::Elem e{kb == 255, pick_key(model_, m.type, kb), data_of(in.u8()), kUntouched};
                m.elems.push_back(e);
                arg->elems.back().push_back(
                    {e.null_key ? nullptr : arena_.bytes(m.type, e.key), reinterpret_cast<void *>(e.data), kUntouched});
            }
            // Taken after the vector is complete, because growing it would move the array.
            adb_array_t rec{m.type, m.num_elems, m.has_elems ? arg->elems.back().data() : nullptr, 0};
            if (m.has_elems && m.num_elems == 0)
                rec.elems = nullptr;  // an empty record has no element array either
            m.has_elems = rec.elems != nullptr;
            arg->recs.push_back(rec);
            arg->m.push_back(m);
        }
    }

    bool do_import(Input &in, adb_t *db, int variant, bool chunks, model::Alloc &a, Msgs &exp, const std::string &inj)
    {
        ImportArg arg;
        read_import(in, &arg);
        const bool null_recs = variant == 6;
        const char *fn = chunks ? "adb_from_array_chunks" : "adb_from_array";
        std::string desc;
        for (const model::Record &r : arg.m) {
            desc += " {" + std::to_string(r.type) + ":" + std::to_string(r.num_elems) + (r.has_elems ? "" : " NULL");
            for (const model::Elem &e : r.elems)
                desc += " " + (e.null_key ? std::string("NULL") : std::to_string(e.key)) + "/" + std::to_string(e.data);
            desc += "}";
        }
        note(std::string(fn) + "(" + (db ? "db" : "NULL") + ", " + (null_recs ? "NULL" : "[" + desc + " ]") + ")" + inj);
        // data() of an empty vector may be null, which would be refused as a NULL argument. This
        // record gives the call a real pointer to go with a count of 0.
        adb_array_t none{};
        int rc = chunks ? adb_from_array_chunks(db, null_recs ? nullptr : arg.recs.empty() ? &none : arg.recs.data(),
                                                uint32_t(arg.recs.size()))
                        : adb_from_array(db, null_recs ? nullptr : arg.as_set());
        last_op_ = chunks ? FROM_CHUNKS : FROM_ARRAY;
        last_rc_ = rc;
        // Copied before the model's import writes statuses into arg.m, so a replay in tree_failed
        // starts from untouched elements.
        last_recs_ = arg.m;
        last_fn_ = fn;
        int mrc = db && !null_recs ? model_.import(fn, &arg.m, a, exp)
                                   : (exp.push_back(invalid_arg(fn)), ADB_ERR_INVALID);
        if (check_eq("status", rc, mrc))
            return true;
        for (size_t i = 0; i < arg.recs.size(); i++) {
            const adb_array_t &r = arg.recs[i];  // the set's records share these element arrays
            std::vector<model::Elem> got;
            // Key and data are taken from the model and only the status from the library, so a
            // difference here is one of status. After a refusal both must still show the starting
            // value.
            for (uint32_t k = 0; r.elems && k < r.num_elems; k++)
                got.push_back({arg.m[i].elems[k].null_key, arg.m[i].elems[k].key, arg.m[i].elems[k].data,
                               r.elems[k].status});
            if (!same_elems(got, arg.m[i].elems, true))
                return diverged("statuses of record " + std::to_string(i) + ": library" + str(got) + ", model" +
                                str(arg.m[i].elems));
        }
        return false;
    }

    Stats *stats_;
    // Null between a teardown and the next successful build; operations run while it is set.
    adb_t *db_ = nullptr;
    model::Db model_;
    Told told_;
    long baseline_ = 0;
    long tree_baseline_ = 0;  // the tree layer's live blocks before the input
    // Counted from 1, with 0 meaning that no failure is armed.
    long fail_at_ = 0;
    bool persistent_ = false;
    bool fail_tree_ = false;  // the armed failure is a tree-layer insert block's
    // What the last keyed, association or import operation was given and
    // returned, for judging a tree-layer failure in it.
    Op last_op_ = COUNTS;
    int last_rc_ = ADB_OK;
    Key last_key_;
    KeyList last_list_;
    std::vector<model::Record> last_recs_;
    const char *last_fn_ = "";
    Arena arena_;
    std::vector<std::string> trace_;
    // Empty as long as library and model agree. The loop in run stops as soon as it is set.
    std::string failure_;
};

}  // namespace

namespace {

// The first difference between library and model values, as text.
template <class T>
bool differs(std::string *out, const std::string &name, const T &lib, const T &exp)
{
    // Leaves *out alone when the values agree, so callers can chain several tests with || and
    // return the text of the first that differs.
    if (lib == exp)
        return false;
    std::ostringstream s;
    s << name << ": library " << lib << ", model " << exp;
    *out = s.str();
    return true;
}

}  // namespace

adb_t *new_db()
{
    Descriptors d;
    // Uses the personalities in force at the time of the call. The descriptors go away on return,
    // and the caller has to destroy the database it gets.
    describe(&d, Fault::none);
    return adb_new(uint32_t(d.d.size()), d.d.data());
}

std::string check_database(const adb_t *db)
{
    // Clears the reports at the start and again at the end, so a caller must have dealt with its
    // own reports before calling.
    reports::clear();
    long before = fake_tracker::allocations();
    uint32_t faults = 77;
    int rc = adb_check(db, &faults);
    std::string d;
    if (rc != ADB_OK || faults != 0) {
        d = "adb_check: status " + std::to_string(rc) + ", " + std::to_string(faults) + " faults:";
        for (const std::string &r : reports::all())
            d += "\n    " + r.substr(0, r.size() - 1);
    } else if (!reports::all().empty()) {
        d = "adb_check reported on a sound database: " + reports::joined();
    } else if (fake_tracker::allocations() != before) {
        d = "adb_check allocated";
    }
    reports::clear();
    return d;
}

std::string compare_stats(const adb_type_stats_t *st, const model::Db &m)
{
    // st must hold one record for each schema type, in schema order.
    std::string d;
    for (uint32_t i = 0; i < model::kNumTypes; i++) {
        const uint32_t type = model::schema()[i].id;
        const model::TypeStats want = m.stats(type);
        const std::string ty = " of type " + std::to_string(type);
        if (differs(&d, "stats type" + ty, st[i].type, type) || differs(&d, "stats real" + ty, st[i].real, want.real) ||
            differs(&d, "stats dummy" + ty, st[i].dummy, want.dummy) ||
            differs(&d, "stats fwd_records" + ty, st[i].fwd_records, want.fwd_records) ||
            differs(&d, "stats bwd_records" + ty, st[i].bwd_records, want.bwd_records) ||
            differs(&d, "stats reserved" + ty, st[i].reserved, 0u) ||
            differs(&d, "stats bytes" + ty + " hold the type arrays", st[i].bytes >= 16, true) ||
            differs(&d, "stats index bytes" + ty + " hold an index", st[i].index_bytes > 0, true))
            return d;
    }
    return "";
}

std::string compare_state(adb_t *db, const model::Db &m, long baseline)
{
    // The model is checked first, so that a fault of its own is not taken for one of the library.
    // The cheap totals follow, and the walk over every entry comes last.
    std::string d = m.self_check();
    if (!d.empty())
        return d;
    d = check_database(db);
    if (!d.empty())
        return d;
    adb_type_stats_t st[model::kNumTypes];
    if (adb_get_stats(db, st, model::kNumTypes) != ADB_OK)
        return "adb_get_stats failed";
    d = compare_stats(st, m);
    if (!d.empty())
        return d;
    // Compared before the queries below make blocks of their own.
    if (differs(&d, "tracked blocks", fake_tracker::live_total() - baseline, m.blocks()) ||
        differs(&d, "adb_get_size", adb_get_size(db), m.size()) ||
        differs(&d, "adb_get_real_size", adb_get_real_size(db), m.real_size()))
        return d;
    // Takes the reports the model's calls may produce here, where only their results matter.
    Msgs none;
    for (const model::TypeInfo &t : model::schema()) {
        const auto &es = m.entries(t.id);
        std::string ty = " of type " + std::to_string(t.id);
        if (differs(&d, "adb_get_type_size" + ty, adb_get_type_size(db, t.id), m.type_size(t.id, false, none)) ||
            differs(&d, "adb_get_real_type_size" + ty, adb_get_real_type_size(db, t.id),
                    m.type_size(t.id, true, none)))
            return d;
        if (t.flags & ADB_TREE) {
            // The whole walk, each step from the key the last one gave.
            std::vector<std::pair<uint32_t, uintptr_t>> lib, exp;
            const void *key = nullptr;
            void *data = nullptr;
            int rc = adb_fwd_itr_get_first(db, t.id, &key, &data);
            // The limit lets the walk run one element past the model's number, so a walk that is
            // too long or goes round in a circle ends and shows as a different sequence.
            while (rc == ADB_OK && lib.size() <= es.size()) {
                lib.push_back({key_value(t.id, key), uintptr_t(data)});
                rc = adb_fwd_itr_get_next(db, t.id, key, &key, &data);
            }
            // Dummies are part of the ordered walk, so every entry goes into the expected
            // sequence, in the order in which the model holds them.
            for (const auto &e : es)
                exp.push_back({e.first, e.second.data});
            if (lib != exp)
                return "ordered walk" + ty + " differs";
        }
        // Every entry: its data, and both directions of its associations.
        for (const auto &e : es) {
            Arena arena;
            adb_key_val_t kv = {t.id, t.key_len, arena.bytes(t.id, e.first)};
            void *data = reinterpret_cast<void *>(0x5a5a);
            int rc = adb_find(db, &kv, &data);
            auto who = [&] { return ty + " key " + std::to_string(e.first); };
            // Finding must succeed for real entries alone. A dummy has to give ADB_ERR_NOT_FOUND
            // and no other error, and must leave the output at its starting value.
            if ((rc == ADB_OK) != e.second.real || (rc != ADB_OK && rc != ADB_ERR_NOT_FOUND))
                return "adb_find" + who() + ": status " + std::to_string(rc);
            if (uintptr_t(data) != (e.second.real ? e.second.data : uintptr_t(0x5a5a)))
                return "adb_find data" + who();
            for (uint32_t dir : {ADB_AST_FORWARD, ADB_AST_BACKWARD}) {
                // A fresh allocator without a failure: these queries must succeed on both sides,
                // which is why callers switch injections off first.
                model::Alloc a;
                model::Lists exp;
                m.get_association_all(Key{false, false, t.id, t.key_len, e.first}, false, dir, a, &exp, none);
                adb_key_lists_t *lists = nullptr;
                rc = adb_get_association_all(db, &kv, &lists, dir);
                if (rc != ADB_OK)
                    return "adb_get_association_all" + who() + ": status " + std::to_string(rc);
                d = compare_lists(lists, exp, kv.key, nullptr);
                adb_destroy_key_lists(lists);
                if (!d.empty())
                    return "associations" + who() + " direction " + std::to_string(dir) + ": " + d;
            }
        }
    }
    // Drops whatever the queries above reported, so that it is not charged to the next operation.
    reports::clear();
    return "";
}

std::string compare_lists(const adb_key_lists_t *b, const model::Lists &l, const void *hdr_key,
                          const adb_key_vals_t *caller)
{
    // b must not be null; callers come here after a successful status.
    if (b->all_types != l.all_types || b->direction != l.direction || b->num_lists != l.elems.size())
        return "header";
    // A block for all types repeats the caller's key in its header and the pointer itself must be
    // the same, not just the bytes. A block for a list of keys has an empty header instead, and
    // caller must then be given.
    if (l.all_types ? (b->key_val.type != l.hdr_type || b->key_val.key_len != l.hdr_len || b->key_val.key != hdr_key)
                    : (b->key_val.type || b->key_val.key_len || b->key_val.key))
        return "header key";
    for (size_t i = 0; i < l.elems.size(); i++) {
        const adb_ast_list_t &el = b->lists[i];
        const model::ListElem &me = l.elems[i];
        bool kv_ok;
        if (l.all_types) {
            // In this form an element names only a type, with no key of its own; in the other it
            // repeats one of the caller's values, found by the index the model recorded.
            kv_ok = el.key_val.type == me.kv_type && el.key_val.key_len == 0 && el.key_val.key == nullptr;
        } else {
            const adb_key_val_t &c = caller->vals[me.kv_key_index];
            kv_ok = el.key_val.type == c.type && el.key_val.key_len == c.key_len && el.key_val.key == c.key;
        }
        if (!kv_ok || el.ast_type != me.ast_type)
            return "element " + std::to_string(i) + " key value";
        model::PeerList lib;
        // Order counts: the linked list must give the peers in the model's sequence, with the same
        // user data.
        for (const adb_key_list_t *n = el.key_list; n; n = n->next)
            lib.push_back({key_value(me.ast_type, n->key), uintptr_t(n->user_data)});
        if (!(lib == me.peers)) {
            std::ostringstream s;
            s << "element " << i << " list: library";
            for (const Peer &p : lib)
                s << " " << p.key << "/" << p.data;
            s << ", model";
            for (const Peer &p : me.peers)
                s << " " << p.key << "/" << p.data;
            return s.str();
        }
    }
    return "";
}

std::string run(const uint8_t *data, size_t size, Stats *stats)
{
    model::Persona p[model::kNumTypes] = {};
    // The personalities sit in the last two bytes and apply only if the top bit of the last one is
    // set. The bytes are not taken off the input, so they are decoded as part of the operations
    // too.
    if (size >= 2 && (data[size - 1] & 0x80)) {
        uint32_t v = data[size - 2] | uint32_t(data[size - 1] & 0x7f) << 8;
        // Splits the 15-bit number into digits, one per type. Bytes 0x07 0x81 give 7 + 256 = 263,
        // which with five personalities would be the digits 3, 2, 0, 2.
        for (model::Persona &t : p) {
            t = model::Persona(v % model::kPersonas);
            v /= model::kPersonas;
        }
    }
    // Must come before the Runner builds its database: describe picks the hash functions by
    // personality, and the comparators read it at each call, so a later change would disturb the
    // order of a tree already built.
    model::set_personas(p);
    if (stats && model::any_persona())
        stats->persona_inputs++;
    Input in(data, size);
    std::string d;
    {
        Runner r(stats);
        d = r.run(in);
    }
    // The names are put in front only when a type has an unusual personality, since the trace
    // alone would not show it.
    if (!d.empty() && model::any_persona()) {
        std::string names;
        for (const model::TypeInfo &t : model::schema())
            names += " T" + std::to_string(t.id) + " " + model::persona_name(model::persona(t.id));
        d = "personalities" + names + ": " + d;
    }
    // The personalities are global, so they are put back for whatever the process does next, such
    // as a call of new_db.
    model::reset_personas();
    return d;
}

}  // namespace adb_driver
