// The allocation steps: what every entry point does around its own C-library
// call: charge a block the C library has just delivered, recognise and retire
// a live one, release its charges. Inline, so each entry point's hot path
// stays one function; the out-of-line parts are in instrumented_malloc_free.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "errno_keeper.h"
#include "internal.h"

KESTRO_HIDDEN extern int32_t ksm_unavailable;  // -1 unprobed, 0 advise, 1 never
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
