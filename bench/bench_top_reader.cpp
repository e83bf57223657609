// The host's allocation throughput while kestro-top reads it, against the
// same host with the readers stopped (SIGSTOP: they add nothing then). Two
// readers: the view (--json) every 100 ms, and --textfile, which the board's
// service runs every 15 s, here every 0.5 s: 30 times the reads, so the
// throughput it costs at 15 s is a thirtieth of what it costs here (both
// are quoted). Two threads allocate and release at eight instrumented call
// sites with callsite tracking running, so each read walks records that
// change. Contenders run interleaved, several rounds; best and median are
// quoted, and the ratio of the medians (the goal: at least 0.97).
// --textfile reads every process of the machine that uses the library:
// scripts/bench runs this in a PID namespace of its own where it can, so
// that the reads are of this host alone.
// usage: bench_top_reader KESTRO_TOP [--quick]
#include <kestro/kestro.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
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
    char dir[] = "/tmp/bench_top_reader.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("bench_top_reader: mkdtemp");
        return 1;
    }
    constexpr double textfile_interval = 0.5, service_interval = 15;
    std::string every = std::to_string(textfile_interval);
    auto start = [&](bool textfile) {
        pid_t p = fork();
        if (p == 0) {
            FILE *null = freopen("/dev/null", "w", stdout);
            (void)null;
            if (textfile)
                execl(argv[1], argv[1], "--textfile", dir, "--interval", every.c_str(),
                      (char *)nullptr);
            else
                execl(argv[1], argv[1], "--json", "--interval", "0.1", pid.c_str(), (char *)nullptr);
            _exit(127);
        }
        return p;
    };
    pid_t readers[2] = {start(false), start(true)};
    usleep(300000);  // their attach and first read, outside the rounds
    int st;
    for (pid_t r : readers)
        if (waitpid(r, &st, WNOHANG) != 0) {
            fprintf(stderr, "bench_top_reader: kestro-top ended at once\n");
            return 1;
        }
    // Contender 0: both stopped; 1: the view alone; 2: --textfile alone.
    series runs[3];
    for (int r = 0; r < rounds; ++r)
        for (int c = 0; c < 3; ++c) {
            kill(readers[0], c == 1 ? SIGCONT : SIGSTOP);
            kill(readers[1], c == 2 ? SIGCONT : SIGSTOP);
            usleep(50000);
            uint64_t from = pairs();
            double t0 = now_s();
            usleep((useconds_t)(round_s * 1e6));
            double rate = (double)(pairs() - from) / (now_s() - t0);
            runs[c].v.push_back(1e9 / rate);  // ns per pair: smaller is better
        }
    for (pid_t r : readers) {
        kill(r, SIGCONT);
        kill(r, SIGTERM);
        waitpid(r, &st, 0);
    }
    rmdir(dir);  // kestro-top removed its files as it ended
    __atomic_store_n(&running, false, __ATOMIC_RELAXED);
    a.join();
    b.join();
    printf("host's allocation pairs, ns each (2 threads, %d rounds of %.1f s)\n", rounds, round_s);
    char textfile_name[64];
    snprintf(textfile_name, sizeof textfile_name, "--textfile every %.1f s", textfile_interval);
    const char *names[3] = {"kestro-top stopped", "kestro-top every 100 ms", textfile_name};
    for (int c = 0; c < 3; ++c)
        printf("  %-28s best %7.2f  median %7.2f\n", names[c], runs[c].best(), runs[c].median());
    double view = runs[0].median() / runs[1].median(), text = runs[0].median() / runs[2].median();
    printf("throughput with the reader / without: %.3f (goal: at least 0.97)\n", view);
    printf("throughput with --textfile every %.1f s / without: %.3f; every %.0f s, the same reads "
           "%.0f times fewer: %.4f (goal: at least 0.97)\n",
           textfile_interval, text, service_interval, service_interval / textfile_interval,
           1 - (1 - text) * textfile_interval / service_interval);
    return 0;
}
