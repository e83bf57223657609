#include "run/launch.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "escape.h"
#include "read/shared_read.h"
#include "report/live_view.h"
#include "report/render.h"
#include "run/say.h"

namespace {

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    char *slash = strrchr(buf, '/');
    if (slash) *slash = 0;
    return buf;
}

bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Beside this program (the build tree links it there), else in the
// installed tree's library directory; never a path fixed at build time.
std::string find_preload() {
    const char *env = getenv("KESTRO_PRELOAD");
    std::string p;
    if (env && *env) {
        p = env;
        if (!is_file(p)) fail("KESTRO_PRELOAD " + p + " is not a file");
    } else {
        std::string here = self_dir();
        for (const char *rel : {"/libkestro_preload.so", "/../" KESTRO_RUN_LIBDIR "/libkestro_preload.so",
                                "/../lib/libkestro_preload.so"})
            if (is_file(here + rel)) {
                p = here + rel;
                break;
            }
        if (p.empty()) fail("libkestro_preload.so not found beside " + here + " (set KESTRO_PRELOAD)");
    }
    char real[PATH_MAX];
    if (realpath(p.c_str(), real)) p = real;
    // The loader splits LD_PRELOAD at spaces and colons: such a path would
    // leave the program running unaccounted.
    if (p.find_first_of(" :\t\n") != std::string::npos)
        fail("the preload library's path " + p + " holds a space or a colon, which the loader "
             "would split; move it or set KESTRO_PRELOAD to a plain path");
    return p;
}

std::string find_program(const char *name) {
    if (strchr(name, '/')) return name;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string d = dirs.substr(at, colon - at);
        std::string p = (d.empty() ? "." : d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0 && is_file(p)) return p;
        at = colon + 1;
    }
    return name;
}

