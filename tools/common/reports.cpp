/*
 * Turns the JSON of kestro-run and kestro-stats into plain structs. The two parse functions build
 * a json_document, check the shape of its root with kind_of_report and hand it to the matching
 * load function. A required field that is missing or of the wrong kind ends the load with a
 * message naming the site or file; an optional one goes through the opt_ helpers, which leave the
 * default in place. Values and their text are views into the document, which is gone when the
 * parse function returns, so strings are copied out. The output is filled along the way and may be
 * partly filled after a failure.
 */
#include "reports.h"

#include <stdlib.h>

#include <utility>

namespace {

// A count: a whole number from 0 to INT64_MAX.
bool count(json_value v, uint64_t *out) {
    // Read into a local first, so that *out keeps its value when v is not a count.
    uint64_t u;
    if (!v.to_uint(&u) || u > (uint64_t)INT64_MAX) return false;
    *out = u;
    return true;
}

// The optional fields: read where they are there and of their kind.
void opt_count(json_value v, uint64_t *out) {
    uint64_t u;
    if (count(v, &u)) *out = u;
}
void opt_int(json_value v, int64_t *out) {
    int64_t i;
    if (v.to_int(&i)) *out = i;
}
// The kind is checked because text() also gives a number's characters. An absent member has kind
// null and so leaves *out alone.
void opt_text(json_value v, std::string *out) {
    if (v.kind() == json_value::string) *out = v.text();
}
void opt_flag(json_value v, bool *out) {
    if (v.kind() == json_value::boolean) *out = v.flag();
}

// Counts of a struct by key, each read where it is one.
template <class T>
struct count_key {
    // A key paired with a pointer to member, so that one constant table can say which field of any
    // T a key fills.
    const char *key;
    uint64_t T::*at;
};
template <class T, size_t N>
void opt_counts(json_value v, T *t, const count_key<T> (&keys)[N]) {
    for (const count_key<T> &k : keys) opt_count(v.get(k.key), &(t->*k.at));
}

// present tells that the object was there, not that it held anything: {} sets it and leaves both
// figures at their defaults.
void opt_figures(json_value v, run_figures *f) {
    if (v.kind() != json_value::object) return;
    f->present = true;
    opt_count(v.get("bytes"), &f->bytes);
    opt_count(v.get("blocks"), &f->blocks);
}

// The keys are the sizes, in decimal, and the values their counts: {"64": 3} gives low 64 and
// count 3. An entry that does not read so is dropped and the rest are kept.
void opt_sizes(json_value v, std::vector<run_size_count> *out) {
    if (v.kind() != json_value::object) return;
    for (json_value m : v) {
        run_size_count s;
        std::string key(m.key());
        char *end;
        s.low = strtoull(key.c_str(), &end, 10);
        // strtoull stops at the first character it cannot use, so "64k" leaves end at the k and is
        // dropped. An empty key leaves end at the terminator, as a good one does, and needs its
        // own test.
        if (key.empty() || *end || !count(m, &s.count)) continue;
        out->push_back(s);
    }
}

// All fields but address must be there, though function and file may be null. On false, f may
// already hold some of them.
bool load_frame(json_value v, run_frame_doc *f) {
    json_value fn = v.get("function"), file = v.get("file"), line = v.get("line"), obj = v.get("object"),
               off = v.get("offset"), inl = v.get("inlined");
    // These tests ask whether the member exists, not what it holds: a JSON null passes, and is
    // told apart by kind further down.
    if (!fn || !file || !obj || !inl || !line || !off || inl.kind() != json_value::boolean ||
        obj.kind() != json_value::string || !line.to_uint(&f->line) || !off.to_uint(&f->offset))
        return false;
    // A null function leaves named false; any string sets it, an empty one included.
    if (fn.kind() == json_value::string) f->named = true, f->function = fn.text();
    else if (fn.kind() != json_value::null) return false;
    if (file.kind() == json_value::string) f->file = file.text();
    else if (file.kind() != json_value::null) return false;
    f->object = obj.text();
    f->inlined = inl.flag();
    opt_text(v.get("address"), &f->address);
    return true;
}

// Nothing here can fail the load. The site's frames must be loaded already, since summary_frame is
// checked against their number.
void load_site_rest(json_value s, run_site_doc *site) {
    opt_int(s.get("site"), &site->site);
    opt_count(s.get("shards"), &site->shards);
    opt_text(s.get("function"), &site->function);
    opt_text(s.get("object"), &site->object);
    opt_text(s.get("where"), &site->where);
    int64_t answer;
    // Taken only as an index into frames: with three of them, 0 to 2 are accepted, while 3 or -1
    // leaves the default.
    if (s.get("summary_frame").to_int(&answer) && answer >= 0 && (uint64_t)answer < site->frames.size())
        site->summary_frame = (int)answer;
    json_value cut = s.get("cut");
    if (cut.kind() == json_value::object) {
        site->cut = true;
        opt_text(cut.get("address"), &site->cut_address);
        opt_text(cut.get("object"), &site->cut_object);
        opt_text(cut.get("flag"), &site->cut_flag);
        opt_text(cut.get("text"), &site->cut_text);
    }
    static const count_key<run_site_doc> counts[] = {{"frees", &run_site_doc::frees},
                                                     {"calls", &run_site_doc::calls},
                                                     {"requested_bytes", &run_site_doc::requested_bytes},
                                                     {"grown_bytes", &run_site_doc::grown_bytes},
                                                     {"temporary", &run_site_doc::temporary}};
    opt_counts(s, site, counts);
    opt_sizes(s.get("sizes"), &site->sizes);
    json_value kinds = s.get("kinds");
    // The kind is checked because an array can be iterated too, and its items would come in with
    // empty names.
    if (kinds.kind() == json_value::object)
        for (json_value k : kinds) {
            run_figures f;
            opt_figures(k, &f);
            // opt_figures sets present for an object only, so a kind whose value is anything else
            // is left out.
            if (f.present) site->kinds.emplace_back(std::string(k.key()), f);
        }
    // peak_bytes decides for the whole group: without it peaks stays false, and the other peak
    // fields are not read even if they are there.
    uint64_t pb;
    if (count(s.get("peak_bytes"), &pb)) {
        site->peaks = true, site->peak_bytes = pb;
        opt_flag(s.get("peak_exact"), &site->peak_exact);
        static const count_key<run_site_doc> peaks[] = {{"peak_blocks", &run_site_doc::peak_blocks},
                                                        {"at_peak_bytes", &run_site_doc::at_peak_bytes},
                                                        {"at_peak_blocks", &run_site_doc::at_peak_blocks}};
        opt_counts(s, site, peaks);
    }
}

// Each item gives a record, with defaults for what it lacks, so the list keeps its length and
// order.
void load_host_records(json_value v, std::vector<run_host_record_doc> *out) {
    for (json_value h : v) {
        run_host_record_doc r;
        opt_text(h.get("name"), &r.name);
        static const count_key<run_host_record_doc> counts[] = {
            {"allocs", &run_host_record_doc::allocs},
            {"frees", &run_host_record_doc::frees},
            {"live", &run_host_record_doc::live},
            {"requested_bytes", &run_host_record_doc::requested_bytes},
            {"allocated_bytes", &run_host_record_doc::allocated_bytes},
            {"zero_size", &run_host_record_doc::zero_size}};
        opt_counts(h, &r, counts);
        out->push_back(std::move(r));
    }
}

// Reads the optional parts of the report, so a report that lacks them still loads, with the
// defaults of run_report_doc.
void load_report_rest(json_value doc, run_report_doc *r) {
    opt_flag(doc.get("tracked"), &r->tracked);
    opt_text(doc.get("symbols"), &r->symbols);
    json_value cpu = doc.get("cpu_seconds");
    // text() is a view into the document with no terminator of its own, so it is copied into a
    // string before strtod reads it.
    if (cpu.kind() == json_value::number) r->cpu_seconds = strtod(std::string(cpu.text()).c_str(), nullptr);
    opt_count(doc.get("temporary"), &r->temporary);
    opt_sizes(doc.get("sizes"), &r->sizes);
    json_value peak = doc.get("peak");
    opt_figures(peak, &r->peak);
    for (json_value c : peak.get("consumers")) {
        run_consumer_doc k;
        static const count_key<run_consumer_doc> counts[] = {
            {"site", &run_consumer_doc::site}, {"bytes", &run_consumer_doc::bytes}, {"blocks", &run_consumer_doc::blocks}};
        opt_counts(c, &k, counts);
        r->consumers.push_back(k);
    }
    json_value shared = doc.get("shared");
    // Present and not null: what a comparison tells of the table's room.
    if (shared && shared.kind() != json_value::null) {
        r->shared = true;
        // The keys are looked up in the shared object, but the fields lie in the report itself:
        // its "site" fills shared_site.
        static const count_key<run_report_doc> counts[] = {{"site", &run_report_doc::shared_site},
                                                           {"calls", &run_report_doc::shared_calls},
                                                           {"all_calls", &run_report_doc::all_calls},
                                                           {"sites_max", &run_report_doc::sites_max}};
        opt_counts(shared, r, counts);
        opt_text(shared.get("text"), &r->shared_text);
    }
    opt_text(doc.get("leak_kinds"), &r->leak_kinds);
    json_value sampled = doc.get("sampled");
    if (sampled.kind() == json_value::object) {
        r->sampled = true;
        opt_count(sampled.get("mean_bytes"), &r->sample_mean);
        // Each key goes with the vector it fills, so one loop body serves both lists; items that
        // are not strings are passed over.
        for (auto list : {std::make_pair("exact", &r->sampled_exact),
                          std::make_pair("estimates", &r->sampled_estimates)}) {
            json_value names = sampled.get(list.first);
            if (names.kind() != json_value::array) continue;
            for (json_value e : names)
                if (e.kind() == json_value::string) list.second->push_back(std::string(e.text()));
        }
        opt_text(sampled.get("text"), &r->sampled_text);
    }
    json_value host = doc.get("host_records");
    if (host.kind() == json_value::object) {
        // Set even when both lists are empty, which tells a report with no host records from one
        // that says nothing of them.
        r->host_known = true;
        load_host_records(host.get("types"), &r->host_types);
        load_host_records(host.get("groups"), &r->host_groups);
    }
    opt_count(doc.get("interval_ms"), &r->interval_ms);
    for (json_value sample : doc.get("timeline")) {
        std::vector<uint64_t> row;
        for (json_value x : sample) {
            // A cell that is not a count is stored as 0 rather than skipped, so that later columns
            // keep their places: [5, null, 7] becomes 5, 0, 7.
            uint64_t n = 0;
            opt_count(x, &n);
            row.push_back(n);
        }
        r->timeline.push_back(std::move(row));
    }
    for (json_value e : doc.get("entry_points")) {
        run_entry_doc p;
        opt_text(e.get("name"), &p.name);
        static const count_key<run_entry_doc> counts[] = {{"live_blocks", &run_entry_doc::live_blocks},
                                                          {"live_bytes", &run_entry_doc::live_bytes},
                                                          {"allocs", &run_entry_doc::allocs},
                                                          {"frees", &run_entry_doc::frees},
                                                          {"calls", &run_entry_doc::calls},
                                                          {"requested_bytes", &run_entry_doc::requested_bytes},
                                                          {"grown_bytes", &run_entry_doc::grown_bytes}};
        opt_counts(e, &p, counts);
        r->entry_points.push_back(std::move(p));
    }
}

void load_stats_site(json_value v, stats_site_doc *s) {
    json_value file = v.get("file"), line = v.get("line"), fn = v.get("function");
    // The file is kept only together with a line: a file without a usable line leaves has_line
    // false and file as it was.
    if (file.kind() == json_value::string && line.to_uint(&s->line)) s->has_line = true, s->file = file.text();
    opt_text(fn, &s->function);
}

// Returns false so that a caller can set the reason and leave in one statement.
bool fail(std::string *why, const std::string &what) {
    *why = what;
    return false;
}

}  // namespace

