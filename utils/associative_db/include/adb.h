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
 * - Threads: nothing here locks and nothing is kept per thread. Threads may
 *   work at once on databases of their own; all operations on one database
 *   must be serialised by the caller. Shared between databases, and so to be
 *   used by one thread at a time, is the library's static state:
 *   - adb_print_key's one buffer: adb_print_key itself, and every failure
 *     whose report names a key, which renders the key there: adb_insert of a
 *     key held real (ADB_ERR_EXISTS, ADB_ERR_EXISTS_SAME); adb_associate and
 *     adb_deassociate of a key not held, and a target adb_associate cannot
 *     create or associate; adb_get_association of a key value not held;
 *     adb_get_association_all of a key not held; an element of adb_from_array
 *     or adb_from_array_chunks held real already or not inserted;
 *   - the line buffers and the SIGPIPE guard of the dumps and tables: every
 *     function under "Dumps and association tables" and "Printing";
 *   - the globals that adb_mem_init and mtrack_init set: the loader runs them
 *     once, before the library can be used; a later call races with every
 *     allocation.
 *   Other failures report numbers only, and the diagnostics layer takes
 *   reports from any thread.
 *
 * Layout: statuses and constants, memory accounting, the records, then the
 * public operations (database, keyed operations, queries, ordered walk,
 * associations, arrays, dumps and tables). The building blocks those are
 * made of follow under "Building blocks": exported too, for hosts that work
 * on one sub-container or entry, but they check few of their arguments.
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
#define ADB_VERSION_MINOR 0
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
 * disposition are left as found). The dumps and tables share static buffers
 * with each other and with adb_print_key: one rendering at a time. */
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
 * Rendering failures are reported as in the dumps and the graph goes on.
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

/* Association tables: a column for the key, then one per associated type,
 * each headed by its type's name and holding one key per row. Columns start
 * every 34 characters; rows and headings are 80 and 81 characters wide, or
 * 30 + 34 x n for n >= 2 associated types (at most ADB_PRINT_BUF_SIZE - 3).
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

/* ======== Building blocks ================================================= */

/* What the public operations are made of, exported for hosts that work on
 * one sub-container, entry or association tree. Unless a comment says
 * otherwise they do not check their arguments: pointers must be valid and
 * belong to one database, and a key value's type must be that of the
 * sub-container. They keep the invariants the public operations rely on
 * only when used as the public operations use them. */

/* ---- Construction ------------------------------------------------------- */

/* The construction behind adb_new, with its results (n is not checked for 0,
 * nor descs for NULL). */
ADB_EXPORT adb_t *adb_alloc_init_adb(uint32_t n, const adb_key_type_t *descs) ADB_NOTHROW;
/* Creates the hash index of sc, with the default hash for key_len 1, 2 or 4
 * (else the 1-byte one) when hash_func is NULL: ADB_OK, or ADB_ERR_INVALID
 * without equal_func. */
ADB_EXPORT int adb_hash_init(adb_sub_cont_t *sc, uint32_t key_len, adb_hash_fn_t hash_func,
                             adb_equal_fn_t equal_func) ADB_NOTHROW;
/* Creates, stores and returns the tree index of sc (NULL if it cannot be made). */
ADB_EXPORT struct avl_tree *adb_seq_init(adb_sub_cont_t *sc) ADB_NOTHROW;
/* Allocates and fills the association tables of every sub-container from
 * the descriptors' ast_list. Out of memory: reported, and it stops, leaving
 * NULL the array that failed and those of later sub-containers. More than n
 * types in one list are reported and dropped; an unknown target type is
 * reported and gets no backward slot. */
ADB_EXPORT void adb_init_ast(adb_t *db, uint32_t n, const adb_key_type_t *descs) ADB_NOTHROW;
/* The first sub-container of that type, or NULL (reported). */
ADB_EXPORT adb_sub_cont_t *adb_find_sub_cont(adb_t *db, uint32_t type) ADB_NOTHROW;
/* The same lookup in a read-only database. */
ADB_EXPORT const adb_sub_cont_t *adb_find_const_sub_cont(const adb_t *db, uint32_t type) ADB_NOTHROW;

/* ---- Entries and one sub-container -------------------------------------- */

/* An entry, real (holding the caller's data) or dummy (kept alive only by
 * associations that point at it). */
