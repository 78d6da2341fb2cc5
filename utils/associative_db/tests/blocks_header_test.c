/* adb_blocks.h first and alone, as C99 here and as C++ through
 * blocks_header_test.cc: it declares the records it needs and the names of
 * adb.h with them. A few building blocks on the caller's database, which
 * holds key as a real entry of type. */
#include "adb_blocks.h"

int blocks_header_check(adb_t *db, uint32_t type, const adb_key_val_t *key)
{
    adb_sub_cont_t *sc = adb_find_sub_cont(db, type);
    const adb_data_t *entry;

    if (sc == NULL)
        return 0;
    entry = adb_cont_find_data(sc, key);
    return entry != NULL && entry->is_real == 1 && entry->sub_cont == sc && entry->key_len == key->key_len &&
           adb_cont_get_real_size(sc) == adb_get_real_type_size(db, type);
}
