// LD_PRELOAD mode: the C library's allocation functions, each routed through
// the instrumented entry point with the caller's return address as its call
// site and the site's own pair of record slots. While an entry point runs
// (and while the preload mode does its own work) the thread is busy, and
// every allocation it makes goes straight to the C library, so nothing
// recurses and the library's own structures carry no header. Blocks without
// a live header (from before we took over, or made while busy) are foreign
// and pass through.
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "preload.h"

#define KESTRO_PRELOAD_API extern "C" __attribute__((visibility("default")))
#define RETURN_ADDRESS() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

__thread int preload_busy KESTRO_PRELOAD_TLS;
preload_site_table preload_sites;

namespace {

// The C library's malloc alignment: blocks it hands out, and so our blocks
// a header into them, satisfy any alignment up to this.
constexpr size_t malloc_alignment = alignof(max_align_t);

// What an entry point needs from the site of one call. The type name is
// read only while the site's type slot is empty, so it is made only then.
struct site_call {
    kestro_callsite callsite;
    preload_site *site;
    const char *type_name;
    char name[2 + 2 * sizeof(uintptr_t) + 1];
};

__attribute__((cold, noinline)) const char *site_type_name(site_call &c);

__attribute__((always_inline)) inline void open_site(site_call &c, uintptr_t ret, unsigned entry) {
    c.callsite = ret;
    c.site = site_find(&preload_sites, site_key(ret, entry));
    c.type_name = __atomic_load_n(&c.site->type_slot, __ATOMIC_RELAXED) ? "" : site_type_name(c);
}

#define SITE_ARGS(c, entry) \
    (c).callsite, &(c).site->type_slot, (c).type_name, &(c).site->group_slot, \
        ((c).site == &preload_sites.overflow ? "(other)" : preload_entry_names[entry])

inline preload_site_counts *counts_of(const site_call &c) {
    return site_counts(&preload_sites, c.site);
}
inline void count_add(kestro_u64 &counter, size_t n) {
    __atomic_fetch_add(&counter, (uint64_t)n, __ATOMIC_RELAXED);
}
inline void count_request(const site_call &c, size_t size) { count_add(counts_of(c)->requested, size); }

// The word in front of a foreign pointer is the C library's chunk header,
// outside the block: reading it is intended.
__attribute__((no_sanitize("address", "hwaddress"))) inline bool is_live_block(const void *p) {
    return ((const uintptr_t *)p)[-1] == ALLOC_HEADER_MAGIC;
}

inline bool is_power_of_two(size_t x) { return x && !(x & (x - 1)); }

void *refused(const site_call &c, size_t size);
void refused_call(uintptr_t ret, unsigned entry);
void *busy_realloc_live(void *ptr, size_t size);
size_t libc_usable_size(void *block);
int libc_posix_memalign(void **memptr, size_t alignment, size_t size);

// Runs one instrumented call with the thread marked busy.
#define ACCOUNTED(call)            \
    ({                             \
        preload_busy = 1;          \
        auto r_ = (call);          \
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
    site_call c;
    open_site(c, ret, entry);
    void *p = alignment <= malloc_alignment
                  ? ACCOUNTED(__kestro_malloc(SITE_ARGS(c, entry), size))
                  : ACCOUNTED(__kestro_memalign(SITE_ARGS(c, entry), alignment, size));
    if (!p) return refused(c, size);
    count_request(c, size);
    return p;
}

}  // namespace

KESTRO_PRELOAD_API void *malloc(size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return __libc_malloc(size);
    site_call c;
    open_site(c, RETURN_ADDRESS(), pe_malloc);
    void *p = ACCOUNTED(__kestro_malloc(SITE_ARGS(c, pe_malloc), size));
    if (__builtin_expect(!p, 0)) return refused(c, size);
    count_request(c, size);
    return p;
}

// A live block is released through the release path even while busy: the
// library frees only what it allocated, and a block it got from an entry
// point of ours carries a header.
KESTRO_PRELOAD_API void free(void *ptr) noexcept {
    if (!ptr || !is_live_block(ptr)) {
        __libc_free(ptr);
        return;
    }
    int was_busy = preload_busy, saved_errno = errno;  // free keeps errno
    preload_busy = 1;
    __kestro_free(ptr);
    preload_busy = was_busy;
    errno = saved_errno;
}

KESTRO_PRELOAD_API void *calloc(size_t nmemb, size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return __libc_calloc(nmemb, size);
    site_call c;
    open_site(c, RETURN_ADDRESS(), pe_calloc);
    void *p = ACCOUNTED(__kestro_calloc(SITE_ARGS(c, pe_calloc), nmemb, size));
    size_t bytes;
    if (__builtin_expect(!p, 0))
        return refused(c, __builtin_mul_overflow(nmemb, size, &bytes) ? (size_t)-1 : bytes);
    count_request(c, nmemb * size);
    return p;
}

namespace {
// A resize is charged to the resizing site as a fresh allocation; growth is
// counted against the size the block had.
__attribute__((always_inline)) inline void *accounted_realloc(uintptr_t ret, unsigned entry,
                                                              void *ptr, size_t size) {
    if (__builtin_expect(preload_busy, 0))
        return ptr && is_live_block(ptr) ? busy_realloc_live(ptr, size) : __libc_realloc(ptr, size);
    if (ptr && !is_live_block(ptr)) return __libc_realloc(ptr, size);  // foreign
    site_call c;
    open_site(c, ret, entry);
    size_t old = ptr ? ((const alloc_header *)ptr - 1)->size : 0;
    void *p = ACCOUNTED(__kestro_realloc(SITE_ARGS(c, entry), ptr, size));
    if (__builtin_expect(!p, 0)) {
        if (ptr && !size) {  // released
            count_add(counts_of(c)->other_calls, 1);
            return nullptr;
        }
        return refused(c, size);
    }
    count_request(c, size);
    if (size > old) count_add(counts_of(c)->grown, size - old);
    return p;
}
}  // namespace

KESTRO_PRELOAD_API void *realloc(void *ptr, size_t size) noexcept {
    return accounted_realloc(RETURN_ADDRESS(), pe_realloc, ptr, size);
}

KESTRO_PRELOAD_API void *reallocarray(void *ptr, size_t nmemb, size_t size) noexcept {
    size_t bytes;
    if (__builtin_expect(__builtin_mul_overflow(nmemb, size, &bytes), 0)) {
        if (!preload_busy) refused_call(RETURN_ADDRESS(), pe_reallocarray);
        errno = ENOMEM;
        return nullptr;
    }
    return accounted_realloc(RETURN_ADDRESS(), pe_reallocarray, ptr, bytes);
}

KESTRO_PRELOAD_API void *memalign(size_t alignment, size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return __libc_memalign(alignment, size);
    return accounted_memalign(RETURN_ADDRESS(), pe_memalign, alignment, size);
}

// C17 and the C library (since 2.38) refuse an alignment that is not a
// power of two rather than round it.
KESTRO_PRELOAD_API void *aligned_alloc(size_t alignment, size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return __libc_memalign(alignment, size);
    if (!is_power_of_two(alignment)) {
        refused_call(RETURN_ADDRESS(), pe_aligned_alloc);
        errno = EINVAL;
        return nullptr;
    }
    return accounted_memalign(RETURN_ADDRESS(), pe_aligned_alloc, alignment, size);
}

// Reports through its result only: errno is kept.
KESTRO_PRELOAD_API int posix_memalign(void **memptr, size_t alignment, size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return libc_posix_memalign(memptr, alignment, size);
    int saved_errno = errno, rc = 0;
    if (!is_power_of_two(alignment) || alignment % sizeof(void *)) {
        refused_call(RETURN_ADDRESS(), pe_posix_memalign);
        rc = EINVAL;
    } else if (alignment <= malloc_alignment) {
        void *p = accounted_memalign(RETURN_ADDRESS(), pe_posix_memalign, alignment, size);
        if (p)
            *memptr = p;
        else
            rc = ENOMEM;
    } else {
        site_call c;
        open_site(c, RETURN_ADDRESS(), pe_posix_memalign);
        rc = ACCOUNTED(__kestro_posix_memalign(SITE_ARGS(c, pe_posix_memalign), memptr,
                                               alignment, size));
        if (rc == 0)
            count_request(c, size);
        else
            count_add(counts_of(c)->other_calls, 1);
    }
    errno = saved_errno;
    return rc;
}

KESTRO_PRELOAD_API void *valloc(size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return __libc_valloc(size);
    site_call c;
    open_site(c, RETURN_ADDRESS(), pe_valloc);
    void *p = ACCOUNTED(__kestro_valloc(SITE_ARGS(c, pe_valloc), size));
    if (!p) return refused(c, size);
    count_request(c, size);
    return p;
}

KESTRO_PRELOAD_API void *pvalloc(size_t size) noexcept {
    if (__builtin_expect(preload_busy, 0)) return __libc_pvalloc(size);
    site_call c;
    open_site(c, RETURN_ADDRESS(), pe_pvalloc);
    void *p = ACCOUNTED(__kestro_pvalloc(SITE_ARGS(c, pe_pvalloc), size));
    if (!p) return refused(c, size);
    count_request(c, ((const alloc_header *)p - 1)->size);  // the rounded size it was charged
    return p;
}

// Writing up to the result is safe. A block whose header begins its
// C-library block keeps the C library's spare bytes, and so do its resizes;
// an aligned block offers just what was asked for, since a resize copies
// only that.
KESTRO_PRELOAD_API size_t malloc_usable_size(void *ptr) noexcept {
    if (!ptr) return 0;
    if (!is_live_block(ptr)) return libc_usable_size(ptr);
    const alloc_header *h = (const alloc_header *)ptr - 1;
    if (h->base) return h->size;
    return libc_usable_size((void *)h) - sizeof(alloc_header);
}

// ---- slow paths -----------------------------------------------------------

namespace {

const char *site_type_name(site_call &c) {
    if (c.site == &preload_sites.overflow) return "(other)";
    // The name is the return address; the exit report resolves it.
    static const char digits[] = "0123456789abcdef";
    char *q = c.name + sizeof c.name;
    *--q = 0;
    uintptr_t v = c.callsite;
    do *--q = digits[v & 15];
    while (v >>= 4);
    *--q = 'x';
    *--q = '0';
    return q;
}

// A failed allocation is a call that allocated nothing. The entry points
// refuse a size that cannot fit with its header without asking the C
// library, which would have said ENOMEM.
__attribute__((cold, noinline)) void *refused(const site_call &c, size_t size) {
    count_add(counts_of(c)->other_calls, 1);
    if (size > PTRDIFF_MAX) errno = ENOMEM;
    return nullptr;
}

// A call refused before it reached an entry point.
__attribute__((cold, noinline)) void refused_call(uintptr_t ret, unsigned entry) {
    site_call c;
    c.site = site_find(&preload_sites, site_key(ret, entry));
    count_add(counts_of(c)->other_calls, 1);
}

// Only code that the library calls back into (a signal handler, a hook a
// program defines) can resize a live block while busy. The new block goes
// straight to the C library like everything made while busy.
__attribute__((cold)) void *busy_realloc_live(void *ptr, size_t size) {
    const alloc_header *h = (const alloc_header *)ptr - 1;
    size_t old = h->size;
    void *p = nullptr;
    if (size) {
        p = __libc_malloc(size);
        if (!p) return nullptr;
        memcpy(p, ptr, old < size ? old : size);
    }
    __kestro_free(ptr);
    return p;
}

using usable_size_fn = size_t (*)(void *);
usable_size_fn libc_usable;

__attribute__((cold, noinline)) usable_size_fn resolve_usable_size() {
    int was_busy = preload_busy;
    preload_busy = 1;  // dlsym may allocate
    auto f = (usable_size_fn)dlsym(RTLD_NEXT, "malloc_usable_size");
    preload_busy = was_busy;
    __atomic_store_n(&libc_usable, f, __ATOMIC_RELEASE);
    return f;
}

size_t libc_usable_size(void *block) {
    usable_size_fn f = __atomic_load_n(&libc_usable, __ATOMIC_ACQUIRE);
    if (!f) f = resolve_usable_size();
    return f ? f(block) : 0;
}

// The library's own posix_memalign calls, with the C library's checks and
// its aligned allocator.
int libc_posix_memalign(void **memptr, size_t alignment, size_t size) {
    if (!is_power_of_two(alignment) || alignment % sizeof(void *)) return EINVAL;
    int saved_errno = errno;
    void *p = __libc_memalign(alignment, size);
    errno = saved_errno;
    if (!p) return ENOMEM;
    *memptr = p;
    return 0;
}

}  // namespace