typedef struct adb_data_t {
    void *key;                  /* own copy of the key bytes */
    uint32_t key_len;           /* the type's key length */
    adb_sub_cont_t *sub_cont;   /* owning sub-container */
    uint32_t num_fwd_trees;     /* = sub_cont->num_fwd_types */
    struct avl_tree **fwd_trees;/* tree k: associations to type fwd_types[k] */
    uint32_t num_bwd_trees;     /* = sub_cont->num_bwd_types */
    struct avl_tree **bwd_trees;/* tree k: associations from type bwd_types[k] */
    uint32_t is_real;           /* 1 real, 0 dummy */
    void *user_data;            /* the caller's data */
} adb_data_t;

/* Builds a detached entry for key in sc, with room for the key bytes (not
 * yet copied) and its association trees: ADB_OK with it in *out, or
 * ADB_ERR_NOMEM with *out NULL and nothing left allocated. */
ADB_EXPORT int adb_alloc_data(adb_data_t **out, adb_sub_cont_t *sc, const adb_key_val_t *key) ADB_NOTHROW;
/* Releases what the entry owns (key copy, association trees and any records
 * still in them), not the entry record. Returns ADB_OK. */
ADB_EXPORT int adb_dealloc_data(adb_data_t *entry) ADB_NOTHROW;
/* Creates an entry for a key not yet held (not checked) and links it into
 * every index; real nonzero makes it real. ADB_OK with the entry in *out;
 * ADB_ERR_NOMEM with nothing changed, or ADB_ERR_INVALID (reported) when sc
 * has no index, or when its tree already holds an entry that comp_func calls
 * equal (comp_func disagreeing with equal_func, or reading bytes the key
 * value does not give): the new entry is released, nothing changed; *out
 * NULL then. A block the tree layer cannot allocate for the insert is
 * ADB_ERR_NOMEM too, reported as "Malloc Failure in <file>[<line>] for size
 * 0" (the tree layer names no size) and "adb_cont_insert: no memory". */
ADB_EXPORT int adb_cont_insert(adb_sub_cont_t *sc, const adb_key_val_t *key, void *user_data,
                               int real, adb_data_t **out) ADB_NOTHROW;
/* The entry (real or dummy) for key, or NULL. */
ADB_EXPORT adb_data_t *adb_cont_find_data(const adb_sub_cont_t *sc, const adb_key_val_t *key) ADB_NOTHROW;
/* ADB_OK with the data of a real entry, else ADB_ERR_NOT_FOUND (out untouched). */
ADB_EXPORT int adb_cont_find_user_data(const adb_sub_cont_t *sc, const adb_key_val_t *key,
                                       void **out) ADB_NOTHROW;
/* Entries held, dummies included. */
ADB_EXPORT uint32_t adb_cont_get_size(const adb_sub_cont_t *sc) ADB_NOTHROW;
/* Real entries held. */
ADB_EXPORT uint32_t adb_cont_get_real_size(const adb_sub_cont_t *sc) ADB_NOTHROW;
/* The first real entry: in hash order when sc has a hash table, else in key
 * order; NULL when there is none. */
ADB_EXPORT adb_data_t *adb_cont_get_first(const adb_sub_cont_t *sc) ADB_NOTHROW;
/* The entry of the first pair, in the table's iteration order, whose entry is
 * real; NULL when there is none, or for a NULL table (reported). */
ADB_EXPORT adb_data_t *g_hash_get_first_hash_node(struct _GHashTable *table) ADB_NOTHROW;
/* Unlinks entry from the hash index of sc (which must have one); nonzero
 * when it was there (not a status). The entry itself is not released. */
ADB_EXPORT int adb_remove_hash_node(adb_sub_cont_t *sc, adb_data_t *entry) ADB_NOTHROW;
/* Unlinks entry from the tree index of sc (which must have one): the entry,
 * or NULL when it was not there. The entry itself is not released. */
ADB_EXPORT void *adb_remove_tree_node(adb_sub_cont_t *sc, adb_data_t *entry) ADB_NOTHROW;
/* Releases every entry of sc, its indexes and its type arrays. Meant for
 * tearing a whole database down: records pointing into sc from other
 * sub-containers are not withdrawn. ADB_OK, or ADB_ERR_INVALID for a NULL
 * argument. */
ADB_EXPORT int adb_destroy_sub_cont(adb_t *db, adb_sub_cont_t *sc) ADB_NOTHROW;

/* ---- Association records and entry removal ------------------------------ */

/* One side of an association, held in an entry's association tree. */
typedef struct adb_ast_data_t {
    const void *peer_key;       /* the peer entry's own key copy */
    struct avl_tree *peer_tree; /* the peer's tree holding the twin record */
} adb_ast_data_t;

