// LD_PRELOAD mode: the C library's allocation functions, each routed through
// the instrumented entry point with the caller's return address as its call
// site and the record slots of its site (its first frames) and the thread's
// shard. While an entry point runs (and while the preload mode does its own
// work) the thread is busy, and every allocation it makes goes straight to
// the next allocator, so nothing recurses and the library's own structures
// carry no header. Blocks without a live header (from before we took over,
// or made while busy) are foreign and pass through. The library's own calls
// into the allocator, from its own text, go straight through as well.
//
// The next allocator is the one the program would use plain: the next
// definition of each function after ours in lookup order, the C library's
// or one the program is linked with (jemalloc, tcmalloc). Every block comes
// from it, ours too (the header in front), and every foreign block goes
// back to the function of its kind there. operator new and delete are
// defined here as well, so that an allocator's own, which never calls
// malloc, is counted.
#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <math.h>
#include <link.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

#include "countdown.h"
#include "errno_keeper.h"
#include "preload.h"
#include "sampler.h"

#define KESTRO_PRELOAD_API extern "C" __attribute__((visibility("default")))
#define KESTRO_PRELOAD_CXX_API __attribute__((visibility("default")))
#define RETURN_ADDRESS() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

__thread int preload_busy KESTRO_PRELOAD_TLS;
unsigned preload_depth = 1;
bool preload_peaks;
uintptr_t preload_library_text, preload_library_text_size;

namespace {

// A thread's shard plus one; 0 until its first accounted allocation.
__thread unsigned shard_plus_one KESTRO_PRELOAD_TLS;
unsigned next_shard;

// The thread's last accounted block and its site's shard: freed by this
// thread before it allocates or frees another block, the block was a
// temporary (the way other heap profilers count them).
struct last_block {
    void *block;
    preload_site_counts *counts;
};
__thread last_block last KESTRO_PRELOAD_TLS;

// The C library's malloc alignment: blocks it hands out, and so our blocks
// a header into them, satisfy any alignment up to this.
constexpr size_t malloc_alignment = alignof(max_align_t);

// The next allocator's functions, each null until the first call that needs
// one looks them all up (resolve_next).
struct next_allocator {
    void *(*malloc)(size_t);
    void (*free)(void *);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void *(*memalign)(size_t, size_t);
    int (*posix_memalign)(void **, size_t, size_t);
    void *(*aligned_alloc)(size_t, size_t);
    void *(*valloc)(size_t);
    void *(*pvalloc)(size_t);
    size_t (*usable_size)(void *);
};
alignas(64) next_allocator next_alloc;  // read-mostly: a line of its own
__attribute__((cold, noinline)) const next_allocator &resolve_next();

// Only a function's address is read from a slot, never data it guards, so
// a relaxed load is enough.
template <class F>
inline F next_fn(F next_allocator::*slot) {
    F f = __atomic_load_n(&(next_alloc.*slot), __ATOMIC_RELAXED);
    return __builtin_expect(f != nullptr, 1) ? f : resolve_next().*slot;
}
#define NEXT(fn) next_fn(&next_allocator::fn)

// The next allocator's function, if this process is known to pass its calls
// on and the function is known; else null, and the entry point's counted
// part decides. An entry point whose pass-on is only this test and a jump
// saves no registers for it.
template <class F>
inline F passed_next(F next_allocator::*slot) {
    if (__builtin_expect(__atomic_load_n(&preload_pass, __ATOMIC_RELAXED) != 1, 1)) return nullptr;
    return __atomic_load_n(&(next_alloc.*slot), __ATOMIC_RELAXED);
}

// What dlsym allocates while the next allocator is looked up (an error's
// text) comes from here and is never given back.
constexpr size_t bootstrap_size = 64 * 1024;
alignas(64) char bootstrap_arena[bootstrap_size];
inline bool in_bootstrap(const void *p) {
    return (uintptr_t)p - (uintptr_t)bootstrap_arena < bootstrap_size;
}
__attribute__((cold)) void *bootstrap_realloc(void *ptr, size_t size);
__attribute__((cold)) size_t bootstrap_usable_size(void *ptr);

// A block without our header: back to the allocator that made it.
inline void foreign_free(void *ptr) {
    if (__builtin_expect(!in_bootstrap(ptr), 1)) NEXT(free)(ptr);
}
inline void *foreign_realloc(void *ptr, size_t size) {
    if (__builtin_expect(ptr && in_bootstrap(ptr), 0)) return bootstrap_realloc(ptr, size);
    return NEXT(realloc)(ptr, size);
}

// The sampled mode: a block short of the countdown is the next
// allocator's own, and only the thread's tally knows of it.
inline void *unsampled_block(unsigned entry, size_t requested, void *p) {
    sampler_tick();  // the timeline is taken on these calls too
    if (__builtin_expect(p != nullptr, 1))
        tally_call(entry, requested, (int64_t)NEXT(usable_size)(p), 1);
    else
        tally_call(entry, requested, 0, 0);
    return p;
}
// A release of a block without our header: one of the sampled mode's
// unsampled blocks, unless made while busy, which no tally counted.
inline void unsampled_free(void *ptr) {
    if (__builtin_expect(!preload_busy && !in_bootstrap(ptr), 1)) {
        sampler_tick();
        tally_release(NEXT(usable_size)(ptr));
    }
}

// What an entry point needs from the site of one call. The type name is
// read only while the shard's type slot is empty, so it is made only then.
struct site_call {
    kestro_callsite callsite;
    preload_site *site;
    preload_site_counts *counts;
    unsigned shard;
    unsigned entry;
    const char *type_name;
};

__attribute__((cold, noinline)) const char *site_type_name(site_call &c);
__attribute__((cold, noinline)) void first_publish(preload_site *s, uintptr_t ret);
__attribute__((noinline)) preload_site *stack_site(uintptr_t ret, unsigned entry);
__attribute__((cold, noinline)) void first_walk(preload_site *s, const uintptr_t *frames,
                                                unsigned k, unsigned depth);
__attribute__((cold, noinline)) unsigned assign_shard();
void save_at_peak(preload_site_counts *s);
void process_add(int64_t bytes, int64_t blocks);
void shard_peak(preload_site_counts *s);

// While busy, and for the library's own calls: straight to the next allocator.
inline bool passes_through(uintptr_t ret) {
    return __builtin_expect(preload_busy, 0) ||
           __builtin_expect(ret - __atomic_load_n(&preload_library_text, __ATOMIC_RELAXED) <
                                __atomic_load_n(&preload_library_text_size, __ATOMIC_RELAXED),
                            0);
}

// Both switches are set once, at the start, before the program's threads.
inline bool peaks_on() { return __atomic_load_n(&preload_peaks, __ATOMIC_RELAXED); }

inline unsigned my_shard() {
    unsigned s = shard_plus_one;
    return __builtin_expect(s != 0, 1) ? s - 1 : assign_shard();
}

__attribute__((always_inline)) inline void open_site(site_call &c, uintptr_t ret, unsigned entry) {
    sampler_tick();
    c.callsite = ret;
    c.entry = entry;
    preload_site_table *t = sites();
    if (__atomic_load_n(&preload_depth, __ATOMIC_RELAXED) > 1) {
        c.site = stack_site(ret, entry);
    } else {
        c.site = site_find(t, site_key(ret, entry));
        if (__builtin_expect(__atomic_load_n(&c.site->depth, __ATOMIC_ACQUIRE) == 0, 0))
            first_publish(c.site, ret);
    }
    c.shard = my_shard();
    c.counts = site_counts(t, c.site, c.shard);
    c.type_name =
        __atomic_load_n(&c.counts->type_slot, __ATOMIC_RELAXED) ? "" : site_type_name(c);
    if (__builtin_expect(peaks_on(), 0)) save_at_peak(c.counts);
}

#define SITE_ARGS(c, entry) \
    (c).callsite, &(c).counts->type_slot, (c).type_name, &(c).counts->group_slot, \
        ((c).site == &preload_table->overflow ? "(other)" : preload_entry_names[entry])

inline void count_add(kestro_u64 &counter, size_t n) {
    __atomic_fetch_add(&counter, (uint64_t)n, __ATOMIC_RELAXED);
}

// Any successful allocation, a resize's included.
inline void sized(const site_call &c, void *p, size_t requested) {
    count_add(c.counts->sizes[size_bucket(requested)], 1);
    last = {p, c.counts};
    if (leak_on()) leak_add(p, c.site);
}

__attribute__((noinline)) void sampled_made(const site_call &c, void *p, size_t requested);

// A successful allocation of block p charged `charged` bytes.
inline void allocated(const site_call &c, void *p, size_t requested, size_t charged) {
    if (sampling_on()) sampled_made(c, p, requested);
    count_add(c.counts->requested, requested);
    sized(c, p, requested);
    if (__builtin_expect(peaks_on(), 0)) {
        shard_peak(c.counts);
        process_add((int64_t)charged, 1);
    }
}

inline size_t block_size(const void *p) { return ((const alloc_header *)p - 1)->size; }
// A live block's usable size, as malloc_usable_size gives it.
inline size_t live_usable(void *ptr) {
    const alloc_header *h = (const alloc_header *)ptr - 1;
    if (h->base) return h->size;
    return NEXT(usable_size)((void *)h) - sizeof(alloc_header);
}

// The word in front of a foreign pointer is the C library's chunk header,
// or with another allocator the end of a neighbouring block, outside the
// block: reading it is intended. At the start of a page, where an allocator
// without headers may have nothing mapped before its block, it is read
// safely (live_at_page_start).
__attribute__((no_sanitize("address", "hwaddress"))) inline uintptr_t word_before(const void *p) {
    return ((const uintptr_t *)p)[-1];
}
__attribute__((cold, noinline)) bool live_at_page_start(const void *p);
inline bool is_live_block(const void *p) {
    if (__builtin_expect(((uintptr_t)p & 4095) < sizeof(uintptr_t), 0)) return live_at_page_start(p);
    return word_before(p) == ALLOC_HEADER_MAGIC;
}

// With peaks on, a live block about to be released: its shard keeps what
// it held at the peak, and the process's totals go down. False for a
// block the preload mode did not make.
bool releasing(const void *p) {
    const alloc_header *h = (const alloc_header *)p - 1;
    preload_site_counts *s = record_shard(h->type_rec);
    if (!s) return false;
    save_at_peak(s);
    process_add(-(int64_t)h->size, -1);
    return true;
}

inline bool is_power_of_two(size_t x) { return x && !(x & (x - 1)); }

void *refused(const site_call &c);  // counts the call, sets ENOMEM: null
void temporary(const void *p);
void refused_call(uintptr_t ret, unsigned entry);
void *busy_realloc_live(void *ptr, size_t size);
__attribute__((noinline)) void sampled_release(void *ptr);
__attribute__((noinline)) void *unsampled_realloc(uintptr_t ret, unsigned entry, void *ptr, size_t size);

// Runs one instrumented call with the thread marked busy, and as the
// library's guest: the host's tracking and stats file never see it.
#define ACCOUNTED(call)            \
    ({                             \
        preload_busy = 1;          \
        __kestro_guest_call = 1;   \
        auto r_ = (call);          \
        __kestro_guest_call = 0;   \
        preload_busy = 0;          \
        r_;                        \
    })

// memalign's contract as the C library keeps it: small alignments are
// malloc's, others are raised to a power of two.
void *accounted_memalign(uintptr_t ret, unsigned entry, size_t alignment, size_t size) {
    if (!is_power_of_two(alignment) && alignment > malloc_alignment) {
        if (alignment > ((size_t)-1 >> 1)) {
            refused_call(ret, entry);
            errno = EINVAL;
            return nullptr;
        }
        alignment = (size_t)1 << (8 * sizeof(size_t) - __builtin_clzl(alignment));
    }
    if (unsampled(size)) return unsampled_block(entry, size, NEXT(memalign)(alignment, size));
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, entry);
    void *p = alignment <= malloc_alignment
                  ? ACCOUNTED(__kestro_malloc(SITE_ARGS(c, entry), size))
                  : ACCOUNTED(__kestro_memalign(SITE_ARGS(c, entry), alignment, size));
    if (!p) return refused(c);
    allocated(c, p, size, size);
    errno = saved_errno;
    return p;
}

