// Call sites of the preload mode: one entry per (call stack, entry point),
// found and claimed without a lock or an allocation, so it works inside
// malloc itself. Entries are numbered in the order they are claimed and
// live in chunks; an index of 64-bit slots maps a key to its entry. Both
// grow by mappings of their own (the first chunk and index level are in
// place), so a program with many sites does not crowd them into one shared
// row. Each entry has one pair of record slots per shard of threads, so
// threads that allocate through one site (a wrapper such as xmalloc)
// charge records of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestro/kestro.h"

#define KESTRO_PRELOAD_CHUNK 8192     // entries per chunk, power of two
#define KESTRO_PRELOAD_SHARDS 8       // power of two
#define KESTRO_PRELOAD_DEPTH_MAX 16   // frames kept of a stack
#if UINTPTR_MAX > 0xffffffffu
#define KESTRO_PRELOAD_CHUNKS 128     // at most 1,048,576 sites
#else
#define KESTRO_PRELOAD_CHUNKS 32      // 262,144: a 32-bit address space is small
#endif
#define KESTRO_PRELOAD_INDEX0 (2 * KESTRO_PRELOAD_CHUNK)  // slots of the first index level
#define KESTRO_PRELOAD_LEVELS 8       // each level twice the slots of the one before

#define KESTRO_PRELOAD_HIDDEN __attribute__((visibility("hidden")))

// Requested sizes by power of two: bucket 0 counts size 0, bucket k+1 the
// sizes in [2^k, 2^(k+1)), up to the top bit of a size_t.
#define KESTRO_PRELOAD_SIZE_BUCKETS (8 * sizeof(size_t) + 1)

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

// Their names, for the reports (kestro-run reads them from here too).
inline constexpr const char *preload_entry_names[pe_count] = {
    "malloc",   "calloc",        "realloc",       "reallocarray", "memalign",
    "posix_memalign", "aligned_alloc", "valloc", "pvalloc",
};

struct preload_site {
    kestro_u64 key;  // site_key() or stack_key(); 0 for an entry no slot names (8-aligned: 64-bit CAS on 32-bit targets)
    uint32_t depth;  // frames published; 0 until the claiming thread wrote them
    uint32_t index;  // the entry's number, written before the entry is published
    uintptr_t frames[KESTRO_PRELOAD_DEPTH_MAX];  // innermost first: the caller of the entry point
    // Where the walk stopped at code without unwind tables, so the stack is
    // shorter than it is; 0 where it ended at the start of the program or
    // thread, or went as deep as asked. Written before depth.
    uintptr_t cut;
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
    // Blocks freed by their own thread before it allocated anything else.
    kestro_u64 temporary;
    kestro_u64 sizes[KESTRO_PRELOAD_SIZE_BUCKETS];  // successful allocations by size_bucket()
};

// Without a branch: size 0 is s | 1 == 1 with the mask clearing it.
inline unsigned size_bucket(size_t s) {
    unsigned k = 8 * sizeof(size_t) - (unsigned)__builtin_clzl((unsigned long)(s | 1));
    return k & -(unsigned)(s != 0);
}

struct preload_site_chunk {
    preload_site sites[KESTRO_PRELOAD_CHUNK];
    // Shard-major, so that the shards of one site never share a cache line.
    preload_site_counts counts[KESTRO_PRELOAD_SHARDS][KESTRO_PRELOAD_CHUNK];
};

struct preload_site_table {
    // Index slots: 0 free, else the key's tag (high half) and its entry's
    // number plus one (low half). Level 0 is in place, the others mapped
    // when the one before is crowded.
    kestro_u64 index0[KESTRO_PRELOAD_INDEX0];
    kestro_u64 *levels[KESTRO_PRELOAD_LEVELS];  // [0] unused: index0
    preload_site_chunk chunk0;
    preload_site_chunk *chunks[KESTRO_PRELOAD_CHUNKS];  // [0] unused: chunk0
    // Sites that found no room share the last entry, whose key is
    // site_overflow_key.
    preload_site overflow;
    preload_site_counts overflow_counts[KESTRO_PRELOAD_SHARDS];
    uint32_t next;     // entry numbers handed out
    uint32_t claimed;  // entries claimed, the overflow entry included
    uint32_t limit;    // entries at most; 0: as many as the chunks hold
};

