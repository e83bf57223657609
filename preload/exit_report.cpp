// What the process hands kestro-run when it ends: every site with its
// frames and its shards' totals merged, the process's totals and peak, the
// timeline, and the process's mappings, so that kestro-run can name every
// frame after the program is gone. kestro-run asks for it through the
// environment:
//   KESTRO_RUN_FD      descriptor to write to, handed over by kestro-run
//   KESTRO_RUN_FD_ID   "device:inode" of that descriptor's file: written
//                      only while the descriptor still is that file
//   KESTRO_REPORT_PID  the process that reports (not its children)
//   KESTRO_DEPTH       frames per site (1 to 16, default 1)
//   KESTRO_TRACK       non-empty: the process's peak and each site's peak
//   KESTRO_SAMPLE_MS   timeline interval (default 100)
//   KESTRO_SITES_MAX   sites the table may hold (default: as many as it can
//                      map); those beyond share one row
//   KESTRO_UNWINDER    "libunwind": stacks from libunwind where it is installed;
//                      "uncached": the compiler's unwinder for every frame,
//                      without the cache of steps (the tests compare the two)
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "preload.h"
#include "sampler.h"

namespace {

#ifdef __arm__
const char unwind_tables_flag[] = "-funwind-tables";
#else
const char unwind_tables_flag[] = "-fasynchronous-unwind-tables";
#endif

// Output through one small buffer; the process's own stdio is left alone.
struct out {
    int fd;
    bool failed;
    size_t n;
    char buf[8192];
    void flush() {
        for (size_t off = 0; off < n && !failed;) {
            ssize_t w = write(fd, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failed = true;
            else off += (size_t)w;
        }
        n = 0;
    }
    __attribute__((format(printf, 2, 3))) void printf(const char *fmt, ...) {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        int len = vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        if (len < 0) return;
        put(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
    }
    void put(const char *s, size_t len) {
        while (len) {
            if (n == sizeof buf) flush();
            size_t k = len < sizeof buf - n ? len : sizeof buf - n;
            memcpy(buf + n, s, k);
            n += k, s += k, len -= k;
        }
    }
};

int report_fd = -1;
pid_t report_pid;  // a forked child inherits the descriptor, never the report
dev_t report_dev;
ino_t report_ino;

bool same_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == report_dev && st.st_ino == report_ino;
}

bool flag(const char *name) {
    const char *v = getenv(name);
    return v && *v && strcmp(v, "0");
}

// The sum over a site's shards. Each shard's record is its own: the name
// carries the shard, so no thread binds one record in two shards.
struct site_sum {
    uint64_t allocs, frees, live_bytes, requested, grown, other;
    uint64_t peak_bytes, peak_blocks, at_peak_bytes, at_peak_blocks;
    uint64_t temporary, sizes[KESTRO_PRELOAD_SIZE_BUCKETS];
    unsigned shards;
};

site_sum sum_site(preload_site *s, uint64_t epoch) {
    site_sum t = {};
    for (unsigned k = 0; k < KESTRO_PRELOAD_SHARDS; k++) {
        const preload_site_counts *c = site_counts(&preload_sites, s, k);
        const stats_record *r = __atomic_load_n(&c->type_slot, __ATOMIC_ACQUIRE);
        uint64_t other = load64(c->other_calls);
        if (!r && !other) continue;
        t.shards++;
        t.requested += load64(c->requested), t.grown += load64(c->grown), t.other += other;
        t.peak_bytes += load64(c->peak_bytes), t.peak_blocks += load64(c->peak_blocks);
        t.temporary += load64(c->temporary);
        for (unsigned b = 0; b < KESTRO_PRELOAD_SIZE_BUCKETS; b++) t.sizes[b] += load64(c->sizes[b]);
        if (!r) continue;
        const stats_counters *k2 = record_counters(r);
        uint64_t a = load64(k2->alloc_count), f = load64(k2->free_count);
        uint64_t live = load64(k2->requested_bytes);
        t.allocs += a, t.frees += f, t.live_bytes += live;
        // Unchanged since the last peak: what it holds now it held then.
        bool saved = load64(c->saved_epoch) == epoch;
        t.at_peak_bytes += saved ? load64(c->saved_bytes) : live;
        t.at_peak_blocks += saved ? load64(c->saved_blocks) : a - f;
    }
    return t;
}

void write_maps(out &o) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096], line[4200];
    size_t len = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n' || len == sizeof line - 1) {
                o.put("map ", 4), o.put(line, len), o.put("\n", 1);
                len = 0;
                if (buf[i] == '\n') continue;
            }
            line[len++] = buf[i];
        }
    }
    if (len) o.put("map ", 4), o.put(line, len), o.put("\n", 1);
    close(fd);
}