namespace {

// The emulator for a program this machine cannot run itself: the
// environment's choice, else this build's for a foreign machine.
std::vector<std::string> emulator() {
    const char *env = getenv("KESTRO_RUN_EMULATOR");
    std::string e = env ? env : KESTRO_RUN_EMULATOR_DEFAULT;
    std::vector<std::string> v;
    for (size_t at = 0; at < e.size();) {
        size_t sp = e.find(' ', at);
        if (sp == std::string::npos) sp = e.size();
        if (sp > at) v.push_back(e.substr(at, sp - at));
        at = sp + 1;
    }
    return v;
}

volatile sig_atomic_t child_pid;

void forward(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

// Of the earlier images' mappings (their images have exec'd) only the
// newest one written is kept, for a report should the later images leave
// none: any number of images fits the descriptor limit.
void retire_mappings(std::vector<int> *mappings) {
    size_t keep = mappings->size();
    for (size_t k = mappings->size(); k-- > 0 && keep == mappings->size();) {
        char magic = 0;
        if (pread((*mappings)[k], &magic, 1, 0) == 1 && magic) keep = k;
    }
    std::vector<int> kept;
    for (size_t k = 0; k < mappings->size(); k++)
        if (k == keep) kept.push_back((*mappings)[k]);
        else close((*mappings)[k]);
    *mappings = kept;
}

// Its command line now.
std::vector<std::string> command_of(pid_t pid) {
    std::string s;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
    char buf[4096];
    size_t n;
    while (f && s.size() < 65536 && (n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    if (f) fclose(f);
    std::vector<std::string> words;
    for (size_t at = 0; at < s.size();) {
        size_t end = s.find('\0', at);
        if (end == std::string::npos) end = s.size();
        words.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// A request from another process: its entry, the one it has until it has
// gone, takes the mapping as the program's images do.
void note_other(std::vector<other_process> *others, pid_t peer, int fd) {
    other_process *p = nullptr;
    for (other_process &o : *others)
        if (o.pid == peer && !o.done) p = &o;
    if (!p) {
        others->emplace_back();
        p = &others->back();
        p->pid = peer;
    }
    // The newest image's, whose report it is; an image read as it ends has
    // no command line left, and keeps the one it started with.
    std::vector<std::string> command = command_of(peer);
    if (!command.empty()) p->command = std::move(command);
    if (fd >= 0) {
        retire_mappings(&p->mappings);
        p->mappings.push_back(fd);
    }
    p->last_unserved = fd == shared_unserved;
}

// The newest mapping that holds a report, read; all of them closed.
void settle(other_process *p) {
    for (size_t k = p->mappings.size(); k-- > 0 && !p->got;) {
        process_dump d;
        shared_result r = read_shared(p->mappings[k], &d, &p->malformed);
        if (r == shared_malformed) break;
        if (r == shared_read) p->d = std::move(d), p->got = true;
    }
    for (int fd : p->mappings) close(fd);
    p->mappings.clear();
    p->done = true;
}

// Those whose last image has run its exit handlers, or whose process has
// gone (a signal, _exit), are read now.
void settle_ended(std::vector<other_process> *others) {
    for (other_process &o : *others)
        if (!o.done && !o.mappings.empty() &&
            (shared_ended(o.mappings.back()) || (kill(o.pid, 0) != 0 && errno == ESRCH)))
            settle(&o);
}

}  // namespace

program_end run_program(const run_options &o, const std::string &preload, const std::string &path) {
    char **program = o.args;
    std::string socket_name;
    int listener = shared_listen(&socket_name);
    if (listener < 0) fail(std::string("cannot make the socket the program asks through: ") + strerror(errno));

    signal(SIGINT, SIG_IGN);  // the terminal's signals reach the program; its end is ours to report
    signal(SIGQUIT, SIG_IGN);
    // Held until the program's pid is known: a termination that arrives
    // while the program starts is passed on, not lost.
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM), sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &before);
    struct sigaction fw = {};
    fw.sa_handler = forward;
    sigaction(SIGTERM, &fw, nullptr);
    sigaction(SIGHUP, &fw, nullptr);

    pid_t pid = fork();
    if (pid < 0) fail(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        signal(SIGINT, SIG_DFL), signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL), signal(SIGHUP, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(listener);
        shared_child_env(socket_name);
        setenv("KESTRO_DEPTH", std::to_string(o.depth).c_str(), 1);
        setenv("KESTRO_TRACK", o.track ? "1" : "", 1);
        setenv("KESTRO_LEAK_KINDS", o.leak_kinds ? "1" : "", 1);
        if (o.children) setenv("KESTRO_CHILDREN", "1", 1);
        else unsetenv("KESTRO_CHILDREN");
        // Only when asked: a variable more would change what the program does plain.
        if (o.sample) setenv("KESTRO_SAMPLE_BYTES", std::to_string(o.sample).c_str(), 1);
        else unsetenv("KESTRO_SAMPLE_BYTES");
        unsetenv("KESTRO_REPORT");
        std::string lp = "LD_PRELOAD=" + preload;
        const char *old = getenv("LD_PRELOAD");
        std::vector<std::string> emu = emulator();
        bool env_set = getenv("KESTRO_RUN_EMULATOR") != nullptr;
        if (emu.empty() || !env_set) {
            std::string both = preload + (old && *old ? std::string(":") + old : "");
            setenv("LD_PRELOAD", both.c_str(), 1);
            execv(path.c_str(), program);
            if (errno != ENOEXEC || emu.empty()) {
                fprintf(stderr, "kestro-run: cannot run %s: %s\n", kestro_printable(path).c_str(), strerror(errno));
                _exit(errno == ENOENT ? 127 : 126);
            }
            if (old) setenv("LD_PRELOAD", old, 1);
            else unsetenv("LD_PRELOAD");
        }
        // A program for another machine: the emulator hands it LD_PRELOAD.
        std::vector<char *> args;
        for (std::string &e : emu) args.push_back(&e[0]);
        args.push_back((char *)"-E");
        args.push_back(&lp[0]);
        args.push_back((char *)path.c_str());
        for (char **a = program + 1; *a; a++) args.push_back(*a);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "kestro-run: cannot run the emulator %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    child_pid = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // Each image of the program (the first, and each it execs) asks for a
    // mapping once; the last one taken holds the report. An image that asked
    // and got none (no descriptor or memory left here) leaves the report to
    // an earlier one, which is said.
    program_end end;
    std::vector<int> &mappings = end.mappings;
    live_view *view = o.live ? live_view_start(2, pid, &mappings, o.interval) : nullptr;
    for (;;) {
        // Seen ended but left a zombie, which keeps its pid: the pid is
        // forgotten before it is freed, so a later termination is never sent
        // on to another process that reuses it.
        siginfo_t ended = {};
        int w = waitid(P_PID, (id_t)pid, &ended, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && ended.si_pid == pid) {
            child_pid = 0;
            while (wait4(pid, &end.status, 0, &end.usage) < 0 && errno == EINTR) {
            }
            break;
        }
        if (w < 0 && errno != EINTR) break;
        struct pollfd p = {listener, POLLIN, 0};
        int wait_ms = view ? std::min(50, live_view_tick(view)) : 50;
        if (poll(&p, 1, wait_ms) > 0) {
            pid_t peer = pid;
            int fd = shared_serve(listener, pid, o.children, &peer);
            if (fd != -1 && peer != pid) {
                note_other(&end.others, peer, fd);
            } else {
                if (fd >= 0) {
                    retire_mappings(&mappings);
                    mappings.push_back(fd);
                }
                if (fd != -1) end.last_unserved = fd == shared_unserved;
            }
        }
        if (!end.others.empty()) settle_ended(&end.others);
    }
    for (other_process &other : end.others)
        if (!other.done) settle(&other);
    live_view_end(view);
    close(listener);
    return end;
}
