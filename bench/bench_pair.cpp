// The cost of one allocation and its release, side by side:
//   raw      malloc(n) / free
//   floor    the primitives the accounted pair is documented to cost,
//            written out: malloc(n + header), one time() call, three seq_cst
//            64-bit additions per record on allocation and three on release,
//            two records, free (twelve additions in all). The time is only
//            read: storing it into one global every thread writes is a
//            cost of its own, which the kestro column shows.
//   kestro   __kestro_malloc / __kestro_free through bound record slots
//   macros   KESTRO_MALLOC / KESTRO_FREE of <kestro/instrument.h>: the
//            sites the macros make, one per thread or one for all
// at 16..4096 bytes, at 1, 2, 4 and 8 threads, each thread with its own
// record slots (and floor counters, and macro site) or all threads sharing
// one; then the pair with callsite tracking running at a call site it
// already knows, against tracking off, the floor, and the tracking floor
// (the floor and the two such additions a tracked release makes); and an
// allocation whose stack backtrace tracking captures at depth 8; and the
// macros' sites alone, one shared by every thread against one per thread.
//
// Contenders run interleaved, several rounds; each round is a batch of
// pairs per thread, timed with the thread's CPU clock, so threads that wait
// for a CPU on a busy machine are not charged for it. Single-threaded runs
// are pinned to one CPU, thread i of a multi-threaded run to the i-th CPU
// this process may use, counted from the one the process started on (CPU 0
// of a VM tends to take the host's interrupts). Figures are ns per pair: the best round, and the
// median round beside it.
//
//   bench_pair [--rounds N] [--pairs N] [--quick] [--macro-sites]
// (--macro-sites: the macro sites' table only)
#include <kestro/instrument.h>
#include <kestro/kestro.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "series.h"

namespace {

int rounds = 11;
long pairs = 200000;  // per thread per round

inline void keep(void *p) { asm volatile("" : : "r"(p) : "memory"); }

double thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// ---- the contenders' loops --------------------------------------------------

enum contender { raw, floor_, kestro, macros, n_contenders, tracking_floor = n_contenders };
const char *const contender_names[] = {"raw", "floor", "kestro", "macros"};

// The floor's stand-in for one record: the four counters the pair touches.
struct alignas(64) floor_record {
    kestro_u64 alloc_count, free_count, allocated_bytes, requested_bytes;
};

inline void floor_charge(floor_record &r, size_t n, size_t total) {
    __atomic_add_fetch(&r.alloc_count, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&r.requested_bytes, n, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&r.allocated_bytes, total, __ATOMIC_SEQ_CST);
}
inline void floor_discharge(floor_record &r, size_t n, size_t total) {
    __atomic_add_fetch(&r.free_count, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&r.allocated_bytes, total, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&r.requested_bytes, n, __ATOMIC_SEQ_CST);
}

// One site's state: its record slots, and the floor's records.
struct alignas(64) site_state {
    stats_record *type_slot, *group_slot;
    floor_record type_rec, group_rec;
};

char site_ids[64];  // call-site identifiers: addresses of these bytes

__attribute__((noinline)) void loop_raw(long n, size_t size) {
    for (long i = 0; i < n; i++) {
        char *p = (char *)malloc(size);
        p[0] = (char)i;
        keep(p);
        free(p);
    }
}

// With tracked, also the two seq_cst 64-bit additions of a tracked release:
// the tracking floor.
template <bool tracked> __attribute__((noinline)) void loop_floor(long n, size_t size, site_state &s) {
    const size_t total = size + sizeof(alloc_header);
    for (long i = 0; i < n; i++) {
        char *p = (char *)malloc(total);
        time_t now = time(nullptr);
        keep(&now);
        floor_charge(s.type_rec, size, total);
        floor_charge(s.group_rec, size, total);
        p[sizeof(alloc_header)] = (char)i;
        keep(p);
        floor_discharge(s.type_rec, size, total);
        floor_discharge(s.group_rec, size, total);
        if (tracked) {
            __atomic_add_fetch(&s.type_rec.free_count, 1, __ATOMIC_SEQ_CST);
            __atomic_add_fetch(&s.group_rec.free_count, size, __ATOMIC_SEQ_CST);
        }
        free(p);
    }
}

// Site I of the macros: each instantiation is a site of its own; 0 is the
// one all threads share.
template <int I> __attribute__((noinline)) void loop_macros(long n, size_t size) {
    for (long i = 0; i < n; i++) {
        char *p = (char *)KESTRO_MALLOC("bench_macros", "bench_group", size);
        p[0] = (char)i;
        keep(p);
        KESTRO_FREE(p);
    }
}
void (*const macro_sites[9])(long, size_t) = {
    loop_macros<0>, loop_macros<1>, loop_macros<2>, loop_macros<3>, loop_macros<4>,
    loop_macros<5>, loop_macros<6>, loop_macros<7>, loop_macros<8>,
};

__attribute__((noinline)) void loop_kestro(long n, size_t size, site_state &s, kestro_callsite cs) {
    for (long i = 0; i < n; i++) {
        char *p = (char *)__kestro_malloc(cs, &s.type_slot, "bench_type", &s.group_slot,
                                          "bench_group", size);
        p[0] = (char)i;
        keep(p);
        __kestro_free(p);
    }
}

double run_one(int c, long n, size_t size, site_state &s, kestro_callsite cs, int macro_site = 0) {
    double t0 = thread_cpu_ns();
    switch (c) {
    case raw: loop_raw(n, size); break;
    case floor_: loop_floor<false>(n, size, s); break;
    case kestro: loop_kestro(n, size, s, cs); break;
    case macros: macro_sites[macro_site](n, size); break;
    case tracking_floor: loop_floor<true>(n, size, s); break;
    default: break;
    }
    return (thread_cpu_ns() - t0) / n;
}

// ---- threads -----------------------------------------------------------------

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> v;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) v.push_back(c);
    return v;
}
const std::vector<int> cpus = allowed_cpus();

