/* Allocating functions built without unwind tables (as much C code is on
 * 32-bit ARM, and some hand-built code elsewhere): a stack walk through
 * them falls back to guessing, and checks every address it reads. */
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) void *fx_untabled_inner(size_t n) {
    char *p = malloc(n);
    if (p) memset(p, 1, n);
    return p;
}

__attribute__((noinline)) void *fx_untabled_outer(size_t n) {
    free(fx_untabled_inner(n));
    return fx_untabled_inner(n + 1);
}

/* Code without tables that allocates through code with them: the walk
 * gets one frame past the allocation and no further. */
void *fx_tabled_alloc(size_t n);

__attribute__((noinline)) void *fx_untabled_through(size_t n) {
    char *p = fx_tabled_alloc(n);
    if (p) p[0] = 1;
    return p;
}
