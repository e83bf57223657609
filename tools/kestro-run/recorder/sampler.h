// The timeline: the process's live bytes and blocks, sampled at a fixed
// interval by the program's own allocation calls (the preload mode starts
// no thread: a program that must be single-threaded stays so). The first
// call that finds the interval passed takes the sample, stamped with the
// time it was taken.
#pragma once

#include <stdint.h>

#include "shared.h"

// Calls left before this thread looks at the clock again. The stride
// adapts: calls that come densely look every few dozen calls, calls that
// come seldom look every time, so a sample is late by a few calls at most.
KESTRO_PRELOAD_HIDDEN extern __thread int sampler_left __attribute__((tls_model("initial-exec")));
KESTRO_PRELOAD_HIDDEN void sampler_due();

// On every allocation call and release, before it changes the totals.
inline void sampler_tick() {
    if (__builtin_expect(--sampler_left > 0, 1)) return;
    sampler_due();
}

// Into the shared mapping's timeline: nothing without one.
KESTRO_PRELOAD_HIDDEN void sampler_start(unsigned interval_ms);
// Takes the last sample; no call takes one after it.
KESTRO_PRELOAD_HIDDEN void sampler_stop();
// The live totals summed over every site's records.
KESTRO_PRELOAD_HIDDEN void live_totals(uint64_t *bytes, uint64_t *blocks);
