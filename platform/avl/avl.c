/* AVL tree of caller-owned items (see include/avl.h for the interface).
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
 *   - tree (count > AVL_SMALL_MAX): root is an AVL tree of nodes, one item
 *     each. In-order: every item in link[0] of a node compares less than the
 *     node's item, every item in link[1] compares greater; the balance of
 *     every node is height(link[1]) - height(link[0]) and lies in -1..+1
 *     (the height of an empty subtree is 0).
 *   - in both, no two held items compare equal, and a node pointer handed
 *     out by avl_get_first/avl_get_next is good until the tree next changes.
 * Crossing AVL_SMALL_MAX converts between the forms without comparisons.
 *
 * Nothing recurses. Operations that rebalance remember the path they took
 * in a fixed array of AVL_MAX_HEIGHT entries; the height bound of an AVL
 * tree (about 1.44 log2 n) keeps any path of a tree of 2^32 items within it.
 *
 * The comparator is called once per level on the way down and never while
 * rebalancing: the directions taken are recorded instead.
 *
 * Memory follows the trees (details below): a tree's header, slot block,
 * state block, node slabs and cursor belong to that tree alone and are
 * freed with it;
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
 * header word and 16-byte rounding, from malloc_usable_size), before this
 * layout (a header with 4 inline slots, then a separate array of 8) and now:
 *
 *   items        0    1    2-3   4    5-6   7-8    9     100
 *   64-bit  A before 72   72   72   72   136   136   472   4040
 *           C before 80   80   80   80   160   160   496   4144
 *           A now    40   40   64   64    80    96   432   3392
 *           C now    48   48   80   80    96   112   464   3504
 *   32-bit  A before 36   36   36   36    68    68   236   2020
 *           C before 48   48   48   48    96    96   256   2080
 *           A now    28   28   28   40    40    48   216   1696
 *           C now    32   32   32   48    48    64   240   1760
 *
 * Past AVL_SMALL_MAX items priv[0] points at the tree's state block: the
 * node pool and the cursor. The block has the size of the extra slots of a
 * full small tree, so a tree shrinking back to AVL_SMALL_MAX items can use
 * it as that block. The tree's nodes are cells of slabs that belong to the
 * tree. A
 * node is taken from the pool's free list, else from the unused end of the
 * newest slab, else from a new slab of half the cells the tree has (at
 * least SLAB_MIN_CELLS, at most SLAB_MAX_CELLS), so a growing tree of more
 * than 20 items leaves at most a third of its cells unused. A deleted node
 * goes to the free list. When a delete leaves the tree at a quarter of its
 * cells or fewer, the tree is copied into one new slab of exactly its size
 * and the old slabs are freed. A tree holds at least half of its cells
 * when it takes a slab or is copied, so a copy moves no more nodes than
 * there were deletes since: amortised O(1) per delete, and a shrinking tree
 * holds at most four cells per item. A tree back at AVL_SMALL_MAX items
 * frees its slabs and its cursor; avl_destroy and avl_free free the slabs
 * whole (visiting the items, when a free function is given, slab by slab).
 *
 * A delete never fails: a copy whose slab cannot be allocated is not made
 * (the next delete tries again), a tree back at AVL_SMALL_MAX items whose
 * slot block cannot be allocated takes its state block for it, and a small
 * tree that cannot get a smaller slot block keeps the one it has (the next
 * delete tries again). An insert that cannot allocate a block it needs
 * returns AVL_INSERT_NOMEM before it changes anything: every block it
 * needs is allocated first.
 *
 * Under AddressSanitizer every node, slot block and header is its own
 * malloc block, so the sanitizer sees each use after release; the pool then
 * only keeps the accounting, so the copy on shrinking runs there too. */
#if defined(__SANITIZE_ADDRESS__)
#define AVL_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AVL_SLABS 0
#endif
#endif
#ifndef AVL_SLABS
#define AVL_SLABS 1
#endif

#define SLAB_MIN_CELLS 10u
#define SLAB_MAX_CELLS 2048u

/* A slab is an array of cells with this trailer after the last one, so the
 * end of the newest slab's cells is the list head itself. */
struct slab {
    struct slab *next;  /* older slab */
    unsigned cells;
};

struct node_pool {
#if AVL_SLABS
    avl_node_t *free;    /* released cells, through link[0] */
    avl_node_t *next;    /* first unused cell of the newest slab */
    struct slab *slabs;  /* newest first; NULL when none */
#else
    avl_node_t *spare;   /* nodes reserved by pool_add_slab, through link[0] */
    unsigned live;       /* nodes in the tree */
#endif
    unsigned cells;      /* cells in all slabs */
};

/* Where avl_get_first/avl_get_next last stopped: stack[height - 1] is the
 * node handed out, below it the ancestors whose left subtree holds it (the
 * nodes still to be visited after it). height 0: no position. */
