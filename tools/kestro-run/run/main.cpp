// kestro-run: runs a program with the preload library, waits for it, and
// writes the report from the mapping it shares with the program, however
// the program ended, or says why there is nothing in it. It exits with the program's status (128+signal
// when a signal ended it, as shells do).
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analyse/diff.h"
#include "analyse/gate.h"
#include "report/live_view.h"
#include "name/debug_tree.h"
#include "name/name_frames.h"
#include "output_file.h"
#include "report/page/page.h"
#include "report/pprof_report.h"
#include "read/recording.h"
#include "read/shared_read.h"
#include "name/symbolize.h"
#include "report/render.h"

extern char **environ;

namespace {

const char usage_text[] =
    "usage: kestro-run [--report FILE] [--json] [--track] [--depth N] [--collapsed FILE]\n"
    "                  [--html FILE] [--leak-kinds] [--fail-on-leak[=KINDS,BYTES]\n"
    "                  [--error-exitcode=N] [--suppress FILE]] [--gen-suppressions FILE]\n"
    "                  [--live [--interval S]] [--pprof FILE] [--] PROGRAM [ARGS...]\n"
    "       kestro-run --record FILE [report options] [--] PROGRAM [ARGS...]\n"
    "       kestro-run --replay FILE [--sysroot DIR] [--debug-dir DIR] [--report FILE] [--json]\n"
    "                  [--html FILE] [--collapsed FILE] [--pprof FILE]\n"
    "       kestro-run --diff BEFORE.json AFTER.json [--report FILE] [--json] [--html FILE]\n"
    "       kestro-run --name-frames [--sysroot DIR] [--debug-dir DIR] < IN > OUT\n"
    "       kestro-run --debug-tree DIR FILE...\n"
    "  --report FILE     write the report to FILE (default: standard error)\n"
    "  --json            JSON instead of a table\n"
    "  --track           the process's peak, what held it, and each site's peak\n"
    "  --depth N         frames per call site, 1 to 16 (default 4)\n"
    "  --collapsed FILE  live bytes per stack as flame-graph input\n"
    "  --html FILE       the report as a page for a browser (works offline)\n"
    "  --pprof FILE      the call sites as a heap profile for pprof (gzip-compressed)\n"
    "  --live            while the program runs, its live bytes and blocks, their rate and\n"
    "                    the top sites at the foot of the terminal (standard error); nothing\n"
    "                    where that is no terminal\n"
    "  --interval S      refresh --live every S seconds (default 1)\n"
    "  --debuginfod[=S]  ask the servers of DEBUGINFOD_URLS for missing debug information,\n"
    "                    for at most S seconds in all (default 30); never without this\n"
    "  --diff A B        what changed from report A to B, site by site, the largest change\n"
    "                    first (reports of --json, or two kestro-stats --json readings); to\n"
    "                    standard output\n"
    "  --leak-kinds      after the last exit handler, each live block's kind: reachable\n"
    "                    (the program still points into it), indirect (only lost blocks\n"
    "                    do) or lost; unknown after _exit or a signal\n"
    "  --fail-on-leak[=KINDS,BYTES]  exit 100 when the program passed but left more than\n"
    "                    BYTES (default 0) live at exit, and name the sites on standard\n"
    "                    error; KINDS (lost, indirect, reachable, all; implies --leak-kinds)\n"
    "                    counts only those, by default lost,indirect with --leak-kinds;\n"
    "                    101 when the report may not be of its last image\n"
    "  --error-exitcode=N  that status instead of 100\n"
    "  --suppress FILE   sites to excuse, by function or object:GLOB patterns, a caller's\n"
    "                    after \" < \" (repeatable)\n"
    "  --gen-suppressions FILE  write to FILE a suppression for each site the leak check\n"
    "                    counts at exit, for --suppress to read as it is\n"
    "  --record FILE     write what the report needs to FILE, frames as addresses, with each\n"
    "                    object's build ID; no report unless one is asked for\n"
    "  --replay FILE     the report of a recording, on any machine: its objects under\n"
    "                    --sysroot, their debug files under --debug-dir (repeatable) or\n"
    "                    by .gnu_debuglink, each checked by build ID\n"
    "  --name-frames     name a board's PATH+0xADDR@BUILDID frames (kestro_report_frame_id)\n"
    "                    from the objects under --sysroot and debug files under --debug-dir\n"
    "                    (repeatable), each checked by build ID; other text passes as it is\n"
    "  --debug-tree DIR  copy each FILE's debug part to DIR/.build-id/xx/rest.debug (for\n"
    "                    --debug-dir) with the objcopy of its machine, and print the\n"
    "                    command that strips FILE (the board's copy)\n"
    "  --version         print the version\n"
    "environment: KESTRO_PRELOAD (the preload library), KESTRO_RUN_EMULATOR,\n"
    "             KESTRO_UNWINDER=libunwind (faster stacks; loads libunwind into the program)\n";

[[noreturn]] void usage_error(const char *what = nullptr, const char *arg = nullptr) {
    if (what) fprintf(stderr, "kestro-run: %s%s%s\n", what, arg ? " " : "", arg ? arg : "");
    fputs(usage_text, stderr);
    exit(2);
}

[[noreturn]] void fail(const std::string &msg) {
    fprintf(stderr, "kestro-run: %s\n", printable(msg).c_str());
    exit(2);
}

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

// The report's destination, opened before the program starts. A file that
// is our standard output or error is written through that descriptor after
// the program's own output, never over it.
using destination = output_file;

bool same_file(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

destination open_destination(const char *path, const char *what) {
    destination d;
    std::string why;
    switch (open_output_file(path, &d, &why)) {
    case output_opened: return d;
    case output_refused: fail(std::string("refused to write the ") + what + " to " + path + ": it is " + why);
    case output_cannot: break;
    }
    fail(std::string("cannot write the ") + what + " to " + path + ": " + why);
}

// The program as execvp would find it.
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

// An ELF executable without a program interpreter: nothing is preloaded.
bool is_static(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char h[64];
    bool st = false;
    if (pread(fd, h, sizeof h, 0) == (ssize_t)sizeof h && !memcmp(h, ELFMAG, SELFMAG)) {
        bool is64 = h[EI_CLASS] == ELFCLASS64;
        uint64_t phoff;
        unsigned phnum, phentsize;
        if (is64) {
            Elf64_Ehdr e;
            memcpy(&e, h, sizeof e);
            phoff = e.e_phoff, phnum = e.e_phnum, phentsize = e.e_phentsize;
        } else {
            Elf32_Ehdr e;
            memcpy(&e, h, sizeof e);
            phoff = e.e_phoff, phnum = e.e_phnum, phentsize = e.e_phentsize;
        }
        st = true;
        for (unsigned i = 0; i < phnum && i < 256; i++) {
            uint32_t type;
            if (pread(fd, &type, sizeof type, (off_t)(phoff + (uint64_t)i * phentsize)) != 4) break;
            if (type == PT_INTERP) st = false;
        }
    }
    close(fd);
    return st;
}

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

// What makes the loader run the program in secure-execution mode, where it
// ignores LD_PRELOAD, or null: its exec changes the user or the group (not
// on a nosuid mount, nor with no_new_privs), or gives a user other than
// root the file's capabilities.
const char *secure_execution(const std::string &path) {
    struct stat st;
    struct statvfs fs;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if ((statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) ||
        prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
        return nullptr;
    if ((st.st_mode & S_ISUID) && st.st_uid != getuid()) return "set-user-ID";
    if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && st.st_gid != getgid())
        return "set-group-ID";
    if (getuid() != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) > 0)
        return "given file capabilities";
    return nullptr;
}

// A positive decimal number of seconds, at most a day.
bool parse_interval(const char *s, double *out) {
    size_t digits = strspn(s, "0123456789");
    const char *p = s + digits;
    if (*p == '.') {
        size_t frac = strspn(p + 1, "0123456789");
        digits += frac;
        p += 1 + frac;
    }
    if (*p || !digits) return false;
    double d = strtod(s, nullptr);
    if (!(d > 0) || d > 86400) return false;
    *out = d;
    return true;
}

const char *signal_name(int sig) {
    const char *d = sigdescr_np(sig);
    return d ? d : "unknown signal";
}


// Where the reports go, opened before the program starts.
struct report_outputs {
    bool table = true, json = false;  // the report itself, to out
    const char *collapsed = nullptr, *html = nullptr, *pprof = nullptr;
    destination out, flame, page, profile;
    bool failed = false;  // one of them could not be written
    bool wanted() const { return table || collapsed || html || pprof; }
};

report_outputs open_outputs(const char *report, bool json, const char *collapsed, const char *html,
                            bool table, const char *pprof) {
    report_outputs o;
    o.table = table, o.json = json, o.collapsed = collapsed, o.html = html, o.pprof = pprof;
    if (pprof) o.profile = open_destination(pprof, "profile");
    if (table) o.out = open_destination(report, "report");
    if (collapsed) o.flame = open_destination(collapsed, "collapsed stacks");
    if (html && !page_built_in())
        fail("this kestro-run was built without --html: its page's libraries were not installed "
             "(scripts/setup)");
    if (html) o.page = open_destination(html, "page");
    return o;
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

// The gate's status. A check that would pass a program the report may not
// hold whole (unseen says why) fails with unseen_status instead.
const int unseen_status = 101;

int gate_status(const process_dump &d, const symbol_map &syms, const leak_gate &gate, int code,
                const std::string &unseen) {
    if (unseen.empty() || code != 0) return check_leaks(stderr, d, syms, gate, code);
    char *text = nullptr;
    size_t len = 0;
    FILE *said = open_memstream(&text, &len);
    int checked = said ? check_leaks(said, d, syms, gate, code) : 0;
    if (said) fclose(said);
    if (checked != 0) {
        fwrite(text, 1, len, stderr);  // it failed on what it saw
    } else {
        fprintf(stderr, "kestro-run: leak check failed: %s, so the report may not be the "
                "program's last image; exit status %d\n", unseen.c_str(), unseen_status);
        checked = unseen_status;
    }
    free(text);
    return checked;
}

// A run with an output that could not be written fails: a failing status
// of the program's own stands (the run fails either way), else 2. Said
// with the program's own status.
int output_failed(int code, int program_code) {
    int status = code ? code : 2;
    if (status == program_code)
        fprintf(stderr, "kestro-run: exit status %d, the program's own; an output above could not be "
                "written\n", status);
    else
        fprintf(stderr, "kestro-run: exit status %d, as an output above could not be written; the "
                "program's own status was %d\n", status, program_code);
    return status;
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// The report holds the heap as the program left it; say how it left.
void say_how_it_ended(const std::string &name, const process_dump &d, int status) {
    if (!d.ended) {
        std::string how_ended = WIFSIGNALED(status)
            ? "signal " + std::to_string(WTERMSIG(status)) + " (" + signal_name(WTERMSIG(status)) + ")"
            : "exit status " + std::to_string(exit_code(status)) +
                  " without its exit handlers (_exit, or an exec)";
        fprintf(stderr, "kestro-run: %s ended by %s; the report is its heap as it was then\n",
                name.c_str(), how_ended.c_str());
    }
    if (d.records_lost)
        fprintf(stderr, "kestro-run: the mapping shared with %s had no room for %u records: "
                "their counts are missing from the report\n", name.c_str(), d.records_lost);
}

// Names the frames and writes each report asked for; the names, for the gate.
symbol_map write_reports(const process_dump &d, const symbol_options &sym_opt, report_outputs &o,
                         char *const *command) {
    const char *how = "";
    symbol_map syms = symbolize(d, sym_opt, &how);
    if (o.table) {
        FILE *f = fdopen(dup(o.out.fd), "w");
        if (!f) fail(std::string("cannot write the report: ") + strerror(errno));
        if (o.json) write_json(f, d, syms, how);
        else write_table(f, d, syms);
        if (fclose(f) != 0) {
            fprintf(stderr, "kestro-run: writing the report failed: %s\n", strerror(errno));
            o.failed = true;
        }
        if (o.out.ours) close(o.out.fd);
        if (o.json || o.out.fd != 2) write_other_notice(stderr, d);  // a table on stderr says it itself
    }
    if (o.collapsed) {
        FILE *c = fdopen(dup(o.flame.fd), "w");
        if (c) write_collapsed(c, d, syms);
        if (!c || fclose(c) != 0) {
            fprintf(stderr, "kestro-run: writing the collapsed stacks failed: %s\n", strerror(errno));
            o.failed = true;
        }
        if (o.flame.ours) close(o.flame.fd);
    }
    if (o.html) {
        FILE *p = fdopen(dup(o.page.fd), "w");
        bool ok = p && write_page(p, d, syms, how, command);
        if ((p && fclose(p) != 0) || !ok) {
            fprintf(stderr, "kestro-run: writing the page failed: %s\n", strerror(errno));
            o.failed = true;
        }
        if (o.page.ours) close(o.page.fd);
    }
    if (o.pprof) {
        std::string why;
        bool ok = write_pprof(o.profile.fd, d, syms, &why);
        if (o.profile.ours && close(o.profile.fd) != 0 && ok) ok = false, why = strerror(errno);
        if (!ok) fprintf(stderr, "kestro-run: writing the profile failed: %s\n", why.c_str());
    }
    return syms;
}

// --replay: every report of a recording, here.
// The recording is read whole before any output is opened, so that a
// report named as the recording itself cannot empty it first.
int run_replay(const char *file, const lookup_dirs &dirs, symbol_options opt, const char *report,
               bool json, const char *collapsed, const char *html, const char *pprof) {
    shared_view v;
    run_facts run;
    process_dump d;
    std::string why;
    if (!read_recording(file, &v, &run, &d, &why)) fail(why);
    bool ok = read_view(v, &d, &why);
    free_recording(&v);
    if (!ok) fail(std::string("the recording ") + file + " holds " + why + ", and was refused");
    report_outputs o = open_outputs(report, json, collapsed, html, true, pprof);
    d.cpu_seconds = run.cpu_seconds;
    say_how_it_ended(printable(run.program), d, run.wait_status);
    opt.dirs = &dirs;
    std::vector<char *> command;
    for (std::string &a : run.args) command.push_back(&a[0]);
    command.push_back(nullptr);
    write_reports(d, opt, o, command.data());
    return o.failed ? 2 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *report = nullptr, *collapsed = nullptr, *html = nullptr, *pprof = nullptr, *diff[2] = {};
    bool diffing = false;
    unsigned diff_count = 0;  // reports given to --diff
    const char *record = nullptr, *replay = nullptr;
    bool json = false, track = false, live = false;
    bool leak_kinds = false;
    const char *interval_arg = nullptr;
    double interval = 1;
    long depth = 4;
    symbol_options sym_opt;
    leak_gate gate;
    bool gate_options = false;  // --suppress or --error-exitcode, which need --fail-on-leak
    const char *gen_suppressions = nullptr;
    bool name_frames = false;
    const char *debug_tree = nullptr;
    lookup_dirs dirs;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *opt) -> const char * {
            size_t n = strlen(opt);
            if (a.size() > n && a.compare(0, n, opt) == 0 && a[n] == '=') return argv[i] + n + 1;
            if (a != opt) return nullptr;
            if (i + 1 >= argc) usage_error("missing value for", opt);
            return argv[++i];
        };
        const char *v;
        if (a == "--") {
            i++;
            break;
        } else if ((v = value("--report"))) {
            report = v;
        } else if ((v = value("--collapsed"))) {
            collapsed = v;
        } else if ((v = value("--html"))) {
            html = v;
        } else if ((v = value("--pprof"))) {
            if (!*v || !strcmp(v, "-")) usage_error("--pprof needs a file");
            pprof = v;
        } else if ((v = value("--depth"))) {
            char *end;
            depth = strtol(v, &end, 10);
            if (*end || depth < 1 || depth > 16) usage_error("--depth takes 1 to 16, not", v);
        } else if (a == "--debuginfod") {
            sym_opt.server_seconds = 30;
        } else if (a.compare(0, 13, "--debuginfod=") == 0) {
            char *end;
            long s = strtol(argv[i] + 13, &end, 10);
            if (*end || end == argv[i] + 13 || s < 1 || s > 3600)
                usage_error("--debuginfod takes 1 to 3600 seconds, not", argv[i] + 13);
            sym_opt.server_seconds = (unsigned)s;
        } else if (a == "--diff") {
            diffing = true;
        } else if ((v = value("--record"))) {
            record = v;
        } else if ((v = value("--replay"))) {
            replay = v;
        } else if ((v = value("--debug-tree"))) {
            if (!*v) usage_error("--debug-tree needs a directory");
            debug_tree = v;
        } else if (a == "--name-frames") {
            name_frames = true;
        } else if ((v = value("--sysroot"))) {
            dirs.sysroot = v;
        } else if ((v = value("--debug-dir"))) {
            dirs.debug_dirs.push_back(v);
        } else if (a == "--fail-on-leak") {
            gate.on = true;
        } else if (a.compare(0, 15, "--fail-on-leak=") == 0) {
            gate.on = true;
            if (!parse_leak_value(argv[i] + 15, &gate))
                usage_error("--fail-on-leak takes kinds (lost, indirect, reachable, all) and bytes "
                            "(a number, K, M or G after it), separated by commas, not",
                            argv[i] + 15);
            if (gate.kinds) leak_kinds = true;
        } else if (a == "--leak-kinds") {
            leak_kinds = true;
        } else if ((v = value("--error-exitcode"))) {
            char *end;
            long n = strtol(v, &end, 10);
            if (*end || end == v || n < 1 || n > 255)
                usage_error("--error-exitcode takes 1 to 255, not", v);
            gate.status = (int)n, gate_options = true;
        } else if ((v = value("--suppress"))) {
            std::string why;
            if (!read_suppressions(v, &gate, &why)) fail(why);
            gate_options = true;
        } else if ((v = value("--gen-suppressions"))) {
            gen_suppressions = v;
        } else if (a == "--live") {
            live = true;
        } else if ((v = value("--interval"))) {
            if (!parse_interval(v, &interval))
                usage_error("--interval takes seconds above 0, at most 86400, as a decimal "
                            "such as 0.5, not", v);
            interval_arg = v;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--track") {
            track = true;
        } else if (a == "--version") {
            printf("kestro-run %s\n", KESTRO_VERSION);
            return 0;
        } else if (a == "-h" || a == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option", argv[i]);
        } else if (diffing && diff_count < 2) {
            diff[diff_count++] = argv[i];  // --diff's reports stand anywhere among the options
        } else {
            break;
        }
    }
    if (interval_arg && !live) usage_error("--interval needs --live");
    if (leak_kinds && gate.on && !gate.kinds) gate.kinds = leak_kinds_default;
    if (debug_tree) {
        if (diffing || record || replay || name_frames || live || gate.on || gate_options || track || json ||
            leak_kinds || gen_suppressions || pprof ||
            report || collapsed || html || !dirs.sysroot.empty() || !dirs.debug_dirs.empty())
            usage_error("--debug-tree takes a directory and the objects, and no other option");
        if (i >= argc) usage_error("--debug-tree needs the objects whose debug parts it keeps");
        return run_debug_tree(debug_tree, std::vector<std::string>(argv + i, argv + argc), stdout);
    }
    if (live && (diffing || name_frames)) usage_error("--live needs a program to run");
    if (diffing) {
        // After "--" too, for a report whose name starts with '-'.
        while (diff_count < 2 && i < argc) diff[diff_count++] = argv[i++];
        if (diff_count < 2) usage_error("--diff takes two reports, BEFORE.json and AFTER.json");
        if (i < argc) usage_error("--diff compares two reports and runs no program, not", argv[i]);
        if (collapsed || pprof)
            usage_error("--diff writes no collapsed stacks and no profile: --collapsed and --pprof are for a run");
        if (record || replay || name_frames || gate.on || gate_options || gen_suppressions || track ||
            leak_kinds)
            usage_error("--diff takes --report, --json and --html, not --record, --replay, "
                        "--name-frames, --track, --leak-kinds or the leak check's options");
        return run_diff(diff[0], diff[1], {json, report, html});
    }
    if (!name_frames && !replay && (!dirs.sysroot.empty() || !dirs.debug_dirs.empty()))
        usage_error("--sysroot and --debug-dir need --name-frames or --replay");
    if (replay) {
        if (i < argc || record || name_frames || live || gate.on || gate_options || gen_suppressions ||
            track || leak_kinds)
            usage_error("--replay runs no program: it takes --sysroot, --debug-dir and report options");
        return run_replay(replay, dirs, sym_opt, report, json, collapsed, html, pprof);
    }
    if (record && (!*record || !strcmp(record, "-")))
        usage_error("--record needs a file");
    if (name_frames) {
        if (i < argc) usage_error("--name-frames runs no program");
        if (pprof) usage_error("--name-frames writes no profile");
        return run_name_frames(dirs, stdin, stdout);
    }
    if (i >= argc) usage_error();
    // --gen-suppressions leaves out what --suppress already excuses.
    if (gate_options && !gate.on && (!gen_suppressions || gate.status != leak_status_default))
        usage_error("--suppress and --error-exitcode need --fail-on-leak");
    if (gen_suppressions && !strcmp(gen_suppressions, "-"))
        usage_error("--gen-suppressions needs a file");
    char **program = argv + i;

    std::string preload = find_preload();
    // A recording names nothing where it is made, unless a report is asked for too.
    report_outputs reports = open_outputs(report, json, collapsed, html, !record || report || json, pprof);
    destination recording;
    if (record) recording = open_destination(record, "recording");
    destination suppressions;
    if (gen_suppressions) suppressions = open_destination(gen_suppressions, "suppressions");
    struct stat rec_st;
    for (const destination *o : {&reports.out, &reports.flame, &reports.page, &reports.profile})
        if (record && o->fd >= 0 && fstat(recording.fd, &rec_st) == 0 && S_ISREG(rec_st.st_mode) &&
            same_file(o->fd, recording.fd))
            fail(std::string("the recording ") + record + " would be written over by a report");
    std::string path = find_program(program[0]);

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
        setenv("KESTRO_DEPTH", std::to_string(depth).c_str(), 1);
        setenv("KESTRO_TRACK", track ? "1" : "", 1);
        setenv("KESTRO_LEAK_KINDS", leak_kinds ? "1" : "", 1);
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
                fprintf(stderr, "kestro-run: cannot run %s: %s\n", printable(path).c_str(), strerror(errno));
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
    std::vector<int> mappings;
    bool last_unserved = false;
    live_view *view = live ? live_view_start(2, pid, &mappings, interval) : nullptr;
    int status = 0;
    struct rusage usage = {};
    for (;;) {
        // Seen ended but left a zombie, which keeps its pid: the pid is
        // forgotten before it is freed, so a later termination is never sent
        // on to another process that reuses it.
        siginfo_t ended = {};
        int w = waitid(P_PID, (id_t)pid, &ended, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && ended.si_pid == pid) {
            child_pid = 0;
            while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            break;
        }
        if (w < 0 && errno != EINTR) break;
        struct pollfd p = {listener, POLLIN, 0};
        int wait_ms = view ? std::min(50, live_view_tick(view)) : 50;
        if (poll(&p, 1, wait_ms) > 0) {
            int fd = shared_serve(listener, pid);
            if (fd >= 0) {
                retire_mappings(&mappings);
                mappings.push_back(fd);
            }
            if (fd != -1) last_unserved = fd == shared_unserved;
        }
    }
    live_view_end(view);
    close(listener);
    int code = exit_code(status);

    process_dump d;
    std::string malformed;
    shared_result got = shared_empty;
    size_t taken = 0;
    for (size_t k = mappings.size(); k-- > 0 && got == shared_empty;) {
        d = process_dump();
        got = read_shared(mappings[k], &d, &malformed);
        taken = k;
    }
    // Why the report may not be the last image's, if it may not be: a gate
    // never passes a program it did not see whole.
    std::string unseen;
    bool earlier = last_unserved || (got == shared_read && taken + 1 != mappings.size());
    if (last_unserved)
        unseen = "its last image asked for a mapping and kestro-run could not make one";
    else if (got == shared_read && taken + 1 != mappings.size())
        unseen = "its last image could not map the memory kestro-run handed over (too little "
                 "address space?)";
    else if (got == shared_read && !d.ended && WIFEXITED(status))
        unseen = "it ended without its exit handlers, by _exit or by an exec of an image that took "
                 "no mapping (a socket denied it, another network namespace), which kestro-run "
                 "cannot tell apart";
    d.cpu_seconds = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                    (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    std::string name = printable(path);
    if (got != shared_read) {
        const char *why;
        std::string buf;
        if (const char *how_secure = secure_execution(path)) {
            buf = std::string("it is ") + how_secure + ", so the loader ran it in secure-execution "
                  "mode, which ignores LD_PRELOAD";
            why = buf.c_str();
        } else if (got == shared_malformed) {
            buf = "what it left in the mapping shared with it holds " + malformed + ", and was refused";
            why = buf.c_str();
        } else if (is_static(path)) {
            why = "it is statically linked, so the preload library could not enter it";
        } else if (WIFSIGNALED(status)) {
            buf = "signal " + std::to_string(WTERMSIG(status)) + " (" + signal_name(WTERMSIG(status)) +
                  ") ended it before the preload library started";
            why = buf.c_str();
        } else if (!mappings.empty()) {
            why = "it could not map the memory kestro-run handed over (too little address space?)";
        } else {
            why = "the preload library never started in it (LD_PRELOAD dropped on the way, or the "
                  "program cannot open a socket)";
        }
        fprintf(stderr, "kestro-run: no report from %s: %s; exit status %d\n", name.c_str(), why, code);
        for (int fd : mappings) close(fd);
        if (recording.ours) close(recording.fd);  // left empty: it reads as no recording
        if (suppressions.ours) close(suppressions.fd);  // empty: it excuses nothing
        if (!gate.on) return code;
        leak_gate blind = gate;
        blind.status = unseen_status;
        return check_without_report(stderr, blind, code);
    }
    say_how_it_ended(name, d, status);
    if (earlier)
        fprintf(stderr, "kestro-run: the report of %s is an earlier image's: %s\n", name.c_str(),
                unseen.c_str());
    int program_code = code;
    if (record) {
        run_facts facts{path, std::vector<std::string>(program, program + (argc - i)), status, d.cpu_seconds};
        std::string why;
        bool ok = write_recording(recording.fd, mappings[taken], facts, &why);
        if (recording.ours && close(recording.fd) != 0 && ok) ok = false, why = strerror(errno);
        if (!ok) {
            fprintf(stderr, "kestro-run: writing the recording to %s failed: %s\n", printable(record).c_str(),
                    why.c_str());
            reports.failed = true;
        }
    }
    for (int fd : mappings) close(fd);
    if (reports.wanted() || gate.on || gen_suppressions) {
        symbol_map syms = write_reports(d, sym_opt, reports, program);
        if (gate.on) code = gate_status(d, syms, gate, code, unseen);
        if (gen_suppressions) {
            FILE *f = fdopen(dup(suppressions.fd), "w");
            bool ok = f && write_suppressions(f, d, syms, gate);
            if ((f && fclose(f) != 0) || !ok) {
                const char *why = strerror(errno);
                fprintf(stderr, "kestro-run: writing the suppressions to %s failed: %s\n",
                        printable(gen_suppressions).c_str(), why);
                reports.failed = true;
            }
            if (suppressions.ours) close(suppressions.fd);
        }
    }
    return reports.failed ? output_failed(code, program_code) : code;
}
