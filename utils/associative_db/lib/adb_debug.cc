/* Debug rendering: keys, key lists and type names as text, through the
 * rendering callbacks of each type; dumps of entries and sub-containers,
 * association tables and the association graph, written to a descriptor.
 *
 * Invariants:
 * 1. adb_key_str_buf holds at most ADB_PRINT_LINE_MAX characters and its
 *    last byte is never written, so its text is always terminated. It
 *    belongs to the calling thread, as does the outermost SIGPIPE shield;
 *    the line buffers are the process's.
 * 2. A text or delimiter set that a callback flags for release is released
 *    exactly once, on success and on failure; an unflagged one never.
 * 3. Key rendering allocates nothing itself, so it serves failure paths.
 * 4. Output leaves only through write_piece(): one write() per piece of at
 *    most ADB_PRINT_BUF_SIZE bytes, with SIGPIPE held off. The pieces of
 *    put() end in a zero byte, those of the graph (dot_writer) do not.
 * 5. Every copy into a line buffer is bounded by the line's length, itself at
 *    most ADB_TABLE_LINE_MAX: nothing is written past a buffer whatever the
 *    lengths of names and tokens.
 */
#include "adb_internal.h"

#include <glib.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Per-thread state of the renderings, in the static TLS block: reached
 * through the thread pointer, without a call into the dynamic loader (which
 * the library does not link), a few bytes in all. */
#define ADB_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local

namespace {

/* The buffer of adb_print_key, one per thread: a report naming a key on
 * one thread never carries another thread's key. */
ADB_THREAD_LOCAL char adb_key_str_buf[ADB_PRINT_LINE_MAX + 1];

/* The type's display name through its type_to_str_fn, or NULL. */
char *adb_print_sub_cont_heading(const adb_sub_cont_t *sc, uint32_t max_len, int *free_str_out)
{
    if (!sc->type_to_str_fn)
        return nullptr;
    return sc->type_to_str_fn(sc->type, max_len, free_str_out);
}

}  // namespace

extern "C" {

ADB_EXPORT char *adb_print_key_list(const adb_sub_cont_t *sc, adb_key_list_t *keys, uint32_t max_len,
                                    char **delim_out, int *free_delim_out, int *free_str_out) noexcept
{
    if (!sc->key_list_to_str_fn)
        return nullptr;
    char *text = sc->key_list_to_str_fn(keys, max_len, delim_out, free_delim_out, free_str_out);
    if (!text)
        adb_report_error("%s: Wrong key string returned\n", "adb_print_key_list");
    return text;
}

ADB_EXPORT char *adb_print_key(const adb_sub_cont_t *sc, const void *key, uint32_t max_len) noexcept
{
    adb_key_list_t node = {nullptr, key, nullptr};
    char *delim = nullptr;
    int free_delim = 0;
    int free_str = 0;

    char *text = adb_print_key_list(sc, &node, max_len, &delim, &free_delim, &free_str);
    if (!text || !delim) {
        adb_report_error("%s: Wrong key string resturned\n", "adb_print_key");
        if (text && free_str)
            mtrack_free(text);
        if (delim && free_delim)
            mtrack_free(delim);
        return nullptr;
    }
    strncpy(adb_key_str_buf, text, ADB_PRINT_LINE_MAX);
    if (free_str)
        mtrack_free(text);
    char *save = nullptr;
    char *token = strtok_r(adb_key_str_buf, delim, &save);
    if (free_delim)
        mtrack_free(delim);
    return token;
}

}  // extern "C"

/* ---- Output pieces ------------------------------------------------------ */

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

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(adb_key_delm_t) == 12 && offsetof(adb_key_delm_t, delim) == 8, "adb_key_delm_t");
static_assert(sizeof(adb_print_ast_ctx_t) == 12 && offsetof(adb_print_ast_ctx_t, fd) == 4 &&
                  offsetof(adb_print_ast_ctx_t, direction) == 8,
              "adb_print_ast_ctx_t");
#endif

