/*
 * kestro: instrumenting a call site in one expression.
 *
 *     char *buf = KESTRO_MALLOC("rx_buffer", "net", len);
 *     ...
 *     KESTRO_FREE(buf);
 *
 * Each use of a macro below is one call site. It gets its own static
 * struct kestro_site holding the site's two record slots, its source file
 * and line; the site's callsite identifier is that struct's address, so it
 * is the same for every call from the site for the life of the process and
 * differs from every other site in any translation unit or shared object.
 * A site in an inline function shared by several translation units is one
 * site in C++ and one site per translation unit in C (a static inline
 * function has a copy per unit); each instantiation of a template is a site.
 *
 * The type and group names are read only on the first allocation through
 * the site (each slot then holds its record), so they are normally string
 * literals; a name given at run time must stay readable until then.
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

/* The static state of one instrumented call site. Library-made callsite
 * identifiers are the addresses of these, so a debugger can name a site
 * from a callsite: p *(struct kestro_site *)CALLSITE */
typedef struct kestro_site {
    stats_record *type_slot;
    stats_record *group_slot;
    const char *file;
    int line;
} kestro_site;

#ifdef __cplusplus
}
#endif

/* Calls the entry point fn with a static site of its own as the five
 * leading arguments, then fn's own arguments. Constant-initialised: no
 * guard, no code at load time. */
#define KESTRO_AT_SITE_(fn, type_name, group_name, ...) __extension__({                 \
    static kestro_site __kestro_site = {0, 0, __FILE__, __LINE__};                      \
    fn((kestro_callsite)&__kestro_site, &__kestro_site.type_slot, (type_name),          \
       &__kestro_site.group_slot, (group_name), __VA_ARGS__);                            \
})

#define KESTRO_MALLOC(type_name, group_name, size) \
    KESTRO_AT_SITE_(__kestro_malloc, type_name, group_name, (size))
#define KESTRO_CALLOC(type_name, group_name, nmemb, member_size) \
    KESTRO_AT_SITE_(__kestro_calloc, type_name, group_name, (nmemb), (member_size))
#define KESTRO_REALLOC(type_name, group_name, ptr, size) \
    KESTRO_AT_SITE_(__kestro_realloc, type_name, group_name, (ptr), (size))
#define KESTRO_MEMALIGN(type_name, group_name, alignment, size) \
    KESTRO_AT_SITE_(__kestro_memalign, type_name, group_name, (alignment), (size))
#define KESTRO_POSIX_MEMALIGN(type_name, group_name, memptr, alignment, size) \
    KESTRO_AT_SITE_(__kestro_posix_memalign, type_name, group_name, (memptr), (alignment), (size))
#define KESTRO_VALLOC(type_name, group_name, size) \
    KESTRO_AT_SITE_(__kestro_valloc, type_name, group_name, (size))
#define KESTRO_PVALLOC(type_name, group_name, size) \
    KESTRO_AT_SITE_(__kestro_pvalloc, type_name, group_name, (size))
#define KESTRO_STRDUP(type_name, group_name, src) \
    KESTRO_AT_SITE_(__kestro_strdup, type_name, group_name, (src))
#define KESTRO_STRNDUP(type_name, group_name, src, len) \
    KESTRO_AT_SITE_(__kestro_strndup, type_name, group_name, (src), (len))
/* KESTRO_ASPRINTF(type, group, &str, "format", args...) */
#define KESTRO_ASPRINTF(type_name, group_name, strp, ...) \
    KESTRO_AT_SITE_(__kestro_asprintf, type_name, group_name, (strp), __VA_ARGS__)
#define KESTRO_VASPRINTF(type_name, group_name, strp, fmt, ap) \
    KESTRO_AT_SITE_(__kestro_vasprintf, type_name, group_name, (strp), (fmt), (ap))
#define KESTRO_TEMPNAM(type_name, group_name, dir, pfx) \
    KESTRO_AT_SITE_(__kestro_tempnam, type_name, group_name, (dir), (pfx))

/* Releases a block from any of the above; other pointers pass through to
 * the C library's free. */
#define KESTRO_FREE(ptr) __kestro_free(ptr)

#endif /* KESTRO_INSTRUMENT_H */
