// An allocation workload for comparing accounting tools: several threads
// with a mix of sizes and lifetimes like a long-running service's, where
// part of what one thread allocates is released by another.
//
// Each thread draws its steps from its own seeded generator, so every run
// makes the same allocations of the same sizes in the same order per
// thread; only which of two threads frees a handed-over block first is up
// to the scheduler. The program prints what it did and a checksum of the
// bytes it read back, so runs under different tools can be checked to have
// done the same work.
//
// Built twice: plain (the C library's functions, for running under the
// preload mode, memusage or heaptrack), and with WORKLOAD_INSTRUMENTED, every
// call site through the instrumentation macros.
//
//   workload [--threads N] [--steps N] [--seed N]
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef WORKLOAD_INSTRUMENTED
#include <kestro/instrument.h>
#define W_MALLOC(type, n) KESTRO_MALLOC(type, "workload", (n))
#define W_CALLOC(type, n, m) KESTRO_CALLOC(type, "workload", (n), (m))
#define W_REALLOC(type, p, n) KESTRO_REALLOC(type, "workload", (p), (n))
#define W_FREE(p) KESTRO_FREE(p)
#else
#define W_MALLOC(type, n) malloc(n)
#define W_CALLOC(type, n, m) calloc((n), (m))
#define W_REALLOC(type, p, n) realloc((p), (n))
#define W_FREE(p) free(p)
#endif

