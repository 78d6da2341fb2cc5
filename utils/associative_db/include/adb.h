/* Associative database: an in-memory store of typed entries keyed by opaque
 * byte strings, with two-way associations between entries of different types.
 *
 * Conventions of this interface:
 * - Statuses: functions that can fail return one of the ADB_OK/ADB_ERR_*
 *   codes below; counting queries return 0 and pointer results NULL instead.
 *   Every failure is reported once, where it is found, to the platform's
 *   diagnostics (event history and debug print) before it is returned.
 * - Memory: a failed allocation, of the library's own blocks or of a block
 *   the tree layer needs for an insert, is reported ("Malloc Failure in
 *   <file>[<line>] for size <n>", n 0 for the tree layer's, which names no
 *   size, then "<function>: no memory") and returned as ADB_ERR_NOMEM (or a
 *   NULL result) with the database as it was; nothing here aborts. GLib
 *   does: when a hash index cannot get memory as it is made or resized
 *   (grows on an insertion, shrinks on a removal), GLib ends the process.
 * - Out-parameters: operations that create something clear them first;
 *   lookups leave them untouched when nothing is found.
 * - Key pointers handed out by queries, iteration and key lists are not
 *   copies: they point into entries and stay valid only while those entries
 *   exist. Data pointers are the caller's: stored and handed back, never read
 *   or released.
 * - Results the library allocates for the caller are the caller's to release
 *   with the function named at each one.
 * - Threads: nothing here locks. Threads may work at once on databases of
 *   their own; all operations on one database must be serialised by the
 *   caller. Kept per thread: adb_print_key's buffer, where every report that
 *   names a key renders it (so a report carries its own thread's key), and
 *   the SIGPIPE guard of the debug output. Shared between databases, and so
 *   to be used by one thread at a time, is the rest of the library's static
 *   state:
 *   - the line buffers of the dumps and tables (dashed separators, rows,
 *     headings): adb_dump_db, adb_dump_adb_type, adb_dump_sub_cont,
 *     adb_print_ast_list, adb_print_all_ast_for_type, adb_print_ast,
 *     adb_print_all_ast, adb_print_all_ast_headings_fm_type and
 *     adb_sub_cont_print_all_ast; adb_dump_key, adb_print_one_entry and
 *     adb_dump_dot use none;
 *   - the globals that adb_mem_init and mtrack_init set: the loader runs them
 *     once, before the library can be used; a later call races with every
 *     allocation.
 *   The diagnostics layer takes reports from any thread, and a child forked
 *   while other threads report can report at once. Callbacks run on the
 *   thread that calls: a key renderer that keeps its text in one static
 *   buffer makes the reports that name keys shared state again.
 *
 * Layout: statuses and constants, memory accounting, the records, then the
 * public operations (database, keyed operations, queries, ordered walk,
 * associations, arrays, dumps and tables, then update, association counts,
 * check and statistics). The building blocks those are made of are in
 * adb_blocks.h, which this header includes at its end: exported too, for
 * hosts that work on one sub-container or entry, but they check few of
 * their arguments.
 */
#ifndef ADB_H
#define ADB_H

#include <stdint.h>
#include <stdio.h>

/* ---- Version ------------------------------------------------------------ */

/* The library's version, the same as the build's project version (checked
 * when the build is configured). ADB_VERSION is one number for #if tests:
 * major * 10000 + minor * 100 + patch (1.2.3 is 10203). */
#define ADB_VERSION_MAJOR 1
#define ADB_VERSION_MINOR 1
#define ADB_VERSION_PATCH 0
#define ADB_VERSION (ADB_VERSION_MAJOR * 10000 + ADB_VERSION_MINOR * 100 + ADB_VERSION_PATCH)

