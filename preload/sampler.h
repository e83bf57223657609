// The timeline: the process's live bytes and blocks, sampled at a fixed
// interval by a thread of our own that allocates nothing on the program's
// heap.
#pragma once

#include <stdint.h>

#include "site_table.h"

struct preload_sample {
    uint64_t ms, bytes, blocks;  // since the start
};

KESTRO_PRELOAD_HIDDEN void sampler_start(unsigned interval_ms);
// Takes the last sample; the thread touches the samples no more.
KESTRO_PRELOAD_HIDDEN void sampler_stop();
KESTRO_PRELOAD_HIDDEN const preload_sample *sampler_samples(unsigned *n, unsigned *interval_ms);
// The live totals summed over every site's records.
KESTRO_PRELOAD_HIDDEN void live_totals(uint64_t *bytes, uint64_t *blocks);
