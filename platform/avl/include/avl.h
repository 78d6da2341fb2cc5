/* Ordered set of caller-owned items kept in an AVL tree.
 *
 * Items are opaque pointers ordered by the comparator given at creation,
 * called as cmp(a, b, param) with the tree's creation param. The tree never
 * reads or frees an item itself (except through avl_destroy's free function).
 *
 * Fields callers may read directly: avl_tree_t.count (number of items),
 * avl_tree_t.param (creation param) and avl_node_t.item (a node's item).
 * Everything else is private to the layer. A node handed out by
 * avl_get_first/avl_get_next is good until the tree next changes: read its
 * item before inserting or deleting. (Small trees keep their items in a
 * sorted array, and their nodes are its slots.)
 *
 * Insert, find and get_next are O(log n), delete amortised O(log n) (a
 * delete that leaves a big tree using a quarter of its node memory copies
 * the tree into less: O(n) that once); avl_traverse is amortised O(1) per
 * step. No operation recurses.
 *
 * Allocation, and what each operation does when malloc fails:
 *   - avl_create allocates the tree's header: NULL, nothing allocated.
 *   - avl_insert may allocate a slot block, the block of a tree's
 *     bookkeeping, a node or a slab: when one cannot be allocated it
 *     returns AVL_INSERT_NOMEM and the tree is exactly as before (the same
 *     items, count and memory, the position of avl_get_next still held).
 *     It never aborts.
 *   - avl_delete may allocate to give memory back (a smaller copy of the
 *     tree, a smaller slot block, the slot block of a tree back at 8
 *     items): when that fails the tree keeps what it has (or, back at 8
 *     items, uses a block it already holds) and a later delete tries again.
 *     A delete never fails and never aborts.
 *   - avl_get_first/avl_get_next allocate the cursor of a big tree once:
 *     when that fails they search from the root instead.
 *   - the other operations allocate nothing (avl_clear included).
 *
 * A tree's memory is its own: avl_destroy and avl_free give back all of it,
 * a tree that shrinks gives back most of what it no longer needs, and the
 * layer keeps nothing per thread or for the life of the process.
 */
#ifndef AVL_H
#define AVL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enough for any tree of 2^32 items: an AVL tree of height h holds at least
 * fib(h + 2) - 1 items. */
#define AVL_MAX_HEIGHT 64

typedef int avl_comparison_func(const void *a, const void *b, void *param);
typedef void avl_node_func(void *item, void *param);
typedef void avl_free_func(void *item);

typedef struct avl_node {
    void *item;                 /* the caller's item */
    struct avl_node *link[2];   /* left, right subtree */
    signed char balance;        /* height(right) - height(left): -1, 0, +1 */
} avl_node_t;

/* Words of avl_tree_t.priv: as many as fill the header's malloc chunk (the
 * header and 3 words are 28 bytes at 32 bits, the header and 1 word 40 at
 * 64 bits). */
#define AVL_PRIV_WORDS (sizeof(void *) == 4 ? 3 : 1)

typedef struct avl_tree {
    avl_node_t *root;           /* private: the nodes or the item slots */
    avl_comparison_func *cmp;   /* orders the items */
    void *param;                /* creation param, passed to cmp */
    unsigned count;             /* number of items held */
    void *priv[AVL_PRIV_WORDS]; /* private: the first items of a small tree,
                                   else the layer's bookkeeping */
} avl_tree_t;

/* In-order cursor for avl_traverse. The caller sets `init` to 0 before the
 * first call and must not change the tree while traversing it. */
typedef struct avl_traverser {
    int init;                           /* 0: not started */
    unsigned height;                    /* used entries of stack */
    avl_node_t *stack[AVL_MAX_HEIGHT];  /* path of pending ancestors */
} avl_traverser_t;

/* A new empty tree, or NULL when its header cannot be allocated. */
avl_tree_t *avl_create(avl_comparison_func *cmp, void *param);

/* avl_insert's result when a block it needs cannot be allocated. */
#define AVL_INSERT_NOMEM (-1)

/* 0 when item was inserted; 1 when an equal item is already held (or tree
 * is NULL); AVL_INSERT_NOMEM when a block the insert needs cannot be
 * allocated. In both failures nothing is inserted and the tree is as it
 * was. */
int avl_insert(avl_tree_t *tree, void *item);

