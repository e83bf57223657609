// Declarations shared between the library's files. Nothing here is public:
// every name is hidden unless kestro.h exports it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "kestro/kestro.h"

#define KESTRO_HIDDEN __attribute__((visibility("hidden")))
#define KESTRO_COLD __attribute__((cold, noinline))
#define KESTRO_TLS __attribute__((tls_model("initial-exec")))
#define KESTRO_LIKELY(x) __builtin_expect(!!(x), 1)
#define KESTRO_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Size of the header in front of every block: 32 on 32-bit targets.
inline constexpr size_t kestro_header_size = sizeof(alloc_header);

// ---- atomics on plain fields -------------------------------------------
// The host reads these structs in place, so fields stay plain and are
// accessed through the builtins. "Full barrier" is seq_cst; a plain shared
// word is read and written relaxed (plain machine code, no data race).

template <class T> inline T kestro_load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T> inline void kestro_store(T &v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}
template <class T, class U> inline T kestro_add_seq_cst(T &v, U x) {
    return __atomic_add_fetch(&v, static_cast<T>(x), __ATOMIC_SEQ_CST);
}
template <class T, class U> inline T kestro_sub_seq_cst(T &v, U x) {
    return __atomic_sub_fetch(&v, static_cast<T>(x), __ATOMIC_SEQ_CST);
}
template <class T> inline T kestro_load_seq_cst(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_SEQ_CST);
}

// A 64-bit total that only its owning thread writes: relaxed where that is a
// plain store (64-bit targets); a plain store on 32-bit ones, where an atomic
// one is an exclusive-pair loop and bt_info totals may be only 4-aligned.
template <class T> inline void kestro_owner_add_u64(T &v, uint64_t x) {
#if UINTPTR_MAX > 0xffffffffu
    __atomic_store_n(&v, __atomic_load_n(&v, __ATOMIC_RELAXED) + x, __ATOMIC_RELAXED);
#else
    v += x;
#endif
}

// The next number of a counter that hands out 0..last, or -1 once they are
// gone. A counter at its limit is not advanced, so failed draws never wrap it.
inline int32_t kestro_draw(int32_t &counter, int32_t last) {
    if (kestro_load(counter) >= last) return -1;
    int32_t v = kestro_add_seq_cst(counter, 1);
    return v <= last ? v : -1;
}

// Counters are always reached through desc and counters, never directly.
inline stats_counters *kestro_counters(stats_record *r) { return r->desc->counters; }

// ---- records and tables (stats_records.cpp) ----------------------------
KESTRO_HIDDEN stats_record *stats_record_create(const char *name);

// ---- allocation path (instrumented_malloc_free.cpp) ---------------------
KESTRO_HIDDEN extern int32_t ksm_unavailable;      // -1 unprobed, 0 advise, 1 never
KESTRO_HIDDEN extern time_t last_alloc_time;
KESTRO_HIDDEN extern __thread kestro_callsite TLS_callsite_info KESTRO_TLS;

// ---- callsite tracking (callsite_tracking.cpp) --------------------------
// The allocation paths call cs_track_allocation when the block is to be
// counted (state 2, or the automatic start said so): it sets h->cs_rec (null
// when there is no room), updates the thread's high-water marks and sets
// h->epoch. Releases call cs_record_release with the header's values (taken
// before the C library may have reused the block) when cs_rec is not null;
// it tests the state, the epoch half and the pool itself.
KESTRO_HIDDEN void cs_track_allocation(alloc_header *h, kestro_callsite callsite, size_t size);
KESTRO_HIDDEN cs_info *cs_record_allocation(kestro_callsite callsite, size_t size);
KESTRO_HIDDEN void cs_record_release(cs_info *rec, uintptr_t epoch, size_t size);

// ---- backtrace tracking (backtrace_tracking.cpp) ------------------------
// Called when bt_track_st is 2 and callsite is the tracked one: sets
// h->bt_rec and h->epoch.
KESTRO_HIDDEN void bt_track_allocation(alloc_header *h, kestro_callsite callsite, size_t size);
KESTRO_HIDDEN bt_info *bt_record_allocation(kestro_callsite callsite, size_t size);
KESTRO_HIDDEN void bt_record_release(bt_info *rec, uintptr_t epoch);

// ---- tracking sections (callsite_tracking.cpp) --------------------------
// A clear frees storage that other threads may be about to use. Every use of
// tracking storage happens inside a section on the thread's own gate: a
// clear sets its state to 0, waits until every open gate has closed, and
// only then frees. Opening is a plain store and a fence, no read-modify-write;
// the state is read afterwards, with acquire.
struct alignas(64) track_gate {
    uint32_t depth;    // sections open on the owning thread
    uint32_t owned;    // held by a live thread
    track_gate *next;  // every gate made; never freed, handed on at thread exit
};
KESTRO_HIDDEN extern __thread track_gate *track_gate_mine KESTRO_TLS;
KESTRO_HIDDEN extern track_gate track_gate_shared;  // counted with RMW; for threads without a gate
KESTRO_HIDDEN track_gate *track_gate_open_slow(void);
KESTRO_HIDDEN void track_gate_wait_all(void);

inline track_gate *track_gate_open(void) {
    track_gate *g = track_gate_mine;
    if (KESTRO_UNLIKELY(!g)) return track_gate_open_slow();
    __atomic_store_n(&g->depth, kestro_load(g->depth) + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the store before any later load
    return g;
}
inline void track_gate_close(track_gate *g) {
    if (KESTRO_LIKELY(g != &track_gate_shared))
        __atomic_store_n(&g->depth, kestro_load(g->depth) - 1, __ATOMIC_RELEASE);
    else
        kestro_sub_seq_cst(g->depth, 1);
}

// ---- high-water marks (high_water.cpp) ----------------------------------
KESTRO_HIDDEN extern uint32_t always_on_started;
KESTRO_HIDDEN extern time_t always_on_clock_start;
KESTRO_HIDDEN void update_high_water(cs_info *cs);
// update_high_water in two halves: the marks (inside a section, since it
// reads the record) and, when one rose, the snapshots (outside).
KESTRO_HIDDEN bool high_water_raise(cs_info *cs);
KESTRO_HIDDEN void high_water_publish(void);
// A registration in callsite slot n: marks to 0, the slot's record published.
KESTRO_HIDDEN void high_water_register(uint32_t slot);
KESTRO_HIDDEN bool kestro_is_main_thread(void);
KESTRO_HIDDEN int format_high_water_snapshot(char *slot);
// The automatic start's chance on an allocation that tracking does not
// count: true when it started tracking and this block is to be counted.
KESTRO_HIDDEN bool always_on_auto_start(void);

// ---- stats file (stats_file.cpp) ----------------------------------------
KESTRO_HIDDEN extern uint32_t stats_file_ready;
KESTRO_HIDDEN extern char *stats_file_map;
KESTRO_HIDDEN void open_stats_file(void);

// ---- page-aware zeroing (page_zeroing.cpp) -------------------------------
struct zero_stats_group {
    uint32_t calls, bytes, released_calls, released_bytes;
};
KESTRO_HIDDEN extern zero_stats_group zero_stats[2];
KESTRO_HIDDEN void zero_region_cr(void *dst, size_t len, int group);

// Kernel thread id of the caller.
KESTRO_HIDDEN int32_t kestro_gettid(void);
