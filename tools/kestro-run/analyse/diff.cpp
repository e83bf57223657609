// kestro-run --diff: two reports compared site by site. A site is known by
// its frames' names, never their addresses, which move between builds; the
// kind of report (kestro-run's or kestro-stats') is read from the files.
#include "analyse/diff.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "escape.h"
#include "name/frames.h"
#include "report/page/page.h"
#include "report/render.h"
#include "reports.h"

namespace {

// The limit is on the bytes held in memory, 1 GiB exactly still being accepted. The message in
// read_whole states the figure in words, so change the two together.
const size_t max_file = (size_t)1 << 30;  // a report of a million sites is well under

// Carries the reason for a failure up to run_diff. Only the first reason is kept, so a caller
// further out can add a general one without covering the precise one. set() returns false so that
// a bool function can report and leave in one statement.
struct failure {
    std::string text;
    bool set(const std::string &t) {
        if (text.empty()) text = t;
        return false;
    }
};

// Appends the whole file to *text, and works on pipes too, since the size is used only as a hint
// for regular files. Opening a directory for reading succeeds, hence the test for one, which gives
// a plainer reason than the failed read would. On failure *text may hold part of the file.
bool read_whole(const char *path, std::string *text, failure *f) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return f->set(std::string(path) + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return f->set(std::string(path) + ": is a directory");
    }
    // Read into room made once: no copies of the text as it grows.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && (uint64_t)st.st_size <= max_file) text->reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any data makes read() fail with EINTR; nothing was lost, so
        // the read is simply made again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return f->set(std::string(path) + ": " + strerror(errno));
        }
        if (n == 0) break;
        // Tested before the append, so the text never passes the limit. The size known beforehand
        // is not enough: a pipe has none, and a file can grow while it is read.
        if (text->size() + (size_t)n > max_file) {
            close(fd);
            return f->set(std::string(path) + ": larger than any report (1 GiB)");
        }
        text->append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

// after - before, held at the ends of the range instead of overflowing: INT64_MAX less -1 gives
// INT64_MAX. An overflow can only go the way the comparison says, so that picks the end.
int64_t change(int64_t after, int64_t before) {
    int64_t d;
    if (__builtin_sub_overflow(after, before, &d)) d = after > before ? INT64_MAX : INT64_MIN;
    return d;
}

// printf writes the minus sign itself, so only the plus is added: 5 gives "+5", -5 gives "-5" and
// 0 gives "0".
std::string signed_text(int64_t v) {
    char b[32];
    snprintf(b, sizeof b, v > 0 ? "+%" PRId64 : "%" PRId64, v);
    return b;
}

// "/src/a.c" gives "a.c", and a path without a slash is returned whole. Directories are dropped
// from the keys so that two builds in different places still match.
std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

// ---- kestro-run reports

using run_frame = run_frame_doc;

// The part of a site that the comparison uses. The figures are signed, unlike the reader's, so
// that they can be subtracted.
struct run_site {
    std::string entry;
    std::vector<run_frame> frames;
    int64_t live_bytes = 0, live_blocks = 0, allocs = 0;
    // An index into frames, or -1 where there is none, as for the "(other)" row; test for that
    // before indexing.
    int answer = -1;  // the frame past the allocation machinery, as the report's summaries
};

// Owns the sites that site_change points to, so the vector must not change once match() has run.
// The path is borrowed from the caller and has to outlive the report.
struct run_report {
    const char *path = "";
    int64_t pid = 0, live_bytes = 0, live_blocks = 0;
    uint64_t depth = 0;
    bool shared = false;
    // Zero means the run was not sampled, and the rest of the code tests just that.
    uint64_t sample_mean = 0;  // a sampled run's mean; its sites' figures are estimates
    std::vector<run_site> sites;
};

// r->path must be set before the call, as the reason for a failure begins with it. Strings are
// moved out of the typed report, so *r does not depend on the JSON document afterwards.
bool load_run(json_value doc, run_report *r, failure *f) {
    run_report_doc d;
    std::string why;
    if (!load_run_report(doc, &d, &why)) return f->set(std::string(r->path) + ": " + why);
    // The loader's counts are at most INT64_MAX: a difference carries them.
    r->pid = d.pid, r->depth = d.depth, r->shared = d.shared;
    // A report that says it is sampled without a usable mean is still one.
    r->sample_mean = d.sampled ? (d.sample_mean ? d.sample_mean : 1) : 0;
    r->live_bytes = (int64_t)d.live_bytes, r->live_blocks = (int64_t)d.live_blocks;
    for (run_site_doc &s : d.sites) {
        run_site site;
        site.entry = std::move(s.entry);
        site.frames = std::move(s.frames);
        site.live_bytes = (int64_t)s.live_bytes, site.live_blocks = (int64_t)s.live_blocks;
        site.allocs = (int64_t)s.allocs;
        // Judged by the report's own rule, by name, whatever build wrote the file.
        std::vector<frame_info> named(site.frames.size());
        // Holds pointers into named, which was given its full size beforehand; adding to named in
        // the loop instead could move its elements and leave these pointers dangling.
        std::vector<const frame_info *> by;
        for (size_t k = 0; k < site.frames.size(); k++) {
            // Only the name and whether there is one are handed on, so the answer rests on nothing
            // else about the frame.
            named[k].function = site.frames[k].function, named[k].named = site.frames[k].named;
            by.push_back(&named[k]);
        }
        // The "(other)" row stands for many sites together, so no single frame can answer for it
        // and its answer stays -1.
        if (site.entry != "(other)") site.answer = answer_frame(by);
        r->sites.push_back(std::move(site));
    }
    return true;
}

