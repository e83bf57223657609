/* A host built with kestro, with records of its own: one type and group
 * counted from two threads (a record of the name in each thread's table,
 * which its totals report sums), zero-size requests, blocks kept live, and
 * plain allocations besides, which the preload mode charges to records of
 * its own (hundreds of sites of them). Two of its names are ones the preload mode's records carry too
 * (a type and a group "malloc"): its "planted" line says what it
 * charged to them. After its last instrumented call it prints its totals
 * reports between "totals" and "end"; then "exit" returns, "kill" ends by
 * SIGKILL, before any exit handler. */
#include <kestro/instrument.h>
#include <kestro/report.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { rounds = 40, kept = 3 };
static void *held[2][kept];

static void *work(void *arg) {
    int t = (int)(intptr_t)arg;
    for (int i = 0; i < rounds; i++) {
        void *p = KESTRO_MALLOC("packet", t ? "tx" : "rx", 100 + i);
        if (i < kept) held[t][i] = p;
        else KESTRO_FREE(p);
        KESTRO_FREE(KESTRO_MALLOC("packet", "zero", 0));
        free(malloc(32 + i)); /* the preload mode's, never the host's */
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    pthread_t t;
    if (pthread_create(&t, NULL, work, (void *)(intptr_t)1)) return 3;
    work(0);
    if (pthread_join(t, NULL)) return 3;
    /* Hundreds of plain call sites, each the preload mode's group record. */
#define M4(x) x x x x
#define M10(x) x x x x x x x x x x
    M10(M10(M4(free(malloc(8));)))
    void *planted[kept];
    for (int i = 0; i < kept; i++) planted[i] = KESTRO_MALLOC("malloc", "malloc", 24);
    printf("planted allocs=%d frees=0 requested=%d\n", kept, kept * 24);
    printf("totals\n");
    if (kestro_report_totals(stdout, KESTRO_TOTALS_BY_TYPE) ||
        kestro_report_totals(stdout, KESTRO_TOTALS_BY_GROUP))
        return 4;
    printf("end\n");
    fflush(stdout);
    if (!strcmp(argv[1], "kill")) raise(SIGKILL);
    (void)planted;
    (void)held;
    return 0;
}
