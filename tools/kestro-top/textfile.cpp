#include "textfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "attach.h"
#include "escape.h"
#include "snapshot.h"

namespace {

struct family {
    const char *name, *type, *help;
};

void head(FILE *out, const family &f) {
    fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name, f.type);
}

std::string last_component(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// A small proc file, whole (bounded).
bool read_small(const std::string &path, std::string *out, size_t bound = 4096) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = kt_read_fd(fd, out, bound) || out->size() >= bound;
    close(fd);
    return ok;
}

std::string label_set(const kt_process_labels &l) {
    std::string s = "process=" + kestro_label_value(l.process);
    if (l.copy) s += ",copy=\"" + std::to_string(l.copy) + "\"";
    return s;
}

// A site's name as the namer gives it, in two labels: "file:line function"
// (the registry, kestro_sites sections) as site and function; a symbol
// ("function+0xOFF") as its function alone, and an object's "name+0xOFF"
// as its object alone, since an offset changes with every build.
void site_labels(const kt_target &t, const std::string &name, std::string *site,
                 std::string *function) {
    site->clear();
    function->clear();
    size_t sp = name.find(' ');
    if (sp != std::string::npos) {
        size_t colon = name.rfind(':', sp);
        if (colon != std::string::npos && colon + 1 < sp &&
            std::all_of(name.begin() + (ptrdiff_t)colon + 1, name.begin() + (ptrdiff_t)sp,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            *site = name.substr(0, sp);
            *function = name.substr(sp + 1);
            return;
        }
    }
    std::string base = name;
    size_t plus = base.rfind("+0x");
    if (plus != std::string::npos && plus > 0 &&
        base.find_first_not_of("0123456789abcdef", plus + 3) == std::string::npos)
        base.erase(plus);
    if (base.empty()) {
        *site = "(unnamed)";
        return;
    }
    for (const proc_mapping &m : t.maps)
        if (!m.path.empty() && m.path[0] == '/' && last_component(m.path) == base) {
            *site = base;
            return;
        }
    *function = base;
}

volatile sig_atomic_t textfile_stop;
void on_textfile_stop(int) { textfile_stop = 1; }

// Waits seconds, less when asked to stop; true when asked.
bool wait_interval(double seconds) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)seconds;
    until.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    while (!textfile_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    return textfile_stop;
}

// The process's start, in clock ticks since boot: with the pid, what tells a
// process from a later one that got its pid. 0 where it does not read.
uint64_t start_time(const char *proc, pid_t pid) {
    std::string stat;
    if (!read_small(std::string(proc) + "/" + std::to_string(pid) + "/stat", &stat)) return 0;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    const char *p = stat.c_str() + paren + 1;
    for (int field = 3; field < 22 && *p; ++field) {  // past state .. to starttime
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    return strtoull(p, nullptr, 10);
}

// Whether pid maps a libkestro.so: the cheap test before an attach.
bool maps_kestro(const char *proc, pid_t pid) {
    std::string path = std::string(proc) + "/" + std::to_string(pid) + "/maps", text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = kt_read_fd(fd, &text, 16u << 20);
    close(fd);
    return ok && text.find("/libkestro.so") != std::string::npos;
}

struct watched {
    uint64_t start = 0;
    kt_target target;
    kt_namer *namer = nullptr;
    std::string name;
    bool refused = false;  // said once; not tried again while this process lives
};

bool is_ours(const char *name, pid_t *pid) {
    unsigned long n;
    int used = 0;
    if (sscanf(name, "kestro_top_%lu.prom%n", &n, &used) != 1 || name[used] || !n || n > INT_MAX)
        return false;
    *pid = (pid_t)n;
    return true;
}

// Text written to DIR/name through a new file renamed over it: the
// collector sees the old file or the new one, never half of one. The new
// file's name is random and made with O_EXCL and O_NOFOLLOW, so a link
// planted in the directory is neither followed nor replaced.
bool publish(int dfd, const std::string &name, const std::string &text, std::string *why) {
    unsigned char r[8];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
        uint64_t x = (uint64_t)time(nullptr) ^ ((uint64_t)getpid() << 32) ^ (uint64_t)clock();
        memcpy(r, &x, sizeof r);
    }
    char suffix[20];
    snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
             r[4], r[5], r[6], r[7]);
    std::string tmp = "." + name + suffix;  // not *.prom: the collector skips it
    int fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = std::string("cannot create a file: ") + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;  // whatever the umask: the collector may be another user
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += (size_t)n;
    }
    int e = errno;
    if (close(fd) != 0 && ok) ok = false, e = errno;
    if (ok && renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) ok = false, e = errno;
    if (!ok) {
        unlinkat(dfd, tmp.c_str(), 0);
        *why = std::string("cannot write a file: ") + strerror(e);
    }
    return ok;
}

