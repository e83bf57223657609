/*
 * Turns a command line into one of three jobs: handing over to the textfile writer, writing one
 * pprof file, or printing views of one process. The arguments are checked in full before any
 * process is attached to. After that each pass of one loop takes a new snapshot, prints it,
 * flushes it and waits on the clock, the keyboard and the signals. The signal handler only sets
 * stop_asked, which the wait and the loop both test, so the terminal and the handlers are put back
 * by ordinary code after the loop.
 */
#include "cli.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "attach.h"
#include "escape.h"
#include "output.h"
#include "pprof_out.h"
#include "snapshot.h"
#include "textfile.h"

namespace {

const char usage[] =
    "usage: kestro-top [--once | --interval S] [--json | --prometheus] [--by type|group|site] PID\n"
    "       kestro-top --textfile DIR [--interval S] [--sites N]\n"
    "       kestro-top --pprof FILE PID\n"
    "  --once         print one view and end (the default without a terminal)\n"
    "  --interval S   a view every S seconds (default 1 on a terminal, redrawn in place;\n"
    "                 q or C-c ends it)\n"
    "  --json         print JSON\n"
    "  --prometheus   print the Prometheus text exposition format\n"
    "  --by WHAT      only the totals by type, by group, or the callsite table\n"
    "  --textfile DIR every process that uses libkestro.so, one file each in DIR for\n"
    "                 node_exporter's textfile collector, every S seconds (default 15)\n"
    "  --sites N      with --textfile: the N call sites of most live bytes (default 20)\n"
    "  --pprof FILE   write one view's call sites to FILE as a heap profile for pprof\n";

// Written by the signal handler, hence the type. It outlives a run, so kestro_top_run sets it back
// to 0 at its end; otherwise a second run in the same process would stop before its first view.
volatile sig_atomic_t stop_asked;
void on_stop(int) { stop_asked = 1; }

// The keys of the view on a terminal: read one at a time, without echo.
// Signals still come from the terminal, so C-c stays SIGINT. Only while in
// the terminal's foreground: a view run in the background is not stopped
// for touching the terminal.
struct view_keys {
    // -1 means the terminal's settings were not changed, and stop() then does nothing.
    int fd = -1;
    termios saved{};
    void start(int in) {
        termios t;
        if (!isatty(in) || tcgetpgrp(in) != getpgrp() || tcgetattr(in, &t) != 0) return;
        saved = t;
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        // With both at 0 a read returns at once with whatever keys are there, so wait_or_quit is
        // held up only by its poll.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(in, TCSANOW, &t) == 0) fd = in;
    }
    // The terminal as it was, even from the background (by then), where
    // changing it would otherwise stop the process.
    void stop() {
        if (fd < 0) return;
        struct sigaction ignore {}, old;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTTOU, &ignore, &old);
        tcsetattr(fd, TCSANOW, &saved);
        sigaction(SIGTTOU, &old, nullptr);
        fd = -1;
    }
};

// Waits seconds, or less when a signal asks to stop or q is pressed; true
// when asked to end.
bool wait_or_quit(double seconds, view_keys *keys) {
    timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)seconds;
    until.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
    // Both nanosecond parts are below one second, so one carry is enough: 2.75 s added to a clock
    // at 10 s and 500000000 ns gives 12 s and 1250000000 ns, which becomes 13 s and 250000000 ns.
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    int fd = keys->fd;  // stops being polled at its end of file
    while (!stop_asked) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left_ns = (int64_t)(until.tv_sec - now.tv_sec) * 1000000000 +
                          (until.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) return false;
        // Without keys to read, or in the background, the whole rest is slept. A handled signal
        // interrupts nanosleep even with SA_RESTART, and the loop then sees stop_asked.
        if (fd < 0 || tcgetpgrp(fd) != getpgrp()) {
            timespec ts{(time_t)(left_ns / 1000000000), (long)(left_ns % 1000000000)};
            nanosleep(&ts, nullptr);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // Rounded up, since a poll of 0 ms would spin through the last part of a millisecond:
        // 1500000 ns left gives 2 ms. The cap of one second has the foreground test above repeated
        // during a long wait.
        int ms = (int)std::min<int64_t>((left_ns + 999999) / 1000000, 1000);
        int n = poll(&p, 1, ms);
        if (n <= 0) continue;  // the time is checked again; a signal, stop_asked
        char buf[64];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
            // Only the local copy is dropped, so the remaining time is slept instead of polling a
            // descriptor that is always ready. keys->fd stays as it was, and stop() can still
            // restore the terminal.
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd = -1;
            continue;
        }
        // Other keys are swallowed. They do not shorten the wait, because the deadline is a fixed
        // point in time.
        for (ssize_t i = 0; i < got; ++i)
            if (buf[i] == 'q' || buf[i] == 'Q') return true;
    }
    return true;
}

