/* A program built against an installed (or added) dodude_zu: it stores three
 * interfaces by number, finds one, walks them in key order, counts in the
 * diagnostics layer's history the report of a refused call, and prints what
 * it saw. Built by the consumer test through the CMake package, pkg-config and
 * add_subdirectory; it calls the diagnostics layer itself, so it links it
 * (dodude_zu::tolvar, pkg-config dodude_zu-tolvar). */
#include <adb.h>
#include <tolvar.h>

#include <stdio.h>
#include <string.h>

static int comp(const void *a, const void *b)
{
    uint32_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y;
}

static int equal(const void *a, const void *b) { return comp(a, b) == 0; }

static int valid(const adb_key_val_t *key) { return key->key_len == sizeof(uint32_t); }

#define IF_TYPE 1

int main(void)
{
    static const uint32_t ids[] = {30, 10, 20};
    static const char *const names[] = {"wan", "lan", "dmz"};
    adb_key_type_t desc;
    adb_key_val_t key;
    adb_t *db;
    void *data = NULL;
    const void *k;
    uint32_t id = 20, i, reports;
    int st;

    memset(&desc, 0, sizeof desc);
    desc.type = IF_TYPE;
    desc.key_len = sizeof(uint32_t);
    desc.equal_func = equal;
    desc.comp_func = comp;
    desc.flags = ADB_HASHTABLE | ADB_TREE;
    desc.key_is_valid_fn = valid;

    db = adb_new(1, &desc);
    if (db == NULL) {
        fprintf(stderr, "consumer: adb_new failed\n");
        return 1;
    }
    for (i = 0; i < 3; i++) {
        key.type = IF_TYPE;
        key.key_len = sizeof(uint32_t);
        key.key = &ids[i];
        st = adb_insert(db, &key, (void *)names[i]);
        if (st != ADB_OK) {
            fprintf(stderr, "consumer: adb_insert %u: status %d\n", ids[i], st);
            adb_destroy(db);
            return 1;
        }
    }
    /* A refused call makes one report, which the history keeps. */
    reports = tolvar_hist_count();
    if (adb_destroy(NULL) != ADB_ERR_INVALID) {
        fprintf(stderr, "consumer: adb_destroy(NULL) not refused\n");
        adb_destroy(db);
        return 1;
    }
    reports = tolvar_hist_count() - reports;
    key.key = &id;
    st = adb_find(db, &key, &data);
    if (st != ADB_OK) {
        fprintf(stderr, "consumer: adb_find: status %d\n", st);
        adb_destroy(db);
        return 1;
    }
    printf("adb %d.%d.%d (%d): %u entries, %u -> %s, in order:", ADB_VERSION_MAJOR, ADB_VERSION_MINOR,
           ADB_VERSION_PATCH, ADB_VERSION, adb_get_size(db), id, (const char *)data);
    for (st = adb_fwd_itr_get_first(db, IF_TYPE, &k, &data); st == ADB_OK;
         st = adb_fwd_itr_get_next(db, IF_TYPE, k, &k, &data)) {
        memcpy(&id, k, sizeof id);
        printf(" %u=%s", id, (const char *)data);
    }
    printf(", reports: %u\n", reports);
    if (st != ADB_ERR_NOT_FOUND || adb_destroy(db) != ADB_OK) {
        fprintf(stderr, "consumer: walk or destroy failed\n");
        return 1;
    }
    return 0;
}
