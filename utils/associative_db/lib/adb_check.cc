/* The integrity check and statistics: read-only walks over every entry and
 * association record of a database. */
#include "adb_internal.h"

#include <glib.h>

#include <stdio.h>

/* Two read-only walks over every entry and association record:
 * 1. Neither changes the database: trees are read with avl_walk, avl_find
 *    and avl_traverse, which leave the tree's get_first/get_next cursor
 *    where it was, hash tables with lookups and g_hash_table_foreach.
 * 2. Neither allocates; the check renders keys into buffers on its stack,
 *    and only when it reports a fault.
 * 3. The check follows a pointer only after checking it is not NULL, so a
 *    database with missing pieces is reported, not crashed on; pointers
 *    into freed memory it cannot tell from good ones. That holds for what
 *    the comparators read too: the check's comparisons (the tree layer's
 *    check, its searches) go through a copy of the tree's header whose
 *    comparator first checks the pointers the tree's own would follow, and
 *    it searches a tree only once the tree layer found it sound. */

namespace {

/* Calls fn(record) for every record of an association tree. */
template <class Fn>
void for_each_record(const avl_tree_t *tree, Fn fn)
{
    avl_traverser_t trav;
    trav.init = 0;
    while (void *r = avl_traverse(tree, &trav))
        fn(static_cast<const adb_ast_data_t *>(r));
}

/* A key rendered for a fault report, in a buffer of its own so that one
 * message can show two keys (adb_print_key has one static buffer): as the
 * type renders it, else (no key_list_to_str_fn, or it gave nothing) its
 * type's key_len bytes in lowercase hexadecimal, as the graph draws it. */
class key_text {
 public:
    key_text(const adb_sub_cont_t *sc, const void *key)
    {
        if (!key) {
            snprintf(text_, sizeof(text_), "%s", "(no key)");
            return;
        }
        const char *s = sc->key_list_to_str_fn ? adb_print_key(sc, key, ADB_PRINT_WIDTH) : nullptr;
        if (s)
            snprintf(text_, sizeof(text_), "%s", s);
        else
            hex(static_cast<const unsigned char *>(key), sc->key_len);
    }
    const char *c_str() const { return text_; }

 private:
    /* Up to as many bytes as the buffer holds in two digits each. */
    void hex(const unsigned char *b, uint32_t n)
    {
        static constexpr char digits[] = "0123456789abcdef";
        uint32_t i = 0;
        for (; i < n && 2 * i + 2 < sizeof(text_); i++) {
            text_[2 * i] = digits[b[i] >> 4];
            text_[2 * i + 1] = digits[b[i] & 15];
        }
        text_[2 * i] = '\0';
    }

    char text_[ADB_PRINT_LINE_MAX + 1];
};

/* What the tree's comparator reads of two items: a sub-container tree's
 * (adb_tree_comp) the key pointer that leads an entry or probe; an
 * association tree's (adb_ast_comp) both peer keys and, through the first
 * record's peer tree (the second's when the first has none), the owner
 * entry's sub-container, which must be of the tree's peer type (another
 * type's comparator could read past the key copies), and its comp_func.
 * False when it cannot, with the item it could not read in *bad (NULL for
 * a NULL item). */
enum class items { entries, records };

bool readable(items kind, uint32_t peer_type, const void *a, const void *b, const void **bad)
{
    if (!a || !b) {
        *bad = nullptr;
        return false;
    }
    if (kind == items::entries) {
        *bad = !static_cast<const adb::key_probe *>(a)->key ? a : b;
        return static_cast<const adb::key_probe *>(a)->key && static_cast<const adb::key_probe *>(b)->key;
    }
    const adb_ast_data_t *ra = static_cast<const adb_ast_data_t *>(a);
    const adb_ast_data_t *rb = static_cast<const adb_ast_data_t *>(b);
    if (!ra->peer_key || !rb->peer_key) {
        *bad = ra->peer_key ? b : a;
        return false;
    }
    const adb_ast_data_t *via = ra->peer_tree ? ra : rb;
    const adb_data_t *owner = via->peer_tree ? static_cast<const adb_data_t *>(via->peer_tree->param) : nullptr;
    *bad = via;
    return owner && owner->sub_cont && owner->sub_cont->type == peer_type && owner->sub_cont->comp_func;
}

/* A tree as the check reads it: through a copy of its header whose
 * comparator hands the tree's own only items it can read (any other pair
 * is ordered by address), so neither the tree layer's check nor a search
 * meets a NULL where the comparator follows a pointer. */
class guarded_tree {
 public:
    /* peer_type: the type of the peers of an association tree's records. */
    guarded_tree(const avl_tree_t *tree, items kind, uint32_t peer_type = 0)
        : real_(tree), kind_(kind), peer_type_(peer_type)
    {
        copy_ = *tree;
        copy_.cmp = compare;
        copy_.param = this;
    }
    guarded_tree(const guarded_tree &) = delete;
    guarded_tree &operator=(const guarded_tree &) = delete;

