// The sampled mode's countdown and the threads' tallies (countdown.h).
// kestro-run asks through the environment:
//   KESTRO_SAMPLE_BYTES  the mean distance in bytes between sampled
//                        allocations; unset or 0: the exact mode
//   KESTRO_SAMPLE_SEED   for tests only: the process's seed, so that a run
//                        draws the same as another of that seed
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "countdown.h"

uint64_t preload_sample_mean;
__thread uint64_t countdown_left KESTRO_PRELOAD_TLS;
__thread preload_tally *tally_mine KESTRO_PRELOAD_TLS;

namespace {

// A thread's generator (in its tally), 0 until seeded: from the process's
// seed and the thread's number in the process.
uint64_t process_seed;
unsigned threads_seeded;
// Threads whose tally found no room in the mapping count here, unread (not
// thread-local: the program's static TLS room is not ours to take).
preload_tally tally_unshared;

uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A distance of the exponential distribution of the mean, at least 1.
uint64_t draw(preload_tally *t) {
    uint64_t x = t->rng;
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    t->rng = x;
    uint64_t r = x * 0x2545f4914f6cdd1dull;
    double u = (double)((r >> 11) + 1) * (1.0 / 9007199254740992.0);  // (0, 1]
    double d = -log(u) * (double)__atomic_load_n(&preload_sample_mean, __ATOMIC_RELAXED);
    return d < 1 ? 1 : d > 1e18 ? (uint64_t)1e18 : (uint64_t)d + 1;
}

// A forked child draws its own, from the next allocation on.
void child_reseeds() {
    process_seed = mix(process_seed ^ (uint64_t)getpid());
    if (tally_mine) tally_mine->rng = 0;
    countdown_left = 0;
}

}  // namespace

bool countdown_reached(uint64_t size) {
    preload_tally *t = tally();
    if (__builtin_expect(t->rng == 0, 0)) {
        unsigned n = __atomic_fetch_add(&threads_seeded, 1, __ATOMIC_RELAXED);
        uint64_t s = mix(__atomic_load_n(&process_seed, __ATOMIC_RELAXED) + mix(n));
        t->rng = s ? s : 1;
        uint64_t left = draw(t);
        if (size < left) {
            countdown_left = left - size;
            return false;
        }
    }
    countdown_left = draw(t);
    return true;
}

preload_tally *tally_first() {
    preload_tally *t = (preload_tally *)shared_take(sizeof(preload_tally), 64);
    preload_shared *h = shared_header();
    if (!t || !h) {
        if (h) __atomic_fetch_add(&h->tallies_lost, 1, __ATOMIC_RELAXED);
        tally_mine = &tally_unshared;
        return &tally_unshared;
    }
    uint64_t head = __atomic_load_n(&h->tallies, __ATOMIC_RELAXED);
    do __atomic_store_n(&t->next, head, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&h->tallies, &head, shared_offset(t), true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
    tally_mine = t;
    return t;
}

namespace {
inline void max_into(kestro_u64 &peak, uint64_t v) {
    uint64_t p = __atomic_load_n(&peak, __ATOMIC_RELAXED);
    while ((int64_t)v > (int64_t)p &&
           !__atomic_compare_exchange_n(&peak, &p, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}
}  // namespace

void tally_fold(preload_tally *t) {
    preload_process *p = preload_totals;
    if (!p) return;
    uint64_t b = __atomic_add_fetch(&p->live_bytes, (uint64_t)t->unfolded_bytes, __ATOMIC_RELAXED);
    uint64_t n = __atomic_add_fetch(&p->live_blocks, (uint64_t)t->unfolded_blocks, __ATOMIC_RELAXED);
    t->unfolded_bytes = t->unfolded_blocks = 0;
    max_into(p->peak_bytes, b);
    max_into(p->peak_blocks, n);
}

void sampling_early(preload_shared *h) {
    const char *m = getenv("KESTRO_SAMPLE_BYTES");
    uint64_t mean = m && *m ? strtoull(m, nullptr, 10) : 0;
    if (!mean) return;
    const char *s = getenv("KESTRO_SAMPLE_SEED");
    if (s && *s) {
        process_seed = mix(strtoull(s, nullptr, 10));
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        process_seed = mix(((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 16));
    }
    pthread_atfork(nullptr, nullptr, child_reseeds);
    h->sample_mean = mean;
    __atomic_store_n(&preload_sample_mean, mean, __ATOMIC_RELEASE);
}
