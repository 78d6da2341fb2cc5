/* Ready callbacks for keys that hold a NUL-terminated string padded with
 * zeros to the type's key_len: they read up to the first NUL and no byte
 * after it, so padding and key_len do not cost a comparison or a hash. */
#include "adb_internal.h"

#include <string.h>

extern "C" {

ADB_EXPORT int adb_str_comp(const void *key_a, const void *key_b) noexcept
{
    return strcmp(static_cast<const char *>(key_a), static_cast<const char *>(key_b));
}

ADB_EXPORT int adb_str_equal(const void *key_a, const void *key_b) noexcept
{
    return strcmp(static_cast<const char *>(key_a), static_cast<const char *>(key_b)) == 0;
}

ADB_EXPORT unsigned int adb_str_hash(const void *key) noexcept
{
    uint32_t h = 2166136261u;
    for (const unsigned char *p = static_cast<const unsigned char *>(key); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

ADB_EXPORT int adb_str_key_is_valid(const adb_key_val_t *key) noexcept
{
    return key && key->key && memchr(key->key, 0, key->key_len) != nullptr;
}

}  // extern "C"