// Our files in the directory, but those of keep.
void remove_files(int dfd, const std::set<pid_t> &keep) {
    int again = dup(dfd);
    DIR *d = again >= 0 ? fdopendir(again) : nullptr;
    if (!d) {
        if (again >= 0) close(again);
        return;
    }
    rewinddir(d);  // the copy shares its offset with dfd: at the end after a first walk
    std::vector<std::string> gone;
    while (dirent *e = readdir(d)) {
        pid_t pid;
        if (is_ours(e->d_name, &pid) && !keep.count(pid)) gone.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &g : gone) unlinkat(dfd, g.c_str(), 0);
}

}  // namespace

std::string kt_program_name(const char *proc, pid_t pid) {
    std::string base = std::string(proc) + "/" + std::to_string(pid), cmdline;
    if (read_small(base + "/cmdline", &cmdline)) {
        std::string argv0 = last_component(cmdline.substr(0, cmdline.find('\0')));
        if (!argv0.empty()) return argv0;
    }
    char exe[PATH_MAX];
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        std::string e = last_component(std::string(exe, (size_t)n));
        const std::string deleted = " (deleted)";
        if (e.size() > deleted.size() && e.compare(e.size() - deleted.size(), deleted.size(), deleted) == 0)
            e.erase(e.size() - deleted.size());
        return e;
    }
    return {};
}

