/* host_tracker: a memory tracker for a host program of dodude_zu.so.
 *
 * Linking host_tracker.c into a program gives it the nine mtrack_int_*
 * entry points the library looks up in the process when it is loaded (the
 * program must export them: link it with -rdynamic, or CMake's
 * ENABLE_EXPORTS). Every block the library allocates then passes through
 * here and is counted under its memory type: the blocks and bytes in use,
 * and how many were handed out and given back since the program started.
 * The blocks themselves come from malloc, behind a small header that keeps
 * their type and size for the release.
 *
 * C99, no dependency but the library's header; not thread-safe (like the
 * library, it expects one thread at a time).
 */
#ifndef HOST_TRACKER_H
#define HOST_TRACKER_H

#include <adb.h>

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the tracker counted under one memory type. */
typedef struct host_tracker_count {
    long blocks;          /* blocks in use */
    unsigned long bytes;  /* bytes asked for by the blocks in use */
    unsigned long allocs; /* blocks handed out since the start */
    unsigned long frees;  /* blocks given back since the start */
} host_tracker_count;

/* The counts of a memory type (ADB_MEM_NONE to ADB_MEM_MAX; a type the
 * library did not name is counted under ADB_MEM_NONE), or NULL past them. */
const host_tracker_count *host_tracker_count_of(uint32_t mem_type);
/* The module name the library bound the tracker with, or NULL before. */
const char *host_tracker_module(void);
/* The number of memory-type names the library gave, and each name (NULL
 * for one it did not give). */
uint32_t host_tracker_num_types(void);
const char *host_tracker_type_name(uint32_t mem_type);

/* Prints to out, under "Memory in use by "<module>" <when>:", one line per
 * memory type with blocks in use and a total line; returns the total number
 * of blocks in use. */
long host_tracker_print(FILE *out, const char *when);

#ifdef __cplusplus
}
#endif

#endif /* HOST_TRACKER_H */