struct avl_cursor {
    unsigned height;
    avl_node_t *stack[AVL_MAX_HEIGHT];
};

/* What a tree of the tree form keeps besides its nodes, in a block of its
 * own that priv[0] points at. */
struct tree_state {
    struct node_pool pool;
    struct avl_cursor *cursor;  /* NULL until a walk of a big tree needs it */
};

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
 * change allocates nothing and cannot fail. */
#define FULL_EXTRA_USED (AVL_SMALL_MAX - INLINE_SLOTS)
#define FULL_EXTRA_CLASS (FULL_EXTRA_USED <= 3 ? 1u : FULL_EXTRA_USED <= 5 ? 2u : 3u)
#define STATE_BYTES ((FULL_EXTRA_USED <= 3 ? 3u : FULL_EXTRA_USED <= 5 ? 5u : 7u) * sizeof(void *))
_Static_assert(sizeof(struct tree_state) <= STATE_BYTES,
               "the state block can hold the extra slots of a full small tree");
_Static_assert(FULL_EXTRA_USED <= 7, "the extra slot classes cover every small tree");
_Static_assert(sizeof(avl_node_t) % sizeof(void *) == 0, "slab trailer alignment");

/* Marks a released cell, so that a scan of the slabs skips it. */
#define FREE_CELL ((signed char)0x7f)

static inline struct tree_state *state_of(const avl_tree_t *tree)
{
    return (struct tree_state *)tree->priv[0];
}

static inline struct node_pool *pool_of(avl_tree_t *tree)
{
    return &state_of(tree)->pool;
}

/* Cells of the slab a pool of `cells` cells takes next. */
static inline unsigned next_slab_cells(unsigned cells)
{
    unsigned n = cells / 2;
    if (n < SLAB_MIN_CELLS)
        return SLAB_MIN_CELLS;
    return n > SLAB_MAX_CELLS ? SLAB_MAX_CELLS : n;
}

static inline void pool_init(struct node_pool *pool)
{
    memset(pool, 0, sizeof(*pool));
}

#if AVL_SLABS
static inline avl_node_t *slab_base(struct slab *s)
{
    return (avl_node_t *)(void *)s - s->cells;
}

static inline size_t slab_bytes(const struct slab *s)
{
    return (size_t)s->cells * sizeof(avl_node_t) + sizeof(struct slab);
}

/* Adds a slab of `cells` cells and makes it the one to take cells from;
 * 0 when it cannot be allocated (the pool is then unchanged). `what`: the
 * block's AVL_BLOCK_* kind. */
static int pool_add_slab(struct node_pool *pool, unsigned cells, int what)
{
    char *mem = mem_alloc((size_t)cells * sizeof(avl_node_t) + sizeof(struct slab), what);
    if (mem == NULL)
        return 0;
    struct slab *s = (struct slab *)(void *)(mem + (size_t)cells * sizeof(avl_node_t));
    s->next = pool->slabs;
    s->cells = cells;
    pool->slabs = s;
    pool->next = (avl_node_t *)(void *)mem;
    pool->cells += cells;
    return 1;
}

/* A cell from a new slab; NULL (the pool unchanged) when the slab cannot
 * be allocated. */
static __attribute__((noinline)) avl_node_t *pool_grow(struct node_pool *pool)
{
    if (!pool_add_slab(pool, next_slab_cells(pool->cells), AVL_BLOCK_INSERT))
        return NULL;
    return pool->next++;
}

static inline avl_node_t *pool_take(struct node_pool *pool)
{
    avl_node_t *n = pool->free;
    if (n != NULL) {
        pool->free = n->link[0];
        return n;
    }
    if (pool->next != (avl_node_t *)(void *)pool->slabs)
        return pool->next++;
    return pool_grow(pool);
}

static inline void pool_put(struct node_pool *pool, avl_node_t *n)
{
    n->link[0] = pool->free;
    n->balance = FREE_CELL;
    pool->free = n;
}

static void pool_free_slabs(struct slab *s)
{
    while (s != NULL) {
        struct slab *older = s->next;
        mem_free(slab_base(s));
        s = older;
    }
}
#else
/* Reserves `cells` nodes on the spare list, so that taking them cannot
 * fail; 0 when they cannot all be allocated (the pool is then unchanged). */
static int pool_add_slab(struct node_pool *pool, unsigned cells, int what)
{
    avl_node_t *spare = NULL;
    for (unsigned i = 0; i < cells; i++) {
        avl_node_t *n = mem_alloc(sizeof(avl_node_t), what);
        if (n == NULL) {
            for (; spare != NULL; spare = n) {
                n = spare->link[0];
                mem_free(spare);
            }
            return 0;
        }
        n->link[0] = spare;
        spare = n;
    }
    pool->spare = spare;
    pool->cells += cells;
    return 1;
}