    /* The tree layer's fault count (avl_check), at least 1 when it met an
     * item the comparator could not read (unreadable()): the order of such
     * items says nothing, so the tree is then neither walked nor searched. */
    unsigned check() const
    {
        const unsigned n = avl_check(&copy_);
        return n ? n : unreadable_ != nullptr;
    }
    /* avl_find, for a tree check() found sound. */
    void *find(const void *probe) const { return avl_find(&copy_, probe); }
    /* The first item met that the comparator could not read and that is
     * not NULL (a NULL one is a slot past the items or a NULL the tree
     * holds, which the tree's own check or walk reports), or NULL. */
    const void *unreadable() const { return unreadable_; }

 private:
    static int compare(const void *a, const void *b, void *param)
    {
        const guarded_tree *g = static_cast<const guarded_tree *>(param);
        const void *bad;
        if (readable(g->kind_, g->peer_type_, a, b, &bad))
            return g->real_->cmp(a, b, g->real_->param);
        if (!g->unreadable_)
            g->unreadable_ = bad;
        return a < b ? -1 : a > b;
    }

    avl_tree_t copy_;
    const avl_tree_t *real_;
    items kind_;
    uint32_t peer_type_;
    mutable const void *unreadable_ = nullptr;
};

/* Calls fn(entry) for every item of a sub-container's tree, NULL ones too. */
template <class Fn>
void for_each_tree_item(const avl_tree_t *tree, Fn &fn)
{
    avl_walk(
        tree, [](void *item, void *f) { (*static_cast<Fn *>(f))(static_cast<adb_data_t *>(item)); }, &fn);
}

/* Calls fn(entry) once per entry of sc reached through its hash table, else
 * through its tree when that is sound (NULL entries included); tree_sound:
 * that is known already. */
template <class Fn>
void for_each_reachable(const adb_sub_cont_t *sc, Fn fn, bool tree_sound = false)
{
    if (sc->hash_table) {
        auto pair = [&fn](const void *, adb_data_t *e) { fn(e); };
        adb::for_each_hashed(sc->hash_table, pair);
    } else if (sc->tree && (tree_sound || guarded_tree(sc->tree, items::entries).check() == 0)) {
        for_each_tree_item(sc->tree, fn);
    }
}

/* The trees of one side of e when they are as many as the type's slots and
 * each its own (the check's own tests of them), else false. */
bool side_trees_own(const adb_data_t *e, const adb::side &s, uint32_t type_slots)
{
    if (s.count != type_slots || (s.count && !s.trees))
        return false;
    for (uint32_t k = 0; k < s.count; k++)
        if (!s.trees[k] || s.trees[k]->param != e || s.trees[k]->cmp != adb_ast_comp)
            return false;
    return true;
}

/* Whether the tree layer finds sound every tree the first pass searches
 * in other entries and types: the back trees of every entry reached and the
 * tree of every type without a hash table. When it does, the first pass
 * searches those without checking each first (and checks the back trees
 * no more); else it checks such a tree before each search (a cost paid
 * only for a faulty database). Forward trees are checked as the first pass
 * meets them, before the second pass searches them. */
bool searched_trees_sound(const adb_t *db)
{
    bool sound = true;
    for (uint32_t i = 0; i < db->num_types; i++) {
        const adb_sub_cont_t *sc = &db->sub_cont[i];
        if (!sc->hash_table && sc->tree && guarded_tree(sc->tree, items::entries).check() != 0) {
            sound = false;
            continue;
        }
        for_each_reachable(
            sc,
            [&](const adb_data_t *e) {
                if (!e || e->sub_cont != sc)
                    return;
                const adb::side s = adb::bwd_side(sc, e);
                if (!side_trees_own(e, s, sc->num_bwd_types)) {
                    sound = false;
                    return;
                }
                for (uint32_t k = 0; k < s.count; k++)
                    if (guarded_tree(s.trees[k], items::records, s.types[k]).check() != 0)
                        sound = false;
            },
            true);
    }
    return sound;
}

/* Counts faults (note() is true while the fault just counted is still to be
 * reported) and the records held on either side. */
struct fault_count {
    uint32_t n = 0;
    uint64_t fwd_records = 0, bwd_records = 0;
    bool searched_sound = false;  // searched_trees_sound
    // Every forward tree of every entry the first pass reached was sound:
    // set once that pass is done, if none was found otherwise.
    bool fwd_sound = false, fwd_faulty = false;
    bool note() { return ++n <= ADB_CHECK_REPORTS; }
};

#define ADB_FAULT(c, fmt, ...)                                                \
    do {                                                                      \
        if ((c).note())                                                       \
            adb_report_error("%s: " fmt, "adb_check", __VA_ARGS__);           \
    } while (0)

const char *side_name(uint32_t direction)
{
    return direction == ADB_AST_FORWARD ? "forward" : "backward";
}

/* The checks of one sub-container and its entries. */
class type_check {
 public:
    type_check(const adb_sub_cont_t *sc, fault_count &faults) : sc_(sc), faults_(faults) {}

