// The report in its three forms: a table for people, JSON for programs (and
// the page built from it), collapsed stacks for flame-graph tools.
#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "escape.h"
#include "name/frames.h"
#include "recorder/site_table.h"
#include "report/render.h"

namespace {

// Renders one process's dump, its addresses already resolved in a symbol map, as a table, as JSON
// or as collapsed stacks on a stdio stream. Each of the three writers first builds this view,
// which borrows the dump and the map and sorts pointers into d.sites, so both must outlive it and
// the sites must not move meanwhile. Summaries, peaks and entry point totals are computed from the
// same dump by helpers that return fresh lists or strings. In a sampled run the site figures are
// estimates, so the table and the JSON label them and take exact figures from the process-wide
// fields.
struct view {
    const process_dump &d;
    const symbol_map &syms;
    std::vector<const site_info *> order;  // by live bytes
    view(const process_dump &dump, const symbol_map &s) : d(dump), syms(s) {
        for (const site_info &x : d.sites) order.push_back(&x);
        // The site index is the last tie-break, so sites with equal figures come out in the same
        // order on each run although std::sort is not stable.
        std::sort(order.begin(), order.end(), [](const site_info *a, const site_info *b) {
            if (a->live_bytes != b->live_bytes) return a->live_bytes > b->live_bytes;
            if (a->allocs != b->allocs) return a->allocs > b->allocs;
            return a->index < b->index;
        });
    }
    // Returns the frames at one address, functions inlined there first and the one that holds them
    // last. An address without an entry gives the shared static empty vector, so the returned
    // reference stays valid and callers can loop over it without a test.
    const std::vector<frame_info> &chain(uintptr_t a) const {
        static const std::vector<frame_info> none;
        auto it = syms.find(a);
        return it == syms.end() ? none : it->second;
    }
    // The frame a site is known by: its first address's own function.
    frame_info head(const site_info &s) const {
        frame_info f;
        if (s.frames.empty()) return f;
        const std::vector<frame_info> &c = chain(s.frames[0]);
        if (c.empty()) return f;
        // The last frame of the chain is the function the others were inlined into, so a call made
        // from inlined code is still headed by the enclosing function.
        return c.back();
    }
};

// A stack the walk cut short: the object with no unwind tables where it
// stopped, and the flag that gives them.
std::string cut_object(const view &v, const site_info &s) {
    // The cut address is resolved like a frame's. "?" stands both for an address with no entry and
    // for one whose entry names no object.
    const std::vector<frame_info> &c = v.chain(s.cut);
    return c.empty() || c.back().object.empty() ? "?" : c.back().object;
}
// Meant for sites whose cut is not zero, which both callers test first. The table and the JSON
// share this sentence.
std::string cut_text(const view &v, const site_info &s) {
    return "stack cut: " + cut_object(v, s) + " has no unwind tables here; build it with " +
           s.cut_flag + " for the whole stack";
}

// A negative entry marks the row shared by the sites that did not fit in the table, the same test
// other_row() makes. Other values index preload_entry_names directly.
const char *entry_name(const site_info &s) { return s.entry < 0 ? "(other)" : preload_entry_names[s.entry]; }

// "function+0xoff (object)" or "object+0xoff", then " at file:line".
std::string where(const frame_info &f) {
    // The longest text is "+0x", 16 hex digits and the terminator on a 64-bit target, 20 bytes in
    // all, so 32 leave room.
    char off[32];
    snprintf(off, sizeof off, "+0x%" PRIxPTR, f.offset);
    std::string s;
    // An unnamed frame still has its object to show, as in "libx.so+0x1f"; only a frame with
    // neither name nor object falls back to "(other)".
    if (f.object.empty() && !f.named) return "(other)";
    if (f.named)
        s = f.function + (f.inlined ? std::string() : off) + " (" + f.object + ")";
    else
        s = f.object + off;
    // The line number means something only with a file, so the two are printed together or not at
    // all.
    if (!f.file.empty()) s += " at " + f.file + ":" + std::to_string(f.line);
    return s;
}

// The peak a site is shown with: exact when one shard held it, else the
// shards' peaks added (each reached at its own time), at most the process's.
uint64_t site_peak_bytes(const process_dump &d, const site_info &s) {
    // Shards that peaked at 600 and 700 bytes add up to 1300, but if the process never held more
    // than 1000 the site is shown with 1000. The last step raises the result to the live bytes,
    // since a peak below what is still held would contradict the row it stands in.
    uint64_t p = s.peak_bytes;
    if (s.shards > 1 && p > d.peak_bytes) p = d.peak_bytes;
    return p < s.live_bytes ? s.live_bytes : p;
}
// Same steps as for bytes, but limited by the process's own peak of blocks, which is a separate
// figure from its peak of bytes.
uint64_t site_peak_blocks(const process_dump &d, const site_info &s) {
    uint64_t p = s.peak_blocks;
    if (s.shards > 1 && p > d.peak_blocks) p = d.peak_blocks;
    return p < s.live_blocks() ? s.live_blocks() : p;
}

// Declared here because sampled_text() uses it ahead of its definition.
std::string short_size(uint64_t n);

// One row of the entry point table. The name must stay the first member: entries() makes a row
// from the name alone and relies on the counters starting at zero.
struct entry_sum {
    std::string name;
    uint64_t allocs = 0, frees = 0, live_bytes = 0, requested = 0, grown = 0, calls = 0;
};

// Adds up the sites by entry point name, with the shared row under its own name "(other)". The
// list is searched from the start for each site, which suits a handful of names.
std::vector<entry_sum> entries(const process_dump &d) {
    std::vector<entry_sum> v;
    for (const site_info &s : d.sites) {
        const char *n = entry_name(s);
        auto it = std::find_if(v.begin(), v.end(), [&](const entry_sum &e) { return e.name == n; });
        // push_back may move the vector's storage, so the iterator is taken again from the end
        // before the sums use it.
        if (it == v.end()) v.push_back({n}), it = v.end() - 1;
        it->allocs += s.allocs, it->frees += s.frees, it->live_bytes += s.live_bytes;
        it->requested += s.requested, it->grown += s.grown, it->calls += s.calls();
    }
    // Sampled: the calls are the exact count of every call, sampled or not.
    if (d.sampled()) {
        // The counts added up from the sites are dropped and replaced by the per-entry-point
        // counters. A row that matches no entry point name, such as "(other)", is left with 0
        // calls.
        for (entry_sum &e : v) e.calls = 0;
        for (unsigned k = 0; k < pe_count; k++) {
            if (!d.entry_calls[k]) continue;
            auto it = std::find_if(v.begin(), v.end(), [&](const entry_sum &e) { return e.name == preload_entry_names[k]; });
            // An entry point that was called but had no allocation sampled has no row yet. It gets
            // one here with its calls and zeros elsewhere, so that its calls are not lost from the
            // report.
            if (it == v.end()) v.push_back({preload_entry_names[k]}), it = v.end() - 1;
            it->calls = d.entry_calls[k];
        }
    }
    // Names are unique after the grouping above, so breaking ties by name gives one fixed order.
    std::sort(v.begin(), v.end(), [](const entry_sum &a, const entry_sum &b) {
        return a.live_bytes != b.live_bytes ? a.live_bytes > b.live_bytes : a.name < b.name;
    });
    return v;
}

// Reads the counters kept per entry point, whereas all_calls() adds up the calls of the site rows.
uint64_t exact_calls(const process_dump &d) {
    uint64_t n = 0;
    for (uint64_t c : d.entry_calls) n += c;
    return n;
}

// What a sampled run's figures are: its mean, what is exact and what is not.
std::string sampled_text(const process_dump &d) {
    // The table and the JSON's "text" both carry this sentence. A mean of 524288 reads "about
    // every 512K bytes", through short_size().
    return "sampled: one allocation accounted in about every " + short_size(d.sample_mean) +
           " bytes allocated; figures marked ~ are estimates from the sampled allocations (temporary and "
           "sizes count those alone); the process's live bytes (usable sizes) and blocks, its calls and "
           "releases are exact, its peak within " + short_size(sample_peak_slack_bytes) + " bytes and " +
           std::to_string(sample_peak_slack_blocks) + " blocks a thread";
}

// The up to n sites that held the most when the process's live bytes peaked, largest first. Sites
// that held nothing then are left out, so the list can be shorter than n or empty; its pointers
// lead into d.sites.
std::vector<const site_info *> consumers(const process_dump &d, size_t n) {
    std::vector<const site_info *> v;
    for (const site_info &s : d.sites)
        if (s.at_peak_bytes) v.push_back(&s);
    std::sort(v.begin(), v.end(), [](const site_info *a, const site_info *b) {
        return a->at_peak_bytes != b->at_peak_bytes ? a->at_peak_bytes > b->at_peak_bytes
                                                    : a->index < b->index;
    });
    // Only ever shortens: resizing a list with fewer than n sites would pad it with null pointers,
    // which the callers dereference.
    if (v.size() > n) v.resize(n);
    return v;
}

// The n sites that made the most temporaries, most first.
std::vector<const site_info *> temporary_makers(const process_dump &d, size_t n) {
    std::vector<const site_info *> v;
    for (const site_info &s : d.sites)
        if (s.temporary) v.push_back(&s);
    // With equal temporaries, the site with more allocations goes first, then the lower index.
    std::sort(v.begin(), v.end(), [](const site_info *a, const site_info *b) {
        if (a->temporary != b->temporary) return a->temporary > b->temporary;
        if (a->allocs != b->allocs) return a->allocs > b->allocs;
        return a->index < b->index;
    });
    if (v.size() > n) v.resize(n);
    return v;
}

// The smallest size a bucket counts.
uint64_t bucket_low(unsigned b) { return b ? (uint64_t)1 << (b - 1) : 0; }

// Shortens only exact multiples of 1024, so no digit is lost: 2048 gives "2K" and 1048576 gives
// "1M", while 1536 stays "1536" because its low ten bits are not zero.
std::string short_size(uint64_t n) {
    static const char units[] = "KMGTPE";
    // -1 means no unit yet. Each division by 1024 moves to the next letter, and the loop's limit
    // of 5 keeps the index on "E", the last one.
    int u = -1;
    while (n >= 1024 && !(n & 1023) && u < 5) n >>= 10, u++;
    return std::to_string(n) + (u < 0 ? "" : std::string(1, units[u]));
}

// A bucket as a half-open range: "[32,64)", "[1K,2K)"; size 0 is "[0]".
std::string bucket_text(unsigned b) {
    if (!b) return "[0]";
    // A bucket ends where the next begins, at twice its low end: bucket 6 starts at 1 << 5 = 32
    // and ends before 64. The last bucket's end is written out, because 16E is 2 to the 64th, one
    // more than a uint64_t can hold.
    std::string hi = b == size_buckets - 1 ? "16E" : short_size(bucket_low(b) << 1);
    return "[" + short_size(bucket_low(b)) + "," + hi + ")";
}

// The commonest buckets, most first (the smaller size first on a tie), with
// their shares of the allocations.
std::string sizes_text(const size_histogram &h, unsigned most) {
    uint64_t all = 0;
    std::vector<unsigned> b;
    for (unsigned i = 0; i < size_buckets; i++)
        if (h[i]) all += h[i], b.push_back(i);
    // Without allocations there are no shares to give, and the division by the total further down
    // would be by zero.
    if (!all) return "-";
    // The buckets were collected by rising size, and the stable sort keeps that order among equal
    // counts, which is what puts the smaller size first.
    std::stable_sort(b.begin(), b.end(), [&](unsigned x, unsigned y) { return h[x] > h[y]; });
    // Shares are of all allocations, not of the buckets shown, and each is rounded on its own.
    // Counts of 5, 2 and 1 give 63%, 25% and 13%, which add up to 101.
    std::string s;
    for (unsigned i = 0; i < b.size() && i < most; i++)
        s += (i ? ", " : "") + bucket_text(b[i]) + " " +
             std::to_string((unsigned)(100 * (double)h[b[i]] / (double)all + 0.5)) + "%";
    return s;
}

// Writes an object that maps each used bucket's smallest size to its count, such as {"0": 2, "32":
// 3} for buckets 0 and 6. Unused buckets are left out, and a histogram without counts gives {}.
std::string sizes_json(const size_histogram &h) {
    std::string s = "{";
    // A string longer than the opening brace already has an entry, so the next one needs a comma.
    // The index cannot tell, since empty buckets are skipped.
    for (unsigned i = 0; i < size_buckets; i++)
        if (h[i])
            s += (s.size() > 1 ? ", \"" : "\"") + std::to_string(bucket_low(i)) + "\": " +
                 std::to_string(h[i]);
    return s + "}";
}

// Both results are cleared before the sums, so callers may pass variables they have not set.
void process_sizes(const process_dump &d, size_histogram *h, uint64_t *temporary) {
    *h = {}, *temporary = 0;
    for (const site_info &s : d.sites) {
        for (unsigned i = 0; i < size_buckets; i++) (*h)[i] += s.sizes[i];
        *temporary += s.temporary;
    }
}

// The shared row counts too, which makes this the whole that other_text() takes its percentage of.
uint64_t all_calls(const process_dump &d) {
    uint64_t n = 0;
    for (const site_info &s : d.sites) n += s.calls();
    return n;
}

// Expects the row found by other_row(). With 50 of 200 calls in it the text ends in "(25.0%)"; a
// dump without calls gives 0.0 instead of dividing by zero.
std::string other_text(const process_dump &d, const site_info &s) {
    uint64_t all = all_calls(d);
    char b[320];
    snprintf(b, sizeof b,
             "the site table was full at %u sites: the sites beyond share the row \"(other)\", "
             "%" PRIu64 " of %" PRIu64 " calls (%.1f%%)",
             d.table_room, s.calls(), all, all ? 100.0 * (double)s.calls() / (double)all : 0.0);
    return b;
}

// Up to n sites in order, each with what it holds and the frame that
// answers for it.
void write_summary(FILE *out, const view &v, const std::vector<const site_info *> &sites, size_t n,
                   uint64_t (*bytes)(const site_info &), uint64_t (*blocks)(const site_info &)) {
    // The two function pointers choose what fills the columns, so one layout serves live figures,
    // figures at the peak and temporaries. They take lambdas only as long as these capture
    // nothing.
    for (size_t i = 0; i < sites.size() && i < n; i++) {
        std::vector<const frame_info *> fr = site_frames(*sites[i], v.syms);
        fprintf(out, "%12" PRIu64 " %11" PRIu64 "  %s\n", bytes(*sites[i]), blocks(*sites[i]),
                kestro_printable(summary_text(fr, answer_frame(fr))).c_str());
    }
}

// "lost 48 bytes in 1 block, reachable 100 bytes in 2 blocks": the kinds
// that hold blocks.
std::string kinds_text(const uint64_t *bytes, const uint64_t *blocks) {
    // Both arrays must have lk_count elements. A kind counts as present by its blocks, not its
    // bytes, so blocks of size zero are still listed; without any blocks the text is empty, which
    // the callers test for.
    std::string t;
    for (unsigned k = 0; k < lk_count; k++)
        if (blocks[k])
            t += std::string(t.empty() ? "" : ", ") + leak_kind_names[k] + " " +
                 std::to_string(bytes[k]) + " bytes in " + std::to_string(blocks[k]) +
                 (blocks[k] == 1 ? " block" : " blocks");
    return t;
}

// With --leak-kinds: the process's live blocks by kind, and each site's.
void write_kinds(FILE *out, const view &v, const std::vector<const site_info *> &held) {
    // Nothing is printed when kinds were not asked for, while an unknown result gets a line of its
    // own, so that silence is not taken for a clean exit.
    if (v.d.kinds == kinds_off) return;
    if (v.d.kinds == kinds_unknown) {
        fprintf(out, "kestro: leak kinds unknown: the program ended without its exit handlers\n");
        return;
    }
    // The totals come from the held sites alone, so the caller must pass the whole list and not
    // just the few it summarizes. Unscanned blocks are added up apart because they are not one of
    // the lk_count kinds.
    uint64_t bytes[lk_count] = {}, blocks[lk_count] = {}, unscanned_bytes = 0, unscanned_blocks = 0;
    for (const site_info *s : held) {
        for (unsigned k = 0; k < lk_count; k++) bytes[k] += s->kind_bytes[k], blocks[k] += s->kind_blocks[k];
        unscanned_bytes += s->unscanned_bytes(), unscanned_blocks += s->unscanned_blocks();
    }
    std::string all = kinds_text(bytes, blocks);
    if (unscanned_blocks)
        all += (all.empty() ? "" : ", ") + std::string("unscanned ") + std::to_string(unscanned_bytes) +
               " bytes in " + std::to_string(unscanned_blocks) + (unscanned_blocks == 1 ? " block" : " blocks") +
               " (made before the start)";
    fprintf(out, "kestro: leak kinds at exit: %s\n", all.empty() ? "no live blocks" : all.c_str());
    // Each held site gets a line here, unlike the summaries that stop at five. The 40 columns are
    // a minimum: a longer list of kinds pushes the frame's name to the right and is not cut.
    for (const site_info *s : held) {
        std::vector<const frame_info *> fr = site_frames(*s, v.syms);
        std::string t = kinds_text(s->kind_bytes, s->kind_blocks);
        if (s->unscanned_blocks())
            t += (t.empty() ? "" : ", ") + std::string("unscanned ") + std::to_string(s->unscanned_bytes()) +
                 " bytes in " + std::to_string(s->unscanned_blocks()) +
                 (s->unscanned_blocks() == 1 ? " block" : " blocks");
        fprintf(out, "kestro:   %-40s  %s\n", t.c_str(),
                kestro_printable(summary_text(fr, answer_frame(fr))).c_str());
    }
}

}  // namespace