// A frame by name: the function with its file's last component and line
// (without debug information, the offset in the function), or the function
// alone when lines moved; a frame without a name by its object and the
// offset in it, which holds only while that object is the same build.
std::string frame_key(const run_frame &f, bool lines) {
    // An offset of 52 in /bin/a gives "a+0x34", with or without lines, so a frame like this has to
    // match exactly in both rounds of match().
    if (!f.named) return base_name(f.object) + "+" + hex(f.offset);
    if (!lines) return f.function;
    // Without a file there is no line to tell two calls in one function apart, so the offset does
    // it: "fx_leak+0x10" for an offset of 16.
    if (f.file.empty()) return f.function + "+" + hex(f.offset);
    return f.function + " at " + base_name(f.file) + ":" + std::to_string(f.line);
}

// The sites that found no room share one row in each run: those rows match.
std::string site_key(const run_site &s, bool lines) {
    // The entry comes first, so the same stack reached through two different entries stays two
    // sites. Frames follow, one to a line: "malloc", then "fx_leak at a.c:12", then its callers.
    std::string k = s.entry;
    if (s.entry == "(other)") return k;
    for (const run_frame &f : s.frames) k += '\n' + frame_key(f, lines);
    return k;
}

// Sums, because several sites of one report may have the same key, for example when they differ
// only in their addresses.
struct figures {
    int64_t live_bytes = 0, live_blocks = 0, allocs = 0;
    void add(const run_site &s) {
        live_bytes += s.live_bytes, live_blocks += s.live_blocks, allocs += s.allocs;
    }
    void add(const figures &o) {
        live_bytes += o.live_bytes, live_blocks += o.live_blocks, allocs += o.allocs;
    }
};

// One row of the difference. A side the site is missing from keeps zero figures, so a new site's
// change is all it holds and a gone site's is all it held, negated. shown points into one of the
// two reports.
struct site_change {
    const run_site *shown = nullptr;  // the after run's site where it has one
    bool in_before = false, in_after = false, moved = false;
    figures before, after;
    std::string key;
    int64_t bytes() const { return change(after.live_bytes, before.live_bytes); }
    int64_t blocks() const { return change(after.live_blocks, before.live_blocks); }
    int64_t allocs() const { return change(after.allocs, before.allocs); }
    const char *status() const {
        // A missing side is tested before moved: only a row that has both sides can be "moved" or
        // "changed".
        return !in_before ? "new" : !in_after ? "gone" : moved ? "moved" : "changed";
    }
    void merge(const site_change &o) {
        // Has to come before in_after is updated in the next statement: the test asks whether this
        // row had a site of the after run until now. If it had none and o has one, o's frames
        // replace those of the before run.
        if (!shown || (o.in_after && !in_after)) shown = o.shown;
        in_before |= o.in_before, in_after |= o.in_after;
        before.add(o.before), after.add(o.after);
    }
};

