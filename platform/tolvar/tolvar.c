/* Diagnostics platform layer: event history ring and debug print.
 *
 * Invariants:
 * 1. The ring holds at most TOLVAR_HIST_DEPTH records; `hist_head` is the
 *    slot of the oldest, `hist_used` the number held.
 * 2. A held record keeps min(len, TOLVAR_HIST_RECORD_MAX) bytes and is
 *    always followed by a NUL in its slot, so text records stay terminated
 *    even when cut.
 * 3. The ring is changed and read only under hist_lock, so reports from any
 *    number of threads land whole, each thread's in the order it made them.
 *    The lock and the print level are static: nothing is allocated, and
 *    nothing is kept per thread, so a thread that exits leaves its events.
 */
#include "tolvar.h"

#include <pthread.h>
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

static pthread_mutex_t hist_lock = PTHREAD_MUTEX_INITIALIZER;
static struct hist_slot hist[TOLVAR_HIST_DEPTH];
static uint32_t hist_head;
static uint32_t hist_used;

/* Print threshold from TOLVAR_DEBUG, read once by the first caller. */
static pthread_once_t print_level_once = PTHREAD_ONCE_INIT;
static long print_level;

static void read_print_level(void)
{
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

static long debug_level(void)
{
    pthread_once(&print_level_once, read_print_level);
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
    pthread_mutex_lock(&hist_lock);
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
    pthread_mutex_unlock(&hist_lock);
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
    flockfile(stderr); /* the name and the text stay together */
    if (*name)
        fprintf(stderr, "[%s] ", name);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    funlockfile(stderr);
}

TOLVAR_API uint32_t tolvar_hist_count(void)
{
    uint32_t n;

    pthread_mutex_lock(&hist_lock);
    n = hist_used;
    pthread_mutex_unlock(&hist_lock);
    return n;
}

TOLVAR_API const void *tolvar_hist_record(uint32_t i, uint32_t *event_class, uint32_t *len)
{
    const struct hist_slot *s = NULL;

    pthread_mutex_lock(&hist_lock);
    if (i < hist_used) {
        s = &hist[(hist_head + i) % TOLVAR_HIST_DEPTH];
        if (event_class)
            *event_class = s->event_class;
        if (len)
            *len = s->len;
    }
    pthread_mutex_unlock(&hist_lock);
    return s ? s->bytes : NULL;
}

TOLVAR_API void tolvar_hist_clear(void)
{
    pthread_mutex_lock(&hist_lock);
    hist_head = 0;
    hist_used = 0;
    pthread_mutex_unlock(&hist_lock);
}
