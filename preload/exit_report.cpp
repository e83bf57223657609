// The preload mode's report: when the process ends, the totals of every call
// site (the type records, named after return addresses) with the site's
// symbol and object resolved in the process, and the totals per entry point
// (the group records). kestro-run asks for it through the environment:
//   KESTRO_REPORT      file to write, "-" for standard error; no report if unset
//   KESTRO_REPORT_JSON non-empty: JSON instead of a table
//   KESTRO_REPORT_PID  write only in the process with this id, not in its children
//   KESTRO_TRACK       non-empty: callsite tracking from the start, for peaks
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload.h"

namespace {

struct row {
    const char *name;      // the record name: a return address, or a host's own name
    uintptr_t address;     // 0 when the name is not an address
    uint64_t allocs, frees, live_bytes;
    uint64_t calls, requested, grown;  // from the site table
    uint64_t peak_bytes, peak_blocks;
    bool has_peak;
    char where[320];       // symbol+offset (object)
    char function[192];
    const char *object;
};

// Output through one small buffer; the process's own stdio is left alone.
struct out {
    int fd;
    size_t n;
    char buf[4096];
    void flush() {
        for (size_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, n - off);
            if (w <= 0) break;
            off += (size_t)w;
        }
        n = 0;
    }
    __attribute__((format(printf, 2, 3))) void printf(const char *fmt, ...) {
        char line[1024];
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
    void puts(const char *s) { put(s, strlen(s)); }
    void json_string(const char *s) {
        put("\"", 1);
        for (; *s; s++) {
            unsigned char ch = (unsigned char)*s;
            if (ch == '"' || ch == '\\') {
                char e[2] = {'\\', (char)ch};
                put(e, 2);
            } else if (ch < 0x20) {
                printf("\\u%04x", ch);
            } else {
                put(s, 1);
            }
        }
        put("\"", 1);
    }
};

using demangle_fn = char *(*)(const char *, char *, size_t *, int *);

// Symbol and object of a return address. The call is the instruction just
// before it, which matters when a call ends its function.
void resolve(row &r, demangle_fn demangle) {
    r.object = "?";
    snprintf(r.function, sizeof r.function, "?");
    snprintf(r.where, sizeof r.where, "%s", r.name);
    if (!r.address) return;
    Dl_info info;
    if (!dladdr((void *)(r.address - 1), &info) || !info.dli_fname) return;
    r.object = info.dli_fname[0] ? info.dli_fname : "?";
    if (info.dli_sname) {
        char *plain = demangle ? demangle(info.dli_sname, nullptr, nullptr, nullptr) : nullptr;
        snprintf(r.function, sizeof r.function, "%s", plain ? plain : info.dli_sname);
        free(plain);
        snprintf(r.where, sizeof r.where, "%s+0x%lx (%s)", r.function,
                 (unsigned long)(r.address - (uintptr_t)info.dli_saddr), r.object);
    } else {
        snprintf(r.where, sizeof r.where, "%s+0x%lx", r.object,
                 (unsigned long)(r.address - (uintptr_t)info.dli_fbase));
    }
}

bool parse_address(const char *name, uintptr_t *out) {
    if (name[0] != '0' || name[1] != 'x' || !name[2]) return false;
    char *end;
    unsigned long long v = strtoull(name + 2, &end, 16);
    if (*end) return false;
    *out = (uintptr_t)v;
    return true;
}

// Rows of one totals report, largest live bytes first.
size_t collect(total_stats_data_list *list, row **rows_out) {
    size_t n = 0;
    for (total_stats_data_list *e = list; e; e = e->next) n++;
    row *rows = (row *)calloc(n ? n : 1, sizeof(row));
    if (!rows) n = 0;
    size_t i = 0;
    for (total_stats_data_list *e = list; e && i < n; e = e->next, i++) {
        row &r = rows[i];
        r.name = e->data->name;
        if (!parse_address(r.name, &r.address)) r.address = 0;
        r.allocs = e->data->alloc_count;
        r.frees = e->data->free_count;
        r.live_bytes = e->data->requested_bytes;
    }
    qsort(rows, n, sizeof(row), [](const void *a, const void *b) {
        const row &x = *(const row *)a, &y = *(const row *)b;
        if (x.live_bytes != y.live_bytes) return x.live_bytes > y.live_bytes ? -1 : 1;
        if (x.allocs != y.allocs) return x.allocs > y.allocs ? -1 : 1;
        return strcmp(x.name, y.name);
    });
    *rows_out = rows;
    return n;
}

// The site table's totals: per return address for the site rows, per entry
// point for the group rows. A call is one that allocated, or one counted
// apart because it did not.
void add_site_counts(row *sites, size_t nsites, row *groups, size_t ngroups) {
    for (size_t i = 0; i < nsites; i++) sites[i].calls = sites[i].allocs;
    for (size_t i = 0; i < ngroups; i++) groups[i].calls = groups[i].allocs;
    site_for_each(&preload_sites, [&](const preload_site &s, const preload_site_counts &c) {
        uint64_t requested = __atomic_load_n(&c.requested, __ATOMIC_RELAXED);
        uint64_t grown = __atomic_load_n(&c.grown, __ATOMIC_RELAXED);
        uint64_t other = __atomic_load_n(&c.other_calls, __ATOMIC_RELAXED);
        uint64_t key = __atomic_load_n(&s.key, __ATOMIC_RELAXED);
        bool overflow = key == site_overflow_key;
        const char *group = overflow ? "(other)" : preload_entry_names[site_key_entry(key)];
        auto add = [&](row &r) { r.requested += requested, r.grown += grown, r.calls += other; };
        for (size_t i = 0; i < nsites; i++)
            if (overflow ? !strcmp(sites[i].name, "(other)")
                         : sites[i].address == site_key_address(key)) {
                add(sites[i]);
                break;
            }
        for (size_t i = 0; i < ngroups; i++)
            if (!strcmp(groups[i].name, group)) {
                add(groups[i]);
                break;
            }
    });
}

// Peaks exist only while callsite tracking runs: each thread's high-water
// record names its heaviest call site.
bool add_peaks(row *sites, size_t nsites) {
    if (!__atomic_load_n(&cs_track_st, __ATOMIC_RELAXED)) return false;
    int32_t last = __atomic_load_n(&cs_thread_cnt_global, __ATOMIC_RELAXED);
    if (last > KESTRO_CS_THREADS - 1) last = KESTRO_CS_THREADS - 1;
    for (int32_t t = 0; t <= last; t++) {
        const current_stats *cs = __atomic_load_n(&kestro_stats_table[t], __ATOMIC_RELAXED);
        if (!cs) continue;
        for (size_t i = 0; i < nsites; i++) {
            row &r = sites[i];
            if (!r.address) continue;
            if (r.address == cs->max_bytes_callsite && cs->max_bytes > r.peak_bytes)
                r.peak_bytes = cs->max_bytes, r.has_peak = true;
            if (r.address == cs->max_cnt_callsite && cs->max_cnt > r.peak_blocks)
                r.peak_blocks = cs->max_cnt, r.has_peak = true;
        }
    }
    return true;
}

void write_table(out &o, const row *sites, size_t nsites, const row *groups, size_t ngroups,
                 bool tracked) {
    uint64_t blocks = 0, bytes = 0;
    for (size_t i = 0; i < nsites; i++)
        blocks += sites[i].allocs - sites[i].frees, bytes += sites[i].live_bytes;
    o.printf("kestro: heap by call site at exit of pid %d: %zu call sites, %llu live blocks, "
             "%llu live bytes\n",
             (int)getpid(), nsites, (unsigned long long)blocks, (unsigned long long)bytes);
    o.printf("%12s %11s %11s %11s %14s %12s  %s\n", "live bytes", "live blocks", "allocs", "frees",
             "requested", tracked ? "peak bytes" : "peak", "call site");
    for (size_t i = 0; i < nsites; i++) {
        const row &r = sites[i];
        char peak[24] = "-";
        if (r.has_peak) snprintf(peak, sizeof peak, "%llu", (unsigned long long)r.peak_bytes);
        o.printf("%12llu %11llu %11llu %11llu %14llu %12s  %s\n", (unsigned long long)r.live_bytes,
                 (unsigned long long)(r.allocs - r.frees), (unsigned long long)r.allocs,
                 (unsigned long long)r.frees, (unsigned long long)r.requested, peak, r.where);
    }
    o.printf("\n%12s %11s %11s %11s %14s %11s  %s\n", "live bytes", "live blocks", "allocs",
             "frees", "requested", "calls", "entry point");
    for (size_t i = 0; i < ngroups; i++) {
        const row &r = groups[i];
        o.printf("%12llu %11llu %11llu %11llu %14llu %11llu  %s\n", (unsigned long long)r.live_bytes,
                 (unsigned long long)(r.allocs - r.frees), (unsigned long long)r.allocs,
                 (unsigned long long)r.frees, (unsigned long long)r.requested,
                 (unsigned long long)r.calls, r.name);
    }
}

void json_counts(out &o, const row &r) {
    o.printf("\"live_blocks\": %llu, \"live_bytes\": %llu, \"allocs\": %llu, \"frees\": %llu, "
             "\"calls\": %llu, \"requested_bytes\": %llu, \"grown_bytes\": %llu",
             (unsigned long long)(r.allocs - r.frees), (unsigned long long)r.live_bytes,
             (unsigned long long)r.allocs, (unsigned long long)r.frees,
             (unsigned long long)r.calls, (unsigned long long)r.requested,
             (unsigned long long)r.grown);
}

void write_json(out &o, const row *sites, size_t nsites, const row *groups, size_t ngroups,
                bool tracked) {
    o.printf("{\"pid\": %d, \"tracked\": %s,\n\"sites\": [\n", (int)getpid(),
             tracked ? "true" : "false");
    for (size_t i = 0; i < nsites; i++) {
        const row &r = sites[i];
        o.puts("{\"site\": ");
        o.json_string(r.name);
        o.puts(", \"function\": ");
        o.json_string(r.function);
        o.puts(", \"object\": ");
        o.json_string(r.object);
        o.puts(", \"where\": ");
        o.json_string(r.where);
        o.puts(", ");
        json_counts(o, r);
        if (r.has_peak)
            o.printf(", \"peak_bytes\": %llu, \"peak_blocks\": %llu}",
                     (unsigned long long)r.peak_bytes, (unsigned long long)r.peak_blocks);
        else
            o.printf(", \"peak_bytes\": null, \"peak_blocks\": null}");
        o.puts(i + 1 < nsites ? ",\n" : "\n");
    }
    o.puts("],\n\"entry_points\": [\n");
    for (size_t i = 0; i < ngroups; i++) {
        o.puts("{\"name\": ");
        o.json_string(groups[i].name);
        o.puts(", ");
        json_counts(o, groups[i]);
        o.puts(i + 1 < ngroups ? "},\n" : "}\n");
    }
    o.puts("]}\n");
}

// Standard error as it was at the start: programs often close their
// standard streams before they exit. The copy is used only if it still is
// the same file, since a program may close descriptors it does not know.
int stderr_copy = -1;
struct stat stderr_stat;

int report_fd(const char *path) {
    if (strcmp(path, "-")) return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat now;
    if (stderr_copy >= 0 && fstat(stderr_copy, &now) == 0 && now.st_dev == stderr_stat.st_dev &&
        now.st_ino == stderr_stat.st_ino)
        return stderr_copy;
    return 2;
}

void write_report(const char *path) {
    bool json = getenv("KESTRO_REPORT_JSON") && *getenv("KESTRO_REPORT_JSON");
    total_stats_data_list *type_list = get_total_stats_data_list(0);
    total_stats_data_list *group_list = get_total_stats_data_list(1);
    row *sites, *groups;
    size_t nsites = collect(type_list, &sites), ngroups = collect(group_list, &groups);
    add_site_counts(sites, nsites, groups, ngroups);
    bool tracked = add_peaks(sites, nsites);
    auto demangle = (demangle_fn)dlsym(RTLD_DEFAULT, "__cxa_demangle");
    for (size_t i = 0; i < nsites; i++) resolve(sites[i], demangle);

    out o;
    o.n = 0;
    o.fd = report_fd(path);
    if (o.fd >= 0) {
        if (json)
            write_json(o, sites, nsites, groups, ngroups, tracked);
        else
            write_table(o, sites, nsites, groups, ngroups, tracked);
        o.flush();
        if (o.fd != 2) close(o.fd);
    }
    free(sites);
    free(groups);
    release_total_stats_data_list(type_list);
    release_total_stats_data_list(group_list);
}

bool flag(const char *name) {
    const char *v = getenv(name);
    return v && *v && strcmp(v, "0");
}

}  // namespace

// Load time: keep standard error for the report, and start tracking when
// asked for, so that the report has peaks.
__attribute__((constructor)) static void preload_start(void) {
    const char *path = getenv("KESTRO_REPORT");
    if (path && !strcmp(path, "-")) {
        stderr_copy = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (stderr_copy >= 0 && fstat(stderr_copy, &stderr_stat) != 0) {
            close(stderr_copy);
            stderr_copy = -1;
        }
    }
    if (!flag("KESTRO_TRACK")) return;
    const char *err = nullptr;
    preload_busy = 1;  // the tracking pool is the library's, not the program's
    kestro_malloc_cs_start(&err);
    preload_busy = 0;
}

__attribute__((destructor)) static void preload_report(void) {
    const char *path = getenv("KESTRO_REPORT");
    if (!path || !*path) return;
    const char *pid = getenv("KESTRO_REPORT_PID");
    if (pid && *pid && atol(pid) != (long)getpid()) return;  // a child of the program
    preload_busy = 1;  // nothing the report allocates is charged
    write_report(path);
    preload_busy = 0;
}
