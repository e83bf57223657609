/* An allocator that keeps no header: every block begins a page right after
 * one that cannot be read, and its size lives in a table of its own. A
 * program linked with it reads past nothing it was not given, so anything
 * that peeks in front of one of its blocks faults. Slow, and meant for a
 * small fixture only. */
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define GUARD_API __attribute__((visibility("default")))

enum { slots = 4096 };
static struct {
    void *block;
    size_t size, mapped;
} table[slots];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static size_t page(void) { return (size_t)sysconf(_SC_PAGESIZE); }

GUARD_API void *guard_memalign(size_t alignment, size_t size) {
    size_t pg = page();
    if (alignment > pg || size > ((size_t)-1 >> 2)) {
        errno = ENOMEM;
        return NULL;
    }
    size_t mapped = pg + (size + pg - 1) / pg * pg + (size ? 0 : pg);
    char *m = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        errno = ENOMEM;
        return NULL;
    }
    mprotect(m, pg, PROT_NONE);
    void *p = m + pg;
    pthread_mutex_lock(&lock);
    int i = 0;
    while (i < slots && table[i].block) i++;
    if (i < slots) table[i].block = p, table[i].size = size, table[i].mapped = mapped;
    pthread_mutex_unlock(&lock);
    if (i == slots) {
        munmap(m, mapped);
        errno = ENOMEM;
        return NULL;
    }
    return p;
}

GUARD_API void *guard_alloc(size_t size) { return guard_memalign(1, size); }

/* The slot of p; -1 (and a fault on purpose) for a pointer it never gave. */
static int slot_of(void *p) {
    for (int i = 0; i < slots; i++)
        if (table[i].block == p) return i;
    return -1;
}

static void guard_free(void *p) {
    if (!p) return;
    pthread_mutex_lock(&lock);
    int i = slot_of(p);
    size_t mapped = i >= 0 ? table[i].mapped : 0;
    if (i >= 0) table[i].block = NULL;
    pthread_mutex_unlock(&lock);
    if (i < 0) __builtin_trap();  /* not one of ours: the caller mixed allocators */
    munmap((char *)p - page(), mapped);
}

static size_t guard_size(void *p) {
    if (!p) return 0;
    pthread_mutex_lock(&lock);
    int i = slot_of(p);
    size_t n = i >= 0 ? table[i].size : 0;
    pthread_mutex_unlock(&lock);
    if (i < 0) __builtin_trap();
    return n;
}

GUARD_API void free(void *p) { guard_free(p); }
GUARD_API size_t malloc_usable_size(void *p) { return guard_size(p); }
GUARD_API void *malloc(size_t size) { return guard_alloc(size); }
GUARD_API void *calloc(size_t n, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return guard_alloc(bytes); /* fresh anonymous pages are zero */
}
GUARD_API void *realloc(void *p, size_t size) {
    if (!p) return guard_alloc(size);
    size_t old = guard_size(p);
    void *q = guard_alloc(size);
    if (!q) return NULL;
    memcpy(q, p, old < size ? old : size);
    guard_free(p);
    return q;
}
GUARD_API void *memalign(size_t alignment, size_t size) { return guard_memalign(alignment, size); }
GUARD_API void *aligned_alloc(size_t alignment, size_t size) {
    return guard_memalign(alignment, size);
}
GUARD_API int posix_memalign(void **out, size_t alignment, size_t size) {
    void *p = guard_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
GUARD_API void *valloc(size_t size) { return guard_memalign(1, size); }
GUARD_API void *pvalloc(size_t size) {
    size_t pg = page();
    return guard_memalign(1, (size + pg - 1) / pg * pg);
}
