// thread_burst [--threads N] [--blocks N] [--pad N] [--min N] [--track-midway]:
// N threads (200) alive at once, each allocating blocks of min..512 bytes
// (min 16), then releasing them and ending; the program's resident memory
// afterwards, when it holds nothing, is what the bursts left pinned. Prints
// VmRSS before and after, and what the C library's arenas hold and have in
// use after.
//
// Built twice: plain (run as it is and under the preload mode), and with
// BURST_INSTRUMENTED through the instrumentation macros, where
// --track-midway starts callsite tracking once every thread holds all its
// blocks, so that each thread's first counted allocation (and whatever the
// library makes for it then) comes on top of its heap. --pad adds bytes to
// every block: a header's worth, to compare.
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef BURST_INSTRUMENTED
#include <kestro/instrument.h>
#define B_MALLOC(n) KESTRO_MALLOC("burst", "burst", (n))
#define B_FREE(p) KESTRO_FREE(p)
#else
#define B_MALLOC(n) malloc(n)
#define B_FREE(p) free(p)
#endif

namespace {

int threads = 200;
int blocks = 2000;
size_t pad = 0, min_size = 16;
bool track_midway = false;
pthread_barrier_t all_alive, all_hold, tracking_on;

long vm_rss_kib() {
    long kib = -1;
    if (FILE *f = fopen("/proc/self/status", "r")) {
        char line[128];
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "VmRSS:", 6)) kib = atol(line + 6);
        fclose(f);
    }
    return kib;
}

void *burst(void *arg) {
    unsigned n = (unsigned)(uintptr_t)arg * 2654435761u;
    void **held = (void **)B_MALLOC(blocks * sizeof(void *));
    pthread_barrier_wait(&all_alive);
    for (int i = 0; i < blocks; i++) {
        n = n * 1103515245u + 12345u;
        size_t size = min_size + (n >> 8) % (513 - min_size) + pad;
        held[i] = B_MALLOC(size);
        memset(held[i], 1, size);
    }
    if (track_midway) {
        pthread_barrier_wait(&all_hold);
        pthread_barrier_wait(&tracking_on);
        B_FREE(B_MALLOC(32));  // counted: the thread's first use of tracking
    }
    for (int i = 0; i < blocks; i++) B_FREE(held[i]);
    B_FREE(held);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *v = i + 1 < argc ? argv[i + 1] : "0";
        if (!strcmp(argv[i], "--threads")) threads = atoi(v), i++;
        else if (!strcmp(argv[i], "--blocks")) blocks = atoi(v), i++;
        else if (!strcmp(argv[i], "--pad")) pad = (size_t)atol(v), i++;
        else if (!strcmp(argv[i], "--min")) min_size = (size_t)atol(v), i++;
        else if (!strcmp(argv[i], "--track-midway")) track_midway = true;
        else return 2;
    }
#ifndef BURST_INSTRUMENTED
    if (track_midway) return 2;
#endif
    if (threads < 1 || blocks < 1 || min_size < 1 || min_size > 512) return 2;
    long before = vm_rss_kib();
    pthread_barrier_init(&all_alive, nullptr, (unsigned)threads);
    pthread_barrier_init(&all_hold, nullptr, (unsigned)threads + 1);
    pthread_barrier_init(&tracking_on, nullptr, (unsigned)threads + 1);
    pthread_t *tid = (pthread_t *)malloc(threads * sizeof(pthread_t));
    for (int i = 0; i < threads; i++)
        if (pthread_create(&tid[i], nullptr, burst, (void *)(uintptr_t)(i + 1)) != 0) return 1;
#ifdef BURST_INSTRUMENTED
    if (track_midway) {
        pthread_barrier_wait(&all_hold);
        const char *err = nullptr;
        if (kestro_malloc_cs_start(&err) != 0) return 1;
        pthread_barrier_wait(&tracking_on);
    }
#endif
    for (int i = 0; i < threads; i++) pthread_join(tid[i], nullptr);
    free(tid);
    long after = vm_rss_kib();
    struct mallinfo2 mi = mallinfo2();
    printf("thread_burst: %d threads, %d blocks each, VmRSS before %ld KiB, after %ld KiB; "
           "arenas %zu KiB, in use %zu KiB\n",
           threads, blocks, before, after, (mi.arena + mi.hblkhd) / 1024,
           (mi.uordblks + mi.hblkhd) / 1024);
    return 0;
}