    void run()
    {
        const int type = int(sc_->type);
        if (!sc_->hash_table && !sc_->tree) {
            ADB_FAULT(faults_, "type %d has no index\n", type);
            return;
        }
        // A tree the tree layer finds faulty is not walked or searched.
        if (sc_->tree) {
            const guarded_tree g(sc_->tree, items::entries);
            if (unsigned n = faults_.searched_sound && !sc_->hash_table ? 0 : g.check()) {
                // An entry its comparator could not read is the fault then.
                if (g.unreadable())
                    ADB_FAULT(faults_, "type %d: entry without a key copy\n", type);
                else
                    ADB_FAULT(faults_, "type %d: tree: %u structural faults\n", type, n);
            } else {
                tree_ = sc_->tree;
            }
        }
        if (sc_->hash_table)
            check_hash_pairs();
        if (tree_)
            check_tree_items();
        else if (!sc_->hash_table)
            return;  // the entries cannot be reached
        if (reals_ != sc_->real_count)
            ADB_FAULT(faults_, "type %d: real_count %u, real entries %u\n", type, unsigned(sc_->real_count),
                      unsigned(reals_));
    }

 private:
    /* The entries reached through the hash table: each under its own key
     * copy, and in the tree too when there is one. */
    void check_hash_pairs()
    {
        // Every tree item is looked up in the hash table, and the tree holds
        // distinct keys: with equal sizes both hold the same entries, and
        // only unequal ones need each pair searched in the tree.
        const bool search_tree = tree_ && tree_->count != g_hash_table_size(sc_->hash_table);
        auto pair = [this, search_tree](const void *key, adb_data_t *e) {
            if (!e) {
                ADB_FAULT(faults_, "type %d: hash table holds a NULL entry\n", int(sc_->type));
                return;
            }
            if (key != e->key)
                ADB_FAULT(faults_, "type %d: hash table holds key %s under another key than its copy\n",
                          int(sc_->type), key_text(sc_, e->key).c_str());
            else if (!tree_ && e->key && g_hash_table_lookup(sc_->hash_table, e->key) != e)
                // Its key bytes changed since it was hashed (the tree pass
                // looks every entry up when there is a sound tree).
                ADB_FAULT(faults_, "type %d: key %s in the hash table but not found under it\n", int(sc_->type),
                          key_text(sc_, e->key).c_str());
            if (search_tree && e->key && guarded_tree(tree_, items::entries).find(e) != e)
                ADB_FAULT(faults_, "type %d: key %s in the hash table but not in the tree\n", int(sc_->type),
                          key_text(sc_, e->key).c_str());
            check_entry(e);
        };
        adb::for_each_hashed(sc_->hash_table, pair);
    }