static inline avl_node_t *pool_take(struct node_pool *pool)
{
    avl_node_t *n = pool->spare;
    if (n != NULL) {
        pool->spare = n->link[0];
    } else {
        n = mem_alloc(sizeof(avl_node_t), AVL_BLOCK_INSERT);
        if (n == NULL)
            return NULL;
        if (pool->live == pool->cells)
            pool->cells += next_slab_cells(pool->cells);
    }
    pool->live++;
    return n;
}

static inline void pool_put(struct node_pool *pool, avl_node_t *n)
{
    pool->live--;
    mem_free(n);
}
#endif

static inline avl_node_t *node_alloc(avl_tree_t *tree)
{
    return pool_take(pool_of(tree));
}

static inline void node_release(avl_tree_t *tree, avl_node_t *node)
{
    pool_put(pool_of(tree), node);
}

/* Forgets the position; called by every change of the tree's shape. */
static inline void forget_position(avl_tree_t *tree)
{
    struct avl_cursor *c = state_of(tree)->cursor;
    if (c != NULL)
        c->height = 0;
}

/* Trees smaller than this get no cursor: a search from the root is a few
 * levels, cheaper than making and keeping the cursor (the many small trees
 * of a database are drained with get_first and never walked). */
#define CURSOR_MIN_COUNT 32

/* The tree's cursor, made on first use by a tree big enough to profit; NULL
 * when there is none, in which case the caller searches without one. The
 * cursor is a cache of the tree's own, so it is kept even through the const
 * view of a reader. */
static struct avl_cursor *cursor_of(const avl_tree_t *tree)
{
    struct tree_state *st = state_of(tree);
    if (st->cursor == NULL) {
        if (tree->count < CURSOR_MIN_COUNT)
            return NULL;
        struct avl_cursor *c = mem_alloc(sizeof(*c), AVL_BLOCK_SPARE);
        if (c == NULL)
            return NULL;
        c->height = 0;
        st->cursor = c;
    }
    return st->cursor;
}

/* Starts loading both children while the comparator works on this node:
 * the next level of a descent is then often in cache already. */
static inline void prefetch_children(const avl_node_t *p)
{
    __builtin_prefetch(p->link[0]);
    __builtin_prefetch(p->link[1]);
}

/* +1 for the right side, -1 for the left: the balance change that one more
 * level of height on side dir causes. */
static inline int side_sign(int dir)
{
    return dir ? 1 : -1;
}

/* Restores balance at y, whose side d is two levels taller than side !d
 * (y->balance == 2 * side_sign(d)). Returns the new root of the subtree;
 * *shrunk tells whether the subtree is now one level lower than it was
 * before the rotation. Drawn for d = right (s = +1); the left case mirrors.
 *
 * Single rotation, when x = y->link[d] is not heavy towards !d:
 *
 *        y(+2)                  x(0 or -1)
 *       /    \                 /    \
 *      A      x(+1 or 0)  =>  y(0 or +1)  C
 *            / \             / \
 *           B   C           A   B
 *
 *   x was +1: both end at 0 and the subtree is one lower (always so after
 *   an insert). x was 0 (only after a delete): x ends -1, y ends +1, and the
 *   height is unchanged.
 *
 * Double rotation, when x is heavy towards !d (x->balance == -1):
 *
 *        y(+2)                    w(0)
 *       /    \                  /     \
 *      A      x(-1)    =>      y       x
 *            /  \             / \     / \
 *           w    D           A   B   C   D
 *          / \
 *         B   C
 *
 *   w was +1: y ends -1, x ends 0.  w was 0: both 0.  w was -1: y ends 0,
 *   x ends +1. The subtree is always one lower.
 */
