// Call sites of the preload mode: one pair of record slots per (return
// address, entry point), in a fixed table that is searched and filled
// without a lock or an allocation, so it works inside malloc itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestro/kestro.h"

#ifndef KESTRO_PRELOAD_SITES
#define KESTRO_PRELOAD_SITES 8192  // power of two
#endif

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
    kestro_u64 key;  // site_key(); 0 while the entry is free (8-aligned: 64-bit CAS on 32-bit targets)
    stats_record *type_slot;
    stats_record *group_slot;
};

// What the records cannot tell: they count live bytes and successful
// allocations, while a caller of the C library also wants totals of what was
// asked, the way the C library's own tools count calls.
struct preload_site_counts {
    kestro_u64 requested;    // bytes of the successful allocations
    kestro_u64 grown;        // resizes: bytes beyond the old block's size
    kestro_u64 other_calls;  // calls that allocated nothing: failures, resizes to 0
};

struct preload_site_table {
    preload_site sites[KESTRO_PRELOAD_SITES];
    // Kept apart from the sites so that counting does not dirty the lines
    // every lookup reads.
    preload_site_counts counts[KESTRO_PRELOAD_SITES];
    // Sites that found no free entry share the last one, whose key is
    // site_overflow_key.
    preload_site overflow;
    preload_site_counts overflow_counts;
};

inline constexpr uint64_t site_overflow_key = ~(uint64_t)0;
// Entries probed before a new site gives up and shares the overflow entry.
inline constexpr unsigned site_max_probe = 256;

inline uint64_t site_key(uintptr_t ret, unsigned entry) {
    return ((uint64_t)ret << 4 | entry) + 1;  // user addresses leave the top bits free
}
inline uintptr_t site_key_address(uint64_t key) { return (uintptr_t)((key - 1) >> 4); }
inline unsigned site_key_entry(uint64_t key) { return (unsigned)((key - 1) & 15); }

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

inline preload_site_counts *site_counts(preload_site_table *t, preload_site *s) {
    return s == &t->overflow ? &t->overflow_counts : &t->counts[s - t->sites];
}

// Visits every claimed entry, the overflow entry last if it was used.
template <class F> void site_for_each(preload_site_table *t, F f) {
    for (preload_site &s : t->sites)
        if (__atomic_load_n(&s.key, __ATOMIC_ACQUIRE)) f(s, *site_counts(t, &s));
    if (__atomic_load_n(&t->overflow.key, __ATOMIC_ACQUIRE)) f(t->overflow, t->overflow_counts);
}
