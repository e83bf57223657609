// wrapper_threads [--threads N] [--allocs N]: N threads (8), every
// allocation and release through one wrapper pair (xmalloc, xfree), as real
// programs funnel their workers' allocations through a few sites. Each
// thread makes --allocs allocations (500000) of 16..512 bytes, keeping up to
// 64 live at a time. Prints what it did, so runs under different tools can
// be checked to have done the same work; scripts/bench times it.
//
// Built twice: plain (run as it is, under the preload mode and under
// heaptrack), and with WRAPPER_INSTRUMENTED, the wrapper's allocation one
// site of the instrumentation macros.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef WRAPPER_INSTRUMENTED
#include <kestro/instrument.h>
#endif

namespace {

int threads = 8;
long allocs = 500000;

__attribute__((noinline)) void *xmalloc(size_t n) {
#ifdef WRAPPER_INSTRUMENTED
    void *p = KESTRO_MALLOC("xmalloc", "wrapper", n);
#else
    void *p = malloc(n);
#endif
    if (!p) abort();
    return p;
}

__attribute__((noinline)) void xfree(void *p) {
#ifdef WRAPPER_INSTRUMENTED
    KESTRO_FREE(p);
#else
    free(p);
#endif
}

// A line of its own per thread: the counts are written at every allocation,
// and threads sharing a line would measure the line's traffic.
struct alignas(64) result {
    uint64_t bytes, sum;
};

void *worker(void *arg) {
    result *r = (result *)arg;
    uint32_t n = (uint32_t)(uintptr_t)r->sum * 2654435761u + 1;
    unsigned char *live[64] = {};
    r->sum = 0;
    for (long i = 0; i < allocs; i++) {
        n ^= n << 13, n ^= n >> 17, n ^= n << 5;
        unsigned slot = n & 63;
        if (live[slot]) {
            r->sum += live[slot][0];
            xfree(live[slot]);
        }
        size_t size = 16 + (n >> 8) % 497;
        live[slot] = (unsigned char *)xmalloc(size);
        live[slot][0] = (unsigned char)size;
        r->bytes += size;
    }
    for (unsigned char *p : live) {
        if (p) r->sum += p[0];
        xfree(p);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--allocs") && i + 1 < argc)
            allocs = atol(argv[++i]);
        else {
            fprintf(stderr, "usage: wrapper_threads [--threads N] [--allocs N]\n");
            return 2;
        }
    }
    if (threads < 1 || threads > 256 || allocs < 1) return 2;
    pthread_t tid[256];
    result res[256] = {};
    for (int i = 0; i < threads; i++) {
        res[i].sum = (uint64_t)i + 1;  // the thread's seed
        if (pthread_create(&tid[i], nullptr, worker, &res[i]) != 0) return 1;
    }
    uint64_t bytes = 0, sum = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(tid[i], nullptr);
        bytes += res[i].bytes;
        sum += res[i].sum;
    }
    printf("wrapper_threads: %d threads, %ld allocations each, %llu bytes, checksum %llu\n",
           threads, allocs, (unsigned long long)bytes, (unsigned long long)sum);
    return 0;
}