    /* The entries of the tree: in the hash table too when there is one (its
     * pass checked them), else checked here. */
    void check_tree_items()
    {
        auto item = [this](adb_data_t *e) {
            if (!e) {
                ADB_FAULT(faults_, "type %d: tree holds a NULL entry\n", int(sc_->type));
                return;
            }
            if (!sc_->hash_table) {
                check_entry(e);
                return;
            }
            if (!e->key || g_hash_table_lookup(sc_->hash_table, e->key) != e)
                ADB_FAULT(faults_, "type %d: key %s in the tree but not in the hash table\n", int(sc_->type),
                          key_text(sc_, e->key).c_str());
        };
        for_each_tree_item(tree_, item);
    }

    void check_entry(const adb_data_t *e)
    {
        const int type = int(sc_->type);
        if (e->sub_cont != sc_) {
            ADB_FAULT(faults_, "type %d: entry %s names another sub-container\n", type,
                      key_text(sc_, e->key).c_str());
            faults_.fwd_faulty = true;
            return;
        }
        if (!e->key) {
            ADB_FAULT(faults_, "type %d: entry without a key copy\n", type);
            faults_.fwd_faulty = true;
            return;
        }
        if (e->key_len != sc_->key_len)
            ADB_FAULT(faults_, "type %d: entry %s: key_len %u, the type's %u\n", type, key_text(sc_, e->key).c_str(),
                      unsigned(e->key_len), unsigned(sc_->key_len));
        if (e->is_real > 1)
            ADB_FAULT(faults_, "type %d: entry %s: is_real %u\n", type, key_text(sc_, e->key).c_str(),
                      unsigned(e->is_real));
        if (e->is_real)
            reals_++;
        const uint32_t fwd = check_side(e, ADB_AST_FORWARD, adb::fwd_side(sc_, e), sc_->num_fwd_types);
        const uint32_t bwd = check_side(e, ADB_AST_BACKWARD, adb::bwd_side(sc_, e), sc_->num_bwd_types);
        if (!e->is_real && fwd)
            ADB_FAULT(faults_, "type %d: dummy %s holds forward records\n", type, key_text(sc_, e->key).c_str());
        if (!e->is_real && !fwd && !bwd) {
            if (!e->user_data)
                ADB_FAULT(faults_, "type %d: dummy %s holds no record\n", type, key_text(sc_, e->key).c_str());
            else
                ADB_FAULT(faults_, "type %d: dummy %s holds data and no record\n", type, key_text(sc_, e->key).c_str());
        }
    }