// Sites matched by their names and lines; those left on one side matched
// again by their functions alone (the code moved within its file).
std::vector<site_change> match(const run_report &b, const run_report &a) {
    // Sites with the same key fall into one entry and add up. The map is ordered by key, so the
    // rest of the function does not depend on the order of sites in the files.
    std::map<std::string, site_change> exact;
    for (const run_site &s : b.sites) {
        site_change &c = exact[site_key(s, true)];
        if (!c.shown) c.shown = &s;
        c.in_before = true, c.before.add(s);
    }
    for (const run_site &s : a.sites) {
        site_change &c = exact[site_key(s, true)];
        // The first site of the after run takes over from the before run's. The test must come
        // before in_after is set, or the before run's frames, with their old lines, would stay.
        if (!c.in_after) c.shown = &s;
        c.in_after = true, c.after.add(s);
    }
    std::vector<site_change> out;
    // Holds only what one side alone has. The key is built without lines, so sites of the same
    // entry and functions meet here even if each of them had a different line.
    std::map<std::string, std::vector<site_change>> loose;
    for (auto &[key, c] : exact) {
        c.key = key;
        // A site found in both runs is settled here and never takes part in the looser matching,
        // so a moved neighbour with the same functions cannot draw it in.
        if (c.in_before && c.in_after) out.push_back(c);
        else loose[site_key(*c.shown, false)].push_back(c);
    }
    for (auto &[key, group] : loose) {
        bool gone = false, added = false;
        for (const site_change &c : group) gone |= c.in_before, added |= c.in_after;
        // With one side only there is nothing to pair. The sites stay separate rows, each with its
        // exact key, rather than being merged for sharing function names.
        if (!(gone && added)) {
            out.insert(out.end(), group.begin(), group.end());
            continue;
        }
        // The whole group becomes one row, since names alone cannot say which old line became
        // which new one. Two gone sites of 100 and 200 bytes and a new one of 350 give 300 before,
        // 350 after and a change of +50.
        site_change m;
        for (const site_change &c : group) m.merge(c);
        m.moved = true, m.key = key;
        out.push_back(m);
    }
    // Runs after the merging, so a site that only moved, with the same figures on both sides,
    // disappears here too. A row stays if any of the three figures changed, even when its live
    // bytes did not.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const site_change &c) { return !c.bytes() && !c.blocks() && !c.allocs(); }),
              out.end());
    // The largest change first, growth or not: a site a fix removed is a
    // change of all it held. On a tie of sizes, growth first.
    auto size = [](int64_t v) { return v < 0 ? 0 - (uint64_t)v : (uint64_t)v; };
    // Sizes are compared as unsigned, because the magnitude of INT64_MIN does not fit int64_t. A
    // change of -900 bytes comes before +300, and +300 before -300. The key settles remaining
    // ties, as std::sort promises no order for equal elements.
    std::sort(out.begin(), out.end(), [&](const site_change &x, const site_change &y) {
        if (size(x.bytes()) != size(y.bytes())) return size(x.bytes()) > size(y.bytes());
        if (size(x.blocks()) != size(y.blocks())) return size(x.blocks()) > size(y.blocks());
        if (size(x.allocs()) != size(y.allocs())) return size(x.allocs()) > size(y.allocs());
        if (x.bytes() != y.bytes()) return x.bytes() > y.bytes();
        return x.key < y.key;
    });
    return out;
}

// As the report's table names a frame, less the offset where a line stands
// for it (the offset is of one build), template arguments shortened.
std::string frame_text(const run_frame &f) {
    // A frame without a name gives "/bin/a+0x34". A named one gets an offset only if it has no
    // file and was not inlined, as in "fx_leak+0x10 (/bin/a)". Unlike in the keys, the object and
    // file are shown with their full paths.
    std::string s = !f.named ? f.object + "+" + hex(f.offset)
                    : short_name(f.function) + (f.file.empty() && !f.inlined ? "+" + hex(f.offset) : "") +
                          " (" + f.object + ")";
    if (!f.file.empty()) s += " at " + f.file + ":" + std::to_string(f.line);
    return s;
}

