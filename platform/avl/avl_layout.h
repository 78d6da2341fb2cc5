/* Layout facts of the tree layer that its tests check against; not part of
 * the interface. */
#ifndef AVL_LAYOUT_H
#define AVL_LAYOUT_H

/* Trees of up to AVL_SMALL_MAX items are a sorted array of item slots, of
 * AVL_SMALL_MIN_CAP slots while they hold at most that many items; root
 * then points at the array (NULL when empty). */
#define AVL_SMALL_MAX 8
#define AVL_SMALL_MIN_CAP 4

#endif /* AVL_LAYOUT_H */