#ifdef __cplusplus
#define ADB_NOTHROW noexcept
extern "C" {
#else
#define ADB_NOTHROW
#endif

#define ADB_EXPORT __attribute__((visibility("default")))

struct _GHashTable; /* GLib's GHashTable */
struct avl_tree;    /* the platform's AVL tree (avl.h) */

/* ---- Statuses ----------------------------------------------------------- */

#define ADB_OK 0
#define ADB_ERR_NOMEM 1        /* an allocation failed; nothing changed */
#define ADB_ERR_INVALID 52     /* bad argument, unknown type, key refused, bad direction */
#define ADB_ERR_NOT_FOUND 53   /* key or entry not found, end of an iteration */
#define ADB_ERR_EXISTS 54      /* a real entry with other data holds the key */
#define ADB_ERR_EXISTS_SAME 55 /* a real entry with the same data holds the key */

/* Index flags of a type descriptor: at least one must be set. */
#define ADB_HASHTABLE 1
#define ADB_TREE 2

/* Directions of association queries. */
#define ADB_AST_BACKWARD 1 /* the entries that associate to a key */
#define ADB_AST_FORWARD 2  /* the entries a key associates to */

/* Width the library asks every rendering callback for. */
#define ADB_PRINT_WIDTH 30
/* Longest key text adb_print_key keeps. */
#define ADB_PRINT_LINE_MAX 80

/* ---- Memory accounting ------------------------------------------------- */

/* Every block the library allocates goes through mtrack_alloc under this
 * module id and one memory type; so must text a rendering callback hands
 * over for release. A host that exports the nine tracker entry points
 * (mtrack_int_init ... mtrack_int_cli_dump_memstats, for instance by linking
 * with -rdynamic) has them bound when the library is loaded and sees every
 * block; otherwise the wrappers use malloc and free. */
#define ADB_MTRACK_MODULE_ID 175

/* Memory types under which the library's blocks are accounted. */
typedef enum adb_mem_type_t {
    ADB_MEM_NONE = 0,            /* not used by the library's records */
    ADB_MEM_adb_key_type_t = 1,  /* type-id arrays, the type list of adb_get_all_types */
    ADB_MEM_adb_key_lists_t = 2, /* key-list blocks */
    ADB_MEM_adb_arrays_t = 3,    /* whole-database array sets */
    ADB_MEM_adb_array_t = 4,     /* chunk tables */
    ADB_MEM_adb_key_val_t = 5,   /* an entry's key copy */
    ADB_MEM_void = 6,            /* not used */
    ADB_MEM_adb_ast_data_t = 7,  /* association records */
    ADB_MEM_adb_key_list_t = 8,  /* key-list nodes */
    ADB_MEM_adb_key_delm_t = 9,  /* table columns while a table is printed */
    ADB_MEM_adb_key_n_val_t = 10,/* array elements */
    ADB_MEM_adb_t = 11,          /* the database block */
    ADB_MEM_adb_data_t = 12,     /* entries */
    ADB_MEM_adb_tree_t = 13,     /* an entry's arrays of association trees */
    ADB_MEM_MAX = 14
} adb_mem_type_t;

/* The host tracker's entry points, bound at load time when the host process
 * exports all nine (mtrack_int_init ... mtrack_int_cli_dump_memstats). */
typedef void (*mtrack_init_fn_t)(const char *module_name, uint32_t module_id,
                                 const char **type_names, uint32_t num_names);
typedef void (*mtrack_uninit_fn_t)(uint32_t arg);
typedef void *(*mtrack_alloc_fn_t)(uint32_t module_id, uint32_t mem_type, uint32_t size, uint32_t zero);
typedef void *(*mtrack_realloc_fn_t)(void *block, uint32_t size, uint32_t zero);
typedef void (*mtrack_free_fn_t)(void *block, uint32_t zero);
typedef void (*mtrack_ignr_alloc_abrt_fn_t)(uint32_t arg);
typedef void (*mtrack_print_stats_fn_t)(uint32_t a, uint32_t b);
typedef void (*mtrack_print_stats_uuid_fn_t)(uint32_t a, uint32_t b, uint32_t c);
typedef void (*mtrack_cli_print_stats_uuid_fn_t)(uint32_t a, uint32_t uuid, uint32_t c, uint32_t zero);

/* 1 once all nine entry points were found; then every block goes to the tracker. */
ADB_EXPORT extern int use_mtrack;
ADB_EXPORT extern mtrack_init_fn_t mtrack_init_fn;
ADB_EXPORT extern mtrack_uninit_fn_t mtrack_uninit_fn;
ADB_EXPORT extern mtrack_alloc_fn_t mtrack_alloc_fn;
ADB_EXPORT extern mtrack_realloc_fn_t mtrack_realloc_fn;
ADB_EXPORT extern mtrack_free_fn_t mtrack_free_fn;
ADB_EXPORT extern mtrack_ignr_alloc_abrt_fn_t mtrack_ignr_alloc_abrt_fn;
ADB_EXPORT extern mtrack_print_stats_fn_t mtrack_print_stats_fn;
ADB_EXPORT extern mtrack_print_stats_uuid_fn_t mtrack_print_stats_uuid_fn;
ADB_EXPORT extern mtrack_cli_print_stats_uuid_fn_t mtrack_cli_print_stats_uuid_fn;
/* 1 once adb_mem_init has run (at load time). */
ADB_EXPORT extern int adb_mem_init_done;
/* The process's standard output, set by adb_mem_init for the host's use. */
ADB_EXPORT extern FILE *adb_dbg_file;

/* Looks the nine entry points up in the process, in the order above, calling
 * mtrack_int_init as soon as it is found; sets use_mtrack only when all nine
 * are there. Run once at load time by adb_mem_init. */
ADB_EXPORT void mtrack_init(const char *module_name, uint32_t module_id,
                            const char **type_names, uint32_t num_names) ADB_NOTHROW;
/* A block of at least size bytes (padded to (size + 8) & ~3), from the
 * tracker when bound, else from malloc; NULL on failure or when the padded
 * size does not fit 32 bits. Not zeroed. Release with mtrack_free. */
ADB_EXPORT void *mtrack_alloc(uint32_t module_id, uint32_t mem_type, uint32_t size) ADB_NOTHROW;
/* Resizes a block of mtrack_alloc to at least size bytes, padded the same
 * way, through the tracker or realloc: the block, possibly moved, or NULL
 * (the old block then stays as it was). The library never calls it. */
ADB_EXPORT void *mtrack_realloc(void *block, uint32_t size) ADB_NOTHROW;
/* Releases a block of mtrack_alloc or mtrack_realloc: to the tracker when
 * bound, else to free. */
ADB_EXPORT void mtrack_free(void *block) ADB_NOTHROW;
/* Pass-throughs to the tracker's entry points, arguments unchanged; they do
 * nothing while use_mtrack is 0. */
/* mtrack_int_uninit(arg). */
ADB_EXPORT void mtrack_uninit(uint32_t arg) ADB_NOTHROW;
/* mtrack_int_ignore_alloc_abort(arg). */
ADB_EXPORT void mtrack_ignore_alloc_abort(uint32_t arg) ADB_NOTHROW;
/* mtrack_int_print_stats(a, b). */
ADB_EXPORT void mtrack_print_stats(uint32_t a, uint32_t b) ADB_NOTHROW;
/* mtrack_int_print_stats_uuid(a, b, c). */
ADB_EXPORT void mtrack_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c) ADB_NOTHROW;
/* mtrack_int_cli_dump_memstats(a, uuid, c, 0). */
ADB_EXPORT void mtrack_cli_print_stats_uuid(uint32_t a, uint32_t uuid, uint32_t c) ADB_NOTHROW;
/* mtrack_int_cli_dump_memstats(a, 0, c, 0). */
ADB_EXPORT void mtrack_cli_print_stats(uint32_t a, uint32_t c) ADB_NOTHROW;

/* Name of a memory type ("ADB_MEM_adb_t"), or NULL for a value not in the table. */
ADB_EXPORT const char *__adb_mem_type_t_find(uint32_t value) ADB_NOTHROW;
/* Memory type of a name, ignoring letter case; ADB_MEM_NONE when unknown. */
ADB_EXPORT adb_mem_type_t __adb_mem_type_t_str2enum(const char *name) ADB_NOTHROW;
/* The load-time set-up: points adb_dbg_file at stdout and binds the tracker
 * with the library's name, module id and memory-type names. Runs once when
 * the library is loaded (or at its first allocation). */
ADB_EXPORT void adb_mem_init(void) ADB_NOTHROW;

/* ---- Keys, type descriptors and the database ---------------------------- */

/* Names a key: its type, its length and its bytes (the caller's). */
typedef struct adb_key_val_t {
    uint32_t type;    /* type id */
    uint32_t key_len; /* number of key bytes */
    const void *key;  /* the key bytes */
} adb_key_val_t;

/* One node of a key list: association query results and rendering input. */
typedef struct adb_key_list_t {
    struct adb_key_list_t *next; /* next node or NULL */
    const void *key;             /* key bytes (inside an entry; not a copy) */
    void *user_data;             /* that entry's data when the list was built */
} adb_key_list_t;

typedef uint32_t (*adb_hash_fn_t)(const void *key);                  /* GHashFunc */
typedef int (*adb_equal_fn_t)(const void *key_a, const void *key_b); /* GEqualFunc */
typedef int (*adb_comp_fn_t)(const void *key_a, const void *key_b);
/* Renders a key list: returns text with the keys separated by characters of
 * the set stored in *delim; *free_delim / *free_str nonzero when the library
 * must release those with mtrack_free. NULL when it cannot render. */
typedef char *(*adb_key_list_to_str_fn_t)(adb_key_list_t *keys, uint32_t max_len,
                                          char **delim, int *free_delim, int *free_str);
typedef char *(*adb_data_to_str_fn_t)(void *user_data, int *free_str);
typedef char *(*adb_type_to_str_fn_t)(uint32_t type, uint32_t max_len, int *free_str);
/* Nonzero when the key value is acceptable for the type. */
typedef int (*adb_key_is_valid_fn_t)(const adb_key_val_t *key);