// Prints the totals, then a row for each change in the order match() gave. The totals come from
// the reports' own live figures and not from the rows, so they need not equal the sum of the rows.
void run_table(FILE *out, const run_report &b, const run_report &a, const std::vector<site_change> &v) {
    unsigned added = 0, gone = 0;
    // Each comparison adds 0 or 1. A moved site has both sides, so it counts as neither new nor
    // gone.
    for (const site_change &c : v) added += !c.in_before, gone += !c.in_after;
    fprintf(out, "kestro: difference of two runs: %s -> %s\n", kestro_printable(b.path).c_str(),
            kestro_printable(a.path).c_str());
    fprintf(out,
            "kestro: live at exit %" PRId64 " -> %" PRId64 " bytes (%s), %" PRId64 " -> %" PRId64
            " blocks (%s); %zu call sites changed, %u new, %u gone\n",
            b.live_bytes, a.live_bytes, signed_text(change(a.live_bytes, b.live_bytes)).c_str(),
            b.live_blocks, a.live_blocks, signed_text(change(a.live_blocks, b.live_blocks)).c_str(),
            v.size(), added, gone);
    if (b.shared || a.shared)
        fprintf(out, "kestro: the site table was full in %s: the sites beyond it share the row "
                     "\"(other)\", whose change is theirs together\n",
                b.shared && a.shared ? "both runs" : b.shared ? "the first run" : "the second run");
    // The process's live figures are exact in a sampled run; its sites' are
    // estimates, and so is every change of theirs.
    bool est = b.sample_mean || a.sample_mean;
    // The loop runs over the addresses of the two reports, which is what lets r == &b tell the
    // first run from the second.
    for (const run_report *r : {&b, &a})
        if (r->sample_mean)
            fprintf(out, "kestro: %s is sampled: its sites' figures are %s; the changes marked ~ are estimates\n",
                    r == &b ? "the first run" : "the second run", sample_note(r->sample_mean).c_str());
    // Two runs without a difference still get the lines above, but no table heading with nothing
    // under it.
    if (v.empty()) return;
    // A change is an estimate if either run was sampled, so those three headings go by both; each
    // of the two columns of live bytes is marked by its own run alone.
    fprintf(out, "%12s %11s %11s %14s %14s  %s\n", est ? "~live bytes" : "live bytes",
            est ? "~live blocks" : "live blocks", est ? "~allocs" : "allocs",
            b.sample_mean ? "~bytes before" : "bytes before", a.sample_mean ? "~bytes after" : "bytes after",
            "call site");
    bool labels[3] = {};  // new, gone, moved
    for (const site_change &c : v) {
        // An ordinary change gets no label, so the labelled rows stand out. The three flags below
        // remember which labels were printed, for the legend.
        std::string status = c.in_before && c.in_after && !c.moved ? "" : std::string("(") + c.status() + ") ";
        labels[0] |= !c.in_before, labels[1] |= !c.in_after, labels[2] |= c.in_before && c.in_after && c.moved;
        // Headed by the frame that answers for the site, its callers below;
        // the machinery it allocated through is named once.
        const std::vector<run_frame> &fr = c.shown->frames;
        // Without an answering frame the row is headed by frame 0, and an answer of 0 also
        // suppresses the "(through ...)" part, as nothing was skipped.
        size_t answer = c.shown->answer < 0 ? 0 : (size_t)c.shown->answer;
        // The test for an empty list keeps fr[answer] from being read where a site has no frames;
        // such a site is shown as "(other)".
        std::string first = c.shown->entry == "(other)" || fr.empty() ? "(other)" : frame_text(fr[answer]);
        // Only the innermost frame is named here. Frames between it and the answering one are not
        // printed at all.
        if (answer) first += "  (through " + short_name(fr[0].function) + ")";
        fprintf(out, "%12s %11s %11s %14" PRId64 " %14" PRId64 "  %s%s\n", signed_text(c.bytes()).c_str(),
                signed_text(c.blocks()).c_str(), signed_text(c.allocs()).c_str(), c.before.live_bytes,
                c.after.live_bytes, status.c_str(), kestro_printable(first).c_str());
        // Starts after the frame in the heading, so it is not repeated. "     by" is padded to the
        // width of "inlined", so the frames line up.
        for (size_t i = answer + 1; c.shown->entry != "(other)" && i < fr.size(); i++)
            fprintf(out, "%67s%s %s\n", "", fr[i].inlined ? "inlined" : "     by",
                    kestro_printable(frame_text(fr[i])).c_str());
    }
    static const char *const meaning[3] = {
        "(new): only in the second run",
        "(gone): only in the first, its change all it held",
        "(moved): matched by function names alone, its lines changed (code moved within its file)"};
    std::string legend;
    // Explains only the labels that occur in the table; meaning[] must keep the order of labels[].
    for (int k = 0; k < 3; k++)
        if (labels[k]) legend += (legend.empty() ? "" : "; ") + std::string(meaning[k]);
    if (!legend.empty()) fprintf(out, "kestro: %s\n", legend.c_str());
}

// A side the site is missing from is written as null, which a reader can tell from a site that was
// there with zero figures.
void figures_json(FILE *out, const char *name, bool present, const figures &f) {
    if (!present) {
        fprintf(out, "\"%s\": null", name);
        return;
    }
    fprintf(out, "\"%s\": {\"live_bytes\": %" PRId64 ", \"live_blocks\": %" PRId64 ", \"allocs\": %" PRId64 "}",
            name, f.live_bytes, f.live_blocks, f.allocs);
}