std::string frame_text(const frame_info &f, bool brief) {
    // The name is shortened on a copy, so the symbol map keeps the full one for the other outputs.
    // An unnamed frame has no function to shorten and goes to where() as it is.
    if (!brief || !f.named) return where(f);
    frame_info g = f;
    g.function = short_name(f.function);
    return where(g);
}

// Null when no site has a negative entry, which callers take to mean that no sites had to share a
// row. The pointer leads into d.sites.
const site_info *other_row(const process_dump &d) {
    for (const site_info &s : d.sites)
        if (s.entry < 0) return &s;
    return nullptr;
}

// The program's own records (a host built with libkestro.so), as its
// totals report prints them: a table of types, then one of groups.
void write_host_records(FILE *out, const process_dump &d) {
    if (!d.host_known) {
        fprintf(out, "kestro: the program's own records (libkestro.so's types and groups) unknown: "
                     "the program ended without its exit handlers\n");
        return;
    }
    // Known but empty prints nothing at all, in contrast to unknown records, which are reported
    // above.
    if (d.host_records.empty()) return;
    fprintf(out, "kestro: the program's own records at exit (libkestro.so's types and groups):\n");
    for (host_record_kind k : {hr_type, hr_group}) {
        const char *title = k == hr_type ? "type" : "group";
        int width = (int)strlen(title);
        // The column is as wide as the longest name or the title. Names are measured in their
        // printable form, since escaping can change the length and that form is what the rows
        // print.
        bool any = false;
        for (const host_record &r : d.host_records)
            if (r.kind == k) any = true, width = std::max(width, (int)kestro_printable(r.name).size());
        // A kind without records gets no heading either, so a program with types but no groups
        // shows a single table.
        if (!any) continue;
        fprintf(out, "%-*s %10s %10s %10s %14s %14s %10s\n", width, title, "allocs", "frees", "live",
                "requested", "allocated", "zero");
        for (const host_record &r : d.host_records)
            if (r.kind == k)
                fprintf(out, "%-*s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %14" PRIu64 " %14" PRIu64
                             " %10" PRIu64 "\n",
                        width, kestro_printable(r.name).c_str(), r.allocs, r.frees, r.allocs - r.frees, r.requested,
                        r.allocated, r.zero);
    }
}

