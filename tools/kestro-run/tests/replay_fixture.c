/* Two callers of one helper, the second through an inlined function: a
 * board's program whose frames a replay names from its debug file. */
#include <stdlib.h>

volatile unsigned calls;

__attribute__((noinline)) void *helper(size_t n) {
    calls++;
    return malloc(n);
}

static inline __attribute__((always_inline)) void *doubled(size_t n) {
    void *p = helper(n * 2);
    calls++;
    return p;
}

__attribute__((noinline)) void *caller_a(void) {
    void *p = helper(16);
    calls++;
    return p;
}

__attribute__((noinline)) void *caller_b(void) {
    void *p = doubled(24);
    calls++;
    return p;
}

int main(void) {
    free(caller_a());
    free(caller_b());
    return 0;
}
