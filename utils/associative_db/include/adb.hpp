// A C++17 face over the C interface in adb.h: owning handles for what the
// library hands out, typed keys, ranges over walks and key lists, and an
// enum of statuses. Header-only; it adds no symbol and no library of its own,
// and the C interface stays the ABI.
//
// Conventions:
// - Nothing here throws or allocates: every call is noexcept and reports
//   failure as a status, as the C functions do, so the header builds with and
//   without exceptions and RTTI.
// - Handles are move-only and release what they own with the function the C
//   interface names for it; a moved-from handle is empty.
// - A typed key K is stored as its object bytes: key_len is sizeof(K), and K
//   must have no padding. key_traits<K> orders, compares and hashes those
//   bytes; it is given for integers, std::array<uint8_t, N> and str_key<N>
//   (a padded string, with the library's string callbacks), and may be
//   specialised for other key types (the hash may be left out: describe()
//   then hashes every byte).
// - Keys read from entries are copied out as K values, so a loop over a walk
//   or a key list may keep them after the entry goes. Data pointers are the
//   caller's, as in C.
// - As in C, nothing locks: one database, one thread at a time.
#ifndef ADB_HPP
#define ADB_HPP

#include "adb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace adbxx {

// ---- Statuses ---------------------------------------------------------------

enum class status : int {
    ok = ADB_OK,
    nomem = ADB_ERR_NOMEM,
    invalid = ADB_ERR_INVALID,
    not_found = ADB_ERR_NOT_FOUND,
    exists = ADB_ERR_EXISTS,
    exists_same = ADB_ERR_EXISTS_SAME,
};

constexpr status to_status(int rc) noexcept { return static_cast<status>(rc); }

// A short text for each status; "unknown status" for a code not listed.
constexpr const char *to_string(status s) noexcept
{
    switch (s) {
    case status::ok: return "ok";
    case status::nomem: return "out of memory";
    case status::invalid: return "invalid argument";
    case status::not_found: return "not found";
    case status::exists: return "exists with other data";
    case status::exists_same: return "exists with the same data";
    }
    return "unknown status";
}

// A status and a value: the value is empty unless the status is ok, except
// where an operation says otherwise. Structured bindings give both:
// auto [st, lists] = db.associations(...).
template <class T>
struct result {
    status code = status::ok;
    T value{};

    constexpr bool ok() const noexcept { return code == status::ok; }
    constexpr explicit operator bool() const noexcept { return ok(); }
    T &operator*() noexcept { return value; }
    const T &operator*() const noexcept { return value; }
    T *operator->() noexcept { return &value; }
    const T *operator->() const noexcept { return &value; }
};

// ---- Spans --------------------------------------------------------------------

// A pointer and a count, for the counted records of the C interface.
template <class T>
class span {
 public:
    constexpr span() noexcept = default;
    constexpr span(T *data, size_t size) noexcept : data_(data), size_(data ? size : 0) {}
    constexpr T *begin() const noexcept { return data_; }
    constexpr T *end() const noexcept { return data_ + size_; }
    constexpr T *data() const noexcept { return data_; }
    constexpr size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T &operator[](size_t i) const noexcept { return data_[i]; }

 private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

// The elements of an exported array or chunk (none when elems is NULL).
inline span<adb_key_n_val_t> elements(const adb_array_t &a) noexcept { return {a.elems, a.num_elems}; }

// ---- Key traits -------------------------------------------------------------

// The callbacks of a type descriptor for keys of type K, on key bytes that
// may be unaligned: compare (<0, 0, >0), equal (nonzero when equal), and
// optionally hash.
template <class K, class = void>
struct key_traits;  // no default: a key type needs its own order

namespace detail {

template <class K>
K load(const void *p) noexcept
{
    K k;
    std::memcpy(&k, p, sizeof(K));
    return k;
}

// Folds a 64-bit value into 32 well-mixed bits (a multiplicative mix), so
// keys differing only in their upper bytes land in different buckets.
constexpr uint32_t mix64(uint64_t x) noexcept
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

// FNV-1a over the first N bytes of a key.
template <size_t N>
uint32_t fnv1a(const void *a) noexcept
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < N; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Whether key_traits<K> gives a hash of its own.
template <class K, class = void>
struct has_hash : std::false_type {};
template <class K>
struct has_hash<K, std::void_t<decltype(&key_traits<K>::hash)>> : std::true_type {};

// The hash describe() installs: the traits' own; else the library's default
// (hash_func NULL) where it reads every byte, for 1, 2 and 4 bytes; else
// FNV-1a over all of them, since the default for other lengths reads only the
// first byte.
template <class K>
constexpr adb_hash_fn_t hash_for() noexcept
{
    if constexpr (has_hash<K>::value)
        return &key_traits<K>::hash;
    else if constexpr (sizeof(K) == 1 || sizeof(K) == 2 || sizeof(K) == 4)
        return nullptr;
    else
        return &fnv1a<sizeof(K)>;
}

// Room on the stack for a counted key list (adb_key_vals_t) of up to N
// values; num_vals is the caller's to set.
template <size_t N>
class key_vals_buf {
 public:
    key_vals_buf() noexcept : list_(::new (static_cast<void *>(bytes_)) adb_key_vals_t) { list_->num_vals = 0; }
    key_vals_buf(const key_vals_buf &) = delete;
    key_vals_buf &operator=(const key_vals_buf &) = delete;
    adb_key_vals_t *get() noexcept { return list_; }

