/* Foundations: the error report, the mtrack wrappers, the memory-type name
 * table and the load-time set-up that binds the host's tracker. Nothing here
 * uses the rest of the library. (The default hashes of integer keys are a
 * constant table of the core; the set-up has nothing to prepare for them.)
 *
 * Invariants:
 * 1. use_mtrack is 1 only when all nine tracker entry points were found; then
 *    every block comes from, and goes back to, the tracker.
 * 2. Every block is padded to (size + 8) & ~3 bytes; a size whose padding
 *    would not fit 32 bits is refused with NULL.
 * 3. adb_mem_init runs once at load time (or at the first allocation if the
 *    loader did not run it) and adb_mem_init_done is never reset.
 */
#include "adb_internal.h"

#include <tolvar.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

extern "C" {

ADB_EXPORT int use_mtrack;
ADB_EXPORT mtrack_init_fn_t mtrack_init_fn;
ADB_EXPORT mtrack_uninit_fn_t mtrack_uninit_fn;
ADB_EXPORT mtrack_alloc_fn_t mtrack_alloc_fn;
ADB_EXPORT mtrack_realloc_fn_t mtrack_realloc_fn;
ADB_EXPORT mtrack_free_fn_t mtrack_free_fn;
ADB_EXPORT mtrack_ignr_alloc_abrt_fn_t mtrack_ignr_alloc_abrt_fn;
ADB_EXPORT mtrack_print_stats_fn_t mtrack_print_stats_fn;
ADB_EXPORT mtrack_print_stats_uuid_fn_t mtrack_print_stats_uuid_fn;
ADB_EXPORT mtrack_cli_print_stats_uuid_fn_t mtrack_cli_print_stats_uuid_fn;
ADB_EXPORT int adb_mem_init_done;
ADB_EXPORT FILE *adb_dbg_file;

}  // extern "C"

namespace {

constexpr const char *kModuleName = "Associative_db library";

struct mem_type_name {
    uint32_t value;
    const char *name;
};

constexpr mem_type_name kMemTypeNames[] = {
    {ADB_MEM_NONE, "ADB_MEM_NONE"},
    {ADB_MEM_adb_key_type_t, "ADB_MEM_adb_key_type_t"},
    {ADB_MEM_adb_key_lists_t, "ADB_MEM_adb_key_lists_t"},
    {ADB_MEM_adb_arrays_t, "ADB_MEM_adb_arrays_t"},
    {ADB_MEM_adb_array_t, "ADB_MEM_adb_array_t"},
    {ADB_MEM_adb_key_val_t, "ADB_MEM_adb_key_val_t"},
    {ADB_MEM_void, "ADB_MEM_void"},
    {ADB_MEM_adb_ast_data_t, "ADB_MEM_adb_ast_data_t"},
    {ADB_MEM_adb_key_list_t, "ADB_MEM_adb_key_list_t"},
    {ADB_MEM_adb_key_delm_t, "ADB_MEM_adb_key_delm_t"},
    {ADB_MEM_adb_key_n_val_t, "ADB_MEM_adb_key_n_val_t"},
    {ADB_MEM_adb_t, "ADB_MEM_adb_t"},
    {ADB_MEM_adb_data_t, "ADB_MEM_adb_data_t"},
    {ADB_MEM_adb_tree_t, "ADB_MEM_adb_tree_t"},
    {ADB_MEM_MAX, "ADB_MEM_MAX"},
    {0, ""},  // sentinel: searches stop here
};
static_assert(sizeof(kMemTypeNames) / sizeof(kMemTypeNames[0]) == ADB_MEM_MAX + 2, "one name per type");

/* (size + 8) & ~3 in 32 bits, or false when it would overflow. */
inline bool padded_size(uint32_t size, uint32_t *out)
{
    if (size > UINT32_MAX - 8)
        return false;
    *out = static_cast<uint32_t>(adb::padded_block(size));
    return true;
}

/* Looks one tracker symbol up in the default scope. */
template <class Fn>
bool bind(Fn *slot, const char *symbol)
{
    void *p = dlsym(RTLD_DEFAULT, symbol);
    *slot = reinterpret_cast<Fn>(p);
    return p != nullptr;
}

__attribute__((constructor)) void adb_mem_load_init()
{
    if (!adb_mem_init_done)
        adb_mem_init();
}

}  // namespace

