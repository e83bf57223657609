// The timeline thread. Its samples live in a mapping of their own; when it
// is full, every other sample is dropped and the interval doubles, so a run
// of any length keeps a bounded timeline at an even spacing. The thread
// blocks every signal, so the program's signals go to the program's
// threads.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include "preload.h"
#include "sampler.h"

namespace {

constexpr unsigned capacity = 4096;
preload_sample *samples;
unsigned count, interval, stopped, taking;
uint64_t start_ns;

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void take() {
    if (count == capacity) {
        for (unsigned i = 0; i < capacity / 2; i++) samples[i] = samples[2 * i];
        count = capacity / 2;
        interval *= 2;
    }
    preload_sample &s = samples[count];
    s.ms = (now_ns() - start_ns) / 1000000u;
    live_totals(&s.bytes, &s.blocks);
    __atomic_store_n(&count, count + 1, __ATOMIC_RELEASE);
}

void *sampler_main(void *) {
    preload_busy = 1;  // anything the C library does for this thread is its own
    uint64_t next = start_ns;
    for (;;) {
        next += (uint64_t)interval * 1000000u;
        uint64_t now = now_ns();
        if (next > now) {
            struct timespec ts = {(time_t)((next - now) / 1000000000u),
                                  (long)((next - now) % 1000000000u)};
            nanosleep(&ts, nullptr);
        }
        __atomic_store_n(&taking, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&stopped, __ATOMIC_SEQ_CST)) break;
        take();
        __atomic_store_n(&taking, 0, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&taking, 0, __ATOMIC_RELEASE);
    return nullptr;
}

}  // namespace

void sampler_start(unsigned interval_ms) {
    interval = interval_ms ? interval_ms : 100;
    void *m = mmap(nullptr, capacity * sizeof(preload_sample), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    samples = (preload_sample *)m;
    start_ns = now_ns();
    take();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t tid;
    if (pthread_create(&tid, &attr, sampler_main, nullptr) != 0) stopped = 1;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void sampler_stop() {
    if (!samples) return;
    __atomic_store_n(&stopped, 1, __ATOMIC_SEQ_CST);
    // The thread is at most in one sample: wait for it, a bounded while.
    for (int i = 0; i < 2000 && __atomic_load_n(&taking, __ATOMIC_SEQ_CST); i++) {
        struct timespec ts = {0, 100000};
        nanosleep(&ts, nullptr);
    }
    if (!__atomic_load_n(&taking, __ATOMIC_SEQ_CST)) take();
}

const preload_sample *sampler_samples(unsigned *n, unsigned *interval_ms) {
    *n = samples ? __atomic_load_n(&count, __ATOMIC_ACQUIRE) : 0;
    *interval_ms = interval;
    return samples;
}
