/* What the library's modules share: the error report, the checked
 * allocation helper, probes for the indexes and the internal building blocks
 * that are not exported. */
#ifndef ADB_INTERNAL_H
#define ADB_INTERNAL_H

#include "adb.h"

#include <avl.h>
#include <glib.h>

#include <stddef.h>
#include <stdint.h>

/* Diagnostics: history class and subtype of every report, and the size of
 * the history text (longer messages are cut to ADB_ERR_TEXT_MAX - 1). */
#define ADB_HIST_EVENT_CLASS 0x730000u
#define ADB_HIST_SUBTYPE 100u
#define ADB_ERR_TEXT_MAX 512

/* Reports one failure to the event history and the debug print. */
void adb_report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Renders a key for a message; never NULL, so it can go straight into "%s". */
#define ADB_KEY_STR(sc, key) adb_key_str_or_null(adb_print_key((sc), (key), ADB_PRINT_WIDTH))
inline const char *adb_key_str_or_null(const char *s) { return s ? s : "(null)"; }

namespace adb {

/* A zero-filled block of `size` bytes accounted under `type`, or NULL after
 * reporting "Malloc Failure in <file>[<line>] for size <size>". A size that
 * does not fit 32 bits fails the same way without asking the allocator. */
void *zalloc(adb_mem_type_t type, uint64_t size, const char *file, int line);

/* Largest size zalloc can serve: mtrack pads every block by up to 8 bytes
 * and the padded size must still fit 32 bits. */
constexpr uint64_t kMaxBlock = UINT32_MAX - 8;

template <class T>
inline T *zalloc_as(adb_mem_type_t type, uint64_t size, const char *file, int line)
{
    return static_cast<T *>(zalloc(type, size, file, line));
}

/* Probe for a sub-container tree: the tree comparator reads only the first
 * word of an item, the key pointer, as in adb_data_t. */
struct key_probe {
    const void *key;
};
static_assert(offsetof(adb_data_t, key) == offsetof(key_probe, key), "probe layout");

/* Releases a half-built object with Free on every early return, unless
 * release() hands the finished object over. */
template <class T, void (*Free)(T *)>
class unwind {
 public:
    explicit unwind(T *p) : p_(p) {}
    ~unwind()
    {
        if (p_)
            Free(p_);
    }
    T *release()
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    unwind(const unwind &) = delete;
    unwind &operator=(const unwind &) = delete;

 private:
    T *p_;
};

/* Position of `type` among the first `n` slots of `types`, or -1. */
inline int type_slot(const uint32_t *types, uint32_t n, uint32_t type)
{
    for (uint32_t i = 0; i < n; i++)
        if (types[i] == type)
            return static_cast<int>(i);
    return -1;
}

}  // namespace adb

/* File name and line of an allocation site go into the failure report. */
#define ADB_ZALLOC(T, type, size) adb::zalloc_as<T>((type), (size), __FILE_NAME__, __LINE__)

/* Default hashes of small integer keys, and their table by key length. */
struct adb_int_key_hash_t {
    uint32_t key_len;
    adb_hash_fn_t hash;
};
extern adb_int_key_hash_t adb_int_key_hash_tbl[3];
uint32_t adb_u8_hash(const void *key);
uint32_t adb_u16_hash(const void *key);
uint32_t adb_u32_hash(const void *key);

/* Comparator of sub-container trees: the sub-container's comp_func on the
 * key pointers that lead both items. */
int adb_tree_comp(const void *a, const void *b, void *param);

/* Release functions for a sub-container's index teardown. */
void adb_free_hash_node(gpointer key, gpointer value, gpointer user_data);
void adb_free_tree_node(void *item);

/* Removes from peer_tree the back record of the key named by key, then lets
 * the tree's owner go if nothing needs it any more. key_tree is the tree of
 * key's own entry that held the forward record. */
void adb_del_b_ast(avl_tree_t *peer_tree, const adb_key_val_t *key, avl_tree_t *key_tree);

/* Key list of the tree for `type` among an entry's forward or backward
 * trees: ADB_OK (an unknown type is reported and gives NULL) or
 * ADB_ERR_NOMEM with NULL. */
int adb_ast_type_list(adb_key_list_t **list_out, uint32_t type, const uint32_t *types, uint32_t num_types,
                      avl_tree_t *const *trees);

/* The type's display name through its type_to_str_fn, or NULL. */
char *adb_print_sub_cont_heading(const adb_sub_cont_t *sc, uint32_t max_len, int *free_str_out);

/* The one buffer of adb_print_key. */
extern char adb_key_str_buf[ADB_PRINT_LINE_MAX + 1];

/* Cursor of one sub-container's spread over a run of chunk records. */
struct adb_chunk_fill_t {
    uint32_t chunk_size; /* elements per chunk */
    uint32_t num_used;   /* chunk records begun so far (from 1) */
    uint32_t pos;        /* elements already in the current chunk */
    uint32_t cur;        /* index of the current chunk within the run */
    adb_array_t *chunks; /* first record of the run */
};

/* ---- Dumps and association tables ---- */