/* A node of a descriptor's list of types its entries may associate to. */
typedef struct adb_ast_type_node_t {
    struct adb_ast_type_node_t *next; /* next node or NULL */
    uint32_t type;                    /* an associated type id */
} adb_ast_type_node_t;

/* Describes one entry type; read only during adb_new.
 * hash_func NULL takes the default hash of key_len: for key_len 1, 2 or 4 the
 * key read as an unsigned integer; for any other key_len its first byte only,
 * so the hash table has at most 256 distinct hashes. With 50 000 random
 * 3-byte keys that made loading 31 times and finding 42 times slower than a
 * hash over every byte (3180 / 1223 ns against 103 / 29 ns per key, x86-64).
 * Such a type needs a hash of its own, e.g. FNV-1a over its key_len bytes:
 *     uint32_t h = 2166136261u;
 *     for (i = 0; i < key_len; i++) h = (h ^ p[i]) * 16777619u;  */
typedef struct adb_key_type_t {
    uint32_t type;                               /* type id */
    uint32_t key_len;                            /* key length, not 0; picks the default hash */
    adb_hash_fn_t hash_func;                     /* NULL: default (above); 1 byte unless key_len is 1, 2, 4 */
    adb_equal_fn_t equal_func;                   /* required with ADB_HASHTABLE */
    adb_comp_fn_t comp_func;                     /* required: orders trees and associations */
    adb_ast_type_node_t *ast_list;               /* types to associate to, or NULL */
    uint32_t flags;                              /* ADB_HASHTABLE and/or ADB_TREE */
    adb_key_list_to_str_fn_t key_list_to_str_fn; /* optional */
    adb_data_to_str_fn_t data_to_str_fn;         /* optional */
    adb_type_to_str_fn_t type_to_str_fn;         /* optional */
    adb_key_is_valid_fn_t key_is_valid_fn;       /* required */
} adb_key_type_t;

/* The entries of one type, their indexes and association table. */
typedef struct adb_sub_cont_t {
    uint32_t type;                               /* type id */
    uint32_t key_len;                            /* key length of the type */
    uint32_t real_count;                         /* real entries held */
    uint32_t num_fwd_types;                      /* used slots of fwd_types */
    uint32_t *fwd_types;                         /* types this type associates to */
    uint32_t num_bwd_types;                      /* used slots of bwd_types */
    uint32_t *bwd_types;                         /* types that associate to this type */
    adb_comp_fn_t comp_func;                     /* orders keys */
    adb_equal_fn_t equal_func;                   /* set with a hash table only */
    uint32_t flags;                              /* index flags */
    struct _GHashTable *hash_table;              /* key copy -> entry, or NULL */
    struct avl_tree *tree;                       /* entries in key order, or NULL */
    adb_key_list_to_str_fn_t key_list_to_str_fn;
    adb_data_to_str_fn_t data_to_str_fn;
    adb_type_to_str_fn_t type_to_str_fn;
    adb_key_is_valid_fn_t key_is_valid_fn;
} adb_sub_cont_t;

/* A database: one sub-container per descriptor, in descriptor order. */
typedef struct adb_t {
    uint32_t num_types;         /* number of sub-containers */
    adb_sub_cont_t sub_cont[];  /* num_types of them */
} adb_t;

/* ---- Association key lists ---------------------------------------------- */

/* A block of key lists. all_types 1: one list per associated type of the key
 * in key_val (adb_get_association_all); 0: one list per queried key, all of
 * one associated type (adb_get_association). Release with
 * adb_destroy_key_lists. */
typedef struct adb_ast_list_t {
    adb_key_val_t key_val;   /* queried key (all_types 0) or just the type (1) */
    uint32_t ast_type;       /* the associated type listed */
    adb_key_list_t *key_list;/* ascending keys, or NULL */
} adb_ast_list_t;

typedef struct adb_key_lists_t {
    uint32_t all_types;      /* 1: per associated type; 0: per queried key */
    adb_key_val_t key_val;   /* the queried key when all_types is 1, else zero */
    uint32_t direction;      /* ADB_AST_* when all_types is 1, else 0 */
    uint32_t num_lists;      /* elements in lists */
    adb_ast_list_t lists[];
} adb_key_lists_t;

/* A caller-built counted list of key values. */
typedef struct adb_key_vals_t {
    uint32_t num_vals;       /* elements in vals */
    adb_key_val_t vals[];
} adb_key_vals_t;

/* ---- Array records ----------------------------------------------------- */

/* Export turns the real entries of a database into flat key-and-data arrays;
 * import stores such arrays in a database with the same types as real
 * entries. Dummy entries and associations are never exported. Exported keys
 * point into the exporting database's entries (not copies), so an array is
 * usable only while those entries exist unchanged; import copies the key
 * bytes, so the arrays may go once an import is done.
 *
 * A caller-built element must point at as many key bytes as the key_len of
 * the importing type: import reads exactly that many. (Keys this library
 * exported always hold them.) */

/* One exported entry. */
typedef struct adb_key_n_val_t {
    const void *key;  /* the key bytes: inside the entry on export; key_len bytes
                       * of the importing type in a caller-built element */
    void *user_data;  /* the entry's data, carried unchanged */
    uint32_t status;  /* 0 on export; each import writes the element's outcome */
} adb_key_n_val_t;

/* The real entries of one type, or one chunk of them. */
typedef struct adb_array_t {
    uint32_t type;          /* type id of the entries in elems */
    uint32_t num_elems;     /* valid elements at the start of elems */
    adb_key_n_val_t *elems; /* the elements, or NULL when there are none */
    uint32_t num_filled;    /* elements written by a whole copy; 0 in chunks */
} adb_array_t;

/* A whole database as arrays: record i is sub-container i, empty or not.
 * Release with adb_destroy_arrays. */
typedef struct adb_arrays_t {
    uint32_t num_arrays;   /* the database's num_types */
    adb_array_t arrays[];
} adb_arrays_t;

/* ======== Public operations =============================================== */

/* ---- The database ------------------------------------------------------- */

/* A new database for n types described by descs (n descriptors, read only
 * during the call: they may be released afterwards), or NULL (reported) when
 * n is 0, descs is NULL, a descriptor has key_len 0, lacks comp_func or
 * key_is_valid_fn, has neither index flag, has ADB_HASHTABLE without
 * equal_func, or memory ran out; nothing is left allocated then. Release
 * with adb_destroy. */
ADB_EXPORT adb_t *adb_new(uint32_t n, const adb_key_type_t *descs) ADB_NOTHROW;
/* Releases the database with every entry, key copy and association; the
 * caller's data pointers are not touched, and every key pointer handed out
 * from it becomes invalid. ADB_OK, or ADB_ERR_INVALID for NULL. */
ADB_EXPORT int adb_destroy(adb_t *db) ADB_NOTHROW;

/* ---- Keyed operations --------------------------------------------------- */

