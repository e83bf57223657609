/* Loaded with dlopen by preload_fixture: an allocating function whose call
 * site lies in this library. */
#include <stdlib.h>

__attribute__((noinline)) void *fx_dl_alloc(size_t n) { return malloc(n); }
