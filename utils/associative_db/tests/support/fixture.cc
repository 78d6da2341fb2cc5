/*
 * Supplies u32-keyed type descriptors, one-call wrappers for the keyed operations, and readable
 * views of what the library holds. desc plugs the comparison, validity and rendering callbacks
 * below into a type; the wrappers then build a key value on the stack and pass it to the library.
 * dump reads the database's own structures rather than its lookup calls, while run_cases compares
 * each call's status and report history with a table. Whole keys are copied out with memcpy, since
 * a key pointer need not be aligned.
 */
#include "fixture.h"

#include <avl.h>
#include <glib.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <string>

namespace fx {

int u32_comp(const void *a, const void *b)
{
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    // Compared rather than subtracted: the difference of two unsigned keys, such as 0 and
    // 4000000000, would not fit an int.
    return x < y ? -1 : x > y;
}

int u32_equal(const void *a, const void *b) { return u32_comp(a, b) == 0; }

int u32_first_byte_comp(const void *a, const void *b)
{
    const uint8_t x = *static_cast<const uint8_t *>(a), y = *static_cast<const uint8_t *>(b);
    return x < y ? -1 : x > y;
}

int u32_valid(const adb_key_val_t *key)
{
    uint32_t k;
    std::memcpy(&k, key->key, 4);
    return k != kRefusedKey;
}

char *u32_list_to_str(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    // Text and delimiter are static, hence both free flags are 0. Each call overwrites the text of
    // the one before.
    static char text[512];
    static char comma[] = ",";
    std::string s;
    for (; keys; keys = keys->next) {
        uint32_t k;
        std::memcpy(&k, keys->key, 4);
        s += std::to_string(k) + ",";
    }
    // Text beyond 511 characters is cut off here.
    std::snprintf(text, sizeof(text), "%s", s.c_str());
    *delim = comma;
    *free_delim = 0;
    *free_str = 0;
    return text;
}

adb_key_type_t desc(uint32_t type, uint32_t flags, const adb_ast_type_node_t *ast)
{
    adb_key_type_t d{};
    d.type = type;
    d.key_len = 4;
    d.equal_func = u32_equal;
    d.comp_func = u32_comp;
    d.ast_list = const_cast<adb_ast_type_node_t *>(ast);
    d.flags = flags;
    d.key_list_to_str_fn = u32_list_to_str;
    d.key_is_valid_fn = u32_valid;
    return d;
}

const adb_ast_type_node_t *ast_list(std::vector<adb_ast_type_node_t> &store, std::initializer_list<uint32_t> types)
{
    // The store gets its full size before any node is linked; growing it later could move the
    // nodes and leave the next pointers dangling. For {2, 3}, node 0 points at node 1, and node 1
    // ends the list.
    store.assign(types.size(), adb_ast_type_node_t{});
    size_t i = 0;
    for (uint32_t t : types) {
        store[i].type = t;
        store[i].next = i + 1 < store.size() ? &store[i + 1] : nullptr;
        i++;
    }
    return store.empty() ? nullptr : store.data();
}

adb_key_val_t kv(uint32_t type, const uint32_t *key) { return adb_key_val_t{type, 4, key}; }

// One word for the header, the values rounded up to whole words, and one spare word. With 16-byte
// values, two of them take 1 + 4 + 1 = 6 words. Using uint64_t words gives the block 8-byte
// alignment.
key_vals::key_vals(std::initializer_list<std::pair<uint32_t, const uint32_t *>> vals)
    : words_(1 + (vals.size() * sizeof(adb_key_val_t) + 7) / 8 + 1, 0)
{
    auto *kvs = reinterpret_cast<adb_key_vals_t *>(words_.data());
    kvs->num_vals = static_cast<uint32_t>(vals.size());
    size_t i = 0;
    for (const auto &v : vals)
        kvs->vals[i++] = kv(v.first, v.second);
}

int insert(adb_t *db, uint32_t type, uint32_t key, void *data)
{
    adb_key_val_t k = kv(type, &key);
    return adb_insert(db, &k, data);
}

int find(const adb_t *db, uint32_t type, uint32_t key, void **out)
{
    adb_key_val_t k = kv(type, &key);
    return adb_find(db, &k, out);
}

// Note the argument order: back comes before out here, but after it in adb_remove.
int remove(adb_t *db, uint32_t type, uint32_t key, int back, void **out)
{
    adb_key_val_t k = kv(type, &key);
    return adb_remove(db, &k, out, back);
}

int associate(adb_t *db, uint32_t type, uint32_t key, const key_vals &targets)
{
    adb_key_val_t k = kv(type, &key);
    return adb_associate(db, &k, targets.get());
}

int deassociate(adb_t *db, uint32_t type, uint32_t key, const key_vals &targets)
{
    adb_key_val_t k = kv(type, &key);
    return adb_deassociate(db, &k, targets.get());
}

namespace {

uint32_t u32_of(const void *p)
{
    uint32_t k;
    std::memcpy(&k, p, 4);
    return k;
}

// "<type>:[k,...]" for every tree of one direction of an entry.
std::string trees_text(const char *dir, const uint32_t *types, avl_tree_t *const *trees, uint32_t n)
{
    std::string s;
    for (uint32_t k = 0; k < n; k++) {
        s += std::string(" ") + dir + " " + std::to_string(types[k]) + ":[";
        avl_traverser_t trav;
        // Each tree needs a freshly reset traverser, so that the walk starts at its first item. A
        // tree holding peers 5 and 7 under type 2 gives " fwd 2:[5,7]".
        trav.init = 0;
        bool first = true;
        while (const void *item = avl_traverse(trees[k], &trav)) {
            s += (first ? "" : ",") + std::to_string(u32_of(static_cast<const adb_ast_data_t *>(item)->peer_key));
            first = false;
        }
        s += "]";
    }
    return s;
}

// The key argument is ignored because the entry carries its own key.
void collect(void *, void *value, void *out)
{
    static_cast<std::vector<const adb_data_t *> *>(out)->push_back(static_cast<const adb_data_t *>(value));
}

// Adapts collect to the two-argument callback of avl_walk.
void collect_item(void *item, void *out)
{
    collect(nullptr, item, out);
}

}  // namespace

std::string dump(const adb_t *db)
{
    std::string s;
    for (uint32_t i = 0; i < db->num_types; i++) {
        const adb_sub_cont_t *sc = &db->sub_cont[i];
        std::vector<const adb_data_t *> entries;
        // A type with both indexes is read through its hash table alone, so no entry is listed
        // twice.
        if (sc->hash_table)
            g_hash_table_foreach(sc->hash_table, collect, &entries);
        else if (sc->tree)
            avl_walk(sc->tree, collect_item, &entries);
        // A hash table is walked in no useful order, and a tree may use another comparison, so
        // sorting by number keeps the text comparable between runs.
        std::sort(entries.begin(), entries.end(),
                  [](const adb_data_t *a, const adb_data_t *b) { return u32_of(a->key) < u32_of(b->key); });
        if (entries.empty())
            s += std::to_string(sc->type) + ": none\n";
        for (const adb_data_t *e : entries)
            s += std::to_string(sc->type) + ":" + std::to_string(u32_of(e->key)) + (e->is_real ? "" : " dummy") +
                 trees_text("fwd", sc->fwd_types, e->fwd_trees, e->num_fwd_trees) +
                 trees_text("bwd", sc->bwd_types, e->bwd_trees, e->num_bwd_trees) + "\n";
    }
    return s;
}

uint32_t u32_at(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void run_cases(const std::vector<Case> &cases, const std::function<void(const Case &)> &after)
{
    for (const Case &c : cases) {
        // Cleared before each call, so a case sees only its own reports. The cases run in table
        // order, and a later one may build on the state an earlier one left.
        reports::clear();
        EXPECT_EQ(c.call(), c.status) << c.what;
        EXPECT_EQ(reports::all(), c.reports) << c.what;
        // Runs even when the checks above failed; an empty function is skipped, as calling it
        // would throw.
        if (after)
            after(c);
    }
}

std::vector<uint32_t> keys_of(const adb_key_list_t *list)
{
    std::vector<uint32_t> out;
    for (; list; list = list->next)
        out.push_back(u32_at(list->key));
    return out;
}

}  // namespace fx