/* Stores user_data under key (its key bytes are copied): a new real entry,
 * or a dummy entry made real (its associations stay). ADB_OK.
 * ADB_ERR_EXISTS / ADB_ERR_EXISTS_SAME: a real entry already holds other /
 * the same data, which is left as it was.
 * ADB_ERR_INVALID: NULL db, key or key bytes, unknown type, key refused by
 * the type's key_is_valid_fn, or by its tree (see adb_cont_insert).
 * ADB_ERR_NOMEM (a block of the library's or one the tree layer needs for
 * the insert): nothing changed. */
ADB_EXPORT int adb_insert(adb_t *db, const adb_key_val_t *key, void *user_data) ADB_NOTHROW;
/* Removes key and hands its data back in *user_data_out (NULL for a dummy
 * entry). Its associations to other entries go; targets left as dummies
 * with nothing pointing at them are freed. back nonzero also removes the
 * associations other entries make to it, and the entry goes; with back 0 an
 * entry that others still point at stays as a dummy.
 * ADB_OK. ADB_ERR_NOT_FOUND: key not held, *user_data_out set to NULL, not
 * reported. ADB_ERR_INVALID: NULL db, key, key bytes or user_data_out, or
 * unknown type; nothing written. */
ADB_EXPORT int adb_remove(adb_t *db, const adb_key_val_t *key, void **user_data_out, int back) ADB_NOTHROW;
/* The data of a real entry in *user_data_out: ADB_OK.
 * ADB_ERR_NOT_FOUND: key absent or a dummy, not reported, *user_data_out
 * untouched. ADB_ERR_INVALID: NULL db, key, key bytes or user_data_out, or
 * unknown type. */
ADB_EXPORT int adb_find(const adb_t *db, const adb_key_val_t *key, void **user_data_out) ADB_NOTHROW;

/* ---- Queries ------------------------------------------------------------ */

/* Entries held in all types, dummies included; 0 for a NULL db (reported). */
ADB_EXPORT uint32_t adb_get_size(const adb_t *db) ADB_NOTHROW;
/* Real entries held in all types; 0 for a NULL db (reported). */
ADB_EXPORT uint32_t adb_get_real_size(const adb_t *db) ADB_NOTHROW;
/* Entries of one type, dummies included; 0 for a NULL db or an unknown type
 * (reported). */
ADB_EXPORT uint32_t adb_get_type_size(const adb_t *db, uint32_t type) ADB_NOTHROW;
/* Real entries of one type; 0 for a NULL db or an unknown type (reported). */
ADB_EXPORT uint32_t adb_get_real_type_size(const adb_t *db, uint32_t type) ADB_NOTHROW;
/* Number of types (the n of adb_new); 0 for a NULL db (reported). */
ADB_EXPORT uint32_t adb_num_types(const adb_t *db) ADB_NOTHROW;
/* The type ids in descriptor order: *types_out a copy of *num_types_out ids,
 * the caller's, released with mtrack_free. ADB_OK. ADB_ERR_INVALID: a NULL
 * argument. ADB_ERR_NOMEM. Outputs untouched on failure. */
ADB_EXPORT int adb_get_all_types(const adb_t *db, uint32_t *num_types_out, uint32_t **types_out) ADB_NOTHROW;
/* The data of the type's first real entry (hash order with a hash table,
 * else key order), its key in *key_val_out (type, key_len and a pointer into
 * the entry). No real entry: NULL with key_val_out->key NULL (reported). A
 * NULL argument or an unknown type: NULL, *key_val_out untouched (reported).
 * An entry holding NULL data also gives NULL: tell by key_val_out->key. */
ADB_EXPORT void *adb_first(const adb_t *db, uint32_t type, adb_key_val_t *key_val_out) ADB_NOTHROW;

/* ---- Ordered walk ------------------------------------------------------- */

/* Walk of a type with a tree index in key order, dummies included (with NULL
 * data). Each step stores a pointer to the entry's key bytes and its data.
 * ADB_OK. ADB_ERR_NOT_FOUND: no entry (left), both outputs NULL.
 * ADB_ERR_INVALID: unknown type or a type without a tree (both outputs NULL,
 * reported), or a NULL argument (outputs untouched).
 * The first step: the smallest key. */
ADB_EXPORT int adb_fwd_itr_get_first(const adb_t *db, uint32_t type, const void **key_out, void **data_out) ADB_NOTHROW;
/* The next step: the smallest key greater than prev_key, which need not be
 * held (a caller that removes the entry it stands on steps on from a copy of
 * its key: the key pointer went with the entry); statuses as
 * adb_fwd_itr_get_first, ADB_ERR_INVALID also for a NULL prev_key. */
ADB_EXPORT int adb_fwd_itr_get_next(const adb_t *db, uint32_t type, const void *prev_key, const void **key_out,
                                    void **data_out) ADB_NOTHROW;

/* ---- Associations ------------------------------------------------------- */

/* Associates the real entry key with every key of keys, in order, each of a
 * type listed in the ast_list of key's type; a missing target is created as
 * a dummy entry, and an association already there is kept (reported) as
 * success. ADB_OK (also for an empty keys).
 * ADB_ERR_NOT_FOUND: key not held, or only as a dummy.
 * ADB_ERR_INVALID: NULL db, key, key bytes or keys, or unknown type of key;
 * or at a key value: NULL key bytes, unknown type, a type key's type does
 * not associate to, key refused by its type's key_is_valid_fn, a missing
 * target refused by its type's tree (see adb_cont_insert), or an
 * association whose record an association tree calls equal to the record
 * of another peer (see adb_set_ast), reported as
 * "adb_set_ast: key %s refused by the association tree: it holds key %s"
 * (the refused peer's key, then the held one's) and then "adb_associate:
 * can't set association for key %s".
 * ADB_ERR_NOMEM (also when the tree layer cannot allocate for an insert).
 * A failure at a key value stops there: associations made for earlier key
 * values stay, and a target created for the failing one is not left. */
ADB_EXPORT int adb_associate(adb_t *db, const adb_key_val_t *key, const adb_key_vals_t *keys) ADB_NOTHROW;
/* Removes the associations key -> keys, in order; a key value that names no
 * association of key is passed over (reported when its type is not
 * associated). A target is the entry its type's index finds for the key
 * value; only an association with that entry is removed, never one with
 * another entry the type's comp_func calls equal. Targets left as dummies with nothing pointing at them are
 * freed, and so is key itself when it is such a dummy. ADB_OK.
 * ADB_ERR_NOT_FOUND: key not held (real or dummy).
 * ADB_ERR_INVALID: NULL db, key, key bytes or keys, unknown type of key, or
 * NULL key bytes in a key value, where it stops (earlier removals stay). */
