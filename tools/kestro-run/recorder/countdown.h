// The sampled mode (kestro-run --sample): each thread counts down the bytes
// it allocates from a distance drawn from an exponential distribution of
// the mean asked for. An allocation that stays short of the countdown goes
// to the next allocator as it is, no header, no stack, and is added to the
// thread's tally only; one that reaches it is accounted as in the exact
// mode and weighed for what it stands for (shared.h, preload_weights).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "preload.h"

// The mean, 0 in the exact mode; set once, before the first record.
KESTRO_PRELOAD_HIDDEN extern uint64_t preload_sample_mean;
inline bool sampling_on() { return __builtin_expect(__atomic_load_n(&preload_sample_mean, __ATOMIC_RELAXED) != 0, 0); }

// Bytes this thread may still allocate before its next sampled allocation.
KESTRO_PRELOAD_HIDDEN extern __thread uint64_t countdown_left KESTRO_PRELOAD_TLS;
// The countdown reached (or not yet drawn on this thread): true if the
// allocation is sampled, after drawing the next distance.
KESTRO_PRELOAD_HIDDEN bool countdown_reached(uint64_t size);
// True if an allocation of size bytes goes unsampled.
inline bool unsampled(uint64_t size) {
    if (!sampling_on()) return false;
    uint64_t left = countdown_left;
    if (__builtin_expect(size < left, 1)) {
        countdown_left = left - size;
        return true;
    }
    return !countdown_reached(size);
}

// The thread's tally (null until its first): each figure is written by
// this thread alone, so a plain add stored relaxed is enough.
KESTRO_PRELOAD_HIDDEN extern __thread preload_tally *tally_mine KESTRO_PRELOAD_TLS;
KESTRO_PRELOAD_HIDDEN preload_tally *tally_first();
// Live bytes and blocks not yet folded into the process's totals are
// folded once they stray this far either way, so the process's live
// figures and peaks are within that much per thread of the exact ones.
constexpr int64_t tally_fold_bytes = 64 * 1024, tally_fold_blocks = 256;
KESTRO_PRELOAD_HIDDEN void tally_fold(preload_tally *t);

inline void tally_bump(kestro_u64 &v, uint64_t n) {
    __atomic_store_n(&v, __atomic_load_n(&v, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}
inline preload_tally *tally() {
    preload_tally *t = tally_mine;
    return __builtin_expect(t != nullptr, 1) ? t : tally_first();
}
inline void tally_live(preload_tally *t, int64_t bytes, int64_t blocks) {
    tally_bump(t->live_bytes, (uint64_t)bytes);
    tally_bump(t->live_blocks, (uint64_t)blocks);
    int64_t u = t->unfolded_bytes + bytes, n = t->unfolded_blocks + blocks;
    t->unfolded_bytes = u, t->unfolded_blocks = n;
    if (__builtin_expect(u > tally_fold_bytes || u < -tally_fold_bytes || n > tally_fold_blocks ||
                             n < -tally_fold_blocks, 0))
        tally_fold(t);
}
// A call of entry asking for `requested` bytes, and what it changed of the
// live figures (a failed call: nothing; a block moved: its growth).
inline void tally_call(unsigned entry, uint64_t requested, int64_t bytes, int64_t blocks) {
    preload_tally *t = tally();
    tally_bump(t->calls[entry], 1);
    tally_bump(t->requested, requested);
    tally_live(t, bytes, blocks);
}
// A resize of a block: counted as a release of the old one and a call,
// as the exact mode's records count it.
inline void tally_resize(unsigned entry, uint64_t requested, int64_t growth) {
    preload_tally *t = tally();
    tally_bump(t->calls[entry], 1);
    tally_bump(t->releases, 1);
    tally_bump(t->requested, requested);
    tally_live(t, growth, 0);
}
inline void tally_release(uint64_t usable) {
    preload_tally *t = tally();
    tally_bump(t->releases, 1);
    tally_live(t, -(int64_t)usable, -1);
}

// A sampled block's weight, recorded against the record it was charged
// to, at its allocation (sign 1) and its release (sign -1).
KESTRO_PRELOAD_HIDDEN void weigh(const void *block, int sign);

// At the first allocation call, with the mapping just taken: the mean and
// the seed from kestro-run.
KESTRO_PRELOAD_HIDDEN void sampling_early(preload_shared *h);
// Bytes in front of each record of the mapping.
inline size_t record_weights_bytes() { return sampling_on() ? sizeof(preload_weights) : 0; }
