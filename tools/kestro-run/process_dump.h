// kestro-run: what it knows of a program, from its mapping or a recording,
// that every stage after the reader works on.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <map>
#include <string>
#include <vector>

// One frame of a stack as the report shows it: an address may stand for
// several, the functions inlined at it first.
struct frame_info {
    uintptr_t address = 0;
    std::string function, file, object;
    unsigned line = 0;
    uintptr_t offset = 0;      // from the function if named, else from the object
    bool named = false;        // function known
    bool inlined = false;
};

// Requested sizes by power of two: bucket 0 counts size 0, bucket k+1 the
// sizes in [2^k, 2^(k+1)); a 32-bit program fills the first 33.
const unsigned size_buckets = 65;
using size_histogram = std::array<uint64_t, size_buckets>;

struct site_info {
    unsigned index = 0;
    int entry = -1;            // -1: the shared entry of sites that found no room
    unsigned shards = 0;
    uint64_t allocs = 0, frees = 0, live_bytes = 0, requested = 0, grown = 0, other = 0;
    uint64_t peak_bytes = 0, peak_blocks = 0, at_peak_bytes = 0, at_peak_blocks = 0;
    uint64_t temporary = 0;    // blocks freed by their own thread before it allocated again
    // A sampled run's: the allocations sampled. Its allocs, frees, live
    // bytes and requested bytes are then estimates of what all the site's
    // allocations did; the other figures count the sampled ones.
    uint64_t sampled = 0;
    // Its live blocks at exit by kind (leak_kind), once the scan has run.
    uint64_t kind_bytes[3] = {}, kind_blocks[3] = {};
    size_histogram sizes{};    // its successful allocations, resizes included
    std::vector<uintptr_t> frames;
    // Where the walk stopped at code without unwind tables (0: it did not),
    // and the compiler flag that gives that code tables.
    uintptr_t cut = 0;
    std::string cut_flag;
    uint64_t live_blocks() const { return allocs - frees; }
    // Live blocks the scan did not see: made before the index was kept
    // (the loader's, before the preload library's start).
    uint64_t unscanned_blocks() const {
        uint64_t n = kind_blocks[0] + kind_blocks[1] + kind_blocks[2];
        return live_blocks() > n ? live_blocks() - n : 0;
    }
    uint64_t unscanned_bytes() const {
        uint64_t n = kind_bytes[0] + kind_bytes[1] + kind_bytes[2];
        return live_bytes > n ? live_bytes - n : 0;
    }
    uint64_t calls() const { return allocs + other; }
};

// Live blocks at exit by what still reaches them (--leak-kinds).
enum leak_kind : unsigned { lk_lost, lk_indirect, lk_reachable, lk_count };
inline constexpr const char *leak_kind_names[lk_count] = {"lost", "indirect", "reachable"};
enum leak_kinds_state : unsigned {
    kinds_off,      // not asked for
    kinds_unknown,  // asked, but the program ended without its exit handlers
    kinds_known,
};

struct sample_info {
    uint64_t ms, bytes, blocks;
};

// A record of the program's own (a host built with libkestro.so): a type's
// or a group's counters, its threads' summed, at exit.
enum host_record_kind : unsigned { hr_type, hr_group };
struct host_record {
    std::string name;
    host_record_kind kind = hr_type;
    uint64_t allocs = 0, frees = 0, allocated = 0, requested = 0, zero = 0;
};

struct process_dump {
    bool complete = false;     // read whole
    bool ended = false;        // the program's exit handlers ran
    unsigned records_lost = 0; // shards whose counts the shared mapping had no room for
    leak_kinds_state kinds = kinds_off;
    // The program's own records, written by its exit handlers: unknown
    // after an end without them.
    bool host_known = false;
    std::vector<host_record> host_records;  // types by name, then groups by name
    int pid = 0;
    unsigned depth = 1, interval_ms = 0;
    bool peaks = false;
    uint64_t live_bytes = 0, live_blocks = 0, peak_bytes = 0, peak_blocks = 0;
    unsigned table_sites = 0, table_room = 0;  // entries the site table claimed; most it could hold
    std::vector<site_info> sites;
    std::vector<sample_info> samples;
    std::string maps;          // the process's /proc/self/maps
    // A recording's: each mapped object's build ID (lowercase hex, "" if it
    // has none) by path, as it was where the program ran; empty for a run
    // here, whose objects are this machine's own.
    std::map<std::string, std::string> build_ids;
    double cpu_seconds = 0;    // the program's user and system time (its waited-for children too)
    // A sampled run's (--sample) mean bytes between sampled allocations; 0
    // when every allocation was accounted. Then live_bytes (usable sizes),
    // live_blocks and the figures below are exact, counted over every
    // block; peak_bytes and peak_blocks are within sample_peak_slack_*
    // a thread of the exact ones; the sites' are estimates.
    uint64_t sample_mean = 0;
    std::array<uint64_t, 16> entry_calls{};  // by entry point
    uint64_t releases = 0, requested = 0;
    unsigned tallies_lost = 0;  // threads whose figures found no room (uncounted)
    bool sampled() const { return sample_mean != 0; }
};

#if defined(__arm__)
const unsigned native_machine = 40;  // EM_ARM
#elif defined(__x86_64__)
const unsigned native_machine = 62;  // EM_X86_64
#elif defined(__i386__)
const unsigned native_machine = 3;   // EM_386
#else
const unsigned native_machine = 0;
#endif

const uint64_t sample_peak_slack_bytes = 64 * 1024, sample_peak_slack_blocks = 256;
const size_t dump_maps_max = 1 << 18;  // a process has at most vm.max_map_count (65530)
const unsigned dump_depth_max = 16;