// Searches in report order and gives the first match, or null. The pointer is into kinds, and
// holds only until that vector is changed or destroyed.
const run_figures *run_site_doc::kind(const std::string &name) const {
    for (const auto &[k, f] : kinds)
        if (k == name) return &f;
    return nullptr;
}

// Judges by shape alone: any array, even an empty one, is taken for stats, and any object with a
// sites member for a run. The load functions check the contents.
report_kind kind_of_report(json_value root) {
    if (root.kind() == json_value::array) return report_of_stats;
    if (root.kind() == json_value::object && root.get("sites")) return report_of_run;
    return report_neither;
}

// Sites are appended to r as they pass, so r should come in fresh; after a failure it keeps the
// sites before the bad one.
bool load_run_report(json_value doc, run_report_doc *r, std::string *why) {
    json_value live = doc.get("live"), sites = doc.get("sites"), depth = doc.get("depth");
    json_value pid = doc.get("pid");
    if (!live || sites.kind() != json_value::array || !depth.to_uint(&r->depth) || !pid.to_int(&r->pid) ||
        !count(live.get("bytes"), &r->live_bytes) || !count(live.get("blocks"), &r->live_blocks))
        return fail(why, "not a report of kestro-run --json (no pid, depth, live totals or sites)");
    size_t i = 0;
    for (json_value s : sites) {
        // Numbered from 1, so the first site is "site 1: " in a message.
        std::string which = "site " + std::to_string(++i) + ": ";
        run_site_doc site;
        json_value entry = s.get("entry"), frames = s.get("frames");
        if (entry.kind() != json_value::string || frames.kind() != json_value::array)
            return fail(why, which + "no entry or frames");
        if (!count(s.get("live_bytes"), &site.live_bytes) || !count(s.get("live_blocks"), &site.live_blocks) ||
            !count(s.get("allocs"), &site.allocs))
            return fail(why, which + "live_bytes, live_blocks or allocs is not a count");
        site.entry = entry.text();
        for (json_value fr : frames) {
            // The frame is loaded in place. If it fails, the half-read site goes with it, as site
            // is pushed only once it is complete.
            site.frames.emplace_back();
            if (!load_frame(fr, &site.frames.back()))
                return fail(why, which + "a frame without function, file, line, object, offset or inlined");
        }
        load_site_rest(s, &site);
        r->sites.push_back(std::move(site));
    }
    load_report_rest(doc, r);
    return true;
}

