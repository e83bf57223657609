// The timeline's samples, taken by whichever allocating thread first finds
// the interval passed. They live in the shared mapping, where kestro-run
// reads them however the program ends; when the timeline is full, every
// other sample is dropped and the interval doubles, so a run of any length
// keeps a bounded timeline at an even spacing. A sample
// holds the totals at the moment it carries: in a stretch without
// allocation calls nothing is sampled, and nothing changed.
#include <pthread.h>
#include <time.h>

#include "preload.h"
#include "sampler.h"

__thread int sampler_left KESTRO_PRELOAD_TLS;

namespace {

__thread int stride KESTRO_PRELOAD_TLS;
__thread uint64_t last_look KESTRO_PRELOAD_TLS;
constexpr int max_stride = 64;

constexpr unsigned capacity = KESTRO_TIMELINE_CAPACITY;
preload_timeline *timeline;
// The samples taken, with `taking` held: kept here, so that a count written
// in the mapping never says where the next sample goes.
unsigned taken;
unsigned active, taking;
uint64_t start_ns, due_ns;

uint64_t now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// With `taking` held.
void take() {
    preload_timeline *t = timeline;
    unsigned count = taken, interval = t->interval_ms;
    if (count >= capacity) {
        // The reader meanwhile sees half as many, then the new spacing.
        __atomic_store_n(&t->count, capacity / 2, __ATOMIC_RELEASE);
        for (unsigned i = 0; i < capacity / 2; i++) t->samples[i] = t->samples[2 * i];
        count = capacity / 2;
        interval *= 2;
        __atomic_store_n(&t->interval_ms, interval, __ATOMIC_RELAXED);
    }
    preload_sample &s = t->samples[count];
    uint64_t now = now_ns(CLOCK_MONOTONIC);
    s.ms = (now - start_ns) / 1000000u;
    live_totals(&s.bytes, &s.blocks);
    __atomic_store_n(&due_ns, now + (uint64_t)interval * 1000000u, __ATOMIC_RELAXED);
    taken = count + 1;
    __atomic_store_n(&t->count, count + 1, __ATOMIC_RELEASE);
}

// False if another thread is taking one (or this thread, interrupted by a
// handler that allocates). Only the last sample is taken once stopped.
bool try_take(bool last) {
    if (__atomic_exchange_n(&taking, 1, __ATOMIC_ACQUIRE)) return false;
    if (last || __atomic_load_n(&active, __ATOMIC_ACQUIRE)) take();
    __atomic_store_n(&taking, 0, __ATOMIC_RELEASE);
    return true;
}

// A forked child reports nothing: its calls sample nothing either.
void child_stops() { __atomic_store_n(&active, 0, __ATOMIC_RELAXED); }

}  // namespace

void sampler_due() {
    if (!__atomic_load_n(&active, __ATOMIC_ACQUIRE)) {
        sampler_left = max_stride;
        return;
    }
    uint64_t now = now_ns(CLOCK_MONOTONIC);
    // Dense calls: the clock is read more seldom; sparse ones: every call.
    uint64_t quick = (uint64_t)__atomic_load_n(&timeline->interval_ms, __ATOMIC_RELAXED) * (1000000u / 16);
    stride = now - last_look < quick ? (stride < max_stride / 2 ? stride * 2 + 1 : max_stride) : 1;
    last_look = now;
    sampler_left = stride;
    if (now < __atomic_load_n(&due_ns, __ATOMIC_RELAXED)) return;
    try_take(false);
}

void sampler_start(unsigned interval_ms) {
    preload_shared *h = shared_header();
    preload_timeline *t = h ? (preload_timeline *)shared_take(sizeof *t, 64) : nullptr;
    if (!t) return;
    t->capacity = capacity;
    t->interval_ms = interval_ms ? interval_ms : 100;
    timeline = t;
    __atomic_store_n(&h->timeline, shared_offset(t), __ATOMIC_RELEASE);
    start_ns = now_ns(CLOCK_MONOTONIC);
    try_take(true);
    pthread_atfork(nullptr, nullptr, child_stops);
    __atomic_store_n(&active, 1, __ATOMIC_RELEASE);
}

void sampler_stop() {
    if (!timeline) return;
    __atomic_store_n(&active, 0, __ATOMIC_SEQ_CST);
    // A thread may be in a sample: wait for it, a bounded while.
    for (int i = 0; i < 2000; i++) {
        if (try_take(true)) return;
        struct timespec ts = {0, 100000};
        nanosleep(&ts, nullptr);
    }
}
