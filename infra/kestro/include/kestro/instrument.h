/*
 * kestro: instrumenting a call site in one expression.
 *
 *     char *buf = KESTRO_MALLOC("rx_buffer", "net", len);
 *     ...
 *     KESTRO_FREE(buf);
 *
 * Each use of a macro below is one call site. It gets its own static
 * struct kestro_site holding the site's record slots, and a description
 * (kestro_site_desc: file, function, line, names) in the object's
 * "kestro_sites" section. The site's callsite identifier is its number, made
 * from file, function and line (see kestro_site_desc): the same in every
 * process and on every board for the same source, so a callsite read from a
 * stats file of a process long gone still names a source line.
 * kestro_site_lookup gives the description of a number in the live process.
 * Two uses on one source line share a number (their records stay apart).
 *
 * A site keeps KESTRO_SITE_SHARDS pairs of record slots; each thread uses the
 * pair of its shard (drawn round-robin at its first call through any site),
 * so threads that share a site charge different records and do not pass the
 * records' cache lines between CPUs. A site binds at most one type record
 * and one group record per shard; the totals report merges them by name,
 * and callsite tracking sees one callsite per site.
 *
 * A site in an inline function shared by several translation units is one
 * site in C++ and one site per translation unit in C (a static inline
 * function has a copy per unit; they share the number); each instantiation
 * of a template is a site.
 *
 * The type and group names are read only on the first allocation through
 * each of the site's slots, so they are normally string literals; a name
 * given at run time must stay readable for as long as threads keep arriving
 * at the site, and is not recorded in the description.
 *
 * The macros are GNU statement expressions: gcc or clang, C or C++, inside
 * a function. C99 and C++.
 */
#ifndef KESTRO_INSTRUMENT_H
#define KESTRO_INSTRUMENT_H

#include <kestro/kestro.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRO_SITE_SHARDS 8 /* a power of two */

typedef struct kestro_site_slots {
    stats_record *type_slot;
    stats_record *group_slot;
} kestro_site_slots;

/* The static state of one instrumented call site. */
typedef struct kestro_site {
    kestro_callsite number;          /* 0 until the site's first call */
    const kestro_site_desc *desc;
    kestro_site_slots shard[KESTRO_SITE_SHARDS];
} kestro_site;

/* The site's first call: its number, made from its description, stored in
 * site->number, and the site registered for kestro_site_lookup. */
KESTRO_API kestro_callsite __kestro_site_number(kestro_site *site);

/* This thread's shard plus 1; 0 until its first call through a site. */
KESTRO_API extern __thread uint32_t kestro_thread_shard
    __attribute__((tls_model("initial-exec")));
/* Draws the calling thread's shard and returns it plus 1. */
KESTRO_API uint32_t __kestro_thread_shard_draw(void);

#ifdef __cplusplus
}
#endif

#if defined(__has_attribute)
#if __has_attribute(retain)
#define KESTRO_SITE_RETAIN_ __attribute__((retain))
#endif
#endif
#ifndef KESTRO_SITE_RETAIN_
#define KESTRO_SITE_RETAIN_
#endif

/* A name given as a constant is recorded in the description; any other is
 * not evaluated there. */
#define KESTRO_SITE_NAME_(name) (__builtin_constant_p(name) ? (name) : (const char *)0)

/* The two pieces of static state of one site: constant-initialised, so no
 * guard and no code at load time. */
#define KESTRO_SITE_DEFINE_(site, type_name, group_name)                                  \
    static const kestro_site_desc site##_desc                                            \
        __attribute__((section("kestro_sites"), used, aligned(sizeof(void *))))          \
        KESTRO_SITE_RETAIN_ = {__FILE__, __func__, KESTRO_SITE_NAME_(type_name),         \
                               KESTRO_SITE_NAME_(group_name), __LINE__, 0};              \
    static kestro_site site = {0, &site##_desc, {{0, 0}}}

/* Calls the entry point fn with a static site of its own as the five
 * leading arguments, then fn's own arguments: fn may be any entry point
 * (KESTRO_AT_SITE(__kestro___strdup, "label", "config", s)). */
#define KESTRO_AT_SITE(fn, type_name, group_name, ...) __extension__({                   \
    KESTRO_SITE_DEFINE_(__kestro_site, type_name, group_name);                            \
    kestro_callsite __kestro_n = __atomic_load_n(&__kestro_site.number, __ATOMIC_RELAXED); \
    if (__builtin_expect(__kestro_n == 0, 0)) __kestro_n = __kestro_site_number(&__kestro_site); \
    uint32_t __kestro_sh = kestro_thread_shard;                                           \
    if (__builtin_expect(__kestro_sh == 0, 0)) __kestro_sh = __kestro_thread_shard_draw(); \
    kestro_site_slots *__kestro_s =                                                       \
        &__kestro_site.shard[(__kestro_sh - 1) & (KESTRO_SITE_SHARDS - 1)];               \
    fn(__kestro_n, &__kestro_s->type_slot, (type_name), &__kestro_s->group_slot,         \
       (group_name), __VA_ARGS__);                                                        \
})

#define KESTRO_MALLOC(type_name, group_name, size) \
    KESTRO_AT_SITE(__kestro_malloc, type_name, group_name, (size))
#define KESTRO_CALLOC(type_name, group_name, nmemb, member_size) \
    KESTRO_AT_SITE(__kestro_calloc, type_name, group_name, (nmemb), (member_size))
#define KESTRO_REALLOC(type_name, group_name, ptr, size) \
    KESTRO_AT_SITE(__kestro_realloc, type_name, group_name, (ptr), (size))
#define KESTRO_MEMALIGN(type_name, group_name, alignment, size) \
    KESTRO_AT_SITE(__kestro_memalign, type_name, group_name, (alignment), (size))
#define KESTRO_POSIX_MEMALIGN(type_name, group_name, memptr, alignment, size) \
    KESTRO_AT_SITE(__kestro_posix_memalign, type_name, group_name, (memptr), (alignment), (size))
#define KESTRO_VALLOC(type_name, group_name, size) \
    KESTRO_AT_SITE(__kestro_valloc, type_name, group_name, (size))
#define KESTRO_PVALLOC(type_name, group_name, size) \
    KESTRO_AT_SITE(__kestro_pvalloc, type_name, group_name, (size))
#define KESTRO_STRDUP(type_name, group_name, src) \
    KESTRO_AT_SITE(__kestro_strdup, type_name, group_name, (src))
#define KESTRO_STRNDUP(type_name, group_name, src, len) \
    KESTRO_AT_SITE(__kestro_strndup, type_name, group_name, (src), (len))
/* KESTRO_ASPRINTF(type, group, &str, "format", args...) */
#define KESTRO_ASPRINTF(type_name, group_name, strp, ...) \
    KESTRO_AT_SITE(__kestro_asprintf, type_name, group_name, (strp), __VA_ARGS__)
#define KESTRO_VASPRINTF(type_name, group_name, strp, fmt, ap) \
    KESTRO_AT_SITE(__kestro_vasprintf, type_name, group_name, (strp), (fmt), (ap))
#define KESTRO_TEMPNAM(type_name, group_name, dir, pfx) \
    KESTRO_AT_SITE(__kestro_tempnam, type_name, group_name, (dir), (pfx))

/* Releases a block from any of the above; other pointers pass through to
 * the C library's free. */
#define KESTRO_FREE(ptr) __kestro_free(ptr)

#endif /* KESTRO_INSTRUMENT_H */
