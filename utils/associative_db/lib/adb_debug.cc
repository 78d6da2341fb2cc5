/* Debug rendering: keys, key lists and type names as text, through the
 * rendering callbacks of each type.
 *
 * Invariants:
 * 1. adb_key_str_buf holds at most ADB_PRINT_LINE_MAX characters and its
 *    last byte is never written, so its text is always terminated.
 * 2. A text or delimiter set that a callback flags for release is released
 *    exactly once, on success and on failure; an unflagged one never.
 * 3. Key rendering allocates nothing itself, so it serves failure paths.
 */
#include "adb_internal.h"

#include <string.h>

char adb_key_str_buf[ADB_PRINT_LINE_MAX + 1];

char *adb_print_sub_cont_heading(const adb_sub_cont_t *sc, uint32_t max_len, int *free_str_out)
{
    if (!sc->type_to_str_fn)
        return nullptr;
    return sc->type_to_str_fn(sc->type, max_len, free_str_out);
}

extern "C" {

ADB_EXPORT char *adb_print_key_list(const adb_sub_cont_t *sc, adb_key_list_t *keys, uint32_t max_len,
                                    char **delim_out, int *free_delim_out, int *free_str_out) noexcept
{
    if (!sc->key_list_to_str_fn)
        return nullptr;
    char *text = sc->key_list_to_str_fn(keys, max_len, delim_out, free_delim_out, free_str_out);
    if (!text)
        adb_report_error("%s: Wrong key string returned\n", "adb_print_key_list");
    return text;
}

ADB_EXPORT char *adb_print_key(const adb_sub_cont_t *sc, const void *key, uint32_t max_len) noexcept
{
    adb_key_list_t node = {nullptr, key, nullptr};
    char *delim = nullptr;
    int free_delim = 0;
    int free_str = 0;

    char *text = adb_print_key_list(sc, &node, max_len, &delim, &free_delim, &free_str);
    if (!text || !delim) {
        adb_report_error("%s: Wrong key string resturned\n", "adb_print_key");
        if (text && free_str)
            mtrack_free(text);
        if (delim && free_delim)
            mtrack_free(delim);
        return nullptr;
    }
    strncpy(adb_key_str_buf, text, ADB_PRINT_LINE_MAX);
    if (free_str)
        mtrack_free(text);
    char *save = nullptr;
    char *token = strtok_r(adb_key_str_buf, delim, &save);
    if (free_delim)
        mtrack_free(delim);
    return token;
}

}  // extern "C"
