/* Ordered set of caller-owned items (see include/avl.h for the interface).
 *
 * Two forms, chosen by count alone:
 *   - small (count <= AVL_SMALL_MAX): the items in ascending order in a
 *     virtual array of slots, the header's priv words first (1 at 64 bits,
 *     3 at 32), then a block of extra slots that root points at (NULL when
 *     the header suffices); the block's size class is in root's low bits.
 *     Most trees of a database hold a few associations; one array in place
 *     of a node per item takes a quarter to a half of the memory and one or
 *     two cache lines instead of several. Its "nodes" are pointers to the
 *     slots, whose first word is the item as in avl_node_t.
 *   - B+-tree (count > AVL_SMALL_MAX): root is a node of the B+-tree
 *     described in avl_layout.h, priv[0] its state block. Every item is in
 *     a leaf of up to AVL_LEAF_CAP item pointers, in ascending order, and
 *     the leaves are chained in ascending order; an inner node holds up to
 *     AVL_INNER_CAP children and between two children the smallest item of
 *     the right one's subtree (so every separator is a held item: the
 *     comparator never sees an item the tree gave back). All leaves are at
 *     the same depth. Every inner node but the root has at least
 *     INNER_MIN children, the root at least 2; every leaf but the first and
 *     the last holds at least LEAF_MIN items (those two at least 1, so that
 *     ascending and descending runs of inserts fill their leaves). The
 *     "nodes" handed out are the leaves' item slots.
 *   - in both, no two held items compare equal, and a node pointer handed
 *     out by avl_get_first/avl_get_next is good until the tree next changes.
 * Crossing AVL_SMALL_MAX converts between the forms without comparisons.
 *
 * Why a B+-tree: an item costs its pointer in a leaf and a share of the
 * inner nodes, 8.5 to 13 bytes at 64 bits (half of that at 32) where a
 * node of a binary tree costs 32 (16); a search reads a few lines of each
 * of 3 to 5 nodes instead of one line of each of 17 to 25 nodes, and a walk
 * reads the leaves in order, 29 items per 4 lines.
 *
 * Nothing recurses. Operations that change the tree remember the path they
 * took in fixed arrays of MAX_DEPTH entries (see there for the bound). The
 * comparator is called only while searching: about log2(count) + 2 times
 * per operation, never while splitting, merging or moving items.
 *
 * Memory follows the trees (details below): a tree's header, slot block,
 * state block and nodes belong to that tree alone and are freed with it;
 * nothing is cached per thread or for the life of the process, and no lock
 * is taken.
 */
#include "avl.h"
#include "avl_layout.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define AVL_API __attribute__((visibility("default")))

/* Every block of the layer comes from mem_alloc, told what the block is
 * for (AVL_BLOCK_*), and goes back to mem_free: malloc and free unless a
 * host or a test installs its own. */
static avl_alloc_func *host_alloc;
static void (*mem_free)(void *) = free;

static inline void *mem_alloc(size_t size, int what)
{
    return host_alloc != NULL ? host_alloc(size, what) : malloc(size);
}

AVL_API void avl_set_allocator(avl_alloc_func *alloc_fn, void (*free_fn)(void *))
{
    host_alloc = alloc_fn;
    mem_free = free_fn != NULL ? free_fn : free;
}

/* ---- Memory ---------------------------------------------------------------
 *
 * Everything a tree holds is its own and goes back to malloc with it: there
 * is no memory shared between trees, no cache per thread and no lock.
 *
 * A tree's header is one malloc block that never moves (callers hold it),
 * sized to fill the smallest malloc chunk it can: the fields and priv.
 * Small trees keep their first items in priv and the rest in a block of
 * extra slots sized to a malloc chunk class (3, 5 or 7 slots), so each
 * small tree is one or two blocks of about the bytes its items need. Per
 * tree, as asked of malloc (A) and as malloc's chunks (C, glibc: its
 * header word and 16-byte rounding, from malloc_usable_size):
 *
 *   items        0    1    2-3   4    5-6   7-8
 *   64-bit  A    40   40   64   64    80    96
 *           C    48   48   80   80    96   112
 *   32-bit  A    28   28   28   40    40    48
 *           C    32   32   32   48    48    64
 *
 * Past AVL_SMALL_MAX items priv[0] points at the tree's state block (struct
 * avl_bstate). The block has the size of the extra slots of a full small
 * tree, so a tree shrinking back to AVL_SMALL_MAX items can use it as that
 * block. Each node of the B+-tree is a block of NODE_BYTES. A leaf that is
 * full splits in two halves (at the ends of the tree: the old leaf stays
 * full and the new one takes the new item, so runs of ascending or
 * descending inserts fill their leaves); an inner node that is full splits
 * in halves. A delete that leaves a node below its minimum takes items (or
 * children) from a sibling, or when both fit in one node merges them and
 * frees the other; a tree back at AVL_SMALL_MAX items frees its nodes. So
 * leaves other than the two ends are at least half full: a tree of 10^5
 * items built in random order holds about 13.6 bytes per item at 64 bits
 * (6.8 at 32), one built in order 9.8 (4.9), the random one after deleting
 * a random half 14.8 (7.4), and no big tree more than about 20 (10) after
 * any deletes: a node per 14 items and an inner node per 7 nodes.
 *
 * An insert allocates every block it needs (the state block and the first
 * leaf of a tree that grows out of the small form; a split's new nodes,
 * one per full node on the path, and a new root) before it changes
 * anything: when one cannot be allocated it frees the others and returns
 * AVL_INSERT_NOMEM. A delete allocates only the slot block of a tree back
 * at AVL_SMALL_MAX items (or of a small tree's smaller class): when that
 * fails the tree uses its state block for it (or keeps the bigger block,
 * and the next delete tries again). A delete never fails. */

