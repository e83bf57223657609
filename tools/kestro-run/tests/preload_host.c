/* A host built with kestro, run under kestro-run: it starts callsite
 * tracking itself, on a thread of its own or on the main thread, once the
 * automatic start is due (its clock, which the library reads, jumps past
 * 600 s). The start's own storage and files are the library's: whether it
 * or the automatic start begins tracking, the start returns 0, the
 * program's blocks are counted by both, and nothing of the library's is.
 * The preload mode's own blocks (the program's malloc, the loader's for a
 * thread started while tracking runs) are the host's records' business
 * only: never in its callsite pool or its threads' high-water marks.
 * Prints its pid, "start rc=.. tracked=.. others=.. marks=.." and an
 * "expect" line for fx_host_alloc. "plain" makes only plain allocations
 * past the automatic start's time and prints the tracking state. */
#include <kestro/kestro.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static time_t skew;

/* The library's clock; with a 64-bit time_t on 32-bit targets this defines
 * __time64, the name the library calls there. */
time_t time(time_t *t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec + __atomic_load_n(&skew, __ATOMIC_RELAXED);
    if (t) *t = now;
    return now;
}

enum { host_site = 0x7777, host_blocks = 5 };

__attribute__((noinline)) void *fx_host_alloc(size_t n) { return malloc(n); }

static void *fx_plain_thread(void *arg) {
    (void)arg;
    return fx_host_alloc(4096);
}

static int start_rc = -2;
static const char *start_err;

static void *start(void *arg) {
    (void)arg;
    __atomic_store_n(&skew, 601, __ATOMIC_RELAXED);
    start_rc = kestro_malloc_cs_start(&start_err);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    printf("pid=%d\n", (int)getpid()); /* first: the stats file is found even after a hang */
    fflush(stdout);
    free(fx_host_alloc(16)); /* the automatic start's clock begins */
    if (!strcmp(argv[1], "plain")) {
        /* Past the automatic start's 600 s with only the preload mode's
         * blocks: they start nothing, so no stats file appears. */
        __atomic_store_n(&skew, 601, __ATOMIC_RELAXED);
        for (int i = 0; i < host_blocks; i++) free(fx_host_alloc(100));
        printf("cs_track_st=%u\n", __atomic_load_n(&cs_track_st, __ATOMIC_RELAXED));
        return 0;
    }
    if (!strcmp(argv[1], "thread")) {
        pthread_t t;
        if (pthread_create(&t, NULL, start, NULL) || pthread_join(t, NULL)) return 3;
    } else {
        start(NULL);
    }
    static stats_record *type_slot, *group_slot;
    for (int i = 0; i < host_blocks; i++)
        __kestro_free(__kestro_malloc(host_site, &type_slot, "host", &group_slot, "host", 40));
    for (int i = 0; i < host_blocks; i++) free(fx_host_alloc(100));
    /* A thread of its own allocating plainly and keeping the block: the
     * largest block of the process, and the loader's for the thread too. */
    pthread_t t;
    void *kept = NULL;
    if (pthread_create(&t, NULL, fx_plain_thread, NULL) || pthread_join(t, &kept)) return 3;
    cs_info *pool;
    int n = kestro_malloc_cs_show(&pool);
    unsigned tracked = 0, others = 0, marks = 0;
    for (int i = 0; i < n; i++) {
        if (pool[i].callsite == host_site) tracked += pool[i].alloc_cnt;
        else others++;
    }
    /* What the stats file's snapshots take: each slot's marks' sites. */
    for (int i = 0; i < KESTRO_CS_THREADS; i++) {
        current_stats *m = kestro_stats_table[i];
        if (!m) continue;
        if (m->max_bytes_callsite && m->max_bytes_callsite != host_site) marks++;
        if (m->max_cnt_callsite && m->max_cnt_callsite != host_site) marks++;
    }
    printf("start rc=%d tracked=%u others=%u marks=%u%s%s\n", start_rc, tracked, others, marks,
           start_err ? ": " : "", start_err ? start_err : "");
    free(kept);
    printf("expect fx_host_alloc allocs=%d frees=%d live_blocks=0 live_bytes=0 requested=%d "
           "calls=%d grown=0\n",
           host_blocks + 2, host_blocks + 2, 16 + 100 * host_blocks + 4096, host_blocks + 2);
    return 0;
}
