// memset_cr against memset on a touched 64 MiB private anonymous region: time
// and resident memory afterwards, and what memset_cr's check of the region
// costs (by PROCMAP_QUERY, and by the lines of /proc/self/maps in a child
// whose kernel "lacks" PROCMAP_QUERY).
//
// Contenders run interleaved in one process, several rounds, on one CPU; the
// best round of each is quoted beside the median.
#include <errno.h>
#include <kestro/kestro.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "series.h"

namespace {

bool deny_procmap_query;
constexpr unsigned long procmap_query = _IOWR('f', 17, char[104]);

}  // namespace

// Lets a child play an older kernel; everything else goes to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (deny_procmap_query && request == procmap_query) {
        errno = ENOTTY;
        return -1;
    }
    return (int)syscall(SYS_ioctl, fd, request, arg);
}

namespace {

const size_t ps = (size_t)sysconf(_SC_PAGESIZE);
constexpr size_t region_bytes = 64u << 20;
constexpr int rounds = 9;

double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

size_t resident_pages(const char *p, size_t len) {
    std::vector<unsigned char> v(len / ps);
    if (mincore((void *)p, len, v.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}


void print(const char *what, const series &s, const char *unit) {
    printf("  %-40s best %10.2f %s   median %10.2f %s\n", what, s.best(), unit, s.median(), unit);
}

// Average cost of one call of f over n calls.
template <class F> double per_call_us(int n, F f) {
    double t0 = now_us();
    for (int i = 0; i < n; ++i) f(i);
    return (now_us() - t0) / n;
}

size_t maps_lines() {
    FILE *f = fopen("/proc/self/maps", "r");
    size_t n = 0;
    int c;
    while (f && (c = fgetc(f)) != EOF) n += c == '\n';
    if (f) fclose(f);
    return n;
}

// The check alone: memset_cr over whole pages that are already given back
// (so the madvise has nothing to drop) against that bare madvise.
char *map_region(size_t pages) {
    void *p = mmap(nullptr, pages * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : (char *)p;
}

void check_cost(const char *label, char *p, size_t pages) {
    series cr, bare;
    for (int r = 0; r < rounds; ++r) {
        cr.v.push_back(per_call_us(2000, [&](int) { memset_cr(p, 0, pages * ps); }));
        bare.v.push_back(per_call_us(2000, [&](int) { madvise(p, pages * ps, MADV_DONTNEED); }));
    }
    printf("  %s, %zu pages, %zu lines in /proc/self/maps:\n", label, pages, maps_lines());
    print("memset_cr of pages already given back", cr, "us");
    print("madvise alone", bare, "us");
    printf("  %-40s %10.2f us\n", "check (difference of the best)", cr.best() - bare.best());
}

void small_regions() {
    printf("small touched regions, per call (includes the refault after each give-back):\n");
    for (size_t pages : {1, 2, 16, 256}) {
        char *p = (char *)mmap(nullptr, pages * ps, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        series plain, cr;
        int n = pages >= 256 ? 50 : 1000;
        for (int r = 0; r < rounds; ++r) {
            plain.v.push_back(per_call_us(n, [&](int i) {
                memset(p, i | 1, pages * ps);
                memset(p, 0, pages * ps);
            }));
            cr.v.push_back(per_call_us(n, [&](int i) {
                memset(p, i | 1, pages * ps);
                memset_cr(p, 0, pages * ps);
            }));
        }
        printf("  %3zu pages: touch+memset best %8.2f us (median %8.2f), touch+memset_cr best "
               "%8.2f us (median %8.2f)\n",
               pages, plain.best(), plain.median(), cr.best(), cr.median());
        munmap(p, pages * ps);
    }
}

}  // namespace

int main() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    char *p = (char *)mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    series t_memset, t_cr, t_madvise;
    size_t res_memset = 0, res_cr = 0;
    for (int r = 0; r < rounds; ++r) {
        memset(p, 0x5a, region_bytes);
        double t0 = now_us();
        memset(p, 0, region_bytes);
        t_memset.v.push_back(now_us() - t0);
        res_memset = resident_pages(p, region_bytes);

        memset(p, 0x5a, region_bytes);
        t0 = now_us();
        memset_cr(p, 0, region_bytes);
        t_cr.v.push_back(now_us() - t0);
        res_cr = resident_pages(p, region_bytes);

        memset(p, 0x5a, region_bytes);
        t0 = now_us();
        madvise(p, region_bytes, MADV_DONTNEED);
        t_madvise.v.push_back(now_us() - t0);
    }
    for (size_t i = 0; i < region_bytes; i += ps)
        if (p[i]) {
            fprintf(stderr, "memset_cr left a byte non-zero\n");
            return 1;
        }
    printf("64 MiB touched private anonymous region, %d rounds, CPU %d:\n", rounds,
           sched_getcpu());
    print("memset(0)", t_memset, "us");
    print("memset_cr(0)", t_cr, "us");
    print("bare madvise(MADV_DONTNEED)", t_madvise, "us");
    printf("  %-40s best %10.3f   median %10.3f\n", "ratio memset_cr / memset",
           t_cr.best() / t_memset.best(), t_cr.median() / t_memset.median());
    printf("  %-40s memset %zu KiB, memset_cr %zu KiB\n", "resident afterwards",
           res_memset * ps / 1024, res_cr * ps / 1024);
    munmap(p, region_bytes);

    small_regions();
    printf("cost of the check of the region's mappings:\n");
    for (size_t pages : {1, 16384}) {
        char *r = map_region(pages);
        if (r) check_cost("PROCMAP_QUERY", r, pages);
    }

    // A child without PROCMAP_QUERY reads the lines of /proc/self/maps up to
    // the region's; mappings made later lie below it, so more of them make
    // more lines to read first.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        deny_procmap_query = true;
        char *r = map_region(16);
        if (!r) _exit(1);
        check_cost("lines of /proc/self/maps", r, 16);
        for (int i = 0; i < 400; ++i) {
            void *m = mmap(nullptr, ps, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            (void)m;
        }
        check_cost("lines of /proc/self/maps", r, 16);
        fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    return 0;
}
