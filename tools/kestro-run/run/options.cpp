// kestro-run's command line read into run_options, each refusal in the
// order the options are given, then those of the combination.
#include "run/options.h"

#include <stdlib.h>
#include <string.h>

#include "escape.h"
#include "report/render.h"

// Turns argv into a run_options with a mode, or into a refusal, and holds the usage text.
// parse_run_options works in two passes: a loop stores each option as it comes and stops at the
// first word that is not one, then checks of the combination run in an order that decides which
// message the user gets. Accepted results leave through one lambda, done. Refusals are built as
// fresh objects, so no half-read options go out with them. Output names and the program's
// arguments stay pointers into argv, which must outlive the result.
const char run_usage_text[] =
    "usage: kestro-run [--report FILE] [--json] [--track] [--depth N] [--sample[=BYTES]]\n"
    "                  [--collapsed FILE]\n"
    "                  [--html FILE] [--leak-kinds] [--fail-on-leak[=KINDS,BYTES]\n"
    "                  [--error-exitcode=N] [--suppress FILE]] [--gen-suppressions FILE]\n"
    "                  [--live [--interval S]] [--pprof FILE] [--children] [--] PROGRAM [ARGS...]\n"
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
    "  --sample[=BYTES]  account one allocation in about every BYTES allocated (default\n"
    "                    512K; K or M after the number; 1 to 1G): the sites' figures are\n"
    "                    estimates, the process's calls, releases and live figures exact\n"
    "  --collapsed FILE  live bytes per stack as flame-graph input\n"
    "  --html FILE       the report as a page for a browser (works offline)\n"
    "  --pprof FILE      the call sites as a heap profile for pprof (gzip-compressed)\n"
    "  --live            while the program runs, its live bytes and blocks, their rate and\n"
    "                    the top sites at the foot of the terminal (standard error); nothing\n"
    "                    where that is no terminal\n"
    "  --interval S      refresh --live every S seconds (default 1)\n"
    "  --children        a report of each program the program runs too (each exec image of\n"
    "                    another process it started), in FILE.PID for --report FILE, else\n"
    "                    after the program's; by default their calls go straight to the\n"
    "                    allocator, uncounted\n"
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

namespace {

// A positive decimal number of seconds, at most a day.
bool parse_interval(const char *s, double *out) {
    // The characters are checked by hand because strtod alone would also take "1e3", "inf", "-1"
    // or leading blanks. Digits on both sides of the point are added up: "0.5" gives 2, ".5" gives
    // 1, and "." gives 0 and is refused below.
    size_t digits = strspn(s, "0123456789");
    const char *p = s + digits;
    if (*p == '.') {
        size_t frac = strspn(p + 1, "0123456789");
        digits += frac;
        p += 1 + frac;
    }
    if (*p || !digits) return false;
    double d = strtod(s, nullptr);
    // Zero passes the digit check ("0", "0.0") and is caught here. 86400 itself is accepted, and a
    // number too long for a double comes back as infinity, so it is refused too.
    if (!(d > 0) || d > 86400) return false;
    *out = d;
    return true;
}

// --sample's mean: bytes, K or M after the number, 1 to 1 GiB.
bool parse_sample(const char *s, unsigned long long *out) {
    size_t digits = strspn(s, "0123456789");
    // Ten digits are enough for 1 GiB in bytes (1073741824) and keep strtoull far from overflow.
    // Leading zeros count towards the ten.
    if (!digits || digits > 10) return false;
    unsigned long long n = strtoull(s, nullptr, 10), unit = 1;
    const char *p = s + digits;
    if (*p == 'K' || *p == 'k') unit = 1024, p++;
    else if (*p == 'M' || *p == 'm') unit = 1024 * 1024, p++;
    // Dividing the limit by the unit checks the product before it is made. With M the limit is
    // 1024, so "1024M" passes as exactly 1 GiB and "1025M" is refused. Anything after the suffix,
    // as in "1MB", is refused as well.
    if (*p || n < 1 || n > (1ull << 30) / unit) return false;
    *out = n * unit;
    return true;
}

// A refusal followed by the usage: "what arg", or the usage alone.
parsed_options usage_error(const char *what = nullptr, const char *arg = nullptr) {
    // ok stays false. The space goes in only with an argument: "--depth takes 1 to 16, not" and
    // "20" make "--depth takes 1 to 16, not 20". Without what, error stays empty, which asks for
    // the usage alone.
    parsed_options p;
    p.usage = true;
    if (what) p.error = std::string(what) + (arg ? " " : "") + (arg ? arg : "");
    return p;
}

// A refusal on its own, of something the options named (a file).
parsed_options refused(const std::string &msg) {
    // usage stays false, so the message stands without the usage text after it: the command line
    // was well formed, but a file it names was not usable.
    parsed_options p;
    p.error = kestro_printable(msg);
    return p;
}

}  // namespace