void kt_print_textfile(FILE *out, const kt_process_labels &labels, const kt_view &v,
                       const kt_snapshot &s, unsigned sites) {
    const std::string l = label_set(labels);
    // Under kestro-run the types are the preload library's records, one
    // per site and shard, each named by its entry point as its group is:
    // the types would repeat the groups (the entry points), which sum to
    // the heap, so only the groups are written.
    bool preload = false;
    for (const proc_mapping &m : v.target->maps)
        preload = preload || last_component(m.path) == "libkestro_preload.so";
    static const family info{"kestro_top_process_info", "gauge",
                             "A process read by kestro-top: its pid, the libkestro.so it maps, "
                             "whether it runs under kestro-run."};
    head(out, info);
    fprintf(out, "%s{%s,pid=\"%d\",library=%s,kestro_run=\"%s\"} 1\n", info.name, l.c_str(),
            (int)v.target->pid, kestro_label_value(v.target->library).c_str(),
            preload ? "true" : "false");

    static const family state{"kestro_top_tracking_state", "gauge",
                              "Tracking state: 0 cleared, 1 stopped, 2 running."};
    head(out, state);
    fprintf(out, "%s{%s,tracking=\"callsite\"} %" PRIu32 "\n", state.name, l.c_str(), s.cs_state);
    fprintf(out, "%s{%s,tracking=\"backtrace\"} %" PRIu32 "\n", state.name, l.c_str(), s.bt_state);
    static const family always_on{"kestro_top_always_on", "gauge",
                                  "1 while the always-on statistics are on, 0 while switched off."};
    head(out, always_on);
    fprintf(out, "%s{%s} %d\n", always_on.name, l.c_str(), s.always_on_disabled ? 0 : 1);

    // The process's figures are the sums of its types (each block has one).
    if (s.have_totals) {
        uint64_t bytes = 0, allocs = 0, frees = 0;
        for (const auto &kv : s.types) {
            bytes += kv.second.requested_bytes;
            allocs += kv.second.alloc_count;
            frees += kv.second.free_count;
        }
        static const family process[] = {
            {"kestro_top_process_live_bytes", "gauge",
             "Bytes the callers asked for, live blocks of the process."},
            {"kestro_top_process_live_blocks", "gauge", "Live blocks of the process."},
            {"kestro_top_process_allocations_total", "counter", "Allocations of the process."},
            {"kestro_top_process_releases_total", "counter", "Releases of the process."},
        };
        uint64_t x[4] = {bytes, allocs > frees ? allocs - frees : 0, allocs, frees};
        for (unsigned f = 0; f < 4; ++f) {
            head(out, process[f]);
            fprintf(out, "%s{%s} %" PRIu64 "\n", process[f].name, l.c_str(), x[f]);
        }
        kt_print_totals(out, l, s, !preload, true);
    }

    // The peak the library keeps: the highest of its tracking threads'
    // high-water marks, each the most one site held live on one thread.
    if (!s.threads.empty()) {
        uint64_t peak_bytes = 0, peak_blocks = 0;
        for (const kt_thread_marks &m : s.threads) {
            peak_bytes = std::max(peak_bytes, m.max_bytes);
            peak_blocks = std::max<uint64_t>(peak_blocks, m.max_blocks);
        }
        static const family peak[] = {
            {"kestro_top_process_peak_bytes", "gauge",
             "The highest high-water mark of the process's tracking threads: the most bytes one call site held live on one thread."},
            {"kestro_top_process_peak_blocks", "gauge",
             "The highest high-water mark of the process's tracking threads in blocks."},
        };
        for (unsigned f = 0; f < 2; ++f) {
            head(out, peak[f]);
            fprintf(out, "%s{%s} %" PRIu64 "\n", peak[f].name, l.c_str(), f ? peak_blocks : peak_bytes);
        }
    }

    // Sites of one name (one function's sites named by symbol, say) are one
    // series: two of one name would be a duplicate, which the collector
    // refuses for the whole directory.
    struct sum {
        int64_t bytes = 0, blocks = 0;
    };
    std::map<std::pair<std::string, std::string>, sum> named;
    for (const kt_site &c : s.sites) {
        std::string site, function;
        site_labels(*v.target, kt_name(v.namer, *v.target, c.callsite), &site, &function);
        sum &x = named[{site, function}];
        x.bytes += (int64_t)(c.alloc_bytes - c.free_bytes);
        x.blocks += (int64_t)(c.alloc_count - c.free_count);
    }
    std::vector<std::pair<std::pair<std::string, std::string>, sum>> top;
    for (auto &kv : named)
        if (kv.second.bytes > 0) top.push_back(kv);
    std::stable_sort(top.begin(), top.end(),
                     [](const auto &a, const auto &b) { return a.second.bytes > b.second.bytes; });
    if (top.size() > sites) top.resize(sites);
    static const family site_families[] = {
        {"kestro_top_site_live_bytes", "gauge", "Bytes the callers asked for, live blocks of a call site, all threads."},
        {"kestro_top_site_live_blocks", "gauge", "Live blocks of a call site, all threads."},
    };
    if (!top.empty())
        for (unsigned f = 0; f < 2; ++f) {
            head(out, site_families[f]);
            for (const auto &kv : top)
                fprintf(out, "%s{%s,site=%s,function=%s} %" PRId64 "\n", site_families[f].name,
                        l.c_str(), kestro_label_value(kv.first.first).c_str(),
                        kestro_label_value(kv.first.second).c_str(),
                        f ? kv.second.blocks : kv.second.bytes);
        }
}