namespace {

/* The shared line buffers of the dumps and tables, each refilled before use:
 * dashed separators, table rows, per-key and all-types headings, and the
 * empty delimiter set (a text tokenised with it is one token, and it is
 * never written). Shared by the process, not per thread (they are large):
 * the dumps and tables that fill them run one at a time; adb_dump_key,
 * adb_print_one_entry and adb_dump_dot do not touch them. */
char adb_dump_sep_buf[ADB_TABLE_LINE_MAX + 1];
char adb_ast_line_buf[ADB_TABLE_LINE_MAX + 1];
char adb_ast_heading_buf[ADB_TABLE_LINE_MAX + 1];
char adb_all_ast_heading_buf[ADB_TABLE_LINE_MAX + 1];
char adb_empty_delm[1];

/* Keeps SIGPIPE from killing the host while the library writes debug output
 * to a descriptor whose reader has gone. The outermost shield (one per public
 * call: the printers call each other and nest for free) blocks the signal;
 * when one of its writes broke a pipe, the signal that write left pending is
 * taken off, unless one was already pending before (the host's own, left
 * alone); then the host's mask is put back. The disposition is never
 * touched. A SIGPIPE raised meanwhile by a callback of the host is delivered
 * when the call returns. The signal mask is per thread, and so is the
 * outermost shield. */
class sigpipe_shield {
 public:
    sigpipe_shield()
    {
        if (outer_)
            return;
        outer_ = this;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        host_blocks_ = sigismember(&old_, SIGPIPE) == 1;
        if (host_blocks_) {
            sigset_t pending;
            sigpending(&pending);
            was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~sigpipe_shield()
    {
        if (outer_ != this)
            return;
        outer_ = nullptr;
        if (broke_ && !was_pending_) {
            const struct timespec now = {0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        if (!host_blocks_)
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    /* After every write: rc and errno tell whether it broke a pipe. */
    static void wrote(ssize_t rc)
    {
        if (rc < 0 && errno == EPIPE && outer_)
            outer_->broke_ = true;
    }
    sigpipe_shield(const sigpipe_shield &) = delete;
    sigpipe_shield &operator=(const sigpipe_shield &) = delete;

 private:
    static ADB_THREAD_LOCAL sigpipe_shield *outer_;
    sigset_t pipe_;
    sigset_t old_;
    bool host_blocks_ = false;
    bool was_pending_ = false;
    bool broke_ = false;
};
ADB_THREAD_LOCAL sigpipe_shield *sigpipe_shield::outer_ = nullptr;

/* The one write path of debug output: one write() of len bytes. */
void write_piece(int fd, const char *buf, size_t len)
{
    sigpipe_shield shield;  // nested in the public call's: no system call
    sigpipe_shield::wrote(write(fd, buf, len));
}

/* Formats one piece and writes it with its terminating zero byte. The
 * outcome of the write is not a result: output is best effort. */
__attribute__((format(printf, 2, 3))) void put(int fd, const char *fmt, ...)
{
    char buf[ADB_PRINT_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) + 1 : sizeof(buf);
    write_piece(fd, buf, len);
}

using adb::or_null;

/* A line of n dashes in adb_dump_sep_buf (cut at the buffer). */
const char *dash_line(uint64_t n)
{
    size_t len = n < ADB_TABLE_LINE_MAX ? static_cast<size_t>(n) : ADB_TABLE_LINE_MAX;
    memset(adb_dump_sep_buf, '-', len);
    adb_dump_sep_buf[len] = '\0';
    return adb_dump_sep_buf;
}

/* Width of a table with `cols` columns of `width` characters: the last
 * column's start plus its width. */
constexpr uint64_t table_width(uint64_t cols, uint32_t width)
{
    return cols ? width + (cols - 1) * (width + 4ull) : 0;
}

/* Length of a row or heading line: the table's width, never less than the
 * narrow layout's `narrow`, never more than ADB_TABLE_LINE_MAX. */
constexpr size_t line_len(uint64_t cols, uint32_t width, size_t narrow)
{
    uint64_t w = table_width(cols, width);
    if (w < narrow)
        w = narrow;
    return w < ADB_TABLE_LINE_MAX ? static_cast<size_t>(w) : ADB_TABLE_LINE_MAX;
}
static_assert(line_len(2, ADB_PRINT_WIDTH, ADB_AST_LINE_LEN) == 80 &&
                  line_len(3, ADB_PRINT_WIDTH, ADB_AST_LINE_LEN) == 98 &&
                  line_len(1u << 20, ADB_PRINT_WIDTH, ADB_AST_LINE_LEN) == ADB_TABLE_LINE_MAX,
              "table geometry");

/* Copies text's characters, without terminator, to position pos of a line
 * of len characters; what would fall at or past len is dropped. */
void place(char *line, size_t len, uint64_t pos, const char *text)
{
    if (pos >= len)
        return;
    size_t room = len - static_cast<size_t>(pos);
    size_t n = strnlen(text, room);
    memcpy(line + pos, text, n);
}

/* Copies a row's token to position pos of a line of len characters: whole
 * when it fits its column's width, else its first width - 1 characters and
 * '>'. A longer token would run into the next column, whose token then
 * overwrites the overlap and leaves a text that looks whole but is not. */
void place_token(char *line, size_t len, uint64_t pos, const char *token, uint32_t width)
{
    if (width == 0 || strnlen(token, size_t(width) + 1) <= width) {
        place(line, len, pos, token);
        return;
    }
    const uint64_t mark = pos + width - 1;
    for (uint64_t at = pos; at < mark && at < len; at++)
        line[at] = *token++;
    if (mark < len)
        line[mark] = '>';
}

/* A type's display name with its release flag; released on scope exit. */
class type_name {
 public:
    explicit type_name(const adb_sub_cont_t *sc) : text_(adb_print_sub_cont_heading(sc, ADB_PRINT_WIDTH, &free_)) {}
    ~type_name()
    {
        if (text_ && free_)
            mtrack_free(text_);
    }
    const char *get() const { return text_; }
    type_name(const type_name &) = delete;
    type_name &operator=(const type_name &) = delete;

 private:
    int free_ = 0;
    char *text_;
};

/* The lookup the dumps and tables report under; they only read what it finds. */
inline const adb_sub_cont_t *find_sc(const adb_t *db, uint32_t type)
{
    return adb_find_sub_cont(const_cast<adb_t *>(db), type);
}

/* ---- Entry and container dumps ------------------------------------------ */

/* The visit of a dump's walk over either index; the key is not used. */
void adb_ht_print_one_entry(const void *, const adb_data_t *e, const adb_print_ctx_t *ctx) { adb_print_one_entry(e, ctx); }

/* The user-data text of an entry, or NULL (reported when the callback fails). */
char *adb_print_user_data(const adb_data_t *entry, int *free_str)
{
    const adb_sub_cont_t *sc = entry->sub_cont;
    if (!sc->data_to_str_fn)
        return nullptr;
    char *text = sc->data_to_str_fn(entry->user_data, free_str);
    if (!text)
        adb_report_error("%s: Wrong key string returned\n", "adb_print_user_data");
    return text;
}

}  // namespace

extern "C" {

ADB_EXPORT void adb_print_one_entry(const adb_data_t *entry, const adb_print_ctx_t *ctx) noexcept
{
    sigpipe_shield shield;
    if (!entry || !ctx) {
        adb_report_error("%s: Invalid argument!\n", "adb_print_one_entry");
        return;
    }
    if (ctx->real_only && !entry->is_real)
        return;
    int free_str = 0;
    char *data = adb_print_user_data(entry, &free_str);
    const char *key = or_null(adb_print_key(entry->sub_cont, entry->key, ADB_PRINT_WIDTH));
    if (ctx->real_only)
        put(ctx->fd, "Key: %s, data: %p\n%s\n", key, entry->user_data, or_null(data));
    else
        put(ctx->fd, "Key: %s, data: %p, %s\n%s\n", key, entry->user_data, entry->is_real ? "real" : "dummy",
            or_null(data));
    if (data && free_str)
        mtrack_free(data);
}

ADB_EXPORT void adb_dump_sub_cont(int fd, const adb_sub_cont_t *sc, uint32_t real_only) noexcept
{
    sigpipe_shield shield;
    put(fd, "\n%s\n", dash_line(ADB_PRINT_WIDTH));
    {
        type_name name(sc);
        put(fd, "%s\n", or_null(name.get()));
        put(fd, "%s\n\n", dash_line(ADB_PRINT_WIDTH));
    }
    // Both indexes are listed, each with its own count.
    const adb_print_ctx_t ctx = {real_only, 1, fd};
    auto print = [&ctx](const void *key, const adb_data_t *e) { adb_ht_print_one_entry(key, e, &ctx); };
    if (sc->hash_table) {
        uint32_t count = real_only ? sc->real_count : g_hash_table_size(sc->hash_table);
        put(fd, "Hash Table: number of elements = %5d\n", int(count));
        put(fd, "%s\n\n", dash_line(38));
        adb::for_each_hashed(sc->hash_table, print);
    }
    if (sc->tree) {
        uint32_t count = real_only ? sc->real_count : sc->tree->count;
        put(fd, "TREE: number of elements = %5d\n", int(count));
        put(fd, "%s\n\n", dash_line(32));
        adb::for_each_in_tree(sc->tree, print);
    }
}

ADB_EXPORT void adb_dump_db(int fd, const adb_t *db, uint32_t real_only) noexcept
{
    sigpipe_shield shield;
    if (!db || fd < 0) {
        adb_report_error("%s: invalid argument!\n", "adb_dump_db");
        return;
    }
    for (uint32_t i = 0; i < db->num_types; i++)
        adb_dump_sub_cont(fd, &db->sub_cont[i], real_only);
}

ADB_EXPORT void adb_dump_adb_type(int fd, const adb_t *db, uint32_t type, uint32_t real_only) noexcept
{
    sigpipe_shield shield;
    if (!db || fd < 0) {
        adb_report_error("%s: invalid argument!\n", "adb_dump_adb_type");
        return;
    }
    const adb_sub_cont_t *sc = find_sc(db, type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_dump_adb_type", int(type));
        return;
    }
    adb_dump_sub_cont(fd, sc, real_only);
}

ADB_EXPORT void adb_dump_key(int fd, const adb_t *db, const adb_key_val_t *key, uint32_t real_only) noexcept
{
    sigpipe_shield shield;
    if (!key || !key->key || !db || fd < 0) {
        adb_report_error("%s: invalid argument!\n", "adb_dump_key");
        return;
    }
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, key->type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_dump_key", int(key->type));
        return;
    }
    const adb_data_t *entry = adb_cont_find_data(sc, key);
    if (!entry) {
        adb_report_error("%s: Can't find data for key: %s\n", "adb_dump_key", ADB_KEY_STR(sc, key->key));
        return;
    }
    adb_print_ctx_t ctx = {real_only, 1, fd};
    adb_print_one_entry(entry, &ctx);
}

}  // extern "C"

/* ---- Association tables ------------------------------------------------- */

namespace {

/* A private copy of a callback's text, or NULL. Accounted under no record
 * type: it is the column's scratch text. */
char *copy_text(const char *s)
{
    size_t n = strlen(s) + 1;
    if (n > UINT32_MAX)
        return nullptr;
    if (!adb_mem_init_done)
        adb_mem_init();
    char *p = static_cast<char *>(mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_NONE, static_cast<uint32_t>(n)));
    if (p)
        memcpy(p, s, n);
    return p;
}

void release_column(adb_key_delm_t &col)
{
    if (col.str)
        mtrack_free(col.str);
    if (col.delim && col.delim != adb_empty_delm)
        mtrack_free(col.delim);
    col = adb_key_delm_t{};
}

/* The columns of one table; every column's copies (and the array, when it
 * was allocated) are released on scope exit. */
class table_columns {
 public:
    table_columns(adb_key_delm_t *cols, uint32_t count, bool owned) : cols_(cols), count_(count), owned_(owned) {}
    ~table_columns()
    {
        if (!cols_)
            return;
        for (uint32_t i = 0; i < count_; i++)
            release_column(cols_[i]);
        if (owned_)
            mtrack_free(cols_);
    }
    adb_key_delm_t &operator[](uint32_t i) { return cols_[i]; }
    adb_key_delm_t *get() { return cols_; }
    table_columns(const table_columns &) = delete;
    table_columns &operator=(const table_columns &) = delete;

 private:
    adb_key_delm_t *cols_;
    uint32_t count_;
    bool owned_;
};

/* Key column: the key's first token as the whole column. false when the
 * copy could not be made; a key that does not render leaves it empty. */
bool key_column(adb_key_delm_t &col, const adb_sub_cont_t *sc, const void *key)
{
    const char *text = adb_print_key(sc, key, ADB_PRINT_WIDTH);
    if (!text || !*text)
        return true;
    col.str = copy_text(text);
    col.delim = adb_empty_delm;
    return col.str != nullptr;
}

enum class column_rc { empty, filled, no_text_memory, no_delim_memory };

/* Key-list column: the type's rendering of keys, copied with its delimiter
 * set. Text without a set is taken whole as one token. The callback's own
 * pieces are released as their flags say on every path. */
column_rc list_column(adb_key_delm_t &col, const adb_sub_cont_t *sc, adb_key_list_t *keys)
{
    char *delim = nullptr;
    int free_delim = 0, free_str = 0;
    char *text = adb_print_key_list(sc, keys, ADB_PRINT_WIDTH, &delim, &free_delim, &free_str);
    column_rc rc = column_rc::filled;
    if (!text || !*text) {
        rc = column_rc::empty;
    } else if (!(col.str = copy_text(text))) {
        rc = column_rc::no_text_memory;
    } else if (!delim) {
        col.delim = adb_empty_delm;
    } else if (!(col.delim = copy_text(delim))) {
        rc = column_rc::no_delim_memory;
    }
    if (text && free_str)
        mtrack_free(text);
    if (delim && free_delim)
        mtrack_free(delim);
    return rc;
}

/* The next row of a table in adb_ast_line_buf: each column's next token at
 * its column's start (a token wider than the column cut to width - 1
 * characters and '>', and every token cut at the end of the line); NULL when
 * no column has a token left. */
char *adb_print_ast_line(adb_key_delm_t *cols, uint32_t count, uint32_t width, int first)
{
    size_t len = line_len(count, width, ADB_AST_LINE_LEN);
    memset(adb_ast_line_buf, ' ', len + 1);
    if (count == 0)
        return nullptr;
    bool any = false;
    for (uint32_t i = 0; i < count; i++) {
        adb_key_delm_t &c = cols[i];
        if (!c.str || (!first && !c.save_ptr))
            continue;
        const char *token = strtok_r(first ? c.str : nullptr, c.delim, &c.save_ptr);
        if (!token)
            continue;
        place_token(adb_ast_line_buf, len, uint64_t(i) * (width + 4ull), token, width);
        any = true;
    }
    if (!any)
        return nullptr;
    adb_ast_line_buf[len] = '\0';
    return adb_ast_line_buf;
}

/* Writes every row of the table; returns how many. */
uint32_t print_rows(int fd, adb_key_delm_t *cols, uint32_t count)
{
    uint32_t rows = 0;
    for (int first = 1; const char *row = adb_print_ast_line(cols, count, ADB_PRINT_WIDTH, first); first = 0) {
        put(fd, "%s\n", row);
        rows++;
    }
    return rows;
}

/* The heading line of a per-key table, or NULL (reported) when a name is
 * missing. */
const char *adb_print_ast_heading(const adb_sub_cont_t *key_sc, const adb_sub_cont_t *ast_sc)
{
    const size_t len = line_len(2, ADB_PRINT_WIDTH, ADB_AST_HEADING_LEN);
    memset(adb_ast_heading_buf, ' ', len);
    adb_ast_heading_buf[len] = '\0';
    const adb_sub_cont_t *scs[2] = {key_sc, ast_sc};
    for (uint32_t k = 0; k < 2; k++) {
        type_name name(scs[k]);
        if (!name.get()) {
            adb_report_error("%s: Can't print heading for type %d\n", "adb_print_ast_heading", int(scs[k]->type));
            return nullptr;
        }
        place(adb_ast_heading_buf, len, uint64_t(k) * ADB_PRINT_COL_STEP, name.get());
    }
    return adb_ast_heading_buf;
}

/* Puts the display name of sc at column `col` of the all-types heading line
 * of len characters; false (reported) when it has none. */
bool place_heading_name(const adb_sub_cont_t *sc, size_t len, uint64_t col)
{
    type_name name(sc);
    if (!name.get() || !*name.get()) {
        adb_report_error("%s: Can't pring sub_cont for type %d\n", "adb_print_all_ast_headings_fm_type",
                         int(sc->type));
        return false;
    }
    place(adb_all_ast_heading_buf, len, col * ADB_PRINT_COL_STEP, name.get());
    return true;
}

/* The all-types heading of sc and its n associated types in
 * adb_all_ast_heading_buf; false (reported) when a type or a name is
 * missing. */
bool all_types_heading(const adb_t *db, const adb_sub_cont_t *sc, uint32_t n, const uint32_t *types)
{
    const size_t len = line_len(uint64_t(n) + 1, ADB_PRINT_WIDTH, ADB_AST_HEADING_LEN);
    memset(adb_all_ast_heading_buf, ' ', len);
    adb_all_ast_heading_buf[len] = '\0';
    if (!place_heading_name(sc, len, 0))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        const adb_sub_cont_t *ast_sc = find_sc(db, types[k]);
        if (!ast_sc) {
            adb_report_error("%s: Wrong type %d\n", "adb_print_all_ast_headings_fm_type", int(types[k]));
            return false;
        }
        if (!place_heading_name(ast_sc, len, uint64_t(k) + 1))
            return false;
    }
    return true;
}

void adb_print_ast_for_one_entry(const adb_data_t *entry, const adb_print_ast_ctx_t *ctx)
{
    if (!entry || !ctx) {
        adb_report_error("%s: null pointer passed\n", "adb_print_ast_for_one_entry");
        return;
    }
    const adb_sub_cont_t *sc = entry->sub_cont;
    const adb_key_val_t key = {sc->type, sc->key_len, entry->key};
    adb_key_lists_t *lists = nullptr;
    if (adb_get_ast_all_list(sc, &key, entry, &lists, ctx->direction) != ADB_OK) {
        adb_report_error("%s: Can't get all association list for key %s\n", "adb_print_ast_for_one_entry",
                         ADB_KEY_STR(sc, entry->key));
        return;
    }
    adb_print_all_ast(ctx->fd, ctx->db, lists);
    adb_destroy_key_lists(lists);
}

/* The visit of the walk in index order that prints a type's tables. */
void adb_ht_print_ast_for_one_entry(const void *, const adb_data_t *e, const adb_print_ast_ctx_t *ctx)
{
    adb_print_ast_for_one_entry(e, ctx);
}

}  // namespace

extern "C" {

ADB_EXPORT void adb_print_ast(int fd, const adb_t *db, const adb_key_lists_t *lists) noexcept
{
    sigpipe_shield shield;
    for (uint32_t i = 0; i < lists->num_lists; i++) {
        const adb_ast_list_t &el = lists->lists[i];
        adb_key_delm_t store[2] = {};
        table_columns cols(store, 2, false);

        const adb_sub_cont_t *ast_sc = find_sc(db, el.ast_type);
        if (!ast_sc) {
            adb_report_error("%s: Wrong type: %d\n", "adb_print_ast", int(el.ast_type));
            return;
        }
        const adb_sub_cont_t *key_sc = find_sc(db, el.key_val.type);
        if (!key_sc) {
            adb_report_error("%s: Wrong type: %d\n", "adb_print_ast", int(el.key_val.type));
            return;
        }
        if (!key_column(cols[0], key_sc, el.key_val.key)) {
            adb_report_error("%s: no memory\n", "adb_print_ast");
            return;
        }
        switch (list_column(cols[1], ast_sc, el.key_list)) {
        case column_rc::empty:
            continue;
        case column_rc::no_text_memory:
            adb_report_error("%s: no memory\n", "adb_print_ast");
            return;
        case column_rc::no_delim_memory:
            // The table is still headed; it has no rows.
            adb_report_error("%s: no memory\n", "adb_print_ast");
            release_column(cols[0]);
            release_column(cols[1]);
            break;
        case column_rc::filled:
            break;
        }
        const uint64_t width = table_width(2, ADB_PRINT_WIDTH);
        put(fd, "\n%s\n", dash_line(width));
        put(fd, "%s\n", or_null(adb_print_ast_heading(key_sc, ast_sc)));
        put(fd, "%s\n", dash_line(width));
        print_rows(fd, cols.get(), 2);
    }
}

ADB_EXPORT void adb_print_all_ast_headings_fm_type(int fd, const adb_t *db, uint32_t type,
                                                   uint32_t direction) noexcept
{
    sigpipe_shield shield;
    static const char fn[] = "adb_print_all_ast_headings_fm_type";
    const adb_sub_cont_t *sc = find_sc(db, type);
    if (!sc) {
        adb_report_error("%s: Wrong type %d\n", fn, int(type));
        return;
    }
    uint32_t n;
    const uint32_t *types;
    if (direction == ADB_AST_BACKWARD) {
        n = sc->num_bwd_types;
        types = sc->bwd_types;
    } else if (direction == ADB_AST_FORWARD) {
        n = sc->num_fwd_types;
        types = sc->fwd_types;
    } else {
        adb_report_error("%s: wrong direction!: %d\n", fn, int(direction));
        return;
    }
    if (!all_types_heading(db, sc, n, types))
        return;
    const uint64_t width = table_width(uint64_t(n) + 1, ADB_PRINT_WIDTH);
    put(fd, "\n%s\n", dash_line(width));
    put(fd, "%s\n", adb_all_ast_heading_buf);
    put(fd, "%s\n", dash_line(width));
}

ADB_EXPORT void adb_print_all_ast(int fd, const adb_t *db, const adb_key_lists_t *lists) noexcept
{
    sigpipe_shield shield;
    const adb_sub_cont_t *sc = find_sc(db, lists->key_val.type);
    if (!sc) {
        adb_report_error("%s: Wrong type %d\n", "adb_print_all_ast", int(lists->key_val.type));
        return;
    }
    const uint32_t n = lists->num_lists;
    const uint64_t count = uint64_t(n) + 1;
    table_columns cols(ADB_ZALLOC(adb_key_delm_t, ADB_MEM_adb_key_delm_t, count * sizeof(adb_key_delm_t)),
                       static_cast<uint32_t>(count), true);
    if (!cols.get()) {
        adb_report_error("%s: No memory\n", "adb_print_all_ast");
        return;
    }
    if (!key_column(cols[0], sc, lists->key_val.key)) {
        adb_report_error("%s: no memory\n", "adb_print_all_ast");
        return;
    }
    bool any = false;
    for (uint32_t i = 0; i < n; i++) {
        const adb_ast_list_t &el = lists->lists[i];
        const adb_sub_cont_t *ast_sc = find_sc(db, el.ast_type);
        if (!ast_sc) {
            adb_report_error("%s: Wrong type: %d\n", "adb_print_all_ast", int(el.ast_type));
            return;
        }
        switch (list_column(cols[i + 1], ast_sc, el.key_list)) {
        case column_rc::empty:
            break;
        case column_rc::no_text_memory:
        case column_rc::no_delim_memory:
            adb_report_error("%s: no memory\n", "adb_print_all_ast");
            return;
        case column_rc::filled:
            any = true;
            break;
        }
    }
    if (!any)
        return;
    if (print_rows(fd, cols.get(), static_cast<uint32_t>(count)) >= 2)
        put(fd, "\n");
}

ADB_EXPORT void adb_sub_cont_print_all_ast(int fd, const adb_t *db, const adb_sub_cont_t *sc,
                                           uint32_t direction) noexcept
{
    sigpipe_shield shield;
    adb_print_all_ast_headings_fm_type(fd, db, sc->type, direction);
    const adb_print_ast_ctx_t ctx = {db, fd, direction};
    adb::for_each_entry(sc,
                        [&ctx](const void *key, const adb_data_t *e) { adb_ht_print_ast_for_one_entry(key, e, &ctx); });
}

ADB_EXPORT void adb_print_all_ast_for_type(int fd, const adb_t *db, uint32_t type, uint32_t direction) noexcept
{
    sigpipe_shield shield;
    if (!db || fd < 0) {
        adb_report_error("%s: invalid argument!\n", "adb_print_all_ast_for_type");
        return;
    }
    const adb_sub_cont_t *sc = adb_find_const_sub_cont(db, type);
    if (!sc) {
        adb_report_error("%s: wrong key type: %d\n", "adb_print_all_ast_for_type", int(type));
        return;
    }
    adb_sub_cont_print_all_ast(fd, db, sc, direction);
}

ADB_EXPORT void adb_print_ast_list(int fd, const adb_t *db, const adb_key_lists_t *lists) noexcept
{
    sigpipe_shield shield;
    if (!db || !lists || fd < 0) {
        adb_report_error("%s: invalid argument!\n", "adb_print_ast_list");
        return;
    }
    if (lists->all_types) {
        adb_print_all_ast_headings_fm_type(fd, db, lists->key_val.type, lists->direction);
        adb_print_all_ast(fd, db, lists);
    } else {
        adb_print_ast(fd, db, lists);
    }
}

}  // extern "C"

/* ---- Association graph -------------------------------------------------- */

namespace {

/* Graph text of adb_dump_dot, gathered into pieces of up to
 * ADB_PRINT_BUF_SIZE bytes, each written through write_piece. Unlike the
 * dumps' pieces, no zero byte follows: the text is for files and pipes.
 * What is left is written on scope exit. */
class dot_writer {
 public:
    explicit dot_writer(int fd) : fd_(fd) {}
    ~dot_writer() { flush(); }
    void raw(const void *text, size_t n)
    {
        const char *s = static_cast<const char *>(text);
        while (n) {
            if (len_ == sizeof(buf_))
                flush();
            size_t k = n < sizeof(buf_) - len_ ? n : sizeof(buf_) - len_;
            memcpy(buf_ + len_, s, k);
            len_ += k;
            s += k;
            n -= k;
        }
    }
    void raw(const char *s) { raw(s, strlen(s)); }
    /* Ids, counts and attributes: short, never callback text. */
    __attribute__((format(printf, 2, 3))) void fmt(const char *f, ...)
    {
        char tmp[128];
        va_list ap;
        va_start(ap, f);
        int n = vsnprintf(tmp, sizeof(tmp), f, ap);
        va_end(ap);
        if (n > 0)
            raw(tmp, static_cast<size_t>(n) < sizeof(tmp) ? static_cast<size_t>(n) : sizeof(tmp) - 1);
    }
    void label(const char *s);
    void hex(const void *bytes, uint32_t n);
    void flush()
    {
        if (len_)
            write_piece(fd_, buf_, len_);
        len_ = 0;
    }
    dot_writer(const dot_writer &) = delete;
    dot_writer &operator=(const dot_writer &) = delete;

