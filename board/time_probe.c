/* Whether time() enters the kernel on this machine, and what it costs.
 * Prints, per call: time(), clock_gettime(CLOCK_REALTIME) through the C
 * library (the vDSO where it can), the same as a real system call, and the
 * kernel CPU time each loop took; then an accounted allocation pair beside
 * the C library's. Best of five rounds. Reports; asserts nothing. */
#define _GNU_SOURCE
#include <kestro/kestro.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define CALLS 200000L

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}
static double sys_ns(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_stime.tv_sec * 1e9 + u.ru_stime.tv_usec * 1e3;
}

static volatile long sink;
static void call_time(void) { sink += (long)time(NULL); }
static void call_clock(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    sink += t.tv_sec;
}
static void call_syscall(void) {
#ifdef SYS_clock_gettime64
    long long ts[2]; /* the kernel's 64-bit timespec */
    syscall(SYS_clock_gettime64, CLOCK_REALTIME, ts);
#else
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
#endif
    sink += 1;
}
static stats_record *type_slot, *group_slot;
static void call_kestro_pair(void) {
    void *p = __kestro_malloc(1, &type_slot, "probe", &group_slot, "probe", 64);
    __kestro_free(p);
}
static void call_libc_pair(void) {
    void *p = malloc(64);
    sink += (long)(p != NULL);
    free(p);
}

static void measure(const char *what, void (*fn)(void), long calls) {
    double best = 1e30, best_sys = 0;
    for (int round = 0; round < 5; ++round) {
        double s0 = sys_ns(), t0 = now_ns();
        for (long i = 0; i < calls; ++i) fn();
        double t = (now_ns() - t0) / calls, s = (sys_ns() - s0) / calls;
        if (t < best) best = t, best_sys = s;
    }
    printf("%-34s %8.1f ns per call, %8.1f ns of it in the kernel\n", what, best, best_sys);
    fflush(stdout);
}

int main(void) {
    printf("vDSO %s\n", getauxval(AT_SYSINFO_EHDR) ? "mapped" : "absent");
    measure("time()", call_time, CALLS);
    measure("clock_gettime(CLOCK_REALTIME)", call_clock, CALLS);
    measure("clock_gettime as a system call", call_syscall, CALLS / 20);  // microseconds each
    measure("__kestro_malloc/__kestro_free 64", call_kestro_pair, CALLS);
    measure("malloc/free 64", call_libc_pair, CALLS);
    return 0;
}