void run_json(FILE *out, const run_report &b, const run_report &a, const std::vector<site_change> &v) {
    fprintf(out, "{\"kind\": \"kestro-run\",\n");
    // Writes "before" and then "after". The text for a sampled run is built as a temporary string
    // whose c_str() goes to fprintf; the temporary lives until that whole statement ends, so the
    // pointer holds for the call.
    for (const run_report *r : {&b, &a})
        fprintf(out,
                "\"%s\": {\"file\": %s, \"pid\": %" PRId64 ", \"live\": {\"bytes\": %" PRId64
                ", \"blocks\": %" PRId64 "}, \"shared\": %s%s},\n",
                r == &b ? "before" : "after", kestro_json_string(r->path).c_str(), r->pid, r->live_bytes,
                r->live_blocks, r->shared ? "true" : "false",
                r->sample_mean ? (", \"sampled\": {\"mean_bytes\": " + std::to_string(r->sample_mean) +
                                  ", \"text\": " + kestro_json_string(sample_note(r->sample_mean)) + "}")
                                     .c_str()
                               : "");
    // Either run sampled: the sites' changes are estimates (the live totals not).
    if (b.sample_mean || a.sample_mean)
        fprintf(out, "\"estimates\": [\"sites.live_bytes\", \"sites.live_blocks\", \"sites.allocs\", "
                     "\"sites.before\", \"sites.after\"],\n");
    // The change in the runs' totals, after less before. Like the totals of the table, it does not
    // come from the rows.
    fprintf(out, "\"live\": {\"bytes\": %" PRId64 ", \"blocks\": %" PRId64 "},\n\"sites\": [\n",
            change(a.live_bytes, b.live_bytes), change(a.live_blocks, b.live_blocks));
    for (size_t i = 0; i < v.size(); i++) {
        const site_change &c = v[i];
        fprintf(out, "{\"frames\": [");
        // The frames are those of the site shown, so for a matched or moved site they carry the
        // after run's lines and offsets.
        for (size_t k = 0; k < c.shown->frames.size(); k++) {
            const run_frame &f = c.shown->frames[k];
            fprintf(out, "%s{\"function\": %s, \"file\": %s, \"line\": %" PRIu64 ", \"object\": %s, "
                         "\"offset\": %" PRIu64 ", \"inlined\": %s}",
                    k ? ", " : "", f.named ? kestro_json_string(f.function).c_str() : "null",
                    f.file.empty() ? "null" : kestro_json_string(f.file).c_str(), f.line,
                    kestro_json_string(f.object).c_str(), f.offset, f.inlined ? "true" : "false");
        }
        // Both branches also close the frames array, which is left open above.
        if (c.shown->answer < 0) fprintf(out, "], \"summary_frame\": null");
        else fprintf(out, "], \"summary_frame\": %d", c.shown->answer);
        fprintf(out, ", \"entry\": %s, \"status\": \"%s\", \"live_bytes\": %" PRId64
                     ", \"live_blocks\": %" PRId64 ", \"allocs\": %" PRId64 ", ",
                kestro_json_string(c.shown->entry).c_str(), c.status(), c.bytes(), c.blocks(), c.allocs());
        figures_json(out, "before", c.in_before, c.before);
        fputs(", ", out);
        figures_json(out, "after", c.in_after, c.after);
        fprintf(out, "}%s\n", i + 1 < v.size() ? "," : "");
    }
    fprintf(out, "]}\n");
}

// The page drawn from a report of the growth alone: each site with what it
// gained (live bytes, live blocks, allocations; figures a difference has
// not, such as frees, null), the second run's frames, and nothing of the
// sites that shrank.
bool run_page(FILE *out, const run_report &b, const run_report &a, const std::vector<site_change> &v) {
    char *json = nullptr;
    size_t len = 0;
    // The report is built in memory because write_page_data takes it as one string. The stream
    // grows the buffer itself, and json and len can be relied on only once it is flushed or
    // closed.
    FILE *m = open_memstream(&json, &len);
    if (!m) return false;
    fprintf(m, "{\"command\": [\"kestro-run\", \"--diff\", %s, %s],\n\"report\": ",
            kestro_json_string(b.path).c_str(), kestro_json_string(a.path).c_str());
    // A loss counts as zero: a site with +300 bytes and -2 blocks is drawn with 300 and 0.
    auto grown = [](int64_t d) { return d > 0 ? d : 0; };
    int64_t bytes = 0, blocks = 0;
    std::string sites;
    unsigned n = 0;
    for (const site_change &c : v) {
        if (!grown(c.bytes()) && !grown(c.blocks()) && !grown(c.allocs())) continue;
        // Adds up the growth alone, so the page's live total agrees with the sites it draws and
        // not with the net change: sites of +300 and -100 bytes give 300, where the runs differ by
        // 200.
        bytes += grown(c.bytes()), blocks += grown(c.blocks());
        std::string frames;
        if (c.shown->entry != "(other)")
            for (const run_frame &f : c.shown->frames) {
                if (!frames.empty()) frames += ", ";
                frames += "{\"function\": " + (f.named ? kestro_json_string(f.function) : "null") +
                          ", \"file\": " + (f.file.empty() ? "null" : kestro_json_string(f.file)) +
                          ", \"line\": " + std::to_string(f.line) + ", \"object\": " + kestro_json_string(f.object) +
                          ", \"offset\": " + std::to_string(f.offset) + ", \"inlined\": " +
                          (f.inlined ? "true" : "false") + "}";
            }
        // The fixed text is 160 characters and the three figures, none negative, take at most 19
        // each, so the longest result is 217 and fits. Adding a field here means checking that sum
        // again.
        char figures[256];
        snprintf(figures, sizeof figures,
                 "\"live_bytes\": %" PRId64 ", \"live_blocks\": %" PRId64 ", \"allocs\": %" PRId64
                 ", \"frees\": null, \"calls\": null, \"requested_bytes\": null, \"grown_bytes\": null, "
                 "\"peak_bytes\": null, \"peak_blocks\": null",
                 grown(c.bytes()), grown(c.blocks()), grown(c.allocs()));
        std::string answer = c.shown->answer < 0 ? "null" : std::to_string(c.shown->answer);
        // Sites are numbered from 0 in the order drawn. The number belongs to this page and is not
        // the site's number in either report.
        sites += std::string(n ? ",\n" : "") + "{\"frames\": [" + frames + "], \"summary_frame\": " + answer + ", \"site\": " +
                 std::to_string(n) + ", \"entry\": " + kestro_json_string(c.shown->entry) + ", " + figures + "}";
        n++;
    }
    fprintf(m,
            "{\"pid\": %" PRId64 ", \"tracked\": false, \"depth\": %" PRIu64 ", \"symbols\": "
            "\"the second run's names\", \"cpu_seconds\": null,\n\"live\": {\"bytes\": %" PRId64
            ", \"blocks\": %" PRId64 "},\n\"peak\": null, \"shared\": null, \"interval_ms\": 0, "
            "\"timeline\": [],\n\"sites\": [\n%s],\n\"entry_points\": []}}\n",
            a.pid, a.depth, bytes, blocks, sites.c_str());
    // fclose has to come first, as it completes the buffer that json and len describe; && keeps
    // that order and skips the page if closing failed. The buffer is malloc memory, so it is freed
    // on both paths.
    bool ok = fclose(m) == 0 && write_page_data(out, std::string(json, len));
    free(json);
    return ok;
}

