/* The public header is valid C: a C caller builds a database, stores, finds
 * and removes a key, and tears it down. */
#include "adb.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* blocks_header_test.c: adb_blocks.h alone. */
int blocks_header_check(adb_t *db, uint32_t type, const adb_key_val_t *key);

/* Keys arrive as untyped pointers, so memcpy reads them without assuming alignment. The result is
   -1, 0 or 1: for 7 and 9 it is -1, for 9 and 7 the test x > y gives 1. Subtracting instead would
   wrap, since the values are unsigned. */
static int comp(const void *a, const void *b)
{
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : x > y;
}

/* Derived from comp, so the hash table and the tree agree on which keys are the same. */
static int equal(const void *a, const void *b) { return comp(a, b) == 0; }

static int valid(const adb_key_val_t *key) { return key->key_len == 4; }

/* Counts the entries walked, stopping at none. */
static int count_entry(const void *key, void *user_data, uint32_t is_real, void *param)
{
    (void)key;
    (void)user_data;
    (void)is_real;
    ++*(int *)param;
    return 0;
}

/* The statistics record is 40 bytes at every word size, its byte counts
 * 8-aligned within it. */
typedef char stats_record_is_40_bytes[sizeof(adb_type_stats_t) == 40 ? 1 : -1];
/* A false condition gives an array size of -1, which stops the compile; C99 has no static
   assertion of its own. */
typedef char stats_bytes_at_24[offsetof(adb_type_stats_t, bytes) == 24 ? 1 : -1];

/* Returns from the calling function at the first failure, so later steps may rely on earlier ones.
   Unlike assert, the condition still runs under NDEBUG, which matters because the calls under test
   sit inside it. */
#define CHECK(c)                                                    \
    do {                                                            \
        if (!(c)) {                                                 \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #c); \
            return 1;                                               \
        }                                                           \
    } while (0)

int main(void)
{
    adb_key_type_t desc;
    adb_t *db;
    uint32_t k = 7;
    adb_key_val_t key;
    int data = 0;
    void *out = NULL;
    int other = 0;
    uint32_t n = 9;
    adb_type_stats_t stats;
    int walked;

    memset(&desc, 0, sizeof(desc));
    desc.type = 1;
    desc.key_len = 4;
    desc.equal_func = equal;
    desc.comp_func = comp;
    desc.flags = ADB_HASHTABLE | ADB_TREE;
    desc.key_is_valid_fn = valid;

    db = adb_new(1, &desc);
    CHECK(db != NULL);
    key.type = 1;
    key.key_len = 4;
    key.key = &k;
    CHECK(adb_insert(db, &key, &data) == ADB_OK);
    /* Same key with the same data pointer, hence the "same" status. */
    CHECK(adb_insert(db, &key, &data) == ADB_ERR_EXISTS_SAME);
    CHECK(adb_find(db, &key, &out) == ADB_OK && out == &data);
    CHECK(adb_get_size(db) == 1 && adb_get_real_type_size(db, 1) == 1);
    CHECK(blocks_header_check(db, 1, &key));
    CHECK(adb_update(db, &key, &other, &out) == ADB_OK && out == &data);
    /* Puts &data back, with NULL for the old pointer that is not wanted here; the removal below
       expects to get &data, not &other. */
    CHECK(adb_update(db, &key, &data, NULL) == ADB_OK);
    CHECK(adb_get_state(db, &key, &n) == ADB_OK && n == ADB_STATE_REAL);
    walked = 0;
    CHECK(adb_for_each_entry(db, 1, count_entry, &walked) == ADB_OK && walked == 1);
    CHECK(adb_check(db, &n) == ADB_OK && n == 0);
    CHECK(adb_get_stats(db, &stats, 1) == ADB_OK && stats.type == 1 && stats.real == 1 && stats.dummy == 0);
    CHECK(adb_remove(db, &key, &out, 1) == ADB_OK && out == &data);
    CHECK(adb_find(db, &key, &out) == ADB_ERR_NOT_FOUND);
    CHECK(adb_destroy(db) == ADB_OK);
    CHECK(adb_mem_init_done == 1);
    CHECK(adb_str_comp("eth0\0x", "eth0") == 0 && adb_str_equal("a", "a") && adb_str_hash("") == 2166136261u);
    key.key = "eth0";
    /* The length counts the terminator: 5 covers "eth0" and its NUL, while 4 leaves the NUL
       outside the key and must be refused. */
    key.key_len = 5;
    CHECK(adb_str_key_is_valid(&key));
    key.key_len = 4;
    CHECK(!adb_str_key_is_valid(&key));
    printf("c_header_test: ok\n");
    return 0;
}