    /* The trees of one side of e; returns the records they hold. */
    uint32_t check_side(const adb_data_t *e, uint32_t direction, const adb::side &s, uint32_t type_slots)
    {
        const char *name = side_name(direction);
        const bool fwd = direction == ADB_AST_FORWARD;
        if (s.count != type_slots) {
            ADB_FAULT(faults_, "type %d: entry %s: %u %s trees, the type has %u associated types\n", int(sc_->type),
                      key_text(sc_, e->key).c_str(), unsigned(s.count), name, unsigned(type_slots));
            faults_.fwd_faulty |= fwd;
            return 0;
        }
        uint32_t records = 0;
        for (uint32_t k = 0; k < s.count; k++) {
            const avl_tree_t *tree = s.trees ? s.trees[k] : nullptr;
            if (!tree || tree->param != e || tree->cmp != adb_ast_comp) {
                ADB_FAULT(faults_, "type %d: entry %s: %s tree %u missing or not its own\n", int(sc_->type),
                          key_text(sc_, e->key).c_str(), name, unsigned(k));
                faults_.fwd_faulty |= fwd;
                continue;
            }
            records += tree->count;
            const guarded_tree g(tree, items::records, s.types[k]);
            if (unsigned n = !fwd && faults_.searched_sound ? 0 : g.check()) {
                faults_.fwd_faulty |= fwd;
                // A record its comparator could not read is the fault then.
                if (g.unreadable())
                    check_record(e, direction, s.types[k], tree, static_cast<const adb_ast_data_t *>(g.unreadable()));
                else
                    ADB_FAULT(faults_, "type %d: entry %s: %s tree %u: %u structural faults\n", int(sc_->type),
                              key_text(sc_, e->key).c_str(), name, unsigned(k), n);
                continue;
            }
            // Back records are checked from their forward twins: when every
            // forward record has its own twin and the totals agree, every
            // back record is one of them (run_back_records otherwise).
            if (direction == ADB_AST_FORWARD)
                for_each_record(tree,
                                [&](const adb_ast_data_t *r) { check_record(e, direction, s.types[k], tree, r); });
        }
        (direction == ADB_AST_FORWARD ? faults_.fwd_records : faults_.bwd_records) += records;
        return records;
    }

 public:
    /* The second pass, when the record totals disagree: each back record of
     * an entry that the first pass found sound enough, checked for its
     * forward twin. */
    void run_back_records()
    {
        auto entry = [this](const adb_data_t *e) {
            if (!e || e->sub_cont != sc_ || !e->key || e->num_bwd_trees != sc_->num_bwd_types ||
                (e->num_bwd_trees && !e->bwd_trees))
                return;
            for (uint32_t k = 0; k < e->num_bwd_trees; k++) {
                const avl_tree_t *tree = e->bwd_trees[k];
                if (!tree || tree->param != e || tree->cmp != adb_ast_comp ||
                    faults(tree, items::records, sc_->bwd_types[k], faults_.searched_sound))
                    continue;
                for_each_record(tree, [&](const adb_ast_data_t *r) {
                    check_record(e, ADB_AST_BACKWARD, sc_->bwd_types[k], tree, r);
                });
            }
        };
        for_each_reachable(sc_, entry, faults_.searched_sound);
    }

 private:

    /* A record of e's tree `tree` (for peers of peer_type): its peer is an
     * entry of that type held by its type, and the peer's tree for e's type
     * holds the twin record naming tree. */
    void check_record(const adb_data_t *e, uint32_t direction, uint32_t peer_type, const avl_tree_t *tree,
                      const adb_ast_data_t *r)
    {
        if (const adb_data_t *peer = record_peer(e, direction, peer_type, r))
            check_twin(e, direction, peer, tree, r);
    }

