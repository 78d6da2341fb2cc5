/* The guard of the walks (adb_walk.cc), for the operations that change a
 * database: while a walk of a database is running on a thread, a call on
 * that thread that would change the same database (from the walk's callback)
 * is refused, so the walk never steps through a tree or a hash table that
 * changed under it. */
#ifndef ADB_WALK_H
#define ADB_WALK_H

#include "adb.h"

#include <atomic>
#include <stdint.h>

namespace adb {

/* Walks in progress on all threads. Nonzero only while some walk runs, so
 * a change outside any walk pays one relaxed load and a branch. */
extern std::atomic<uint32_t> walks_running;

/* Whether db is being walked on this thread; if so reports
 * "<fn>: refused during a walk of the database". */
[[gnu::cold, gnu::noinline]] bool walked_here(const adb_t *db, const char *fn);

/* True (reported) when the change fn is about to make to db must be refused
 * because a walk of db runs on this thread; the caller returns
 * ADB_ERR_INVALID. */
inline bool refused_in_walk(const adb_t *db, const char *fn)
{
    return __builtin_expect(walks_running.load(std::memory_order_relaxed) != 0, 0) && walked_here(db, fn);
}

}  // namespace adb

#endif /* ADB_WALK_H */
