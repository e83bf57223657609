// Printing. Empty snapshot slots print as empty cells, null, or no sample:
// never as zeros, which a slot can really hold.
#include "output.h"

#include <inttypes.h>
#include <time.h>

#include <map>

namespace {

// Builds the text in a 64-byte buffer, and vsnprintf cuts off what does not fit, so this suits
// short numeric pieces only. Text taken from a stats file is joined as std::string instead. The
// attribute lets the compiler check the arguments against the format.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// No zero padding, so 0 prints as 0x0 and 255 as 0xff. The callsite labels of the mark series and
// of the site info series both come from here and must be spelled alike for the join to work.
std::string hex(uint64_t v) { return format("0x%" PRIx64, v); }

std::string utc_time(int64_t t) {
    struct tm tm;
    time_t tt = (time_t)t;
    char buf[32];
    // Three ways to fail, each falling back to the plain number of seconds: time_t is too narrow
    // for t, the year does not fit struct tm, or the text does not fit buf, when strftime returns
    // 0. A slot's time can be any 64-bit value, so odd ones do reach this point.
    if ((int64_t)tt != t || !gmtime_r(&tt, &tm) ||
        !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return std::to_string(t);
    return buf;
}

// 45s, 12m05s, 3h02m, 2d04h; negative when the snapshot is in the future.
std::string age(int64_t seconds) {
    // INT64_MIN has no positive counterpart, so negating it would overflow; INT64_MAX, one second
    // off, stands in for it. The recursion goes one level deep, as its argument is positive: -45
    // gives "-45s".
    if (seconds < 0) return "-" + age(seconds == INT64_MIN ? INT64_MAX : -seconds);
    if (seconds < 60) return format("%" PRId64 "s", seconds);
    // The two largest units are kept and the rest is cut, not rounded. 725 seconds are 725 / 60 =
    // 12 minutes and 725 % 60 = 5 seconds, so "12m05s"; 10979 seconds still print as "3h02m".
    if (seconds < 3600) return format("%" PRId64 "m%02" PRId64 "s", seconds / 60, seconds % 60);
    if (seconds < 86400)
        return format("%" PRId64 "h%02" PRId64 "m", seconds / 3600, seconds % 3600 / 60);
    return format("%" PRId64 "d%02" PRId64 "h", seconds / 86400, seconds % 86400 / 3600);
}

int64_t age_seconds(int64_t now, int64_t then) {
    int64_t d;
    // The builtin returns true when the exact difference does not fit. The result is then pinned
    // to the end of the range on the side where the difference lies: INT64_MIN if then is later
    // than now, else INT64_MAX.
    return __builtin_sub_overflow(now, then, &d) ? (now < then ? INT64_MIN : INT64_MAX) : d;
}

}  // namespace

namespace {

// Unknown gets a mark of its own in each of the three spellings, so that a process that could not
// be judged is not shown as ended.
const char *liveness_word(ks_liveness l) {
    return l == KS_ALIVE ? "yes" : l == KS_ENDED ? "no" : "?";
}

// Printed without quotes, as JSON literals: a consumer gets a boolean, or null when the state is
// unknown.
const char *liveness_json(ks_liveness l) {
    return l == KS_ALIVE ? "true" : l == KS_ENDED ? "false" : "null";
}

// A label value has to be text, so unknown is spelled out here. The caller puts the quotes round
// it.
const char *liveness_label(ks_liveness l) {
    return l == KS_ALIVE ? "true" : l == KS_ENDED ? "false" : "unknown";
}

// The site a number names, or null.
const ks_site *find_site(const ks_site_map *sites, uint64_t number) {
    // Snapshots hold 64-bit numbers but the map's keys have 32 bits. Without the range test the
    // cast below would wrap, and 4294967301 (2^32 + 5) would be given the name of site 5. A null
    // map counts as no match, so callers need not test for it.
    if (!sites || number > UINT32_MAX) return nullptr;
    auto it = sites->find((uint32_t)number);
    return it == sites->end() ? nullptr : &it->second;
}

// Gives null for a number that names no site. Type and group are null when the site's description
// has none, which differs from an empty name. No quotes are added round the strings here, so
// kestro_json_string has to supply them.
std::string site_json(const ks_site_map *sites, uint64_t number) {
    const ks_site *site = find_site(sites, number);
    if (!site) return "null";
    const ks_site &s = *site;
    return "{\"file\": " + kestro_json_string(s.file) + ", \"line\": " + std::to_string(s.line) +
           ", \"function\": " + kestro_json_string(s.function) + ", \"type\": " +
           (s.has_type ? kestro_json_string(s.type_name) : "null") + ", \"group\": " +
           (s.has_group ? kestro_json_string(s.group_name) : "null") + "}";
}

}  // namespace

// Works in two passes, since a column's width depends on every row: all cells are first made as
// text, heading included, then measured, padded and printed. Each file gives one row per snapshot
// slot, so five rows, empty slots included.
void ks_print_table(FILE *out, const std::vector<ks_file> &files, int64_t now,
                    const ks_site_map *sites) {
    struct column {
        const char *title;
        bool right, site;  // site: shown only when sites are named
    };
    static const column all_columns[] = {
        {"PROCESS", false, false}, {"FRU", false, false}, {"SLOT", false, false},
        {"PID", true, false}, {"ALIVE", false, false}, {"SNAPSHOT", false, false},
        {"BYTES_CALLSITE", false, false}, {"BYTES_SITE", false, true}, {"BYTES", true, false},
        {"BLOCKS_CALLSITE", false, false}, {"BLOCKS_SITE", false, true}, {"BLOCKS", true, false},
        {"TIME", false, false}, {"AGE", true, false}, {"KEY", false, false},
    };
    std::vector<column> columns;
    for (const column &c : all_columns)
        if (!c.site || sites) columns.push_back(c);
    const size_t n = columns.size();
    // Dereferences sites, so it may be called only where sites is not null. A number without a
    // site gives an empty name and so a blank cell.
    auto site = [&](uint64_t v) { return kestro_printable(ks_site_name(*sites, v)); };
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back();
    for (const column &c : columns) rows.back().push_back(c.title);
    for (const ks_file &f : files) {
        for (int i = 0; i < ks_snapshot_count; ++i) {
            const ks_snapshot &s = f.snapshots[i];
            std::vector<std::string> r = {kestro_printable(f.process), kestro_printable(f.fru),
                                          kestro_printable(f.slot), std::to_string(f.pid),
                                          liveness_word(f.liveness), ks_snapshot_names[i]};
            // The cells are pushed in the order of all_columns, with the two site cells under the
            // same condition as their headings. A column added or moved there must be added or
            // moved here too: the loops below index each row up to n - 1.
            if (s.present) {
                r.push_back(hex(s.bytes_callsite));
                if (sites) r.push_back(site(s.bytes_callsite));
                r.insert(r.end(), {std::to_string(s.bytes), hex(s.blocks_callsite)});
                if (sites) r.push_back(site(s.blocks_callsite));
                r.insert(r.end(), {std::to_string(s.blocks), utc_time(s.time),
                                   age(age_seconds(now, s.time))});
            } else {
                // Fills with empty cells up to the last column, so that the key still lands under
                // KEY. With sites n is 15 and the row grows from 6 cells to 14; without them n is
                // 13 and it grows to 12.
                r.resize(n - 1);
            }
            r.push_back(kestro_printable(f.key));
            rows.push_back(std::move(r));
        }
    }
    std::vector<size_t> width(n);
    for (const auto &r : rows)
        for (size_t c = 0; c < n; ++c) width[c] = std::max(width[c], kestro_display_width(r[c]));
    for (const auto &r : rows) {
        std::string line;
        for (size_t c = 0; c < n; ++c) {
            // Cannot wrap below zero: the width is the largest over all rows, this one among them.
            // Display width is used rather than size(), because a character may take several
            // bytes.
            size_t pad = width[c] - kestro_display_width(r[c]);
            if (c == n - 1) pad = 0;  // the last column needs no padding
            if (columns[c].right) line.append(pad, ' ');
            line += r[c];
            if (!columns[c].right) line.append(pad, ' ');
            if (c != n - 1) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        fprintf(out, "%s\n", line.c_str());
    }
}

// Commas go in front of each element but the first, so no list ends in a stray one. No files at
// all gives "[]".
void ks_print_json(FILE *out, const std::vector<ks_file> &files, int64_t now,
                   const ks_site_map *sites) {
    fprintf(out, "[");
    for (size_t k = 0; k < files.size(); ++k) {
        const ks_file &f = files[k];
        fprintf(out, "%s\n  {\"file\": %s, \"process\": %s, \"fru\": %s, \"slot\": %s,"
                     " \"pid\": %" PRId32 ", \"alive\": %s, \"key\": %s,\n   \"snapshots\": {",
                k ? "," : "", kestro_json_string(f.path).c_str(),
                kestro_json_string(f.process).c_str(), kestro_json_string(f.fru).c_str(),
                kestro_json_string(f.slot).c_str(), f.pid,
                liveness_json(f.liveness), kestro_json_string(f.key).c_str());
        for (int i = 0; i < ks_snapshot_count; ++i) {
            const ks_snapshot &s = f.snapshots[i];
            fprintf(out, "%s\n    \"%s\": ", i ? "," : "", ks_snapshot_names[i]);
            if (!s.present) {
                fprintf(out, "null");
                continue;
            }
            // Call-site numbers are decimal here, unlike in the table, because JSON has no
            // hexadecimal numbers. The object is left open for the site fields below.
            fprintf(out,
                    "{\"bytes_callsite\": %" PRIu64 ", \"bytes\": %" PRIu64
                    ", \"blocks_callsite\": %" PRIu64 ", \"blocks\": %" PRId64
                    ", \"time\": %" PRId64 ", \"age\": %" PRId64,
                    s.bytes_callsite, s.bytes, s.blocks_callsite, s.blocks, s.time,
                    age_seconds(now, s.time));
            // Without sites these two fields are absent; with sites they are present, and null
            // where the number has no site.
            if (sites)
                fprintf(out, ",\n      \"bytes_site\": %s,\n      \"blocks_site\": %s",
                        site_json(sites, s.bytes_callsite).c_str(),
                        site_json(sites, s.blocks_callsite).c_str());
            fprintf(out, "}");
        }
        fprintf(out, "}}");
    }
    fprintf(out, "%s]\n", files.empty() ? "" : "\n");
}

// Label names and metric names are fixed ASCII; label values are the
// file's text with valid UTF-8 kept and anything else as literal \xHH.
// The site number is a label of the mark series: one series per process,
// snapshot and the site that holds the mark, so a process has at most ten
// at a time. A site's names are in a separate info series, one per site
// shown, to be joined on the callsite label.
void ks_print_prometheus(FILE *out, const std::vector<ks_file> &files, const ks_site_map *sites) {
    // The part that identifies a process, shared by every series of a file so that they can be
    // joined. Only the pid is quoted here; kestro_label_value has to bring its own quotes.
    auto labels = [](const ks_file &f) {
        return "process=" + kestro_label_value(f.process) + ",fru=" + kestro_label_value(f.fru) + ",slot=" +
               kestro_label_value(f.slot) + ",pid=\"" + std::to_string(f.pid) + "\"";
    };
    struct metric {
        const char *name, *help;
        std::string (*value)(const ks_snapshot &);
        uint64_t ks_snapshot::*callsite;  // null: no callsite label
    };
    static const metric metrics[] = {
        {"kestro_high_water_bytes",
         "Outstanding bytes of the heaviest call site of any thread at the snapshot.",
         [](const ks_snapshot &s) { return std::to_string(s.bytes); },
         &ks_snapshot::bytes_callsite},
        {"kestro_high_water_blocks",
         "Outstanding blocks of the heaviest call site of any thread at the snapshot.",
         [](const ks_snapshot &s) { return std::to_string(s.blocks); },
         &ks_snapshot::blocks_callsite},
        {"kestro_snapshot_timestamp_seconds",
         "Time of the most recent allocation when the snapshot was written.",
         [](const ks_snapshot &s) { return std::to_string(s.time); }, nullptr},
    };
    // Collects the sites met while the mark series are printed, for the info series at the end,
    // which must therefore come after that loop. The map drops repeats and sorts by number. Its
    // pointers lead into *sites.
    std::map<uint32_t, const ks_site *> shown;
    // The metric is the outer loop because the format wants all samples of one metric together
    // under its HELP and TYPE lines; the files are walked again for each metric.
    for (const metric &m : metrics) {
        fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", m.name, m.help, m.name);
        for (const ks_file &f : files) {
            for (int i = 0; i < ks_snapshot_count; ++i) {
                const ks_snapshot &s = f.snapshots[i];
                if (!s.present) continue;
                std::string l = labels(f) + ",snapshot=\"" + ks_snapshot_names[i] + "\"";
                if (m.callsite) {
                    uint64_t cs = s.*m.callsite;
                    l += ",callsite=\"" + hex(cs) + "\"";
                    // The cast loses nothing: find_site returns a site only for numbers that fit
                    // 32 bits. With null sites it finds none and the map stays empty.
                    if (const ks_site *site = find_site(sites, cs)) shown[(uint32_t)cs] = site;
                }
                fprintf(out, "%s{%s} %s\n", m.name, l.c_str(), m.value(s).c_str());
            }
        }
    }
    // The value is a constant 1 and the facts are in the labels. A process that ends thus changes
    // the label set, which makes a new series rather than a new value.
    fprintf(out, "# HELP kestro_stats_file_info The key of each stats file, and whether its"
                 " process still runs.\n"
                 "# TYPE kestro_stats_file_info gauge\n");
    for (const ks_file &f : files)
        fprintf(out, "kestro_stats_file_info{%s,key=%s,alive=\"%s\"} 1\n", labels(f).c_str(),
                kestro_label_value(f.key).c_str(), liveness_label(f.liveness));
    if (!sites) return;
    fprintf(out, "# HELP kestro_site_info The source line of each call site shown.\n"
                 "# TYPE kestro_site_info gauge\n");
    // A site without a type or group gets an empty label, so here an absent name and an empty one
    // look the same.
    for (const auto &[number, s] : shown)
        fprintf(out, "kestro_site_info{callsite=\"%s\",file=%s,line=\"%u\",function=%s,type=%s,"
                     "group=%s} 1\n",
                hex(number).c_str(), kestro_label_value(s->file).c_str(), s->line, kestro_label_value(s->function).c_str(),
                kestro_label_value(s->type_name).c_str(), kestro_label_value(s->group_name).c_str());
}