// A successful call leaves errno as it found it, whatever the library's
// first use did on the way (as the C library's own malloc does).
__attribute__((always_inline)) inline void *accounted_malloc(uintptr_t ret, size_t size) {
    if (unsampled(size)) return unsampled_block(pe_malloc, size, NEXT(malloc)(size));
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, pe_malloc);
    void *p = ACCOUNTED(__kestro_malloc(SITE_ARGS(c, pe_malloc), size));
    if (__builtin_expect(!p, 0)) return refused(c);
    allocated(c, p, size, size);
    errno = saved_errno;
    return p;
}

// A live block is released through the release path even while busy: the
// library frees only what it allocated, and a block it got from an entry
// point of ours carries a header.
__attribute__((always_inline)) inline void release_live(void *ptr) {
    errno_keeper keep;  // free keeps errno
    int was_busy = preload_busy;
    if (!was_busy) sampler_tick();
    preload_busy = 1;
    void *latest = last.block;
    last.block = nullptr;
    if (ptr == latest) temporary(ptr);
    if (__builtin_expect(peaks_on(), 0)) releasing(ptr);
    if (leak_on()) leak_remove(ptr);
    if (sampling_on()) sampled_release(ptr);
    __kestro_free(ptr);
    preload_busy = was_busy;
}

// Each entry point's counted part is out of line (see passed_next).
__attribute__((noinline)) void *counted_malloc(uintptr_t ret, size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(malloc)(size);
    return accounted_malloc(ret, size);
}

__attribute__((noinline)) void counted_free(void *ptr) {
    if (passes_all()) return foreign_free(ptr);  // no block here has a header
    if (__builtin_expect(!ptr, 0)) return;
    if (!is_live_block(ptr)) {
        if (sampling_on()) unsampled_free(ptr);
        return foreign_free(ptr);
    }
    release_live(ptr);
}

__attribute__((noinline)) void *counted_calloc(uintptr_t ret, size_t nmemb, size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(calloc)(nmemb, size);
    size_t bytes;
    if (unsampled(__builtin_mul_overflow(nmemb, size, &bytes) ? (size_t)-1 : bytes))
        return unsampled_block(pe_calloc, bytes, NEXT(calloc)(nmemb, size));
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, pe_calloc);
    void *p = ACCOUNTED(__kestro_calloc(SITE_ARGS(c, pe_calloc), nmemb, size));
    if (__builtin_expect(!p, 0)) return refused(c);
    allocated(c, p, nmemb * size, nmemb * size);
    errno = saved_errno;
    return p;
}
}  // namespace

KESTRO_PRELOAD_API void *malloc(size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::malloc)) return next(size);
    return counted_malloc(RETURN_ADDRESS(), size);
}

KESTRO_PRELOAD_API void free(void *ptr) noexcept {
    auto next = passed_next(&next_allocator::free);
    if (next && __builtin_expect(!in_bootstrap(ptr), 1)) return next(ptr);
    counted_free(ptr);
}

KESTRO_PRELOAD_API void *calloc(size_t nmemb, size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::calloc)) return next(nmemb, size);
    return counted_calloc(RETURN_ADDRESS(), nmemb, size);
}

