/* A program with a known shape for the page's tests: 300000 bytes held to
 * the end, a rise to 2000000 more over a third of a second and their
 * release, then 3000 short-lived blocks. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void *held[10], *peak[40];

static void pause_ms(long ms) {
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, NULL);
}

__attribute__((noinline)) void *pf_block(size_t n) { return malloc(n); }

__attribute__((noinline)) void pf_hold(void) {
    for (int i = 0; i < 10; i++) held[i] = pf_block(30000);
}

__attribute__((noinline)) void pf_rise_and_fall(void) {
    for (int i = 0; i < 40; i++) {
        peak[i] = pf_block(50000);
        pause_ms(8);
    }
    for (int i = 0; i < 40; i++) free(peak[i]);
}

__attribute__((noinline)) void pf_churn(void) {
    for (int i = 0; i < 3000; i++) {
        char *volatile p = malloc(24);
        p[0] = 1;
        free(p);
    }
}

int main(void) {
    puts("page fixture");
    fflush(stdout);
    pf_hold();
    pause_ms(40);
    pf_rise_and_fall();
    pause_ms(40);
    pf_churn();
    pause_ms(40);
    return held[9] ? 0 : 1;
}