ADB_EXPORT int adb_deassociate(adb_t *db, const adb_key_val_t *key, const adb_key_vals_t *keys) ADB_NOTHROW;
/* For each key of keys, the keys of type ast_type it associates to
 * (ADB_AST_FORWARD) or that associate to it (ADB_AST_BACKWARD): on ADB_OK
 * *lists_out is a new block (all_types 0) of keys->num_vals lists in the
 * order of keys, the caller's, released with adb_destroy_key_lists. A key
 * not held, of an unknown type, or whose type has no ast_type in that
 * direction gets an empty list (reported), not an error.
 * ADB_ERR_INVALID: NULL db, keys or lists_out, NULL key bytes in a key value,
 * or a bad direction (noticed at the first key value that is held).
 * ADB_ERR_NOMEM. On failure *lists_out is not written and nothing is left
 * allocated. */
ADB_EXPORT int adb_get_association(adb_t *db, uint32_t ast_type, const adb_key_vals_t *keys,
                                   adb_key_lists_t **lists_out, uint32_t direction) ADB_NOTHROW;
/* For key (real or dummy), one list per type associated in direction, in the
 * order of the type's association table: on ADB_OK *lists_out is a new block
 * (all_types 1), the caller's, released with adb_destroy_key_lists.
 * ADB_ERR_INVALID: NULL db, key, key bytes or lists_out (*lists_out
 * untouched), unknown type or bad direction (*lists_out NULL).
 * ADB_ERR_NOT_FOUND: key not held (*lists_out NULL). ADB_ERR_NOMEM
 * (*lists_out NULL, nothing left allocated). */
ADB_EXPORT int adb_get_association_all(adb_t *db, const adb_key_val_t *key, adb_key_lists_t **lists_out,
                                       uint32_t direction) ADB_NOTHROW;
/* Releases a block of key lists with every list in it; NULL is reported and
 * ignored. The keys and data the lists point at are not touched. */
ADB_EXPORT void adb_destroy_key_lists(adb_key_lists_t *lists) ADB_NOTHROW;
/* Releases a chain of key-list nodes from the first to the last; NULL is
 * nothing to do. */
ADB_EXPORT void adb_free_key_list(adb_key_list_t *list) ADB_NOTHROW;

/* ---- Arrays ------------------------------------------------------------- */

/* Chunks of chunk_size elements that the real entries of db need: per type
 * its real count divided by chunk_size, rounded up. 0 for a chunk_size of 0,
 * and for a NULL db (reported); UINT32_MAX when the sum does not fit 32
 * bits. */
ADB_EXPORT uint32_t adb_calc_num_chunks(const adb_t *db, uint32_t chunk_size) ADB_NOTHROW;
/* Exports every type of db, in database order, into a new set stored in
 * *arrays_out, the caller's, released with adb_destroy_arrays. ADB_OK.
 * ADB_ERR_INVALID: NULL argument, nothing stored.
 * ADB_ERR_NOMEM: either *arrays_out is NULL, or the set could not be
 * completed and is still handed out (records before the failing one
 * complete, that one with a count but no elems, later ones zero); it is then
 * fit only for adb_destroy_arrays, which the caller must call. */
ADB_EXPORT int adb_to_array(const adb_t *db, adb_arrays_t **arrays_out) ADB_NOTHROW;
/* Releases a set from adb_to_array with its element arrays (not the keys or
 * data). ADB_OK, or ADB_ERR_INVALID for NULL. */
ADB_EXPORT int adb_destroy_arrays(adb_arrays_t *arrays) ADB_NOTHROW;
/* Stores every element of every record as a real entry of db, a dummy entry
 * with the key becoming real (its associations stay), and writes each
 * element's outcome into its status: ADB_OK, ADB_ERR_INVALID (key NULL, or
 * refused by key_is_valid_fn or by the type's tree, see adb_cont_insert; the
 * import goes on), ADB_ERR_EXISTS / ADB_ERR_EXISTS_SAME (a real entry holds other / the
 * same data, left as it was). A record of a type db lacks is passed over
 * (statuses untouched) as ADB_ERR_INVALID; one with elems NULL is passed
 * over. Returns ADB_OK, or the status of the last element or record that
 * failed, except that a failed insertion (ADB_ERR_NOMEM, of the library's
 * memory or of the tree layer's, see adb_cont_insert) ends the import at
 * once: what was imported before stays, that element's status stays 0 and
 * later elements are not touched. ADB_ERR_INVALID also for NULL arguments. */
ADB_EXPORT int adb_from_array(adb_t *db, adb_arrays_t *arrays) ADB_NOTHROW;

/* Exports db as a table of chunks of at most chunk_size elements each: the
 * types in database order, each type's entries in consecutive chunks, all
 * full but its last; a type without real entries has none. Every chunk's
 * elems has room for chunk_size elements, zero past num_elems. On ADB_OK the
 * table is in *chunks_out (a block even for 0 chunks) and its count in
 * *num_chunks_out; release both with adb_destroy_array_chunk.
 * ADB_ERR_INVALID: NULL argument, chunk_size 0, or a chunk_size whose element
 * arrays or table would not fit one allocation; nothing stored.
 * ADB_ERR_NOMEM: *chunks_out NULL and nothing left allocated, while
 * *num_chunks_out holds the count that was needed. */
ADB_EXPORT int adb_to_array_chunks(const adb_t *db, adb_array_t **chunks_out, uint32_t *num_chunks_out,
                                   uint32_t chunk_size) ADB_NOTHROW;
/* Releases a whole table from adb_to_array_chunks, given the count it
 * stored. ADB_OK, or ADB_ERR_INVALID for NULL. */
ADB_EXPORT int adb_destroy_array_chunk(adb_array_t *chunks, uint32_t num_chunks) ADB_NOTHROW;
/* Imports num_chunks consecutive chunk records (any run of a table) exactly
 * as adb_from_array imports records, with the same statuses and result; 0
 * records: ADB_OK. Nothing is kept between calls, so a table imported run by
 * run ends as one imported whole, except that a failed insertion ends only
 * its own call. */
ADB_EXPORT int adb_from_array_chunks(adb_t *db, adb_array_t *chunks, uint32_t num_chunks) ADB_NOTHROW;

/* ---- Dumps and association tables -------------------------------------- */

/* Debug output goes to the descriptor the caller gives, in pieces: each piece
 * is one write() of its text followed by a zero byte, at most
 * ADB_PRINT_BUF_SIZE bytes in all (a longer text is cut to
 * ADB_PRINT_BUF_SIZE - 1 characters). Failed or short writes are neither
 * reported nor retried and the rest of the output is still attempted; a
 * reader that has gone does not raise SIGPIPE in the host (the signal mask and
 * disposition are left as found). The dumps and tables share static line
 * buffers (see Threads at the head of this file): one at a time. */
#define ADB_PRINT_BUF_SIZE 1024

/* Dumps, one record per entry (see adb_print_one_entry) under each type's
 * heading: real_only nonzero leaves dummy entries out and counts real entries
 * only. A NULL database or key, a negative descriptor, an unknown type or a
 * key not held is reported and nothing is written. */

