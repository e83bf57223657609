// The view takes the bottom rows of the terminal, below a scrolling region
// that keeps the top third (two rows at least) for the program's own output:
// each redraw saves the cursor, writes the view's rows and restores the
// cursor, all in one write, so the program's text goes on where it was.
#include "report/live_view.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "escape.h"
#include "name/frames.h"
#include "read/live_source.h"
#include "report/render.h"

struct live_view {
    int fd;
    pid_t pid;
    double interval;
    live_source *src;
    unsigned rows = 0, cols = 0, area = 0;  // the terminal's size when the area was set; its rows
    unsigned views = 0;
    double next = 0, last = 0;
    uint64_t last_bytes = 0;
    bool never = false;
    std::string why;   // with never: why no figures came
    symbol_map names;  // every frame named so far
};

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void write_all(int fd, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
        ssize_t w = write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += (size_t)w;
    }
}

// A ^Z that came in the middle of a write would give the terminal back
// between two halves of it: held until the write is done.
void write_whole(int fd, const std::string &s) {
    sigset_t tstp, before;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_BLOCK, &tstp, &before);
    write_all(fd, s);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Drawn only while kestro-run is the terminal's foreground: a view put in
// the background stays off the screen of whatever has the terminal now,
// and a write from the background would stop kestro-run under stty tostop.
bool in_foreground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

std::string csi(unsigned a, char op) { return "\033[" + std::to_string(a) + op; }
std::string at_row(unsigned row) { return "\033[" + std::to_string(row) + ";1H\033[2K"; }
// Fences off the rows above the view (it homes the cursor: saved around it).
std::string region(const live_view &v) { return "\033[1;" + std::to_string(v.rows - v.area) + "r"; }

// What gives the terminal back whole: the view's rows erased, the region
// lifted. Kept where the stop signal's handler can write it.
int stop_fd = -1;
char give_back[64];
volatile sig_atomic_t give_back_len, gave_back;

void keep_give_back(const live_view &v) {
    give_back_len = 0;
    if (v.area)
        give_back_len = snprintf(give_back, sizeof give_back, "\0337\033[%u;1H\033[J\033[r\0338",
                                 v.rows - v.area + 1);
}

// ^Z: the terminal is given back before kestro-run stops with the program,
// and the view takes its rows again at the first view after it goes on.
void on_stop(int) {
    int e = errno;
    if (give_back_len > 0 && in_foreground(stop_fd)) {
        ssize_t w = write(stop_fd, give_back, (size_t)give_back_len);
        (void)w;
    }
    give_back_len = 0;
    gave_back = 1;
    struct sigaction dfl = {}, mine = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &dfl, &mine);
    raise(SIGTSTP);  // held until the mask below lets it stop us
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    errno = e;
}

// Room for the view: what the program's output leaves, a top third.
void set_area(live_view &v, unsigned rows, unsigned cols) {
    unsigned keep = std::max(2u, rows / 3);
    v.rows = rows, v.cols = cols;
    v.area = rows > keep ? rows - keep : 0;
    keep_give_back(v);
    if (!v.area) return;
    // Pushes what is on the screen up out of the area, then fences the
    // area off; the cursor stays on the text it was on.
    std::string s(v.area, '\n');
    s += csi(v.area, 'A') + "\0337" + region(v) + "\0338";
    write_whole(v.fd, s);
}

void clear_area(live_view &v) {
    if (!v.area) return;
    v.area = 0;
    if (give_back_len > 0) write_whole(v.fd, std::string(give_back, (size_t)give_back_len));
    give_back_len = 0;
}

// Text cut to the width, never inside a character.
std::string fit(std::string s, unsigned cols) {
    if (cols && s.size() >= cols) {
        size_t n = cols - 1;
        while (n && ((unsigned char)s[n] & 0xc0) == 0x80) n--;
        s.resize(n);
    }
    return s;
}

// The frames of sites named for the first time, with the mappings of the
// reading they came in.
void name_new_frames(live_view &v, const live_snapshot &snap, size_t shown) {
    process_dump d;
    for (size_t i = 0; i < shown; i++)
        for (uintptr_t a : snap.sites[i].frames)
            if (!v.names.count(a)) {
                site_info s;
                s.frames = snap.sites[i].frames;
                d.sites.push_back(s);
                break;
            }
    if (d.sites.empty()) return;
    d.maps = snap.maps;
    const char *how;
    symbol_map named = symbolize(d, symbol_options{}, &how);
    v.names.insert(named.begin(), named.end());
}

std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// "function file:line" in a row's room: the file without its directory.
std::string brief(const frame_info &f) {
    std::string s;
    if (f.named) {
        s = short_name(f.function);
    } else {
        char off[24];
        snprintf(off, sizeof off, "+%#lx", (unsigned long)f.offset);
        s = base_name(f.object) + off;
    }
    if (!f.file.empty()) s += " " + base_name(f.file) + (f.line ? ":" + std::to_string(f.line) : "");
    return s;
}

// The frame that answers who allocated, and its caller.
std::string site_text(const live_view &v, const live_site &s) {
    if (s.entry < 0) return "(other: sites beyond the table's room)";
    site_info si;
    si.frames = s.frames;
    std::vector<const frame_info *> fr = site_frames(si, v.names);
    int answer = answer_frame(fr);
    if (answer < 0) return "?";
    std::string t = brief(*fr[(size_t)answer]);
    if ((size_t)answer + 1 < fr.size()) t += " < " + brief(*fr[(size_t)answer + 1]);
    return kestro_printable(t);
}

