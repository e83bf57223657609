// The instrumented allocation entry points and the release path: malloc and
// free, and the aligned family, whose blocks begin before their header.
//
// Every block carries an alloc_header directly in front of the caller's
// bytes. After a slot's first use an allocation is one C-library call, one
// time() and up to eight atomic additions: no lookup, no lock, no string
// work. The steps the entry points share are in alloc_steps.h; slot binding,
// the KSM probe and advice, and headers at unaligned addresses live out of
// line below.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "alloc_steps.h"
#include "internal.h"

// Declared by <assert.h> only without NDEBUG; this check stays in every build.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

int32_t ksm_unavailable = -1;
time_t last_alloc_time;

namespace {

// From the start of an aligned C-library block to the caller's pointer: one
// alignment step, or for alignments below the header size the smallest
// multiple of the alignment beyond it. Never 0: alignment 0 is refused first.
inline size_t aligned_overhead(size_t alignment) {
    if (alignment >= kestro_header_size) return alignment;
    return (kestro_header_size / alignment + 1) * alignment;
}

// Charges an aligned block: its header lies just before block + overhead and
// base names the block unless the header begins it.
__attribute__((always_inline)) inline void *charge_aligned(void *block, size_t overhead,
                                                           size_t size, size_t total,
                                                           KESTRO_LEAD_ARGS) {
    uintptr_t user = (uintptr_t)block + overhead, at = user - kestro_header_size;
    uintptr_t base = overhead == kestro_header_size ? 0 : (uintptr_t)block;
    if (KESTRO_LIKELY(header_aligned(at)))
        charge_block((alloc_header *)at, base, size, total, callsite, type_slot, type_name,
                     group_slot, group_name);
    else
        charge_block_unaligned(at, base, size, total, callsite, type_slot, type_name,
                               group_slot, group_name);
    return (void *)user;
}

KESTRO_COLD void free_unaligned(void *ptr);

}  // namespace

extern "C" {

void *__kestro_malloc(KESTRO_LEAD_ARGS, size_t size) {
    size_t total;
    if (__builtin_add_overflow(size, kestro_header_size, &total)) return no_memory();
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

// Alignment 0 is no alignment: refused as the C library refuses invalid
// ones (EINVAL), before any arithmetic and without asking the C library.
void *__kestro_memalign(KESTRO_LEAD_ARGS, size_t alignment, size_t size) {
    if (KESTRO_UNLIKELY(alignment == 0)) {
        errno = EINVAL;
        return nullptr;
    }
    size_t overhead = aligned_overhead(alignment), total;
    if (__builtin_add_overflow(size, overhead, &total)) return no_memory();
    void *block = memalign(alignment, total);
    if (KESTRO_UNLIKELY(!block)) return nullptr;
    return charge_aligned(block, overhead, size, total, callsite, type_slot, type_name,
                          group_slot, group_name);
}

// A size that cannot fit with its overhead is ENOMEM, as the C library
// answers a request it cannot satisfy; alignment 0 is EINVAL, as the C
// library answers it. Neither asks the C library, writes *memptr or errno.
int __kestro_posix_memalign(KESTRO_LEAD_ARGS, void **memptr, size_t alignment, size_t size) {
    if (KESTRO_UNLIKELY(alignment == 0)) return EINVAL;
    size_t overhead = aligned_overhead(alignment), total;
    if (__builtin_add_overflow(size, overhead, &total)) return ENOMEM;
    void *block;
    int rc = posix_memalign(&block, alignment, total);
    if (rc != 0) return rc;
    void *pmemalignp = (char *)block + overhead;
    *memptr = pmemalignp;  // before advice and charging
    charge_aligned(block, overhead, size, total, callsite, type_slot, type_name, group_slot,
                   group_name);
    // Nothing on the way may have written the caller's variable.
    if (KESTRO_UNLIKELY(*memptr != pmemalignp))
        __assert_fail("*memptr == pmemalignp", __FILE__, __LINE__, __func__);
    return 0;
}

void *__kestro_valloc(KESTRO_LEAD_ARGS, size_t size) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return __kestro_memalign(callsite, type_slot, type_name, group_slot, group_name, page, size);
}

// Rounded down to whole pages, plus one page, even when already whole.
void *__kestro_pvalloc(KESTRO_LEAD_ARGS, size_t size) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE), rounded;
    if (__builtin_add_overflow(size / page * page, page, &rounded)) return no_memory();
    return __kestro_memalign(callsite, type_slot, type_name, group_slot, group_name, page,
                             rounded);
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
    errno_keeper keep;  // a missing service file is no error of the caller's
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
//
// The record, the thread's table and its registration may fail in the C
// library, which then sets errno: the allocation succeeds all the same, so
// errno stays as the caller left it.
stats_record *bind_slot(stats_record **slot, const char *name, bool group) {
    errno_keeper keep;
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
    if (start < end) {
        errno_keeper keep;  // advice is a hint: a kernel without KSM refuses it
        madvise((void *)start, end - start, advice);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool magic_through_kernel(const void *ptr) {
    errno_keeper keep;  // an unmapped page answers EFAULT: a foreign block, no error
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