/* Every sub-container in database order. */
ADB_EXPORT void adb_dump_db(int fd, const adb_t *db, uint32_t real_only) ADB_NOTHROW;
/* The sub-container of type. */
ADB_EXPORT void adb_dump_adb_type(int fd, const adb_t *db, uint32_t type, uint32_t real_only) ADB_NOTHROW;
/* The entry of one key (real or dummy; with real_only a dummy prints nothing). */
ADB_EXPORT void adb_dump_key(int fd, const adb_t *db, const adb_key_val_t *key, uint32_t real_only) ADB_NOTHROW;

/* The association graph as Graphviz text (`dot -Tpng` draws it): a digraph
 * with one cluster per type, labelled with its name (type_to_str_fn, else
 * "type N"), and one node per entry, labelled with its key as the type's
 * key_list_to_str_fn renders it (its bytes in hexadecimal when the type has
 * none or it fails) and, for a real entry with a data_to_str_fn, its data on
 * a second line; dummy entries are dashed and grey. A type with a tree is
 * drawn in key order, a type with a hash table only in hash order; node ids
 * are "n<type index>_<place>", so the same database gives the same text.
 * Every forward association is one edge (its backward record is the same
 * edge and is not drawn again).
 *
 * max_entries > 0 draws at most that many entries per type (0: all); a type
 * cut so ends with one node "… N more" for the N left out, and the
 * associations of a drawn entry with entries left out become one edge to or
 * from that node per drawn entry and type, labelled with their number when
 * there are several. Associations between two entries left out are not
 * drawn.
 *
 * Plain text: pieces of at most ADB_PRINT_BUF_SIZE bytes without the zero
 * bytes of the dumps, written as the dumps write (SIGPIPE held off, failed
 * writes not reported). Callback text is escaped (quotes, backslashes,
 * newlines as line breaks, other control bytes and bytes that are not UTF-8
 * as \xNN) and released as its flags say; a NULL data text shows as (null).
 * Each text of a label (key, key bytes in hexadecimal, data, type name)
 * takes at most ADB_DOT_LABEL_MAX bytes as written, escapes counted: a
 * longer one is cut between two characters (never inside an escape or a
 * UTF-8 sequence) and ends in "…" (U+2026), so that dot, which refuses a
 * quoted string of 16383 bytes or more, reads every graph. Rendering
 * failures are reported as in the dumps and the graph goes on.
 *
 * Cost: with n_t entries in type t, m_t = min(n_t, max_entries) of them drawn
 * and M their sum, O(sum of m_t log m_t) to index the drawn entries, then
 * O(log m_p) per association record of a drawn entry to find its peer's node
 * (m_p: the drawn entries of the peer's type; backward records only when
 * that type is cut); the walks of a type stop after its m_t entries, so
 * entries left out are never visited except as the peers of those records.
 * It allocates one block of M x 2 words + 12 bytes per type, released before
 * it returns. When that allocation fails ("Malloc Failure ..." and
 * "adb_dump_dot: no memory" reported) the graph is closed at once, empty. A
 * NULL database or a negative descriptor is reported ("%s: invalid
 * argument!") and nothing is written. */
ADB_EXPORT void adb_dump_dot(int fd, const adb_t *db, uint32_t max_entries) ADB_NOTHROW;
/* Bytes of one text of a graph label as written, escapes and the ellipsis
 * counted. */
#define ADB_DOT_LABEL_MAX 1024

/* Association tables: a column for the key, then one per associated type,
 * each headed by its type's name and holding one key per row. Columns start
 * every 34 characters; rows and headings are 80 and 81 characters wide, or
 * 30 + 34 x n for n >= 2 associated types (at most ADB_PRINT_BUF_SIZE - 3).
 * A key longer than its column's 30 characters shows as its first 29 and
 * '>', so that it never runs into the next column.
 *
 * Prints a block of either kind: all_types 1 as one table (heading, then the
 * key's rows), 0 as a two-column table per element. A NULL database or block
 * or a negative descriptor is reported and nothing is written. */
ADB_EXPORT void adb_print_ast_list(int fd, const adb_t *db, const adb_key_lists_t *lists) ADB_NOTHROW;
/* The table of every entry of type in direction (ADB_AST_*): the heading
 * once, then the rows of each entry that has associations, in hash order when
 * the type has a hash table, else in key order. A NULL database, a negative
 * descriptor or an unknown type is reported and nothing is written. */
ADB_EXPORT void adb_print_all_ast_for_type(int fd, const adb_t *db, uint32_t type, uint32_t direction) ADB_NOTHROW;

/* ======== Beyond the basic families ======================================== */

/* Operations a host reaches for next: changing an entry's data in place,
 * counting associations without building lists, an integrity check and
 * per-type statistics. Reports and statuses follow the conventions above. */

/* Replaces the data of the real entry key with user_data in place: its
 * associations, the counts and both indexes stay as they are. The data it
 * held goes to *old_data_out when old_data_out is not NULL. Allocates
 * nothing; O(1) with a hash index, O(log n) with a tree alone. ADB_OK.
 * ADB_ERR_NOT_FOUND: key absent or a dummy (adb_insert makes a dummy real),
 * not reported; nothing changed, *old_data_out untouched.
 * ADB_ERR_INVALID: NULL db, key or key bytes, unknown type, or key refused
 * by the type's key_is_valid_fn (reported); nothing changed. */
ADB_EXPORT int adb_update(adb_t *db, const adb_key_val_t *key, void *user_data, void **old_data_out) ADB_NOTHROW;
/* The number of keys of type ast_type associated with key (real or dummy)
 * in direction, in *count_out: ADB_AST_FORWARD counts what key associates
 * to, ADB_AST_BACKWARD what associates to key. The association tree's count:
 * O(1) after the lookup, nothing allocated. ADB_OK.
 * ADB_ERR_NOT_FOUND: key not held, *count_out set to 0, not reported.
 * ADB_ERR_INVALID: NULL db, key, key bytes or count_out, unknown type of
 * key, a bad direction, or ast_type not associated with key's type in that
 * direction (reported); *count_out untouched. */
ADB_EXPORT int adb_get_association_count(const adb_t *db, const adb_key_val_t *key, uint32_t ast_type,
                                         uint32_t direction, uint32_t *count_out) ADB_NOTHROW;

