// The instrumented allocation entry points and the release path: malloc and
// free.
//
// Every block carries an alloc_header directly in front of the caller's
// bytes. After a slot's first use an allocation is one C-library call, one
// time() and up to eight atomic additions: no lookup, no lock, no string
// work. The steps the entry points share are in internal.h; slot binding,
// the KSM probe and advice, and headers at unaligned addresses live out of
// line below.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "internal.h"

int32_t ksm_unavailable = -1;
time_t last_alloc_time;

namespace {

KESTRO_COLD void free_unaligned(void *ptr);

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
    if (KESTRO_UNLIKELY(!header_aligned((uintptr_t)ptr))) return free_unaligned(ptr);
    alloc_header *h = (alloc_header *)ptr - 1;
    live_header o = retire_header(h);
    ksm_advice((uintptr_t)h, o.size, o.overhead + o.size, MADV_UNMERGEABLE);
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

KESTRO_COLD int32_t ksm_probe(void) {
    struct stat st;
    int32_t v = stat("/lib/systemd/system/ksm.service", &st) == 0 && (st.st_mode & 0x8000) ? 0 : 1;
    kestro_store(ksm_unavailable, v);
    return v;
}

// A live block of the library's with a low alignment (its header is not
// where an alloc_header may be accessed).
void free_unaligned(void *ptr) {
    live_header o = retire_header_unaligned(ptr);
    uintptr_t at = (uintptr_t)ptr - kestro_header_size;
    ksm_advice(at, o.size, o.overhead + o.size, MADV_UNMERGEABLE);
    release_charges(o);
    free((void *)o.base);  // never the header: only aligned blocks get here
}

}  // namespace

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

void ksm_slow(uintptr_t at, size_t size, size_t total, int advice) {
    int32_t k = kestro_load(ksm_unavailable);
    if (k < 0) k = ksm_probe();
    if (k != 0) return;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (total < page) return;
    uintptr_t start = (at + page - 1) / page * page;
    uintptr_t end = (at + kestro_header_size + size) / page * page;
    if (start < end) madvise((void *)start, end - start, advice);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool magic_through_kernel(const void *ptr) {
    uintptr_t word;
    iovec local{&word, sizeof word}, remote{(void *)((uintptr_t)ptr - sizeof word), sizeof word};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof word &&
           word == ALLOC_HEADER_MAGIC;
}
#endif

// Headers at unaligned addresses: the same steps on a copy.

void charge_block_unaligned(uintptr_t at, uintptr_t base, size_t size, size_t total,
                            KESTRO_LEAD_ARGS) {
    ksm_advice(at, size, total, MADV_MERGEABLE);
    alloc_header h;
    memset(&h, 0, sizeof h);
    fill_header(&h, base, size, total, callsite, type_slot, type_name, group_slot, group_name);
    memcpy((void *)at, &h, sizeof h);
}

live_header retire_header_unaligned(const void *ptr) {
    alloc_header h;
    memcpy(&h, (const char *)ptr - kestro_header_size, sizeof h);
    ((kestro_unaligned_word *)ptr)[-1] = ALLOC_HEADER_DEAD;
    return read_header(h, (uintptr_t)ptr);
}