namespace {
// A resize is charged to the resizing site as a fresh allocation; growth is
// counted against the size the block had. It is an allocation, never a
// free: the block it resized was kept, not thrown away, so it is never a
// temporary, and a resize to 0 that releases one counts none either.
__attribute__((always_inline)) inline void *accounted_realloc(uintptr_t ret, unsigned entry,
                                                              void *ptr, size_t size) {
    if (passes_through(ret))
        return ptr && is_live_block(ptr) ? busy_realloc_live(ptr, size) : foreign_realloc(ptr, size);
    if (ptr && !is_live_block(ptr))
        return sampling_on() ? unsampled_realloc(ret, entry, ptr, size) : foreign_realloc(ptr, size);
    // A sampled block stays sampled, whatever its new size.
    if (!ptr && unsampled(size)) return unsampled_block(entry, size, NEXT(realloc)(nullptr, size));
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, entry);
    size_t old = ptr ? block_size(ptr) : 0;
    size_t old_usable = 0;
    if (sampling_on() && ptr) {
        old_usable = live_usable(ptr);
        weigh(ptr, -1);
    }
    // With peaks on, the old block's shard keeps its figure at the peak
    // before the resize releases the block.
    preload_site_counts *old_shard =
        __builtin_expect(peaks_on(), 0) && ptr
            ? record_shard(((const alloc_header *)ptr - 1)->type_rec)
            : nullptr;
    bool old_ours = old_shard != nullptr;
    if (old_ours) save_at_peak(old_shard);
    // Out of the index before the block may go, back in if it stays.
    preload_site *old_site = ptr && leak_on() ? leak_remove(ptr) : nullptr;
    void *p = ACCOUNTED(__kestro_realloc(SITE_ARGS(c, entry), ptr, size));
    if (__builtin_expect(!p, 0)) {
        if (old_site && size) leak_add(ptr, old_site);
        if (ptr && !size) {  // released
            if (sampling_on()) {
                tally_call(entry, 0, 0, 0);
                tally_release(old_usable);
            }
            count_add(c.counts->other_calls, 1);
            last.block = nullptr;
            if (old_ours) process_add(-(int64_t)old, -1);
            errno = saved_errno;
            return nullptr;
        }
        if (sampling_on() && ptr) weigh(ptr, 1);  // kept as it was
        return refused(c);
    }
    if (sampling_on()) {
        weigh(p, 1);
        if (ptr) tally_resize(entry, size, (int64_t)live_usable(p) - (int64_t)old_usable);
        else tally_call(entry, size, (int64_t)live_usable(p), 1);
    }
    count_add(c.counts->requested, size);
    sized(c, p, size);
    if (size > old) count_add(c.counts->grown, size - old);
    if (__builtin_expect(peaks_on(), 0)) {
        shard_peak(c.counts);
        process_add((int64_t)size - (old_ours ? (int64_t)old : 0), old_ours ? 0 : 1);
    }
    errno = saved_errno;
    return p;
}

__attribute__((noinline)) void *counted_realloc(uintptr_t ret, void *ptr, size_t size) {
    if (passes_all()) return foreign_realloc(ptr, size);
    return accounted_realloc(ret, pe_realloc, ptr, size);
}

__attribute__((noinline)) void *counted_reallocarray(uintptr_t ret, void *ptr, size_t nmemb,
                                                     size_t size) {
    size_t bytes;
    if (passes_all()) {
        if (__builtin_expect(__builtin_mul_overflow(nmemb, size, &bytes), 0)) {
            errno = ENOMEM;
            return nullptr;
        }
        return foreign_realloc(ptr, bytes);
    }
    if (__builtin_expect(__builtin_mul_overflow(nmemb, size, &bytes), 0)) {
        if (!passes_through(ret)) refused_call(ret, pe_reallocarray);
        errno = ENOMEM;
        return nullptr;
    }
    return accounted_realloc(ret, pe_reallocarray, ptr, bytes);
}
}  // namespace

KESTRO_PRELOAD_API void *realloc(void *ptr, size_t size) noexcept {
    auto next = passed_next(&next_allocator::realloc);
    if (next && __builtin_expect(!ptr || !in_bootstrap(ptr), 1)) return next(ptr, size);
    return counted_realloc(RETURN_ADDRESS(), ptr, size);
}

KESTRO_PRELOAD_API void *reallocarray(void *ptr, size_t nmemb, size_t size) noexcept {
    size_t bytes;
    auto next = passed_next(&next_allocator::realloc);
    if (next && __builtin_expect(!__builtin_mul_overflow(nmemb, size, &bytes), 1) &&
        __builtin_expect(!ptr || !in_bootstrap(ptr), 1))
        return next(ptr, bytes);
    return counted_reallocarray(RETURN_ADDRESS(), ptr, nmemb, size);
}

namespace {
__attribute__((noinline)) void *counted_memalign(uintptr_t ret, size_t alignment, size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(memalign)(alignment, size);
    return accounted_memalign(ret, pe_memalign, alignment, size);
}
}  // namespace

KESTRO_PRELOAD_API void *memalign(size_t alignment, size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::memalign)) return next(alignment, size);
    return counted_memalign(RETURN_ADDRESS(), alignment, size);
}

// C17 and the C library (since 2.38) refuse an alignment that is not a
// power of two rather than round it.
namespace {
__attribute__((noinline)) void *counted_aligned_alloc(uintptr_t ret, size_t alignment,
                                                       size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(aligned_alloc)(alignment, size);
    if (!is_power_of_two(alignment)) {
        refused_call(ret, pe_aligned_alloc);
        errno = EINVAL;
        return nullptr;
    }
    return accounted_memalign(ret, pe_aligned_alloc, alignment, size);
}
}  // namespace

KESTRO_PRELOAD_API void *aligned_alloc(size_t alignment, size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::aligned_alloc)) return next(alignment, size);
    return counted_aligned_alloc(RETURN_ADDRESS(), alignment, size);
}

// Reports through its result only: errno is kept.
namespace {
__attribute__((noinline)) int counted_posix_memalign(uintptr_t ret, void **memptr,
                                                   size_t alignment, size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(posix_memalign)(memptr, alignment, size);
    errno_keeper keep;
    int rc = 0;
    if (!is_power_of_two(alignment) || alignment % sizeof(void *)) {
        refused_call(ret, pe_posix_memalign);
        rc = EINVAL;
    } else if (alignment <= malloc_alignment) {
        void *p = accounted_memalign(ret, pe_posix_memalign, alignment, size);
        if (p)
            *memptr = p;
        else
            rc = ENOMEM;
    } else if (unsampled(size)) {
        rc = NEXT(posix_memalign)(memptr, alignment, size);
        unsampled_block(pe_posix_memalign, size, rc == 0 ? *memptr : nullptr);
    } else {
        site_call c;
        open_site(c, ret, pe_posix_memalign);
        rc = ACCOUNTED(__kestro_posix_memalign(SITE_ARGS(c, pe_posix_memalign), memptr,
                                               alignment, size));
        if (rc == 0) {
            allocated(c, *memptr, size, size);
        } else {
            if (sampling_on()) tally_call(pe_posix_memalign, size, 0, 0);
            count_add(c.counts->other_calls, 1);
        }
    }
    return rc;
}
}  // namespace

KESTRO_PRELOAD_API int posix_memalign(void **memptr, size_t alignment, size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::posix_memalign)) return next(memptr, alignment, size);
    return counted_posix_memalign(RETURN_ADDRESS(), memptr, alignment, size);
}

namespace {
__attribute__((noinline)) void *counted_valloc(uintptr_t ret, size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(valloc)(size);
    if (unsampled(size)) return unsampled_block(pe_valloc, size, NEXT(valloc)(size));
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, pe_valloc);
    void *p = ACCOUNTED(__kestro_valloc(SITE_ARGS(c, pe_valloc), size));
    if (!p) return refused(c);
    allocated(c, p, size, size);
    errno = saved_errno;
    return p;
}
}  // namespace

KESTRO_PRELOAD_API void *valloc(size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::valloc)) return next(size);
    return counted_valloc(RETURN_ADDRESS(), size);
}