// ---- kestro-stats readings

struct stats_snap {
    // While this is false the figures stay zero, and the differences rely on it: a slot filled
    // only in the second reading changes by all it holds.
    bool present = false;
    int64_t bytes = 0, blocks = 0, time = 0;
    uint64_t bytes_callsite = 0, blocks_callsite = 0;
    stats_site_doc bytes_site, blocks_site;
};

// One file of a reading. The snapshots are a list of pairs and not a map, so that they keep the
// order in which the reading gave them.
struct stats_file {
    std::string process, fru, slot;
    int64_t pid = 0;
    std::vector<std::pair<std::string, stats_snap>> snaps;
    // The NUL between the parts keeps them apart: without it, "ab" with "c" and "a" with "bc"
    // would give the same key.
    std::string key() const { return process + '\0' + fru + '\0' + slot + '\0' + std::to_string(pid); }
};

// The counterpart of load_run for readings: copies or moves out what is compared and appends it to
// *files, so nothing there depends on the JSON document afterwards.
bool load_stats(json_value doc, const char *path, std::vector<stats_file> *files, failure *f) {
    std::vector<stats_file_doc> docs;
    std::string why;
    if (!load_stats_reading(doc, &docs, &why)) return f->set(std::string(path) + ": " + why);
    for (stats_file_doc &d : docs) {
        stats_file sf;
        sf.process = std::move(d.process), sf.fru = std::move(d.fru), sf.slot = std::move(d.slot), sf.pid = d.pid;
        for (stats_snapshot_doc &s : d.snapshots) {
            stats_snap ss;
            ss.present = s.present;
            ss.bytes = (int64_t)s.bytes, ss.blocks = s.blocks, ss.time = s.time;
            ss.bytes_callsite = s.bytes_callsite, ss.blocks_callsite = s.blocks_callsite;
            ss.bytes_site = std::move(s.bytes_site), ss.blocks_site = std::move(s.blocks_site);
            sf.snaps.emplace_back(std::move(s.name), std::move(ss));
        }
        files->push_back(std::move(sf));
    }
    return true;
}

// One snapshot slot of one file, on both sides. The figures are copies, but file points into the
// vectors given to match_stats, which must outlive the rows.
struct slot_change {
    const stats_file *file;
    std::string snapshot;
    stats_snap before, after;
    int64_t bytes() const { return change(after.bytes, before.bytes); }
    int64_t blocks() const { return change(after.blocks, before.blocks); }
    const char *status() const { return !before.present ? "new" : !after.present ? "gone" : "changed"; }
};

// Each file matched by its process, FRU, slot and pid; each of its snapshot
// slots compared by the figures it holds and the sites that hold them.
std::vector<slot_change> match_stats(const std::vector<stats_file> &b, const std::vector<stats_file> &a) {
    // Each entry has the file from the before reading first and the one from the after reading
    // second; one of the two is null if only one reading has it. If a reading gives the same key
    // twice, the later file takes the place of the earlier.
    std::map<std::string, std::pair<const stats_file *, const stats_file *>> files;
    for (const stats_file &f : b) files[f.key()].first = &f;
    for (const stats_file &f : a) files[f.key()].second = &f;
    std::vector<slot_change> out;
    for (const auto &[key, pair] : files) {
        // Each name once, in the order the files give them (a file's names
        // are distinct: they are one object's keys).
        std::vector<slot_change> slots;
        // Maps a snapshot's name to its index in slots. An index stays right while slots grows,
        // where a pointer to an element might not.
        std::map<std::string, size_t> where;
        const stats_file *shown = pair.second ? pair.second : pair.first;
        for (const stats_file *f : {pair.first, pair.second})
            if (f)
                for (const auto &[name, snap] : f->snaps) {
                    // The emplace does nothing if the name is known, and then gives the index
                    // stored earlier. For a new name the index is the current size, just where the
                    // push_back below puts the slot.
                    auto [it, fresh] = where.emplace(name, slots.size());
                    if (fresh) slots.push_back({shown, name, {}, {}});
                    (f == pair.first ? slots[it->second].before : slots[it->second].after) = snap;
                }
        for (const slot_change &c : slots) {
            const stats_snap &x = c.before, &y = c.after;
            // Skips a slot that is empty on both sides, or filled on both with equal figures and
            // call sites. Time is left out on purpose: a later time alone is no change. A slot
            // whose call site alone changed is kept, though its figures show no difference.
            if (x.present == y.present && (!x.present || (x.bytes == y.bytes && x.blocks == y.blocks &&
                                                          x.bytes_callsite == y.bytes_callsite &&
                                                          x.blocks_callsite == y.blocks_callsite)))
                continue;
            out.push_back(c);
        }
    }
    // Growth comes first here and losses last: +10, 0, -500, where the sites of a run report go by
    // size whatever the sign. The sort is stable, so ties stay in the order of the file keys and
    // then of the slots.
    std::stable_sort(out.begin(), out.end(), [](const slot_change &x, const slot_change &y) {
        if (x.bytes() != y.bytes()) return x.bytes() > y.bytes();
        return x.blocks() > y.blocks();
    });
    return out;
}