inline constexpr uint64_t site_overflow_key = ~(uint64_t)0;
inline constexpr uint32_t site_overflow_index = 0xffffff;  // never an entry's number
// Slots probed in one index level before the next level is tried.
inline constexpr unsigned site_window = 32;

// A site of one frame: the return address itself, exactly.
inline uint64_t site_key(uintptr_t ret, unsigned entry) {
    return ((uint64_t)ret << 4 | entry) + 1;  // user addresses leave the top bits free
}
inline uintptr_t site_key_address(uint64_t key) { return (uintptr_t)((key - 1) >> 4); }
inline unsigned site_key_entry(uint64_t key) { return (unsigned)((key - 1) & 15); }

// A site of several frames: a 60-bit hash of them (two stacks share an
// entry only if their hashes meet, about once in 2^40 pairs at a million
// sites).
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

// A key's hash: its slot in each level from the high half, its tag from
// the low half.
inline uint64_t site_hash(uint64_t key) {
    uint64_t h = (key ^ (key >> 31)) * 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 29);
}
inline uint32_t site_slot(uint64_t hash, unsigned level) {
    return (uint32_t)(hash >> 32) & (((uint32_t)KESTRO_PRELOAD_INDEX0 << level) - 1);
}
inline uint32_t site_tag(uint64_t hash) { return (uint32_t)hash; }

inline preload_site_chunk *site_chunk(preload_site_table *t, uint32_t c) {
    return c ? __atomic_load_n(&t->chunks[c], __ATOMIC_ACQUIRE) : &t->chunk0;
}
// The entry numbered i; it exists once a slot has named it.
inline preload_site *site_at(preload_site_table *t, uint32_t i) {
    return &site_chunk(t, i / KESTRO_PRELOAD_CHUNK)->sites[i % KESTRO_PRELOAD_CHUNK];
}

// Where the table's further chunks and index levels come from: null, their
// own mappings; else this, which may fail (null).
KESTRO_PRELOAD_HIDDEN extern void *(*site_store)(size_t bytes);

KESTRO_PRELOAD_HIDDEN preload_site *site_find_slow(preload_site_table *t, uint64_t key,
                                                   uint64_t hash);

#if UINTPTR_MAX > 0xffffffffu
// A 64-bit word that is written once, from 0 (an index slot, or the key of
// an entry a slot names): its halves, read as one load.
inline void site_halves(const kestro_u64 &v, uint32_t &lo, uint32_t &hi) {
    uint64_t x = __atomic_load_n(&v, __ATOMIC_ACQUIRE);
    lo = (uint32_t)x, hi = (uint32_t)(x >> 32);
}
#else
// On 32-bit targets a 64-bit atomic load goes through the x87 unit or an
// exclusive load, and a store to memory to split it: read the halves on
// their own. Of a word being written once, from 0, the two are either its
// value or one of them 0, which the caller takes for not found.
typedef uint32_t site_half __attribute__((may_alias));
inline void site_halves(const kestro_u64 &v, uint32_t &lo, uint32_t &hi) {
    const site_half *w = (const site_half *)&v;  // little-endian on every target
    lo = __atomic_load_n(&w[0], __ATOMIC_ACQUIRE);
    hi = __atomic_load_n(&w[1], __ATOMIC_ACQUIRE);
}
#endif

