// The host's allocation throughput while kestro-top reads it every 100 ms,
// against the same host with the reader stopped (SIGSTOP: it adds nothing
// then). Two threads allocate and release at eight instrumented call sites
// with callsite tracking running, so each read walks records that change.
// Contenders run interleaved, several rounds; best and median are quoted,
// and the ratio of the medians (the goal: at least 0.97).
// usage: bench_top_reader KESTRO_TOP [--quick]
#include <kestro/kestro.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "series.h"

namespace {

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

bool running = true;
uint64_t done[2];  // pairs made by each worker

void worker(int w) {
    static stats_record *types[8], *groups[8];
    static const char *names[8] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    uint64_t n = 0;
    while (__atomic_load_n(&running, __ATOMIC_RELAXED)) {
        for (int s = 0; s < 8; ++s) {
            void *p = __kestro_malloc(0x1000 + s, &types[s], names[s], &groups[s], "bench",
                                      32 + 8 * s);
            __kestro_free(p);
        }
        n += 8;
        if ((n & 1023) == 0) __atomic_store_n(&done[w], n, __ATOMIC_RELAXED);
    }
}

uint64_t pairs() {
    return __atomic_load_n(&done[0], __ATOMIC_RELAXED) + __atomic_load_n(&done[1], __ATOMIC_RELAXED);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_top_reader KESTRO_TOP [--quick]\n");
        return 2;
    }
    bool quick = argc > 2 && strcmp(argv[2], "--quick") == 0;
    int rounds = quick ? 3 : 7;
    double round_s = quick ? 0.5 : 1.5;
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) {
        fprintf(stderr, "bench_top_reader: callsite tracking did not start: %s\n", err ? err : "?");
        return 1;
    }
    std::thread a(worker, 0), b(worker, 1);

    std::string pid = std::to_string(getpid());
    pid_t reader = fork();
    if (reader == 0) {
        FILE *null = freopen("/dev/null", "w", stdout);
        (void)null;
        execl(argv[1], argv[1], "--json", "--interval", "0.1", pid.c_str(), (char *)nullptr);
        _exit(127);
    }
    usleep(300000);  // its attach and first read, outside the rounds
    int st;
    if (waitpid(reader, &st, WNOHANG) != 0) {
        fprintf(stderr, "bench_top_reader: kestro-top ended at once\n");
        return 1;
    }
    series alone, read;
    for (int r = 0; r < rounds; ++r)
        for (int with = 0; with < 2; ++with) {
            kill(reader, with ? SIGCONT : SIGSTOP);
            usleep(50000);
            uint64_t from = pairs();
            double t0 = now_s();
            usleep((useconds_t)(round_s * 1e6));
            double rate = (double)(pairs() - from) / (now_s() - t0);
            (with ? read : alone).v.push_back(1e9 / rate);  // ns per pair: smaller is better
        }
    kill(reader, SIGCONT);
    kill(reader, SIGTERM);
    waitpid(reader, &st, 0);
    __atomic_store_n(&running, false, __ATOMIC_RELAXED);
    a.join();
    b.join();
    printf("host's allocation pairs, ns each (2 threads, %d rounds of %.1f s)\n", rounds, round_s);
    printf("  %-28s best %7.2f  median %7.2f\n", "kestro-top stopped", alone.best(), alone.median());
    printf("  %-28s best %7.2f  median %7.2f\n", "kestro-top every 100 ms", read.best(),
           read.median());
    printf("throughput with the reader / without: %.3f (goal: at least 0.97)\n",
           alone.median() / read.median());
    return 0;
}