int kt_textfile_run(const char *dir, double interval, unsigned sites, const char *proc, FILE *err) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        fprintf(err, "kestro-top: cannot open the directory %s: %s\n",
                kestro_printable(dir).c_str(), strerror(errno));
        return 3;
    }
    struct sigaction sa {}, old_int, old_term;
    sa.sa_handler = on_textfile_stop;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    std::map<pid_t, watched> procs;
    std::string last_problem;
    const pid_t self = getpid();
    for (;;) {
        // Every process that maps the library, attached once while it lives.
        std::set<pid_t> seen;
        if (DIR *d = opendir(proc)) {
            while (dirent *e = readdir(d)) {
                char *end;
                long n = strtol(e->d_name, &end, 10);
                if (*end || n <= 0 || n > INT_MAX || (pid_t)n == self) continue;
                pid_t pid = (pid_t)n;
                uint64_t start = start_time(proc, pid);
                if (!start) continue;
                auto it = procs.find(pid);
                if (it != procs.end() && it->second.start == start) {
                    seen.insert(pid);
                    continue;
                }
                if (it != procs.end()) {  // the pid of an ended process, reused
                    kt_namer_free(it->second.namer);
                    kt_detach(&it->second.target);
                    procs.erase(it);
                }
                if (!maps_kestro(proc, pid)) continue;
                watched &w = procs[pid];
                w.start = start;
                std::string why;
                if (kt_attach(proc, pid, &w.target, &why) != KT_OK) {
                    fprintf(err, "kestro-top: %s\n", kestro_printable(why).c_str());
                    w.refused = true;
                } else {
                    w.namer = kt_namer_make(w.target);
                    w.name = kt_program_name(proc, pid);
                }
                seen.insert(pid);
            }
            closedir(d);
        }
        for (auto it = procs.begin(); it != procs.end();) {
            if (seen.count(it->first)) {
                ++it;
                continue;
            }
            kt_namer_free(it->second.namer);
            kt_detach(&it->second.target);
            it = procs.erase(it);
        }

        // Copies of one program numbered by start, so no two series are one.
        std::map<std::string, std::vector<std::pair<uint64_t, pid_t>>> by_name;
        for (auto &kv : procs)
            if (!kv.second.refused) by_name[kv.second.name].push_back({kv.second.start, kv.first});
        std::map<pid_t, unsigned> copy;
        for (auto &kv : by_name) {
            std::sort(kv.second.begin(), kv.second.end());
            for (size_t i = 1; i < kv.second.size(); ++i) copy[kv.second[i].second] = (unsigned)i + 1;
        }

        std::set<pid_t> keep;  // a file written, or one whose rewrite failed
        std::string problem;
        for (auto &kv : procs) {
            watched &w = kv.second;
            if (w.refused) continue;
            kt_snapshot s;
            if (!kt_take(w.target, &s)) continue;  // it ended: its file goes
            char *buf = nullptr;
            size_t len = 0;
            FILE *mem = open_memstream(&buf, &len);
            if (!mem) continue;
            kt_view v{&w.target, w.namer, KT_BY_ALL, 0};
            kt_print_textfile(mem, {w.name, copy.count(kv.first) ? copy[kv.first] : 0}, v, s,
                              sites);
            bool ok = fclose(mem) == 0;
            std::string text(buf ? buf : "", len);
            free(buf);
            kt_namer_new_view(w.namer);
            std::string why = "cannot make the text of process " + std::to_string(kv.first);
            keep.insert(kv.first);  // a failed rewrite keeps the last good file
            if (!(ok && publish(dfd, "kestro_top_" + std::to_string(kv.first) + ".prom", text,
                                &why)) &&
                problem.empty())
                problem = why;
        }
        // Said once, not every interval.
        // (Of the directory, not of one process: a full disk is said once.)
        if (!problem.empty() && problem != last_problem)
            fprintf(err, "kestro-top: %s: %s\n", kestro_printable(dir).c_str(),
                    kestro_printable(problem).c_str());
        last_problem = problem;
        remove_files(dfd, keep);
        if (textfile_stop || wait_interval(interval)) break;
    }
    remove_files(dfd, {});
    for (auto &kv : procs) {
        kt_namer_free(kv.second.namer);
        kt_detach(&kv.second.target);
    }
    close(dfd);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    textfile_stop = 0;
    return 0;
}
