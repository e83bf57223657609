// Fork safety. fork() copies the library's mutexes as they stand, held ones
// included, and its tracking gates with the open sections of threads that the
// child does not have. Handlers, installed by the first user of any of them,
// hold every mutex across the fork and give the child back what the vanished
// threads held.
#pragma once

#include <pthread.h>

#include "internal.h"

enum kestro_fork_phase { kestro_fork_prepare, kestro_fork_parent, kestro_fork_child };

KESTRO_HIDDEN extern uint32_t kestro_fork_handlers_state;  // 0 none, 1 installing, 2 installed
KESTRO_HIDDEN void kestro_fork_handlers_install(void);

// Before a library mutex is taken or a gate is made.
inline void kestro_fork_guard(void) {
    if (KESTRO_UNLIKELY(__atomic_load_n(&kestro_fork_handlers_state, __ATOMIC_ACQUIRE) != 2))
        kestro_fork_handlers_install();
}

// Set on a forking thread from the end of the prepare handler to the start of
// the parent's or child's: it holds every library mutex then, and a host's
// fork handler running meanwhile on it (one registered before ours) uses the
// library under them instead of waiting for itself.
KESTRO_HIDDEN extern __thread uint32_t kestro_fork_holder KESTRO_TLS;

inline void kestro_lock(pthread_mutex_t *m) {
    kestro_fork_guard();
    if (KESTRO_LIKELY(!kestro_fork_holder)) pthread_mutex_lock(m);
}
inline void kestro_unlock(pthread_mutex_t *m) {
    if (KESTRO_LIKELY(!kestro_fork_holder)) pthread_mutex_unlock(m);
}

// Stack captures in flight. A fork waits for them to end and holds new ones
// back until it is over: the unwinder may hold a lock of the loader's that
// fork() does not reset (ARM's walks the loaded objects under
// dl_iterate_phdr's lock), and a child inheriting it held hangs in its first
// capture. Nested captures (a capture hook that allocates) count once.
KESTRO_HIDDEN extern uint32_t kestro_captures;      // threads inside a capture
KESTRO_HIDDEN extern uint32_t kestro_capture_hold;  // a fork waits for them
KESTRO_HIDDEN extern __thread uint32_t kestro_capture_depth KESTRO_TLS;
KESTRO_HIDDEN void kestro_capture_held(void);

inline void kestro_capture_begin(void) {
    if (kestro_capture_depth++) return;
    __atomic_add_fetch(&kestro_captures, 1u, __ATOMIC_SEQ_CST);
    if (KESTRO_UNLIKELY(__atomic_load_n(&kestro_capture_hold, __ATOMIC_SEQ_CST)))
        kestro_capture_held();
}
inline void kestro_capture_end(void) {
    if (--kestro_capture_depth) return;
    __atomic_sub_fetch(&kestro_captures, 1u, __ATOMIC_RELEASE);
}

// Each file's part. Prepare takes the file's mutexes; parent and child give
// them back, and the child also releases what threads it lacks left held.
KESTRO_HIDDEN void cs_fork(kestro_fork_phase phase);
KESTRO_HIDDEN void bt_fork(kestro_fork_phase phase);
KESTRO_HIDDEN void intercept_fork(kestro_fork_phase phase);
KESTRO_HIDDEN void records_fork(kestro_fork_phase phase);
// The child's figures go into a file of its own: the parent's mapping is
// dropped and the snapshot schedule starts afresh.
KESTRO_HIDDEN void stats_file_fork_child(void);
KESTRO_HIDDEN void high_water_fork_child(void);

// On the forking thread in the child, before the library's child handler has
// run: a host's child handler registered before the library's is running.
KESTRO_HIDDEN bool kestro_fork_child_early(void);
// Gives the child back the gates of the threads it lacks; once per process.
KESTRO_HIDDEN void track_gates_after_fork(void);