    /* The peer of record r of e: an entry of peer_type, held by its type
     * under the key copy r names; else NULL after the fault. */
    const adb_data_t *record_peer(const adb_data_t *e, uint32_t direction, uint32_t peer_type,
                                  const adb_ast_data_t *r)
    {
        const char *name = side_name(direction);
        const int type = int(sc_->type);
        const adb_data_t *peer = r && r->peer_tree ? static_cast<const adb_data_t *>(r->peer_tree->param) : nullptr;
        if (!peer || !peer->sub_cont) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record without a peer\n", type, key_text(sc_, e->key).c_str(),
                      name);
            return nullptr;
        }
        const adb_sub_cont_t *psc = peer->sub_cont;
        if (psc->type != peer_type) {
            ADB_FAULT(faults_, "type %d: entry %s: %s tree for type %u holds a peer of type %u\n", type,
                      key_text(sc_, e->key).c_str(), name, unsigned(peer_type), unsigned(psc->type));
            return nullptr;
        }
        if (!peer->key || r->peer_key != peer->key) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s does not name the peer's key copy\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str());
            return nullptr;
        }
        const int is_held = held(psc, peer);
        if (is_held < 0)
            return nullptr;
        if (!is_held) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s: the peer is not held by type %u\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str(), unsigned(psc->type));
            return nullptr;
        }
        return peer;
    }

    /* The twin of record r of e's tree `tree`: in the peer's tree for e's
     * type on the other side, naming tree and e's key copy. */
    void check_twin(const adb_data_t *e, uint32_t direction, const adb_data_t *peer, const avl_tree_t *tree,
                    const adb_ast_data_t *r)
    {
        const char *name = side_name(direction);
        const int type = int(sc_->type);
        const adb_sub_cont_t *psc = peer->sub_cont;
        const bool fwd = direction == ADB_AST_FORWARD;
        const int j = fwd ? adb::type_slot(psc->bwd_types, psc->num_bwd_types, sc_->type)
                          : adb::type_slot(psc->fwd_types, psc->num_fwd_types, sc_->type);
        const uint32_t peer_trees = fwd ? peer->num_bwd_trees : peer->num_fwd_trees;
        avl_tree_t *const *trees = fwd ? peer->bwd_trees : peer->fwd_trees;
        if (j < 0 || uint32_t(j) >= peer_trees || !trees || trees[j] != r->peer_tree) {
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s names a tree that is not the peer's for type %d\n",
                      type, key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str(), type);
            return;
        }
        // A faulty peer tree is reported with its owner, and not searched.
        if (faults(r->peer_tree, items::records, sc_->type, fwd ? faults_.searched_sound : faults_.fwd_sound))
            return;
        const adb_ast_data_t probe = {e->key, const_cast<avl_tree_t *>(tree)};
        const guarded_tree peer_tree(r->peer_tree, items::records, sc_->type);
        const adb_ast_data_t *twin = static_cast<const adb_ast_data_t *>(peer_tree.find(&probe));
        if (!twin)
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s has no %s record\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str(), fwd ? "back" : "forward");
        else if (twin->peer_tree != tree || twin->peer_key != e->key)
            ADB_FAULT(faults_, "type %d: entry %s: %s record to %s: its twin names another entry\n", type,
                      key_text(sc_, e->key).c_str(), name, key_text(psc, r->peer_key).c_str());
    }

    /* The tree layer's fault count of tree: 0 without a look when it is
     * known to be sound. */
    static unsigned faults(const avl_tree_t *tree, items kind, uint32_t peer_type, bool known_sound)
    {
        return known_sound ? 0 : guarded_tree(tree, kind, peer_type).check();
    }

    /* Whether peer's type holds it under its key copy: 1 yes, 0 no, -1
     * when that cannot be told without a fault the type reports itself (no
     * index, or a tree the tree layer finds faulty, which is not searched). */
    int held(const adb_sub_cont_t *psc, const adb_data_t *peer) const
    {
        if (psc->hash_table)
            return g_hash_table_lookup(psc->hash_table, peer->key) == peer;
        if (!psc->tree || faults(psc->tree, items::entries, 0, faults_.searched_sound))
            return -1;
        const adb::key_probe probe = {peer->key};
        return guarded_tree(psc->tree, items::entries).find(&probe) == peer;
    }

    const adb_sub_cont_t *sc_;
    fault_count &faults_;
    const avl_tree_t *tree_ = nullptr;  // sc_'s tree when it is sound
    uint32_t reals_ = 0;
};


/* ---- Statistics ----------------------------------------------------------- */

/* Bytes of a block of `size` as mtrack_alloc asks for it. */
constexpr uint64_t block(uint64_t size) { return adb::padded_block(size); }