size_t first_cpu() {
    int now = sched_getcpu();
    for (size_t i = 0; i < cpus.size(); i++)
        if (cpus[i] == now) return i;
    return 0;
}
const size_t cpu0 = first_cpu();

void pin(int index) {
    if (cpus.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[(cpu0 + (size_t)index) % cpus.size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

site_state shared_site;
site_state private_sites[8];

struct batch {
    contender c;
    size_t size;
    bool shared;
    int threads;
    pthread_barrier_t *start;
    double ns[8];
};

struct worker_arg {
    batch *b;
    int index;
};

void *worker(void *p) {
    worker_arg *a = (worker_arg *)p;
    batch &b = *a->b;
    pin(a->index);
    site_state &s = b.shared ? shared_site : private_sites[a->index];
    kestro_callsite cs = (kestro_callsite)&site_ids[b.shared ? 0 : 1 + a->index];
    int macro_site = b.shared ? 0 : 1 + a->index;
    run_one(b.c, pairs / 20 + 1, b.size, s, cs, macro_site);  // warm: slots bound, caches filled
    pthread_barrier_wait(b.start);
    b.ns[a->index] = run_one(b.c, pairs, b.size, s, cs, macro_site);
    return nullptr;
}

// ns per pair, averaged over the threads of one batch.
double run_batch(contender c, size_t size, int threads, bool shared) {
    batch b{c, size, shared, threads, nullptr, {}};
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, (unsigned)threads);
    b.start = &start;
    pthread_t tid[8];
    worker_arg args[8];
    for (int i = 0; i < threads; i++) {
        args[i] = {&b, i};
        pthread_create(&tid[i], nullptr, worker, &args[i]);
    }
    double sum = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(tid[i], nullptr);
        sum += b.ns[i];
    }
    pthread_barrier_destroy(&start);
    return sum / threads;
}


// ---- reports -------------------------------------------------------------------

void pair_table(const std::vector<size_t> &sizes, const std::vector<int> &thread_counts) {
    printf("ns per pair (CPU time per thread; best round, median in brackets)\n");
    printf("%-8s %5s %-7s %18s %18s %18s %18s %13s %13s\n", "threads", "size", "slots", "raw",
           "floor", "kestro", "macros", "kestro/raw", "kestro/floor");
    series base_raw[16][2], base_kestro[16][2];  // per size, private/shared: 1-thread figures
    series private_macros[16];                    // per size: this thread count's private sites
    for (int threads : thread_counts)
        for (int shared = 0; shared < (threads > 1 ? 2 : 1); shared++)
            for (size_t si = 0; si < sizes.size(); si++) {
                series s[n_contenders];
                for (int r = 0; r < rounds; r++)
                    for (int c = 0; c < n_contenders; c++)
                        s[c].v.push_back(run_batch((contender)c, sizes[si], threads, shared));
                printf("%-8d %5zu %-7s", threads, sizes[si], shared ? "shared" : "private");
                for (int c = 0; c < n_contenders; c++)
                    printf(" %8.1f [%7.1f]", s[c].best(), s[c].median());
                printf(" %5.2f [%5.2f] %5.2f [%5.2f]\n", s[kestro].best() / s[raw].best(),
                       s[kestro].median() / s[raw].median(), s[kestro].best() / s[floor_].best(),
                       s[kestro].median() / s[floor_].median());
                if (threads == 1) {
                    base_raw[si][0] = base_raw[si][1] = s[raw];
                    base_kestro[si][0] = base_kestro[si][1] = s[kestro];
                } else {
                    // Per-thread throughput at this count relative to one
                    // thread, kestro's against the C library's.
                    double raw_scale = base_raw[si][shared].best() / s[raw].best();
                    double k_scale = base_kestro[si][shared].best() / s[kestro].best();
                    printf("%-8s %5s %-7s scaling vs 1 thread: raw %.2f, kestro %.2f, "
                           "kestro/raw %.2f\n",
                           "", "", "", raw_scale, k_scale, k_scale / raw_scale);
                    // One macro site for all threads against one each: per-thread
                    // throughput, shared over private.
                    if (!shared)
                        private_macros[si] = s[macros];
                    else
                        printf("%-8s %5s %-7s macros, one shared site vs private sites: "
                               "throughput %.2f [%.2f]\n",
                               "", "", "", private_macros[si].best() / s[macros].best(),
                               private_macros[si].median() / s[macros].median());
                }
            }
    fflush(stdout);
}

// Callsite tracking at a known call site against tracking off, single
// thread. The rounds alternate with tracking stopped (records kept) and
// running, so both see the same site.
void tracking_table(const std::vector<size_t> &sizes) {
    const char *err = nullptr;
    pin(0);
    printf("\ncallsite tracking at a known site, 1 thread, ns per pair (best [median]); the\n"
           "tracking floor is the floor and the two seq_cst 64-bit additions of a tracked release\n");
    printf("%5s %18s %18s %18s %18s %13s %13s %13s\n", "size", "tracking off", "running", "floor",
           "tracking floor", "running/off", "off/floor", "running/tfloor");
    site_state s{}, fs{};
    kestro_callsite cs = (kestro_callsite)&site_ids[20];
    for (size_t size : sizes) {
        series off, on, fl, tfl;
        for (int r = 0; r < rounds; r++) {
            fl.v.push_back(run_one(floor_, pairs, size, fs, cs));
            tfl.v.push_back(run_one(tracking_floor, pairs, size, fs, cs));
            if (kestro_malloc_cs_start(&err) != 0) {
                printf("cannot start callsite tracking: %s\n", err ? err : "?");
                return;
            }
            run_one(kestro, pairs / 20 + 1, size, s, cs);
            on.v.push_back(run_one(kestro, pairs, size, s, cs));
            kestro_malloc_cs_stop();
            kestro_malloc_cs_clear(&err);
            off.v.push_back(run_one(kestro, pairs, size, s, cs));
        }
        printf("%5zu %8.1f [%7.1f] %8.1f [%7.1f] %8.1f [%7.1f] %8.1f [%7.1f] %5.2f [%5.2f] "
               "%5.2f [%5.2f] %5.2f [%5.2f]\n",
               size, off.best(), off.median(), on.best(), on.median(), fl.best(), fl.median(),
               tfl.best(), tfl.median(), on.best() / off.best(), on.median() / off.median(),
               off.best() / fl.best(), off.median() / fl.median(), on.best() / tfl.best(),
               on.median() / tfl.median());
    }
    fflush(stdout);
}

// Backtrace tracking: the allocation comes from eight frames down, and
// with tracking started for its call site every allocation captures them.
__attribute__((noinline)) double deep(int depth, long n, size_t size, site_state &s,
                                      kestro_callsite cs) {
    if (depth > 1) {
        double r = deep(depth - 1, n, size, s, cs);
        keep(&r);
        return r;
    }
    return run_one(kestro, n, size, s, cs);
}

void backtrace_table() {
    const char *err = nullptr;
    pin(0);
    printf("\nbacktrace tracking at depth 8, 1 thread, 64 bytes, allocation 8 frames down, "
           "ns per pair (best [median])\n");
    site_state s{};
    kestro_callsite cs = (kestro_callsite)&site_ids[21];
    long n = pairs / 4;
    series off, on;
    for (int r = 0; r < rounds; r++) {
        if (kestro_malloc_bt_start(cs, 8, &err) != 0) {
            printf("cannot start backtrace tracking: %s\n", err ? err : "?");
            return;
        }
        deep(8, n / 20 + 1, 64, s, cs);
        on.v.push_back(deep(8, n, 64, s, cs));
        kestro_malloc_bt_stop();
        kestro_malloc_bt_clear(&err);
        off.v.push_back(deep(8, n, 64, s, cs));
    }
    printf("  tracking off %8.1f [%7.1f]   captured %8.1f [%7.1f]   captured/off %5.2f [%5.2f]\n",
           off.best(), off.median(), on.best(), on.median(), on.best() / off.best(),
           on.median() / off.median());
    fflush(stdout);
}

// Through the macros: 2, 4 and 8 threads all at one site against each
// thread at a site of its own, tracking off (the sites of macro_sites).
// Per-thread throughput at the shared site over that at private ones.
typedef void (*macro_loop)(long, size_t);

struct macro_batch {
    bool shared;
    size_t size;
    pthread_barrier_t start;
    double ns[8];
};

double macro_run(macro_loop f, long n, size_t size) {
    double t0 = thread_cpu_ns();
    f(n, size);
    return (thread_cpu_ns() - t0) / n;
}

double macro_batch_run(bool shared, size_t size, int threads) {
    macro_batch b;
    b.shared = shared;
    b.size = size;
    pthread_barrier_init(&b.start, nullptr, (unsigned)threads);
    pthread_t tid[8];
    std::pair<macro_batch *, int> args[8];
    for (int i = 0; i < threads; i++) {
        args[i] = {&b, i};
        pthread_create(&tid[i], nullptr, [](void *p) -> void * {
            auto *a = (std::pair<macro_batch *, int> *)p;
            macro_batch &mb = *a->first;
            pin(a->second);
            macro_loop f = macro_sites[mb.shared ? 0 : 1 + a->second];
            macro_run(f, pairs / 20 + 1, mb.size);  // warm: this thread's slots bound
            pthread_barrier_wait(&mb.start);
            mb.ns[a->second] = macro_run(f, pairs, mb.size);
            return nullptr;
        }, &args[i]);
    }
    double sum = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(tid[i], nullptr);
        sum += b.ns[i];
    }
    pthread_barrier_destroy(&b.start);
    return sum / threads;
}

