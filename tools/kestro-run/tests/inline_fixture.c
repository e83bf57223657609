/* Calls inlined three deep at known lines, for kestro-run's frame names. */
#include <stdlib.h>
static inline __attribute__((always_inline)) void *inner(size_t n) {
    return malloc(n);
}
static inline __attribute__((always_inline)) void *middle(size_t n) {
    return inner(n);
}
static inline __attribute__((always_inline)) void *outer(size_t n) {
    return middle(n);
}
__attribute__((noinline)) void *holder(size_t n) {
    return outer(n);
}

/* The test knows the lines above by number: keep them where they are. */
void *volatile kept;

int main(void) {
    kept = holder(100);
    return 0;
}