void write_dump(out &o) {
    uint64_t epoch = load64(preload_totals.peak_epoch);
    o.printf("kestro-dump 1\npid %d\ndepth %u\npeaks %d\n", (int)getpid(), preload_depth,
             preload_peaks ? 1 : 0);
    if (preload_peaks)
        o.printf("process %llu %llu %llu %llu\n",
                 (unsigned long long)load64(preload_totals.live_bytes),
                 (unsigned long long)load64(preload_totals.live_blocks),
                 (unsigned long long)load64(preload_totals.peak_bytes),
                 (unsigned long long)load64(preload_totals.peak_blocks));
    auto site_line = [&](preload_site &s) {
        if (!__atomic_load_n(&s.key, __ATOMIC_ACQUIRE)) return;
        site_sum t = sum_site(&s, epoch);
        if (!t.shards) return;
        uint64_t key = load64(s.key);
        bool overflow = &s == &preload_sites.overflow;
        unsigned depth = overflow ? 0 : __atomic_load_n(&s.depth, __ATOMIC_ACQUIRE);
        o.printf("site %u %d %u %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %u",
                 site_index(&preload_sites, &s), overflow ? -1 : (int)site_key_entry(key),
                 t.shards, (unsigned long long)t.allocs, (unsigned long long)t.frees,
                 (unsigned long long)t.live_bytes, (unsigned long long)t.requested,
                 (unsigned long long)t.grown, (unsigned long long)t.other,
                 (unsigned long long)t.peak_bytes, (unsigned long long)t.peak_blocks,
                 (unsigned long long)t.at_peak_bytes, (unsigned long long)t.at_peak_blocks,
                 depth);
        for (unsigned i = 0; i < depth; i++)
            o.printf(" %lx", (unsigned long)__atomic_load_n(&s.frames[i], __ATOMIC_RELAXED));
        o.put("\n", 1);
        // Its temporaries and its non-empty size buckets, as bucket:count.
        o.printf("sizes %u %llu", site_index(&preload_sites, &s), (unsigned long long)t.temporary);
        for (unsigned b = 0; b < KESTRO_PRELOAD_SIZE_BUCKETS; b++)
            if (t.sizes[b]) o.printf(" %u:%llu", b, (unsigned long long)t.sizes[b]);
        o.put("\n", 1);
        // The site's stack is short: where, and what its object is built without.
        if (uintptr_t cut = depth ? __atomic_load_n(&s.cut, __ATOMIC_RELAXED) : 0)
            o.printf("cut %lx %s\n", (unsigned long)cut, unwind_tables_flag);
    };
    site_for_each(&preload_sites, [&](preload_site &s, preload_site_counts &) { site_line(s); });
    o.printf("table %u %u\n", __atomic_load_n(&preload_sites.claimed, __ATOMIC_RELAXED),
             site_room(&preload_sites));
    unsigned n, interval;
    const preload_sample *samples = sampler_samples(&n, &interval);
    o.printf("interval %u\n", interval);
    for (unsigned i = 0; i < n; i++)
        o.printf("sample %llu %llu %llu\n", (unsigned long long)samples[i].ms,
                 (unsigned long long)samples[i].bytes, (unsigned long long)samples[i].blocks);
    write_maps(o);
    o.put("end\n", 4);
}

