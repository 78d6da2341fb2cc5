#include "fixture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace fx {

int u32_comp(const void *a, const void *b)
{
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : x > y;
}

int u32_equal(const void *a, const void *b) { return u32_comp(a, b) == 0; }

int u32_valid(const adb_key_val_t *key)
{
    uint32_t k;
    std::memcpy(&k, key->key, 4);
    return k != kRefusedKey;
}

char *u32_list_to_str(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    static char text[512];
    static char comma[] = ",";
    std::string s;
    for (; keys; keys = keys->next) {
        uint32_t k;
        std::memcpy(&k, keys->key, 4);
        s += std::to_string(k) + ",";
    }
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

key_vals::key_vals(std::initializer_list<std::pair<uint32_t, const uint32_t *>> vals)
    : words_(1 + (vals.size() * sizeof(adb_key_val_t) + 7) / 8 + 1, 0)
{
    auto *kvs = reinterpret_cast<adb_key_vals_t *>(words_.data());
    kvs->num_vals = static_cast<uint32_t>(vals.size());
    size_t i = 0;
    for (const auto &v : vals)
        kvs->vals[i++] = kv(v.first, v.second);
}

std::vector<uint32_t> keys_of(const adb_key_list_t *list)
{
    std::vector<uint32_t> out;
    for (; list; list = list->next) {
        uint32_t k;
        std::memcpy(&k, list->key, 4);
        out.push_back(k);
    }
    return out;
}

}  // namespace fx