 private:
    alignas(adb_key_vals_t) alignas(adb_key_val_t) unsigned char bytes_[sizeof(adb_key_vals_t) +
                                                                        N * sizeof(adb_key_val_t)];
    adb_key_vals_t *list_;
};

}  // namespace detail

// Integers (not bool): numeric order, signed or not.
template <class K>
struct key_traits<K, std::enable_if_t<std::is_integral_v<K> && !std::is_same_v<K, bool>>> {
    static int compare(const void *a, const void *b) noexcept
    {
        const K x = detail::load<K>(a), y = detail::load<K>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    static int equal(const void *a, const void *b) noexcept { return detail::load<K>(a) == detail::load<K>(b); }
    static uint32_t hash(const void *a) noexcept
    {
        using U = std::make_unsigned_t<K>;
        const U u = static_cast<U>(detail::load<K>(a));
        if constexpr (sizeof(K) <= 4)
            return static_cast<uint32_t>(u);
        else
            return detail::mix64(static_cast<uint64_t>(u));
    }
};

// Byte arrays (MAC addresses and the like): lexicographic order of the bytes.
template <size_t N>
struct key_traits<std::array<uint8_t, N>> {
    static int compare(const void *a, const void *b) noexcept { return std::memcmp(a, b, N); }
    static int equal(const void *a, const void *b) noexcept { return std::memcmp(a, b, N) == 0; }
    static uint32_t hash(const void *a) noexcept { return detail::fnv1a<N>(a); }
};

// A NUL-terminated string padded with zeros to N bytes (names, paths): the
// key kind of the library's string callbacks. Made from a C string, cut to
// N - 1 bytes so that its NUL is always within the key; ordered as strcmp
// orders, equal and hashed by the bytes before the NUL.
template <size_t N>
struct str_key {
    static_assert(N >= 1, "room for the NUL");
    char text[N];

    constexpr str_key() noexcept : text{} {}
    constexpr str_key(const char *s) noexcept : text{}  // implicit: db.insert(names, "eth0", ...)
    {
        for (size_t i = 0; s && s[i] && i + 1 < N; i++)
            text[i] = s[i];
    }
    constexpr const char *c_str() const noexcept { return text; }
    friend bool operator==(const str_key &a, const str_key &b) noexcept { return adb_str_equal(a.text, b.text) != 0; }
    friend bool operator!=(const str_key &a, const str_key &b) noexcept { return !(a == b); }
    friend bool operator<(const str_key &a, const str_key &b) noexcept { return adb_str_comp(a.text, b.text) < 0; }
};

template <size_t N>
struct key_traits<str_key<N>> {
    static int compare(const void *a, const void *b) noexcept { return adb_str_comp(a, b); }
    static int equal(const void *a, const void *b) noexcept { return adb_str_equal(a, b); }
    static uint32_t hash(const void *a) noexcept { return adb_str_hash(a); }
};

// A type id with its key type K and the type D its data pointers point to.
// The library copies the type's key_len bytes from every key it is given, so
// K must match the type's descriptor; one from describe() refuses a key of
// another length (invalid) before anything is read.
template <class K, class D = void>
struct typed {
    static_assert(std::is_trivially_copyable_v<K> && std::has_unique_object_representations_v<K>,
                  "a key is its object bytes: trivially copyable, without padding");
    static_assert(!std::is_const_v<D>, "data pointers are stored as void *");
    using key_type = K;
    using data_type = D;

    uint32_t id;

    // The key value naming key of this type; it points at key, which must
    // outlive it.
    constexpr adb_key_val_t key(const K &k) const noexcept { return {id, sizeof(K), &k}; }
};

// Accepts a key of K's length; the descriptor default of describe().
template <class K>
int key_len_is(const adb_key_val_t *key) noexcept
{
    return key->key_len == sizeof(K);
}

// A descriptor for a type with keys of type K: key_len, hash, equality,
// order and a key check from key_traits<K>, the given index flags
// (ADB_HASHTABLE and/or ADB_TREE) and associated types. The rendering
// callbacks are left NULL for the caller to set. A key_traits<K> without a
// hash gets one over every byte of K: the library's default for 1, 2 and 4
// bytes, FNV-1a for other sizes (whose library default reads one byte).
template <class K, class D>
constexpr adb_key_type_t describe(typed<K, D> t, uint32_t flags, const adb_ast_type_node_t *ast = nullptr) noexcept
{
    adb_key_type_t d{};
    d.type = t.id;
    d.key_len = sizeof(K);
    d.hash_func = detail::hash_for<K>();
    d.equal_func = &key_traits<K>::equal;
    d.comp_func = &key_traits<K>::compare;
    d.ast_list = const_cast<adb_ast_type_node_t *>(ast);  // read only, by adb_new
    d.flags = flags;
    d.key_is_valid_fn = &key_len_is<K>;
    return d;
}

// Accepts a string key of N bytes holding its NUL (adb_str_key_is_valid).
template <size_t N>
int str_key_is_valid(const adb_key_val_t *key) noexcept
{
    return key->key_len == N && adb_str_key_is_valid(key);
}

// The descriptor of a string-key type: the library's own string callbacks
// (adb_str_hash, adb_str_equal, adb_str_comp), which stop at the NUL instead
// of reading all N bytes, and str_key_is_valid<N>.
template <size_t N, class D>
constexpr adb_key_type_t describe(typed<str_key<N>, D> t, uint32_t flags,
                                  const adb_ast_type_node_t *ast = nullptr) noexcept
{
    adb_key_type_t d{};
    d.type = t.id;
    d.key_len = N;
    d.hash_func = &adb_str_hash;
    d.equal_func = &adb_str_equal;
    d.comp_func = &adb_str_comp;
    d.ast_list = const_cast<adb_ast_type_node_t *>(ast);  // read only, by adb_new
    d.flags = flags;
    d.key_is_valid_fn = &str_key_is_valid<N>;
    return d;
}

// The linked list of associated types a descriptor points at, built from
// type ids: ast_list to(ports.id, macs.id). The nodes point at each other,
// so the list stays where it was made.
template <size_t N>
class ast_list {
 public:
    template <class... T>
    constexpr explicit ast_list(T... types) noexcept : nodes_{{{nullptr, static_cast<uint32_t>(types)}...}}
    {
        for (size_t i = 0; i + 1 < N; i++)
            nodes_[i].next = &nodes_[i + 1];
    }
    ast_list(const ast_list &) = delete;
    ast_list &operator=(const ast_list &) = delete;
    const adb_ast_type_node_t *head() const noexcept { return N ? &nodes_[0] : nullptr; }