namespace {

int n_threads = 4;
long n_steps = 300000;  // per thread
uint64_t seed = 1;

struct rng {
    uint64_t s;
    uint32_t next() {  // xorshift64*
        s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
        return (uint32_t)((s * 0x2545f4914f6cdd1dull) >> 32);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    // Sizes skewed towards the low end of [lo, hi), as real ones are.
    size_t skewed(size_t lo, size_t hi) {
        uint32_t a = below((uint32_t)(hi - lo)), b = below((uint32_t)(hi - lo));
        return lo + (a < b ? a : b);
    }
};

// A block that carries its size and a fill byte, so that whoever frees it
// can check and sum what it reads.
struct block {
    uint32_t size;
    uint8_t fill;
};

inline void *fill(void *p, size_t size, uint8_t c) {
    if (!p) {
        fprintf(stderr, "workload: out of memory\n");
        abort();
    }
    block *b = (block *)p;
    b->size = (uint32_t)size;
    b->fill = c;
    // Written the way programs write their buffers: small ones whole, large
    // ones a page at a time as they fill.
    if (size <= 4096) {
        memset((char *)p + sizeof(block), c, size - sizeof(block));
    } else {
        memset((char *)p + sizeof(block), c, 4096 - sizeof(block));
        for (size_t off = 4096; off < size; off += 4096) ((char *)p)[off] = (char)c;
        ((char *)p)[size - 1] = (char)c;
    }
    return p;
}

inline uint64_t read_back(const void *p) {
    const block *b = (const block *)p;
    const unsigned char *c = (const unsigned char *)p;
    return b->size + b->fill + c[sizeof(block)] + c[b->size - 1];
}

// Blocks handed to the next thread, in batches, through a locked list,
// made big enough for everything a thread can send so that how far the
// receiver lags never changes what is allocated.
struct inbox {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    void **items = nullptr;
    size_t n = 0;
};

struct thread_state {
    int index;
    rng r;
    uint64_t allocations = 0, bytes = 0, checksum = 0;
    void *ring[16] = {};         // short-lived: freed a few steps later
    void *pool[2048] = {};       // medium-lived: replaced at random
    void *kept[256] = {};        // long-lived: until the end
    void *large[4] = {};         // large buffers, short-lived
    void *outgoing[32] = {};     // the next batch for the next thread
    size_t n_outgoing = 0;
};

inbox *inboxes;
pthread_barrier_t done_barrier;

void release(thread_state &t, void *p) {
    if (!p) return;
    t.checksum += read_back(p);
    W_FREE(p);
}

void counted(thread_state &t, size_t size) { t.allocations++, t.bytes += size; }

void post(thread_state &t) {
    inbox &to = inboxes[(t.index + 1) % n_threads];
    pthread_mutex_lock(&to.lock);
    memcpy(to.items + to.n, t.outgoing, t.n_outgoing * sizeof(void *));
    to.n += t.n_outgoing;
    pthread_mutex_unlock(&to.lock);
    t.n_outgoing = 0;
}

void drain(thread_state &t) {
    inbox &mine = inboxes[t.index];
    void *batch[512];
    for (;;) {
        size_t n = 0;
        pthread_mutex_lock(&mine.lock);
        while (n < 512 && mine.n) batch[n++] = mine.items[--mine.n];
        pthread_mutex_unlock(&mine.lock);
        if (!n) return;
        for (size_t i = 0; i < n; i++) release(t, batch[i]);
    }
}

void step(thread_state &t) {
    uint32_t kind = t.r.below(100);
    uint8_t c = (uint8_t)t.r.next();
    if (kind < 50) {  // a small message, gone in a few steps
        size_t n = t.r.skewed(sizeof(block) + 8, 256);
        void *&slot = t.ring[t.r.below(16)];
        release(t, slot);
        slot = fill(W_MALLOC("message", n), n, c);
        counted(t, n);
    } else if (kind < 70) {  // an object that lives a while
        size_t n = t.r.skewed(32, 2048);
        void *&slot = t.pool[t.r.below(2048)];
        release(t, slot);
        if (kind < 55) {
            slot = W_CALLOC("record", 1, n);
        } else {
            slot = W_MALLOC("object", n);
        }
        fill(slot, n, c);
        counted(t, n);
    } else if (kind < 80) {  // a buffer that grows
        void *&slot = t.pool[t.r.below(2048)];
        size_t old = slot ? ((block *)slot)->size : 0;
        size_t n = old ? old + old / 2 : 64;
        if (n > 65536) n = t.r.skewed(64, 512);
        if (old) t.checksum += read_back(slot);
        slot = fill(W_REALLOC("buffer", slot, n), n, c);
        counted(t, n);
    } else if (kind < 90) {  // a message for the next thread
        size_t n = t.r.skewed(64, 4096);
        t.outgoing[t.n_outgoing++] = fill(W_MALLOC("handoff", n), n, c);
        counted(t, n);
        if (t.n_outgoing == 32) post(t);
    } else if (kind < 97) {  // a copied string, short-lived
        size_t n = t.r.skewed(sizeof(block) + 8, 128);
        void *&slot = t.ring[t.r.below(16)];
        release(t, slot);
        slot = fill(W_MALLOC("string", n), n, c);
        counted(t, n);
    } else if (kind < 99) {  // a large buffer
        size_t n = t.r.skewed(16384, 262144);
        void *&slot = t.large[t.r.below(4)];
        release(t, slot);
        slot = fill(W_MALLOC("large", n), n, c);
        counted(t, n);
    } else {  // state kept for good
        size_t n = t.r.skewed(64, 8192);
        void *&slot = t.kept[t.r.below(256)];
        release(t, slot);
        slot = fill(W_MALLOC("state", n), n, c);
        counted(t, n);
    }
}

void *thread_main(void *arg) {
    thread_state &t = *(thread_state *)arg;
    for (long i = 0; i < n_steps; i++) {
        step(t);
        if ((i & 255) == 255) drain(t);
    }
    if (t.n_outgoing) post(t);
    pthread_barrier_wait(&done_barrier);
    drain(t);
    for (void *&p : t.ring) release(t, p), p = nullptr;
    for (void *&p : t.pool) release(t, p), p = nullptr;
    for (void *&p : t.kept) release(t, p), p = nullptr;
    for (void *&p : t.large) release(t, p), p = nullptr;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            n_threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--steps") && i + 1 < argc)
            n_steps = atol(argv[++i]);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = strtoull(argv[++i], nullptr, 10);
        else {
            fprintf(stderr, "usage: workload [--threads N] [--steps N] [--seed N]\n");
            return 2;
        }
    }
    if (n_threads < 1 || n_threads > 64 || n_steps < 0) return 2;
    inboxes = new inbox[n_threads];
    thread_state *states = new thread_state[n_threads];
    pthread_t *tids = new pthread_t[n_threads];
    pthread_barrier_init(&done_barrier, nullptr, (unsigned)n_threads);
    for (int i = 0; i < n_threads; i++) {
        inboxes[i].items = (void **)W_MALLOC("inbox", (size_t)(n_steps + 1) * sizeof(void *));
        if (!inboxes[i].items) abort();
    }
    for (int i = 0; i < n_threads; i++) {
        states[i].index = i;
        states[i].r.s = (seed * 0x9e3779b97f4a7c15ull) ^ (0xd1b54a32d192ed03ull * (uint64_t)(i + 1));
        if (!states[i].r.s) states[i].r.s = 1;
        pthread_create(&tids[i], nullptr, thread_main, &states[i]);
    }
    uint64_t allocations = 0, bytes = 0, checksum = 0;
    for (int i = 0; i < n_threads; i++) {
        pthread_join(tids[i], nullptr);
        allocations += states[i].allocations, bytes += states[i].bytes;
        checksum += states[i].checksum;
    }
    printf("workload: threads %d, steps %ld, allocations %llu, bytes %llu, checksum %llu\n",
           n_threads, n_steps, (unsigned long long)allocations, (unsigned long long)bytes,
           (unsigned long long)checksum);
    for (int i = 0; i < n_threads; i++) W_FREE(inboxes[i].items);
    delete[] tids;
    delete[] states;
    delete[] inboxes;
    return 0;
}
