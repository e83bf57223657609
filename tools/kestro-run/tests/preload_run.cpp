/*
 * Runs programs as child processes for tests, collects their output and how they ended, and turns
 * report text into values to compare. A test can name a report with temp_path, build the command
 * with fixture_argv, run it with run_program, then pass read_file's text through parse_report to
 * totals_of. run_program returns only once both output pipes have closed and the child has been
 * waited for. The parsing helpers record a test failure and still return, so callers go on with
 * what they get.
 */
#include "preload_run.h"

#include "../../../infra/kestro/tests/emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
#ifdef KESTRO_TEST_EMULATOR
    if (!under_qemu_user()) return words;
    std::string e = KESTRO_TEST_EMULATOR;
    // Runs of spaces give no empty words: "a  -b" yields "a" at 0, nothing at 2, then "-b" from 3.
    for (size_t at = 0; at < e.size();) {
        size_t sp = e.find(' ', at);
        if (sp == std::string::npos) sp = e.size();
        if (sp > at) words.push_back(e.substr(at, sp - at));
        at = sp + 1;
    }
#endif
    return words;
}

run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       bool env_clear, int limit_s, bool stdin_null) {
    run_result r;
    int out[2], err[2];
    // No pipes, nothing run: the result keeps its defaults, status -1 and signal 0.
    if (pipe(out) || pipe(err)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (limit_s) setpgid(0, 0);  // one group to end
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The program keeps only the copies at 1 and 2; a spare write end would hold a pipe open
        // after it closed its own output.
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        int null_fd = stdin_null ? open("/dev/null", O_RDONLY) : -1;
        if (null_fd >= 0) dup2(null_fd, 0), close(null_fd);
        std::vector<char *> args, envp;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (!env_clear)
            for (char **e = environ; *e; e++) envp.push_back(*e);
        // Added after the inherited entries without replacing them, so a name present in both
        // reaches the program twice.
        for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        // A program of this target on another machine: through the emulator.
        if (errno == ENOEXEC) {
            std::vector<std::string> emu = emulator_words();
            std::vector<char *> all;
            for (auto &x : emu) all.push_back(&x[0]);
            // Copies the closing null pointer of args too, which ends this list.
            for (char *a : args) all.push_back(a);
            if (!emu.empty()) execve(all[0], all.data(), envp.data());
        }
        // Reached only when no exec succeeded; _exit leaves the stdio buffers and exit handlers
        // copied from the test process alone.
        _exit(127);
    }
    if (limit_s && pid > 0) setpgid(pid, pid);  // before the child's own call, too
    // While the parent held a write end, read would never report the end of the output.
    close(out[1]), close(err[1]);
    // Both pipes to their end: a program's children may hold them longer.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + limit_s * 1000LL;
    bool ended = false;
    while (open_fds) {
        int wait_ms = -1;
        if (limit_s && !ended) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
            if (left <= 0) {
                // The negative pid signals the whole group, so children holding the pipes die too;
                // the loop then drains what is left, without a time limit.
                kill(-pid, SIGKILL);
                ended = true;
                r.err += "\n(still running after " + std::to_string(limit_s) + " s: ended)\n";
                continue;
            }
            wait_ms = (int)left;
        }
        int ready = poll(fds, 2, wait_ms);
        // The wait timed out: go round again, where the deadline check ends the program.
        if (ready == 0) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; i++) {
            // A hangup sets revents unasked, so a closed pipe is also read, giving 0.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other entry keeps its index and its
                // string in dst.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int st;
    r.hung = ended;
    // waitpid comes before the test of ended, so a killed child is reaped as well, though its
    // status stays -1 and its signal 0.
    if (pid > 0 && waitpid(pid, &st, 0) == pid && !ended) {
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    }
    return r;
}

// A file that cannot be opened reads as empty, just like an empty one.
std::string read_file(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

bool write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose writes out the buffer, so a full disk may show only here; it runs even after a short
    // write.
    return fclose(f) == 0 && ok;
}

std::vector<std::string> fixture_argv(const std::string &report,
                                      const std::vector<std::string> &options,
                                      const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KESTRO_RUN, "--report", report};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(PRELOAD_FIXTURE);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The pid keeps test processes running at once apart; within one process the same name gives the
// same path.
std::string temp_path(const std::string &name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kestro-preload-" +
           std::to_string(getpid()) + "-" + name;
}

run_report_doc parse_report(const std::string &json) {
    run_report_doc r;
    std::string why;
    if (!parse_run_report(json, &r, &why)) {
        ADD_FAILURE() << why << "\n" << json;
        r = run_report_doc();
    }
    return r;
}

// Counts add up over matching rows, but peaks take the largest: rows peaking at 100 and 300 bytes
// give 300. With no match, rows stays 0.
site_totals totals_of(const run_report_doc &r, const std::string &function) {
    site_totals t;
    for (const run_site_doc &s : r.sites) {
        if (s.function != function) continue;
        t.rows++;
        t.allocs += s.allocs;
        t.frees += s.frees;
        t.live_blocks += s.live_blocks;
        t.live_bytes += s.live_bytes;
        t.requested += s.requested_bytes;
        t.calls += s.calls;
        t.grown += s.grown_bytes;
        if (s.peak_bytes > t.peak_bytes) t.peak_bytes = s.peak_bytes;
        if (s.peak_blocks > t.peak_blocks) t.peak_blocks = s.peak_blocks;
        t.object = s.object;
    }
    return t;
}

json_value json_object_of(json_document &d, const std::string &text) {
    std::string t = text;
    while (!t.empty() && (t.back() == ',' || t.back() == ' ')) t.pop_back();
    std::string why;
    EXPECT_TRUE(d.parse(t, &why)) << why << "\n" << t;
    EXPECT_EQ(d.root().kind(), json_value::object) << t;
    return d.root();
}

unsigned long long json_count(json_value v, const char *key) {
    uint64_t n;
    bool ok = v.get(key).to_uint(&n);
    EXPECT_TRUE(ok) << key << " is not a count";
    return ok ? n : ~0ull;
}