/* An integrity check of the whole database, as a file system check does for
 * a disk: it verifies every invariant the library keeps and reports each
 * broken one ("adb_check: ..."; the first ADB_CHECK_REPORTS of them, then
 * one line with the number left unreported), storing the number found in
 * *faults_out (0: sound). Per type: an index exists; hash table and tree
 * hold the same entries, the hash table under each entry's own key copy,
 * and a lookup of that key copy finds the entry (its key bytes unchanged
 * since it was hashed: "type %d: key %s in the hash table but not found
 * under it\n" for a type without a sound tree, the tree's pass reporting it
 * otherwise); real_count equals the real entries held; every entry names its
 * sub-container, has a key copy, the type's key_len and one association tree
 * per associated type, each its own; the tree layer's own check (order,
 * balance, count) of the type's tree and of every association tree; every
 * forward record names its peer's key copy, of the tree's type, held by its
 * type, and has its back record in the peer's tree for this type; as many
 * back records as forward ones (when not, each back record is checked for
 * its forward record); a dummy holds no forward record, and no dummy is
 * left without records: "type %d: dummy %s holds no record\n" without data,
 * "type %d: dummy %s holds data and no record\n" with data (it would never
 * be dropped, and walks would hand its data out).
 * A NULL the comparators would follow (an entry's key copy, a record's peer
 * key or peer tree, the peer's sub-container) or a peer of another type than
 * the tree's (whose comparator could read past the key copies) is a fault
 * it reports, never a crash: its comparisons check those first, and a tree
 * is walked or searched only once the tree layer's check found it sound.
 * It changes nothing and allocates nothing (a fault's report renders keys
 * through the type's key_list_to_str_fn, or as the type's key_len bytes in
 * lowercase hexadecimal, up to 40 of them, when the type has none or it
 * renders nothing); O(n + r log n) for n entries and r association records,
 * O(n + r log m) when the peer types have hash tables (m the largest
 * association tree); on a database with a faulty tree each search checks
 * its tree first, O(n + r m) then. ADB_OK when it could run, also when it
 * found faults. ADB_ERR_INVALID: NULL db or faults_out (reported). */
#define ADB_CHECK_REPORTS 32
ADB_EXPORT int adb_check(const adb_t *db, uint32_t *faults_out) ADB_NOTHROW;

/* What one type holds and costs, from adb_get_stats. */
typedef struct adb_type_stats {
    uint32_t type;         /* the type id, in the order of the descriptors */
    uint32_t real;         /* real entries */
    uint32_t dummy;        /* dummy entries */
    uint32_t fwd_records;  /* forward association records held by this type's entries */
    uint32_t bwd_records;  /* back records held by this type's entries */
    uint32_t reserved;     /* 0; keeps the byte counts 8-aligned at every word size */
    uint64_t bytes;        /* bytes of the library's own blocks for this type: entries, key copies, tree arrays, records (as allocated, padding included) */
    uint64_t index_bytes;  /* bytes held for this type by the tree layer (trees of the sub-container and of its entries) and its hash table */
} adb_type_stats_t;        /* 40 bytes at every word size */

/* One record per type of db, in descriptor order, into stats_out[0 ..
 * adb_num_types(db) - 1]. Computed in one walk over the entries, without any
 * host tracker and without allocating: O(n + t) for n entries and t
 * association trees.
 * bytes: every block as mtrack_alloc asks it of the tracker or of malloc
 * (the size padded to (size + 8) & ~3): per entry its record, its key copy,
 * its arrays of association trees, and each association record its trees
 * hold; plus the type's two arrays of associated type ids. The database
 * block itself is nobody's type. A key copy is counted at the type's
 * key_len, which is what it holds unless the entry was made from a key
 * value of a greater key_len L (one its key_is_valid_fn accepted): that
 * copy holds L bytes, which no record tells, and bytes falls short of the
 * tracker's count by ((L + 8) & ~3) - ((key_len + 8) & ~3) for each such
 * entry (0 while L / 4 equals key_len / 4). Otherwise the bytes of all
 * types add up to what the tracker counts for the database beyond its own
 * block.
 * index_bytes: what the tree layer holds for the type's tree and its
 * entries' association trees (avl_bytes), plus an estimate of the hash
 * table: GLib keeps a power-of-two number of buckets, at least 8, sized to
 * about 4/3 of the entries when it last resized; the estimate takes the
 * smallest such power above 4/3 of g_hash_table_size, each bucket a key
 * pointer, a value pointer and a 32-bit hash, and a header of 12
 * pointer-sized words. (Between resizes the real table may be up to twice
 * that, or a quarter of it after removals.)
 * ADB_OK. ADB_ERR_INVALID: NULL db or stats_out, or num_types below
 * adb_num_types(db) (reported); nothing written. */
ADB_EXPORT int adb_get_stats(const adb_t *db, adb_type_stats_t *stats_out, uint32_t num_types) ADB_NOTHROW;

/* ---- Change notifications --------------------------------------------- */

/* What a change hook is told: one record per change, in the order the
 * changes are made. */
#define ADB_CHANGE_INSERT      1 /* an entry became real: inserted, imported, or a dummy made real */
#define ADB_CHANGE_UPDATE      2 /* a real entry's data replaced */
#define ADB_CHANGE_REMOVE      3 /* a real entry removed; it may live on as a dummy */
#define ADB_CHANGE_ASSOCIATE   4 /* key -> peer made */
#define ADB_CHANGE_DEASSOCIATE 5 /* key -> peer removed, by adb_deassociate or as part of a remove */

typedef struct adb_change {
    uint32_t what;      /* ADB_CHANGE_* */
    adb_key_val_t key;  /* the entry; for (de)associations the source */
    adb_key_val_t peer; /* (de)associations: the target; otherwise type 0, key_len 0, key NULL */
    void *old_data;     /* UPDATE, REMOVE: the data it held; otherwise NULL */
    void *new_data;     /* INSERT, UPDATE: the data it holds now; otherwise NULL */
} adb_change_t;

typedef void (*adb_change_fn_t)(const adb_change_t *change, void *param);