/* The blocks of both kinds of node: a node read as the other kind stays
 * within its block. */
#define NODE_BYTES sizeof(struct avl_leaf)
_Static_assert(sizeof(struct avl_inner) <= NODE_BYTES, "an inner node fits a node block");
_Static_assert(AVL_LEAF_CAP > AVL_SMALL_MAX, "a tree growing out of the small form fits one leaf");

/* Minimum fill of the nodes other than the root (leaves: but the first and
 * the last). Two nodes that fall below it together fit one node. */
#define LEAF_MIN (AVL_LEAF_CAP / 2)
#define INNER_MIN ((AVL_INNER_CAP + 1) / 2)
_Static_assert(LEAF_MIN + LEAF_MIN - 1 <= AVL_LEAF_CAP, "two underfull leaves merge");
_Static_assert(INNER_MIN + INNER_MIN - 1 <= AVL_INNER_CAP, "two underfull inner nodes merge");

/* Bound of a path from the root to a leaf. A tree whose root is at level L
 * >= 1 has at least 2 * INNER_MIN^(L-1) leaves, each with an item, so a
 * tree of fewer than 2^32 items has L <= 11 (INNER_MIN 8). */
#define MAX_DEPTH 16
_Static_assert(INNER_MIN >= 8, "MAX_DEPTH covers every tree of 2^32 items");

typedef struct avl_bstate tree_state;

/* Slots of the small form in the header itself: priv. */
#define INLINE_SLOTS (sizeof(((avl_tree_t *)0)->priv) / sizeof(void *))

/* Items of a small tree beyond the inline slots live in a block of extra
 * slots of one of three classes, whose index (1 to 3; 0: no block) is kept
 * in the low bits of root. The capacities fill malloc's chunk classes: 3, 5
 * and 7 pointers are the 24, 40 and 56 bytes of the 32-, 48- and 64-byte
 * chunks at 64 bits; at 32 bits 3 pointers fill a 16-byte chunk and 5 fit
 * the 32-byte one (and no tree needs 7 there). */
static const unsigned char extra_caps[4] = {0, 3, 5, 7};
#define EXTRA_CLASS_BITS ((uintptr_t)3)

/* The class of the extra block of a small tree of `count` items. */
static inline unsigned extra_class_for(unsigned count)
{
    if (count <= INLINE_SLOTS)
        return 0;
    unsigned n = count - INLINE_SLOTS;
    return n <= 3 ? 1 : n <= 5 ? 2 : 3;
}

/* The state block is as big as the extra block of a full small tree, so it
 * becomes that block when a tree shrinks back to AVL_SMALL_MAX items: that
 * change then allocates nothing and cannot fail. */
#define FULL_EXTRA_USED (AVL_SMALL_MAX - INLINE_SLOTS)
#define FULL_EXTRA_CLASS (FULL_EXTRA_USED <= 3 ? 1u : FULL_EXTRA_USED <= 5 ? 2u : 3u)
#define STATE_BYTES ((FULL_EXTRA_USED <= 3 ? 3u : FULL_EXTRA_USED <= 5 ? 5u : 7u) * sizeof(void *))
_Static_assert(sizeof(tree_state) <= STATE_BYTES, "the state block can hold the extra slots of a full small tree");
_Static_assert(FULL_EXTRA_USED <= 7, "the extra slot classes cover every small tree");

static inline tree_state *state_of(const avl_tree_t *tree)
{
    return (tree_state *)tree->priv[0];
}

static inline struct avl_bhead *head(void *node)
{
    return (struct avl_bhead *)node;
}

static inline void *root_of(const avl_tree_t *tree)
{
    return (void *)tree->root;
}

/* Forgets the position; called by every change of the tree. */
static inline void forget_position(avl_tree_t *tree)
{
    state_of(tree)->cur_leaf = NULL;
}

/* A slot seen as a node: its first word is the item, as in avl_node_t, and
 * callers read nothing else of a node. */
static inline avl_node_t *slot_node(void **slot)
{
    return (avl_node_t *)(void *)slot;
}

AVL_API avl_tree_t *avl_create(avl_comparison_func *cmp, void *param)
{
    avl_tree_t *tree = mem_alloc(sizeof(*tree), AVL_BLOCK_TREE);
    if (tree == NULL)
        return NULL;
    tree->root = NULL;
    tree->cmp = cmp;
    tree->param = param;
    tree->count = 0;
    memset(tree->priv, 0, sizeof(tree->priv));
    return tree;
}

/* ---- Searching the B+-tree ---------------------------------------------- */

/* Starts loading every line of a node a search goes down to: its count,
 * keys and children are then read without waiting line after line. */
static inline void *prefetch_node(void *node)
{
    const char *p = node;
    for (unsigned off = 0; off < NODE_BYTES; off += 64)
        __builtin_prefetch(p + off);
    return node;
}

/* Starts loading the items that the step of a binary search after the
 * one comparing with items[mid] compares with, on either side, while the
 * comparator works on items[mid]: the search then waits for one item's
 * record per step instead of two loads. */
static inline void prefetch_halves(void *const *items, unsigned lo, unsigned mid, unsigned hi)
{
    if (lo < mid)
        __builtin_prefetch(items[lo + (mid - lo) / 2]);
    if (mid + 1 < hi)
        __builtin_prefetch(items[mid + 1 + (hi - mid - 1) / 2]);
}

/* The child of inner node n to descend to for probe: the number of keys
 * not greater than probe. *eq is set when a key compares equal (then the
 * probe's item is that key, the first item of the child returned).
 * ceil(log2(count)) comparisons at most. */