 private:
    int fd_;
    size_t len_ = 0;
    char buf_[ADB_PRINT_BUF_SIZE];
};

/* Length of the well-formed UTF-8 sequence of two to four bytes at p, or 0
 * (overlong forms, surrogates and code points past U+10FFFF are not). Stops
 * at the first byte that does not fit, so it never reads past a terminator. */
size_t utf8_sequence(const unsigned char *p)
{
    unsigned lo = 0x80, hi = 0xbf;
    size_t n;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        n = 2;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        n = 3;
        lo = p[0] == 0xe0 ? 0xa0 : lo;
        hi = p[0] == 0xed ? 0x9f : hi;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        n = 4;
        lo = p[0] == 0xf0 ? 0x90 : lo;
        hi = p[0] == 0xf4 ? 0x8f : hi;
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

/* The escaped form of the character at p (at most 5 bytes) in out: quotes
 * and backslashes escaped, a newline as the label's line break, a
 * well-formed UTF-8 sequence as it is, and every other control byte or byte
 * that is not well-formed UTF-8 as \xNN, so any text gives a string dot
 * reads. Returns its length; *in is the number of bytes of p it stands for. */
size_t escape_one(const unsigned char *p, char *out, size_t *in)
{
    static constexpr char digits[] = "0123456789abcdef";
    *in = 1;
    if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') {
        out[0] = static_cast<char>(*p);
        return 1;
    }
    if (size_t n = *p >= 0x80 ? utf8_sequence(p) : 0) {
        memcpy(out, p, n);
        *in = n;
        return n;
    }
    out[0] = '\\';
    if (*p == '"' || *p == '\\') {
        out[1] = static_cast<char>(*p);
        return 2;
    }
    if (*p == '\n') {
        out[1] = 'n';
        return 2;
    }
    out[1] = '\\';
    out[2] = 'x';
    out[3] = digits[*p >> 4];
    out[4] = digits[*p & 15];
    return 5;
}

/* Whether the escaped form of the text at p takes at most room bytes. Reads
 * no further than that. */
bool escaped_fits(const unsigned char *p, size_t room)
{
    char unit[8];
    size_t in;
    for (size_t used = 0; *p; p += in) {
        used += escape_one(p, unit, &in);
        if (used > room)
            return false;
    }
    return true;
}

/* The marker of a label cut at ADB_DOT_LABEL_MAX: an ellipsis. */
constexpr char kCutMark[] = "\xe2\x80\xa6";
constexpr size_t kCutMarkLen = sizeof(kCutMark) - 1;

/* Text inside a quoted label, escaped (escape_one) and cut: at most
 * ADB_DOT_LABEL_MAX bytes as written, the last of them the cut mark when
 * the whole would not fit. A cut falls between two escaped characters,
 * never inside an escape or a UTF-8 sequence. */
void dot_writer::label(const char *s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t used = 0, in;
    char unit[8];
    while (*p) {
        const size_t n = escape_one(p, unit, &in);
        if (used + n > ADB_DOT_LABEL_MAX - kCutMarkLen && !escaped_fits(p, ADB_DOT_LABEL_MAX - used)) {
            raw(kCutMark, kCutMarkLen);
            return;
        }
        raw(unit, n);
        used += n;
        p += in;
    }
}

/* Key bytes as lowercase hexadecimal, for a key that does not render; cut
 * as the labels are. */
void dot_writer::hex(const void *bytes, uint32_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    const bool cut = uint64_t(n) * 2 > ADB_DOT_LABEL_MAX;
    const uint32_t shown = cut ? uint32_t((ADB_DOT_LABEL_MAX - kCutMarkLen) / 2) : n;
    for (uint32_t i = 0; i < shown; i++) {
        const char pair[2] = {digits[b[i] >> 4], digits[b[i] & 15]};
        raw(pair, 2);
    }
    if (cut)
        raw(kCutMark, kCutMarkLen);
}

/* The entries of a sub-container in the order they are drawn: key order
 * when it has a tree, else hash order. The caller stops where it likes, so
 * a cut type costs what is drawn, not what it holds. */
class entry_cursor {
 public:
    explicit entry_cursor(const adb_sub_cont_t *sc) : tree_(sc->tree), hash_(!sc->tree && sc->hash_table)
    {
        trav_.init = 0;
        if (hash_)
            g_hash_table_iter_init(&iter_, sc->hash_table);
    }
    const adb_data_t *next()
    {
        if (tree_)
            return static_cast<const adb_data_t *>(avl_traverse(tree_, &trav_));
        gpointer key, value;
        if (hash_ && g_hash_table_iter_next(&iter_, &key, &value))
            return static_cast<const adb_data_t *>(value);
        return nullptr;
    }

