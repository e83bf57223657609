// Shared between the preload mode's files; nothing here is exported.
#pragma once

#include "shared.h"

#define KESTRO_PRELOAD_TLS __attribute__((tls_model("initial-exec")))

// Non-zero while this thread runs an entry point or the preload mode's own
// code: allocations made then go straight to the C library.
KESTRO_PRELOAD_HIDDEN extern __thread int preload_busy KESTRO_PRELOAD_TLS;
// Whether this process's calls all go straight to the next allocator: a
// program the reported one ran (its exec image, not a fork of it), unless
// kestro-run was asked to account those too. 0 accounted, 1 passed on, 2 not
// known yet. Known at the first allocation call or the start, whichever
// comes first, before any call is counted; a forked child keeps its parent's.
KESTRO_PRELOAD_HIDDEN extern int preload_pass;
KESTRO_PRELOAD_HIDDEN __attribute__((cold, noinline)) bool preload_decide();
inline bool passes_all() {
    int p = __atomic_load_n(&preload_pass, __ATOMIC_RELAXED);
    return __builtin_expect(p != 0, 0) && (p == 1 || preload_decide());
}

// The site table: in the mapping shared with kestro-run once the first
// allocation call or the start has taken it over, else the process's own.
KESTRO_PRELOAD_HIDDEN extern preload_site_table *preload_table;
KESTRO_PRELOAD_HIDDEN preload_site_table *preload_attach();
inline preload_site_table *sites() {
    preload_site_table *t = __atomic_load_n(&preload_table, __ATOMIC_RELAXED);
    return __builtin_expect(t != nullptr, 1) ? t : preload_attach();
}

// The shared mapping's header, null without one (shared.cpp).
KESTRO_PRELOAD_HIDDEN preload_shared *shared_header();
// Its bytes as this process mapped them (0 without one): the bound of every
// write there, which the header in the mapping never sets.
KESTRO_PRELOAD_HIDDEN uint64_t shared_size();
// Storage from the shared mapping, never given back; null when it is full
// or there is none.
KESTRO_PRELOAD_HIDDEN void *shared_take(size_t bytes, size_t align);
KESTRO_PRELOAD_HIDDEN uint64_t shared_offset(const void *p);
// A copy of /proc/self/maps into the mapping, for kestro-run to name frames
// after the program is gone; again when a new site's frames lie outside
// what the last copy knew (an object loaded since).
KESTRO_PRELOAD_HIDDEN void shared_copy_maps();
KESTRO_PRELOAD_HIDDEN void shared_frames_seen(const uintptr_t *frames, unsigned n);
KESTRO_PRELOAD_HIDDEN void shared_fork_child();

// The text of libkestro.so, where the library's own calls into the C
// library's allocator come from: they are its own storage and go straight
// to the C library, as those made while busy do, whoever called the library
// (a host built with kestro calls its control operations itself). Found by
// the start; empty before it.
KESTRO_PRELOAD_HIDDEN extern uintptr_t preload_library_text, preload_library_text_size;
KESTRO_PRELOAD_HIDDEN void preload_find_library_text(void);

// Frames per site: 1 (the return address, no unwinding) until the start
// has read what kestro-run asked for.
KESTRO_PRELOAD_HIDDEN extern unsigned preload_depth;
// Peaks on: the process's live totals are kept, and each shard's peak.
KESTRO_PRELOAD_HIDDEN extern bool preload_peaks;
// Where the unwinder's lookups of unwind tables go (unwind_route.cpp);
// called by the start before the first unwind.
KESTRO_PRELOAD_HIDDEN void preload_unwind_route(void);
// The caller's return addresses, innermost first, as the C library's
// backtrace gives them (unwind_route.cpp).
KESTRO_PRELOAD_HIDDEN int preload_backtrace(void **frames, int max);
// With the unwinder linked in: up to depth return addresses from ret on (the
// frames before it are ours), 0 if the walk never met ret. Walking no
// further than needed spares a frame or two of the walk.
KESTRO_PRELOAD_HIDDEN unsigned preload_frames_from(uintptr_t ret, uintptr_t *frames,
                                                   unsigned depth);
