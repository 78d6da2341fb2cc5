/* Building blocks of the associative database: the entry and association
 * records and the operations on one sub-container, entry or association
 * tree that the public operations of adb.h are made of. adb.h includes this
 * header, so a host includes adb.h and finds both; this one can also be
 * included alone (it includes adb.h for the records it uses).
 */
#ifndef ADB_BLOCKS_H
#define ADB_BLOCKS_H

#include "adb.h"

#ifdef __cplusplus
extern "C" {
#endif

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
 * the calling thread's buffer, valid until its next call; NULL when it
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

#ifdef __cplusplus
}
#endif

#endif /* ADB_BLOCKS_H */
