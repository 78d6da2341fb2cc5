// SQLite in memory: tables a and b keyed by INTEGER PRIMARY KEY, assoc(a, b)
// with its primary key (a, b) and an index (b, a); prepared statements, one
// transaction per phase. A dummy is a b row with NULL data.
#include "engine.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {
namespace {

// Answers the benchmark's batch operations with SQL on a private in-memory database. create()
// builds the schema and prepares the statements once; each batch then binds, steps and resets them
// between one BEGIN and one COMMIT, so no statement pays for a transaction of its own. A row whose
// data is NULL is a dummy, and lookups, inserts and counts all rest on that test. Errors in
// opening, preparing or stepping end the process, apart from constraint failures, which insert
// uses to detect a key that already exists. destroy() finalizes the statements before it closes
// the connection.
void die(sqlite3 *db, const char *what)
{
    fprintf(stderr, "sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    abort();
}

// Sole owner of one prepared statement. It can't be copied, since two owners would finalize the
// same handle twice.
class Stmt {
 public:
    Stmt() = default;
    Stmt(sqlite3 *db, const char *sql) : db_(db)
    {
        // A length of -1 makes SQLite read the text up to its terminating zero. die does not
        // return, so a constructed statement is usable.
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
            die(db, sql);
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt &operator=(Stmt &&o) noexcept
    {
        // Frees the statement held so far, then empties the source so that its destructor
        // finalizes null, which SQLite ignores. Assigning Stmt() is therefore how destroy()
        // releases a statement.
        sqlite3_finalize(s_);
        s_ = o.s_;
        db_ = o.db_;
        o.s_ = nullptr;
        return *this;
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    Stmt &bind(int i, int64_t v)
    {
        // Parameters count from 1, columns in col() from 0. SQLite refuses to bind to a statement
        // that has been stepped and not reset, so each use has to end with reset().
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt &bind_null(int i)
    {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    // SQLITE_ROW or SQLITE_DONE; anything else is fatal.
    int step()
    {
        int rc = sqlite3_step(s_);
        // SQLITE_CONSTRAINT is also handed back to the caller: insert takes it to mean that the
        // key has a row already.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT)
            die(db_, sqlite3_sql(s_));
        return rc;
    }
    // Makes the statement ready to run again but keeps its bindings. The result is ignored because
    // it only repeats an error that step() has already seen.
    void reset() { sqlite3_reset(s_); }
    // A NULL column reads as 0, so callers that must tell a dummy from data 0 ask null() first.
    int64_t col(int i) { return sqlite3_column_int64(s_, i); }
    bool null(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
    // Counts the rows of the connection's latest finished INSERT, UPDATE or DELETE, so it has to
    // be read before another such statement runs.
    int changes() { return sqlite3_changes(db_); }

 private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *s_ = nullptr;
};

class SqliteEngine final : public Engine {
 public:
    ~SqliteEngine() override
    {
        if (db_)
            destroy();
    }

    void create() override
    {
        // The library takes no locks either.
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            die(db_, "open");
        exec("CREATE TABLE a(key INTEGER PRIMARY KEY, data INTEGER)");
        exec("CREATE TABLE b(key INTEGER PRIMARY KEY, data INTEGER)");
        // The primary key holds the pairs sorted by (a, b) and serves the forward query; the index
        // below holds them by (b, a) for the backward one. Both deliver peers in ascending order
        // without a sort.
        exec("CREATE TABLE assoc(a INTEGER NOT NULL, b INTEGER NOT NULL, PRIMARY KEY(a, b)) WITHOUT ROWID");
        exec("CREATE INDEX assoc_ba ON assoc(b, a)");
        begin_ = Stmt(db_, "BEGIN");
        commit_ = Stmt(db_, "COMMIT");
        find_a_ = Stmt(db_, "SELECT data FROM a WHERE key = ?1");
        find_b_ = Stmt(db_, "SELECT data FROM b WHERE key = ?1");
        ins_a_ = Stmt(db_, "INSERT INTO a(key, data) VALUES(?1, ?2)");
        ins_b_ = Stmt(db_, "INSERT INTO b(key, data) VALUES(?1, ?2)");
        // The IS NULL condition restricts the update to dummies. A real row matches nothing and
        // the change count is 0, which insert reports as an error.
        real_a_ = Stmt(db_, "UPDATE a SET data = ?2 WHERE key = ?1 AND data IS NULL");
        real_b_ = Stmt(db_, "UPDATE b SET data = ?2 WHERE key = ?1 AND data IS NULL");
        walk_ = Stmt(db_, "SELECT key, data FROM a ORDER BY key");
        // OR IGNORE leaves an existing row as it is, so a real target keeps its data.
        dummy_b_ = Stmt(db_, "INSERT OR IGNORE INTO b(key, data) VALUES(?1, NULL)");
        link_ = Stmt(db_, "INSERT OR IGNORE INTO assoc(a, b) VALUES(?1, ?2)");
        fwd_ = Stmt(db_, "SELECT assoc.b, b.data FROM assoc JOIN b ON b.key = assoc.b WHERE assoc.a = ?1 ORDER BY assoc.b");
        bwd_ = Stmt(db_, "SELECT assoc.a, a.data FROM assoc JOIN a ON a.key = assoc.a WHERE assoc.b = ?1 ORDER BY assoc.a");
        update_a_ = Stmt(db_, "UPDATE a SET data = ?2 WHERE key = ?1");
        unlink_ = Stmt(db_, "DELETE FROM assoc WHERE a = ?1");
        del_a_ = Stmt(db_, "DELETE FROM a WHERE key = ?1 RETURNING data");
        // count(*) counts all rows, while count(data) skips NULLs and so leaves out the dummies.
        size_a_ = Stmt(db_, "SELECT count(*), count(data) FROM a");
        size_b_ = Stmt(db_, "SELECT count(*), count(data) FROM b");
    }

    Answer insert_a(const uint32_t *keys, size_t n) override { return insert(ins_a_, real_a_, keys, n); }
    Answer insert_b(const uint32_t *keys, size_t n) override { return insert(ins_b_, real_b_, keys, n); }

    Answer find_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        run(begin_);
        for (size_t i = 0; i < n; i++) {
            find_a_.bind(1, keys[i]);
            // The column is looked at only if there is a row; a missing key and a dummy both count
            // as not found.
            bool found = find_a_.step() == SQLITE_ROW && !find_a_.null(0);
            // The value has to be fetched before reset(), which ends access to the row.
            fold_found(r, found, found ? uint64_t(find_a_.col(0)) : 0);
            find_a_.reset();
        }
        run(commit_);
        return r;
    }

    Answer walk_a() override
    {
        WalkAnswer w;
        run(begin_);
        // The loop ends at SQLITE_DONE; rows come in key order through ORDER BY.
        while (walk_.step() == SQLITE_ROW)
            w.add(uint32_t(walk_.col(0)), uintptr_t(walk_.col(1)));
        walk_.reset();
        run(commit_);
        return w.done();
    }

    Answer associate(const uint32_t *a, size_t na, const uint32_t *targets) override
    {
        Answer r;
        run(begin_);
        for (size_t i = 0; i < na; i++) {
            // Only a real entry can be a source.
            find_a_.bind(1, a[i]);
            bool real = find_a_.step() == SQLITE_ROW && !find_a_.null(0);
            find_a_.reset();
            if (!real) {
                r.errors++;
                continue;
            }
            for (size_t j = 0; j < kFanout; j++) {
                // Source i owns the kFanout targets starting at kFanout * i, and a refused source
                // still uses up its group.
                uint32_t bk = targets[kFanout * i + j];
                dummy_b_.bind(1, bk).step();  // a missing target is born a dummy
                dummy_b_.reset();
                link_.bind(1, a[i]).bind(2, bk).step();  // an existing pair stays
                link_.reset();
            }
            // Counts sources, not the pairs linked.
            r.items++;
        }
        run(commit_);
        return r;
    }

    // The last argument selects how rows are read: gathered into a list first, or folded as they
    // are stepped. The SQL is the same either way.
    Answer query_fwd(const uint32_t *a, size_t n) override { return query(find_a_, fwd_, a, n, true); }
    Answer query_bwd(const uint32_t *b, size_t n) override { return query(find_b_, bwd_, b, n, true); }
    Answer query_fwd_inplace(const uint32_t *a, size_t n) override { return query(find_a_, fwd_, a, n, false); }
    Answer query_bwd_inplace(const uint32_t *b, size_t n) override { return query(find_b_, bwd_, b, n, false); }

    // The row's data read, then replaced.
    Answer update_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        run(begin_);
        for (size_t i = 0; i < n; i++) {
            find_a_.bind(1, keys[i]);
            bool found = find_a_.step() == SQLITE_ROW && !find_a_.null(0);
            // Folds the old value; the update below then overwrites it.
            fold_found(r, found, found ? uint64_t(find_a_.col(0)) : 0);
            find_a_.reset();
            if (found) {
                update_a_.bind(1, keys[i]).bind(2, int64_t(updated_of(keys[i]))).step();
                update_a_.reset();
            }
        }
        run(commit_);
        return r;
    }

    Answer remove_a(const uint32_t *keys, size_t n) override
    {
        Answer r;
        run(begin_);
        for (size_t i = 0; i < n; i++) {
            // Targets are not checked for being left dummies (none are here).
            unlink_.bind(1, keys[i]).step();
            // The pairs go first, and since assoc stores each pair in a single row, this one
            // delete clears both directions.
            unlink_.reset();
            // RETURNING hands back the deleted row's data, which saves a separate lookup. No row
            // means that the key was absent.
            if (del_a_.bind(1, keys[i]).step() == SQLITE_ROW) {
                r.hash += uint64_t(del_a_.col(0));
                r.items++;
                // Runs the delete on to SQLITE_DONE, so that it has finished before it is reset.
                while (del_a_.step() == SQLITE_ROW) {
                }
            } else {
                r.errors++;
            }
            del_a_.reset();
        }
        run(commit_);
        return r;
    }

    void destroy() override
    {
        // All statements must be finalized before sqlite3_close, which refuses to close a
        // connection that still has any.
        begin_ = Stmt();
        commit_ = Stmt();
        find_a_ = Stmt();
        find_b_ = Stmt();
        ins_a_ = Stmt();
        ins_b_ = Stmt();
        real_a_ = Stmt();
        real_b_ = Stmt();
        walk_ = Stmt();
        dummy_b_ = Stmt();
        link_ = Stmt();
        fwd_ = Stmt();
        bwd_ = Stmt();
        unlink_ = Stmt();
        del_a_ = Stmt();
        update_a_ = Stmt();
        size_a_ = Stmt();
        size_b_ = Stmt();
        sqlite3_close(db_);
        // Tells the destructor that the database is already closed.
        db_ = nullptr;
    }

    Counts counts() override
    {
        Counts c;
        // An aggregate without GROUP BY yields exactly one row, even for an empty table, so the
        // result of step() needs no check.
        size_a_.step();
        c.a_size = uint64_t(size_a_.col(0));
        c.a_real = uint64_t(size_a_.col(1));
        size_a_.reset();
        size_b_.step();
        c.b_size = uint64_t(size_b_.col(0));
        c.b_real = uint64_t(size_b_.col(1));
        size_b_.reset();
        return c;
    }

 private:
    void exec(const char *sql)
    {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            die(db_, sql);
    }

    static void run(Stmt &s)
    {
        // For BEGIN and COMMIT, which return no rows: a single step completes them.
        s.step();
        s.reset();
    }

    // A new row, or a dummy row made real; a real row is refused.
    Answer insert(Stmt &ins, Stmt &make_real, const uint32_t *keys, size_t n)
    {
        Answer r;
        run(begin_);
        for (size_t i = 0; i < n; i++) {
            // Data travels as a signed 64-bit value and is cast back to unsigned when read, which
            // restores the same bits.
            int64_t data = int64_t(data_of(keys[i]));
            // Tries the insert first, so a new key costs one statement. A duplicate key undoes
            // only this statement and leaves the transaction open, so the batch can go on.
            int rc = ins.bind(1, keys[i]).bind(2, data).step();
            ins.reset();
            if (rc == SQLITE_DONE) {
                r.items++;
                continue;
            }
            make_real.bind(1, keys[i]).bind(2, data).step();
            // 1 means a dummy received its data; 0 means the row was already real and the key is
            // refused.
            if (make_real.changes() == 1)
                r.items++;
            else
                r.errors++;
            make_real.reset();
        }
        run(commit_);
        return r;
    }

    // Per key its rows of (peer key, peer data), ascending: gathered into a
    // fresh vector (list) or read as they are stepped (in place).
    Answer query(Stmt &find, Stmt &q, const uint32_t *keys, size_t n, bool list)
    {
        Answer r;
        run(begin_);
        std::vector<Peer> peers;
        for (size_t i = 0; i < n; i++) {
            find.bind(1, keys[i]);
            // Only the existence of the row matters here, so a dummy target can be queried as
            // well.
            bool held = find.step() == SQLITE_ROW;
            find.reset();
            if (!held) {
                r.errors++;
                continue;
            }
            ListHash h;
            uint64_t len = 0;
            q.bind(1, keys[i]);
            while (q.step() == SQLITE_ROW) {
                // A dummy peer's NULL data reads as 0 and goes into the answer as such.
                Peer p = {uint32_t(q.col(0)), uintptr_t(q.col(1))};
                if (list)
                    peers.push_back(p);
                else
                    h.add(p.key, p.data);
                len++;
            }
            // Ends the read so that the next key can be bound.
            q.reset();
            if (list) {
                fold_peers(r, peers.begin(), peers.end());
                // Swapping with an empty vector frees the memory, which clear() would keep. Each
                // key thus pays for its own list, and the next one starts empty.
                std::vector<Peer>().swap(peers);
            } else {
                // A key without peers still folds an empty list of length 0; it is not an error.
                fold_list(r, h, len);
            }
        }
        run(commit_);
        return r;
    }

    // Null before create() and after destroy().
    sqlite3 *db_ = nullptr;
    Stmt begin_, commit_, find_a_, find_b_, ins_a_, ins_b_, real_a_, real_b_, walk_, dummy_b_, link_, fwd_, bwd_,
        unlink_, del_a_, update_a_, size_a_, size_b_;
};

}  // namespace

// The engine has no database until the caller runs create().
std::unique_ptr<Engine> make_sqlite_engine() { return std::make_unique<SqliteEngine>(); }

}  // namespace bench