 private:
    std::array<adb_ast_type_node_t, N> nodes_;
};
template <class... T>
ast_list(T...) -> ast_list<sizeof...(T)>;

// ---- Key lists ----------------------------------------------------------------

// One node of a key list as a value: the key (a K copy, or the key pointer
// when K is void) and the data the entry held when the list was built.
template <class K, class D>
struct list_item {
    K key;
    D *data;
};
template <class D>
struct list_item<void, D> {
    const void *key;
    D *data;
};

// The nodes of a key list from head on, in list order (ascending keys).
template <class K = void, class D = void>
class key_range {
 public:
    class iterator {
     public:
        using value_type = list_item<K, D>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;
        using iterator_category = std::forward_iterator_tag;

        constexpr iterator() noexcept = default;
        constexpr explicit iterator(const adb_key_list_t *n) noexcept : n_(n) {}
        value_type operator*() const noexcept
        {
            if constexpr (std::is_void_v<K>)
                return {n_->key, static_cast<D *>(n_->user_data)};
            else
                return {detail::load<K>(n_->key), static_cast<D *>(n_->user_data)};
        }
        iterator &operator++() noexcept
        {
            n_ = n_->next;
            return *this;
        }
        iterator operator++(int) noexcept
        {
            iterator old = *this;
            n_ = n_->next;
            return old;
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.n_ == b.n_; }
        friend bool operator!=(iterator a, iterator b) noexcept { return a.n_ != b.n_; }

     private:
        const adb_key_list_t *n_ = nullptr;
    };

    constexpr key_range() noexcept = default;
    constexpr explicit key_range(const adb_key_list_t *head) noexcept : head_(head) {}
    iterator begin() const noexcept { return iterator(head_); }
    iterator end() const noexcept { return iterator(); }
    bool empty() const noexcept { return head_ == nullptr; }
    // Walks the list: O(n).
    size_t size() const noexcept
    {
        size_t n = 0;
        for (const adb_key_list_t *p = head_; p; p = p->next)
            n++;
        return n;
    }