// A site number as kestro-stats --sites names it, if the reading did.
std::string site_text(uint64_t number, const stats_site_doc &site) {
    std::string s = hex(number);
    if (site.has_line) s += " " + site.file + ":" + std::to_string(site.line);
    if (!site.function.empty()) s += " " + site.function;
    return s;
}

void stats_table(FILE *out, const char *bp, const char *ap, const std::vector<slot_change> &v) {
    fprintf(out, "kestro: difference of two kestro-stats readings: %s -> %s; %zu snapshots changed\n",
            kestro_printable(bp).c_str(), kestro_printable(ap).c_str(), v.size());
    if (v.empty()) return;
    fprintf(out, "%12s %11s %14s %14s  %-8s %s\n", "bytes", "blocks", "bytes before", "bytes after",
            "snapshot", "process: the site holding the bytes");
    for (const slot_change &c : v) {
        const stats_file &f = *c.file;
        std::string who = f.process + " (fru " + f.fru + ", slot " + f.slot + ", pid " +
                          std::to_string(f.pid) + ")";
        std::string site;
        if (c.after.present) site = site_text(c.after.bytes_callsite, c.after.bytes_site);
        // Adds the old site when the slot is now empty, or when its bytes are held by another
        // site. If the site stayed the same it is printed once, without "was".
        if (c.before.present && (!c.after.present || c.before.bytes_callsite != c.after.bytes_callsite))
            site += std::string(site.empty() ? "" : ", ") + "was " +
                    site_text(c.before.bytes_callsite, c.before.bytes_site);
        std::string status = c.before.present && c.after.present ? "" : std::string("(") + c.status() + ") ";
        // A side that is not there shows "-", so that it does not look like a slot holding zero
        // bytes.
        fprintf(out, "%12s %11s %14s %14s  %-8s %s%s: %s\n", signed_text(c.bytes()).c_str(),
                signed_text(c.blocks()).c_str(),
                c.before.present ? std::to_string(c.before.bytes).c_str() : "-",
                c.after.present ? std::to_string(c.after.bytes).c_str() : "-", kestro_printable(c.snapshot).c_str(),
                status.c_str(), kestro_printable(who).c_str(), kestro_printable(site).c_str());
    }
}

// The call sites are written as decimal numbers here, while the table shows the same numbers in
// hex.
void snap_json(FILE *out, const char *name, const stats_snap &s) {
    if (!s.present) {
        fprintf(out, "\"%s\": null", name);
        return;
    }
    fprintf(out, "\"%s\": {\"bytes\": %" PRId64 ", \"blocks\": %" PRId64 ", \"bytes_callsite\": %" PRIu64
                 ", \"blocks_callsite\": %" PRIu64 ", \"time\": %" PRId64 "}",
            name, s.bytes, s.blocks, s.bytes_callsite, s.blocks_callsite, s.time);
}

// Both file names, then the changed slots in the order of match_stats. The top-level bytes and
// blocks of a slot are differences; its "before" and "after" hold the readings themselves.
void stats_json(FILE *out, const char *bp, const char *ap, const std::vector<slot_change> &v) {
    fprintf(out, "{\"kind\": \"kestro-stats\", \"before\": {\"file\": %s}, \"after\": {\"file\": %s},\n\"snapshots\": [\n",
            kestro_json_string(bp).c_str(), kestro_json_string(ap).c_str());
    for (size_t i = 0; i < v.size(); i++) {
        const slot_change &c = v[i];
        fprintf(out, "{\"process\": %s, \"fru\": %s, \"slot\": %s, \"pid\": %" PRId64
                     ", \"snapshot\": %s, \"status\": \"%s\", \"bytes\": %" PRId64 ", \"blocks\": %" PRId64 ", ",
                kestro_json_string(c.file->process).c_str(), kestro_json_string(c.file->fru).c_str(),
                kestro_json_string(c.file->slot).c_str(), c.file->pid, kestro_json_string(c.snapshot).c_str(),
                c.status(), c.bytes(), c.blocks());
        snap_json(out, "before", c.before);
        fputs(", ", out);
        snap_json(out, "after", c.after);
        fprintf(out, "}%s\n", i + 1 < v.size() ? "," : "");
    }
    fprintf(out, "]}\n");
}

