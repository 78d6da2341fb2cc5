/* host_tracker: the tracker entry points of a host program (see
 * host_tracker.h). */
#include "host_tracker.h"

#include <stdlib.h>

/* The library finds the entry points in the program's dynamic symbol
 * table, also where the rest of a program is built with hidden visibility. */
#define HOST_TRACKER_ENTRY __attribute__((visibility("default")))

/* Each block carries a header with its memory type and size, so a release
 * can be accounted without a table. 16 bytes keep malloc's alignment. */
#define TRACK_MAGIC 0x6d74726bu
typedef struct track_header {
    uint32_t magic;
    uint32_t mem_type;
    uint32_t size;
    uint32_t pad;
} track_header;

/* Zero-initialised: the library calls in from its load-time set-up, before
 * main and before any of the program's own initialisation could run. */
static struct {
    const char *module_name;
    const char *names[ADB_MEM_MAX + 1]; /* what mtrack_int_init was given */
    uint32_t num_names;
    host_tracker_count counts[ADB_MEM_MAX + 1];
} tracker;

HOST_TRACKER_ENTRY void mtrack_int_init(const char *module_name, uint32_t module_id, const char **type_names,
                                        uint32_t num_names)
{
    uint32_t i;

    (void)module_id;
    tracker.module_name = module_name;
    /* The array is the library's, the strings are constant: keep the strings. */
    for (i = 0; i < num_names && i <= ADB_MEM_MAX; i++)
        tracker.names[i] = type_names[i];
    tracker.num_names = i;
}

HOST_TRACKER_ENTRY void mtrack_int_uninit(uint32_t arg) { (void)arg; }

HOST_TRACKER_ENTRY void *mtrack_int_alloc(uint32_t module_id, uint32_t mem_type, uint32_t size, uint32_t zero)
{
    track_header *h = malloc(sizeof *h + size);
    host_tracker_count *c;

    (void)module_id;
    (void)zero;
    if (h == NULL)
        return NULL;
    h->magic = TRACK_MAGIC;
    h->mem_type = mem_type <= ADB_MEM_MAX ? mem_type : ADB_MEM_NONE;
    h->size = size;
    c = &tracker.counts[h->mem_type];
    c->blocks++;
    c->bytes += size;
    c->allocs++;
    return h + 1;
}

/* The header of a block of mtrack_int_alloc; anything else is a fault of
 * the caller's, which stops the program. */
static track_header *header_of(void *block)
{
    track_header *h = (track_header *)block - 1;
    if (h->magic != TRACK_MAGIC)
        abort(); /* not ours, or released twice */
    return h;
}

HOST_TRACKER_ENTRY void mtrack_int_free(void *block, uint32_t zero)
{
    track_header *h;
    host_tracker_count *c;

    (void)zero;
    if (block == NULL)
        return;
    h = header_of(block);
    h->magic = 0;
    c = &tracker.counts[h->mem_type];
    c->blocks--;
    c->bytes -= h->size;
    c->frees++;
    free(h);
}

HOST_TRACKER_ENTRY void *mtrack_int_realloc(void *block, uint32_t size, uint32_t zero)
{
    track_header *h, *n;

    if (block == NULL)
        return mtrack_int_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_NONE, size, zero);
    h = header_of(block);
    n = realloc(h, sizeof *n + size);
    if (n == NULL)
        return NULL;
    tracker.counts[n->mem_type].bytes = tracker.counts[n->mem_type].bytes - n->size + size;
    n->size = size;
    return n + 1;
}

HOST_TRACKER_ENTRY void mtrack_int_ignore_alloc_abort(uint32_t arg) { (void)arg; }
HOST_TRACKER_ENTRY void mtrack_int_print_stats(uint32_t a, uint32_t b)
{
    (void)a;
    (void)b;
}
HOST_TRACKER_ENTRY void mtrack_int_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c)
{
    (void)a;
    (void)b;
    (void)c;
}
HOST_TRACKER_ENTRY void mtrack_int_cli_dump_memstats(uint32_t a, uint32_t uuid, uint32_t c, uint32_t zero)
{
    (void)a;
    (void)uuid;
    (void)c;
    (void)zero;
}

const host_tracker_count *host_tracker_count_of(uint32_t mem_type)
{
    return mem_type <= ADB_MEM_MAX ? &tracker.counts[mem_type] : NULL;
}

const char *host_tracker_module(void) { return tracker.module_name; }

uint32_t host_tracker_num_types(void) { return tracker.num_names; }

const char *host_tracker_type_name(uint32_t mem_type)
{
    return mem_type < tracker.num_names ? tracker.names[mem_type] : NULL;
}

long host_tracker_print(FILE *out, const char *when)
{
    long total_blocks = 0;
    unsigned long total_bytes = 0;
    uint32_t t;

    fprintf(out, "\nMemory in use by \"%s\" %s:\n", tracker.module_name ? tracker.module_name : "(not bound)", when);
    for (t = 0; t < tracker.num_names; t++) {
        const host_tracker_count *c = &tracker.counts[t];
        if (c->blocks == 0)
            continue;
        fprintf(out, "  %-26s %5ld blocks %8lu bytes\n", tracker.names[t], c->blocks, c->bytes);
        total_blocks += c->blocks;
        total_bytes += c->bytes;
    }
    fprintf(out, "  %-26s %5ld blocks %8lu bytes\n", "total", total_blocks, total_bytes);
    return total_blocks;
}
