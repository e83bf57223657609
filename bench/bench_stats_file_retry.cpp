// Main-thread allocation cost while the stats file cannot be made: every
// block raises a high-water mark, and each rise may retry the file. Against
// the same blocks with callsite tracking off, and with the file made.
//
// Both files live in a private mount namespace (a tmpfs at /tmp; read-only
// around the directory for the unmakeable one), which needs root; otherwise
// the made case is left out and a slot text too long for the path makes the
// file unmakeable, which fails later in the attempt.
// Contenders run interleaved, several rounds; best and median are quoted.
#include <kestro/kestro.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "series.h"

namespace {

constexpr int blocks = 200000, rounds = 7;

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A private /tmp: writable, or read-only around an existing directory so
// that the file cannot be made.
bool private_tmp(bool writable) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("kestro-bench", "/tmp", "tmpfs", 0, "size=1m") == 0 &&
           mkdir("/tmp/kestro_stats", 0777) == 0 &&
           (writable || mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
}

const char *prepare(bool makeable) {
    if (private_tmp(makeable))
        return makeable ? "made (private writable /tmp)"
                        : "unmakeable: directory on a read-only /tmp (private mount namespace)";
    if (makeable) return nullptr;  // not without touching the machine's /tmp
    setenv("PROCESS_SLOT", std::string(1100, 's').c_str(), 1);
    return "unmakeable: path too long (slot text of 1100 bytes)";
}

// One round: allocate every block at one call site, then release them all.
double run(std::vector<void *> &v, bool tracked) {
    static stats_record *type_slot, *group_slot;
    const char *err = nullptr;
    if (tracked) kestro_malloc_cs_start(&err);  // from the cleared state: marks start at 0
    double t0 = now_s();
    for (int i = 0; i < blocks; ++i)
        v[i] = __kestro_malloc(0x1000, &type_slot, "bench", &group_slot, "bench", 16);
    double t = now_s() - t0;
    for (int i = 0; i < blocks; ++i) __kestro_free(v[i]);
    if (tracked) {
        kestro_malloc_cs_stop();
        kestro_malloc_cs_clear(&err);
    }
    return t;
}

// Each case in a child of its own: the file is made once per process.
void measure(bool makeable) {
    fflush(stdout);
    if (fork() != 0) {
        wait(nullptr);
        return;
    }
    const char *how = prepare(makeable);
    if (!how) _exit(0);
    std::vector<void *> v(blocks);
    series off, on;
    for (int r = 0; r < rounds; ++r) {
        off.v.push_back(run(v, false));
        on.v.push_back(run(v, true));
    }
    printf("stats file %s\n", how);
    printf("  %d main-thread blocks, tracking off   best %.3f s   median %.3f s\n", blocks,
           off.best(), off.median());
    printf("  %d main-thread blocks, tracking on    best %.3f s   median %.3f s   (x%.1f)\n", blocks,
           on.best(), on.median(), on.best() / off.best());
    fflush(stdout);
    _exit(0);
}

}  // namespace

int main() {
    measure(true);
    measure(false);
    return 0;
}
