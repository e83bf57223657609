/* One program built twice for kestro-run --diff. The second build
 * (DIFF_AFTER) has code ahead of every function, so each address moves while
 * file and line stay, and main calls one more function before df_grow; it
 * keeps three more of df_grow's blocks and leaks at one more site, df_leak. */
#include <stdlib.h>

#ifdef DIFF_AFTER
#define TIMES4(x) x x x x
__attribute__((noinline, used)) void df_padding(volatile int *p) { TIMES4(TIMES4(TIMES4(TIMES4(*p += 3;)))) }
#define GROWN 5
#else
#define GROWN 2
#endif

static void *held[16];
static int n_held;

__attribute__((noinline)) void df_keep(void) {
    for (int i = 0; i < 3; i++) held[n_held++] = malloc(1000);
}

/* The same allocations in both builds; the second frees fewer of them. */
__attribute__((noinline)) void df_grow(int kept) {
    void *p[5];
    for (int i = 0; i < 5; i++) p[i] = malloc(500);
    for (int i = 0; i < 5; i++) {
        if (i < kept) held[n_held++] = p[i];
        else free(p[i]);
    }
}

__attribute__((noinline)) void df_leak(void) { held[n_held++] = malloc(4096); }

__attribute__((noinline)) void df_churn(void) {
    for (int i = 0; i < 100; i++) {
        char *volatile p = malloc(64);
        p[0] = 1;
        free(p);
    }
}

int main(void) {
    df_keep();
#ifdef DIFF_AFTER
    df_leak();
#endif
    df_grow(GROWN);
    df_churn();
    return held[0] ? 0 : 1;
}