 private:
    const avl_tree_t *tree_;
    bool hash_;
    avl_traverser_t trav_;
    GHashTableIter iter_;
};

/* A drawn entry, found by the address of its key copy (the peer_key of the
 * records that point at it), and its place in its type's drawing. */
struct dot_node {
    const void *key;
    uint32_t pos;
};

/* Where a type's drawn entries are in the index, how many, of how many. */
struct dot_type {
    uint32_t first;
    uint32_t drawn;
    uint32_t total;
};

/* One block holds the index, then the types. */
static_assert(alignof(dot_type) <= alignof(dot_node), "dot index layout");

constexpr uint32_t kNotDrawn = UINT32_MAX;

int by_key_address(const void *a, const void *b)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(static_cast<const dot_node *>(a)->key);
    uintptr_t y = reinterpret_cast<uintptr_t>(static_cast<const dot_node *>(b)->key);
    return (x > y) - (x < y);
}

void free_dot_nodes(dot_node *nodes) { mtrack_free(nodes); }

/* Entries drawn of a type of n: all, or at most max_entries when it is set. */
constexpr uint32_t drawn_of(uint32_t n, uint32_t max_entries)
{
    return max_entries && max_entries < n ? max_entries : n;
}

/* The graph of one database: node ids are "n<type index>_<place>", and
 * "n<type index>_more" for the node that stands for a cut type's rest. */
class dot_graph {
 public:
    dot_graph(const adb_t *db, dot_writer &out, dot_node *nodes, dot_type *types)
        : db_(db), out_(out), nodes_(nodes), types_(types)
    {
    }
    /* Indexes the entries of type t that are drawn. */
    void index(uint32_t t)
    {
        dot_type &ty = types_[t];
        dot_node *nodes = nodes_ + ty.first;
        entry_cursor cur(&db_->sub_cont[t]);
        for (uint32_t p = 0; p < ty.drawn; p++) {
            const adb_data_t *e = cur.next();
            if (!e) {
                ty.drawn = p;
                break;
            }
            nodes[p] = {e->key, p};
        }
        qsort(nodes, ty.drawn, sizeof(dot_node), by_key_address);
    }
    void cluster(uint32_t t);
    void edges(uint32_t t);

