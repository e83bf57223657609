// What the preload mode's timeline costs an allocation call: the check that
// every call and release makes (tools/kestro-run/recorder/sampler.h), against an empty loop,
// against reading the clock on every call, precise and coarse. The sampler
// runs for real at its usual interval; the live totals it sums are stubbed
// out, so this is the check alone, plus a sample every 100 ms.
//
// Contenders run interleaved, several rounds; the best round of each is
// quoted beside the median.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "sampler.h"
#include "series.h"

void live_totals(uint64_t *bytes, uint64_t *blocks) { *bytes = *blocks = 0; }

// The timeline's storage, which the shared mapping gives the preload mode.
static preload_shared header;
static preload_timeline timeline;
preload_shared *shared_header() { return &header; }
void *shared_take(size_t, size_t) { return &timeline; }
uint64_t shared_offset(const void *) { return 1; }

namespace {

volatile unsigned sink;

uint64_t now_ns(clockid_t c = CLOCK_MONOTONIC) {
    struct timespec ts;
    clock_gettime(c, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

template <class F> double per_call(F f, unsigned n) {
    uint64_t t = now_ns();
    for (unsigned i = 0; i < n; i++) f(i);
    return (double)(now_ns() - t) / n;
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = argc > 1 && !strcmp(argv[1], "--quick");
    unsigned n = quick ? 2000000 : 20000000, rounds = quick ? 3 : 7;
    sampler_start(100);
    series empty, tick, precise, coarse;
    for (unsigned r = 0; r < rounds; r++) {
        empty.v.push_back(per_call([](unsigned i) { sink = i; }, n));
        tick.v.push_back(per_call([](unsigned i) { sampler_tick(); sink = i; }, n));
        precise.v.push_back(per_call([](unsigned i) { sink = i + (unsigned)now_ns(); }, n));
        coarse.v.push_back(
            per_call([](unsigned i) { sink = i + (unsigned)now_ns(CLOCK_MONOTONIC_COARSE); }, n));
    }
    unsigned samples = timeline.count;
    printf("timeline check per call, ns (best / median of %u rounds of %u calls)\n", rounds, n);
    printf("  empty loop              %6.2f / %6.2f\n", empty.best(), empty.median());
    printf("  sampler_tick            %6.2f / %6.2f  (%u samples taken)\n", tick.best(),
           tick.median(), samples);
    printf("  clock, every call       %6.2f / %6.2f\n", precise.best(), precise.median());
    printf("  coarse clock, every call%6.2f / %6.2f\n", coarse.best(), coarse.median());
    return 0;
}