void write_other_notice(FILE *err, const process_dump &d) {
    // Puts on stderr the sentence that the table and the JSON also carry, and prints nothing when
    // no row is shared.
    if (const site_info *s = other_row(d)) fprintf(err, "kestro-run: %s\n", other_text(d, *s).c_str());
}

// The pprof writer puts this note in its profile's comments, so it has to make sense away from the
// table.
std::string sample_note(uint64_t mean) {
    return "estimates from a sample of one block per " + short_size(mean) + " bytes on average";
}

// Goes from the process's totals through summaries of at most five sites to the full table of
// sites, then to the entry points and the host's own records.
void write_table(FILE *out, const process_dump &d, const symbol_map &syms) {
    view v(d, syms);
    fprintf(out,
            "kestro: heap by call site at exit of pid %d: %zu call sites, %" PRIu64
            " live blocks, %" PRIu64 " live bytes\n",
            d.pid, d.sites.size(), d.live_blocks, d.live_bytes);
    if (const site_info *s = other_row(d)) fprintf(out, "kestro: %s\n", other_text(d, *s).c_str());
    if (d.sampled()) {
        fprintf(out, "kestro: %s\n", sampled_text(d).c_str());
        fprintf(out,
                "kestro: %" PRIu64 " calls, %" PRIu64 " releases, %" PRIu64 " bytes requested; peak %" PRIu64
                " live bytes, %" PRIu64 " live blocks\n",
                exact_calls(d), d.releases, d.requested, d.peak_bytes, d.peak_blocks);
        if (d.tallies_lost)
            fprintf(out, "kestro: %u threads found no room for their figures, which these leave out\n",
                    d.tallies_lost);
    }
    {
        size_histogram h;
        uint64_t temporary;
        process_sizes(d, &h, &temporary);
        fprintf(out, "kestro: %" PRIu64 " temporary allocations; sizes requested: %s\n", temporary,
                sizes_text(h, 4).c_str());
    }
    if (d.peaks) {
        fprintf(out, "kestro: peak %" PRIu64 " live bytes, %" PRIu64 " live blocks", d.peak_bytes,
                d.peak_blocks);
        std::vector<const site_info *> top = consumers(d, 5);
        // When no site held bytes at the peak the line ends here without an introduction, and
        // write_summary() prints nothing for the empty list.
        fprintf(out, "%s\n", top.empty() ? "" : "; held at the peak bytes by:");
        write_summary(out, v, top, 5, [](const site_info &s) { return s.at_peak_bytes; },
                      [](const site_info &s) { return s.at_peak_blocks; });
    }
    // Filled in the view's order, so the first five are those with the most live bytes. Live
    // blocks decide who is in, so a site whose live blocks are all of size zero still counts as
    // held.
    std::vector<const site_info *> held;
    for (const site_info *s : v.order)
        if (s->live_blocks()) held.push_back(s);
    if (!held.empty()) {
        fprintf(out, "kestro: held at exit by%s:\n", d.sampled() ? " (estimates)" : "");
        write_summary(out, v, held, 5, [](const site_info &s) { return s.live_bytes; },
                      [](const site_info &s) { return s.live_blocks(); });
    }
    write_kinds(out, v, held);
    std::vector<const site_info *> temps = temporary_makers(d, 5);
    if (!temps.empty()) {
        fprintf(out, "kestro: most temporary allocations (of the site's allocations) made by:\n");
        // The two columns are counts here, temporaries and then all allocations of the site, not
        // bytes and blocks as in the summaries above.
        write_summary(out, v, temps, 5, [](const site_info &s) { return s.temporary; },
                      [](const site_info &s) { return s.allocs; });
    }
    // A "~" goes before the headings whose figures are estimates. "temporary" and "sizes" go
    // without it because they count the sampled allocations alone.
    bool est = d.sampled();
    fprintf(out, "%12s %11s %11s %11s %14s %11s %14s %12s  %s\n", est ? "~live bytes" : "live bytes",
            est ? "~live blocks" : "live blocks", est ? "~allocs" : "allocs", est ? "~frees" : "frees",
            est ? "~requested" : "requested", "temporary", "sizes", d.peaks ? "peak bytes" : "peak",
            "call site");
    for (const site_info *s : v.order) {
        // Room for the 20 digits of the largest uint64_t; the dash stays when peaks were not
        // tracked.
        char peak[24] = "-";
        if (d.peaks) snprintf(peak, sizeof peak, "%" PRIu64, site_peak_bytes(d, *s));
        std::string sizes = sizes_text(s->sizes, 1);
        bool first = true;
        for (uintptr_t a : s->frames) {
            bool after_inlined = false;  // the frame before, at this address, was inlined into this one
            for (const frame_info &f : v.chain(a)) {
                // The figures stand only beside the first frame. If g was inlined into f and f was
                // called by main, the lines read g, "inlined by" f, "by" main. The widths 95 and
                // 10 add up to 105, where the call site column begins, so they must change
                // together with the columns.
                if (first)
                    fprintf(out, "%12" PRIu64 " %11" PRIu64 " %11" PRIu64 " %11" PRIu64
                                 " %14" PRIu64 " %11" PRIu64 " %14s %12s  %s\n",
                            s->live_bytes, s->live_blocks(), s->allocs, s->frees, s->requested,
                            s->temporary, sizes.c_str(), peak, kestro_printable(frame_text(f, true)).c_str());
                else
                    fprintf(out, "%95s%10s %s\n", "", after_inlined ? "inlined by" : "by",
                            kestro_printable(frame_text(f, true)).c_str());
                first = false;
                after_inlined = f.inlined;
            }
        }
        // Still first means that no frame was printed, because the site has none or none of its
        // addresses resolved. The row is printed all the same, so its figures do not vanish from
        // the table.
        if (first)
            fprintf(out, "%12" PRIu64 " %11" PRIu64 " %11" PRIu64 " %11" PRIu64 " %14" PRIu64
                         " %11" PRIu64 " %14s %12s  (other)\n",
                    s->live_bytes, s->live_blocks(), s->allocs, s->frees, s->requested,
                    s->temporary, sizes.c_str(), peak);
        if (s->cut) fprintf(out, "%95s%10s %s\n", "", "", kestro_printable(cut_text(v, *s)).c_str());
    }
    fprintf(out, "\n%12s %11s %11s %11s %14s %11s  %s\n", est ? "~live bytes" : "live bytes",
            est ? "~live blocks" : "live blocks", est ? "~allocs" : "allocs", est ? "~frees" : "frees",
            est ? "~requested" : "requested", "calls", "entry point");
    for (const entry_sum &e : entries(d))
        fprintf(out, "%12" PRIu64 " %11" PRIu64 " %11" PRIu64 " %11" PRIu64 " %14" PRIu64
                     " %11" PRIu64 "  %s\n",
                e.live_bytes, e.allocs - e.frees, e.allocs, e.frees, e.requested, e.calls,
                e.name.c_str());
    // Repeats the conditions under which write_host_records() prints something, so that no stray
    // blank line ends the report. The two have to be kept in step.
    if (!d.host_known || !d.host_records.empty()) fprintf(out, "\n");
    write_host_records(out, d);
}