static inline unsigned inner_pos(const avl_tree_t *tree, const struct avl_inner *n, const void *probe, int *eq)
{
    avl_comparison_func *cmp = tree->cmp;
    void *param = tree->param;
    unsigned lo = 0, hi = n->h.count - 1u;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        prefetch_halves(n->key, lo, mid, hi);
        int c = cmp(probe, n->key[mid], param);
        if (c == 0) {
            *eq = 1;
            return mid + 1;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/* Position of the first item of leaf l not less than probe, and whether it
 * compares equal. */
static inline unsigned leaf_pos(const avl_tree_t *tree, const struct avl_leaf *l, const void *probe, int *found)
{
    avl_comparison_func *cmp = tree->cmp;
    void *param = tree->param;
    unsigned lo = 0, hi = l->h.count;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        prefetch_halves(l->item, lo, mid, hi);
        int c = cmp(probe, l->item[mid], param);
        if (c == 0) {
            *found = 1;
            return mid;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *found = 0;
    return lo;
}

static void *tree_find(const avl_tree_t *tree, const void *probe)
{
    void *node = root_of(tree);
    while (head(node)->level > 0) {
        const struct avl_inner *n = node;
        int eq = 0;
        unsigned c = inner_pos(tree, n, probe, &eq);
        if (eq)
            return n->key[c - 1];
        node = prefetch_node(n->child[c]);
    }
    int found;
    const struct avl_leaf *l = node;
    unsigned i = leaf_pos(tree, l, probe, &found);
    return found ? l->item[i] : NULL;
}

/* The first leaf: the smallest items. */
static struct avl_leaf *first_leaf(const avl_tree_t *tree)
{
    void *node = root_of(tree);
    while (head(node)->level > 0)
        node = ((struct avl_inner *)node)->child[0];
    return node;
}

/* ---- Insert ------------------------------------------------------------- */

/* Inserts key and child into inner node n after child position pos
 * (key[pos], child[pos + 1]); n has room. */
static inline void inner_put(struct avl_inner *n, unsigned pos, void *key, void *child)
{
    unsigned cnt = n->h.count;
    memmove(&n->key[pos + 1], &n->key[pos], (cnt - 1 - pos) * sizeof(void *));
    memmove(&n->child[pos + 2], &n->child[pos + 1], (cnt - 1 - pos) * sizeof(void *));
    n->key[pos] = key;
    n->child[pos + 1] = child;
    n->h.count = (unsigned short)(cnt + 1);
}

/* Splits the full leaf l taking item at position i: l keeps the first
 * items, the new leaf r (an allocated block) the rest, chained after l.
 * At the last leaf an item that goes last leaves l full and r with it
 * alone; at the first leaf (first) an item that goes first leaves l with
 * it alone and r full. */
static void split_leaf(struct avl_leaf *l, struct avl_leaf *r, void *item, unsigned i, int first)
{
    void *all[AVL_LEAF_CAP + 1];
    memcpy(all, l->item, i * sizeof(void *));
    all[i] = item;
    memcpy(all + i + 1, l->item + i, (AVL_LEAF_CAP - i) * sizeof(void *));
    unsigned s = (AVL_LEAF_CAP + 1) / 2;
    if (i == AVL_LEAF_CAP && l->next == NULL)
        s = AVL_LEAF_CAP;
    else if (i == 0 && first)
        s = 1;
    memcpy(l->item, all, s * sizeof(void *));
    memcpy(r->item, all + s, (AVL_LEAF_CAP + 1 - s) * sizeof(void *));
    l->h.count = (unsigned short)s;
    r->h.count = (unsigned short)(AVL_LEAF_CAP + 1 - s);
    r->h.level = 0;
    r->next = l->next;
    l->next = r;
}

/* Splits the full inner node n taking *key and *child after child position
 * pos: n keeps the first half, r (an allocated block) the second, and
 * *key and *child become the separator and node to put into the parent. */
static void split_inner(struct avl_inner *n, struct avl_inner *r, unsigned pos, void **key, void **child)
{
    void *keys[AVL_INNER_CAP], *kids[AVL_INNER_CAP + 1];
    memcpy(keys, n->key, pos * sizeof(void *));
    keys[pos] = *key;
    memcpy(keys + pos + 1, n->key + pos, (AVL_INNER_CAP - 1 - pos) * sizeof(void *));
    memcpy(kids, n->child, (pos + 1) * sizeof(void *));
    kids[pos + 1] = *child;
    memcpy(kids + pos + 2, n->child + pos + 1, (AVL_INNER_CAP - 1 - pos) * sizeof(void *));
    const unsigned lc = (AVL_INNER_CAP + 1) / 2, rc = AVL_INNER_CAP + 1 - lc;
    memcpy(n->key, keys, (lc - 1) * sizeof(void *));
    memcpy(n->child, kids, lc * sizeof(void *));
    memcpy(r->key, keys + lc, (rc - 1) * sizeof(void *));
    memcpy(r->child, kids + lc, rc * sizeof(void *));
    n->h.count = (unsigned short)lc;
    r->h.count = (unsigned short)rc;
    r->h.level = n->h.level;
    *key = keys[lc - 1];
    *child = r;
}

static void free_blocks(void **blocks, unsigned n)
{
    while (n > 0)
        mem_free(blocks[--n]);
}

/* Descends once, remembering the inner nodes and the child taken in each;
 * a leaf with room takes the item in place. A full one splits, and so may
 * the full nodes above it: the blocks they need are allocated first. */
static int tree_insert(avl_tree_t *tree, void *item)
{
    struct avl_inner *pa[MAX_DEPTH];
    unsigned pc[MAX_DEPTH];
    unsigned k = 0, first = 1;
    void *node = root_of(tree);
    while (head(node)->level > 0) {
        struct avl_inner *n = node;
        int eq = 0;
        unsigned c = inner_pos(tree, n, item, &eq);
        if (eq)
            return 1;
        pa[k] = n;
        pc[k++] = c;
        first &= c == 0;
        node = prefetch_node(n->child[c]);
    }
    struct avl_leaf *l = node;
    int found;
    unsigned i = leaf_pos(tree, l, item, &found);
    if (found)
        return 1;
    unsigned cnt = l->h.count;
    if (cnt < AVL_LEAF_CAP) {
        memmove(&l->item[i + 1], &l->item[i], (cnt - i) * sizeof(void *));
        l->item[i] = item;
        l->h.count = (unsigned short)(cnt + 1);
        tree->count++;
        forget_position(tree);
        return 0;
    }

    /* Blocks: the new leaf, one per full inner node above it, and a new
     * root when every node of the path is full. */
    void *blocks[MAX_DEPTH + 1];
    unsigned need = 1, j = k;
    while (j > 0 && pa[j - 1]->h.count == AVL_INNER_CAP) {
        need++;
        j--;
    }
    if (j == 0)
        need++;
    for (unsigned b = 0; b < need; b++) {
        blocks[b] = mem_alloc(NODE_BYTES, AVL_BLOCK_INSERT);
        if (blocks[b] == NULL) {
            free_blocks(blocks, b);
            return AVL_INSERT_NOMEM;
        }
    }

    tree_state *st = state_of(tree);
    unsigned b = 0;
    struct avl_leaf *r = blocks[b++];
    split_leaf(l, r, item, i, first);
    st->leaves++;
    void *key = r->item[0], *child = r;
    while (k > 0) {
        struct avl_inner *p = pa[--k];
        if (p->h.count < AVL_INNER_CAP) {
            inner_put(p, pc[k], key, child);
            child = NULL;
            break;
        }
        split_inner(p, blocks[b++], pc[k], &key, &child);
        st->inners++;
    }
    if (child != NULL) {
        struct avl_inner *nr = blocks[b++];
        nr->h.level = (unsigned char)(head(root_of(tree))->level + 1);
        nr->h.count = 2;
        nr->key[0] = key;
        nr->child[0] = root_of(tree);
        nr->child[1] = child;
        tree->root = (avl_node_t *)(void *)nr;
        st->inners++;
    }
    tree->count++;
    forget_position(tree);
    return 0;
}

/* ---- Delete ------------------------------------------------------------- */

/* Leaves l and r, neighbours under one parent whose separator between them
 * is *key, after l or r fell below its minimum: 1 when they were merged
 * into l (r is then to be freed and unlinked from the parent), 0 when
 * items moved to even them out (*key updated). */
static int fix_leaves(struct avl_leaf *l, struct avl_leaf *r, void **key)
{
    unsigned lc = l->h.count, rc = r->h.count, tot = lc + rc;
    if (tot <= AVL_LEAF_CAP) {
        memcpy(l->item + lc, r->item, rc * sizeof(void *));
        l->h.count = (unsigned short)tot;
        l->next = r->next;
        return 1;
    }
    unsigned nl = tot / 2;
    if (lc < nl) {
        unsigned m = nl - lc;
        memcpy(l->item + lc, r->item, m * sizeof(void *));
        memmove(r->item, r->item + m, (rc - m) * sizeof(void *));
    } else {
        unsigned m = lc - nl;
        memmove(r->item + m, r->item, rc * sizeof(void *));
        memcpy(r->item, l->item + nl, m * sizeof(void *));
    }
    l->h.count = (unsigned short)nl;
    r->h.count = (unsigned short)(tot - nl);
    *key = r->item[0];
    return 0;
}

/* The same for inner nodes: the separator *key comes down between their
 * children when they merge, or moves with the children that even them
 * out. */
static int fix_inners(struct avl_inner *l, struct avl_inner *r, void **key)
{
    unsigned lc = l->h.count, rc = r->h.count, tot = lc + rc;
    if (tot <= AVL_INNER_CAP) {
        l->key[lc - 1] = *key;
        memcpy(l->key + lc, r->key, (rc - 1) * sizeof(void *));
        memcpy(l->child + lc, r->child, rc * sizeof(void *));
        l->h.count = (unsigned short)tot;
        return 1;
    }
    void *keys[2 * AVL_INNER_CAP], *kids[2 * AVL_INNER_CAP];
    memcpy(keys, l->key, (lc - 1) * sizeof(void *));
    keys[lc - 1] = *key;
    memcpy(keys + lc, r->key, (rc - 1) * sizeof(void *));
    memcpy(kids, l->child, lc * sizeof(void *));
    memcpy(kids + lc, r->child, rc * sizeof(void *));
    unsigned nl = tot / 2;
    memcpy(l->key, keys, (nl - 1) * sizeof(void *));
    memcpy(l->child, kids, nl * sizeof(void *));
    *key = keys[nl - 1];
    memcpy(r->key, keys + nl, (tot - nl - 1) * sizeof(void *));
    memcpy(r->child, kids + nl, (tot - nl) * sizeof(void *));
    l->h.count = (unsigned short)nl;
    r->h.count = (unsigned short)(tot - nl);
    return 0;
}

/* Walks up the path pa[0..k-1] (pc: the child taken) from node, which may
 * have fallen below its minimum: evens it out with a sibling or merges the
 * two, and goes on up while merges leave the parent below its minimum; a
 * root left with one child gives its place to it. */
static void rebalance(avl_tree_t *tree, void *node, struct avl_inner *const *pa, const unsigned *pc, unsigned k)
{
    tree_state *st = state_of(tree);
    while (k > 0) {
        const int leaf = head(node)->level == 0;
        if (head(node)->count >= (leaf ? LEAF_MIN : INNER_MIN))
            break;
        struct avl_inner *p = pa[--k];
        unsigned c = pc[k], cnt = p->h.count;
        unsigned li = c + 1 < cnt ? c : c - 1; /* the pair's left child */
        void *l = p->child[li], *r = p->child[li + 1];
        int merged = leaf ? fix_leaves(l, r, &p->key[li]) : fix_inners(l, r, &p->key[li]);
        if (!merged)
            break;
        memmove(&p->key[li], &p->key[li + 1], (cnt - 2 - li) * sizeof(void *));
        memmove(&p->child[li + 1], &p->child[li + 2], (cnt - 2 - li) * sizeof(void *));
        p->h.count = (unsigned short)(cnt - 1);
        if (leaf)
            st->leaves--;
        else
            st->inners--;
        mem_free(r);
        node = p;
    }
    struct avl_inner *root = root_of(tree);
    if (root->h.level > 0 && root->h.count == 1) {
        tree->root = (avl_node_t *)root->child[0];
        st->inners--;
        mem_free(root);
    }
}

/* Finds the item's leaf, remembering the path. A separator equal to the
 * probe is the item itself, the first of its subtree: the descent then
 * takes first children without comparing, and the separator is replaced
 * by the new first item of that subtree, so no separator outlives its
 * item. */
static void *tree_delete(avl_tree_t *tree, const void *probe)
{
    struct avl_inner *pa[MAX_DEPTH];
    unsigned pc[MAX_DEPTH];
    unsigned k = 0;
    void **sep = NULL;
    void *node = root_of(tree);
    while (head(node)->level > 0) {
        struct avl_inner *n = node;
        unsigned c = 0;
        if (sep == NULL) {
            int eq = 0;
            c = inner_pos(tree, n, probe, &eq);
            if (eq)
                sep = &n->key[c - 1];
        }
        pa[k] = n;
        pc[k++] = c;
        node = prefetch_node(n->child[c]);
    }
    struct avl_leaf *l = node;
    unsigned i = 0;
    if (sep == NULL) {
        int found;
        i = leaf_pos(tree, l, probe, &found);
        if (!found)
            return NULL;
    }
    void *item = l->item[i];
    unsigned cnt = l->h.count - 1u;
    memmove(&l->item[i], &l->item[i + 1], (cnt - i) * sizeof(void *));
    l->h.count = (unsigned short)cnt;
    /* An emptied leaf is the last one, child of the separator's node: the
     * merge that follows takes the separator out. */
    if (sep != NULL && cnt > 0)
        *sep = l->item[0];
    tree->count--;
    forget_position(tree);
    rebalance(tree, l, pa, pc, k);
    return item;
}

/* ---- Walks -------------------------------------------------------------- */

/* Starts loading the record of the item after position i of leaf l (the
 * caller reads the item handed out, the next step compares with it). */
static inline void prefetch_after(const struct avl_leaf *l, unsigned i)
{
    if (i + 1 < l->h.count)
        __builtin_prefetch(l->item[i + 1]);
    else if (l->next != NULL)
        __builtin_prefetch(l->next);
}

static avl_node_t *tree_position(const avl_tree_t *tree, struct avl_leaf *l, unsigned i)
{
    tree_state *st = state_of(tree);
    if (i == l->h.count) {
        l = l->next;
        i = 0;
    }
    st->cur_leaf = l;
    st->cur_index = i;
    if (l == NULL)
        return NULL;
    prefetch_after(l, i);
    return slot_node(&l->item[i]);
}

static avl_node_t *tree_get_first(const avl_tree_t *tree)
{
    return tree_position(tree, first_leaf(tree), 0);
}

static avl_node_t *tree_get_next(const avl_tree_t *tree, const void *probe)
{
    tree_state *st = state_of(tree);
    struct avl_leaf *l = st->cur_leaf;
    if (l != NULL && tree->cmp(probe, l->item[st->cur_index], tree->param) == 0)
        return tree_position(tree, l, st->cur_index + 1);

    /* Search from the root for the first item greater than probe: it is in
     * the leaf the probe leads to, or first in the next. */
    void *node = root_of(tree);
    while (head(node)->level > 0) {
        int eq = 0;
        node = prefetch_node(((struct avl_inner *)node)->child[inner_pos(tree, node, probe, &eq)]);
    }
    int found;
    l = node;
    unsigned i = leaf_pos(tree, l, probe, &found);
    return tree_position(tree, l, i + (unsigned)found);
}

/* Releases every node of the B+-tree, handing each item to free_fn first
 * when it is set (in ascending order, leaf by leaf). Depth first with a
 * stack of the inner nodes on the path and the child to visit next. */
static void release_nodes(avl_tree_t *tree, avl_free_func *free_fn)
{
    struct {
        struct avl_inner *n;
        unsigned next;
    } path[MAX_DEPTH];
    unsigned d = 0;
    void *node = root_of(tree);
    for (;;) {
        while (head(node)->level > 0) {
            path[d].n = node;
            path[d++].next = 1;
            node = ((struct avl_inner *)node)->child[0];
        }
        struct avl_leaf *l = node;
        if (free_fn != NULL)
            for (unsigned i = 0; i < l->h.count; i++)
                free_fn(l->item[i]);
        mem_free(l);
        node = NULL;
        while (d > 0 && node == NULL) {
            struct avl_inner *p = path[d - 1].n;
            if (path[d - 1].next < p->h.count) {
                node = p->child[path[d - 1].next++];
            } else {
                mem_free(p);
                d--;
            }
        }
        if (node == NULL)
            break;
    }
    tree_state *st = state_of(tree);
    st->leaves = 0;
    st->inners = 0;
    st->cur_leaf = NULL;
}

/* ---- The small form ---------------------------------------------------- */

static inline int is_small(const avl_tree_t *tree)
{
    return tree->count <= AVL_SMALL_MAX;
}

static inline unsigned extra_class(const avl_tree_t *tree)
{
    return (unsigned)((uintptr_t)tree->root & EXTRA_CLASS_BITS);
}

static inline void **extra_slots(const avl_tree_t *tree)
{
    return (void **)(void *)((uintptr_t)tree->root & ~EXTRA_CLASS_BITS);
}

static inline void set_extra(avl_tree_t *tree, void **slots, unsigned cls)
{
    tree->root = (avl_node_t *)(void *)((uintptr_t)slots | cls);
}

/* Slot i of a small tree: the inline slots first, then the extra ones. */
static inline void **small_slot(const avl_tree_t *tree, unsigned i)
{
    if (i < INLINE_SLOTS)
        return (void **)(uintptr_t)&tree->priv[i];
    return extra_slots(tree) + (i - INLINE_SLOTS);
}

/* Gives the extra slots the class `to`, moving the first `keep` of them.
 * 0 when the new block (of kind `what`) cannot be allocated: then nothing
 * changed. */
static int move_extra(avl_tree_t *tree, unsigned to, unsigned keep, int what)
{
    void **old = extra_slots(tree);
    void **slots = NULL;
    if (to != 0) {
        slots = mem_alloc(extra_caps[to] * sizeof(void *), what);
        if (slots == NULL)
            return 0;
        if (keep > 0)
            memcpy(slots, old, keep * sizeof(void *));
        /* Slots past the items hold NULL, so a reader of a corrupted count
         * meets NULL, never a stale or uninitialised item. */
        memset(slots + keep, 0, (extra_caps[to] - keep) * sizeof(void *));
    }
    if (old != NULL)
        mem_free(old);
    set_extra(tree, slots, to);
    return 1;
}

/* Extra slots in use when a small tree holds count items. */
static inline unsigned extra_used(unsigned count)
{
    return count > INLINE_SLOTS ? count - INLINE_SLOTS : 0;
}

/* Position of the first item not less than probe, and whether it compares
 * equal: at most floor(log2 count) + 1 comparisons. */
static unsigned small_search(const avl_tree_t *tree, const void *probe, int *found)
{
    /* Read once: the comparator may not change the tree, but the compiler
     * cannot know. */
    void *const *inl = tree->priv;
    void *const *extra = extra_slots(tree);
    avl_comparison_func *cmp = tree->cmp;
    void *param = tree->param;
    unsigned lo = 0, hi = tree->count;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        int c = cmp(probe, mid < INLINE_SLOTS ? inl[mid] : extra[mid - INLINE_SLOTS], param);
        if (c == 0) {
            *found = 1;
            return mid;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *found = 0;
    return lo;
}

/* A full small tree takes item at position i and becomes a B+-tree of one
 * leaf: its state block and the leaf are allocated before anything
 * changes; AVL_INSERT_NOMEM when either cannot be. */
static int grow_to_tree(avl_tree_t *tree, void *item, unsigned i)
{
    tree_state *st = mem_alloc(STATE_BYTES, AVL_BLOCK_INSERT);
    if (st == NULL)
        return AVL_INSERT_NOMEM;
    struct avl_leaf *l = mem_alloc(NODE_BYTES, AVL_BLOCK_INSERT);
    if (l == NULL) {
        mem_free(st);
        return AVL_INSERT_NOMEM;
    }
    for (unsigned j = 0; j < AVL_SMALL_MAX; j++)
        l->item[j + (j >= i)] = *small_slot(tree, j);
    l->item[i] = item;
    l->h.count = AVL_SMALL_MAX + 1;
    l->h.level = 0;
    l->next = NULL;
    move_extra(tree, 0, 0, AVL_BLOCK_SPARE);
    st->cur_leaf = NULL;
    st->cur_index = 0;
    st->leaves = 1;
    st->inners = 0;
    tree->priv[0] = st;
    tree->root = (avl_node_t *)(void *)l;
    tree->count = AVL_SMALL_MAX + 1;
    return 0;
}

/* A B+-tree that is down to AVL_SMALL_MAX items becomes a small one and
 * gives back its nodes. Its extra slots are a new block, or when that
 * cannot be allocated the state block itself: a delete never fails. */
static void shrink_to_small(avl_tree_t *tree)
{
    tree_state *st = state_of(tree);
    void *items[AVL_SMALL_MAX];
    unsigned n = 0;
    for (struct avl_leaf *l = first_leaf(tree); l != NULL; l = l->next)
        for (unsigned j = 0; j < l->h.count; j++)
            items[n++] = l->item[j];
    void **extra = mem_alloc(STATE_BYTES, AVL_BLOCK_SPARE);
    release_nodes(tree, NULL);
    if (extra != NULL)
        mem_free(st);
    else
        extra = (void **)(void *)st;
    set_extra(tree, extra, FULL_EXTRA_CLASS);
    for (unsigned j = 0; j < AVL_SMALL_MAX; j++)
        *small_slot(tree, j) = items[j];
}

static int small_insert(avl_tree_t *tree, void *item)
{
    unsigned n = tree->count, i = 0;
    if (n > 0) {
        int found;
        i = small_search(tree, item, &found);
        if (found)
            return 1;
    }
    if (n == AVL_SMALL_MAX)
        return grow_to_tree(tree, item, i);
    unsigned to = extra_class_for(n + 1);
    if (to > extra_class(tree) && !move_extra(tree, to, extra_used(n), AVL_BLOCK_INSERT))
        return AVL_INSERT_NOMEM;
    for (unsigned j = n; j > i; j--)
        *small_slot(tree, j) = *small_slot(tree, j - 1);
    *small_slot(tree, i) = item;
    tree->count = n + 1;
    return 0;
}

/* A delete that leaves the extra slots a smaller class moves them when it
 * can; when the smaller block cannot be allocated the items stay in the
 * bigger one and the next delete tries again. */
static void *small_delete(avl_tree_t *tree, const void *probe)
{
    unsigned n = tree->count;
    if (n == 0)
        return NULL;
    int found;
    unsigned i = small_search(tree, probe, &found);
    if (!found)
        return NULL;
    void *item = *small_slot(tree, i);
    for (unsigned j = i; j + 1 < n; j++)
        *small_slot(tree, j) = *small_slot(tree, j + 1);
    *small_slot(tree, n - 1) = NULL;
    tree->count = n - 1;
    unsigned to = extra_class_for(n - 1);
    if (to < extra_class(tree))
        move_extra(tree, to, extra_used(n - 1), AVL_BLOCK_SPARE);
    return item;
}

/* ---- Checks and accounting ---------------------------------------------- */

/* Faults of the small form: the extra block there exactly when the inline
 * slots do not suffice, of a class that holds the items, and the order of
 * the items. */
static unsigned check_small(const avl_tree_t *tree)
{
    unsigned faults = 0, cls = extra_class(tree);
    if ((cls == 0) != (extra_slots(tree) == NULL))
        faults++;
    if (cls < extra_class_for(tree->count) || (cls != 0 && tree->count <= INLINE_SLOTS))
        return faults + 1;
    for (unsigned i = 1; i < tree->count; i++)
        if (tree->cmp(*small_slot(tree, i - 1), *small_slot(tree, i), tree->param) >= 0)
            faults++;
    return faults;
}

/* Faults of the B+-tree, in one walk in ascending order with an explicit
 * stack of the inner nodes on the path: every node of the level its parent
 * says and with a count its kind allows (a node that fails either is
 * counted and not read further), each leaf chained to the next, the items
 * strictly ascending (count - 1 comparisons), each separator the very
 * first item of the subtree to its right, as many items as count and as
 * many nodes as the state block says, and the position of
 * avl_get_first/avl_get_next a slot of a leaf of the tree. The walk visits
 * at most as many nodes as the state block counts, and no more than count
 * allows, so it ends on any corruption of the fields it reads. */
static unsigned check_tree(const avl_tree_t *tree)
{
    const tree_state *st = state_of(tree);
    unsigned faults = 0;
    if (st->leaves > tree->count || st->inners >= st->leaves)
        return 1;
    struct {
        const struct avl_inner *n;
        unsigned next;
    } path[MAX_DEPTH];
    unsigned d = 0, budget = st->leaves + st->inners;
    unsigned leaves = 0, inners = 0, items = 0, cursor_seen = 0;
    const void *prev_item = NULL, *want_first = NULL;
    const struct avl_leaf *prev_leaf = NULL;
    const void *node = root_of(tree);
    unsigned level = node != NULL ? head((void *)node)->level : 0;
    if (node == NULL || level >= MAX_DEPTH)
        return 1;
    for (;;) {
        /* node: to visit, at `level`; it is the root when d is 0. */
        if (node == NULL || budget == 0) {
            faults++;
        } else if (head((void *)node)->level != level) {
            budget--;
            faults++;
        } else if (level > 0) {
            const struct avl_inner *n = node;
            unsigned cnt = n->h.count;
            budget--;
            inners++;
            if (cnt > AVL_INNER_CAP || cnt < (d == 0 ? 2u : (unsigned)INNER_MIN))
                faults++;
            if (cnt >= 1 && cnt <= AVL_INNER_CAP) {
                path[d].n = n;
                path[d++].next = 1;
                node = n->child[0];
                level--;
                continue;
            }
        } else {
            const struct avl_leaf *l = node;
            unsigned cnt = l->h.count;
            budget--;
            leaves++;
            if (prev_leaf != NULL && prev_leaf->next != l)
                faults++;
            int edge = prev_leaf == NULL || l->next == NULL;
            if (cnt > AVL_LEAF_CAP || cnt == 0 || (d > 0 && !edge && cnt < LEAF_MIN) ||
                (d == 0 && cnt != tree->count)) {
                faults++;
            } else {
                if (want_first != NULL && l->item[0] != want_first)
                    faults++;
                for (unsigned i = 0; i < cnt; i++) {
                    if (prev_item != NULL && tree->cmp(prev_item, l->item[i], tree->param) >= 0)
                        faults++;
                    prev_item = l->item[i];
                }
                items += cnt;
                if (st->cur_leaf == l) {
                    cursor_seen = 1;
                    if (st->cur_index >= cnt)
                        faults++;
                }
            }
            want_first = NULL;
            prev_leaf = l;
        }
        /* Up to the next child still to visit. */
        node = NULL;
        while (d > 0) {
            const struct avl_inner *p = path[d - 1].n;
            unsigned i = path[d - 1].next;
            if (i < p->h.count) {
                path[d - 1].next++;
                want_first = p->key[i - 1];
                node = p->child[i];
                break;
            }
            d--;
            level++;
        }
        if (d == 0)
            break;
    }
    if (prev_leaf != NULL && prev_leaf->next != NULL)
        faults++;
    if (st->cur_leaf != NULL && !cursor_seen)
        faults++;
    return faults + (items != tree->count) + (leaves != st->leaves) + (inners != st->inners);
}

AVL_API unsigned avl_check(const avl_tree_t *tree)
{
    if (tree == NULL)
        return 0;
    if (is_small(tree))
        return check_small(tree);
    /* A small tree whose count went past the form's capacity: root keeps
     * its extra slots' class, which a node pointer never has, and neither
     * the slots nor the inline items are read as the B+-tree's. */
    if (extra_class(tree) != 0 || state_of(tree) == NULL)
        return 1;
    return check_tree(tree);
}

AVL_API size_t avl_bytes(const avl_tree_t *tree)
{
    if (tree == NULL)
        return 0;
    size_t bytes = sizeof(*tree);
    if (is_small(tree))
        return bytes + extra_caps[extra_class(tree)] * sizeof(void *);
    const tree_state *st = state_of(tree);
    return bytes + STATE_BYTES + (size_t)(st->leaves + st->inners) * NODE_BYTES;
}

/* ---- The interface ------------------------------------------------------ */

AVL_API int avl_insert(avl_tree_t *tree, void *item)
{
    if (tree == NULL)
        return 1;
    if (!is_small(tree))
        return tree_insert(tree, item);
    return small_insert(tree, item);
}

AVL_API void *avl_find(const avl_tree_t *tree, const void *probe)
{
    if (tree == NULL)
        return NULL;
    if (!is_small(tree))
        return tree_find(tree, probe);
    if (tree->count == 0)
        return NULL;
    int found;
    unsigned i = small_search(tree, probe, &found);
    return found ? *small_slot(tree, i) : NULL;
}

AVL_API void *avl_delete(avl_tree_t *tree, const void *probe)
{
    if (tree == NULL)
        return NULL;
    if (is_small(tree))
        return small_delete(tree, probe);
    void *item = tree_delete(tree, probe);
    if (item != NULL && tree->count == AVL_SMALL_MAX)
        shrink_to_small(tree);
    return item;
}

AVL_API avl_node_t *avl_get_first(const avl_tree_t *tree)
{
    if (tree == NULL || tree->count == 0)
        return NULL;
    if (is_small(tree))
        return slot_node(small_slot(tree, 0));
    return tree_get_first(tree);
}

AVL_API avl_node_t *avl_get_next(const avl_tree_t *tree, const avl_node_t *node)
{
    if (tree == NULL || node == NULL || tree->count == 0)
        return NULL;
    if (!is_small(tree))
        return tree_get_next(tree, node->item);
    int found;
    unsigned i = small_search(tree, node->item, &found);
    if (found)
        i++;
    return i < tree->count ? slot_node(small_slot(tree, i)) : NULL;
}

/* A B+-tree's traverser holds the leaf of the next item in stack[0] and
 * that item's position in height. */
AVL_API void *avl_traverse(const avl_tree_t *tree, avl_traverser_t *trav)
{
    if (tree == NULL || trav == NULL)
        return NULL;
    if (is_small(tree)) {
        /* height is the position of the next item. */
        if (!trav->init) {
            trav->init = 1;
            trav->height = 0;
        }
        return trav->height < tree->count ? *small_slot(tree, trav->height++) : NULL;
    }
    if (!trav->init) {
        trav->init = 1;
        trav->height = 0;
        trav->stack[0] = (avl_node_t *)(void *)first_leaf(tree);
    }
    struct avl_leaf *l = (struct avl_leaf *)(void *)trav->stack[0];
    if (l == NULL)
        return NULL;
    void *item = l->item[trav->height++];
    if (trav->height == l->h.count) {
        trav->stack[0] = (avl_node_t *)(void *)l->next;
        trav->height = 0;
        if (l->next != NULL)
            __builtin_prefetch(l->next->item[0]);
    } else {
        __builtin_prefetch(l->item[trav->height]);
    }
    return item;
}

/* The leaves in order, so that the end is not told by a NULL item. */
AVL_API void avl_walk(const avl_tree_t *tree, avl_node_func *fn, void *param)
{
    if (tree == NULL || fn == NULL)
        return;
    if (is_small(tree)) {
        for (unsigned i = 0, n = tree->count; i < n; i++)
            fn(*small_slot(tree, i), param);
        return;
    }
    for (const struct avl_leaf *l = first_leaf(tree); l != NULL; l = l->next)
        for (unsigned i = 0; i < l->h.count; i++)
            fn(l->item[i], param);
}

/* Releases every block of the tree but its header, handing each item to
 * free_fn first when it is set; the header is left an empty tree. */
static void release_blocks(avl_tree_t *tree, avl_free_func *free_fn)
{
    if (!is_small(tree)) {
        release_nodes(tree, free_fn);
        mem_free(state_of(tree));
    } else {
        if (free_fn != NULL)
            for (unsigned i = 0; i < tree->count; i++)
                free_fn(*small_slot(tree, i));
        move_extra(tree, 0, 0, AVL_BLOCK_SPARE);
    }
    tree->root = NULL;
    tree->count = 0;
    memset(tree->priv, 0, sizeof(tree->priv));
}

static void release_all(avl_tree_t *tree, avl_free_func *free_fn)
{
    release_blocks(tree, free_fn);
    mem_free(tree);
}

AVL_API void avl_clear(avl_tree_t *tree, avl_free_func *free_fn)
{
    if (tree != NULL)
        release_blocks(tree, free_fn);
}

AVL_API void avl_destroy(avl_tree_t *tree, avl_free_func *free_fn)
{
    if (tree != NULL)
        release_all(tree, free_fn);
}

AVL_API void avl_free(avl_tree_t *tree)
{
    if (tree != NULL)
        release_all(tree, NULL);
}
