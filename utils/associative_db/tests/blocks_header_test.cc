// adb_blocks.h first and alone in C++: the same calls as in C.
#include "blocks_header_test.c"
