/* Layout facts of the tree layer that its tests check against; not part of
 * the interface. */
#ifndef AVL_LAYOUT_H
#define AVL_LAYOUT_H

/* Trees of up to AVL_SMALL_MAX items are a sorted array of item slots: the
 * AVL_PRIV_WORDS slots of the header, then a block of extra slots. */
#define AVL_SMALL_MAX 8

#endif /* AVL_LAYOUT_H */
