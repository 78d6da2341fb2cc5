/* Diagnostics platform layer: event history ring and debug print.
 *
 * Invariants:
 * 1. The ring holds at most TOLVAR_HIST_DEPTH records; `hist_head` is the
 *    slot of the oldest, `hist_used` the number held.
 * 2. A held record keeps min(len, TOLVAR_HIST_RECORD_MAX) bytes and is
 *    always followed by a NUL in its slot, so text records stay terminated
 *    even when cut.
 * Not thread safe: each process's diagnostics run on one thread at a time.
 */
#include "tolvar.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TOLVAR_API __attribute__((visibility("default")))

TOLVAR_API char tolvar_dbg_modname[32];

struct hist_slot {
    uint32_t event_class;
    uint32_t len;
    unsigned char bytes[TOLVAR_HIST_RECORD_MAX + 1];
};

static struct hist_slot hist[TOLVAR_HIST_DEPTH];
static uint32_t hist_head;
static uint32_t hist_used;

/* Print threshold from TOLVAR_DEBUG; -1 until read. */
static long print_level = -1;

static long debug_level(void)
{
    if (print_level < 0) {
        const char *v = getenv("TOLVAR_DEBUG");
        if (!v || !*v)
            print_level = 0;
        else if (strcmp(v, "all") == 0)
            print_level = 0x7fffffff;
        else {
            long n = strtol(v, NULL, 0);
            print_level = n > 0 ? n : 0;
        }
    }
    return print_level;
}

TOLVAR_API int tolvar_hist_event_subtype_check(uint32_t event_class, uint32_t subtype)
{
    (void)event_class;
    (void)subtype;
    return 0;
}

TOLVAR_API void tolvar_hist_event(uint32_t event_class, uint32_t len, const void *record)
{
    struct hist_slot *s;

    if (!record)
        return;
    if (hist_used < TOLVAR_HIST_DEPTH) {
        s = &hist[(hist_head + hist_used) % TOLVAR_HIST_DEPTH];
        hist_used++;
    } else {
        s = &hist[hist_head];
        hist_head = (hist_head + 1) % TOLVAR_HIST_DEPTH;
    }
    s->event_class = event_class;
    s->len = len < TOLVAR_HIST_RECORD_MAX ? len : TOLVAR_HIST_RECORD_MAX;
    memcpy(s->bytes, record, s->len);
    s->bytes[s->len] = 0;
}

TOLVAR_API int tolvar_chk_int(uint32_t level, uint32_t a, uint32_t b, uint32_t c)
{
    (void)a;
    (void)b;
    (void)c;
    return debug_level() > 0 && (long)level <= debug_level();
}

TOLVAR_API void murvel(int level, const void *modname, int flags, const char *fmt, ...)
{
    va_list ap;
    const char *name = modname ? (const char *)modname : "";

    (void)level;
    (void)flags;
    if (*name)
        fprintf(stderr, "[%s] ", name);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

TOLVAR_API uint32_t tolvar_hist_count(void)
{
    return hist_used;
}

TOLVAR_API const void *tolvar_hist_record(uint32_t i, uint32_t *event_class, uint32_t *len)
{
    const struct hist_slot *s;

    if (i >= hist_used)
        return NULL;
    s = &hist[(hist_head + i) % TOLVAR_HIST_DEPTH];
    if (event_class)
        *event_class = s->event_class;
    if (len)
        *len = s->len;
    return s->bytes;
}

TOLVAR_API void tolvar_hist_clear(void)
{
    hist_head = 0;
    hist_used = 0;
}