/* Comparator of association trees: the peer type's comp_func on peer keys. */
ADB_EXPORT int adb_ast_comp(const void *a, const void *b, void *param) ADB_NOTHROW;
/* 1 when entries of sc may associate to type. */
ADB_EXPORT int adb_can_associate(const adb_sub_cont_t *sc, uint32_t type) ADB_NOTHROW;
/* Records the association src -> dst on both sides. An existing one is
 * reported and kept: ADB_OK. ADB_ERR_INVALID: types not associable, or a
 * tree holds a record its comparator (the peer type's comp_func) calls
 * equal to the new one but of another peer: src's forward tree a record of
 * another target, or dst's backward tree one of another source. That is
 * reported once, naming both peers' keys: "adb_set_ast: key %s refused by
 * the association tree: it holds key %s", and nothing of the association
 * is kept. ADB_ERR_NOMEM (a record, or a block the tree layer needs for an
 * insert): nothing changed. */
ADB_EXPORT int adb_set_ast(adb_data_t *src, const adb_key_val_t *src_key, adb_data_t *dst,
                           const adb_key_val_t *dst_key) ADB_NOTHROW;
/* Removes the association src -> dst_key if there is one; a target left as
 * a dummy without records is freed. */
ADB_EXPORT void adb_del_ast(adb_data_t *src, const adb_key_val_t *src_key, const adb_key_val_t *dst_key) ADB_NOTHROW;
/* Removes every association from entry, named by key; targets left as
 * dummies with nothing pointing at them are freed (entry itself is not). */
ADB_EXPORT void adb_del_all_f_ast_tree(adb_data_t *entry, const adb_key_val_t *key) ADB_NOTHROW;
/* Removes every association to entry, named by key, from its sources (which
 * are real and stay); entry itself is not freed. */
ADB_EXPORT void adb_del_all_b_ast_tree(adb_data_t *entry, const adb_key_val_t *key) ADB_NOTHROW;
/* Frees entry when it is a dummy with no data and no records. */
ADB_EXPORT void adb_cleanup_data(adb_data_t *entry) ADB_NOTHROW;
/* Removes key from sc and hands its data back (NULL for a dummy), as
 * adb_remove does: back nonzero also removes the associations made to it;
 * otherwise an entry that others still point at stays as a dummy. ADB_OK.
 * ADB_ERR_NOT_FOUND: not held, NULL handed back; also (reported, nothing
 * written) when sc has no index. */
ADB_EXPORT int adb_cont_remove(adb_sub_cont_t *sc, const adb_key_val_t *key, void **user_data_out,
                               int back) ADB_NOTHROW;

/* ---- Key lists of association trees ------------------------------------- */

/* The peers held in one association tree, ascending, in *list_out: the
 * caller's, released with adb_free_key_list. An empty or failed list is NULL
 * (a failure is reported). */
ADB_EXPORT void adb_get_ascend_list_from_tree(adb_key_list_t **list_out, struct avl_tree *tree) ADB_NOTHROW;
/* The same for entry's forward tree of type; NULL (reported) when entry's
 * type does not associate to type. */
ADB_EXPORT void adb_get_f_ast_list(adb_key_list_t **list_out, uint32_t type, const adb_data_t *entry) ADB_NOTHROW;
/* The same for entry's backward tree of type; NULL (reported) when type does
 * not associate to entry's type. */
ADB_EXPORT void adb_get_b_ast_list(adb_key_list_t **list_out, uint32_t type, const adb_data_t *entry) ADB_NOTHROW;
/* A block (all_types 1, key_val from key) with one list per associated type
 * of entry in direction, as adb_get_association_all hands out: ADB_OK.
 * ADB_ERR_INVALID (bad direction) or ADB_ERR_NOMEM leave *lists_out as it was. */
ADB_EXPORT int adb_get_ast_all_list(const adb_sub_cont_t *sc, const adb_key_val_t *key, const adb_data_t *entry,
                                    adb_key_lists_t **lists_out, uint32_t direction) ADB_NOTHROW;

/* ---- Flattening --------------------------------------------------------- */

/* Copies the real entries of sc into array (zero-filled by the caller), in
 * the order of its hash table when it has one, else in key order; elems is
 * NULL when there are none. ADB_ERR_NOMEM: num_elems holds the count but
 * elems stays NULL. ADB_ERR_NOT_FOUND: sc has no index. */
ADB_EXPORT int adb_sub_cont_to_array(adb_array_t *array, const adb_sub_cont_t *sc) ADB_NOTHROW;
/* Spreads the real entries of sc over the run of zero-filled records at
 * chunks, each with elems room for chunk_size (>= 1) elements: all full but
 * the last. Returns the number of records used (0 without real entries). */
