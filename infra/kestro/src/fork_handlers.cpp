// The fork handlers: every library mutex is held across a fork, so the child
// never inherits one locked by a thread it does not have. No library mutex
// is ever held while another is taken, so taking them all in one order here
// cannot deadlock with the library's own use of them.
#include <pthread.h>

#include "fork_handlers.h"

uint32_t kestro_fork_handlers_state;

static void fork_prepare(void) {
    cs_fork(kestro_fork_prepare);
    bt_fork(kestro_fork_prepare);
    intercept_fork(kestro_fork_prepare);
    records_fork(kestro_fork_prepare);
}

static void fork_parent(void) {
    records_fork(kestro_fork_parent);
    intercept_fork(kestro_fork_parent);
    bt_fork(kestro_fork_parent);
    cs_fork(kestro_fork_parent);
}

static void fork_child(void) {
    stats_file_fork_child();
    high_water_fork_child();
    records_fork(kestro_fork_child);
    intercept_fork(kestro_fork_child);
    bt_fork(kestro_fork_child);
    cs_fork(kestro_fork_child);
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
