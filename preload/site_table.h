// Call sites of the preload mode: one entry per (call stack, entry point),
// in a fixed table that is searched and filled without a lock or an
// allocation, so it works inside malloc itself. Each entry has one pair of
// record slots per shard of threads, so threads that allocate through one
// site (a wrapper such as xmalloc) charge records of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestro/kestro.h"

#ifndef KESTRO_PRELOAD_SITES
#define KESTRO_PRELOAD_SITES 8192  // power of two
#endif
#define KESTRO_PRELOAD_SHARDS 8       // power of two
#define KESTRO_PRELOAD_DEPTH_MAX 16   // frames kept of a stack

#define KESTRO_PRELOAD_HIDDEN __attribute__((visibility("hidden")))

// The entry points a site can be reached through; the group record of a
// site is named after its entry point, so the group report gives totals per
// entry point.
enum preload_entry : unsigned {
    pe_malloc,
    pe_calloc,
    pe_realloc,
    pe_reallocarray,
    pe_memalign,
    pe_posix_memalign,
    pe_aligned_alloc,
    pe_valloc,
    pe_pvalloc,
    pe_count
};

KESTRO_PRELOAD_HIDDEN extern const char *const preload_entry_names[pe_count];

struct preload_site {
    kestro_u64 key;  // site_key() or stack_key(); 0 while free (8-aligned: 64-bit CAS on 32-bit targets)
    uint32_t depth;  // frames published; 0 until the claiming thread wrote them
    uintptr_t frames[KESTRO_PRELOAD_DEPTH_MAX];  // innermost first: the caller of the entry point
};

// One shard's view of a site: its records, and what the records cannot
// tell. The records count live bytes and successful allocations, while a
// caller of the C library also wants totals of what was asked, the way the
// C library's own tools count calls. Only the shard's threads write here.
struct preload_site_counts {
    stats_record *type_slot;
    stats_record *group_slot;
    kestro_u64 requested;    // bytes of the successful allocations
    kestro_u64 grown;        // resizes: bytes beyond the old block's size
    kestro_u64 other_calls;  // calls that allocated nothing: failures, resizes to 0
    // With peaks on: the most this shard held, and what it held when the
    // process last reached its peak (valid while saved_epoch is that peak's).
    kestro_u64 peak_bytes, peak_blocks;
    kestro_u64 saved_bytes, saved_blocks, saved_epoch;
};

struct preload_site_table {
    preload_site sites[KESTRO_PRELOAD_SITES];
    // Shard-major, so that the shards of one site never share a cache line.
    preload_site_counts counts[KESTRO_PRELOAD_SHARDS][KESTRO_PRELOAD_SITES];
    // Sites that found no free entry share the last one, whose key is
    // site_overflow_key.
    preload_site overflow;
    preload_site_counts overflow_counts[KESTRO_PRELOAD_SHARDS];
    uint32_t claimed;  // entries claimed, the overflow entry included
};

inline constexpr uint64_t site_overflow_key = ~(uint64_t)0;
// Entries probed before a new site gives up and shares the overflow entry.
inline constexpr unsigned site_max_probe = 256;

// A site of one frame: the return address itself, exactly.
inline uint64_t site_key(uintptr_t ret, unsigned entry) {
    return ((uint64_t)ret << 4 | entry) + 1;  // user addresses leave the top bits free
}
inline uintptr_t site_key_address(uint64_t key) { return (uintptr_t)((key - 1) >> 4); }
inline unsigned site_key_entry(uint64_t key) { return (unsigned)((key - 1) & 15); }

// A site of several frames: a 60-bit hash of them (two stacks share an
// entry only if their hashes meet, about once in 2^40 pairs at a full table).
inline uint64_t stack_key(const uintptr_t *frames, unsigned n, unsigned entry) {
    uint64_t h = 0x243f6a8885a308d3ull ^ n;
    for (unsigned i = 0; i < n; i++) {
        h ^= (uint64_t)frames[i];
        h *= 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    h = (h >> 4) | ((uint64_t)1 << 59);  // never 0 or the overflow key once shifted
    return (h << 4 | entry) + 1;
}

inline uint32_t site_hash(uint64_t key) {
    return (uint32_t)((key * 0x9e3779b97f4a7c15ull) >> 32) & (KESTRO_PRELOAD_SITES - 1);
}

KESTRO_PRELOAD_HIDDEN preload_site *site_find_slow(preload_site_table *t, uint64_t key);

// The common case: the site's home entry already holds it.
inline preload_site *site_find(preload_site_table *t, uint64_t key) {
    preload_site *s = &t->sites[site_hash(key)];
    if (__builtin_expect(__atomic_load_n(&s->key, __ATOMIC_RELAXED) == key, 1)) return s;
    return site_find_slow(t, key);
}

// The entry's index: KESTRO_PRELOAD_SITES for the overflow entry.
inline uint32_t site_index(const preload_site_table *t, const preload_site *s) {
    return (uint32_t)(s - t->sites);
}

inline preload_site_counts *site_counts(preload_site_table *t, preload_site *s,
                                        unsigned shard = 0) {
    return s == &t->overflow ? &t->overflow_counts[shard] : &t->counts[shard][s - t->sites];
}

// Writes a claimed site's frames once; threads that race here write the
// same words.
inline void site_publish(preload_site *s, const uintptr_t *frames, unsigned n) {
    if (__builtin_expect(__atomic_load_n(&s->depth, __ATOMIC_ACQUIRE) != 0, 1)) return;
    for (unsigned i = 0; i < n; i++) __atomic_store_n(&s->frames[i], frames[i], __ATOMIC_RELAXED);
    __atomic_store_n(&s->depth, n, __ATOMIC_RELEASE);
}

// Visits every claimed entry, the overflow entry last if it was used.
template <class F> void site_for_each(preload_site_table *t, F f) {
    for (preload_site &s : t->sites)
        if (__atomic_load_n(&s.key, __ATOMIC_ACQUIRE)) f(s, *site_counts(t, &s));
    if (__atomic_load_n(&t->overflow.key, __ATOMIC_ACQUIRE)) f(t->overflow, t->overflow_counts[0]);
}
