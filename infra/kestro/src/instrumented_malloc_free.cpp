// The instrumented allocation entry points and the release path.
//
// Every block carries an alloc_header directly in front of the caller's
// bytes. After a slot's first use an allocation is one C-library call, one
// time() and up to eight atomic additions: no lookup, no lock, no string
// work. Slot binding, the KSM probe and advice live out of line below.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal.h"

int32_t ksm_unavailable = -1;
time_t last_alloc_time;

namespace {

KESTRO_COLD stats_record *bind_slot(stats_record **slot, const char *name, bool group);
KESTRO_COLD void ksm_slow(alloc_header *h, size_t size, size_t total, int advice);

// A slot is published with a release store once its record is complete, so
// a thread that finds it bound sees the record's fields.
inline stats_record *slot_load(stats_record **slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
inline void slot_store(stats_record **slot, stats_record *r) {
    __atomic_store_n(slot, r, __ATOMIC_RELEASE);
}

// Merge advice covers the whole pages from the header to the end of the
// caller's bytes (the end of the C-library block); the release withdraws
// exactly that range.
inline void ksm_advice(alloc_header *h, size_t size, size_t total, int advice) {
    if (KESTRO_LIKELY(kestro_load(ksm_unavailable) == 1)) return;
    ksm_slow(h, size, total, advice);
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

// Charges a block the C library has just delivered: h is its header, size
// the caller's bytes, total what was asked of the C library, base the
// C-library block when the header does not begin it (else 0).
__attribute__((always_inline)) inline void charge_block(alloc_header *h, uintptr_t base,
                                                        size_t size, size_t total,
                                                        KESTRO_LEAD_ARGS) {
    ksm_advice(h, size, total, MADV_MERGEABLE);
    if (KESTRO_UNLIKELY(TLS_callsite_info)) {  // one-shot tag: this allocation only
        callsite = TLS_callsite_info;
        TLS_callsite_info = 0;
    }
    h->magic = ALLOC_HEADER_MAGIC;
    h->type_rec = charge_slot(type_slot, type_name, false, size, total);
    h->group_rec = charge_slot(group_slot, group_name, true, size, total);
    h->size = size;
    h->base = base;
    kestro_store(last_alloc_time, time(nullptr));

    if (kestro_load(cs_track_st) == 2 ||
        (!kestro_load(kestro_always_on_disabled) && !kestro_load(always_on_started) &&
         always_on_auto_start()))
        cs_track_allocation(h, callsite, size);
    else
        h->cs_rec = nullptr;
    if (kestro_load(bt_track_st) == 2 && callsite == kestro_load(tracked_callsite))
        bt_track_allocation(h, callsite, size);
    else
        h->bt_rec = nullptr;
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

// Reads the header and kills its magic, so the block is no longer
// recognised and a second release charges nothing.
inline live_header retire_header(alloc_header *h) {
    live_header o;
    o.type_rec = h->type_rec;
    o.group_rec = h->group_rec;
    o.cs_rec = h->cs_rec;
    o.bt_rec = h->bt_rec;
    o.size = h->size;
    o.base = h->base;
    o.epoch = (o.cs_rec || o.bt_rec) ? h->epoch : 0;  // written only by tracking
    h->magic = ALLOC_HEADER_DEAD;
    o.overhead = o.base ? (uintptr_t)(h + 1) - o.base : kestro_header_size;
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

// The word in front of a foreign pointer lies outside that block (in the C
// library's chunk header; under a sanitizer's allocator, in a neighbouring
// block): reading it is intended.
__attribute__((no_sanitize("address", "hwaddress", "thread"))) inline uintptr_t magic_before(
    const void *ptr) {
    return ((const uintptr_t *)ptr)[-1];
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator may keep no header in front of its blocks, so the
// word before a block at the start of a page may lie in an inaccessible one:
// that word is read through the kernel, which reports a fault instead.
inline bool is_live_block(const void *ptr) {
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE), at = (uintptr_t)ptr - sizeof(uintptr_t);
    if (at / page == (uintptr_t)ptr / page) return magic_before(ptr) == ALLOC_HEADER_MAGIC;
    uintptr_t word;
    iovec local{&word, sizeof word}, remote{(void *)at, sizeof word};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof word &&
           word == ALLOC_HEADER_MAGIC;
}
#else
inline bool is_live_block(const void *ptr) { return magic_before(ptr) == ALLOC_HEADER_MAGIC; }
#endif

}  // namespace

extern "C" {

void *__kestro_malloc(KESTRO_LEAD_ARGS, size_t size) {
    size_t total;
    if (__builtin_add_overflow(size, kestro_header_size, &total)) return nullptr;
    alloc_header *h = (alloc_header *)malloc(total);
    if (KESTRO_UNLIKELY(!h)) return nullptr;
    charge_block(h, 0, size, total, callsite, type_slot, type_name, group_slot, group_name);
    return h + 1;
}

void __kestro_free(void *ptr) {
    if (KESTRO_UNLIKELY(!ptr) || !is_live_block(ptr)) {
        free(ptr);  // not ours: the C library's business
        return;
    }
    alloc_header *h = (alloc_header *)ptr - 1;
    live_header o = retire_header(h);
    ksm_advice(h, o.size, o.overhead + o.size, MADV_UNMERGEABLE);
    release_charges(o);
    free(c_block(h, o));
}

}  // extern "C"

// ---- slow paths -----------------------------------------------------------

namespace {

// Concurrent first uses may each make one; the global keeps the last.
KESTRO_COLD stats_record *one_tti_record(void) {
    stats_record *r = __atomic_load_n(&global_one_tti, __ATOMIC_ACQUIRE);
    if (r) return r;
    r = stats_record_create("OneTTI");
    if (r) __atomic_store_n(&global_one_tti, r, __ATOMIC_RELEASE);
    return r;
}

// First use of an empty slot. While always-on statistics are off, empty
// slots go to the one OneTTI record, which is in no table. Otherwise the new
// record goes into this thread's table of its kind (if the thread has one);
// a failed creation leaves the slot empty for the next allocation to retry.
// The allocation is charged to whatever record the slot holds afterwards.
stats_record *bind_slot(stats_record **slot, const char *name, bool group) {
    if (kestro_load(kestro_always_on_disabled)) {
        if (stats_record *one = one_tti_record()) slot_store(slot, one);
    }
    if (!slot_load(slot)) {
        stats_record *r = stats_record_create(name);
        if (r) {
            slot_store(slot, r);
            hash_table *t = group ? get_my_hash_table_handle() : get_my_ti_hash_table_handle();
            if (t) hash_table_insert_with_storage(t, r->name, r, &r->entry);
        }
    }
    return slot_load(slot);
}

KESTRO_COLD int32_t ksm_probe(void) {
    struct stat st;
    int32_t v = stat("/lib/systemd/system/ksm.service", &st) == 0 && (st.st_mode & 0x8000) ? 0 : 1;
    kestro_store(ksm_unavailable, v);
    return v;
}

void ksm_slow(alloc_header *h, size_t size, size_t total, int advice) {
    int32_t k = kestro_load(ksm_unavailable);
    if (k < 0) k = ksm_probe();
    if (k != 0) return;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (total < page) return;
    uintptr_t start = ((uintptr_t)h + page - 1) / page * page;
    uintptr_t end = ((uintptr_t)(h + 1) + size) / page * page;
    if (start < end) madvise((void *)start, end - start, advice);
}

}  // namespace