// The common case: the key's home slot of the first level names it. A slot
// names an entry only once the entry's key is written, never to change.
inline preload_site *site_find(preload_site_table *t, uint64_t key) {
    uint64_t h = site_hash(key);
    uint32_t entry, tag;
    site_halves(t->index0[site_slot(h, 0)], entry, tag);
    if (__builtin_expect(tag == site_tag(h) && entry, 1)) {
        preload_site *s = site_at(t, entry - 1);
        uint32_t lo, hi;
        site_halves(s->key, lo, hi);
        if (__builtin_expect(lo == (uint32_t)key && hi == (uint32_t)(key >> 32), 1)) return s;
    }
    return site_find_slow(t, key, h);
}

// The entry's number: site_overflow_index for the overflow entry.
inline uint32_t site_index(const preload_site_table *t, const preload_site *s) {
    return s == &t->overflow ? site_overflow_index : s->index;
}

inline preload_site_counts *site_counts(preload_site_table *t, preload_site *s,
                                        unsigned shard = 0) {
    if (s == &t->overflow) return &t->overflow_counts[shard];
    return &site_chunk(t, s->index / KESTRO_PRELOAD_CHUNK)
                ->counts[shard][s->index % KESTRO_PRELOAD_CHUNK];
}

// The shared entry, claimed: where a site goes that finds no room (too
// crowded, or no storage left for its records).
KESTRO_PRELOAD_HIDDEN preload_site *site_overflow(preload_site_table *t);

// The site numbered i (site_overflow_index: the overflow entry), if it was
// claimed; null otherwise.
KESTRO_PRELOAD_HIDDEN preload_site *site_by_index(preload_site_table *t, uint32_t i);

// Writes a claimed site's frames once; threads that race here write the
// same words.
inline void site_publish(preload_site *s, const uintptr_t *frames, unsigned n,
                         uintptr_t cut = 0) {
    if (__builtin_expect(__atomic_load_n(&s->depth, __ATOMIC_ACQUIRE) != 0, 1)) return;
    if (cut) __atomic_store_n(&s->cut, cut, __ATOMIC_RELAXED);
    for (unsigned i = 0; i < n; i++) __atomic_store_n(&s->frames[i], frames[i], __ATOMIC_RELAXED);
    __atomic_store_n(&s->depth, n, __ATOMIC_RELEASE);
}

// Entries the table may hold from now on (at least 1; above the chunks'
// room: their room). For a test, or a run that must stay small.
KESTRO_PRELOAD_HIDDEN void site_set_limit(preload_site_table *t, uint32_t limit);
inline uint32_t site_room(const preload_site_table *t) {
    uint32_t all = (uint32_t)KESTRO_PRELOAD_CHUNK * KESTRO_PRELOAD_CHUNKS;
    uint32_t l = __atomic_load_n(&t->limit, __ATOMIC_RELAXED);
    return l && l < all ? l : all;
}

// Visits every claimed entry in the order of their numbers, the overflow
// entry last if it was used.
template <class F> void site_for_each(preload_site_table *t, F f) {
    uint32_t n = __atomic_load_n(&t->next, __ATOMIC_ACQUIRE);
    uint32_t room = (uint32_t)KESTRO_PRELOAD_CHUNK * KESTRO_PRELOAD_CHUNKS;
    if (n > room) n = room;
    for (uint32_t c = 0; c * KESTRO_PRELOAD_CHUNK < n; c++) {
        preload_site_chunk *k = site_chunk(t, c);
        if (!k) continue;  // a claim that failed to map its chunk
        for (uint32_t i = 0; i < KESTRO_PRELOAD_CHUNK && c * KESTRO_PRELOAD_CHUNK + i < n; i++) {
            preload_site &s = k->sites[i];
            uint64_t key = __atomic_load_n(&s.key, __ATOMIC_ACQUIRE);
            if (key && key != site_overflow_key) f(s, k->counts[0][i]);
        }
    }
    if (__atomic_load_n(&t->overflow.key, __ATOMIC_ACQUIRE)) f(t->overflow, t->overflow_counts[0]);
}
