/* Diagnostics platform: a bounded event history and debug printing.
 *
 * Components record events into the history (tolvar_hist_event) and print
 * debug lines (murvel) when printing is on for their level. This layer keeps
 * the most recent TOLVAR_HIST_DEPTH events in memory and prints on stderr.
 *
 * Printing is off unless the environment variable TOLVAR_DEBUG is set to a
 * level at or above the one asked for (TOLVAR_DEBUG=100 prints level 100 and
 * below; TOLVAR_DEBUG=all prints everything). It is read once, on first use.
 *
 * Every operation may be called from any thread: the history is changed and
 * read under one lock, so concurrent events are kept whole and each thread's
 * in the order it recorded them, and one debug line is printed in one piece.
 * A process that forks while its threads record or print leaves the child a
 * free lock: the child's own events and lines go through at once.
 */
#ifndef TOLVAR_H
#define TOLVAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVAR_HIST_DEPTH 1024      /* events kept; older ones are dropped */
#define TOLVAR_HIST_RECORD_MAX 520  /* bytes of one record kept, the rest is cut */
#define TOLVAR_PRINT_MAX 2048       /* bytes of one debug line with its name and NUL */

/* Name shown at the head of each debug line; empty by default. */
extern char tolvar_dbg_modname[32];

/* 0 when events of this class and subtype are to be recorded. */
int tolvar_hist_event_subtype_check(uint32_t event_class, uint32_t subtype);

/* Records one event: len bytes of record, copied. */
void tolvar_hist_event(uint32_t event_class, uint32_t len, const void *record);

/* Nonzero when debug lines of this level are to be printed. The three
 * further arguments select a sub-facility; this layer ignores them. */
int tolvar_chk_int(uint32_t level, uint32_t a, uint32_t b, uint32_t c);

/* Prints one debug line on stderr, printf-style, headed by the module name
 * that modname points to: at most TOLVAR_PRINT_MAX - 1 bytes, the rest cut,
 * formatted first and written in one piece with write() on descriptor 2 (not
 * through stdio). Safe in a child forked while other threads print, and a
 * reader that has gone raises no SIGPIPE in the host (its signal mask,
 * disposition and errno are left as found). */
void murvel(int level, const void *modname, int flags, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Reading the history back, oldest first (tools and tests). Each call is
 * consistent on its own; while other threads record events the history moves
 * on between calls (once it is full, each event drops the oldest and the
 * indices shift), so read it back when they are done. */
uint32_t tolvar_hist_count(void);
/* Record i (0 = oldest held): its class and length, and its bytes inside the
 * history, not a copy: they stay as they are until that slot is reused, by a
 * clear and a later event or by TOLVAR_HIST_DEPTH - i later events, so they
 * must not be read while other threads may get that far. NULL past the end. */
const void *tolvar_hist_record(uint32_t i, uint32_t *event_class, uint32_t *len);
void tolvar_hist_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVAR_H */