/* Installs fn as db's change hook, with param handed to every call; fn NULL
 * removes the hook (ADB_OK whether or not there was one). One hook per
 * database: a second call replaces the first.
 *
 * The hook is called on the thread that makes the change, after the change
 * is made, once per change and in the order the changes happen; the
 * database is sound at every call (adb_check finds no fault), so the hook
 * may read it: finds, counts, queries, walks. key and peer (type, the type's
 * key_len, the key bytes) are valid during the call only. A failed
 * operation reports only what it kept: an associate that fails at its third
 * target reports the two associations it made.
 *   adb_insert, adb_from_array, adb_from_array_chunks: INSERT per entry that
 *     became real (new, or a dummy made real; not for an element refused).
 *   adb_update: UPDATE, with the data before and after (also when they are
 *     the same pointer). A dummy is not updated (ADB_ERR_NOT_FOUND): nothing.
 *   adb_associate: ASSOCIATE per association made, in the order of the
 *     targets; an association that already existed is not a change.
 *   adb_deassociate: DEASSOCIATE per association taken away.
 *   adb_remove of a real entry: first a DEASSOCIATE for each of its own
 *     associations (key the removed entry), forward tree by forward tree in
 *     the order of the type's associated types and, within a tree, in the
 *     peer type's key order; with back 1 then one for each association to
 *     it (peer the removed entry), backward tree by backward tree in the
 *     order the database lists the types associated with it, each in the
 *     source type's key order; last REMOVE, with the data it held. The
 *     entry is real while it loses its associations (only a real entry is
 *     a source), so REMOVE comes after them. adb_remove of a dummy (back 1)
 *     reports the DEASSOCIATE of each association to it and no REMOVE.
 * Dummies appearing (a missing target) and disappearing (with their last
 * association) are not changes of their own: they are the ASSOCIATE or the
 * DEASSOCIATE that made or dropped them, and a dummy dropped is already gone
 * from the database when its DEASSOCIATE is reported. adb_destroy reports
 * nothing: the database goes as a whole, and its hook with it.
 *
 * From inside the hook, a call that would change the database whose hook
 * is running (adb_insert, adb_update, adb_remove, adb_associate,
 * adb_deassociate, adb_from_array, adb_from_array_chunks, adb_destroy) is
 * refused with ADB_ERR_INVALID and "<function>: called from the change
 * hook" reported; nothing changes. adb_set_change_hook itself is allowed
 * there (the new hook takes the next change), as are the calls of other
 * databases. The building blocks (adb_cont_insert, adb_set_ast, ...) are
 * not guarded: they must not be called from a hook. Called directly, they
 * tell the changes they make, in the state they leave (a dummy that
 * adb_del_all_b_ast_tree leaves without records is still there, for the
 * caller's adb_cleanup_data).
 *
 * Up to ADB_CHANGE_HOOKS databases hold a hook at a time (a fixed table,
 * nothing allocated): one more is refused with ADB_ERR_NOMEM and "%s: no
 * room for another hook" reported. ADB_ERR_INVALID for a NULL db
 * (reported). Databases on different threads stay independent; a database
 * and its hook belong to one thread at a time, like the database itself.
 * Cost: an operation on a database without a hook, while no database has
 * one, pays one test of a process-wide count per change; while some
 * database has a hook, each change looks its database up in the table under
 * a lock. */
#define ADB_CHANGE_HOOKS 32
ADB_EXPORT int adb_set_change_hook(adb_t *db, adb_change_fn_t fn, void *param) ADB_NOTHROW;

/* ---- Entry state and walks --------------------------------------------- */

/* The state of an entry, from adb_get_state. */
#define ADB_STATE_REAL 1  /* holds the caller's data (adb_insert) */
#define ADB_STATE_DUMMY 2 /* kept only by associations that point at it */

/* Whether key is held, and as what: ADB_OK with ADB_STATE_REAL or
 * ADB_STATE_DUMMY in *state_out. O(1) with a hash index, O(log n) with a
 * tree alone; allocates nothing.
 * ADB_ERR_NOT_FOUND: key not held, not reported, *state_out untouched.
 * ADB_ERR_INVALID: NULL db, key, key bytes or state_out, or unknown type
 * (reported as adb_find reports them); *state_out untouched. */
ADB_EXPORT int adb_get_state(const adb_t *db, const adb_key_val_t *key, uint32_t *state_out) ADB_NOTHROW;

/* Walks that call fn once per element instead of building a list, and
 * allocate nothing. Key pointers point into entries, as everywhere: valid
 * during the call (copy the bytes to keep them).
 * Return nonzero to stop the walk; the walk then returns that value. */
typedef int (*adb_entry_fn_t)(const void *key, void *user_data, uint32_t is_real, void *param);
typedef int (*adb_peer_fn_t)(const void *peer_key, void *peer_data, uint32_t peer_is_real, void *param);

/* The callback must not change the database it walks: while a walk of db
 * runs, every public operation that would change db (adb_insert,
 * adb_remove, adb_update, adb_associate, adb_deassociate, adb_from_array,
 * adb_from_array_chunks, adb_destroy), called from the callback or anything
 * else on the walking thread, is refused with ADB_ERR_INVALID and reported
 * ("<function>: refused during a walk of the database"); nothing changes
 * and the walk goes on. Queries, other walks (nested too) and changes to
 * other databases are allowed. (The building blocks are not guarded: one
 * that changes the walked database from the callback breaks the walk.)
 * The walks in progress are kept per thread, on the walks' stacks: a walk
 * on one thread leaves other threads' changes alone. Outside any walk or
 * change hook the guard (the same for both) costs each change a load, a
 * test and a branch. */

/* Calls fn(key, data, is_real, param) for every entry of type, real and
 * dummy (data NULL), in key order when the type has a tree, else in the
 * hash table's order. ADB_OK after the last call (also for an empty type),
 * or the first nonzero value fn returns, where the walk stopped.
 * ADB_ERR_INVALID: NULL db or fn, or unknown type (reported); fn not
 * called. */
ADB_EXPORT int adb_for_each_entry(const adb_t *db, uint32_t type, adb_entry_fn_t fn, void *param) ADB_NOTHROW;
/* Calls fn(peer_key, peer_data, peer_is_real, param) for each key of type
 * ast_type associated with key (real or dummy) in direction, in the order
 * of ast_type's comp_func: ADB_AST_FORWARD the keys key associates to,
 * ADB_AST_BACKWARD those that associate to key. ADB_OK after the last call
 * (also for none), or the first nonzero value fn returns.
 * ADB_ERR_NOT_FOUND: key not held, not reported (as adb_find and
 * adb_get_association_count), fn not called.
 * ADB_ERR_INVALID: NULL db, key, key bytes or fn, unknown type of key, a bad
 * direction, or ast_type not associated with key's type in that direction
 * (reported, with the messages of adb_get_association_count), fn not
 * called; refused before the key is looked up. */
ADB_EXPORT int adb_for_each_association(const adb_t *db, const adb_key_val_t *key, uint32_t ast_type,
                                        uint32_t direction, adb_peer_fn_t fn, void *param) ADB_NOTHROW;

/* ---- String keys -------------------------------------------------------- */

/* Callbacks for a type whose keys hold a NUL-terminated string padded with
 * zeros to key_len (names, paths): order, equality and hash read the bytes
 * up to the first NUL and none after it. Every key given for such a type,
 * to any operation, must hold its NUL within key_len: the library copies
 * and passes key_len bytes, and does not read past them itself, but these
 * callbacks would. Set adb_str_key_is_valid as the type's key_is_valid_fn
 * so that inserts and association targets without one are refused; finds,
 * removes and other lookups do not consult key_is_valid_fn. */
/* strcmp order (bytes as unsigned char). */
ADB_EXPORT int adb_str_comp(const void *key_a, const void *key_b) ADB_NOTHROW;
/* Nonzero when the strings are equal. */
ADB_EXPORT int adb_str_equal(const void *key_a, const void *key_b) ADB_NOTHROW;
/* FNV-1a (32 bits) over the bytes before the NUL. */
ADB_EXPORT unsigned int adb_str_hash(const void *key) ADB_NOTHROW;
/* Nonzero when the key value holds a NUL within its key_len bytes. */
ADB_EXPORT int adb_str_key_is_valid(const adb_key_val_t *key) ADB_NOTHROW;

#ifdef __cplusplus
}
#endif

/* The building blocks: entry and association records, sub-container
 * operations. */
#include "adb_blocks.h"

#endif /* ADB_H */