// Expects an array, which parse_stats_reading has checked; an empty one succeeds and adds no
// files.
bool load_stats_reading(json_value doc, std::vector<stats_file_doc> *files, std::string *why) {
    size_t i = 0;
    for (json_value v : doc) {
        std::string which = "file " + std::to_string(++i) + ": ";
        stats_file_doc sf;
        json_value process = v.get("process"), fru = v.get("fru"), slot = v.get("slot"), pid = v.get("pid"),
                   snaps = v.get("snapshots");
        if (process.kind() != json_value::string || fru.kind() != json_value::string ||
            slot.kind() != json_value::string || !pid.to_int(&sf.pid) || snaps.kind() != json_value::object)
            return fail(why, which + "not a reading of kestro-stats --json (no process, fru, slot, pid "
                                     "or snapshots)");
        sf.process = process.text(), sf.fru = fru.text(), sf.slot = slot.text();
        opt_text(v.get("file"), &sf.file);
        opt_text(v.get("key"), &sf.key);
        opt_text(v.get("alive"), &sf.alive);
        for (json_value s : snaps) {
            stats_snapshot_doc ss;
            ss.name = s.key();
            // A null snapshot is still listed by name, with present false; one that is not null
            // must have all the figures below.
            if (s.kind() != json_value::null) {
                json_value bc = s.get("bytes_callsite"), kc = s.get("blocks_callsite");
                json_value blocks = s.get("blocks"), time = s.get("time");
                // Only bytes must be a count: blocks and time may be negative, and the callsites
                // may use all 64 bits.
                if (!count(s.get("bytes"), &ss.bytes) || !blocks.to_int(&ss.blocks) || !time.to_int(&ss.time) ||
                    !bc.to_uint(&ss.bytes_callsite) || !kc.to_uint(&ss.blocks_callsite))
                    return fail(why, which + "the snapshot " + ss.name + " lacks its figures");
                ss.present = true;
                // The age is optional, so has_age records whether it was read instead of failing
                // the file.
                ss.has_age = s.get("age").to_int(&ss.age);
                load_stats_site(s.get("bytes_site"), &ss.bytes_site);
                load_stats_site(s.get("blocks_site"), &ss.blocks_site);
            }
            sf.snapshots.push_back(std::move(ss));
        }
        files->push_back(std::move(sf));
    }
    return true;
}

bool parse_run_report(std::string text, run_report_doc *r, std::string *why) {
    json_document d;
    std::string e;
    if (!d.parse(std::move(text), &e)) return fail(why, "not JSON: " + e);
    // Checked before loading, so that JSON of another shape, such as a kestro-stats array, is
    // refused with r untouched.
    if (kind_of_report(d.root()) != report_of_run)
        return fail(why, "not a report of kestro-run --json (no pid, depth, live totals or sites)");
    return load_run_report(d.root(), r, why);
}

bool parse_stats_reading(std::string text, std::vector<stats_file_doc> *files, std::string *why) {
    json_document d;
    std::string e;
    if (!d.parse(std::move(text), &e)) return fail(why, "not JSON: " + e);
    if (kind_of_report(d.root()) != report_of_stats)
        return fail(why, "not a reading of kestro-stats --json (not an array of files)");
    return load_stats_reading(d.root(), files, why);
}