void macro_site_table(const std::vector<int> &thread_counts) {
    printf("\none macro site shared by every thread against a macro site per thread, 64 bytes\n");
    printf("%-8s %18s %18s %16s\n", "threads", "private", "shared", "private/shared");
    for (int threads : thread_counts) {
        if (threads < 2) continue;
        series priv, shared;
        for (int r = 0; r < rounds; r++) {
            priv.v.push_back(macro_batch_run(false, 64, threads));
            shared.v.push_back(macro_batch_run(true, 64, threads));
        }
        printf("%-8d %8.1f [%7.1f] %8.1f [%7.1f] %6.2f [%6.2f]\n", threads, priv.best(),
               priv.median(), shared.best(), shared.median(), priv.best() / shared.best(),
               priv.median() / shared.median());
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false, macro_only = false, tracking_only = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--pairs") && i + 1 < argc)
            pairs = atol(argv[++i]);
        else if (!strcmp(argv[i], "--quick"))
            quick = true;
        else if (!strcmp(argv[i], "--macro-sites"))
            macro_only = true;
        else if (!strcmp(argv[i], "--tracking"))
            tracking_only = true;
        else {
            fprintf(stderr, "usage: bench_pair [--rounds N] [--pairs N] [--quick] [--macro-sites] [--tracking]\n");
            return 2;
        }
    }
    if (rounds < 1 || pairs < 1) return 2;
    std::vector<size_t> sizes = {16, 64, 256, 1024, 4096};
    std::vector<int> thread_counts = {1, 2, 4, 8};
    if (quick) sizes = {64}, thread_counts = {1, 8};
    printf("bench_pair: %zu-bit, header %zu bytes, %d rounds of %ld pairs per thread, %zu CPUs "
           "usable, first CPU %d\n\n",
           8 * sizeof(void *), sizeof(alloc_header), rounds, pairs, cpus.size(),
           cpus.empty() ? -1 : cpus[cpu0]);
    if (macro_only) {
        macro_site_table({2, 4, 8});
        return 0;
    }
    if (tracking_only) {
        tracking_table(quick ? sizes : std::vector<size_t>{16, 256, 4096});
        return 0;
    }
    pair_table(sizes, thread_counts);
    macro_site_table(quick ? std::vector<int>{8} : std::vector<int>{2, 4, 8});
    tracking_table(quick ? sizes : std::vector<size_t>{16, 256, 4096});
    backtrace_table();
    if (cs_track_st || bt_track_st) printf("note: tracking left in state cs %u bt %u\n", cs_track_st, bt_track_st);
    return 0;
}