bool parse_seconds(const char *s, double *out) {
    char *end;
    errno = 0;
    double d = strtod(s, &end);
    // The whole argument has to be a number: "0.5" passes, "5s" and "" do not. Written as !(d >
    // 0), the test also refuses NaN, and the upper bound of one day refuses infinity. *out keeps
    // its old value on failure.
    if (errno || end == s || *end || !(d > 0) || d > 86400) return false;
    *out = d;
    return true;
}

}  // namespace

int kestro_top_run(int argc, char **argv, FILE *out, FILE *err, const char *proc) {
    enum { TEXT, JSON, PROMETHEUS } mode = TEXT;
    bool once = false, interval_given = false;
    double interval = 1;
    kt_by by = KT_BY_ALL;
    const char *pid_arg = nullptr, *textfile = nullptr, *pprof = nullptr;
    long sites = 20;
    // other_given collects the options that --textfile does not accept; --interval and --sites
    // have flags of their own because it does accept them.
    bool sites_given = false, other_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage, out);
            return KT_EXIT_OK;
        } else if (a == "--once") {
            once = other_given = true;
        } else if (a == "--textfile" && i + 1 < argc) {
            // An option that lacks its value fails the i + 1 test, matches no later branch because
            // of its leading dash, and ends at the usage text.
            textfile = argv[++i];
        } else if (a == "--sites" && i + 1 < argc) {
            char *end;
            errno = 0;
            sites = strtol(argv[++i], &end, 10);
            if (errno || end == argv[i] || *end || sites < 0 || sites > 100000) {
                fprintf(err, "kestro-top: --sites takes a number from 0 to 100000, not '%s'\n",
                        argv[i]);
                return KT_EXIT_USAGE;
            }
            sites_given = true;
        } else if (a == "--interval" && i + 1 < argc) {
            if (!parse_seconds(argv[++i], &interval)) {
                fprintf(err, "kestro-top: --interval takes seconds above 0, not '%s'\n", argv[i]);
                return KT_EXIT_USAGE;
            }
            interval_given = true;
        } else if ((a == "--json" || a == "--prometheus")) {
            if (mode != TEXT) {
                fprintf(err, "kestro-top: --json and --prometheus exclude each other\n");
                return KT_EXIT_USAGE;
            }
            mode = a == "--json" ? JSON : PROMETHEUS;
            other_given = true;
        } else if (a == "--pprof" && i + 1 < argc) {
            pprof = argv[++i];
            other_given = true;
        } else if (a == "--by" && i + 1 < argc) {
            std::string w = argv[++i];
            other_given = true;
            if (w == "type") by = KT_BY_TYPE;
            else if (w == "group") by = KT_BY_GROUP;
            else if (w == "site") by = KT_BY_SITE;
            else {
                fprintf(err, "kestro-top: --by takes type, group or site, not '%s'\n", w.c_str());
                return KT_EXIT_USAGE;
            }
        } else if (!a.empty() && a[0] != '-' && !pid_arg) {
            pid_arg = argv[i];
        } else {
            fputs(usage, err);
            return KT_EXIT_USAGE;
        }
    }
    if (textfile) {
        if (other_given || pid_arg) {
            fprintf(err, "kestro-top: --textfile reads every process: no PID, --once, --json, "
                         "--prometheus, --by or --pprof\n");
            return KT_EXIT_USAGE;
        }
        return kt_textfile_run(textfile, interval_given ? interval : 15, (unsigned)sites, proc, err);
    }
    if (sites_given) {
        fprintf(err, "kestro-top: --sites goes with --textfile\n");
        return KT_EXIT_USAGE;
    }
    if (once && interval_given) {
        fprintf(err, "kestro-top: --once and --interval exclude each other\n");
        return KT_EXIT_USAGE;
    }
    if (pprof && (interval_given || mode != TEXT || by != KT_BY_ALL)) {
        fprintf(err, "kestro-top: --pprof writes one view's call sites: no --interval, format or --by\n");
        return KT_EXIT_USAGE;
    }
    char *end;
    long pid = pid_arg ? strtol(pid_arg, &end, 10) : 0;
    // A number too large for long comes back from strtol as LONG_MAX, which the upper bound
    // refuses, so errno need not be looked at. end is set only when there is a pid_arg, which is
    // why that is tested first.
    if (!pid_arg || *end || pid <= 0 || pid > 0x3fffffff) {
        if (pid_arg) fprintf(err, "kestro-top: '%s' is no process id\n", pid_arg);
        else fputs(usage, err);
        return KT_EXIT_USAGE;
    }
    bool terminal = isatty(fileno(out)) && mode == TEXT && !pprof;
    // JSON, Prometheus and pprof output leave terminal false, so without --interval they end after
    // one view even when run on a terminal.
    if (!interval_given && !terminal) once = true;

    kt_target t;
    std::string why;
    kt_refusal r = kt_attach(proc, (pid_t)pid, &t, &why);
    if (r != KT_OK) {
        fprintf(err, "kestro-top: %s\n", kestro_printable(why).c_str());
        return r;
    }
    kt_namer *namer = kt_namer_make(t);
    kt_view v{&t, namer, by, 0};

    struct sigaction sa {}, old_int, old_term;
    // A single view leaves the caller's signal handling alone. old_int and old_term are filled
    // only here, so the restoring code below has the same condition.
    if (!once) {
        sa.sa_handler = on_stop;
        sa.sa_flags = SA_RESTART;  // a write under way completes; the sleep ends early
        sigaction(SIGINT, &sa, &old_int);
        sigaction(SIGTERM, &sa, &old_term);
    }
    view_keys keys;
    if (terminal && !once) keys.start(STDIN_FILENO);
    int status = KT_EXIT_OK;
    for (bool first = true; !stop_asked; first = false) {
        kt_snapshot s;
        if (!kt_take(t, &s)) {
            if (!first && terminal) fputs("\n", out);
            fprintf(err, "kestro-top: process %ld can no longer be read (it ended)\n", pid);
            status = KT_NO_PROCESS;
            break;
        }
        if (terminal) {
            winsize ws{};
            // Asked again for each view, so a resized window counts from the next one. 0 means the
            // size is unknown and no table is cut.
            v.rows = ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_row ? ws.ws_row : 0;
            fputs("\033[H\033[2J", out);  // home and clear: the view redrawn in place
        } else if (!first && mode == TEXT) {
            fputs("\n", out);
        }
        if (!once) {
            ++v.view;
            v.interval = interval;
        }
        if (pprof) {
            if (!kt_write_pprof(pprof, proc, v, s, &why)) {
                fprintf(err, "kestro-top: %s\n", kestro_printable(why).c_str());
                status = KT_EXIT_WRITE;
            }
            break;
        }
        if (mode == JSON) kt_print_json(out, v, s);
        else if (mode == PROMETHEUS) kt_print_prometheus(out, v, s);
        else kt_print_text(out, v, s);
        // Flushed per view so that a reader sees each one when it is made. ferror also catches a
        // write that failed earlier, while the view was being printed.
        if (fflush(out) != 0 || ferror(out)) {
            fprintf(err, "kestro-top: cannot write the output: %s\n", strerror(errno));
            status = KT_EXIT_WRITE;
            break;
        }
        if (once) break;
        kt_namer_new_view(namer);
        if (wait_or_quit(interval, &keys)) break;
    }
    keys.stop();
    if (!once) {
        // The old handlers return before the flag is cleared; the other way round, a signal in
        // between could set it again for the next run.
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        stop_asked = 0;
    }
    kt_namer_free(namer);
    kt_detach(&t);
    return status;
}