ADB_EXPORT uint32_t adb_sub_cont_fill_array_chunks(const adb_sub_cont_t *sc, adb_array_t *chunks,
                                                   uint32_t chunk_size) ADB_NOTHROW;

/* ---- Key rendering ------------------------------------------------------ */

/* The first token of the key's text from the type's key_list_to_str_fn, in
 * one static buffer valid until the next call from any thread; NULL when it
 * cannot render. */
ADB_EXPORT char *adb_print_key(const adb_sub_cont_t *sc, const void *key, uint32_t max_len) ADB_NOTHROW;
/* The type's rendering of a key list; the caller releases text and delimiter
 * set with mtrack_free as the flags say. NULL when it cannot render. */
ADB_EXPORT char *adb_print_key_list(const adb_sub_cont_t *sc, adb_key_list_t *keys, uint32_t max_len,
                                    char **delim_out, int *free_delim_out, int *free_str_out) ADB_NOTHROW;

/* ---- Printing ----------------------------------------------------------- */

/* Context of adb_print_one_entry, built by its caller for one dump. */
typedef struct adb_print_ctx_t {
    uint32_t real_only; /* nonzero: real entries only, without the real/dummy word */
    uint32_t reserved;  /* 1 from every caller in the library; not read */
    int fd;             /* the descriptor written to */
} adb_print_ctx_t;

/* One sub-container: its name between dashed lines, then per index its count
 * and its records, the hash table's in hash order, the tree's in key order (a
 * type with both indexes lists every entry twice). No argument checks. */
ADB_EXPORT void adb_dump_sub_cont(int fd, const adb_sub_cont_t *sc, uint32_t real_only) ADB_NOTHROW;
/* One entry record: key text, data pointer, "real"/"dummy" unless
 * ctx->real_only, then the data_to_str_fn text; a dummy is skipped when
 * ctx->real_only is set. Shaped as a tree walk function (item, param). */
ADB_EXPORT void adb_print_one_entry(const adb_data_t *entry, const adb_print_ctx_t *ctx) ADB_NOTHROW;

/* adb_print_all_ast_for_type for a sub-container in hand; no argument checks. */
ADB_EXPORT void adb_sub_cont_print_all_ast(int fd, const adb_t *db, const adb_sub_cont_t *sc,
                                           uint32_t direction) ADB_NOTHROW;
/* The two-column tables of a per-key block (all_types 0); an element whose
 * list renders empty prints nothing. No argument checks. */
ADB_EXPORT void adb_print_ast(int fd, const adb_t *db, const adb_key_lists_t *lists) ADB_NOTHROW;
/* The heading of type's table in direction: separator, names, separator.
 * Nothing is written when a name is missing or the direction is bad. */
ADB_EXPORT void adb_print_all_ast_headings_fm_type(int fd, const adb_t *db, uint32_t type,
                                                   uint32_t direction) ADB_NOTHROW;
/* The rows of an all-types block, without heading: nothing when no
 * associated column has text, a blank line after two or more rows. No
 * argument checks. */
ADB_EXPORT void adb_print_all_ast(int fd, const adb_t *db, const adb_key_lists_t *lists) ADB_NOTHROW;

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
 * hold the same entries, the hash table under each entry's own key copy;
 * real_count equals the real entries held; every entry names its
 * sub-container, has a key copy, the type's key_len and one association tree
 * per associated type, each its own; the tree layer's own check (order,
 * balance, count) of the type's tree and of every association tree; every
 * forward record names its peer's key copy, of the tree's type, held by its
 * type, and has its back record in the peer's tree for this type; as many
 * back records as forward ones (when not, each back record is checked for
 * its forward record); a dummy holds no forward record, and no dummy
 * without data is left without records.
 * It changes nothing and allocates nothing (a fault's report renders keys
 * through the type's key_list_to_str_fn); O(n + r log n) for n entries and
 * r association records, O(n + r log m) when the peer types have hash
 * tables (m the largest association tree). ADB_OK when it could run, also
 * when it found faults. ADB_ERR_INVALID: NULL db or faults_out (reported). */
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
 * (the size padded to (size + 8) & ~3): per entry its record, its key copy
 * (at the type's key_len: a key stored from a longer key value holds as
 * many bytes as that value had), its arrays of association trees, and each
 * association record its trees hold; plus the type's two arrays of
 * associated type ids. The database block itself is nobody's type.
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

#ifdef __cplusplus
}
#endif

#endif /* ADB_H */
