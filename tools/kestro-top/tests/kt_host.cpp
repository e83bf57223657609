// A host for kestro-top to read. "fixed": one thread allocates and ends,
// then four threads allocate at known
// sites with known types and groups, keep their blocks and wait; commands
// on stdin: "report" prints the process's own totals and callsite sums,
// "quit" ends it. "churn": two threads allocate and release at two sites
// while the main thread starts, stops and clears callsite tracking over and
// over, until "quit". "undumpable": "fixed" after PR_SET_DUMPABLE 0.
// "hostile": allocates at a site whose file and function, and under a type
// and group whose names, hold terminal controls and bytes that are not
// UTF-8 (the names of hostile_names.h), until "quit". "maps PATH NUMBER":
// maps the file PATH and allocates under the raw callsite NUMBER, until
// "quit". "grow": one thread whose heap grows by a block of each of two
// types every 20 ms (up to a bound) while stdin is quiet; "report" prints
// the totals as "fixed" does, "hold" stops the growth and reports, "quit"
// ends it.
#include <inttypes.h>
#include <kestro/instrument.h>
#include <kestro/kestro.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <map>
#include <vector>

#include "hostile_names.h"

// A function whose address serves as a callsite, as kestro-run's return
// addresses do.
extern "C" __attribute__((noinline, used)) void kt_marker_function(void) {
    __asm__ volatile("");
}

namespace {

constexpr int fixed_threads = 4;
pthread_barrier_t allocated;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
bool quit;

void *fixed_worker(void *arg) {
    int i = (int)(intptr_t)arg;
    std::vector<void *> keep;
    for (int n = 0; n < 10 + i; ++n) {
        void *p = KESTRO_MALLOC("kt_node", "kt_net", 24);
        if (n % 2) KESTRO_FREE(p);
        else keep.push_back(p);
    }
    for (int n = 0; n < 3 * i + 1; ++n) keep.push_back(KESTRO_CALLOC("kt_buf", "kt_io", 4, 16));
    for (int n = 0; n < 2; ++n) keep.push_back(KESTRO_STRDUP("kt_name", "kt_net", "hello"));
    keep.push_back(KESTRO_MALLOC("kt_node", "kt_io", 0));
    static stats_record *ts, *gs;  // a callsite that is no site number
    keep.push_back(__kestro_malloc(0xabc, &ts, "kt_raw", &gs, "kt_raw", 100 + i));
    keep.push_back(__kestro_malloc((kestro_callsite)&kt_marker_function, &ts, "kt_raw", &gs,
                                   "kt_raw", 10));
    pthread_barrier_wait(&allocated);
    pthread_mutex_lock(&lock);
    while (!quit) pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    for (void *p : keep) KESTRO_FREE(p);
    return nullptr;
}

void print_totals(const char *kind, uint32_t which) {
    total_stats_data_list *list = get_total_stats_data_list(which);
    for (total_stats_data_list *e = list; e; e = e->next)
        printf("%s %s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", kind,
               e->data->name, e->data->alloc_count, e->data->free_count,
               e->data->allocated_bytes, e->data->requested_bytes, e->data->zero_size_count);
    release_total_stats_data_list(list);
}

void print_sites() {
    cs_info *pool;
    int n = kestro_malloc_cs_show(&pool);
    std::map<uint64_t, cs_info> sum;
    for (int i = 0; i < n; ++i) {
        cs_info &s = sum[pool[i].callsite];
        s.alloc_cnt += pool[i].alloc_cnt;
        s.free_cnt += pool[i].free_cnt;
        s.alloc_bytes += pool[i].alloc_bytes;
        s.free_bytes += pool[i].free_bytes;
    }
    for (auto &kv : sum)
        printf("site %" PRIu64 " %" PRIu32 " %" PRIu32 " %" PRIu64 " %" PRIu64 "\n", kv.first,
               kv.second.alloc_cnt, kv.second.free_cnt, (uint64_t)kv.second.alloc_bytes,
               (uint64_t)kv.second.free_bytes);
}

// A thread that allocates, keeps its block and ends before the others
// start: its callsite slot stays, its marks went with its storage.
void *ended_worker(void *) {
    (void)KESTRO_MALLOC("kt_node", "kt_net", 24);
    return nullptr;
}

int run_fixed() {
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) return 1;
    pthread_t ended;
    pthread_create(&ended, nullptr, ended_worker, nullptr);
    pthread_join(ended, nullptr);
    pthread_barrier_init(&allocated, nullptr, fixed_threads + 1);
    pthread_t th[fixed_threads];
    for (int i = 0; i < fixed_threads; ++i)
        pthread_create(&th[i], nullptr, fixed_worker, (void *)(intptr_t)i);
    pthread_barrier_wait(&allocated);
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "report", 6) == 0) {
            print_totals("type", KESTRO_TOTALS_BY_TYPE);
            print_totals("group", KESTRO_TOTALS_BY_GROUP);
            print_sites();
            printf("end\n");
            fflush(stdout);
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    pthread_mutex_lock(&lock);
    quit = true;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
    for (pthread_t t : th) pthread_join(t, nullptr);
    return 0;
}

