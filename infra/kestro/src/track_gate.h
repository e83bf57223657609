// Tracking sections: the gates that keep late users of tracking storage
// away from what a clear frees. The inline parts are the hot paths'; the
// rest is in track_gate.cpp.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "internal.h"

// A clear frees storage that other threads may be about to use. Every use of
// tracking storage happens inside a section on the thread's own gate: a
// clear sets its state to 0, waits until every open gate has closed, and
// only then frees. Opening is a plain store, no read-modify-write; the state
// is read afterwards, with acquire.
//
// The store must be seen before that load. Where the kernel offers
// membarrier, the clear forces that order on every running thread and the
// section needs only a compiler barrier; elsewhere (refused, or TSan, which
// does not know that barrier) each opening keeps its own full fence.
struct alignas(64) track_gate {
    uint32_t depth;    // sections open on the owning thread
    uint32_t owned;    // held by a live thread
    track_gate *next;  // every gate made; never freed, handed on at thread exit
};
enum : uint32_t { gate_order_unknown, gate_order_membarrier, gate_order_fence };
KESTRO_HIDDEN extern uint32_t track_gate_order;
KESTRO_HIDDEN extern __thread track_gate *track_gate_mine KESTRO_TLS;
KESTRO_HIDDEN extern track_gate track_gate_shared;  // counted with RMW; for threads without a gate
KESTRO_HIDDEN track_gate *track_gate_open_slow(void);
// After the state store: true once no section that may have seen the old
// state is still open; false when that cannot be known, and the storage
// must then be handed to track_gate_keep instead of being freed.
KESTRO_HIDDEN bool track_gate_wait_all(void);
KESTRO_HIDDEN void track_gate_keep(void *storage);
inline void track_gate_release(void *storage, bool unused) {
    if (KESTRO_LIKELY(unused)) free(storage);
    else track_gate_keep(storage);
}
// A thread's bucket array is a mapping of its own: taken from the C library
// on the thread's first tracked allocation, it would sit on top of that
// thread's arena and keep the arena's whole heap resident after the
// thread's blocks are gone. Zero-filled; null when refused.
KESTRO_HIDDEN void *track_buckets_make(size_t bytes);
KESTRO_HIDDEN void track_buckets_release(void *buckets, size_t bytes, bool unused);

inline bool track_gate_barrier_free(void) {
    return KESTRO_LIKELY(kestro_load(track_gate_order) == gate_order_membarrier);
}
inline track_gate *track_gate_open(void) {
    track_gate *g = track_gate_mine;
    if (KESTRO_UNLIKELY(!g)) return track_gate_open_slow();
    __atomic_store_n(&g->depth, kestro_load(g->depth) + 1, __ATOMIC_RELAXED);
    if (track_gate_barrier_free())
        __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the clear orders it on this thread
    else
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the store before any later load
    return g;
}
inline void track_gate_close(track_gate *g) {
    if (KESTRO_UNLIKELY(g == &track_gate_shared)) {
        kestro_sub_seq_cst(g->depth, 1);
    } else if (track_gate_barrier_free()) {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the clear's second barrier completes the section
        __atomic_store_n(&g->depth, kestro_load(g->depth) - 1, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&g->depth, kestro_load(g->depth) - 1, __ATOMIC_RELEASE);
    }
}
