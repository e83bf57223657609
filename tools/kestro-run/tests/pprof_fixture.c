/* Sites of distinct sizes, so that every ordering by bytes is one order: two
 * that keep their blocks, one inlined into its caller, one that frees all it
 * allocates. */
#include <stdlib.h>

__attribute__((noinline)) void *pf_small(int n) {
    void *p = NULL;
    for (int i = 0; i < n; i++) p = malloc(48);
    return p;
}
__attribute__((noinline)) void *pf_large(void) { return malloc(5000); }
static inline __attribute__((always_inline)) void *pf_inner(void) { return malloc(700); }
__attribute__((noinline)) void *pf_outer(void) { return pf_inner(); }
__attribute__((noinline)) void pf_churn(void) {
    for (int i = 0; i < 9; i++) free(malloc(300));
}

int main(void) {
    pf_small(6);
    pf_large();
    pf_outer();
    pf_churn();
    return 0;
}