// The text in how is passed on as the "symbols" value. Sections that do not apply are mostly
// written as null and not left out, so a reader can rely on their keys; a site's "sampled_allocs",
// "peak_exact" and at-peak fields appear only when they apply.
void write_json(FILE *out, const process_dump &d, const symbol_map &syms, const char *how) {
    view v(d, syms);
    fprintf(out, "{\"pid\": %d, \"tracked\": %s, \"depth\": %u, \"symbols\": %s, \"cpu_seconds\": %.3f,\n",
            d.pid, d.peaks ? "true" : "false", d.depth, kestro_json_string(how).c_str(), d.cpu_seconds);
    fprintf(out, "\"live\": {\"bytes\": %" PRIu64 ", \"blocks\": %" PRIu64 "},\n", d.live_bytes,
            d.live_blocks);
    // A sampled run's: its mean and exact figures; the sites' and the entry
    // points' live and allocation figures are then estimates, their calls exact.
    if (d.sampled()) {
        fprintf(out, "\"sampled\": {\"mean_bytes\": %" PRIu64 ", \"calls\": {", d.sample_mean);
        // The separator starts empty and becomes a comma after the first item. The loop index
        // would not do, since entry points without calls are skipped.
        const char *sep = "";
        for (unsigned k = 0; k < pe_count; k++)
            if (d.entry_calls[k])
                fprintf(out, "%s\"%s\": %" PRIu64, sep, preload_entry_names[k], d.entry_calls[k]), sep = ", ";
        fprintf(out,
                "}, \"releases\": %" PRIu64 ", \"requested_bytes\": %" PRIu64 ", \"peak\": {\"bytes\": %" PRIu64
                ", \"blocks\": %" PRIu64 ", \"within_bytes_a_thread\": %" PRIu64
                ", \"within_blocks_a_thread\": %" PRIu64 "}, \"threads_lost\": %u, "
                "\"exact\": [\"live\", \"sampled.calls\", \"sampled.releases\", \"sampled.requested_bytes\", "
                "\"entry_points.calls\", \"timeline\"], "
                "\"estimates\": [\"sites.live_bytes\", \"sites.live_blocks\", \"sites.allocs\", \"sites.frees\", "
                "\"sites.requested_bytes\", \"entry_points.live_bytes\", \"entry_points.live_blocks\", "
                "\"entry_points.allocs\", \"entry_points.frees\", \"entry_points.requested_bytes\"], "
                "\"text\": %s},\n",
                d.releases, d.requested, d.peak_bytes, d.peak_blocks, sample_peak_slack_bytes,
                sample_peak_slack_blocks, d.tallies_lost, kestro_json_string(sampled_text(d)).c_str());
    } else {
        fprintf(out, "\"sampled\": null,\n");
    }
    {
        size_histogram h;
        uint64_t temporary;
        process_sizes(d, &h, &temporary);
        // Keyed by the smallest size of each power-of-two bucket.
        fprintf(out, "\"temporary\": %" PRIu64 ", \"sizes\": %s,\n", temporary,
                sizes_json(h).c_str());
    }
    if (d.peaks) {
        fprintf(out, "\"peak\": {\"bytes\": %" PRIu64 ", \"blocks\": %" PRIu64 ", \"consumers\": [",
                d.peak_bytes, d.peak_blocks);
        const char *sep = "";
        // Up to 20 sites, where the table shows five. "site" is the site's index, to be matched
        // with the "site" field of the entries below and not with their position in the array.
        for (const site_info *s : consumers(d, 20)) {
            fprintf(out, "%s{\"site\": %u, \"bytes\": %" PRIu64 ", \"blocks\": %" PRIu64 "}", sep,
                    s->index, s->at_peak_bytes, s->at_peak_blocks);
            sep = ", ";
        }
        fprintf(out, "]},\n");
    } else {
        fprintf(out, "\"peak\": null,\n");
    }
    if (const site_info *s = other_row(d))
        fprintf(out,
                "\"shared\": {\"site\": %u, \"calls\": %" PRIu64 ", \"all_calls\": %" PRIu64
                ", \"sites_max\": %u, \"text\": %s},\n",
                s->index, s->calls(), all_calls(d), d.table_room, kestro_json_string(other_text(d, *s)).c_str());
    else
        fprintf(out, "\"shared\": null,\n");
    fprintf(out, "\"leak_kinds\": %s,\n", d.kinds == kinds_off       ? "null"
                                         : d.kinds == kinds_unknown ? "\"unknown\""
                                                                    : "\"known\"");
    // The program's own records: null when its end left them unwritten.
    if (d.host_known) {
        fprintf(out, "\"host_records\": {");
        // Both arrays are written even when empty, types first, and the separator starts afresh
        // for each.
        for (host_record_kind k : {hr_type, hr_group}) {
            fprintf(out, "%s\"%s\": [", k == hr_type ? "" : ", ", k == hr_type ? "types" : "groups");
            const char *sep = "";
            for (const host_record &r : d.host_records) {
                if (r.kind != k) continue;
                fprintf(out,
                        "%s{\"name\": %s, \"allocs\": %" PRIu64 ", \"frees\": %" PRIu64
                        ", \"live\": %" PRIu64 ", \"requested_bytes\": %" PRIu64
                        ", \"allocated_bytes\": %" PRIu64 ", \"zero_size\": %" PRIu64 "}",
                        sep, kestro_json_string(r.name).c_str(), r.allocs, r.frees, r.allocs - r.frees,
                        r.requested, r.allocated, r.zero);
                sep = ", ";
            }
            fprintf(out, "]");
        }
        fprintf(out, "},\n");
    } else {
        fprintf(out, "\"host_records\": null,\n");
    }
    // Each sample is an array of milliseconds, live bytes and live blocks, in that order.
    fprintf(out, "\"interval_ms\": %u,\n\"timeline\": [", d.interval_ms);
    for (size_t i = 0; i < d.samples.size(); i++)
        fprintf(out, "%s[%" PRIu64 ", %" PRIu64 ", %" PRIu64 "]", i ? ", " : "", d.samples[i].ms,
                d.samples[i].bytes, d.samples[i].blocks);
    fprintf(out, "],\n\"sites\": [\n");
    for (size_t i = 0; i < v.order.size(); i++) {
        const site_info &s = *v.order[i];
        // One site to a line, its frames first (what the docs show).
        fprintf(out, "{\"frames\": [");
        // One separator serves all addresses, because their chains are joined into a single array.
        // Frames inlined at the same address carry the same "address".
        const char *sep = "";
        for (uintptr_t a : s.frames)
            for (const frame_info &f : v.chain(a)) {
                fprintf(out,
                        "%s{\"address\": \"0x%" PRIxPTR "\", \"function\": %s, \"file\": %s, "
                        "\"line\": %u, \"object\": %s, \"offset\": %" PRIuPTR ", \"inlined\": %s}",
                        sep, a, f.named ? kestro_json_string(f.function).c_str() : "null",
                        f.file.empty() ? "null" : kestro_json_string(f.file).c_str(), f.line,
                        kestro_json_string(f.object).c_str(), f.offset, f.inlined ? "true" : "false");
                sep = ", ";
            }
        // Both branches begin by closing the frames array, so neither can be dropped or moved
        // without leaving it open.
        if (s.cut)
            fprintf(out, "], \"cut\": {\"address\": \"0x%" PRIxPTR "\", \"object\": %s, \"flag\": %s, \"text\": %s}",
                    s.cut, kestro_json_string(cut_object(v, s)).c_str(), kestro_json_string(s.cut_flag).c_str(),
                    kestro_json_string(cut_text(v, s)).c_str());
        else
            fprintf(out, "], \"cut\": null");
        // These fields describe the function at the site's first address, which need not be the
        // frame that "summary_frame" points to.
        frame_info h = v.head(s);
        fprintf(out, ", \"site\": %u, \"shards\": %u, \"entry\": %s, \"function\": %s, \"object\": %s, \"where\": %s, ",
                s.index, s.shards, kestro_json_string(entry_name(s)).c_str(),
                kestro_json_string(h.named ? h.function : "?").c_str(),
                kestro_json_string(h.object.empty() ? "?" : h.object).c_str(),
                kestro_json_string(where(h)).c_str());
        // The frame the summaries name, by its index in frames.
        int answer = answer_frame(site_frames(s, syms));
        // A negative answer means no frame was chosen. Otherwise the number fits the frames array
        // only while site_frames() lists the same frames in the same order as the loop above.
        if (answer < 0) fprintf(out, "\"summary_frame\": null, ");
        else fprintf(out, "\"summary_frame\": %d, ", answer);
        fprintf(out,
                "\"live_blocks\": %" PRIu64 ", \"live_bytes\": %" PRIu64 ", \"allocs\": %" PRIu64
                ", \"frees\": %" PRIu64 ", \"calls\": %" PRIu64 ", \"requested_bytes\": %" PRIu64
                ", \"grown_bytes\": %" PRIu64 ", \"temporary\": %" PRIu64 ", \"sizes\": %s, ",
                s.live_blocks(), s.live_bytes, s.allocs, s.frees, s.calls(), s.requested, s.grown,
                s.temporary, sizes_json(s.sizes).c_str());
        if (d.sampled()) fprintf(out, "\"sampled_allocs\": %" PRIu64 ", ", s.sampled);
        if (d.kinds == kinds_known) {
            fprintf(out, "\"kinds\": {");
            // All kinds are written, those with zero blocks too, so here the index can decide the
            // comma.
            for (unsigned k = 0; k < lk_count; k++)
                fprintf(out, "%s\"%s\": {\"bytes\": %" PRIu64 ", \"blocks\": %" PRIu64 "}", k ? ", " : "",
                        leak_kind_names[k], s.kind_bytes[k], s.kind_blocks[k]);
            fprintf(out, ", \"unscanned\": {\"bytes\": %" PRIu64 ", \"blocks\": %" PRIu64 "}}, ",
                    s.unscanned_bytes(), s.unscanned_blocks());
        } else {
            fprintf(out, "\"kinds\": null, ");
        }
        // Both branches close the site's object, so new fields have to go before this point. The
        // peak is exact for at most one shard; with more it is a sum of peaks reached at different
        // times.
        if (d.peaks)
            fprintf(out,
                    "\"peak_bytes\": %" PRIu64 ", \"peak_blocks\": %" PRIu64
                    ", \"peak_exact\": %s, \"at_peak_bytes\": %" PRIu64
                    ", \"at_peak_blocks\": %" PRIu64 "}",
                    site_peak_bytes(d, s), site_peak_blocks(d, s), s.shards <= 1 ? "true" : "false",
                    s.at_peak_bytes, s.at_peak_blocks);
        else
            fprintf(out, "\"peak_bytes\": null, \"peak_blocks\": null}");
        // JSON allows no comma after the last element.
        fprintf(out, "%s\n", i + 1 < v.order.size() ? "," : "");
    }
    fprintf(out, "],\n\"entry_points\": [\n");
    std::vector<entry_sum> es = entries(d);
    for (size_t i = 0; i < es.size(); i++) {
        const entry_sum &e = es[i];
        fprintf(out,
                "{\"name\": %s, \"live_blocks\": %" PRIu64 ", \"live_bytes\": %" PRIu64
                ", \"allocs\": %" PRIu64 ", \"frees\": %" PRIu64 ", \"calls\": %" PRIu64
                ", \"requested_bytes\": %" PRIu64 ", \"grown_bytes\": %" PRIu64 "}%s\n",
                kestro_json_string(e.name).c_str(), e.allocs - e.frees, e.live_bytes, e.allocs, e.frees,
                e.calls, e.requested, e.grown, i + 1 < es.size() ? "," : "");
    }
    fprintf(out, "]}\n");
}