enum kind_t { RUN, STATS };

// Reads and parses one file and tells its kind. *kind is set only on success, and *doc has to stay
// alive while values taken from its root are in use.
bool load(const char *path, json_document *doc, kind_t *kind, failure *f) {
    std::string text, why;
    if (!read_whole(path, &text, f)) return false;
    // The text is moved and not copied: near the limit a second copy would cost another 1 GiB.
    if (!doc->parse(std::move(text), &why)) return f->set(std::string(path) + ": not JSON: " + why);
    report_kind k = kind_of_report(doc->root());
    if (k == report_of_stats) *kind = STATS;
    else if (k == report_of_run) *kind = RUN;
    else return f->set(std::string(path) + ": neither a report of kestro-run --json nor a reading of "
                                           "kestro-stats --json");
    return true;
}

FILE *open_output(const char *path, failure *f) {
    // A duplicate of descriptor 1 is wrapped, so the fclose in close_output closes the copy and
    // leaves standard output itself open.
    if (!path || !strcmp(path, "-")) return fdopen(dup(1), "w");
    // Opening for writing empties an existing file at once. diff() opens its output only after
    // both inputs were read, so a refused comparison leaves an old result as it was.
    FILE *o = fopen(path, "we");
    if (!o) f->set(std::string("cannot write ") + path + ": " + strerror(errno));
    return o;
}

// Output is buffered, so a full disk may show only when fclose writes out the rest. Leaving its
// result unread could pass off a cut file as complete.
bool close_output(FILE *o, const char *what, failure *f) {
    if (fclose(o) != 0) return f->set(std::string("writing the ") + what + " failed: " + strerror(errno));
    return true;
}

// Runs in the order load, check, match, write: whatever can be refused is refused before an output
// is opened. Returns false with the reason in *f.
bool diff(const char *bp, const char *ap, const diff_options &o, failure *f) {
    json_document bd, ad;
    kind_t bk, ak;
    if (!load(bp, &bd, &bk, f) || !load(ap, &ad, &ak, f)) return false;
    if (bk != ak) return f->set("one file is a kestro-run report and the other a kestro-stats reading");
    if (bk == STATS) {
        if (o.html) return f->set("--html draws kestro-run reports, not kestro-stats readings");
        std::vector<stats_file> b, a;
        if (!load_stats(bd.root(), bp, &b, f) || !load_stats(ad.root(), ap, &a, f)) return false;
        std::vector<slot_change> v = match_stats(b, a);
        FILE *out = open_output(o.report, f);
        if (!out) return false;
        if (o.json) stats_json(out, bp, ap, v);
        else stats_table(out, bp, ap, v);
        return close_output(out, "difference", f);
    }
    run_report b, a;
    b.path = bp, a.path = ap;
    if (!load_run(bd.root(), &b, f) || !load_run(ad.root(), &a, f)) return false;
    bd = json_document(), ad = json_document();  // all that is needed is copied out
    // The depth decides where a stack is cut. The same site kept to 4 frames in one run and 8 in
    // the other would have two different keys and show up as one gone and one new.
    if (b.depth != a.depth)
        return f->set("the runs kept stacks of " + std::to_string(b.depth) + " and " + std::to_string(a.depth) +
                      " frames, which do not match site by site: run both with the same --depth");
    if (o.html && !page_built_in())
        return f->set("this kestro-run was built without --html: its page's libraries were not installed "
                      "(scripts/setup)");
    // The rows point into b and a, so both must stay alive and unchanged until the table and the
    // page are written.
    std::vector<site_change> v = match(b, a);
    FILE *out = open_output(o.report, f);
    if (!out) return false;
    if (o.json) run_json(out, b, a, v);
    else run_table(out, b, a, v);
    if (!close_output(out, "difference", f)) return false;
    if (o.html) {
        FILE *p = open_output(o.html, f);
        if (!p) return false;
        bool ok = run_page(p, b, a, v);
        // close_output is called first, so the page is closed even when run_page failed. If
        // closing gave a reason, that one stands, as set() keeps the first.
        if (!close_output(p, "page", f) || !ok) return f->set("writing the page failed");
    }
    return true;
}

}  // namespace

// Gives 0 when the comparison was made, whether or not anything differed, and 2 when it could not
// be; the reason then goes to standard error.
int run_diff(const char *before, const char *after, const diff_options &o) {
    failure f;
    if (diff(before, after, o, &f)) return 0;
    fprintf(stderr, "kestro-run: %s\n", kestro_printable(f.text).c_str());
    return 2;
}