static avl_node_t *rebalance(avl_node_t *y, int d, int *shrunk)
{
    const int s = side_sign(d);
    avl_node_t *x = y->link[d];

    if (x->balance == -s) {
        avl_node_t *w = x->link[!d];
        x->link[!d] = w->link[d];
        w->link[d] = x;
        y->link[d] = w->link[!d];
        w->link[!d] = y;
        if (w->balance == s) {
            y->balance = (signed char)-s;
            x->balance = 0;
        } else if (w->balance == 0) {
            y->balance = 0;
            x->balance = 0;
        } else {
            y->balance = 0;
            x->balance = (signed char)s;
        }
        w->balance = 0;
        *shrunk = 1;
        return w;
    }

    y->link[d] = x->link[!d];
    x->link[!d] = y;
    if (x->balance == 0) {
        x->balance = (signed char)-s;
        y->balance = (signed char)s;
        *shrunk = 0;
    } else {
        x->balance = 0;
        y->balance = 0;
        *shrunk = 1;
    }
    return x;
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

/* Puts a new node of item into the empty link at slot; 0 (nothing
 * changed) when the node cannot be allocated. */
static inline int link_new_node(avl_tree_t *tree, avl_node_t **slot, void *item)
{
    avl_node_t *n = node_alloc(tree);
    if (n == NULL)
        return 0;
    n->item = item;
    n->link[0] = NULL;
    n->link[1] = NULL;
    n->balance = 0;
    *slot = n;
    tree->count++;
    forget_position(tree);
    return 1;
}

/* Balance step of an insert: every node from y (held by *yslot) down to
 * the new node's parent gained a level on the side dir[] records, and only
 * y can have left -1..+1; one rotation then restores it. */
static inline void retrace_insert(avl_node_t **yslot, avl_node_t *y,
                                  const unsigned char *dir, unsigned k)
{
    avl_node_t *p = y;
    for (unsigned i = 0; i < k; i++) {
        p->balance = (signed char)(p->balance + side_sign(dir[i]));
        p = p->link[dir[i]];
    }
    if (y->balance == 2 || y->balance == -2) {
        int shrunk;
        *yslot = rebalance(y, dir[0], &shrunk);
    }
}

/* Descends once, remembering the deepest node y on the path whose balance
 * is nonzero: only nodes from y down can change balance, and only y can
 * leave -1..+1. The directions taken below y are kept in dir[] so the
 * balance updates need no further comparisons. */
static int tree_insert(avl_tree_t *tree, void *item)
{
    unsigned char dir[AVL_MAX_HEIGHT];
    unsigned k = 0;

    avl_node_t **slot = &tree->root;   /* link that holds p */
    avl_node_t **yslot = &tree->root;  /* link that holds y */
    avl_node_t *y = tree->root;
    for (avl_node_t *p = tree->root; p != NULL; p = *slot) {
        prefetch_children(p);
        int c = tree->cmp(item, p->item, tree->param);
        if (c == 0)
            return 1;
        if (p->balance != 0) {
            y = p;
            yslot = slot;
            k = 0;
        }
        int d = c > 0;
        dir[k++] = (unsigned char)d;
        slot = &p->link[d];
    }

    if (!link_new_node(tree, slot, item))
        return AVL_INSERT_NOMEM;
    if (y != NULL)   /* else the new node is the only one */
        retrace_insert(yslot, y, dir, k);
    return 0;
}

static void *tree_find(const avl_tree_t *tree, const void *probe)
{
    const avl_node_t *p = tree->root;
    while (p != NULL) {
        prefetch_children(p);
        int c = tree->cmp(probe, p->item, tree->param);
        if (c == 0)
            return p->item;
        p = p->link[c > 0];
    }
    return NULL;
}

/* pa[i] is the i-th node on the path from the root and dir[i] the side
 * taken out of it; the link that holds pa[i] is then slot_of(i). */
static avl_node_t **slot_of(avl_tree_t *tree, avl_node_t *const *pa,
                            const unsigned char *dir, unsigned i)
{
    return i == 0 ? &tree->root : &pa[i - 1]->link[dir[i - 1]];
}

/* Unlink step of a delete: takes p, the node at pa[k]'s place (the path
 * pa[0..k-1], dir[0..k-1] leads to it), out of the tree. Returns the new
 * length of the path, whose last recorded side is the one that lost a level.
 * Drawn for the three shapes (L, R: subtrees; . any node):
 *
 *   1. p has no right child. Its left subtree (a leaf or empty, by the
 *      balance) moves up; the path ends above p.
 *
 *          p         =>     L
 *         /
 *        L
 *
 *   2. The right child r has no left child: r is p's successor. r takes
 *      p's place, p's left subtree and p's balance; r's right side is the
 *      one that lost a level, so r joins the path with side 1.
 *
 *          p                r
 *         / \              /  *        L   r      =>    L   R
 *              *              R
 *
 *   3. Otherwise the successor s is the leftmost node of r's subtree: its
 *      parent q takes s's right subtree S in its left link, and s takes p's
 *      place, both of p's subtrees and p's balance. The path runs through
 *      s (side 1, at p's level), r, ..., q (side 0 each): q's left side is
 *      the one that lost a level.
 *
 *          p                s
 *         / \              /  *        L   r            L   r
 *           / \    =>        /  *          .   R            .   R
 *         /                /
 *        q                q
 *       /                /
 *      s                S
 *        *        S
 */
static unsigned unlink_node(avl_tree_t *tree, avl_node_t *p, avl_node_t **pa,
                            unsigned char *dir, unsigned k)
{
    avl_node_t *r = p->link[1];
    if (r == NULL) {
        *slot_of(tree, pa, dir, k) = p->link[0];
        return k;
    }
    if (r->link[0] == NULL) {
        r->link[0] = p->link[0];
        r->balance = p->balance;
        *slot_of(tree, pa, dir, k) = r;
        pa[k] = r;
        dir[k] = 1;
        return k + 1;
    }
    unsigned j = k++;
    avl_node_t *s;
    for (;;) {
        pa[k] = r;
        dir[k] = 0;
        k++;
        s = r->link[0];
        if (s->link[0] == NULL)
            break;
        r = s;
    }
    r->link[0] = s->link[1];
    s->link[0] = p->link[0];
    s->link[1] = p->link[1];
    s->balance = p->balance;
    *slot_of(tree, pa, dir, j) = s;
    pa[j] = s;
    dir[j] = 1;
    return k;
}

/* Retrace step of a delete: walks back up the path pa[0..k-1].
 *
 * Invariant at the top of each iteration (k counts the nodes left): the
 * subtree on side dir[k - 1] of y = pa[k - 1] is one level lower than before
 * the delete, y's balance does not yet say so, and every node below y is
 * balanced (-1..+1) with a correct balance. Updating y's balance either
 * absorbs the loss (y was level: it now leans away, its height is
 * unchanged, stop), or y is now level and one lower (go up), or y is two
 * lower on side d and is rotated; a rotation that leaves the subtree's
 * height unchanged stops, one that lowers it goes up. Each iteration keeps
 * the invariant one level higher, so at the end every balance is right. */
static void retrace_delete(avl_tree_t *tree, avl_node_t *const *pa,
                           const unsigned char *dir, unsigned k)
{
    while (k-- > 0) {
        avl_node_t *y = pa[k];
        int d = dir[k];
        y->balance = (signed char)(y->balance - side_sign(d));
        if (y->balance == -side_sign(d))
            return;         /* was level, now leans away: height unchanged */
        if (y->balance != 0) {
            /* Two lower on side d: rotate towards it. */
            int shrunk;
            *slot_of(tree, pa, dir, k) = rebalance(y, !d, &shrunk);
            if (!shrunk)
                return;
        }
        /* balance 0 (or a rotation that shrank): one level lower, go up. */
    }
}

/* Finds the node of the item, unlinks it and retraces the path. */
static void *tree_delete(avl_tree_t *tree, const void *probe)
{
    avl_node_t *pa[AVL_MAX_HEIGHT];
    unsigned char dir[AVL_MAX_HEIGHT];
    unsigned k = 0;

    avl_node_t *p = tree->root;
    while (p != NULL) {
        prefetch_children(p);
        int c = tree->cmp(probe, p->item, tree->param);
        if (c == 0)
            break;
        pa[k] = p;
        dir[k] = (unsigned char)(c > 0);
        k++;
        p = p->link[c > 0];
    }
    if (p == NULL)
        return NULL;
    void *item = p->item;
    k = unlink_node(tree, p, pa, dir, k);
    node_release(tree, p);
    tree->count--;
    forget_position(tree);
    retrace_delete(tree, pa, dir, k);
    return item;
}

/* Starts loading what the step after the node on top of the cursor reads
 * while the caller works on that node's item: its right child, where the
 * step goes down, or else the item of the ancestor it returns to. */
static inline void prefetch_step(const struct avl_cursor *c)
{
    const avl_node_t *top = c->stack[c->height - 1];
    if (top->link[1] != NULL)
        __builtin_prefetch(top->link[1]);
    else if (c->height > 1)
        __builtin_prefetch(c->stack[c->height - 2]->item);
}

static avl_node_t *tree_get_first(const avl_tree_t *tree)
{
    struct avl_cursor *c = cursor_of(tree);
    unsigned h = 0;
    avl_node_t *p = tree->root;
    for (;;) {
        if (c != NULL)
            c->stack[h++] = p;
        if (p->link[0] == NULL)
            break;
        p = p->link[0];
    }
    if (c != NULL) {
        c->height = h;
        prefetch_step(c);
    }
    return p;
}

/* Steps the cursor from the node it holds to that node's successor. */
static avl_node_t *cursor_step(struct avl_cursor *c)
{
    avl_node_t *p = c->stack[--c->height]->link[1];
    for (; p != NULL; p = p->link[0])
        c->stack[c->height++] = p;
    if (c->height == 0)
        return NULL;
    prefetch_step(c);
    return c->stack[c->height - 1];
}

static avl_node_t *tree_get_next(const avl_tree_t *tree, const void *probe)
{
    struct avl_cursor *c = cursor_of(tree);
    if (c != NULL && c->height > 0 &&
        tree->cmp(probe, c->stack[c->height - 1]->item, tree->param) == 0)
        return cursor_step(c);

    /* Search from the root. The nodes where the search turns left are the
     * pending ancestors of the successor, which is the last of them. */
    unsigned h = 0;
    avl_node_t *best = NULL;
    avl_node_t *p = tree->root;
    while (p != NULL) {
        prefetch_children(p);
        if (tree->cmp(probe, p->item, tree->param) < 0) {
            best = p;
            if (c != NULL)
                c->stack[h++] = p;
            p = p->link[0];
        } else {
            p = p->link[1];
        }
    }
    if (c != NULL)
        c->height = h;
    return best;
}

/* The stack holds the ancestors whose items are still to be returned: the
 * top is the next item, and after returning it the leftmost path of its
 * right subtree is pushed. Each node is pushed and popped once. */
static void push_left_path(avl_traverser_t *trav, avl_node_t *p)
{
    for (; p != NULL; p = p->link[0])
        trav->stack[trav->height++] = p;
}

#if AVL_SLABS
/* Hands every held item to free_fn, slab by slab: the used cells are all
 * cells of the older slabs and those before pool->next in the newest;
 * released ones are marked. */
static void free_items(const struct node_pool *pool, avl_free_func *free_fn)
{
    avl_node_t *end = pool->next;
    for (struct slab *s = pool->slabs; s != NULL; s = s->next) {
        for (avl_node_t *n = slab_base(s); n != end; n++)
            if (n->balance != FREE_CELL)
                free_fn(n->item);
        end = (avl_node_t *)(void *)s->next;
    }
}

/* Releases the nodes of the tree form whole; free_fn, when set, gets every
 * item first. */
static void release_nodes(avl_tree_t *tree, avl_free_func *free_fn)
{
    struct node_pool *pool = pool_of(tree);
    if (free_fn != NULL)
        free_items(pool, free_fn);
    pool_free_slabs(pool->slabs);
    pool_init(pool);
}
#else
/* Releases every node in O(n) without a stack: while the current node has
 * a left child, rotate right so the left child comes up; a node without a
 * left child is the smallest remaining, so it is released and its right
 * subtree is next. Items are never read again after free_fn. */
static void release_nodes(avl_tree_t *tree, avl_free_func *free_fn)
{
    avl_node_t *p = tree->root;
    while (p != NULL) {
        avl_node_t *q = p->link[0];
        if (q == NULL) {
            q = p->link[1];
            if (free_fn != NULL)
                free_fn(p->item);
            node_release(tree, p);
        } else {
            p->link[0] = q->link[1];
            q->link[1] = p;
        }
        p = q;
    }
    pool_init(pool_of(tree));
}
#endif

/* Copies the tree form into one new slab of exactly count cells, in
 * preorder (a parent beside its left child), and frees the old slabs. The
 * pending right subtrees number at most one per level of the current path.
 * When the slab cannot be allocated the tree stays as it is; the next
 * delete tries again. */
static void compact(avl_tree_t *tree)
{
    struct node_pool *pool = pool_of(tree);
    struct node_pool fresh;
    pool_init(&fresh);
    if (!pool_add_slab(&fresh, tree->count, AVL_BLOCK_SPARE))
        return;
#if AVL_SLABS
    struct slab *old = pool->slabs;
#endif
    *pool = fresh;

    struct pending {
        avl_node_t *from;
        avl_node_t **to;
    } todo[AVL_MAX_HEIGHT + 1];
    unsigned k = 0;
    todo[k++] = (struct pending){tree->root, &tree->root};
    while (k > 0) {
        struct pending r = todo[--k];
        avl_node_t *n = pool_take(pool);
        *n = *r.from;
        *r.to = n;
#if !AVL_SLABS
        mem_free(r.from);
#endif
        if (n->link[1] != NULL)
            todo[k++] = (struct pending){n->link[1], &n->link[1]};
        if (n->link[0] != NULL)
            todo[k++] = (struct pending){n->link[0], &n->link[0]};
    }
#if AVL_SLABS
    pool_free_slabs(old);
#endif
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

/* A slot seen as a node: its first word is the item, as in avl_node_t, and
 * callers read nothing else of a node. */
static inline avl_node_t *slot_node(void **slot)
{
    return (avl_node_t *)(void *)slot;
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

static unsigned bit_width(unsigned v)
{
    return v ? 32u - (unsigned)__builtin_clz(v) : 0u;
}

/* Height of the balanced tree that build_balanced makes of the
 * AVL_SMALL_MAX + 1 items of a small tree that grows: bit_width(9). */
#define BUILD_HEIGHT 4
_Static_assert((1u << (BUILD_HEIGHT - 1)) <= AVL_SMALL_MAX + 1 &&
               AVL_SMALL_MAX + 1 < (1u << BUILD_HEIGHT),
               "BUILD_HEIGHT is bit_width(AVL_SMALL_MAX + 1)");

/* A balanced AVL tree of the n sorted items, built without comparisons:
 * each subtree's root is its middle item, so a subtree of s items is
 * bit_width(s) high and its halves differ by at most one item.
 *
 * The stack bound: popping a range pushes its left then its right half, and
 * the right one is popped next. So the stack holds one pending left range
 * per ancestor of the current range, plus the current pair: at a leaf at
 * depth D (at most height - 1), D + 2 entries. n <= AVL_SMALL_MAX + 1. */
static avl_node_t *build_balanced(avl_tree_t *tree, void *const *items, unsigned n)
{
    struct pending {
        unsigned lo, hi;
        avl_node_t **slot;
    } todo[BUILD_HEIGHT + 1];
    unsigned k = 0;
    avl_node_t *root = NULL;

    todo[k++] = (struct pending){0, n, &root};
    while (k > 0) {
        struct pending r = todo[--k];
        if (r.lo == r.hi) {
            *r.slot = NULL;
            continue;
        }
        unsigned mid = r.lo + (r.hi - r.lo) / 2;
        avl_node_t *p = node_alloc(tree);
        p->item = items[mid];
        p->balance = (signed char)((int)bit_width(r.hi - mid - 1) - (int)bit_width(mid - r.lo));
        *r.slot = p;
        todo[k++] = (struct pending){r.lo, mid, &p->link[0]};
        todo[k++] = (struct pending){mid + 1, r.hi, &p->link[1]};
    }
    return root;
}

/* A full small tree takes item at position i and becomes a tree: its
 * state block and its first slab (the nodes of build_balanced) are
 * allocated before anything changes; AVL_INSERT_NOMEM when either cannot
 * be. */
static int grow_to_tree(avl_tree_t *tree, void *item, unsigned i)
{
    struct tree_state *st = mem_alloc(STATE_BYTES, AVL_BLOCK_INSERT);
    if (st == NULL)
        return AVL_INSERT_NOMEM;
    pool_init(&st->pool);
    /* Without slabs the pool reserves exactly the nodes the tree takes. */
    if (!pool_add_slab(&st->pool, AVL_SLABS ? next_slab_cells(0) : AVL_SMALL_MAX + 1, AVL_BLOCK_INSERT)) {
        mem_free(st);
        return AVL_INSERT_NOMEM;
    }
    _Static_assert(SLAB_MIN_CELLS >= AVL_SMALL_MAX + 1, "the first slab holds the grown tree");
    void *items[AVL_SMALL_MAX + 1];
    for (unsigned j = 0; j < AVL_SMALL_MAX; j++)
        items[j + (j >= i)] = *small_slot(tree, j);
    items[i] = item;
    move_extra(tree, 0, 0, AVL_BLOCK_SPARE);
    st->cursor = NULL;
    tree->priv[0] = st;
    tree->root = build_balanced(tree, items, AVL_SMALL_MAX + 1);
    tree->count = AVL_SMALL_MAX + 1;
    return 0;
}

/* A tree that is down to AVL_SMALL_MAX items becomes a small one and
 * gives back its nodes and its cursor. Its extra slots are a new block, or
 * when that cannot be allocated the state block itself: a delete never
 * fails. */
static void shrink_to_small(avl_tree_t *tree)
{
    struct tree_state *st = state_of(tree);
    void *items[AVL_SMALL_MAX];
    avl_traverser_t trav;
    unsigned n = 0;
    trav.height = 0;
    push_left_path(&trav, tree->root);
    while (trav.height > 0) {
        avl_node_t *p = trav.stack[--trav.height];
        push_left_path(&trav, p->link[1]);
        items[n++] = p->item;
    }
    void **extra = mem_alloc(STATE_BYTES, AVL_BLOCK_SPARE);
    release_nodes(tree, NULL);
    if (st->cursor != NULL)
        mem_free(st->cursor);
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

/* Faults of the nodes, in one in-order walk with an explicit stack: each
 * item greater than the one before, each balance the height difference of
 * its subtrees and in -1..+1, as many nodes as count. A path deeper than
 * AVL_MAX_HEIGHT or more nodes than count (a cycle, say) is a fault and is
 * not followed, so the walk ends after at most count nodes. */
static unsigned check_nodes(const avl_tree_t *tree)
{
    struct frame {
        const avl_node_t *node;
        int left_height;
        int right_next;  /* 0: left subtree pending, 1: right subtree */
    } st[AVL_MAX_HEIGHT];
    unsigned k = 0, seen = 0, faults = 0;
    const avl_node_t *prev = NULL;  /* node visited last */
    const avl_node_t *p = tree->root;
    for (;;) {
        for (; p != NULL; p = p->link[0]) {
            if (k == AVL_MAX_HEIGHT || seen == tree->count) {
                faults++;
                break;
            }
            st[k++] = (struct frame){p, 0, 0};
            seen++;
        }
        int h = 0;  /* height of the subtree just finished */
        for (p = NULL; p == NULL; k--) {
            if (k == 0)
                return faults + (seen != tree->count);
            struct frame *f = &st[k - 1];
            if (!f->right_next) {
                f->left_height = h;
                f->right_next = 1;
                if (prev != NULL && tree->cmp(prev->item, f->node->item, tree->param) >= 0)
                    faults++;
                prev = f->node;
                p = f->node->link[1];
                if (p != NULL)
                    break;
                h = 0;
            }
            int b = f->node->balance;
            if (b != h - f->left_height || b < -1 || b > 1)
                faults++;
            h = 1 + (h > f->left_height ? h : f->left_height);
        }
    }
}

#if AVL_SLABS
/* Faults of the node pool: the slabs add up to its cells, the newest
 * slab's unused end lies within it, and the free list holds exactly the
 * used cells that no node occupies, each marked. Walks at most the cells. */
static unsigned check_pool(const avl_tree_t *tree)
{
    const struct node_pool *pool = pool_of((avl_tree_t *)tree);
    unsigned cells = 0;
    for (struct slab *s = pool->slabs; s != NULL && cells <= pool->cells; s = s->next)
        cells += s->cells;
    if (cells != pool->cells || pool->slabs == NULL)
        return 1;
    const avl_node_t *end = (const avl_node_t *)(void *)pool->slabs;
    if (pool->next < slab_base(pool->slabs) || pool->next > end)
        return 1;
    unsigned used = cells - (unsigned)(end - pool->next), free_cells = 0;
    if (used < tree->count)
        return 1;
    unsigned faults = 0;
    for (const avl_node_t *n = pool->free; n != NULL && free_cells <= used; n = n->link[0]) {
        free_cells++;
        if (n->balance != FREE_CELL)
            faults++;
    }
    return faults + (free_cells != used - tree->count);
}
#else
static unsigned check_pool(const avl_tree_t *tree)
{
    const struct node_pool *pool = pool_of((avl_tree_t *)tree);
    return pool->live != tree->count || pool->live > pool->cells;
}
#endif

/* Faults of the cursor: the position it holds is the path a search for its
 * top node's item takes, the nodes where it turns left and the node
 * itself. */
static unsigned check_cursor(const avl_tree_t *tree)
{
    const struct avl_cursor *c = state_of(tree)->cursor;
    if (c == NULL || c->height == 0)
        return 0;
    if (c->height > AVL_MAX_HEIGHT)
        return 1;
    const avl_node_t *top = c->stack[c->height - 1];
    unsigned j = 0;
    for (const avl_node_t *p = tree->root; p != NULL && j < c->height;) {
        int cmp = p == top ? 0 : tree->cmp(top->item, p->item, tree->param);
        if (cmp <= 0 && c->stack[j++] != p)
            return 1;
        if (cmp == 0)
            return j != c->height;
        p = p->link[cmp > 0];
    }
    return 1;
}

AVL_API unsigned avl_check(const avl_tree_t *tree)
{
    if (tree == NULL)
        return 0;
    if (is_small(tree))
        return check_small(tree);
    /* A small tree whose count went past the form's capacity: root keeps
     * its extra slots' class, which a node pointer never has, and neither
     * the slots nor the inline items are read as the tree form's. */
    if (extra_class(tree) != 0 || state_of(tree) == NULL)
        return 1;
    return check_nodes(tree) + check_pool(tree) + check_cursor(tree);
}

AVL_API size_t avl_bytes(const avl_tree_t *tree)
{
    if (tree == NULL)
        return 0;
    size_t bytes = sizeof(*tree);
    if (is_small(tree))
        return bytes + extra_caps[extra_class(tree)] * sizeof(void *);
    struct tree_state *st = state_of(tree);
    bytes += STATE_BYTES;
    if (st->cursor != NULL)
        bytes += sizeof(struct avl_cursor);
#if AVL_SLABS
    for (struct slab *s = st->pool.slabs; s != NULL; s = s->next)
        bytes += slab_bytes(s);
#else
    bytes += (size_t)st->pool.live * sizeof(avl_node_t);
#endif
    return bytes;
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
    if (item != NULL) {
        if (tree->count == AVL_SMALL_MAX)
            shrink_to_small(tree);
        else if (tree->count <= pool_of(tree)->cells / 4)
            compact(tree);
    }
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
        push_left_path(trav, tree->root);
    }
    if (trav->height == 0)
        return NULL;
    avl_node_t *p = trav->stack[--trav->height];
    push_left_path(trav, p->link[1]);
    return p->item;
}

/* Same in-order walk as avl_traverse, but over nodes, so that it does not
 * rely on items being non-NULL to detect the end. */
AVL_API void avl_walk(const avl_tree_t *tree, avl_node_func *fn, void *param)
{
    if (tree == NULL || fn == NULL)
        return;
    if (is_small(tree)) {
        for (unsigned i = 0, n = tree->count; i < n; i++)
            fn(*small_slot(tree, i), param);
        return;
    }
    avl_traverser_t trav;
    trav.height = 0;
    push_left_path(&trav, tree->root);
    while (trav.height > 0) {
        avl_node_t *p = trav.stack[--trav.height];
        push_left_path(&trav, p->link[1]);
        fn(p->item, param);
    }
}

/* Releases every block of the tree but its header, handing each item to
 * free_fn first when it is set; the header is left an empty tree. */
static void release_blocks(avl_tree_t *tree, avl_free_func *free_fn)
{
    if (!is_small(tree)) {
        struct tree_state *st = state_of(tree);
        release_nodes(tree, free_fn);
        if (st->cursor != NULL)
            mem_free(st->cursor);
        mem_free(st);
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