// Option order matters little inside the loop, since what depends on two options is checked after
// it. The exceptions are --version and --help, which return at once, and --diff, which must come
// before its reports. A new option needs a branch here and a place in the checks of each mode that
// cannot take it.
parsed_options parse_run_options(int argc, char **argv) {
    parsed_options parsed;
    run_options &o = parsed.opt;
    // The locals from here on serve the checks after the loop and are not handed to the caller.
    // diffing and name_frames become a mode only once their checks have passed.
    bool diffing = false;
    unsigned diff_count = 0;  // reports given to --diff
    // Kept only to know that --interval was given: o.interval has a default, so its value cannot
    // tell.
    const char *interval_arg = nullptr;
    bool gate_options = false;  // --suppress or --error-exitcode, which need --fail-on-leak
    bool name_frames = false;
    int i = 1;
    // Takes i as it stands at the call, so a mode that consumes words must move i first, as --diff
    // does. For --version and --help, args still starts at that option itself.
    auto done = [&](run_mode m) {
        o.mode = m;
        o.args = argv + i;
        o.arg_count = argc - i;
        parsed.ok = true;
        return parsed;
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        const char *missing = nullptr;  // the option whose value is not there
        // Accepts "--opt=V" and "--opt V". The pointer returned goes into argv, not into a, which
        // dies at the end of each turn. "--opt=" gives an empty string, not null, so the branch is
        // still taken and has to check for emptiness where that matters.
        auto value = [&](const char *opt) -> const char * {
            size_t n = strlen(opt);
            if (a.size() > n && a.compare(0, n, opt) == 0 && a[n] == '=') return argv[i] + n + 1;
            if (a != opt) return nullptr;
            // Null is returned here too, so the chain below goes on, matches no other option and
            // ends at the test of missing.
            if (i + 1 >= argc) {
                missing = opt;
                return nullptr;
            }
            // The next word is taken whatever it looks like: "--report --json" writes to a file
            // named "--json". The loop's own i++ then steps past it.
            return argv[++i];
        };
        const char *v;
        if (a == "--") {
            // Steps over "--" so that i is at the program, whose name may then start with '-'.
            i++;
            break;
        } else if ((v = value("--report"))) {
            o.report = v;
        } else if ((v = value("--collapsed"))) {
            o.collapsed = v;
        } else if ((v = value("--html"))) {
            o.html = v;
        } else if ((v = value("--pprof"))) {
            if (!*v || !strcmp(v, "-")) return usage_error("--pprof needs a file");
            o.pprof = v;
        } else if ((v = value("--depth"))) {
            char *end;
            o.depth = strtol(v, &end, 10);
            // An empty value needs no test of its own: strtol gives 0, which is below 1. Storing
            // before checking does no harm, as usage_error returns a new object.
            if (*end || o.depth < 1 || o.depth > 16) return usage_error("--depth takes 1 to 16, not", v);
        } else if (a == "--sample") {
            // --sample, --debuginfod and --fail-on-leak have optional values, so they do not go
            // through value(): the bare form must not swallow the next word. "--sample prog"
            // samples at 524288 bytes and runs prog.
            o.sample = 512 * 1024;
        } else if (a.compare(0, 9, "--sample=") == 0) {
            if (!parse_sample(argv[i] + 9, &o.sample))
                return usage_error("--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not",
                                   argv[i] + 9);
        } else if (a == "--debuginfod") {
            o.sym_opt.server_seconds = 30;
        } else if (a.compare(0, 13, "--debuginfod=") == 0) {
            char *end;
            long s = strtol(argv[i] + 13, &end, 10);
            // The test against the start of the value refuses "--debuginfod=", where strtol reads
            // no digit and leaves end where it began.
            if (*end || end == argv[i] + 13 || s < 1 || s > 3600)
                return usage_error("--debuginfod takes 1 to 3600 seconds, not", argv[i] + 13);
            o.sym_opt.server_seconds = (unsigned)s;
        } else if (a == "--diff") {
            diffing = true;
        } else if ((v = value("--record"))) {
            o.record = v;
        } else if ((v = value("--replay"))) {
            o.replay = v;
        } else if ((v = value("--debug-tree"))) {
            if (!*v) return usage_error("--debug-tree needs a directory");
            o.debug_tree = v;
        } else if (a == "--name-frames") {
            name_frames = true;
        } else if ((v = value("--sysroot"))) {
            o.dirs.sysroot = v;
        } else if ((v = value("--debug-dir"))) {
            o.dirs.debug_dirs.push_back(v);
        } else if (a == "--fail-on-leak") {
            o.gate.on = true;
        } else if (a.compare(0, 15, "--fail-on-leak=") == 0) {
            o.gate.on = true;
            if (!parse_leak_value(argv[i] + 15, &o.gate))
                return usage_error("--fail-on-leak takes kinds (lost, indirect, reachable, all) and bytes "
                                   "(a number, K, M or G after it), separated by commas, not",
                                   argv[i] + 15);
            // Counting by kind needs the kinds worked out. A value that names no kind leaves
            // leak_kinds as it was.
            if (o.gate.kinds) o.leak_kinds = true;
        } else if (a == "--leak-kinds") {
            o.leak_kinds = true;
        } else if ((v = value("--error-exitcode"))) {
            char *end;
            long n = strtol(v, &end, 10);
            if (*end || end == v || n < 1 || n > 255)
                return usage_error("--error-exitcode takes 1 to 255, not", v);
            // Sets gate_options and not gate.on: a status for the gate does not turn the gate on.
            o.gate.status = (int)n, gate_options = true;
        } else if ((v = value("--suppress"))) {
            std::string why;
            // The file is read as soon as it is met, so an unreadable one is refused before any
            // option after it is looked at.
            if (!read_suppressions(v, &o.gate, &why)) return refused(why);
            gate_options = true;
        } else if ((v = value("--gen-suppressions"))) {
            o.gen_suppressions = v;
        } else if (a == "--live") {
            o.live = true;
        } else if ((v = value("--interval"))) {
            if (!parse_interval(v, &o.interval))
                return usage_error("--interval takes seconds above 0, at most 86400, as a decimal "
                                   "such as 0.5, not", v);
            interval_arg = v;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--track") {
            o.track = true;
        } else if (a == "--children") {
            o.children = true;
        } else if (a == "--version") {
            return done(run_mode::version);
        } else if (a == "-h" || a == "--help") {
            return done(run_mode::help);
        } else if (missing) {
            // Must stay after every value() branch and before the unknown option test, which would
            // otherwise call "--report" at the end of the line unknown.
            return usage_error("missing value for", missing);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" has size 1 and does not come here: it counts as a report name or as the
            // program.
            return usage_error("unknown option", argv[i]);
        } else if (diffing && diff_count < 2) {
            o.diff[diff_count++] = argv[i];  // --diff's reports stand anywhere among the options
        } else {
            // The first word that is neither an option nor one of --diff's reports ends the
            // options. What follows it belongs to the program and is not read, even if it looks
            // like an option of kestro-run.
            break;
        }
    }
    // Checked after the loop because --live may come after --interval.
    if (interval_arg && !o.live) return usage_error("--interval needs --live");
    // A sampled run knows its live blocks only as estimates: no gate, no
    // scan, no per-site peaks are made of them.
    if (o.sample && (o.gate.on || o.leak_kinds || o.track || o.gen_suppressions))
        return usage_error("--sample gives estimates, which --fail-on-leak, --leak-kinds, "
                           "--gen-suppressions and --track do not take");
    // Waits for the end of the loop, since --leak-kinds may follow --fail-on-leak. Kinds named in
    // --fail-on-leak's value are kept, and without --leak-kinds a zero stays zero.
    if (o.leak_kinds && o.gate.on && !o.gate.kinds) o.gate.kinds = leak_kinds_default;
    // Tested ahead of the other modes so that a mixed command line gets this message:
    // "--debug-tree D --sysroot S" is refused here, not by the check that --sysroot needs
    // --name-frames or --replay.
    if (o.debug_tree) {
        if (diffing || o.record || o.replay || name_frames || o.live || o.gate.on || gate_options || o.track ||
            o.sample || o.json || o.leak_kinds || o.gen_suppressions || o.pprof || o.children ||
            o.report || o.collapsed || o.html || !o.dirs.sysroot.empty() || !o.dirs.debug_dirs.empty())
            return usage_error("--debug-tree takes a directory and the objects, and no other option");
        if (i >= argc) return usage_error("--debug-tree needs the objects whose debug parts it keeps");
        return done(run_mode::debug_tree);
    }
    // --live with --replay is left to the --replay checks further down, which refuse it with their
    // own message.
    if (o.live && (diffing || name_frames)) return usage_error("--live needs a program to run");
    if (o.children && (diffing || name_frames || o.replay))
        return usage_error("--children needs a program to run");
    if (diffing) {
        // After "--" too, for a report whose name starts with '-'.
        while (diff_count < 2 && i < argc) o.diff[diff_count++] = argv[i++];
        // The words taken after the loop moved i, so whatever is left from here on is a third
        // word, such as a program, and is refused next. When done is reached, arg_count is 0.
        if (diff_count < 2) return usage_error("--diff takes two reports, BEFORE.json and AFTER.json");
        if (i < argc) return usage_error("--diff compares two reports and runs no program, not", argv[i]);
        if (o.collapsed || o.pprof)
            return usage_error("--diff writes no collapsed stacks and no profile: --collapsed and --pprof "
                               "are for a run");
        if (o.record || o.replay || name_frames || o.gate.on || gate_options || o.gen_suppressions ||
            o.track || o.leak_kinds || o.sample)
            return usage_error("--diff takes --report, --json and --html, not --record, --replay, "
                               "--name-frames, --track, --leak-kinds or the leak check's options");
        return done(run_mode::diff);
    }
    // Comes after --debug-tree and --diff have returned, so only a replay, a frame naming or a run
    // can get here.
    if (!name_frames && !o.replay && (!o.dirs.sysroot.empty() || !o.dirs.debug_dirs.empty()))
        return usage_error("--sysroot and --debug-dir need --name-frames or --replay");
    if (o.replay) {
        if (i < argc || o.record || name_frames || o.live || o.gate.on || gate_options ||
            o.gen_suppressions || o.track || o.leak_kinds || o.sample)
            return usage_error("--replay runs no program: it takes --sysroot, --debug-dir and report options");
        return done(run_mode::replay);
    }
    // --diff and --replay have refused --record by now, so this concerns a run or --name-frames.
    if (o.record && (!*o.record || !strcmp(o.record, "-"))) return usage_error("--record needs a file");
    if (name_frames) {
        if (i < argc) return usage_error("--name-frames runs no program");
        if (o.pprof) return usage_error("--name-frames writes no profile");
        if (o.sample) return usage_error("--name-frames runs no program to sample");
        return done(run_mode::name_frames);
    }
    // Nothing is left to run, as with kestro-run alone: the usage is given without a message. Past
    // this line args holds at least the program's name.
    if (i >= argc) return usage_error();
    // --gen-suppressions leaves out what --suppress already excuses.
    if (gate_options && !o.gate.on && (!o.gen_suppressions || o.gate.status != leak_status_default))
        return usage_error("--suppress and --error-exitcode need --fail-on-leak");
    if (o.gen_suppressions && !strcmp(o.gen_suppressions, "-"))
        return usage_error("--gen-suppressions needs a file");
    // The mode when no other was asked for. args points at the program inside argv, so it ends
    // with argv's own null pointer.
    return done(run_mode::run);
}
