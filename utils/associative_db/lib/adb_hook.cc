/* Change notifications: the process-wide table of the databases holding a
 * change hook, the call of a hook for one change, and the refusal of changes
 * made from inside a hook.
 *
 * Invariants:
 * 1. A database holds at most one slot; slots [0, used) are in use. The
 *    table is fixed (nothing allocated), under one lock, and lives as long
 *    as the process: no thread owns it.
 * 2. hooks_held is the number of slots in use; the mutation paths test it
 *    alone (adb_internal.h), so a process without hooks pays one load and
 *    branch per change.
 * 3. The callbacks running on a thread (hooks, and the visitors of walks)
 *    form a chain of frames on that thread's stack, innermost first; a
 *    change of a database whose frame is on the chain is refused by the
 *    public calls. callbacks_running counts the frames of all threads.
 * 4. A hook is called with the lock released, with its own fn and param as
 *    they were when the change was made: a hook may replace or remove
 *    itself, and other threads' hooks run meanwhile.
 */
#include "adb_internal.h"

#include <pthread.h>

namespace {

struct hook_slot {
    const adb_t *db;
    adb_change_fn_t fn;
    void *param;
};

hook_slot slots[ADB_CHANGE_HOOKS];
uint32_t used;  // under lock
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Holds the table's lock for a scope. */
class table_lock {
 public:
    table_lock() { pthread_mutex_lock(&lock); }
    ~table_lock() { pthread_mutex_unlock(&lock); }
    table_lock(const table_lock &) = delete;
    table_lock &operator=(const table_lock &) = delete;
};

/* The callbacks running on this thread, innermost first. Initial-exec: a
 * word of the static TLS block, reached without the dynamic loader's help
 * (the library needs nothing of it). */
__attribute__((tls_model("initial-exec"))) thread_local const adb::callback_frame *innermost;

/* The slot of db, or NULL; under lock. */
hook_slot *slot_of(const adb_t *db)
{
    for (uint32_t i = 0; i < used; i++)
        if (slots[i].db == db)
            return &slots[i];
    return nullptr;
}

/* Whether sc is one of db's sub-containers (they lie in db's block). */
bool holds(const adb_t *db, const adb_sub_cont_t *sc)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(sc);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&db->sub_cont[0]);
    return p >= first && p < first + uintptr_t(db->num_types) * sizeof(adb_sub_cont_t);
}

void count_hooks(int by) { __atomic_add_fetch(&adb::hooks_held, uint32_t(by), __ATOMIC_RELAXED); }

/* Removes slot i; under lock. */
void free_slot(uint32_t i)
{
    slots[i] = slots[--used];
    slots[used] = hook_slot{};
    count_hooks(-1);
}

/* The key value of entry e for a change record. */
adb_key_val_t key_of(const adb_data_t *e)
{
    return {e->sub_cont->type, e->sub_cont->key_len, e->key};
}

}  // namespace

uint32_t adb::hooks_held;

void adb::tell_hook(uint32_t what, const adb_data_t *e, const adb_data_t *peer, void *old_data, void *new_data)
{
    hook_slot s = {};
    {
        table_lock held;
        for (uint32_t i = 0; i < used; i++)
            if (holds(slots[i].db, e->sub_cont)) {
                s = slots[i];
                break;
            }
    }
    if (!s.fn)
        return;
    adb_change_t c = {};
    c.what = what;
    c.key = key_of(e);
    if (peer)
        c.peer = key_of(peer);
    c.old_data = old_data;
    c.new_data = new_data;
    in_callback running(s.db, "called from the change hook");
    s.fn(&c, s.param);
}

uint32_t adb::callbacks_running;

void adb::enter_callback(callback_frame *f)
{
    f->outer = innermost;
    innermost = f;
    __atomic_add_fetch(&callbacks_running, 1u, __ATOMIC_RELAXED);
}

void adb::leave_callback(const callback_frame *f)
{
    innermost = f->outer;
    __atomic_sub_fetch(&callbacks_running, 1u, __ATOMIC_RELAXED);
}

bool adb::refuse_in_callback(const adb_t *db, const char *fn)
{
    for (const callback_frame *f = innermost; f; f = f->outer)
        if (f->db == db) {
            adb_report_error("%s: %s\n", fn, f->refusal);
            return true;
        }
    return false;
}

bool adb::holds_association(const adb_data_t *src, const adb_data_t *dst)
{
    const adb_sub_cont_t *sc = src->sub_cont;
    const int i = type_slot(sc->fwd_types, sc->num_fwd_types, dst->sub_cont->type);
    if (i < 0)
        return false;
    const adb_ast_data_t probe = {dst->key, nullptr};
    return avl_find(src->fwd_trees[i], &probe) != nullptr;
}

void adb::forget_hook(const adb_t *db)
{
    table_lock held;
    for (uint32_t i = 0; i < used; i++)
        if (slots[i].db == db) {
            free_slot(i);
            return;
        }
}

extern "C" {

ADB_EXPORT int adb_set_change_hook(adb_t *db, adb_change_fn_t fn, void *param) noexcept
{
    if (!db) {
        adb_report_error("%s: invalid argument!\n", "adb_set_change_hook");
        return ADB_ERR_INVALID;
    }
    table_lock held;
    hook_slot *s = slot_of(db);
    if (!fn) {
        if (s)
            free_slot(uint32_t(s - slots));
        return ADB_OK;
    }
    if (!s) {
        if (used == ADB_CHANGE_HOOKS) {
            adb_report_error("%s: no room for another hook\n", "adb_set_change_hook");
            return ADB_ERR_NOMEM;
        }
        s = &slots[used++];
        count_hooks(1);
    }
    *s = {db, fn, param};
    return ADB_OK;
}

}  // extern "C"