 private:
    const adb_key_list_t *head_ = nullptr;
};

// Owns a key list (adb_key_list_t chain), released with adb_free_key_list.
template <class K = void, class D = void>
class key_list {
 public:
    key_list() noexcept = default;
    explicit key_list(adb_key_list_t *head) noexcept : head_(head) {}
    key_list(key_list &&o) noexcept : head_(o.release()) {}
    key_list &operator=(key_list &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~key_list() { reset(); }

    adb_key_list_t *get() const noexcept { return head_; }
    adb_key_list_t *release() noexcept { return std::exchange(head_, nullptr); }
    void reset(adb_key_list_t *head = nullptr) noexcept
    {
        adb_free_key_list(std::exchange(head_, head));  // NULL is an empty list
    }

    key_range<K, D> items() const noexcept { return key_range<K, D>(head_); }
    auto begin() const noexcept { return items().begin(); }
    auto end() const noexcept { return items().end(); }
    bool empty() const noexcept { return head_ == nullptr; }
    size_t size() const noexcept { return items().size(); }

 private:
    adb_key_list_t *head_ = nullptr;
};

// Owns a block of key lists (adb_key_lists_t), released with
// adb_destroy_key_lists. Element i is lists()[i]; its keys as a range are
// keys<K, D>(i).
class key_lists {
 public:
    key_lists() noexcept = default;
    explicit key_lists(adb_key_lists_t *block) noexcept : block_(block) {}
    key_lists(key_lists &&o) noexcept : block_(o.release()) {}
    key_lists &operator=(key_lists &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~key_lists() { reset(); }

    adb_key_lists_t *get() const noexcept { return block_; }
    adb_key_lists_t *release() noexcept { return std::exchange(block_, nullptr); }
    void reset(adb_key_lists_t *block = nullptr) noexcept
    {
        if (adb_key_lists_t *old = std::exchange(block_, block))
            adb_destroy_key_lists(old);
    }
    explicit operator bool() const noexcept { return block_ != nullptr; }

    span<const adb_ast_list_t> lists() const noexcept
    {
        return block_ ? span<const adb_ast_list_t>(block_->lists, block_->num_lists) : span<const adb_ast_list_t>();
    }
    size_t size() const noexcept { return lists().size(); }
    template <class K = void, class D = void>
    key_range<K, D> keys(size_t i) const noexcept
    {
        return key_range<K, D>(block_->lists[i].key_list);
    }
    // The list of element i taken out of the block, now the caller's.
    template <class K = void, class D = void>
    key_list<K, D> take(size_t i) noexcept
    {
        return key_list<K, D>(std::exchange(block_->lists[i].key_list, nullptr));
    }

 private:
    adb_key_lists_t *block_ = nullptr;
};

// ---- Arrays -------------------------------------------------------------------

// Owns a set from adb_to_array, released with adb_destroy_arrays. Record i
// is sub-container i of the exporting database.
class arrays {
 public:
    arrays() noexcept = default;
    explicit arrays(adb_arrays_t *set) noexcept : set_(set) {}
    arrays(arrays &&o) noexcept : set_(o.release()) {}
    arrays &operator=(arrays &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~arrays() { reset(); }

    adb_arrays_t *get() const noexcept { return set_; }
    adb_arrays_t *release() noexcept { return std::exchange(set_, nullptr); }
    void reset(adb_arrays_t *set = nullptr) noexcept
    {
        if (adb_arrays_t *old = std::exchange(set_, set))
            adb_destroy_arrays(old);
    }
    explicit operator bool() const noexcept { return set_ != nullptr; }

    span<adb_array_t> records() const noexcept
    {
        return set_ ? span<adb_array_t>(set_->arrays, set_->num_arrays) : span<adb_array_t>();
    }
    adb_array_t *begin() const noexcept { return records().begin(); }
    adb_array_t *end() const noexcept { return records().end(); }
    size_t size() const noexcept { return records().size(); }

 private:
    adb_arrays_t *set_ = nullptr;
};

// Owns a chunk table from adb_to_array_chunks with its count, released with
// adb_destroy_array_chunk. run(first, n) is a run of chunks to import alone.
class chunk_table {
 public:
    chunk_table() noexcept = default;
    chunk_table(adb_array_t *table, uint32_t count) noexcept : table_(table), count_(table ? count : 0) {}
    chunk_table(chunk_table &&o) noexcept : table_(std::exchange(o.table_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    chunk_table &operator=(chunk_table &&o) noexcept
    {
        if (this != &o) {
            reset();
            table_ = std::exchange(o.table_, nullptr);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    ~chunk_table() { reset(); }

    void reset() noexcept
    {
        if (table_)
            adb_destroy_array_chunk(table_, count_);
        table_ = nullptr;
        count_ = 0;
    }
    explicit operator bool() const noexcept { return table_ != nullptr; }

    adb_array_t *get() const noexcept { return table_; }
    uint32_t count() const noexcept { return count_; }
    span<adb_array_t> chunks() const noexcept { return {table_, count_}; }
    adb_array_t *begin() const noexcept { return table_; }
    adb_array_t *end() const noexcept { return table_ + count_; }
    size_t size() const noexcept { return count_; }
    // Chunks [first, first + n), clipped to the table.
    span<adb_array_t> run(size_t first, size_t n) const noexcept
    {
        if (first > count_)
            first = count_;
        if (n > count_ - first)
            n = count_ - first;
        return {table_ + first, n};
    }

 private:
    adb_array_t *table_ = nullptr;
    uint32_t count_ = 0;
};

// Owns the type list of adb_get_all_types, released with mtrack_free.
class type_list {
 public:
    type_list() noexcept = default;
    type_list(uint32_t *types, uint32_t count) noexcept : types_(types), count_(types ? count : 0) {}
    type_list(type_list &&o) noexcept : types_(std::exchange(o.types_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    type_list &operator=(type_list &&o) noexcept
    {
        if (this != &o) {
            reset();
            types_ = std::exchange(o.types_, nullptr);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    ~type_list() { reset(); }

    void reset() noexcept
    {
        if (types_)
            mtrack_free(types_);
        types_ = nullptr;
        count_ = 0;
    }
    const uint32_t *begin() const noexcept { return types_; }
    const uint32_t *end() const noexcept { return types_ + count_; }
    size_t size() const noexcept { return count_; }
    uint32_t operator[](size_t i) const noexcept { return types_[i]; }

 private:
    uint32_t *types_ = nullptr;
    uint32_t count_ = 0;
};

// ---- The ordered walk ---------------------------------------------------------

// The entries of a tree-indexed type in ascending key order, dummies
// included (their data NULL): a single-pass range for range-for. Each step
// asks for the successor of a copy of the previous key, so the current entry
// (or any other) may be removed inside the loop; an entry inserted ahead of
// the position is met later. After the loop, last_status() is ok when the walk
// reached the end, else the failure that ended it (invalid: not a type of
// the database, or one without a tree).
template <class K, class D = void>
class walk_range {
 public:
    using item = list_item<K, D>;

    class iterator {
     public:
        using value_type = item;
        using difference_type = std::ptrdiff_t;
        using reference = const item &;
        using pointer = const item *;
        using iterator_category = std::input_iterator_tag;

        constexpr iterator() noexcept = default;
        constexpr explicit iterator(walk_range *w) noexcept : w_(w) {}
        const item &operator*() const noexcept { return w_->cur_; }
        const item *operator->() const noexcept { return &w_->cur_; }
        iterator &operator++() noexcept
        {
            w_->step(false);
            return *this;
        }
        void operator++(int) noexcept { w_->step(false); }
        // Iterators compare equal when both are at the end.
        friend bool operator==(iterator a, iterator b) noexcept { return a.at_end() == b.at_end(); }
        friend bool operator!=(iterator a, iterator b) noexcept { return !(a == b); }

     private:
        bool at_end() const noexcept { return !w_ || w_->done_; }
        walk_range *w_ = nullptr;
    };

    walk_range(const adb_t *db, typed<K, D> t) noexcept : db_(db), type_(t.id) {}
    // A walk that starts after `from` (the smallest key greater than it,
    // held or not).
    walk_range(const adb_t *db, typed<K, D> t, const K &from) noexcept : db_(db), type_(t.id), after_(true)
    {
        cur_.key = from;
    }
    walk_range(const walk_range &) = delete;
    walk_range &operator=(const walk_range &) = delete;

    // Starts the walk at the smallest key (after `from` for such a walk).
    iterator begin() noexcept
    {
        step(!after_);
        return iterator(this);
    }
    iterator end() noexcept { return iterator(); }
    status last_status() const noexcept { return st_; }

 private:
    void step(bool first) noexcept
    {
        const void *key = nullptr;
        void *data = nullptr;
        const int rc = first ? adb_fwd_itr_get_first(db_, type_, &key, &data)
                             : adb_fwd_itr_get_next(db_, type_, &cur_.key, &key, &data);
        if (rc != ADB_OK) {
            done_ = true;
            st_ = rc == ADB_ERR_NOT_FOUND ? status::ok : to_status(rc);
            return;
        }
        done_ = false;
        cur_.key = detail::load<K>(key);
        cur_.data = static_cast<D *>(data);
    }

    const adb_t *db_;
    uint32_t type_;
    bool after_ = false;
    item cur_{};
    bool done_ = true;
    status st_ = status::ok;
};

// ---- Change notifications ------------------------------------------------------

// One change a hook is told of (adb_change_t), with typed readers: the keys
// are copied out of the library's key bytes, which are valid during the
// hook's call only.
class change {
 public:
    explicit change(const adb_change_t &c) noexcept : c_(c) {}
    uint32_t what() const noexcept { return c_.what; }  // ADB_CHANGE_*
    const adb_change_t &raw() const noexcept { return c_; }

    // Whether the entry (for an association: the source) or the peer (the
    // target) is of type t, and its key when it is.
    template <class K, class D>
    bool is(typed<K, D> t) const noexcept
    {
        return c_.key.type == t.id && c_.key.key;
    }
    template <class K, class D>
    bool peer_is(typed<K, D> t) const noexcept
    {
        return c_.peer.type == t.id && c_.peer.key;
    }
    template <class K, class D>
    K key(typed<K, D>) const noexcept
    {
        return detail::load<K>(c_.key.key);
    }
    template <class K, class D>
    K peer(typed<K, D>) const noexcept
    {
        return detail::load<K>(c_.peer.key);
    }
    template <class D = void>
    D *old_data() const noexcept
    {
        return static_cast<D *>(c_.old_data);
    }
    template <class D = void>
    D *new_data() const noexcept
    {
        return static_cast<D *>(c_.new_data);
    }

 private:
    const adb_change_t &c_;
};

// ---- Walks with a callable ------------------------------------------------------

// An entry's state (adb_get_state).
enum class entry_state : uint32_t {
    real = ADB_STATE_REAL,
    dummy = ADB_STATE_DUMMY,
};

namespace detail {

// What a callable walk's trampoline returns when the callable asked to stop:
// no status of the library is negative.
constexpr int kStopped = -1;

// Calls fn(key, data, is_real) or fn(key, data) for one element of a walk,
// with the key copied out as a K: 0 to go on, kStopped when fn returned
// false (a callable returning nothing never stops).
template <class K, class D, class Fn>
int walk_step(Fn &fn, const void *key, void *data, uint32_t is_real) noexcept
{
    const K k = load<K>(key);
    D *d = static_cast<D *>(data);
    if constexpr (std::is_invocable_v<Fn &, const K &, D *, bool>) {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn &, const K &, D *, bool>>) {
            fn(k, d, is_real != 0);
            return 0;
        } else {
            return fn(k, d, is_real != 0) ? 0 : kStopped;
        }
    } else {
        static_assert(std::is_invocable_v<Fn &, const K &, D *>,
                      "a walk calls fn(const K &key, D *data, bool is_real) or fn(key, data)");
        if constexpr (std::is_void_v<std::invoke_result_t<Fn &, const K &, D *>>) {
            fn(k, d);
            return 0;
        } else {
            return fn(k, d) ? 0 : kStopped;
        }
    }
}

// The C callback of a walk over keys K with data D, handed the callable as
// its param.
template <class K, class D, class Fn>
int walk_trampoline(const void *key, void *data, uint32_t is_real, void *param) noexcept
{
    return walk_step<K, D>(*static_cast<Fn *>(param), key, data, is_real);
}

// A walk's status: a stop the callable asked for is ok.
constexpr status walk_status(int rc) noexcept { return rc == kStopped ? status::ok : to_status(rc); }

}  // namespace detail

// ---- The database -------------------------------------------------------------

// Whether removing a key also removes the associations made to it.
enum class backrefs : int {
    keep = 0,  // an entry others still point at stays as a dummy
    drop = 1,  // those associations go too, and with them the entry
};

// Owns a database, released with adb_destroy. The typed operations build
// the key values from typed<K, D> handles; the raw ones take the C records.
class database {
 public:
    database() noexcept = default;
    explicit database(adb_t *db) noexcept : db_(db) {}
    database(database &&o) noexcept : db_(o.release()) {}
    database &operator=(database &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~database() { reset(); }

    // A database of the n types descs describes; empty when adb_new refused
    // the descriptors or ran out of memory (reported by the library).
    static database create(const adb_key_type_t *descs, uint32_t n) noexcept { return database(adb_new(n, descs)); }
    template <size_t N>
    static database create(const adb_key_type_t (&descs)[N]) noexcept
    {
        return create(descs, static_cast<uint32_t>(N));
    }

    adb_t *get() const noexcept { return db_; }
    adb_t *release() noexcept { return std::exchange(db_, nullptr); }
    void reset(adb_t *db = nullptr) noexcept
    {
        if (adb_t *old = std::exchange(db_, db))
            adb_destroy(old);
    }
    explicit operator bool() const noexcept { return db_ != nullptr; }

    // -- Keyed operations (the statuses of adb_insert, adb_find, adb_remove)

    template <class K, class D>
    status insert(typed<K, D> t, const std::common_type_t<K> &key, std::common_type_t<D> *data) noexcept
    {
        const adb_key_val_t kv = t.key(key);
        return insert(kv, data);
    }
    status insert(const adb_key_val_t &key, void *data) noexcept { return to_status(adb_insert(db_, &key, data)); }

    // The data of a real entry; not_found for an absent or dummy key.
    template <class K, class D>
    result<D *> find(typed<K, D> t, const std::common_type_t<K> &key) const noexcept
    {
        const adb_key_val_t kv = t.key(key);
        result<void *> r = find(kv);
        return {r.code, static_cast<D *>(r.value)};
    }
    result<void *> find(const adb_key_val_t &key) const noexcept
    {
        void *data = nullptr;
        const status st = to_status(adb_find(db_, &key, &data));
        return {st, st == status::ok ? data : nullptr};
    }
    template <class K, class D>
    bool contains(typed<K, D> t, const std::common_type_t<K> &key) const noexcept
    {
        return find(t, key).ok();
    }

    // Removes the key and hands its data back (NULL for a dummy).
    template <class K, class D>
    result<D *> remove(typed<K, D> t, const std::common_type_t<K> &key, backrefs b = backrefs::keep) noexcept
    {
        const adb_key_val_t kv = t.key(key);
        result<void *> r = remove(kv, b);
        return {r.code, static_cast<D *>(r.value)};
    }
    result<void *> remove(const adb_key_val_t &key, backrefs b = backrefs::keep) noexcept
    {
        void *data = nullptr;
        const status st = to_status(adb_remove(db_, &key, &data, static_cast<int>(b)));
        return {st, data};
    }

    // -- Counts (0 on error, reported)

    uint32_t size() const noexcept { return adb_get_size(db_); }
    uint32_t real_size() const noexcept { return adb_get_real_size(db_); }
    uint32_t size(uint32_t type) const noexcept { return adb_get_type_size(db_, type); }
    uint32_t real_size(uint32_t type) const noexcept { return adb_get_real_type_size(db_, type); }
    template <class K, class D>
    uint32_t size(typed<K, D> t) const noexcept
    {
        return size(t.id);
    }
    template <class K, class D>
    uint32_t real_size(typed<K, D> t) const noexcept
    {
        return real_size(t.id);
    }
    uint32_t num_types() const noexcept { return adb_num_types(db_); }
    result<type_list> types() const noexcept
    {
        uint32_t n = 0, *types = nullptr;
        const status st = to_status(adb_get_all_types(db_, &n, &types));
        return {st, type_list(types, n)};
    }

    // -- The ordered walk of a tree-indexed type

    template <class K, class D>
    walk_range<K, D> walk(typed<K, D> t) const noexcept
    {
        return walk_range<K, D>(db_, t);
    }
    // The walk of the keys after `from`, which need not be held.
    template <class K, class D>
    walk_range<K, D> walk(typed<K, D> t, const std::common_type_t<K> &from) const noexcept
    {
        return walk_range<K, D>(db_, t, from);
    }

    // -- Associations
    //
    // associate / deassociate hand the keys to the library in batches of
    // kBatch in their order; the library stops at the first failing key and
    // keeps what was done before it, so batches behave as one call.

    static constexpr size_t kBatch = 16;

    template <class K, class D, class K2, class D2>
    status associate(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> to, const K2 *keys,
                     size_t n) noexcept
    {
        return batched(&adb_associate, t.key(key), to, keys, n);
    }
    template <class K, class D, class K2, class D2>
    status associate(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> to,
                     std::initializer_list<K2> keys) noexcept
    {
        return associate(t, key, to, keys.begin(), keys.size());
    }
    status associate(const adb_key_val_t &key, const adb_key_vals_t &keys) noexcept
    {
        return to_status(adb_associate(db_, &key, &keys));
    }

    template <class K, class D, class K2, class D2>
    status deassociate(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> from, const K2 *keys,
                       size_t n) noexcept
    {
        return batched(&adb_deassociate, t.key(key), from, keys, n);
    }
    template <class K, class D, class K2, class D2>
    status deassociate(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> from,
                       std::initializer_list<K2> keys) noexcept
    {
        return deassociate(t, key, from, keys.begin(), keys.size());
    }
    status deassociate(const adb_key_val_t &key, const adb_key_vals_t &keys) noexcept
    {
        return to_status(adb_deassociate(db_, &key, &keys));
    }

    // The keys of type `of` that key associates to (ADB_AST_FORWARD) or that
    // associate to it (ADB_AST_BACKWARD), ascending. A key not held gives an
    // empty list with ok, as adb_get_association does.
    template <class K, class D, class K2, class D2>
    result<key_list<K2, D2>> associated(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> of,
                                        uint32_t direction) noexcept
    {
        detail::key_vals_buf<1> one;
        one.get()->vals[0] = t.key(key);
        one.get()->num_vals = 1;
        result<key_lists> r = associations(of.id, *one.get(), direction);
        if (!r)
            return {r.code, {}};
        return {status::ok, r.value.take<K2, D2>(0)};
    }
    // For key, one list per type associated in direction (adb_get_association_all).
    template <class K, class D>
    result<key_lists> associations(typed<K, D> t, const std::common_type_t<K> &key, uint32_t direction) noexcept
    {
        const adb_key_val_t kv = t.key(key);
        return associations(kv, direction);
    }
    result<key_lists> associations(const adb_key_val_t &key, uint32_t direction) noexcept
    {
        adb_key_lists_t *block = nullptr;
        const status st = to_status(adb_get_association_all(db_, &key, &block, direction));
        return {st, key_lists(st == status::ok ? block : nullptr)};
    }
    // For each of keys, the keys of type ast_type in direction (adb_get_association).
    result<key_lists> associations(uint32_t ast_type, const adb_key_vals_t &keys, uint32_t direction) noexcept
    {
        adb_key_lists_t *block = nullptr;
        const status st = to_status(adb_get_association(db_, ast_type, &keys, &block, direction));
        return {st, key_lists(st == status::ok ? block : nullptr)};
    }

    // -- Arrays

    // The real entries as one set. On nomem the set may be half made; it is
    // still owned by the result and released with it.
    result<arrays> to_arrays() const noexcept
    {
        adb_arrays_t *set = nullptr;
        const status st = to_status(adb_to_array(db_, &set));
        return {st, arrays(set)};
    }
    // The real entries as chunks of at most chunk_size elements.
    result<chunk_table> to_chunks(uint32_t chunk_size) const noexcept
    {
        adb_array_t *table = nullptr;
        uint32_t n = 0;
        const status st = to_status(adb_to_array_chunks(db_, &table, &n, chunk_size));
        return {st, st == status::ok ? chunk_table(table, n) : chunk_table()};
    }
    // Imports; each element's outcome is written into its status.
    status from_arrays(const arrays &set) noexcept { return to_status(adb_from_array(db_, set.get())); }
    status from_chunks(span<adb_array_t> run) noexcept
    {
        return to_status(adb_from_array_chunks(db_, run.data(), static_cast<uint32_t>(run.size())));
    }
    status from_chunks(const chunk_table &table) noexcept { return from_chunks(table.chunks()); }

    // -- Debug output to a file descriptor

    void dump(int fd, bool real_only = false) const noexcept { adb_dump_db(fd, db_, real_only); }
    // The association graph as Graphviz text, at most max_entries per type (0: all).
    void dump_dot(int fd, uint32_t max_entries = 0) const noexcept { adb_dump_dot(fd, db_, max_entries); }

    // -- Beyond the basic families

    // The integrity check (adb_check): the number of faults found, each
    // reported by the library; ok also when some were found.
    result<uint32_t> check() const noexcept
    {
        uint32_t faults = 0;
        const status st = to_status(adb_check(db_, &faults));
        return {st, faults};
    }

    // One record per type, in descriptor order (adb_get_stats); invalid when
    // out has room for fewer than num_types() records (nothing written).
    status stats(span<adb_type_stats_t> out) const noexcept
    {
        return to_status(adb_get_stats(db_, out.data(), static_cast<uint32_t>(out.size())));
    }
    template <size_t N>
    status stats(adb_type_stats_t (&out)[N]) const noexcept
    {
        return stats(span<adb_type_stats_t>(out, N));
    }

    // For each of several keys of one type, the keys of type `of` in
    // direction: one list per key, in the order given (adb_get_association).
    // The counted list is built on the stack, for at most kQueryKeys keys:
    // more are refused with invalid, before the library is asked. As in C,
    // the block's key values (lists()[i].key_val) point at the caller's
    // keys: those of an initializer_list live to the end of the call's full
    // expression, so read the lists (keys(i)), not the key values, after it;
    // a block to print keeps its keys in an array of the caller's.
    static constexpr size_t kQueryKeys = 16;

    template <class K, class D, class K2, class D2>
    result<key_lists> associated(typed<K, D> t, const K *keys, size_t n, typed<K2, D2> of,
                                 uint32_t direction) noexcept
    {
        if (n > kQueryKeys)
            return {status::invalid, {}};
        detail::key_vals_buf<kQueryKeys> buf;
        adb_key_vals_t *list = buf.get();
        list->num_vals = static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; i++)
            list->vals[i] = t.key(keys[i]);
        return associations(of.id, *list, direction);
    }
    template <class K, class D, class K2, class D2>
    result<key_lists> associated(typed<K, D> t, std::initializer_list<std::common_type_t<K>> keys, typed<K2, D2> of,
                                 uint32_t direction) noexcept
    {
        return associated(t, keys.begin(), keys.size(), of, direction);
    }

    // Dumps and association tables to a file descriptor, as the C functions
    // write them (failures reported by the library, nothing written).
    template <class K, class D>
    void dump(int fd, typed<K, D> t, bool real_only = false) const noexcept
    {
        adb_dump_adb_type(fd, db_, t.id, real_only);
    }
    template <class K, class D>
    void dump_key(int fd, typed<K, D> t, const std::common_type_t<K> &key, bool real_only = false) const noexcept
    {
        const adb_key_val_t kv = t.key(key);
        adb_dump_key(fd, db_, &kv, real_only);
    }
    template <class K, class D>
    void print_associations(int fd, typed<K, D> t, uint32_t direction) const noexcept
    {
        adb_print_all_ast_for_type(fd, db_, t.id, direction);
    }
    void print_associations(int fd, const key_lists &lists) const noexcept
    {
        adb_print_ast_list(fd, db_, lists.get());
    }

    // Replaces the data of a real entry in place; the value is the data it
    // held. not_found for an absent or dummy key (nothing changed).
    template <class K, class D>
    result<D *> update(typed<K, D> t, const std::common_type_t<K> &key, std::common_type_t<D> *data) noexcept
    {
        const adb_key_val_t kv = t.key(key);
        result<void *> r = update(kv, data);
        return {r.code, static_cast<D *>(r.value)};
    }
    result<void *> update(const adb_key_val_t &key, void *data) noexcept
    {
        void *old = nullptr;
        const status st = to_status(adb_update(db_, &key, data, &old));
        return {st, old};
    }

    // The number of keys of type `of` associated with key in direction
    // (real or dummy key); 0 with not_found for a key not held.
    template <class K, class D, class K2, class D2>
    result<uint32_t> association_count(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> of,
                                       uint32_t direction) const noexcept
    {
        const adb_key_val_t kv = t.key(key);
        return association_count(kv, of.id, direction);
    }
    result<uint32_t> association_count(const adb_key_val_t &key, uint32_t ast_type, uint32_t direction) const noexcept
    {
        uint32_t n = 0;
        const status st = to_status(adb_get_association_count(db_, &key, ast_type, direction, &n));
        return {st, n};
    }

    // -- Change notifications (adb_set_change_hook): fn(const change &) is
    // called after each change of this database, on the thread that makes
    // it. fn stays the caller's: it must outlive the hook (until it is
    // replaced, cleared or the database goes), so a temporary is refused at
    // compile time. From inside fn the database can be read; its changes are
    // refused (status::invalid, reported). no_memory when the table of hooks
    // is full.
    template <class F>
    status set_change_hook(F &fn) noexcept
    {
        void *param = const_cast<void *>(static_cast<const void *>(&fn));
        return to_status(adb_set_change_hook(
            db_, [](const adb_change_t *c, void *p) { (*static_cast<F *>(p))(change(*c)); }, param));
    }
    template <class F, class = std::enable_if_t<!std::is_lvalue_reference_v<F>>>
    status set_change_hook(F &&fn) = delete;  // would not outlive the hook
    status clear_change_hook() noexcept { return to_status(adb_set_change_hook(db_, nullptr, nullptr)); }
    // Whether key is held and as what (adb_get_state): not_found for a key
    // not held.
    template <class K, class D>
    result<entry_state> state(typed<K, D> t, const std::common_type_t<K> &key) const noexcept
    {
        const adb_key_val_t kv = t.key(key);
        return state(kv);
    }
    result<entry_state> state(const adb_key_val_t &key) const noexcept
    {
        uint32_t st = 0;
        const status rc = to_status(adb_get_state(db_, &key, &st));
        return {rc, rc == status::ok ? static_cast<entry_state>(st) : entry_state{}};
    }

    // Calls fn(key, data, is_real) (or fn(key, data)) for every entry of the
    // type, real and dummy (data NULL), in key order with a tree, else in hash
    // order (adb_for_each_entry), without allocating. fn returning false
    // stops the walk (ok); a fn returning nothing sees every entry. fn must
    // not change this database: such a change is refused (invalid, reported)
    // while the walk runs.
    template <class K, class D, class Fn>
    status for_each(typed<K, D> t, Fn &&fn) const noexcept
    {
        using F = std::remove_reference_t<Fn>;
        if constexpr (std::is_function_v<F>) {
            F *f = &fn;  // a function: walked through a pointer object
            return for_each(t, f);
        } else {
            return detail::walk_status(adb_for_each_entry(db_, t.id, &detail::walk_trampoline<K, D, F>,
                                                          const_cast<void *>(static_cast<const void *>(&fn))));
        }
    }

    // Calls fn(peer, data, is_real) (or fn(peer, data)) for each key of type
    // `of` associated with key in direction, ascending
    // (adb_for_each_association), without allocating; stops as for_each
    // does. not_found for a key not held (fn not called).
    template <class K, class D, class K2, class D2, class Fn>
    status for_each_association(typed<K, D> t, const std::common_type_t<K> &key, typed<K2, D2> of,
                                uint32_t direction, Fn &&fn) const noexcept
    {
        using F = std::remove_reference_t<Fn>;
        if constexpr (std::is_function_v<F>) {
            F *f = &fn;
            return for_each_association(t, key, of, direction, f);
        } else {
            const adb_key_val_t kv = t.key(key);
            return detail::walk_status(adb_for_each_association(db_, &kv, of.id, direction,
                                                                &detail::walk_trampoline<K2, D2, F>,
                                                                const_cast<void *>(static_cast<const void *>(&fn))));
        }
    }

 private:
    // Runs op (adb_associate or adb_deassociate) over keys, kBatch at a time,
    // from a counted list on the stack.
    template <class Op, class K2, class D2>
    status batched(Op op, const adb_key_val_t &key, typed<K2, D2> to, const K2 *keys, size_t n) noexcept
    {
        detail::key_vals_buf<kBatch> batch;
        adb_key_vals_t *list = batch.get();
        size_t done = 0;
        do {
            const size_t m = n - done < kBatch ? n - done : kBatch;
            list->num_vals = static_cast<uint32_t>(m);
            for (size_t i = 0; i < m; i++)
                list->vals[i] = to.key(keys[done + i]);
            const int rc = op(db_, &key, list);
            if (rc != ADB_OK)
                return to_status(rc);
            done += m;
        } while (done < n);
        return status::ok;
    }

    adb_t *db_ = nullptr;
};

}  // namespace adbxx

#endif  // ADB_HPP