/* Table geometry: columns start every ADB_PRINT_COL_STEP characters
 * (ADB_PRINT_WIDTH plus a gap of 4); a narrow table's rows are 80 characters,
 * its headings 81. Wider tables grow to 30 + 34 x n characters for n
 * associated types, up to the widest line that still fits one piece with a
 * newline on either side (the separator's "\n%s\n"); beyond it, rows,
 * headings and separators are cut. */
#define ADB_PRINT_COL_STEP (ADB_PRINT_WIDTH + 4)
#define ADB_AST_LINE_LEN 80
#define ADB_AST_HEADING_LEN 81
#define ADB_TABLE_LINE_MAX (ADB_PRINT_BUF_SIZE - 3)

/* One table column while it is printed. */
typedef struct adb_key_delm_t {
    char *str;      /* private copy of the column's text, cut up by the tokeniser; NULL: empty */
    char *save_ptr; /* the tokeniser's position in str; NULL before the first row */
    char *delim;    /* delimiter set: adb_empty_delm or a private copy */
} adb_key_delm_t;

/* Context of the walk over a type's entries that prints their tables. */
typedef struct adb_print_ast_ctx_t {
    const adb_t *db;
    int fd;
    uint32_t direction; /* ADB_AST_BACKWARD or ADB_AST_FORWARD */
} adb_print_ast_ctx_t;

/* The shared line buffers of the dumps and tables, each refilled before use:
 * dashed separators, table rows, per-key and all-types headings. */
extern char adb_dump_sep_buf[ADB_TABLE_LINE_MAX + 1];
extern char adb_ast_line_buf[ADB_TABLE_LINE_MAX + 1];
extern char adb_ast_heading_buf[ADB_TABLE_LINE_MAX + 1];
extern char adb_all_ast_heading_buf[ADB_TABLE_LINE_MAX + 1];
/* The empty delimiter set: a text tokenised with it is one token. */
extern char adb_empty_delm[1];

/* Record layouts on the 32-bit target, where every field is one word. */
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(adb_key_val_t) == 12, "adb_key_val_t");
static_assert(sizeof(adb_key_type_t) == 44, "adb_key_type_t");
static_assert(sizeof(adb_sub_cont_t) == 64, "adb_sub_cont_t");
static_assert(sizeof(adb_data_t) == 36, "adb_data_t");
static_assert(sizeof(adb_t) == 4 && offsetof(adb_t, sub_cont) == 4, "adb_t");
static_assert(sizeof(adb_key_list_t) == 12, "adb_key_list_t");
static_assert(sizeof(adb_ast_type_node_t) == 8, "adb_ast_type_node_t");
static_assert(sizeof(adb_ast_data_t) == 8, "adb_ast_data_t");
static_assert(sizeof(adb_ast_list_t) == 20, "adb_ast_list_t");
static_assert(sizeof(adb_key_lists_t) == 24 && offsetof(adb_key_lists_t, num_lists) == 20, "adb_key_lists_t");
static_assert(sizeof(adb_key_vals_t) == 4, "adb_key_vals_t");
static_assert(offsetof(adb_key_type_t, flags) == 24 && offsetof(adb_key_type_t, key_is_valid_fn) == 40,
              "adb_key_type_t field order");
static_assert(offsetof(adb_sub_cont_t, comp_func) == 28 && offsetof(adb_sub_cont_t, tree) == 44 &&
                  offsetof(adb_sub_cont_t, key_is_valid_fn) == 60,
              "adb_sub_cont_t field order");
static_assert(offsetof(adb_data_t, is_real) == 28 && offsetof(adb_data_t, user_data) == 32,
              "adb_data_t field order");
static_assert(sizeof(adb_print_ctx_t) == 12 && offsetof(adb_print_ctx_t, fd) == 8, "adb_print_ctx_t");
static_assert(sizeof(adb_key_delm_t) == 12 && offsetof(adb_key_delm_t, delim) == 8, "adb_key_delm_t");
static_assert(sizeof(adb_print_ast_ctx_t) == 12 && offsetof(adb_print_ast_ctx_t, fd) == 4 &&
                  offsetof(adb_print_ast_ctx_t, direction) == 8,
              "adb_print_ast_ctx_t");
static_assert(sizeof(adb_key_n_val_t) == 12 && offsetof(adb_key_n_val_t, user_data) == 4 &&
                  offsetof(adb_key_n_val_t, status) == 8,
              "adb_key_n_val_t");
static_assert(sizeof(adb_array_t) == 16 && offsetof(adb_array_t, num_elems) == 4 &&
                  offsetof(adb_array_t, elems) == 8 && offsetof(adb_array_t, num_filled) == 12,
              "adb_array_t");
static_assert(sizeof(adb_arrays_t) == 4 && offsetof(adb_arrays_t, arrays) == 4, "adb_arrays_t");
static_assert(sizeof(adb_chunk_fill_t) == 20 && offsetof(adb_chunk_fill_t, cur) == 12 &&
                  offsetof(adb_chunk_fill_t, chunks) == 16,
              "adb_chunk_fill_t");
#endif

#endif /* ADB_INTERNAL_H */
