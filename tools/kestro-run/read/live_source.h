// kestro-run --live: the running program's figures, read from outside
// while it runs. The view asks only this, so where the figures come from can
// change without it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct live_site {
    int entry = -1;  // -1: the shared entry of sites that found no room
    uint64_t bytes = 0, blocks = 0;
    std::vector<uintptr_t> frames;  // innermost first
};

struct live_snapshot {
    uint64_t bytes = 0, blocks = 0;  // the process's live totals
    std::vector<live_site> sites;    // holding bytes or blocks, largest first
    std::string maps;                // the process's mappings when read, to name the frames by
    // A sampled run's mean bytes between sampled allocations (0: exact).
    // Then the totals are exact and the sites' figures estimates.
    uint64_t sample_mean = 0;
};

enum live_state {
    LIVE_READ,      // *s holds a reading
    LIVE_NOT_YET,   // no figures now (the program has not loaded the preload library yet)
    LIVE_NEVER,     // none will come from this program: *why says why
};

struct live_source;
// For the program whose images' mappings (shared.h) kestro-run holds in
// mappings, the last handed over last; the vector may grow between reads.
live_source *live_source_new(const std::vector<int> *mappings);
void live_source_free(live_source *src);
live_state live_source_read(live_source *src, live_snapshot *s, std::string *why);
