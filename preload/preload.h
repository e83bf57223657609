// Shared between the preload mode's files; nothing here is exported.
#pragma once

#include "site_table.h"

#define KESTRO_PRELOAD_TLS __attribute__((tls_model("initial-exec")))

// Non-zero while this thread runs an entry point or the preload mode's own
// code: allocations made then go straight to the C library.
KESTRO_PRELOAD_HIDDEN extern __thread int preload_busy KESTRO_PRELOAD_TLS;
KESTRO_PRELOAD_HIDDEN extern preload_site_table preload_sites;

extern "C" {
// The C library's allocator under its own names (glibc exports them).
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t nmemb, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *ptr);
}