/* Estimated bytes of a GLib hash table holding n pairs (see adb_get_stats). */
uint64_t hash_table_bytes(uint32_t n)
{
    uint64_t buckets = 8;
    while (buckets <= uint64_t(n) * 4 / 3)
        buckets *= 2;
    return 12 * sizeof(void *) + buckets * (2 * sizeof(void *) + sizeof(uint32_t));
}

/* The trees of one side of an entry: records held and tree-layer bytes. */
void add_side(const adb::side &s, uint32_t *records, uint64_t *bytes, uint64_t *index_bytes)
{
    if (s.count)
        *bytes += block(uint64_t(s.count) * sizeof(avl_tree_t *));
    for (uint32_t k = 0; k < s.count; k++) {
        const avl_tree_t *tree = s.trees[k];
        *records += tree->count;
        *bytes += uint64_t(tree->count) * block(sizeof(adb_ast_data_t));
        *index_bytes += avl_bytes(tree);
    }
}

/* The statistics of sc, one of the num_types sub-containers of a database. */
void type_stats(const adb_sub_cont_t *sc, uint32_t num_types, adb_type_stats_t *st)
{
    *st = adb_type_stats_t{};
    st->type = sc->type;
    // Its two type-id arrays have room for every type of the database.
    st->bytes += 2 * block(uint64_t(num_types) * sizeof(uint32_t));
    if (sc->tree)
        st->index_bytes += avl_bytes(sc->tree);
    if (sc->hash_table)
        st->index_bytes += hash_table_bytes(g_hash_table_size(sc->hash_table));
    const uint64_t entry_bytes = block(sizeof(adb_data_t)) + block(sc->key_len);
    adb::for_each_entry(sc, [&](const void *, const adb_data_t *e) {
        if (e->is_real)
            st->real++;
        else
            st->dummy++;
        st->bytes += entry_bytes;
        add_side(adb::fwd_side(sc, e), &st->fwd_records, &st->bytes, &st->index_bytes);
        add_side(adb::bwd_side(sc, e), &st->bwd_records, &st->bytes, &st->index_bytes);
    });
}

}  // namespace

extern "C" {

ADB_EXPORT int adb_check(const adb_t *db, uint32_t *faults_out) noexcept
{
    if (!db || !faults_out) {
        adb_report_error("%s: invalid argument!\n", "adb_check");
        return ADB_ERR_INVALID;
    }
    fault_count faults;
    faults.searched_sound = searched_trees_sound(db);
    for (uint32_t i = 0; i < db->num_types; i++)
        type_check(&db->sub_cont[i], faults).run();
    faults.fwd_sound = !faults.fwd_faulty;
    if (faults.fwd_records != faults.bwd_records) {
        ADB_FAULT(faults, "%llu forward records, %llu back records\n",
                  static_cast<unsigned long long>(faults.fwd_records),
                  static_cast<unsigned long long>(faults.bwd_records));
        for (uint32_t i = 0; i < db->num_types; i++)
            type_check(&db->sub_cont[i], faults).run_back_records();
    }
    if (faults.n > ADB_CHECK_REPORTS)
        adb_report_error("%s: %u more faults not reported\n", "adb_check", unsigned(faults.n - ADB_CHECK_REPORTS));
    *faults_out = faults.n;
    return ADB_OK;
}

ADB_EXPORT int adb_get_stats(const adb_t *db, adb_type_stats_t *stats_out, uint32_t num_types) noexcept
{
    if (!db || !stats_out) {
        adb_report_error("%s: invalid argument!\n", "adb_get_stats");
        return ADB_ERR_INVALID;
    }
    if (num_types < db->num_types) {
        adb_report_error("%s: room for %u types, the database has %u\n", "adb_get_stats", unsigned(num_types),
                         unsigned(db->num_types));
        return ADB_ERR_INVALID;
    }
    for (uint32_t i = 0; i < db->num_types; i++)
        type_stats(&db->sub_cont[i], db->num_types, &stats_out[i]);
    return ADB_OK;
}

}  // extern "C"

#undef ADB_FAULT
