/* A library handover_fixture loads and unloads. */
#include <stdlib.h>

__attribute__((noinline)) void *fx_lib_alloc(size_t n) { return malloc(n); }