namespace {
__attribute__((noinline)) void *counted_pvalloc(uintptr_t ret, size_t size) {
    if (passes_all() || passes_through(ret)) return NEXT(pvalloc)(size);
    if (unsampled(size)) return unsampled_block(pe_pvalloc, size, NEXT(pvalloc)(size));
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, pe_pvalloc);
    void *p = ACCOUNTED(__kestro_pvalloc(SITE_ARGS(c, pe_pvalloc), size));
    if (!p) return refused(c);
    allocated(c, p, block_size(p), block_size(p));  // the rounded size it was charged
    errno = saved_errno;
    return p;
}
}  // namespace

KESTRO_PRELOAD_API void *pvalloc(size_t size) noexcept {
    if (auto next = passed_next(&next_allocator::pvalloc)) return next(size);
    return counted_pvalloc(RETURN_ADDRESS(), size);
}
// Writing up to the result is safe. A block whose header begins its
// allocator's block keeps that allocator's spare bytes, and so do its resizes;
// an aligned block offers just what was asked for, since a resize copies
// only that.
namespace {
__attribute__((noinline)) size_t counted_usable_size(void *ptr) {
    if (passes_all() || !is_live_block(ptr))
        return __builtin_expect(in_bootstrap(ptr), 0) ? bootstrap_usable_size(ptr)
                                                      : NEXT(usable_size)(ptr);
    return live_usable(ptr);
}
}  // namespace

KESTRO_PRELOAD_API size_t malloc_usable_size(void *ptr) noexcept {
    if (!ptr) return 0;
    auto next = passed_next(&next_allocator::usable_size);
    if (next && __builtin_expect(!in_bootstrap(ptr), 1)) return next(ptr);
    return counted_usable_size(ptr);
}

// ---- operator new and delete -----------------------------------------------

namespace {

// The next definitions of the C++ operators, looked up at the first call of
// one (resolve_cxx), in the order of cxx_names.
enum cxx_op : unsigned {
    cx_new, cx_new_array, cx_new_nothrow, cx_new_array_nothrow,
    cx_new_aligned, cx_new_array_aligned, cx_new_aligned_nothrow, cx_new_array_aligned_nothrow,
    cx_delete, cx_delete_array, cx_delete_nothrow, cx_delete_array_nothrow,
    cx_delete_sized, cx_delete_array_sized, cx_delete_aligned, cx_delete_array_aligned,
    cx_delete_aligned_nothrow, cx_delete_array_aligned_nothrow,
    cx_delete_sized_aligned, cx_delete_array_sized_aligned,
    cx_count
};
alignas(64) void *cxx_next[cx_count];

// The C++ library's operator new allocates through malloc, which counts its
// blocks (its frame is then the site's first): it is only passed on to. An
// allocator's own (found in the object of its malloc) does not, so operator
// new is counted here, as malloc (aligned_alloc for the aligned forms, as
// the C++ library's own would be), with the caller's frame first.
enum cxx_kind : int { cxx_unknown, cxx_forward, cxx_counted };
int cxx_mode;
__attribute__((cold, noinline)) int resolve_cxx();

inline int cxx() {
    int m = __atomic_load_n(&cxx_mode, __ATOMIC_RELAXED);
    return __builtin_expect(m != cxx_unknown, 1) ? m : resolve_cxx();
}
// Each slot is checked on its own: another thread's lookup may have set
// the kind before this thread sees the slot.
template <class F>
inline F cxx_fn(cxx_op op) {
    void *f = __atomic_load_n(&cxx_next[op], __ATOMIC_RELAXED);
    if (__builtin_expect(!f, 0)) {
        resolve_cxx();
        f = __atomic_load_n(&cxx_next[op], __ATOMIC_RELAXED);
    }
    return (F)f;
}

// The next operator as passed_next finds the next allocator's function.
template <class F>
inline F passed_cxx(cxx_op op) {
    if (__builtin_expect(__atomic_load_n(&preload_pass, __ATOMIC_RELAXED) != 1, 1)) return nullptr;
    return (F)__atomic_load_n(&cxx_next[op], __ATOMIC_RELAXED);
}

using new_fn = void *(*)(size_t);
using new_nothrow_fn = void *(*)(size_t, const std::nothrow_t &);
using new_aligned_fn = void *(*)(size_t, std::align_val_t);
using new_aligned_nothrow_fn = void *(*)(size_t, std::align_val_t, const std::nothrow_t &);
using delete_fn = void (*)(void *);
using delete_nothrow_fn = void (*)(void *, const std::nothrow_t &);
using delete_sized_fn = void (*)(void *, size_t);
using delete_aligned_fn = void (*)(void *, std::align_val_t);
using delete_aligned_nothrow_fn = void (*)(void *, std::align_val_t, const std::nothrow_t &);
using delete_sized_aligned_fn = void (*)(void *, size_t, std::align_val_t);

inline bool counts_new(uintptr_t ret) { return cxx() == cxx_counted && !passes_through(ret); }

// A failed count, or one that is not ours, goes to the next operator: its
// new handler, its exception, its block (foreign then). The entry point
// calls it itself, so that no frame of ours comes between the caller and
// the next operator when that allocates through malloc. Counted as malloc,
// or as aligned_alloc for the aligned forms; null if not counted.
__attribute__((noinline)) void *counted_new(uintptr_t ret, unsigned entry, size_t alignment,
                                            size_t size) {
    if (passes_all() || !counts_new(ret)) return nullptr;
    return entry == pe_malloc ? accounted_malloc(ret, size)
                              : accounted_memalign(ret, entry, alignment, size);
}
#define CXX_NEW(op, fn_type, entry, alignment, ...)                                 \
    if (fn_type next = passed_cxx<fn_type>(op)) return next(__VA_ARGS__);          \
    if (void *p = counted_new(RETURN_ADDRESS(), entry, alignment, size)) return p; \
    return cxx_fn<fn_type>(op)(__VA_ARGS__)

// A block of ours is released here whichever operator made it; a foreign
// one goes to the next operator of the same form.
template <class F, class... A>
__attribute__((noinline)) void counted_delete(cxx_op op, void *ptr, A... a) {
    if (!passes_all() && is_live_block(ptr)) return release_live(ptr);
    if (__builtin_expect(in_bootstrap(ptr), 0)) return;
    if (sampling_on() && cxx() == cxx_counted) unsampled_free(ptr);
    cxx_fn<F>(op)(ptr, a...);
}
#define CXX_DELETE(op, fn_type, ...)                                               \
    if (!ptr) return;                                                              \
    fn_type next = passed_cxx<fn_type>(op);                                        \
    if (next && __builtin_expect(!in_bootstrap(ptr) && !sampling_on(), 1))         \
        return next(__VA_ARGS__);                                                  \
    counted_delete<fn_type>(op, __VA_ARGS__)

}  // namespace

KESTRO_PRELOAD_CXX_API void *operator new(size_t size) {
    CXX_NEW(cx_new, new_fn, pe_malloc, 0, size);
}
KESTRO_PRELOAD_CXX_API void *operator new[](size_t size) {
    CXX_NEW(cx_new_array, new_fn, pe_malloc, 0, size);
}
KESTRO_PRELOAD_CXX_API void *operator new(size_t size, const std::nothrow_t &t) noexcept {
    CXX_NEW(cx_new_nothrow, new_nothrow_fn, pe_malloc, 0, size, t);
}
KESTRO_PRELOAD_CXX_API void *operator new[](size_t size, const std::nothrow_t &t) noexcept {
    CXX_NEW(cx_new_array_nothrow, new_nothrow_fn, pe_malloc, 0, size, t);
}
KESTRO_PRELOAD_CXX_API void *operator new(size_t size, std::align_val_t a) {
    CXX_NEW(cx_new_aligned, new_aligned_fn, pe_aligned_alloc, (size_t)a, size, a);
}
KESTRO_PRELOAD_CXX_API void *operator new[](size_t size, std::align_val_t a) {
    CXX_NEW(cx_new_array_aligned, new_aligned_fn, pe_aligned_alloc, (size_t)a, size, a);
}
KESTRO_PRELOAD_CXX_API void *operator new(size_t size, std::align_val_t a,
                                          const std::nothrow_t &t) noexcept {
    CXX_NEW(cx_new_aligned_nothrow, new_aligned_nothrow_fn, pe_aligned_alloc, (size_t)a, size, a,
            t);
}
KESTRO_PRELOAD_CXX_API void *operator new[](size_t size, std::align_val_t a,
                                            const std::nothrow_t &t) noexcept {
    CXX_NEW(cx_new_array_aligned_nothrow, new_aligned_nothrow_fn, pe_aligned_alloc, (size_t)a,
            size, a, t);
}