/* The held item equal to probe, or NULL. */
void *avl_find(const avl_tree_t *tree, const void *probe);

/* Removes the held item equal to probe and returns it, or NULL if none. */
void *avl_delete(avl_tree_t *tree, const void *probe);

/* Node of the smallest item, NULL when empty. */
avl_node_t *avl_get_first(const avl_tree_t *tree);

/* Node of the smallest item greater than node->item, NULL past the end.
 * Only node->item is read, so node may be a caller's record whose item is a
 * probe that the tree does not hold.
 *
 * The tree remembers where avl_get_first/avl_get_next last stopped: a call
 * whose probe compares equal to that item steps on in amortised O(1) instead
 * of searching from the root, so walking a whole tree this way is O(n). Any
 * insert or delete forgets the position. Because of this cursor, these two
 * calls on one tree must not run concurrently with each other. */
avl_node_t *avl_get_next(const avl_tree_t *tree, const avl_node_t *node);

/* Next item in ascending order, NULL at the end. */
void *avl_traverse(const avl_tree_t *tree, avl_traverser_t *trav);

/* Calls fn(item, param) once per item, in ascending order. */
void avl_walk(const avl_tree_t *tree, avl_node_func *fn, void *param);

/* Releases the tree; calls free_fn(item) for every item when free_fn is set. */
void avl_destroy(avl_tree_t *tree, avl_free_func *free_fn);

/* Releases the tree without touching the items. */
void avl_free(avl_tree_t *tree);

/* Empties the tree: calls free_fn(item) for every item when free_fn is set,
 * then releases every block of the tree but its header. The tree stays
 * valid (count 0, its comparator and param kept) and takes inserts again.
 * No comparisons; O(n) with free_fn, else O(blocks). A NULL tree: nothing. */
void avl_clear(avl_tree_t *tree, avl_free_func *free_fn);

/* What a block is for, as the allocator hook is told, by what a failure
 * to allocate it does (see the list at the top):
 *   AVL_BLOCK_TREE    a tree's header: avl_create returns NULL;
 *   AVL_BLOCK_INSERT  a block an insert needs (slot block, bookkeeping,
 *                     node, slab): the insert returns AVL_INSERT_NOMEM
 *                     and the tree is unchanged;
 *   AVL_BLOCK_SPARE   a block the layer can do without (a delete's smaller
 *                     copy or slot block, the cursor): absorbed, the
 *                     operation succeeds with what the tree has. */
#define AVL_BLOCK_TREE 0
#define AVL_BLOCK_INSERT 1
#define AVL_BLOCK_SPARE 2

/* Allocates size bytes for a block of kind `what` (AVL_BLOCK_*). */
typedef void *avl_alloc_func(size_t size, int what);

/* Host and test hook: every block of the layer is then allocated with
 * alloc_fn and released with free_fn (NULL for either: malloc, free), so a
 * host can account the trees' memory and a test can fail allocations of
 * any kind.
 * alloc_fn returns NULL on failure, else a block aligned at least as malloc
 * aligns a pointer (the layer keeps a few bits in the low bits of its
 * pointers). Set it only while no tree exists: a tree's blocks must go back
 * to the free function that matches the allocator they came from. Not
 * thread-safe. */
void avl_set_allocator(avl_alloc_func *alloc_fn, void (*free_fn)(void *));

/* Structure check: the number of faults found in the tree, 0 when it is
 * sound. It verifies that the items are in strictly ascending order by the
 * tree's comparator (count - 1 comparisons), that every node's balance is
 * height(right) - height(left) and within -1..+1, that count is the number
 * of items held, that the memory the layer keeps for the tree agrees with
 * count, and that the position remembered by avl_get_first/avl_get_next is
 * a path of the tree (a few more comparisons). A path deeper than
 * AVL_MAX_HEIGHT or more nodes than count are faults and are not followed,
 * so the check ends on any corruption of the fields it reads.
 * O(n), no recursion; it allocates nothing, changes nothing and prints
 * nothing. A NULL tree: 0. */
unsigned avl_check(const avl_tree_t *tree);

/* Bytes of the malloc blocks the tree holds now: its header, its block of
 * item slots, or its state block, node slabs and cursor, each counted as
 * the size asked of malloc (malloc's own overhead per block not included).
 * A NULL tree: 0. O(1) for up to 8 items, else O(number of slabs). */
size_t avl_bytes(const avl_tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif /* AVL_H */