// ---- churn --------------------------------------------------------------------

constexpr int churn_blocks = 8;
bool churn_quit;
uint32_t churn_fills;  // rounds of allocations made, both threads

// Each thread counts its rounds under 512 callsite tags of its own (its
// number in the upper half), so the pool holds many records: a read of it
// takes long enough for the clears to meet it.
void churn_small(void **p, uint32_t tag) {
    for (int n = 0; n < churn_blocks; ++n) {
        kestro_set_callsite_tag(tag);
        p[n] = KESTRO_MALLOC("kt_small", "kt_churn", 40);
    }
}
void churn_large(void **p, uint32_t tag) {
    for (int n = 0; n < churn_blocks; ++n) {
        kestro_set_callsite_tag(tag);
        p[n] = KESTRO_MALLOC("kt_large", "kt_churn", 56);
    }
}

void *churn_worker(void *arg) {
    void (*fill)(void **, uint32_t) = arg ? churn_large : churn_small;
    uint32_t base = arg ? 0x20000 : 0x10000;
    void *p[churn_blocks];
    for (uint32_t round = 0; !__atomic_load_n(&churn_quit, __ATOMIC_RELAXED); ++round) {
        fill(p, base + round % 512);
        for (void *b : p) KESTRO_FREE(b);
        __atomic_add_fetch(&churn_fills, 1, __ATOMIC_RELAXED);
    }
    return nullptr;
}

void *stdin_watch(void *) {
    char line[64];
    while (fgets(line, sizeof line, stdin) && strncmp(line, "quit", 4) != 0) {
    }
    __atomic_store_n(&churn_quit, true, __ATOMIC_RELAXED);
    return nullptr;
}

int run_churn() {
    pthread_t th[3];
    pthread_create(&th[0], nullptr, churn_worker, nullptr);
    pthread_create(&th[1], nullptr, churn_worker, (void *)1);
    pthread_create(&th[2], nullptr, stdin_watch, nullptr);
    for (unsigned cycle = 0; !__atomic_load_n(&churn_quit, __ATOMIC_RELAXED); ++cycle) {
        const char *err = nullptr;
        kestro_malloc_cs_start(&err);
        // Running for a number of the threads' rounds, not for a time.
        uint32_t from = __atomic_load_n(&churn_fills, __ATOMIC_RELAXED);
        while (__atomic_load_n(&churn_fills, __ATOMIC_RELAXED) - from < 2000 &&
               !__atomic_load_n(&churn_quit, __ATOMIC_RELAXED))
            sched_yield();
        kestro_malloc_cs_stop();
        kestro_malloc_cs_clear(&err);
        // The program reuses the freed pool at once, as any would: a reader
        // that took the old pool's address now finds other data there.
        void *reuse = malloc(KESTRO_CS_POOL_RECORDS * sizeof(cs_info));
        if (reuse) memset(reuse, 0x5a, KESTRO_CS_POOL_RECORDS * sizeof(cs_info));
        uint32_t from_cleared = __atomic_load_n(&churn_fills, __ATOMIC_RELAXED);
        while (__atomic_load_n(&churn_fills, __ATOMIC_RELAXED) - from_cleared < 50 &&
               !__atomic_load_n(&churn_quit, __ATOMIC_RELAXED))
            sched_yield();
        free(reuse);
        if (cycle == 0) {
            printf("ready\n");
            fflush(stdout);
        }
    }
    for (pthread_t t : th) pthread_join(t, nullptr);
    return 0;
}

