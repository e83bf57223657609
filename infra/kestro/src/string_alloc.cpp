// String and formatting wrappers: the C library's functions that allocate
// on the caller's behalf, made to allocate through __kestro_malloc (by its
// exported name, as every call between exported functions here is) so their
// strings carry a header and are charged to the caller's records.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "internal.h"

#define KESTRO_LEAD callsite, type_slot, type_name, group_slot, group_name

extern "C" {

char *__kestro_strdup(KESTRO_LEAD_ARGS, const char *src) {
    if (!src) return nullptr;
    size_t n = strlen(src) + 1;
    char *p = (char *)__kestro_malloc(KESTRO_LEAD, n);
    if (!p) return nullptr;
    memcpy(p, src, n);
    return p;
}

char *__kestro___strdup(KESTRO_LEAD_ARGS, const char *src) {
    return __kestro_strdup(KESTRO_LEAD, src);
}

// Always len + 1 bytes, whatever the length of src: at most len of them
// copied, the rest NUL.
char *__kestro_strndup(KESTRO_LEAD_ARGS, const char *src, size_t len) {
    if (!src) return nullptr;
    if (len == SIZE_MAX) return (char *)no_memory();  // no room for the NUL
    char *p = (char *)__kestro_malloc(KESTRO_LEAD, len + 1);
    if (!p) return nullptr;
    p[len] = '\0';
    size_t n = strnlen(src, len);
    memcpy(p, src, n);
    memset(p + n, 0, len - n);
    return p;
}

char *__kestro___strndup(KESTRO_LEAD_ARGS, const char *src, size_t len) {
    return __kestro_strndup(KESTRO_LEAD, src, len);
}

// Measured, then written: each pass on its own copy of the list, so the
// caller's list is left as it came. "%m" reads errno in both passes, so the
// second sees the errno the first saw, whatever the allocation between them
// did (a host's own __kestro_malloc may change it); and the write is bounded
// by the block, should an argument's text have grown meanwhile.
int __kestro_vasprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, va_list ap) {
    if (!strp) return -1;
    int caller_errno = errno;
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) return -1;
    char *p = (char *)__kestro_malloc(KESTRO_LEAD, (size_t)n + 1);
    *strp = p;
    if (!p) return -1;
    errno = caller_errno;
    va_list write;
    va_copy(write, ap);
    int r = vsnprintf(p, (size_t)n + 1, fmt, write);
    va_end(write);
    errno = caller_errno;
    return r > n ? n : r;
}

int __kestro_asprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __kestro_vasprintf(KESTRO_LEAD, strp, fmt, ap);
    va_end(ap);
    return r;
}

char *__kestro_tempnam(KESTRO_LEAD_ARGS, const char *dir, const char *pfx) {
    char *name = tempnam(dir, pfx);
    if (!name) return nullptr;
    char *copy = __kestro_strdup(KESTRO_LEAD, name);
    free(name);  // the C library's own string
    return copy;
}

}  // extern "C"