extern "C" {

ADB_EXPORT void mtrack_init(const char *module_name, uint32_t module_id, const char **type_names,
                            uint32_t num_names) noexcept
{
    if (!bind(&mtrack_init_fn, "mtrack_int_init"))
        return;
    mtrack_init_fn(module_name, module_id, type_names, num_names);
    if (!bind(&mtrack_uninit_fn, "mtrack_int_uninit") || !bind(&mtrack_alloc_fn, "mtrack_int_alloc") ||
        !bind(&mtrack_realloc_fn, "mtrack_int_realloc") || !bind(&mtrack_free_fn, "mtrack_int_free") ||
        !bind(&mtrack_ignr_alloc_abrt_fn, "mtrack_int_ignore_alloc_abort") ||
        !bind(&mtrack_print_stats_fn, "mtrack_int_print_stats") ||
        !bind(&mtrack_print_stats_uuid_fn, "mtrack_int_print_stats_uuid") ||
        !bind(&mtrack_cli_print_stats_uuid_fn, "mtrack_int_cli_dump_memstats"))
        return;
    use_mtrack = 1;
}

ADB_EXPORT void *mtrack_alloc(uint32_t module_id, uint32_t mem_type, uint32_t size) noexcept
{
    uint32_t padded;
    if (!padded_size(size, &padded))
        return nullptr;
    if (use_mtrack)
        return mtrack_alloc_fn(module_id, mem_type, padded, 0);
    return malloc(padded);
}

ADB_EXPORT void *mtrack_realloc(void *block, uint32_t size) noexcept
{
    uint32_t padded;
    if (!padded_size(size, &padded))
        return nullptr;
    if (use_mtrack)
        return mtrack_realloc_fn(block, padded, 0);
    return realloc(block, padded);
}

ADB_EXPORT void mtrack_free(void *block) noexcept
{
    if (use_mtrack)
        mtrack_free_fn(block, 0);
    else
        free(block);
}

ADB_EXPORT void mtrack_uninit(uint32_t arg) noexcept
{
    if (use_mtrack)
        mtrack_uninit_fn(arg);
}

ADB_EXPORT void mtrack_ignore_alloc_abort(uint32_t arg) noexcept
{
    if (use_mtrack)
        mtrack_ignr_alloc_abrt_fn(arg);
}

ADB_EXPORT void mtrack_print_stats(uint32_t a, uint32_t b) noexcept
{
    if (use_mtrack)
        mtrack_print_stats_fn(a, b);
}

ADB_EXPORT void mtrack_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c) noexcept
{
    if (use_mtrack)
        mtrack_print_stats_uuid_fn(a, b, c);
}

ADB_EXPORT void mtrack_cli_print_stats_uuid(uint32_t a, uint32_t uuid, uint32_t c) noexcept
{
    if (use_mtrack)
        mtrack_cli_print_stats_uuid_fn(a, uuid, c, 0);
}

ADB_EXPORT void mtrack_cli_print_stats(uint32_t a, uint32_t c) noexcept
{
    if (use_mtrack)
        mtrack_cli_print_stats_uuid_fn(a, 0, c, 0);
}

ADB_EXPORT const char *__adb_mem_type_t_find(uint32_t value) noexcept
{
    for (const mem_type_name *p = kMemTypeNames; p->name[0]; p++)
        if (p->value == value)
            return p->name;
    return nullptr;
}

ADB_EXPORT adb_mem_type_t __adb_mem_type_t_str2enum(const char *name) noexcept
{
    if (!name)
        return ADB_MEM_NONE;
    for (const mem_type_name *p = kMemTypeNames; p->name[0]; p++)
        if (strcasecmp(p->name, name) == 0)
            return static_cast<adb_mem_type_t>(p->value);
    return ADB_MEM_NONE;
}

ADB_EXPORT void adb_mem_init(void) noexcept
{
    // The names of ADB_MEM_NONE .. ADB_MEM_adb_tree_t: every type below ADB_MEM_MAX.
    const char *names[ADB_MEM_MAX];

    adb_dbg_file = stdout;
    for (uint32_t v = 0; v < ADB_MEM_MAX; v++)
        names[v] = __adb_mem_type_t_find(v);
    mtrack_init(kModuleName, ADB_MTRACK_MODULE_ID, names, ADB_MEM_MAX);
    adb_mem_init_done = 1;
}

}  // extern "C"

/* ---- The error report ---------------------------------------------------- */

/* History class and subtype of every report, the debug level at which a
 * report is also printed, and the size of the history text (longer messages
 * are cut to ADB_ERR_TEXT_MAX - 1). */
#define ADB_HIST_EVENT_CLASS 0x730000u
#define ADB_HIST_SUBTYPE 100u
#define ADB_DEBUG_LEVEL 100
#define ADB_ERR_TEXT_MAX 512

void adb_report_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (tolvar_hist_event_subtype_check(ADB_HIST_EVENT_CLASS, ADB_HIST_SUBTYPE) == 0) {
        struct {
            uint32_t subtype;
            char text[ADB_ERR_TEXT_MAX];
        } record;
        va_list hist_ap;
        va_copy(hist_ap, ap);
        record.subtype = ADB_HIST_SUBTYPE;
        vsnprintf(record.text, sizeof(record.text), fmt, hist_ap);
        va_end(hist_ap);
        tolvar_hist_event(ADB_HIST_EVENT_CLASS, static_cast<uint32_t>(strlen(record.text) + 5), &record);
    }
    if (tolvar_chk_int(ADB_DEBUG_LEVEL, 0, 0, 1)) {
        char line[2 * ADB_ERR_TEXT_MAX];
        vsnprintf(line, sizeof(line), fmt, ap);
        murvel(1, &tolvar_dbg_modname, 0, "%s", line);
    }
    va_end(ap);
}

void *adb::zalloc_failed(uint64_t size, const char *file, int line)
{
    adb_report_error("Malloc Failure in %s[%d] for size %d\n", file, line, static_cast<int>(size));
    return nullptr;
}

void adb::tree_insert_failed(const char *fn, const char *file, int line)
{
    adb_report_error("Malloc Failure in %s[%d] for size %d\n", file, line, 0);
    adb_report_error("%s: no memory\n", fn);
}
