// kestro-run: the shared mapping's layout (shared.h, site_table.h and the
// record types of kestro.h) for a program of either pointer width, so that
// a recording a 32-bit board made reads on a 64-bit workstation. Only what
// the reader follows is spelt out; the rest is padding of the same size.
// The layout of this build's own width is checked against the real types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "recorder/shared.h"

// Works out at compile time where the parts of the mapping lie for a program with 4-byte or 8-byte
// pointers; nothing here runs or holds state. The width given to the template sets the constants,
// these size the nested records, and the table's size sets where the store begins. The assertions
// at the end compare the instantiation for this build's own width with the recorder's types, so
// moving a compared field there stops the build. The typedef forces 8-byte alignment because i386
// otherwise aligns a 64-bit struct member to 4.
typedef uint64_t layout_u64 __attribute__((aligned(8)));  // as kestro_u64, on every target

// Program addresses are kept as the integer P, since a pointer member would take the reader's
// width instead of the program's.
template <class P>  // the program's uintptr_t: uint32_t or uint64_t
struct shared_layout {
    static constexpr bool wide = sizeof(P) == 8;
    static constexpr unsigned chunk = KESTRO_PRELOAD_CHUNK, shards = KESTRO_PRELOAD_SHARDS;
    static constexpr unsigned depth_max = KESTRO_PRELOAD_DEPTH_MAX;
    // Here and below, a build checks only the branch of its own width; a mistake in the other
    // shows up only when building for that width.
    static constexpr unsigned chunks = wide ? 128 : 32;
    static constexpr unsigned buckets = 8 * sizeof(P) + 1;
    static constexpr unsigned levels = KESTRO_PRELOAD_LEVELS, index0 = KESTRO_PRELOAD_INDEX0;
    // Widened before the shift, as 8 << 30 is 2^33 and overflows a 32-bit int. read_recording
    // refuses an image larger than this.
    static constexpr uint64_t size = wide ? (uint64_t)8 << 30 : (uint64_t)160 << 20;
    static constexpr uint64_t maps_size = wide ? (uint64_t)16 << 20 : (uint64_t)4 << 20;

    // key, depth and index fill 16 bytes, so frames starts at 16 in both widths and only cut
    // moves.
    struct site {
        layout_u64 key;
        uint32_t depth, index;
        P frames[depth_max];
        P cut;
    };
    // With 4-byte P, sizes starts at 80 and the 33 buckets bring the struct to 344 bytes; with
    // 8-byte P it starts at 88 and 65 buckets make 608.
    struct counts {
        P type_slot, group_slot;
        layout_u64 requested, grown, other_calls;
        layout_u64 peak_bytes, peak_blocks, saved_bytes, saved_blocks, saved_epoch;
        layout_u64 temporary;
        layout_u64 sizes[buckets];
    };
    struct site_chunk {
        site sites[chunk];
        counts shard_counts[shards][chunk];
    };
    struct table {
        layout_u64 index0_slots[index0];
        P level_slots[levels];
        site_chunk chunk0;
        P chunk_slots[chunks];
        site overflow;
        counts overflow_counts[shards];
        uint32_t next, claimed, limit;
    };
    struct counters {
        uint8_t unused0[16];
        layout_u64 alloc_count, free_count;
        uint8_t unused1[8];
        layout_u64 allocated_bytes, requested_bytes, zero_size_count;
    };
    struct desc {
        uint8_t flag;
        P counters;
    };
    // The bytes before desc end at 4 + 248 = 252, which suits a 4-byte P; an 8-byte P is aligned
    // up to 256.
    struct record {
        uint32_t magic;
        uint8_t names[49 + 64 + 64 + 71];
        P desc;
    };

    static constexpr uint64_t table_offset = KESTRO_SHARED_HEADER + maps_size;
    // Rounded up to a whole 4096-byte page: an end at 4097 gives 8192, one at 4096 stays.
    static constexpr uint64_t store_offset = (table_offset + sizeof(table) + 4095) & ~(uint64_t)4095;
};

// The header is one layout on every target.
static_assert(offsetof(preload_shared, totals) == 128 && offsetof(preload_shared, leak_state) == 168 &&
              offsetof(preload_shared, host_state) == 192 && offsetof(preload_shared, sample_mean) == 216 &&
              sizeof(preload_shared) == 240 && sizeof(preload_tally) == 192 && sizeof(preload_weights) == 32 &&
              sizeof(preload_leak_kinds) == 56);
static_assert(offsetof(preload_host_record, kind) == 64 && offsetof(preload_host_record, allocs) == 72 &&
              sizeof(preload_host_record) == 112);
static_assert(offsetof(preload_timeline, samples) == 16 && sizeof(preload_sample) == 24);

namespace layout_check {
using L = shared_layout<uintptr_t>;
static_assert(L::chunks == KESTRO_PRELOAD_CHUNKS && L::buckets == KESTRO_PRELOAD_SIZE_BUCKETS);
static_assert(L::size == KESTRO_SHARED_SIZE && L::maps_size == KESTRO_SHARED_MAPS);
// Sizes are compared as well as offsets because sites lie in arrays, where a wrong size would
// shift every element after the first.
static_assert(sizeof(L::site) == sizeof(preload_site) && offsetof(L::site, frames) == offsetof(preload_site, frames) &&
              offsetof(L::site, cut) == offsetof(preload_site, cut));
static_assert(sizeof(L::counts) == sizeof(preload_site_counts) &&
              offsetof(L::counts, requested) == offsetof(preload_site_counts, requested) &&
              offsetof(L::counts, temporary) == offsetof(preload_site_counts, temporary) &&
              offsetof(L::counts, sizes) == offsetof(preload_site_counts, sizes));
static_assert(sizeof(L::site_chunk) == sizeof(preload_site_chunk) &&
              offsetof(L::site_chunk, shard_counts) == offsetof(preload_site_chunk, counts));
static_assert(sizeof(L::table) == sizeof(preload_site_table) &&
              offsetof(L::table, chunk0) == offsetof(preload_site_table, chunk0) &&
              offsetof(L::table, chunk_slots) == offsetof(preload_site_table, chunks) &&
              offsetof(L::table, overflow) == offsetof(preload_site_table, overflow) &&
              offsetof(L::table, overflow_counts) == offsetof(preload_site_table, overflow_counts) &&
              offsetof(L::table, next) == offsetof(preload_site_table, next) &&
              offsetof(L::table, limit) == offsetof(preload_site_table, limit));
static_assert(sizeof(L::counters) == sizeof(stats_counters) &&
              offsetof(L::counters, alloc_count) == offsetof(stats_counters, alloc_count) &&
              offsetof(L::counters, requested_bytes) == offsetof(stats_counters, requested_bytes));
static_assert(offsetof(L::desc, counters) == offsetof(stats_desc, counters));
static_assert(offsetof(L::record, desc) == offsetof(stats_record, desc));
static_assert(L::table_offset == shared_table_offset() && L::store_offset == shared_store_offset());
}  // namespace layout_check