KESTRO_PRELOAD_CXX_API void operator delete(void *ptr) noexcept {
    CXX_DELETE(cx_delete, delete_fn, ptr);
}
KESTRO_PRELOAD_CXX_API void operator delete[](void *ptr) noexcept {
    CXX_DELETE(cx_delete_array, delete_fn, ptr);
}
KESTRO_PRELOAD_CXX_API void operator delete(void *ptr, const std::nothrow_t &t) noexcept {
    CXX_DELETE(cx_delete_nothrow, delete_nothrow_fn, ptr, t);
}
KESTRO_PRELOAD_CXX_API void operator delete[](void *ptr, const std::nothrow_t &t) noexcept {
    CXX_DELETE(cx_delete_array_nothrow, delete_nothrow_fn, ptr, t);
}
KESTRO_PRELOAD_CXX_API void operator delete(void *ptr, size_t size) noexcept {
    CXX_DELETE(cx_delete_sized, delete_sized_fn, ptr, size);
}
KESTRO_PRELOAD_CXX_API void operator delete[](void *ptr, size_t size) noexcept {
    CXX_DELETE(cx_delete_array_sized, delete_sized_fn, ptr, size);
}
KESTRO_PRELOAD_CXX_API void operator delete(void *ptr, std::align_val_t a) noexcept {
    CXX_DELETE(cx_delete_aligned, delete_aligned_fn, ptr, a);
}
KESTRO_PRELOAD_CXX_API void operator delete[](void *ptr, std::align_val_t a) noexcept {
    CXX_DELETE(cx_delete_array_aligned, delete_aligned_fn, ptr, a);
}
KESTRO_PRELOAD_CXX_API void operator delete(void *ptr, std::align_val_t a,
                                            const std::nothrow_t &t) noexcept {
    CXX_DELETE(cx_delete_aligned_nothrow, delete_aligned_nothrow_fn, ptr, a, t);
}
KESTRO_PRELOAD_CXX_API void operator delete[](void *ptr, std::align_val_t a,
                                              const std::nothrow_t &t) noexcept {
    CXX_DELETE(cx_delete_array_aligned_nothrow, delete_aligned_nothrow_fn, ptr, a, t);
}
KESTRO_PRELOAD_CXX_API void operator delete(void *ptr, size_t size, std::align_val_t a) noexcept {
    CXX_DELETE(cx_delete_sized_aligned, delete_sized_aligned_fn, ptr, size, a);
}
KESTRO_PRELOAD_CXX_API void operator delete[](void *ptr, size_t size, std::align_val_t a) noexcept {
    CXX_DELETE(cx_delete_array_sized_aligned, delete_sized_aligned_fn, ptr, size, a);
}

// ---- slow paths -----------------------------------------------------------

