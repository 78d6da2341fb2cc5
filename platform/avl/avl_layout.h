/* Layout facts of the tree layer that its tests check against; not part of
 * the interface. */
#ifndef AVL_LAYOUT_H
#define AVL_LAYOUT_H

/* Trees of up to AVL_SMALL_MAX items are a sorted array of item slots: the
 * AVL_PRIV_WORDS slots of the header, then a block of extra slots. */
#define AVL_SMALL_MAX 8

/* Bigger trees are a B+-tree of item pointers: every item in a leaf, the
 * leaves chained in ascending order, inner nodes of up to AVL_INNER_CAP
 * children and one separator item fewer. Both kinds of node are blocks of
 * sizeof(struct avl_leaf) bytes: 248 at 64 bits and 124 at 32, which fill
 * a 256- and a 128-byte malloc chunk. */
#define AVL_LEAF_CAP 29
#define AVL_INNER_CAP 15

/* First in every node. level: 0 for a leaf, else its height above the
 * leaves. count: a leaf's items, an inner node's children. */
struct avl_bhead {
    unsigned short count;
    unsigned char level;
};

struct avl_leaf {
    struct avl_bhead h;
    struct avl_leaf *next;       /* the leaf of the following items; NULL: last */
    void *item[AVL_LEAF_CAP];    /* ascending */
};

/* key[i] is the smallest item of child[i + 1]'s subtree, a held item. */
struct avl_inner {
    struct avl_bhead h;
    void *key[AVL_INNER_CAP - 1];
    void *child[AVL_INNER_CAP];  /* struct avl_leaf or struct avl_inner */
};

/* A B+-tree's bookkeeping, in the block priv[0] points at: where
 * avl_get_first/avl_get_next last stopped (cur_leaf NULL: nowhere) and the
 * nodes held. */
struct avl_bstate {
    struct avl_leaf *cur_leaf;
    unsigned cur_index;
    unsigned leaves;
    unsigned inners;
};

#endif /* AVL_LAYOUT_H */
