// The preload library's start and end in the process kestro-run started.
// Everything the report needs is in the mapping kestro-run shares with the
// process (shared.h), written as the program runs, so kestro-run reads it
// however the program ends. kestro-run asks through the environment:
//   KESTRO_RUN_SOCKET  the abstract socket the mapping is handed over on,
//                      named after kestro-run's process and user (only a
//                      listener that is both is taken)
//   KESTRO_REPORT_PID  the process that reports; a program it runs (another
//                      process's exec image) passes every call on uncounted
//   KESTRO_CHILDREN    non-empty: those programs are accounted too, each
//                      image reporting as the reported process's do
//   KESTRO_DEPTH       frames per site (1 to 16, default 1)
//   KESTRO_TRACK       non-empty: the process's peak and each site's peak
//   KESTRO_SAMPLE_MS   timeline interval (default 100)
//   KESTRO_SITES_MAX   sites the table may hold (default: as many as it can
//                      map); those beyond share one row
//   KESTRO_LEAK_KINDS  non-empty: the live blocks' kinds at exit (leak_kinds.cpp)
//   KESTRO_UNWINDER    "libunwind": stacks from libunwind where it is installed;
//                      "uncached": the compiler's unwinder for every frame,
//                      without the cache of steps (the tests compare the two)
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "errno_keeper.h"
#include "countdown.h"
#include "preload.h"
#include "sampler.h"

namespace {

bool flag(const char *name) {
    const char *v = getenv(name);
    return v && *v && strcmp(v, "0");
}

// With peaks turned on after the first allocations (the loader's, other
// libraries' start code), the totals start from what is live already.
void start_peaks() {
    uint64_t bytes = 0, blocks = 0;
    live_totals(&bytes, &blocks);
    preload_totals->live_bytes = preload_totals->peak_bytes = bytes;
    preload_totals->live_blocks = preload_totals->peak_blocks = blocks;
    __atomic_store_n(&preload_peaks, true, __ATOMIC_RELEASE);
}

// Sites a table in the shared mapping can hold: its chunks from the
// mapping's storage, three quarters of it at most (the rest for records).
uint32_t shared_room() {
    uint64_t store = shared_size() - shared_store_offset();
    uint64_t chunks = 1 + store / 4 * 3 / sizeof(preload_site_chunk);
    if (chunks > KESTRO_PRELOAD_CHUNKS) chunks = KESTRO_PRELOAD_CHUNKS;
    return (uint32_t)chunks * KESTRO_PRELOAD_CHUNK;
}

}  // namespace

int preload_pass = 2;

// Without kestro-run's word on which process reports (the library preloaded
// by hand), every process is accounted, as before.
bool preload_decide() {
    errno_keeper keep;  // atol's ERANGE is no business of the program's call
    const char *pid = getenv("KESTRO_REPORT_PID");
    bool pass = pid && *pid && atol(pid) != (long)getpid() && !flag("KESTRO_CHILDREN");
    __atomic_store_n(&preload_pass, pass ? 1 : 0, __ATOMIC_RELAXED);
    return pass;
}

void live_totals(uint64_t *bytes, uint64_t *blocks) {
    if (sampling_on()) {  // every block counts there, sampled or not
        *bytes = load64(preload_totals->live_bytes), *blocks = load64(preload_totals->live_blocks);
        return;
    }
    uint64_t b = 0, n = 0;
    preload_site_table *t = sites();
    auto add = [&](preload_site &s) {
        if (!__atomic_load_n(&s.key, __ATOMIC_ACQUIRE)) return;
        for (unsigned k = 0; k < KESTRO_PRELOAD_SHARDS; k++) {
            const stats_record *r =
                __atomic_load_n(&site_counts(t, &s, k)->type_slot, __ATOMIC_ACQUIRE);
            if (!r) continue;
            const stats_counters *c = record_counters(r);
            b += load64(c->requested_bytes);
            n += load64(c->alloc_count) - load64(c->free_count);
        }
    };
    site_for_each(t, [&](preload_site &s, preload_site_counts &) { add(s); });
    *bytes = b, *blocks = n;
}

// Load time: take the shared mapping over (if the first allocation call
// has not), and turn on what kestro-run asked for.
__attribute__((constructor)) static void preload_start(void) {
    errno_keeper keep;
    if (passes_all()) return;
    preload_busy = 1;
    preload_find_library_text();
    preload_site_table *t = sites();
    preload_shared *h = shared_header();
    if (h) pthread_atfork(nullptr, nullptr, shared_fork_child);
    const char *d = getenv("KESTRO_DEPTH");
    long depth = d && *d ? atol(d) : 1;
    if (depth < 1) depth = 1;
    if (depth > KESTRO_PRELOAD_DEPTH_MAX) depth = KESTRO_PRELOAD_DEPTH_MAX;
    if (depth > 1) {
        void *b[2];
        const char *unwinder = getenv("KESTRO_UNWINDER");
        if (unwinder && !strcmp(unwinder, "uncached")) preload_unwind_cache_on = false;
        if (!unwinder || strcmp(unwinder, "libunwind") || !preload_libunwind_open()) {
            preload_unwind_route();
            preload_unwind_cache_start();
            preload_backtrace(b, 2);  // loads the unwinder now, not inside a program's malloc
        }
        __atomic_store_n(&preload_depth, (unsigned)depth, __ATOMIC_RELEASE);
    }
    const char *limit = getenv("KESTRO_SITES_MAX");
    bool limited = limit && *limit;
    uint32_t room = limited ? (uint32_t)strtoul(limit, nullptr, 10) : 0;
    if (limited && !room) room = 1;
    if (h && (!room || room > shared_room())) room = shared_room(), limited = true;
    if (limited) site_set_limit(t, room);
    if (flag("KESTRO_TRACK")) start_peaks();
    leak_start();
    if (h) {
        h->depth = (uint32_t)depth;
        h->peaks = preload_peaks;
        const char *ms = getenv("KESTRO_SAMPLE_MS");
        sampler_start(ms && *ms ? (unsigned)atol(ms) : 100);
        shared_copy_maps();
    }
    preload_busy = 0;
}

// Exit: the last sample and the mappings as they are now; the state says
// the program's exit handlers ran.
__attribute__((destructor)) static void preload_end(void) {
    preload_shared *h = shared_header();
    if (!h) return;
    errno_keeper keep;
    preload_busy = 1;
    sampler_stop();
    shared_copy_maps();
    leak_scan(preload_last_word());
    host_records_write();
    __atomic_store_n(&h->state, (uint32_t)ps_ended, __ATOMIC_RELEASE);
    preload_busy = 0;
}