// ---- hostile names, mapped files ------------------------------------------------

void wait_for_quit() {
    char line[64];
    while (fgets(line, sizeof line, stdin) && strncmp(line, "quit", 4) != 0) {
    }
}

int run_hostile() {
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) return 1;
    static const kestro_site_desc desc = {kt_hostile_file, kt_hostile_function, nullptr, nullptr,
                                          7, 0};
    static kestro_site site = {0, &desc, {{0, 0}}};
    kestro_callsite number = __kestro_site_number(&site);
    void *p = __kestro_malloc(number, &site.shard[0].type_slot, kt_hostile_type,
                              &site.shard[0].group_slot, kt_hostile_group, 48);
    printf("ready\n");
    fflush(stdout);
    wait_for_quit();
    KESTRO_FREE(p);
    return 0;
}

int run_maps(const char *path, const char *number) {
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) return 1;
    FILE *f = fopen(path, "r");
    if (!f) return 1;
    void *m = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(f), 0);
    fclose(f);
    if (m == MAP_FAILED) return 1;
    static stats_record *ts, *gs;
    void *p = __kestro_malloc((kestro_callsite)strtoull(number, nullptr, 0), &ts, "kt_raw", &gs,
                              "kt_raw", 16);
    printf("ready\n");
    fflush(stdout);
    wait_for_quit();
    KESTRO_FREE(p);
    return 0;
}

// One thread, so a report is made between two allocations: a stop that
// falls inside one would give counts the allocation has not finished.
int run_grow() {
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) return 1;
    std::vector<void *> keep;
    bool hold = false;
    printf("ready\n");
    fflush(stdout);
    char line[64];
    for (;;) {
        pollfd p{0, POLLIN, 0};
        int n = poll(&p, 1, 20);
        if (n > 0) {
            if (!fgets(line, sizeof line, stdin) || strncmp(line, "quit", 4) == 0) break;
            hold = hold || strncmp(line, "hold", 4) == 0;
            if (strncmp(line, "report", 6) == 0 || strncmp(line, "hold", 4) == 0) {
                print_totals("type", KESTRO_TOTALS_BY_TYPE);
                print_totals("group", KESTRO_TOTALS_BY_GROUP);
                printf("end\n");
                fflush(stdout);
            }
        } else if (n == 0 && !hold && keep.size() < 40000) {
            keep.push_back(KESTRO_MALLOC("kt_grow_frame", "kt_grow", 200 + keep.size() % 7));
            keep.push_back(KESTRO_MALLOC("kt_grow_name", "kt_grow", 24));
            KESTRO_FREE(KESTRO_MALLOC("kt_grow_name", "kt_grow", 64));
        }
    }
    for (void *b : keep) KESTRO_FREE(b);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "fixed";
    if (strcmp(mode, "churn") == 0) return run_churn();
    if (strcmp(mode, "hostile") == 0) return run_hostile();
    if (strcmp(mode, "grow") == 0) return run_grow();
    if (strcmp(mode, "maps") == 0 && argc == 4) return run_maps(argv[2], argv[3]);
    if (strcmp(mode, "undumpable") == 0) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return run_fixed();
}
