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
 * 4. No thread holds hist_lock across fork(): the fork handlers take it
 *    before and release it after, in the parent and in the child, so a
 *    child forked while another thread records starts with it free.
 * 5. A debug line leaves with write() on descriptor 2, no stdio (whose
 *    locks another thread may hold at fork), and with SIGPIPE held off: a
 *    reader that has gone costs the line, never the process.
 */
#include "tolvar.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

/* fork() handlers of hist_lock (invariant 4). The child's only thread is
 * the one that forked and took the lock, so it releases it as the parent
 * does. */
static void hist_lock_before_fork(void)
{
    pthread_mutex_lock(&hist_lock);
}

static void hist_unlock_after_fork(void)
{
    pthread_mutex_unlock(&hist_lock);
}

__attribute__((constructor)) static void register_fork_handlers(void)
{
    pthread_atfork(hist_lock_before_fork, hist_unlock_after_fork, hist_unlock_after_fork);
}

/* Print threshold from TOLVAR_DEBUG, read once by the first caller (a child
 * forked while another thread reads it reads it again: pthread_once starts
 * over after fork). */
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

/* Writes len bytes to stderr's descriptor with SIGPIPE blocked in this
 * thread. When the write broke a pipe, the signal it left pending is taken
 * off, unless one was pending already (the host's own, left alone); then the
 * thread's mask is put back. The disposition is never touched. */
static void write_line(const char *s, size_t len)
{
    sigset_t pipe_set, old, pending;
    int host_blocks, was_pending = 0, broke = 0;

    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    host_blocks = sigismember(&old, SIGPIPE) == 1;
    if (host_blocks && sigpending(&pending) == 0)
        was_pending = sigismember(&pending, SIGPIPE) == 1;
    while (len) {
        ssize_t rc = write(STDERR_FILENO, s, len);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0) {
            broke = rc < 0 && errno == EPIPE;
            break;
        }
        s += rc;
        len -= (size_t)rc;
    }
    if (broke && !was_pending) {
        const struct timespec now = {0, 0};
        sigtimedwait(&pipe_set, NULL, &now);
    }
    if (!host_blocks)
        pthread_sigmask(SIG_SETMASK, &old, NULL);
}

TOLVAR_API void murvel(int level, const void *modname, int flags, const char *fmt, ...)
{
    const int saved_errno = errno; /* the host's, read after a failure it reports */
    va_list ap;
    const char *name = modname ? (const char *)modname : "";
    char line[TOLVAR_PRINT_MAX];
    size_t len = 0;
    int n;

    (void)level;
    (void)flags;
    /* The name and the text in one buffer, so they leave in one write. */
    if (*name) {
        n = snprintf(line, sizeof(line), "[%s] ", name);
        len = n < 0 ? 0 : (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
    }
    va_start(ap, fmt);
    n = vsnprintf(line + len, sizeof(line) - len, fmt, ap);
    va_end(ap);
    if (n > 0)
        len += (size_t)n < sizeof(line) - len ? (size_t)n : sizeof(line) - len - 1;
    write_line(line, len);
    errno = saved_errno;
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
