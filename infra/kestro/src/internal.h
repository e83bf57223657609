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

// ---- high-water marks (high_water.cpp) ----------------------------------
KESTRO_HIDDEN extern uint32_t always_on_started;
KESTRO_HIDDEN extern time_t always_on_clock_start;
KESTRO_HIDDEN void update_high_water(cs_info *cs);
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
