// Declarations shared between the library's files. Nothing here is public:
// every name is hidden unless kestro.h exports it.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "errno_keeper.h"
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

// The owning thread's own read of such a total: plain where its stores are
// (an atomic 64-bit load on i686 goes through the x87 unit and stalls on
// the two 32-bit stores just made).
template <class T> inline uint64_t kestro_owner_load_u64(const T &v) {
#if UINTPTR_MAX > 0xffffffffu
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
#else
    return v;
#endif
}

// The next number of a counter that hands out 0..last, or -1 once they are
// gone. Advanced only by an exchange from below the limit: threads racing
// for the last numbers cannot carry it past, and a host reading counter + 1
// entries never reads beyond them.
inline int32_t kestro_draw(int32_t &counter, int32_t last) {
    int32_t v = kestro_load(counter);
    do {
        if (v >= last) return -1;
    } while (!__atomic_compare_exchange_n(&counter, &v, v + 1, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return v + 1;
}

// A size that cannot fit with its header or overhead: refused as the C
// library refuses a request it cannot satisfy.
KESTRO_COLD inline void *no_memory(void) {
    errno = ENOMEM;
    return nullptr;
}

// Counters are always reached through desc and counters, never directly.
inline stats_counters *kestro_counters(stats_record *r) { return r->desc->counters; }

// ---- records and tables (stats_records.cpp) ----------------------------
KESTRO_HIDDEN stats_record *stats_record_create(const char *name);

// ---- allocation path (instrumented_malloc_free.cpp) ---------------------
KESTRO_HIDDEN extern time_t last_alloc_time;
KESTRO_HIDDEN extern __thread kestro_callsite TLS_callsite_info KESTRO_TLS;
// The steps every entry point shares are in alloc_steps.h.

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
// A tracked allocation's high-water step in two halves: the marks (inside a
// section, since it reads the record) and, when one rose, the snapshots
// (outside, high_water_publish). A record seldom passes the thread's marks,
// so the test is inline and the rise not.
KESTRO_HIDDEN extern __thread current_stats hw_mine KESTRO_TLS;
KESTRO_HIDDEN bool high_water_take_rise(cs_info *cs, uint64_t bytes, uint32_t cnt);
inline bool high_water_raise(cs_info *cs) {
    if (!cs) return false;
    uint64_t bytes = kestro_owner_load_u64(cs->alloc_bytes) - kestro_load(cs->free_bytes);
    uint32_t cnt = kestro_load(cs->alloc_cnt) - kestro_load(cs->free_cnt);
    if (KESTRO_LIKELY(bytes <= hw_mine.max_bytes && cnt <= hw_mine.max_cnt)) return false;
    return high_water_take_rise(cs, bytes, cnt);
}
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
KESTRO_HIDDEN void open_stats_file(void);  // tries at once
// A mark's rise while the file is not ready: tries at most once a second.
KESTRO_HIDDEN void open_stats_file_on_rise(void);
// Before a snapshot write: whether the mapped file can still take it.
KESTRO_HIDDEN bool stats_file_intact(time_t now);
// Before any write: a mapping inherited from the parent is dropped.
KESTRO_HIDDEN void stats_file_drop_inherited(void);

// ---- page-aware zeroing (page_zeroing.cpp) -------------------------------
struct zero_stats_group {
    uint32_t calls, bytes, released_calls, released_bytes;
};
KESTRO_HIDDEN extern zero_stats_group zero_stats[2];
KESTRO_HIDDEN void zero_region_cr(void *dst, size_t len, int group);

// Kernel thread id of the caller.
KESTRO_HIDDEN int32_t kestro_gettid(void);