 private:
    void node(uint32_t t, uint32_t p, const adb_data_t *e);
    void side_edges(uint32_t t, uint32_t p, uint32_t peer_type, const avl_tree_t *tree, bool forward);
    bool cut(uint32_t t) const { return types_[t].drawn < types_[t].total; }
    /* The place of the drawn entry whose key copy is at key, or kNotDrawn:
     * a binary search of the type's index. */
    uint32_t find(uint32_t t, const void *key) const
    {
        const dot_node *lo = nodes_ + types_[t].first;
        size_t n = types_[t].drawn;
        const uintptr_t want = reinterpret_cast<uintptr_t>(key);
        while (n) {
            const dot_node *mid = lo + n / 2;
            const uintptr_t at = reinterpret_cast<uintptr_t>(mid->key);
            if (at == want)
                return mid->pos;
            if (at < want) {
                lo = mid + 1;
                n -= n / 2 + 1;
            } else {
                n /= 2;
            }
        }
        return kNotDrawn;
    }
    uint32_t type_index(uint32_t type) const
    {
        uint32_t i = 0;
        while (i < db_->num_types && db_->sub_cont[i].type != type)
            i++;
        return i;
    }

    const adb_t *db_;
    dot_writer &out_;
    dot_node *nodes_;
    dot_type *types_;
};

/* The key as the type renders it (hexadecimal bytes when it does not), and
 * a real entry's data on a second line; a dummy is dashed and grey. */
void dot_graph::node(uint32_t t, uint32_t p, const adb_data_t *e)
{
    const adb_sub_cont_t *sc = e->sub_cont;
    out_.fmt("    n%u_%u [label=\"", unsigned(t), unsigned(p));
    const char *key = sc->key_list_to_str_fn ? adb_print_key(sc, e->key, ADB_PRINT_WIDTH) : nullptr;
    if (key)
        out_.label(key);
    else
        out_.hex(e->key, e->key_len);
    if (e->is_real && sc->data_to_str_fn) {
        int free_str = 0;
        char *data = adb_print_user_data(e, &free_str);
        out_.raw("\\n", 2);
        out_.label(or_null(data));
        if (data && free_str)
            mtrack_free(data);
    }
    out_.raw(e->is_real ? "\"];\n" : "\", style=\"rounded,dashed\", color=gray50, fontcolor=gray50];\n");
}

void dot_graph::cluster(uint32_t t)
{
    const adb_sub_cont_t *sc = &db_->sub_cont[t];
    out_.fmt("  subgraph cluster_%u {\n    label=\"", unsigned(t));
    {
        type_name name(sc);
        if (name.get() && *name.get())
            out_.label(name.get());
        else
            out_.fmt("type %u", unsigned(sc->type));
    }
    out_.raw("\";\n    style=rounded;\n    color=gray60;\n");
    entry_cursor cur(sc);
    for (uint32_t p = 0; p < types_[t].drawn; p++)
        node(t, p, cur.next());
    if (cut(t))
        out_.fmt("    n%u_more [label=\"\xe2\x80\xa6 %u more\", shape=plaintext, fontcolor=gray40];\n", unsigned(t),
                 unsigned(types_[t].total - types_[t].drawn));
    out_.raw("  }\n");
}

/* The edges of one side of a drawn entry: forward, one per record to a
 * drawn peer; the records to peers not drawn, forward or backward, as one
 * edge from or to the peer type's rest, labelled with their number when
 * there are several. A backward record from a drawn entry is that entry's
 * forward edge and is not drawn again. */
void dot_graph::side_edges(uint32_t t, uint32_t p, uint32_t peer_type, const avl_tree_t *tree, bool forward)
{
    const uint32_t j = type_index(peer_type);
    if (j == db_->num_types || !tree || (!forward && !cut(j)))
        return;
    uint32_t hidden = 0;
    avl_traverser_t trav;
    trav.init = 0;
    while (const void *item = avl_traverse(tree, &trav)) {
        const uint32_t q = find(j, static_cast<const adb_ast_data_t *>(item)->peer_key);
        if (q == kNotDrawn)
            hidden++;
        else if (forward)
            out_.fmt("  n%u_%u -> n%u_%u;\n", unsigned(t), unsigned(p), unsigned(j), unsigned(q));
    }
    if (!hidden)
        return;
    if (forward)
        out_.fmt("  n%u_%u -> n%u_more", unsigned(t), unsigned(p), unsigned(j));
    else
        out_.fmt("  n%u_more -> n%u_%u", unsigned(j), unsigned(t), unsigned(p));
    if (hidden > 1)
        out_.fmt(" [label=\"%u\"]", unsigned(hidden));
    out_.raw(";\n");
}

void dot_graph::edges(uint32_t t)
{
    const adb_sub_cont_t *sc = &db_->sub_cont[t];
    entry_cursor cur(sc);
    for (uint32_t p = 0; p < types_[t].drawn; p++) {
        const adb_data_t *e = cur.next();
        for (uint32_t k = 0; k < e->num_fwd_trees; k++)
            side_edges(t, p, sc->fwd_types[k], e->fwd_trees[k], true);
        for (uint32_t k = 0; k < e->num_bwd_trees; k++)
            side_edges(t, p, sc->bwd_types[k], e->bwd_trees[k], false);
    }
}

}  // namespace

extern "C" {

ADB_EXPORT void adb_dump_dot(int fd, const adb_t *db, uint32_t max_entries) noexcept
{
    sigpipe_shield shield;
    if (!db || fd < 0) {
        adb_report_error("%s: invalid argument!\n", "adb_dump_dot");
        return;
    }
    dot_writer out(fd);
    out.raw("digraph adb {\n"
            "  graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12, nodesep=0.15, ranksep=0.7];\n"
            "  node [shape=box, style=rounded, fontname=\"Helvetica\", fontsize=10];\n"
            "  edge [arrowsize=0.6, fontname=\"Helvetica\", fontsize=9];\n");
    uint64_t drawn = 0;
    for (uint32_t t = 0; t < db->num_types; t++)
        drawn += drawn_of(adb_cont_get_size(&db->sub_cont[t]), max_entries);
    dot_node *index = ADB_ZALLOC(dot_node, ADB_MEM_NONE,
                                 drawn * sizeof(dot_node) + uint64_t(db->num_types) * sizeof(dot_type));
    if (!index) {
        adb_report_error("%s: no memory\n", "adb_dump_dot");
        out.raw("}\n");
        return;
    }
    adb::unwind<dot_node, free_dot_nodes> release(index);
    dot_type *types = reinterpret_cast<dot_type *>(index + drawn);
    uint32_t first = 0;
    for (uint32_t t = 0; t < db->num_types; t++) {
        const uint32_t n = adb_cont_get_size(&db->sub_cont[t]);
        types[t] = {first, drawn_of(n, max_entries), n};
        first += types[t].drawn;
    }
    dot_graph graph(db, out, index, types);
    for (uint32_t t = 0; t < db->num_types; t++)
        graph.index(t);
    for (uint32_t t = 0; t < db->num_types; t++)
        graph.cluster(t);
    for (uint32_t t = 0; t < db->num_types; t++)
        graph.edges(t);
    out.raw("}\n");
}

}  // extern "C"
