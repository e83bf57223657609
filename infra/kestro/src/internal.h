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
KESTRO_HIDDEN extern int32_t ksm_unavailable;      // -1 unprobed, 0 advise, 1 never
KESTRO_HIDDEN extern time_t last_alloc_time;
KESTRO_HIDDEN extern __thread kestro_callsite TLS_callsite_info KESTRO_TLS;
// The steps every entry point shares are further down (after the tracking
// declarations they call): "allocation steps".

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

// ---- allocation steps (instrumented_malloc_free.cpp) ---------------------
// What every entry point does around its own C-library call: charge a block
// the C library has just delivered, recognise and retire a live one, release
// its charges. Inline, so each entry point's hot path stays one function.

KESTRO_HIDDEN KESTRO_COLD stats_record *bind_slot(stats_record **slot, const char *name,
                                                  bool group);
KESTRO_HIDDEN KESTRO_COLD void ksm_slow(uintptr_t at, size_t size, size_t total, int advice);

// A slot is published with a release store once its record is complete, so
// a thread that finds it bound sees the record's fields.
inline stats_record *slot_load(stats_record **slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
inline void slot_store(stats_record **slot, stats_record *r) {
    __atomic_store_n(slot, r, __ATOMIC_RELEASE);
}

// Merge advice covers the whole pages from the header (at) to the end of the
// caller's bytes (the end of the C-library block); the release withdraws
// exactly that range.
inline void ksm_advice(uintptr_t at, size_t size, size_t total, int advice) {
    if (KESTRO_LIKELY(kestro_load(ksm_unavailable) == 1)) return;
    ksm_slow(at, size, total, advice);
}

inline void charge(stats_record *r, size_t size, size_t total) {
    stats_counters *c = kestro_counters(r);
    kestro_add_seq_cst(c->alloc_count, 1);
    kestro_add_seq_cst(c->requested_bytes, size);
    kestro_add_seq_cst(c->allocated_bytes, total);
    if (size == 0) kestro_add_seq_cst(c->zero_size_count, 1);
}

inline void discharge(stats_record *r, size_t size, size_t total) {
    stats_counters *c = kestro_counters(r);
    kestro_add_seq_cst(c->free_count, 1);
    kestro_sub_seq_cst(c->allocated_bytes, total);
    kestro_sub_seq_cst(c->requested_bytes, size);
}

inline stats_record *charge_slot(stats_record **slot, const char *name, bool group, size_t size,
                                 size_t total) {
    stats_record *r = slot_load(slot);
    if (KESTRO_UNLIKELY(!r)) r = bind_slot(slot, name, group);
    if (r) charge(r, size, total);
    return r;
}

// Every thread's allocations set one global clock. Stored only when the
// second changes: a store on every allocation would keep moving the global's
// cache line between the CPUs of threads that share nothing else.
inline void set_last_alloc_time(time_t now) {
    if (kestro_load(last_alloc_time) != now) kestro_store(last_alloc_time, now);
}

// The automatic start's test, made by every allocation until the start: an
// integer comparison with the clock's start, so that the out-of-line attempt
// (with difftime, a floating-point call that took a fifth of the path on a
// 32-bit target) runs only to start the clock and once 600 seconds look past.
inline bool always_on_due(time_t now) {
    if (kestro_load(kestro_always_on_disabled) || kestro_load(always_on_started)) return false;
    time_t start = kestro_load(always_on_clock_start), passed;
    if (KESTRO_LIKELY(start != 0 && !__builtin_sub_overflow(now, start, &passed) && passed < 600))
        return false;
    errno_keeper keep;  // the start makes the stats file and the pool
    return always_on_auto_start();
}

// Everything after the merge advice: the tag, the header, the records, the
// clock and tracking. h is the header (base: the C-library block when the
// header does not begin it, else 0), size the caller's bytes, total what was
// asked of the C library.
__attribute__((always_inline)) inline void fill_header(alloc_header *h, uintptr_t base,
                                                       size_t size, size_t total,
                                                       KESTRO_LEAD_ARGS) {
    if (KESTRO_UNLIKELY(TLS_callsite_info)) {  // one-shot tag: this allocation only
        callsite = TLS_callsite_info;
        TLS_callsite_info = 0;
    }
    h->magic = ALLOC_HEADER_MAGIC;
    h->type_rec = charge_slot(type_slot, type_name, false, size, total);
    h->group_rec = charge_slot(group_slot, group_name, true, size, total);
    h->size = size;
    h->base = base;
    time_t now = time(nullptr);
    set_last_alloc_time(now);

    // A guest's block (the preload mode's) is the host's business only
    // through its records: its tracking, marks and stats file are the host's.
    bool guest = KESTRO_UNLIKELY(__kestro_guest_call != 0);
    if (!guest && (kestro_load(cs_track_st) == 2 || always_on_due(now)))
        cs_track_allocation(h, callsite, size);
    else
        h->cs_rec = nullptr;
    if (!guest && kestro_load(bt_track_st) == 2 && callsite == kestro_load(tracked_callsite))
        bt_track_allocation(h, callsite, size);
    else
        h->bt_rec = nullptr;
}

// Charges a block the C library has just delivered, with its header at h.
__attribute__((always_inline)) inline void charge_block(alloc_header *h, uintptr_t base,
                                                        size_t size, size_t total,
                                                        KESTRO_LEAD_ARGS) {
    ksm_advice((uintptr_t)h, size, total, MADV_MERGEABLE);
    fill_header(h, base, size, total, callsite, type_slot, type_name, group_slot, group_name);
}

// The header of a live block, read in full before the C library may reuse
// its storage.
struct live_header {
    stats_record *type_rec, *group_rec;
    cs_info *cs_rec;
    bt_info *bt_rec;
    size_t size;
    uintptr_t epoch, base;
    size_t overhead;  // start of the C-library block to the caller's pointer
};

inline live_header read_header(const alloc_header &h, uintptr_t user) {
    live_header o;
    o.type_rec = h.type_rec;
    o.group_rec = h.group_rec;
    o.cs_rec = h.cs_rec;
    o.bt_rec = h.bt_rec;
    o.size = h.size;
    o.base = h.base;
    o.epoch = (o.cs_rec || o.bt_rec) ? h.epoch : 0;  // written only by tracking
    o.overhead = o.base ? user - o.base : kestro_header_size;
    return o;
}

// Reads the header and kills its magic, so the block is no longer
// recognised and a second release charges nothing.
inline live_header retire_header(alloc_header *h) {
    live_header o = read_header(*h, (uintptr_t)(h + 1));
    h->magic = ALLOC_HEADER_DEAD;
    return o;
}

inline void release_charges(const live_header &o) {
    size_t total = o.overhead + o.size;
    if (o.type_rec) discharge(o.type_rec, o.size, total);
    if (o.group_rec) discharge(o.group_rec, o.size, total);
    if (o.cs_rec) cs_record_release(o.cs_rec, o.epoch, o.size);
    if (o.bt_rec) bt_record_release(o.bt_rec, o.epoch);
}

inline void *c_block(alloc_header *h, const live_header &o) {
    return o.base ? (void *)o.base : (void *)h;
}

// A header word wherever it lies: aligned blocks with alignments below a
// header word's (1 and 2; 4 on 64-bit targets) put their header at an
// address no alloc_header may be accessed at. On the targets a load of this
// type is the one load of an aligned word (x86; ARMv7 allows unaligned LDR).
typedef uintptr_t kestro_unaligned_word __attribute__((aligned(1)));

// The word in front of a foreign pointer lies outside that block (in the C
// library's chunk header; under a sanitizer's allocator, in a neighbouring
// block): reading it is intended.
__attribute__((no_sanitize("address", "hwaddress", "thread"))) inline uintptr_t magic_before(
    const void *ptr) {
    return ((const kestro_unaligned_word *)ptr)[-1];
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator may keep no header in front of its blocks, so the
// word before a block at the start of a page may lie in an inaccessible one:
// that word is read through the kernel, which reports a fault instead.
KESTRO_HIDDEN bool magic_through_kernel(const void *ptr);
inline bool is_live_block(const void *ptr) {
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE), at = (uintptr_t)ptr - sizeof(uintptr_t);
    if (at / page == (uintptr_t)ptr / page) return magic_before(ptr) == ALLOC_HEADER_MAGIC;
    return magic_through_kernel(ptr);
}
#else
inline bool is_live_block(const void *ptr) { return magic_before(ptr) == ALLOC_HEADER_MAGIC; }
#endif

// Those unaligned headers are built aside and copied in, and read back by
// copy. Every pointer from the C library, and every other block's, is
// aligned.
inline bool header_aligned(uintptr_t at) { return at % alignof(alloc_header) == 0; }
KESTRO_HIDDEN KESTRO_COLD void charge_block_unaligned(uintptr_t at, uintptr_t base, size_t size,
                                                      size_t total, KESTRO_LEAD_ARGS);
KESTRO_HIDDEN KESTRO_COLD live_header retire_header_unaligned(const void *ptr);
// Makes a retired header live again (a resize the C library refused).
inline void revive_header(void *ptr) {
    ((kestro_unaligned_word *)ptr)[-1] = ALLOC_HEADER_MAGIC;
}
