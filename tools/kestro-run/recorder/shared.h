// The mapping the preload library shares with kestro-run: its counts, its
// call sites' frames, the timeline and the process's mappings, laid out to
// be read in place by kestro-run whenever it likes, the program alive or
// gone however it ended. kestro-run makes it (a memfd) and hands it over
// through a socket the program connects to once per program image; the
// program maps it and keeps no descriptor of it. Pointers inside it are
// the program's: the header says where the mapping sits there.
#pragma once

#include <stdint.h>

#include "site_table.h"

#define KESTRO_SHARED_MAGIC "kestro-m"
#define KESTRO_SHARED_VERSION 1u
#define KESTRO_SHARED_HEADER 4096u  // bytes before the maps area
#if UINTPTR_MAX > 0xffffffffu
#define KESTRO_SHARED_SIZE ((uint64_t)8 << 30)    // the whole site table fits
#define KESTRO_SHARED_MAPS ((uint64_t)16 << 20)
#else
#define KESTRO_SHARED_SIZE ((uint64_t)160 << 20)  // a 32-bit address space is small
#define KESTRO_SHARED_MAPS ((uint64_t)4 << 20)
#endif
#define KESTRO_TIMELINE_CAPACITY 4096u

// The process's live totals and their peaks, with peaks on. peak_epoch
// counts the times live bytes reached a new peak.
struct preload_process {
    kestro_u64 live_bytes, live_blocks, peak_bytes, peak_blocks, peak_epoch;
};

struct preload_sample {
    uint64_t ms, bytes, blocks;  // since the start
};

struct preload_timeline {
    uint32_t count, interval_ms, capacity, unused;
    preload_sample samples[KESTRO_TIMELINE_CAPACITY];
};

enum preload_state : uint32_t {
    ps_empty,    // handed over, not yet mapped
    ps_running,  // the program writes here
    ps_ended,    // its exit handlers ran: the last sample and mappings are in
};

// Offsets are from the mapping's start. Fields after the first line are
// written by the program; the 64-bit ones change while it runs.
struct preload_shared {
    char magic[8];
    uint32_t version, pointer_bytes;
    uint64_t base, size;             // where the program mapped it; its bytes
    uint64_t maps, maps_size;        // the area of /proc/self/maps copies
    uint64_t table;                  // the preload_site_table
    uint64_t store;                  // storage handed out from here up
    kestro_u64 store_used;           // bytes of it handed out
    kestro_u64 timeline;             // its preload_timeline, 0 before the sampler starts
    kestro_u64 maps_at, maps_len;    // the last complete copy, in the maps area
    kestro_u64 maps_next;            // where the next copy goes
    uint32_t pid, depth, peaks, state;
    uint32_t records_lost, unused;   // records that found no storage here
    preload_process totals;
    // With --leak-kinds: leak_asked until the scan at exit has written its
    // leak_count rows of preload_leak_kinds at leak_kinds (an offset).
    uint32_t leak_state, leak_unused;
    kestro_u64 leak_kinds, leak_count;
    // The host's own type and group records (libkestro.so's, not ours),
    // written at exit: host_count rows of preload_host_record at
    // host_records (an offset) once host_state is host_written.
    uint32_t host_state, host_unused;
    kestro_u64 host_records, host_count;
    // With --sample: the mean bytes between sampled allocations (0: every
    // allocation is accounted, and nothing below is written), the first of
    // the threads' tallies (an offset, each naming the next) and the
    // threads whose tally found no room here. totals then holds the
    // process's live figures and their peaks as the tallies fold into it.
    kestro_u64 sample_mean, tallies;
    uint32_t tallies_lost, sample_unused;
};

// One thread's exact figures in the sampled mode, sampled blocks and the
// others alike, written by that thread alone. Live bytes are the next
// allocator's usable size; a block freed by another thread is taken off
// that thread's tally, so only the sum over the threads means anything
// (each sum modulo 2^64).
struct preload_tally {
    kestro_u64 next;  // offset of the next thread's tally, 0 at the last
    kestro_u64 calls[16];  // by entry point
    kestro_u64 releases, live_bytes, live_blocks, requested;
    // The thread's own state, no figure: its generator and what it has not
    // yet folded into the process's totals (kept here, not in thread-local
    // storage, whose static room belongs to the program).
    uint64_t rng;
    int64_t unfolded_bytes, unfolded_blocks;
};

// In the sampled mode, in front of each of the mapping's type records
// (preload_record): what the sampled blocks counted there stand for. A
// sampled block of s bytes at mean m stands for s / (1 - e^(-s/m)) bytes
// and 1 / (1 - e^(-s/m)) blocks; blocks in units of 1/KESTRO_WEIGHT_ONE.
#define KESTRO_WEIGHT_ONE 65536u
struct preload_weights {
    kestro_u64 alloc_bytes, alloc_blocks, live_bytes, live_blocks;
};

enum preload_host_state : uint32_t {
    host_unwritten,  // not yet: unknown if the program ends without its exit handlers
    host_written,
};

// One name's counters summed over the host's threads, as its totals
// report sums them. kind: KESTRO_TOTALS_BY_TYPE or KESTRO_TOTALS_BY_GROUP.
struct preload_host_record {
    char name[64];
    uint32_t kind, unused;
    kestro_u64 allocs, frees, allocated_bytes, requested_bytes, zero_size;
};

enum preload_leak_state : uint32_t {
    leak_off,    // not asked for
    leak_asked,  // asked, not yet scanned: unknown if it stays so
    leak_done,   // the rows are in
};

// A site's live blocks at exit by kind: [0] lost, [1] indirectly lost
// (reached only from lost blocks), [2] reachable.
struct preload_leak_kinds {
    uint32_t site, unused;  // site_index(): site_overflow_index for the shared row
    kestro_u64 bytes[3], blocks[3];
};

constexpr uint64_t shared_table_offset() {
    return KESTRO_SHARED_HEADER + KESTRO_SHARED_MAPS;
}
constexpr uint64_t shared_store_offset() {
    return (shared_table_offset() + sizeof(preload_site_table) + 4095) & ~(uint64_t)4095;
}