namespace {

struct text_search {
    uintptr_t at, start, size;
};

int text_containing(dl_phdr_info *info, size_t, void *arg) {
    text_search *t = (text_search *)arg;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && t->at - start < ph.p_memsz) {
            t->start = start, t->size = ph.p_memsz;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// The library's own definition, as its handle finds it: a program that
// takes the address of an entry point may have made its own stub the
// address everyone else sees. Called while busy (dlopen allocates).
void preload_find_library_text(void) {
    void *lib = dlopen("libkestro.so", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    text_search t = {(uintptr_t)dlsym(lib, "__kestro_malloc"), 0, 0};
    dlclose(lib);
    if (!t.at || !dl_iterate_phdr(text_containing, &t)) return;
    __atomic_store_n(&preload_library_text, t.start, __ATOMIC_RELAXED);
    __atomic_store_n(&preload_library_text_size, t.size, __ATOMIC_RELAXED);
}

void *preload_last_word() { return &last.block; }

namespace {

// Where the records of the shared mapping lie: its storage, set before the
// first record is bound. Kept in a forked child, whose copy of the mapping
// is where the mapping was.
uintptr_t records_from, records_size;

}  // namespace

// A record's weights, in front of it (shared_record); null for a record
// not made in the mapping.
preload_weights *record_weights(const stats_record *r) {
    if ((uintptr_t)r - __atomic_load_n(&records_from, __ATOMIC_RELAXED) >=
        __atomic_load_n(&records_size, __ATOMIC_RELAXED))
        return nullptr;
    return (preload_weights *)((char *)r - offsetof(preload_record, record)) - 1;
}

void weigh(const void *block, int sign) {
    const alloc_header *h = (const alloc_header *)block - 1;
    preload_weights *w = record_weights(h->type_rec);
    uint64_t mean = __atomic_load_n(&preload_sample_mean, __ATOMIC_RELAXED);
    if (!w || !mean || !h->size) return;
    double q = -expm1(-(double)h->size / (double)mean);  // the chance it was sampled
    if (!(q > 0)) return;
    uint64_t bytes = (uint64_t)((double)h->size / q + 0.5);
    uint64_t blocks = (uint64_t)((double)KESTRO_WEIGHT_ONE / q + 0.5);
    if (sign > 0) {
        __atomic_fetch_add(&w->alloc_bytes, bytes, __ATOMIC_RELAXED);
        __atomic_fetch_add(&w->alloc_blocks, blocks, __ATOMIC_RELAXED);
        __atomic_fetch_add(&w->live_bytes, bytes, __ATOMIC_RELAXED);
        __atomic_fetch_add(&w->live_blocks, blocks, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_sub(&w->live_bytes, bytes, __ATOMIC_RELAXED);
        __atomic_fetch_sub(&w->live_blocks, blocks, __ATOMIC_RELAXED);
    }
}

namespace {

void sampled_made(const site_call &c, void *p, size_t requested) {
    tally_call(c.entry, requested, (int64_t)live_usable(p), 1);
    weigh(p, 1);
}

void sampled_release(void *ptr) {
    tally_release(live_usable(ptr));
    weigh(ptr, -1);
}

// An unsampled block resized: the new size is drawn as a fresh
// allocation's. Short of the countdown it stays the next allocator's;
// reaching it, it moves into a sampled block (a resize, not a release).
void *unsampled_realloc(uintptr_t ret, unsigned entry, void *ptr, size_t size) {
    if (__builtin_expect(in_bootstrap(ptr), 0)) return bootstrap_realloc(ptr, size);
    size_t old = NEXT(usable_size)(ptr);
    if (!size || unsampled(size)) {
        void *p = NEXT(realloc)(ptr, size);
        if (p) {
            tally_resize(entry, size, (int64_t)NEXT(usable_size)(p) - (int64_t)old);
        } else {
            tally_call(entry, size, 0, 0);
            if (!size) tally_release(old);
        }
        return p;
    }
    int saved_errno = errno;
    site_call c;
    open_site(c, ret, entry);
    void *p = ACCOUNTED(__kestro_malloc(SITE_ARGS(c, entry), size));
    if (!p) return refused(c);
    memcpy(p, ptr, old < size ? old : size);
    allocated(c, p, size, size);
    preload_tally *t = tally();
    tally_bump(t->releases, 1);
    tally_live(t, -(int64_t)old, -1);
    NEXT(free)(ptr);
    errno = saved_errno;
    return p;
}

}  // namespace

preload_site_counts *record_shard(const stats_record *r) {
    if ((uintptr_t)r - __atomic_load_n(&records_from, __ATOMIC_RELAXED) >=
        __atomic_load_n(&records_size, __ATOMIC_RELAXED))
        return nullptr;  // a host's record, or none
    const preload_record *p =
        (const preload_record *)((const char *)r - offsetof(preload_record, record));
    if (p->shard >= KESTRO_PRELOAD_SHARDS) return nullptr;
    preload_site_table *t = sites();
    preload_site *s = site_by_index(t, p->site);
    if (!s) return nullptr;
    preload_site_counts *c = site_counts(t, s, p->shard);
    // A record that lost the race for its slot counts nothing.
    return __atomic_load_n(&c->type_slot, __ATOMIC_RELAXED) == r ? c : nullptr;
}

namespace {

// Room for the records of the shared entry's shards, set aside from the
// mapping's storage at the first record, so that the sites the storage has
// no room for still have a row there to share.
char *overflow_room;

// A record and the fields in front of it.
size_t record_bytes() {
    size_t want = offsetof(stats_record, entry) + get_memory_size_for_new_entry();
    if (want < sizeof(stats_record)) want = sizeof(stats_record);
    want = (want + alignof(stats_record) - 1) & ~(alignof(stats_record) - 1);
    return offsetof(preload_record, record) + want;
}

// The name of a site's type records: its entry point's.
const char *record_name(const site_call &c) {
    if (c.site == &preload_table->overflow) return "(other)";
    return preload_entry_names[site_key_entry(__atomic_load_n(&c.site->key, __ATOMIC_RELAXED))];
}

// A record in the shared mapping, whose counts outlive the program. The
// library's own records come from the heap, out of kestro-run's sight, so
// this one is made here as the library makes its own, and listed in the
// thread's table as the library lists them. False where the mapping has no
// room left.
bool shared_record(site_call &c) {
    preload_shared *h = shared_header();
    if (!__atomic_load_n(&records_size, __ATOMIC_RELAXED)) {
        __atomic_store_n(&records_from, (uintptr_t)h + shared_store_offset(), __ATOMIC_RELAXED);
        __atomic_store_n(&records_size, shared_size() - shared_store_offset(), __ATOMIC_RELAXED);
    }
    // In the sampled mode each record has its weights in front of it.
    size_t front = record_weights_bytes(), want = front + record_bytes();
    if (!__atomic_load_n(&overflow_room, __ATOMIC_ACQUIRE)) {
        char *room = (char *)shared_take(want * KESTRO_PRELOAD_SHARDS, alignof(preload_record));
        char *none = nullptr;
        // A thread that lost the race leaves its room spent.
        if (room) __atomic_compare_exchange_n(&overflow_room, &none, room, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE);
    }
    char *at;
    if (c.site == &preload_table->overflow)
        at = overflow_room ? overflow_room + want * c.shard : nullptr;
    else
        at = (char *)shared_take(want, alignof(preload_record));
    if (!at) return false;
    preload_record *p = (preload_record *)(at + front);
    p->site = site_index(preload_table, c.site);
    p->shard = c.shard;
    stats_record *r = &p->record;
    r->stats_desc.flag = 1;
    r->stats_desc.counters = &r->stats_counters;
    r->desc = &r->stats_desc;
    r->magic = STATS_RECORD_MAGIC;
    const char *name = record_name(c);
    memcpy(r->name, name, strlen(name) + 1);
    memcpy(r->name_copy, name, strlen(name) + 1);
    memcpy(r->kind, "C_struct", sizeof "C_struct");
    stats_record *expected = nullptr;
    if (!__atomic_compare_exchange_n(&c.counts->type_slot, &expected, r, false, __ATOMIC_RELEASE,
                                     __ATOMIC_ACQUIRE))
        return true;  // another thread of the shard bound it first: ours stays unused
    int was_busy = preload_busy;
    preload_busy = 1;
    if (hash_table *t = get_my_ti_hash_table_handle())
        hash_table_insert_with_storage(t, r->name, r, &r->entry);
    preload_busy = was_busy;
    return true;
}

// The type record of a site's shard, in the shared mapping. A site whose
// record the mapping has no room for joins the shared entry, as one the
// table has no room for does: a record on the heap would be out of
// kestro-run's sight. Without a mapping, or with statistics off, the
// library binds the slot itself.
const char *site_type_name(site_call &c) {
    if (!shared_header() || __atomic_load_n(&kestro_always_on_disabled, __ATOMIC_RELAXED))
        return record_name(c);
    if (shared_record(c)) return "";
    if (c.site != &preload_table->overflow) {
        c.site = site_overflow(preload_table);
        c.counts = site_counts(preload_table, c.site, c.shard);
        if (__atomic_load_n(&c.counts->type_slot, __ATOMIC_ACQUIRE)) return "";
        if (shared_record(c)) return "";
    }
    __atomic_fetch_add(&shared_header()->records_lost, 1, __ATOMIC_RELAXED);
    return record_name(c);
}

void first_publish(preload_site *s, uintptr_t ret) {
    site_publish(s, &ret, 1);
    int was_busy = preload_busy;
    preload_busy = 1;
    shared_frames_seen(&ret, 1);
    preload_busy = was_busy;
}

unsigned assign_shard() {
    unsigned s = __atomic_fetch_add(&next_shard, 1, __ATOMIC_RELAXED) & (KESTRO_PRELOAD_SHARDS - 1);
    shard_plus_one = s + 1;
    if (leak_on()) leak_thread_start(&last.block);
    return s;
}

// The first frames of the caller's stack. The compiler's unwinder (its
// copy in this library on x86_64, else the C library's backtrace), which
// finds tables without a lock (on 32-bit x86 once unwind_route.cpp has sent
// its lookups to the unwinder's own copy) and allocates nothing once loaded
// (the start loaded it): 1.4 to 2 us for five frames, so a stack whose
// steps are all in the cache (unwind_cache.cpp) is walked from there, the
// unwinder's frames in about a tenth of that. libunwind's
// unw_backtrace when asked for: its per-thread cache knows a return
// address's frame after the first visit (0.1 us); its memory comes from
// mappings of its own, and only a first visit asks the loader for the
// object's tables, under the loader's lock. Our own frames come first and
// are skipped up to the return address of the entry point.
// The frames from the caller's return address on; 0 if the walk never met
// it.
__attribute__((always_inline)) inline unsigned caller_frames(uintptr_t ret, uintptr_t *frames,
                                                             unsigned depth) {
    preload_backtrace_fn walk = preload_unw_backtrace;
#ifdef KESTRO_PRELOAD_UNWIND_CACHE
    if (!walk && preload_unwind_cache_on) {
        int k = preload_cached_frames(ret, frames, depth);
        if (k >= 0) return (unsigned)k;
    }
#endif
#ifdef KESTRO_PRELOAD_OWN_UNWINDER
    if (!walk) return preload_frames_from(ret, frames, depth);
#endif
    void *buf[KESTRO_PRELOAD_DEPTH_MAX + 3];
    // Our own frames: at most three.
    int n = walk ? walk(buf, (int)depth + 3) : preload_backtrace(buf, (int)depth + 3);
    int i = 0;
#ifdef __arm__
    // Thumb return addresses carry bit 0; the unwinder's may not.
    while (i < n && ((uintptr_t)buf[i] | 1) != (ret | 1)) i++;
#else
    while (i < n && (uintptr_t)buf[i] != ret) i++;
#endif
    unsigned k = 0;
    for (; i < n && k < depth; i++) frames[k++] = (uintptr_t)buf[i];
    return k;
}

preload_site *stack_site(uintptr_t ret, unsigned entry) {
    uintptr_t frames[KESTRO_PRELOAD_DEPTH_MAX];
    unsigned depth = __atomic_load_n(&preload_depth, __ATOMIC_RELAXED);
    preload_busy = 1;  // a signal handler's allocation meanwhile is not unwound into
    unsigned k = caller_frames(ret, frames, depth);
    preload_busy = 0;
    if (!k) frames[k++] = ret;  // the unwinder lost its way: the caller at least
    preload_site *s = site_find(preload_table, stack_key(frames, k, entry));
    if (__builtin_expect(__atomic_load_n(&s->depth, __ATOMIC_ACQUIRE) == 0, 0))
        first_walk(s, frames, k, depth);
    return s;
}

// A site's first stack: a walk that fell short of the depth is told apart
// from one that met the start of the stack, and the site says so.
void first_walk(preload_site *s, const uintptr_t *frames, unsigned k, unsigned depth) {
    uintptr_t cut = 0;
    preload_busy = 1;
    if (s != &preload_table->overflow) cut = preload_cut_address(frames, k, depth);
    site_publish(s, frames, k, cut);
    shared_frames_seen(frames, k);
    preload_busy = 0;
}

inline void max_into(kestro_u64 &peak, uint64_t v) {
    uint64_t p = __atomic_load_n(&peak, __ATOMIC_RELAXED);
    while (v > p && !__atomic_compare_exchange_n(&peak, &p, v, true, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED)) {
    }
}

// Before a shard's figure changes: if the process reached a new peak since
// the shard last changed, what it holds now is what it held at that peak.
void save_at_peak(preload_site_counts *s) {
    uint64_t e = __atomic_load_n(&preload_totals->peak_epoch, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&s->saved_epoch, __ATOMIC_RELAXED) == e) return;
    const stats_record *r = __atomic_load_n(&s->type_slot, __ATOMIC_ACQUIRE);
    uint64_t bytes = 0, blocks = 0;
    if (r) {
        const stats_counters *k = record_counters(r);
        bytes = load64(k->requested_bytes);
        blocks = load64(k->alloc_count) - load64(k->free_count);
    }
    __atomic_store_n(&s->saved_bytes, bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&s->saved_blocks, blocks, __ATOMIC_RELAXED);
    __atomic_store_n(&s->saved_epoch, e, __ATOMIC_RELEASE);
}

void process_add(int64_t bytes, int64_t blocks) {
    uint64_t b = __atomic_add_fetch(&preload_totals->live_bytes, (uint64_t)bytes, __ATOMIC_RELAXED);
    uint64_t n = __atomic_add_fetch(&preload_totals->live_blocks, (uint64_t)blocks, __ATOMIC_RELAXED);
    if (bytes > 0 && b > __atomic_load_n(&preload_totals->peak_bytes, __ATOMIC_RELAXED)) {
        max_into(preload_totals->peak_bytes, b);
        __atomic_fetch_add(&preload_totals->peak_epoch, 1, __ATOMIC_RELEASE);
    }
    if (blocks > 0) max_into(preload_totals->peak_blocks, n);
}

// After an allocation through a shard: its record's live figures.
void shard_peak(preload_site_counts *s) {
    const stats_record *r = __atomic_load_n(&s->type_slot, __ATOMIC_ACQUIRE);
    if (!r) return;
    const stats_counters *k = record_counters(r);
    max_into(s->peak_bytes, load64(k->requested_bytes));
    max_into(s->peak_blocks, load64(k->alloc_count) - load64(k->free_count));
}

// The thread's last block, freed next. Its record is still the one it was
// made through unless another thread freed it and the address came back
// from a site of another shard.
void temporary(const void *p) {
    const alloc_header *h = (const alloc_header *)p - 1;
    if (h->type_rec == __atomic_load_n(&last.counts->type_slot, __ATOMIC_RELAXED))
        count_add(last.counts->temporary, 1);
}

// A failed allocation is a call that allocated nothing. The entry points
// refuse a size that cannot fit with its header without asking the C
// library, which would have said ENOMEM.
__attribute__((cold, noinline)) void *refused(const site_call &c) {
    if (sampling_on()) tally_call(c.entry, 0, 0, 0);
    count_add(c.counts->other_calls, 1);
    errno = ENOMEM;
    return nullptr;
}

// A call refused before it reached an entry point.
__attribute__((cold, noinline)) void refused_call(uintptr_t ret, unsigned entry) {
    errno_keeper keep;
    site_call c;
    open_site(c, ret, entry);
    if (sampling_on()) tally_call(entry, 0, 0, 0);
    count_add(c.counts->other_calls, 1);
}

// Only code that the library calls back into (a signal handler, a hook a
// program defines) can resize a live block while busy. The new block goes
// straight to the next allocator like everything made while busy.
__attribute__((cold)) void *busy_realloc_live(void *ptr, size_t size) {
    size_t old = block_size(ptr);
    void *p = nullptr;
    if (size) {
        p = NEXT(malloc)(size);
        if (!p) return nullptr;
        memcpy(p, ptr, old < size ? old : size);
    }
    if (peaks_on()) releasing(ptr);
    if (ptr == last.block) last.block = nullptr;
    if (leak_on()) leak_remove(ptr);
    // Sampled: the block leaves the sample; the new one is counted as one
    // that was not sampled, which its release will take off.
    if (sampling_on()) {
        size_t was = live_usable(ptr);
        weigh(ptr, -1);
        preload_tally *t = tally();  // a release, as the exact mode counts it, and no call
        tally_bump(t->releases, 1);
        if (p) tally_live(t, (int64_t)NEXT(usable_size)(p) - (int64_t)was, 0);
        else tally_live(t, -(int64_t)was, -1);
    }
    __kestro_free(ptr);
    return p;
}

// ---- the next allocator ---------------------------------------------------

__thread bool resolving KESTRO_PRELOAD_TLS;
size_t bootstrap_used;
// Whether the next allocator keeps a word of its own in front of every block
// (the C library's chunk header): then the word before a block at the start
// of a page is mapped. False until known.
bool next_headed;

// Blocks of the arena: the size in the word before, which is never the
// header's magic.
void *bootstrap_alloc(size_t size, size_t align) {
    if (align < malloc_alignment) align = malloc_alignment;
    if (!is_power_of_two(align) || size > bootstrap_size) {
        errno = ENOMEM;
        return nullptr;
    }
    uintptr_t base = (uintptr_t)bootstrap_arena;
    size_t used = __atomic_load_n(&bootstrap_used, __ATOMIC_RELAXED), start;
    do {
        start = ((base + used + sizeof(size_t) + align - 1) & ~(uintptr_t)(align - 1)) - base;
        if (start > bootstrap_size - size) {
            errno = ENOMEM;
            return nullptr;
        }
    } while (!__atomic_compare_exchange_n(&bootstrap_used, &used, start + size, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    ((size_t *)(bootstrap_arena + start))[-1] = size;
    return bootstrap_arena + start;
}

size_t bootstrap_usable_size(void *ptr) { return ((const size_t *)ptr)[-1]; }

// A block of another allocator seen before that allocator is known is kept:
// it cannot be freed yet, and a small leak is harmless.
void bootstrap_free(void *) {}
void *bootstrap_malloc(size_t size) { return bootstrap_alloc(size, 0); }
void *bootstrap_calloc(size_t nmemb, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return bootstrap_alloc(bytes, 0);  // never used before: zero
}
void *bootstrap_memalign(size_t alignment, size_t size) { return bootstrap_alloc(size, alignment); }
int bootstrap_posix_memalign(void **memptr, size_t alignment, size_t size) {
    void *p = bootstrap_alloc(size, alignment);
    if (!p) return ENOMEM;
    *memptr = p;
    return 0;
}
void *bootstrap_valloc(size_t size) { return bootstrap_alloc(size, 4096); }
size_t bootstrap_usable(void *ptr) { return in_bootstrap(ptr) ? bootstrap_usable_size(ptr) : 0; }

// An arena block resized: moved to the next allocator once it is known.
void *bootstrap_realloc(void *ptr, size_t size) {
    if (ptr && !in_bootstrap(ptr)) {
        errno = ENOMEM;  // another allocator's block, whose size is unknown yet
        return nullptr;
    }
    void *p = resolving ? bootstrap_alloc(size, 0) : NEXT(malloc)(size);
    if (p && ptr) {
        size_t old = bootstrap_usable_size(ptr);
        memcpy(p, ptr, old < size ? old : size);
    }
    return p;
}

const next_allocator bootstrap = {bootstrap_malloc,   bootstrap_free,           bootstrap_calloc,
                                  bootstrap_realloc,  bootstrap_memalign,       bootstrap_posix_memalign,
                                  bootstrap_memalign, bootstrap_valloc,         bootstrap_valloc,
                                  bootstrap_usable};

void *next_symbol(const char *name, void *otherwise) {
    void *f = dlsym(RTLD_NEXT, name);
    return f ? f : otherwise;
}

const void *object_of(const void *f) {
    Dl_info info;
    return f && dladdr(f, &info) ? info.dli_fbase : nullptr;
}

// Looked up once per process (again by concurrent first calls, to the same
// result). An allocation dlsym makes meanwhile comes back here and is
// served by the arena; a name the lookup misses keeps the C library's.
const next_allocator &resolve_next() {
    if (resolving) return bootstrap;
    resolving = true;
    errno_keeper keep;
    next_allocator n;
    n.malloc = (decltype(n.malloc))next_symbol("malloc", (void *)&__libc_malloc);
    n.free = (decltype(n.free))next_symbol("free", (void *)&__libc_free);
    n.calloc = (decltype(n.calloc))next_symbol("calloc", (void *)&__libc_calloc);
    n.realloc = (decltype(n.realloc))next_symbol("realloc", (void *)&__libc_realloc);
    n.memalign = (decltype(n.memalign))next_symbol("memalign", (void *)&__libc_memalign);
    n.posix_memalign = (decltype(n.posix_memalign))next_symbol(
        "posix_memalign", (void *)&bootstrap_posix_memalign);
    n.aligned_alloc =
        (decltype(n.aligned_alloc))next_symbol("aligned_alloc", (void *)&__libc_memalign);
    n.valloc = (decltype(n.valloc))next_symbol("valloc", (void *)&__libc_valloc);
    n.pvalloc = (decltype(n.pvalloc))next_symbol("pvalloc", (void *)&__libc_pvalloc);
    n.usable_size =
        (decltype(n.usable_size))next_symbol("malloc_usable_size", (void *)&bootstrap_usable);
    const void *libc = object_of((const void *)&gnu_get_libc_version);
    __atomic_store_n(&next_headed, libc && object_of((const void *)n.free) == libc,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.usable_size, n.usable_size, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.pvalloc, n.pvalloc, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.valloc, n.valloc, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.aligned_alloc, n.aligned_alloc, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.posix_memalign, n.posix_memalign, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.memalign, n.memalign, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.realloc, n.realloc, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.calloc, n.calloc, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.free, n.free, __ATOMIC_RELAXED);
    __atomic_store_n(&next_alloc.malloc, n.malloc, __ATOMIC_RELAXED);
    resolving = false;
    return next_alloc;
}

// The word before a block at the start of a page. Behind the C library's
// chunk header it is always mapped; elsewhere the kernel reads it and says
// when nothing readable is there. Where that call is refused (a seccomp
// filter), rt_sigprocmask with no valid way to change the mask is asked
// instead: the kernel copies the set in (EFAULT if it cannot) before it
// looks at how, and then changes nothing.
bool live_at_page_start(const void *p) {
    NEXT(free);
    if (__atomic_load_n(&next_headed, __ATOMIC_RELAXED)) return word_before(p) == ALLOC_HEADER_MAGIC;
    errno_keeper keep;
    uintptr_t word = 0, at = (uintptr_t)p - sizeof word;
    iovec local{&word, sizeof word}, remote{(void *)at, sizeof word};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n != (ssize_t)sizeof word && errno != EFAULT &&
        !(syscall(SYS_rt_sigprocmask, -1, (void *)at, nullptr, sizeof(uint64_t)) < 0 &&
          errno == EFAULT))
        word = word_before(p);
    return word == ALLOC_HEADER_MAGIC;
}

// ---- the next operator new and delete -------------------------------------

#if __SIZEOF_SIZE_T__ == 8
#define CXX_SIZE "m"
#else
#define CXX_SIZE "j"
#endif
const char *const cxx_names[cx_count] = {
    "_Znw" CXX_SIZE, "_Zna" CXX_SIZE,
    "_Znw" CXX_SIZE "RKSt9nothrow_t", "_Zna" CXX_SIZE "RKSt9nothrow_t",
    "_Znw" CXX_SIZE "St11align_val_t", "_Zna" CXX_SIZE "St11align_val_t",
    "_Znw" CXX_SIZE "St11align_val_tRKSt9nothrow_t", "_Zna" CXX_SIZE "St11align_val_tRKSt9nothrow_t",
    "_ZdlPv", "_ZdaPv",
    "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
    "_ZdlPv" CXX_SIZE, "_ZdaPv" CXX_SIZE,
    "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t",
    "_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t",
    "_ZdlPv" CXX_SIZE "St11align_val_t", "_ZdaPv" CXX_SIZE "St11align_val_t",
};

// Where the next definition is missing: the next allocator's functions,
// and for a throwing form that fails, the end the C++ library has without
// exceptions.
void *missing_new(size_t size) {
    void *p = NEXT(malloc)(size);
    if (!p) abort();
    return p;
}
void *missing_new_nothrow(size_t size, const std::nothrow_t &) { return NEXT(malloc)(size); }
void *missing_new_aligned(size_t size, std::align_val_t a) {
    void *p = NEXT(aligned_alloc)((size_t)a, (size + (size_t)a - 1) & ~((size_t)a - 1));
    if (!p) abort();
    return p;
}
void *missing_new_aligned_nothrow(size_t size, std::align_val_t a, const std::nothrow_t &) {
    return NEXT(aligned_alloc)((size_t)a, (size + (size_t)a - 1) & ~((size_t)a - 1));
}
void missing_delete(void *ptr) { foreign_free(ptr); }
void missing_delete_nothrow(void *ptr, const std::nothrow_t &) { foreign_free(ptr); }
void missing_delete_sized(void *ptr, size_t) { foreign_free(ptr); }
void missing_delete_aligned(void *ptr, std::align_val_t) { foreign_free(ptr); }
void missing_delete_aligned_nothrow(void *ptr, std::align_val_t, const std::nothrow_t &) {
    foreign_free(ptr);
}
void missing_delete_sized_aligned(void *ptr, size_t, std::align_val_t) { foreign_free(ptr); }

const void *const cxx_missing[cx_count] = {
    (void *)missing_new, (void *)missing_new,
    (void *)missing_new_nothrow, (void *)missing_new_nothrow,
    (void *)missing_new_aligned, (void *)missing_new_aligned,
    (void *)missing_new_aligned_nothrow, (void *)missing_new_aligned_nothrow,
    (void *)missing_delete, (void *)missing_delete,
    (void *)missing_delete_nothrow, (void *)missing_delete_nothrow,
    (void *)missing_delete_sized, (void *)missing_delete_sized,
    (void *)missing_delete_aligned, (void *)missing_delete_aligned,
    (void *)missing_delete_aligned_nothrow, (void *)missing_delete_aligned_nothrow,
    (void *)missing_delete_sized_aligned, (void *)missing_delete_sized_aligned,
};

// Once per process, after the next allocator (concurrent first calls look
// up the same). dlsym's allocations meanwhile go straight through.
int resolve_cxx() {
    void *next_malloc = (void *)NEXT(malloc);
    errno_keeper keep;
    int was_busy = preload_busy;
    preload_busy = 1;
    void *found[cx_count];
    for (unsigned i = 0; i < cx_count; i++) found[i] = dlsym(RTLD_NEXT, cxx_names[i]);
    int mode = !found[cx_new] || object_of(found[cx_new]) == object_of(next_malloc) ? cxx_counted
                                                                                   : cxx_forward;
    for (unsigned i = 0; i < cx_count; i++)
        __atomic_store_n(&cxx_next[i], found[i] ? found[i] : (void *)cxx_missing[i],
                         __ATOMIC_RELAXED);
    __atomic_store_n(&cxx_mode, mode, __ATOMIC_RELAXED);
    preload_busy = was_busy;
    return mode;
}

}  // namespace