void draw(live_view &v) {
    struct winsize ws = {};
    if (ioctl(v.fd, TIOCGWINSZ, &ws) != 0) return;
    if (gave_back) {  // stopped and gone on
        v.area = 0, v.rows = 0;
        gave_back = 0;
    }
    if (ws.ws_row != v.rows || ws.ws_col != v.cols) {  // resized: the area set again
        clear_area(v);
        v.rows = ws.ws_row, v.cols = ws.ws_col;
        if (ws.ws_row >= 4 && ws.ws_col >= 20) set_area(v, ws.ws_row, ws.ws_col);
    }
    if (!v.area) return;  // too small to show a view in
    live_snapshot snap;
    std::string why;
    live_state st = live_source_read(v.src, &snap, &why);
    double t = now();
    std::vector<std::string> lines;
    char buf[256];
    snprintf(buf, sizeof buf, "kestro-run --live: process %d, every %g s, view %u", (int)v.pid,
             v.interval, ++v.views);
    // Sampled: the sites' figures are estimates, the totals exact.
    if (st == LIVE_READ && snap.sample_mean) {
        snprintf(buf + strlen(buf), sizeof buf - strlen(buf), "; sites' figures (~) are %s",
                 sample_note(snap.sample_mean).c_str());
    }
    lines.push_back(buf);
    if (st == LIVE_NEVER) {
        lines.push_back("no live figures: " + why);
        v.never = true, v.why = why;
    } else if (st == LIVE_NOT_YET) {
        lines.push_back("waiting for the program to load libkestro_preload.so");
    } else {
        double dt = t - v.last;
        long long rate = dt > 0 ? (long long)(((double)snap.bytes - (double)v.last_bytes) / dt) : 0;
        snprintf(buf, sizeof buf, "live %llu bytes in %llu blocks, %+lld bytes/s",
                 (unsigned long long)snap.bytes, (unsigned long long)snap.blocks, rate);
        lines.push_back(buf);
        v.last = t, v.last_bytes = snap.bytes;
        lines.push_back(snap.sample_mean ? " ~live bytes    ~blocks  site" : "  live bytes     blocks  site");
        size_t room = v.area > lines.size() ? v.area - lines.size() : 0;
        size_t shown = std::min(room, snap.sites.size());
        if (shown < snap.sites.size() && shown) shown--;  // a row to say how many more
        name_new_frames(v, snap, shown);
        for (size_t i = 0; i < shown; i++) {
            const live_site &s = snap.sites[i];
            snprintf(buf, sizeof buf, "%12llu %10llu  ", (unsigned long long)s.bytes,
                     (unsigned long long)s.blocks);
            lines.push_back(buf + site_text(v, s));
        }
        if (shown < snap.sites.size() && room)
            lines.push_back("  ... " + std::to_string(snap.sites.size() - shown) + " more sites");
    }
    // The region is set again at every view: the program's own output may
    // have reset the terminal (ESC c), which lifts it, and then its lines
    // scroll the whole screen, the view with them. After such a reset the
    // cursor may have been left in the view's rows, below the region, where
    // a line feed no longer scrolls: it goes back on its column to the
    // region's last row, which is where it stands once the program's output
    // has filled its rows.
    std::string out = "\0337" + region(v);
    for (unsigned r = 0; r < v.area; r++)
        out += at_row(v.rows - v.area + 1 + r) + (r < lines.size() ? fit(lines[r], v.cols) : "");
    out += "\0338" + csi(v.rows - v.area, 'd');
    write_whole(v.fd, out);
}

}  // namespace

live_view *live_view_start(int fd, pid_t pid, const std::vector<int> *mappings, double interval) {
    if (!isatty(fd)) return nullptr;
    const char *term = getenv("TERM");
    if (!term || !*term || !strcmp(term, "dumb")) {
        // A terminal that may not know the view's controls: said, once.
        write_all(fd, std::string("kestro-run: no live view: TERM is ") +
                          (!term ? "unset" : !*term ? "empty" : "dumb") +
                          ", so the terminal may not take the view's controls\n");
        return nullptr;
    }
    live_view *v = new live_view;
    v->fd = fd, v->pid = pid, v->interval = interval;
    v->src = live_source_new(mappings);
    v->last = v->next = now();  // the first view at once: the program is waited for in it
    stop_fd = fd;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
    return v;
}

int live_view_tick(live_view *v) {
    if (!v) return 1000;
    double t = now();
    if (t >= v->next) {
        if (!v->never && in_foreground(v->fd)) draw(*v);
        v->next = std::max(v->next + v->interval, t + v->interval / 2);
        t = now();
    }
    double ms = (v->next - t) * 1000;
    return ms < 1 ? 1 : ms > 1000 ? 1000 : (int)ms;
}

void live_view_end(live_view *v) {
    if (!v) return;
    signal(SIGTSTP, SIG_DFL);
    if (in_foreground(v->fd)) clear_area(*v);
    if (v->never) write_all(v->fd, "kestro-run: no live view: " + v->why + "\n");
    live_source_free(v->src);
    delete v;
}