// The walk through the cache of steps (unwind_cache.cpp): the frames the
// unwinder's walk would give from ret on, or -1 where only the unwinder
// can tell. Off when the start was asked for the unwinder alone.
KESTRO_PRELOAD_HIDDEN int preload_cached_frames(uintptr_t ret, uintptr_t *frames, unsigned depth);
KESTRO_PRELOAD_HIDDEN extern bool preload_unwind_cache_on;
// Called by the start: notes the objects loaded with the program.
KESTRO_PRELOAD_HIDDEN void preload_unwind_cache_start(void);
// On a site's first walk only (k frames of depth asked): the address
// where the walk met code without unwind tables, 0 if the stack really
// ends where the walk did, or it went as deep as asked (unwind_route.cpp).
KESTRO_PRELOAD_HIDDEN uintptr_t preload_cut_address(const uintptr_t *frames, unsigned k,
                                                    unsigned depth);
#ifdef __arm__
// The word a 31-bit place-relative offset at at points to (ARM's unwind
// tables are made of them).
inline const uint32_t *prel31(const uint32_t *at) {
    return (const uint32_t *)((uintptr_t)at + (uintptr_t)((int32_t)(*at << 1) >> 1));
}
// The entry of an object's index table of count entries (sorted by
// function start) that covers pc, null if none does.
inline const uint32_t *exidx_entry(const uint32_t *table, int count, uintptr_t pc) {
    const uint32_t *found = nullptr;
    for (int lo = 0, hi = count - 1; lo <= hi;) {
        int mid = (lo + hi) / 2;
        const uint32_t *e = table + 2 * mid;
        if ((uintptr_t)prel31(e) <= pc) found = e, lo = mid + 1;
        else hi = mid - 1;
    }
    return found;
}
#endif
// Opens libunwind for the stack walk (unwind_libunwind.cpp): false where it
// is missing or its memory check could not be kept off the program's
// descriptors, and it is then not used.
KESTRO_PRELOAD_HIDDEN bool preload_libunwind_open(void);
// Its unw_backtrace once opened, else null (set once, at the start).
using preload_backtrace_fn = int (*)(void **, int);
KESTRO_PRELOAD_HIDDEN extern preload_backtrace_fn preload_unw_backtrace;

// Leak kinds at exit (leak_kinds.cpp), on when kestro-run asked: the
// index of live blocks, kept only then, and the threads whose stacks are
// roots.
KESTRO_PRELOAD_HIDDEN extern bool preload_leak_on;
inline bool leak_on() { return __builtin_expect(__atomic_load_n(&preload_leak_on, __ATOMIC_RELAXED), 0); }
KESTRO_PRELOAD_HIDDEN void leak_add(void *p, preload_site *site);
// The site p was added with; null if it was not in the index.
KESTRO_PRELOAD_HIDDEN preload_site *leak_remove(void *p);
// A thread's first accounted allocation: its stack and descriptor become
// roots until it ends. last_word holds a block pointer of ours, no root.
KESTRO_PRELOAD_HIDDEN void leak_thread_start(void *last_word);
KESTRO_PRELOAD_HIDDEN void *preload_last_word();
// At the first allocation call, with the mapping just taken: the index
// from then on, if asked for; at the start, on the main thread: the threads.
KESTRO_PRELOAD_HIDDEN void leak_early(preload_shared *h);
KESTRO_PRELOAD_HIDDEN void leak_start();
// At the end: the kinds of every indexed block into the shared mapping.
KESTRO_PRELOAD_HIDDEN void leak_scan(void *exiting_last);
// At the end: the host's own type and group records into the shared
// mapping (host_records.cpp).
KESTRO_PRELOAD_HIDDEN void host_records_write();

// The process's totals (shared.h), in the shared mapping once taken over.
KESTRO_PRELOAD_HIDDEN extern preload_process *preload_totals;

// A shard's type record in the shared mapping: the library's record, with
// the site and shard it counts in front of it, where only this library
// looks. Its name is its entry point's, as its group's is.
struct preload_record {
    uint32_t site;   // site_index(): site_overflow_index for the shared entry
    uint32_t shard;
    stats_record record;  // the room of its table entry follows
};

// The shard of a site whose record r is; null for a record the preload
// mode did not make in the shared mapping (a host's own instrumented code).
KESTRO_PRELOAD_HIDDEN preload_site_counts *record_shard(const stats_record *r);

inline stats_counters *record_counters(const stats_record *r) { return r->desc->counters; }
inline uint64_t load64(const kestro_u64 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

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
