// The fork handlers: every library mutex is held across a fork, so the child
// never inherits one locked by a thread it does not have, and no stack
// capture is under way in another thread when the fork happens. No library mutex
// is ever held while another is taken, so taking them all in one order here
// cannot deadlock with the library's own use of them.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "fork_handlers.h"

uint32_t kestro_fork_handlers_state;
uint32_t kestro_captures;
uint32_t kestro_capture_hold;
__thread uint32_t kestro_capture_depth KESTRO_TLS;
__thread uint32_t kestro_fork_holder KESTRO_TLS;

// Held by a forking thread from the wait for captures until the fork is over.
static pthread_mutex_t capture_fork_lock = PTHREAD_MUTEX_INITIALIZER;

// A capture that began while a fork waits steps back out of the count and
// waits for the fork to be over; the forking thread's own (a fork handler
// that allocates) goes on, counted, as the fork waits for nothing after.
KESTRO_COLD void kestro_capture_held(void) {
    if (kestro_fork_holder) return;
    do {
        __atomic_sub_fetch(&kestro_captures, 1u, __ATOMIC_SEQ_CST);
        pthread_mutex_lock(&capture_fork_lock);
        pthread_mutex_unlock(&capture_fork_lock);
        __atomic_add_fetch(&kestro_captures, 1u, __ATOMIC_SEQ_CST);
    } while (__atomic_load_n(&kestro_capture_hold, __ATOMIC_SEQ_CST));
}

// Every capture that began before the hold ends by itself: a capture waits
// for nothing of the library's. The forking thread's own capture, if its
// hook forks, is not waited for.
static void captures_drain(void) {
    pthread_mutex_lock(&capture_fork_lock);
    __atomic_store_n(&kestro_capture_hold, 1u, __ATOMIC_SEQ_CST);
    const uint32_t mine = kestro_capture_depth ? 1u : 0u;
    for (unsigned spins = 0; __atomic_load_n(&kestro_captures, __ATOMIC_SEQ_CST) != mine; ++spins) {
        if (spins < 64) {
            sched_yield();
        } else {
            struct timespec pause = {0, 100000};
            nanosleep(&pause, nullptr);
        }
    }
}

static void captures_resume(bool child) {
    // The child has none of the threads that were counted.
    if (child) __atomic_store_n(&kestro_captures, kestro_capture_depth ? 1u : 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&kestro_capture_hold, 0u, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&capture_fork_lock);
}

// The process that forks, as the prepare handler saw it.
static pid_t fork_pid;

bool kestro_fork_child_early(void) { return kestro_fork_holder && getpid() != fork_pid; }

static void fork_prepare(void) {
    captures_drain();
    fork_pid = getpid();
    cs_fork(kestro_fork_prepare);
    bt_fork(kestro_fork_prepare);
    intercept_fork(kestro_fork_prepare);
    records_fork(kestro_fork_prepare);
    kestro_fork_holder = 1;
}

// Neither runs unless this thread's prepare did: handlers installed by a
// fork handler's allocation during the fork hold nothing yet.
static void fork_parent(void) {
    if (!kestro_fork_holder) return;
    kestro_fork_holder = 0;
    records_fork(kestro_fork_parent);
    intercept_fork(kestro_fork_parent);
    bt_fork(kestro_fork_parent);
    cs_fork(kestro_fork_parent);
    captures_resume(false);
}

static void fork_child(void) {
    if (!kestro_fork_holder) return;
    kestro_fork_holder = 0;
    stats_file_fork_child();
    records_fork(kestro_fork_child);
    intercept_fork(kestro_fork_child);
    bt_fork(kestro_fork_child);
    cs_fork(kestro_fork_child);
    captures_resume(true);
}

// One thread installs; others go on meanwhile. A failed registration (no
// memory) is tried again by the next user.
KESTRO_COLD void kestro_fork_handlers_install(void) {
    uint32_t none = 0;
    if (!__atomic_compare_exchange_n(&kestro_fork_handlers_state, &none, 1u, false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    uint32_t done = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0 ? 2u : 0u;
    __atomic_store_n(&kestro_fork_handlers_state, done, __ATOMIC_RELEASE);
}