void write_collapsed(FILE *out, const process_dump &d, const symbol_map &syms) {
    view v(d, syms);
    for (const site_info *s : v.order) {
        // Stacks are weighted by live bytes, so a site that holds none would only add a line of
        // weight 0.
        if (!s->live_bytes) continue;
        std::vector<std::string> names;  // innermost first
        for (uintptr_t a : s->frames)
            for (const frame_info &f : v.chain(a)) {
                std::string n;
                if (f.named) {
                    n = f.function;
                } else {
                    // An unnamed frame is shown by its object's file name without the directories:
                    // offset 0x1f in /usr/lib/libx.so becomes "libx.so+0x1f".
                    const char *slash = strrchr(f.object.c_str(), '/');
                    char off[32];
                    snprintf(off, sizeof off, "+0x%" PRIxPTR, f.offset);
                    n = std::string(slash ? slash + 1 : f.object.c_str()) + off;
                }
                // A semicolon separates frames in this format, so one inside a name would split it
                // into two frames.
                std::replace(n.begin(), n.end(), ';', ':');
                names.push_back(kestro_printable(n));
            }
        // Keeps the bytes of a site without resolved frames in the output, where they would
        // otherwise be missing from the total.
        if (names.empty()) names.push_back("(other)");
        std::string line;
        // Flame-graph tools expect the outermost caller first, so the names are joined from the
        // back: c, b, a becomes "a;b;c". The test lowers i before the body runs, which lets the
        // unsigned index reach 0 and then stop.
        for (size_t i = names.size(); i-- > 0;) line += names[i] + (i ? ";" : "");
        fprintf(out, "%s %" PRIu64 "\n", line.c_str(), s->live_bytes);
    }
}