// The report's descriptor belongs to the process kestro-run started, which
// keeps it across its own exec (the report follows it there). Anywhere else
// it is ours to drop: a forked child marks it close-on-exec, so the
// programs the child runs never get it, and a program started another way
// (posix_spawn, vfork) closes it at its start.
void report_fd_in_child() {
    if (report_fd >= 0 && same_file(report_fd)) fcntl(report_fd, F_SETFD, FD_CLOEXEC);
}

bool parse_id(const char *id, dev_t *dev, ino_t *ino) {
    unsigned long long d, i;
    if (!id || sscanf(id, "%llu:%llu", &d, &i) != 2) return false;
    *dev = (dev_t)d, *ino = (ino_t)i;
    return true;
}

// With peaks turned on after the first allocations (the loader's, other
// libraries' start code), the totals start from what is live already.
void start_peaks() {
    uint64_t bytes = 0, blocks = 0;
    live_totals(&bytes, &blocks);
    preload_totals.live_bytes = preload_totals.peak_bytes = bytes;
    preload_totals.live_blocks = preload_totals.peak_blocks = blocks;
    __atomic_store_n(&preload_peaks, true, __ATOMIC_RELEASE);
}

}  // namespace

void live_totals(uint64_t *bytes, uint64_t *blocks) {
    uint64_t b = 0, n = 0;
    auto add = [&](preload_site &s) {
        if (!__atomic_load_n(&s.key, __ATOMIC_ACQUIRE)) return;
        for (unsigned k = 0; k < KESTRO_PRELOAD_SHARDS; k++) {
            const stats_record *r =
                __atomic_load_n(&site_counts(&preload_sites, &s, k)->type_slot, __ATOMIC_ACQUIRE);
            if (!r) continue;
            const stats_counters *c = record_counters(r);
            b += load64(c->requested_bytes);
            n += load64(c->alloc_count) - load64(c->free_count);
        }
    };
    site_for_each(&preload_sites, [&](preload_site &s, preload_site_counts &) { add(s); });
    *bytes = b, *blocks = n;
}

// Load time: find the descriptor kestro-run handed over, and turn on what
// it asked for.
__attribute__((constructor)) static void preload_start(void) {
    int saved_errno = errno;
    preload_busy = 1;
    preload_find_library_text();
    const char *pid = getenv("KESTRO_REPORT_PID");
    const char *fd = getenv("KESTRO_RUN_FD"), *id = getenv("KESTRO_RUN_FD_ID");
    bool reporter = pid && *pid && atol(pid) == (long)getpid();
    if (fd && *fd && parse_id(id, &report_dev, &report_ino)) {
        int n = atoi(fd);
        if (n >= 0 && same_file(n)) {
            if (reporter) {
                report_fd = n, report_pid = getpid();
                pthread_atfork(nullptr, nullptr, report_fd_in_child);
            } else {
                close(n);
            }
        }
    }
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
    if (limit && *limit) site_set_limit(&preload_sites, (uint32_t)strtoul(limit, nullptr, 10));
    if (flag("KESTRO_TRACK")) start_peaks();
    if (report_fd >= 0) {
        const char *ms = getenv("KESTRO_SAMPLE_MS");
        sampler_start(ms && *ms ? (unsigned)atol(ms) : 100);
    }
    preload_busy = 0;
    errno = saved_errno;
}

// Exit: written only by the process kestro-run started, and only into the
// descriptor it handed over; a program that closed it and opened a file of
// its own in its place gets nothing written into that file.
__attribute__((destructor)) static void preload_report(void) {
    if (report_fd < 0 || getpid() != report_pid) return;
    int saved_errno = errno;
    preload_busy = 1;
    if (same_file(report_fd)) {
        sampler_stop();
        // A reader that went away is a failed write, not a SIGPIPE.
        sigset_t pipe_only, old;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
        static out o;
        o.fd = report_fd, o.failed = false, o.n = 0;
        write_dump(o);
        o.flush();
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    preload_busy = 0;
    errno = saved_errno;
}
