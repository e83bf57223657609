/*
 * Gives pumpd.c an allocation site in a subdirectory of its tree.
 */
#include <stdlib.h>

__attribute__((noinline)) void *pd_part(size_t n) { return malloc(n); }
