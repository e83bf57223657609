// Helpers for the tests of the allocation entry-point family: a call site
// that can call every entry point, the header of any block (aligned ones
// included, whose header may lie at an odd address), and the overhead table.
#pragma once
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "accounting_fixture.h"

#define SITE_ARGS id, &type_slot, type_name, &group_slot, group_name

struct family_site : site {
    family_site(const char *type, const char *group) : site{type, group} {}

    void *calloc(size_t n, size_t m) { return __kestro_calloc(SITE_ARGS, n, m); }
    void *realloc(void *p, size_t n) { return __kestro_realloc(SITE_ARGS, p, n); }
    void *memalign(size_t a, size_t n) { return __kestro_memalign(SITE_ARGS, a, n); }
    int posix_memalign(void **out, size_t a, size_t n) {
        return __kestro_posix_memalign(SITE_ARGS, out, a, n);
    }
    void *valloc(size_t n) { return __kestro_valloc(SITE_ARGS, n); }
    void *pvalloc(size_t n) { return __kestro_pvalloc(SITE_ARGS, n); }
    char *strdup(const char *s) { return __kestro_strdup(SITE_ARGS, s); }
    char *strdup2(const char *s) { return __kestro___strdup(SITE_ARGS, s); }
    char *strndup(const char *s, size_t n) { return __kestro_strndup(SITE_ARGS, s, n); }
    char *strndup2(const char *s, size_t n) { return __kestro___strndup(SITE_ARGS, s, n); }
    int vasprintf(char **out, const char *fmt, va_list ap) {
        return __kestro_vasprintf(SITE_ARGS, out, fmt, ap);
    }
    int asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        va_list ap;
        va_start(ap, fmt);
        int n = __kestro_vasprintf(SITE_ARGS, out, fmt, ap);
        va_end(ap);
        return n;
    }
    int asprintf_entry(char **out, const char *fmt, int a, const char *b) {
        return __kestro_asprintf(SITE_ARGS, out, fmt, a, b);
    }
    char *tempnam(const char *dir, const char *pfx) {
        return __kestro_tempnam(SITE_ARGS, dir, pfx);
    }
};

// A copy of the header in front of any block: aligned blocks with small
// alignments have theirs at addresses no alloc_header may be read at.
inline alloc_header header_copy(const void *p) {
    alloc_header h;
    memcpy(&h, (const char *)p - H, sizeof h);
    return h;
}

inline size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

// Under a sanitizer its allocator is the C library's: it refuses alignments
// that are no power of two, which glibc's raises to one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizer_allocator = true;
#else
inline constexpr bool sanitizer_allocator = false;
#endif
inline bool power_of_two(size_t x) { return x && !(x & (x - 1)); }

// The overhead of an aligned block: what lies between the C-library block
// and the caller's pointer. The documented 32-bit figures, and the same rule
// with the 64-byte header of 64-bit targets.
struct overhead_row {
    size_t alignment, overhead;
};
inline constexpr overhead_row overhead_table[] = {
#if UINTPTR_MAX == 0xffffffffu
    {1, 33}, {2, 34}, {4, 36}, {8, 40}, {16, 48}, {32, 32}, {64, 64}, {4096, 4096},
#else
    {1, 65}, {2, 66}, {4, 68}, {8, 72}, {16, 80}, {32, 96}, {64, 64}, {4096, 4096},
#endif
};
