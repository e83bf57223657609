// Printing. Empty snapshot slots print as empty cells, null, or no sample:
// never as zeros, which a slot can really hold.
#include "output.h"

#include <inttypes.h>
#include <time.h>

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string hex(uint64_t v) { return format("0x%" PRIx64, v); }

std::string utc_time(int64_t t) {
    struct tm tm;
    time_t tt = (time_t)t;
    char buf[32];
    if ((int64_t)tt != t || !gmtime_r(&tt, &tm) ||
        !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return std::to_string(t);
    return buf;
}

// 45s, 12m05s, 3h02m, 2d04h; negative when the snapshot is in the future.
std::string age(int64_t seconds) {
    if (seconds < 0) return "-" + age(seconds == INT64_MIN ? INT64_MAX : -seconds);
    if (seconds < 60) return format("%" PRId64 "s", seconds);
    if (seconds < 3600) return format("%" PRId64 "m%02" PRId64 "s", seconds / 60, seconds % 60);
    if (seconds < 86400)
        return format("%" PRId64 "h%02" PRId64 "m", seconds / 3600, seconds % 3600 / 60);
    return format("%" PRId64 "d%02" PRId64 "h", seconds / 86400, seconds % 86400 / 3600);
}

int64_t age_seconds(int64_t now, int64_t then) {
    int64_t d;
    return __builtin_sub_overflow(now, then, &d) ? (now < then ? INT64_MIN : INT64_MAX) : d;
}

// ks_printable, then a backslash and double quote escaped: a JSON string
// body or a Prometheus label value.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : ks_printable(s)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

std::string ks_printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += (char)c;
        else
            out += format("\\x%02x", c);
    }
    return out;
}

void ks_print_table(FILE *out, const std::vector<ks_file> &files, int64_t now) {
    struct column {
        const char *title;
        bool right;
    };
    static const column columns[] = {
        {"PROCESS", false}, {"FRU", false}, {"SLOT", false}, {"PID", true},
        {"SNAPSHOT", false}, {"BYTES_CALLSITE", false}, {"BYTES", true},
        {"BLOCKS_CALLSITE", false}, {"BLOCKS", true}, {"TIME", false}, {"AGE", true},
        {"KEY", false},
    };
    constexpr size_t n = std::size(columns);
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back();
    for (const column &c : columns) rows.back().push_back(c.title);
    for (const ks_file &f : files) {
        for (int i = 0; i < ks_snapshot_count; ++i) {
            const ks_snapshot &s = f.snapshots[i];
            std::vector<std::string> r = {ks_printable(f.process), ks_printable(f.fru),
                                          ks_printable(f.slot), std::to_string(f.pid),
                                          ks_snapshot_names[i]};
            if (s.present) {
                r.insert(r.end(), {hex(s.bytes_callsite), std::to_string(s.bytes),
                                   hex(s.blocks_callsite), std::to_string(s.blocks),
                                   utc_time(s.time), age(age_seconds(now, s.time))});
            } else {
                r.resize(n - 1);
            }
            r.push_back(ks_printable(f.key));
            rows.push_back(std::move(r));
        }
    }
    size_t width[n] = {};
    for (const auto &r : rows)
        for (size_t c = 0; c < n; ++c) width[c] = std::max(width[c], r[c].size());
    for (const auto &r : rows) {
        std::string line;
        for (size_t c = 0; c < n; ++c) {
            size_t pad = width[c] - r[c].size();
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

void ks_print_json(FILE *out, const std::vector<ks_file> &files, int64_t now) {
    fprintf(out, "[");
    for (size_t k = 0; k < files.size(); ++k) {
        const ks_file &f = files[k];
        fprintf(out, "%s\n  {\"file\": %s, \"process\": %s, \"fru\": %s, \"slot\": %s,"
                     " \"pid\": %" PRId32 ", \"key\": %s,\n   \"snapshots\": {",
                k ? "," : "", quoted(f.path).c_str(), quoted(f.process).c_str(),
                quoted(f.fru).c_str(), quoted(f.slot).c_str(), f.pid, quoted(f.key).c_str());
        for (int i = 0; i < ks_snapshot_count; ++i) {
            const ks_snapshot &s = f.snapshots[i];
            fprintf(out, "%s\n    \"%s\": ", i ? "," : "", ks_snapshot_names[i]);
            if (!s.present) {
                fprintf(out, "null");
                continue;
            }
            fprintf(out,
                    "{\"bytes_callsite\": %" PRIu64 ", \"bytes\": %" PRIu64
                    ", \"blocks_callsite\": %" PRIu64 ", \"blocks\": %" PRId64
                    ", \"time\": %" PRId64 ", \"age\": %" PRId64 "}",
                    s.bytes_callsite, s.bytes, s.blocks_callsite, s.blocks, s.time,
                    age_seconds(now, s.time));
        }
        fprintf(out, "}}");
    }
    fprintf(out, "%s]\n", files.empty() ? "" : "\n");
}

void ks_print_prometheus(FILE *out, const std::vector<ks_file> &files) {
    auto labels = [](const ks_file &f) {
        return "process=" + quoted(f.process) + ",fru=" + quoted(f.fru) + ",slot=" +
               quoted(f.slot) + ",pid=\"" + std::to_string(f.pid) + "\"";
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
    for (const metric &m : metrics) {
        fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", m.name, m.help, m.name);
        for (const ks_file &f : files) {
            for (int i = 0; i < ks_snapshot_count; ++i) {
                const ks_snapshot &s = f.snapshots[i];
                if (!s.present) continue;
                std::string l = labels(f) + ",snapshot=\"" + ks_snapshot_names[i] + "\"";
                if (m.callsite) l += ",callsite=\"" + hex(s.*m.callsite) + "\"";
                fprintf(out, "%s{%s} %s\n", m.name, l.c_str(), m.value(s).c_str());
            }
        }
    }
    fprintf(out, "# HELP kestro_stats_file_info The key of each stats file.\n"
                 "# TYPE kestro_stats_file_info gauge\n");
    for (const ks_file &f : files)
        fprintf(out, "kestro_stats_file_info{%s,key=%s} 1\n", labels(f).c_str(),
                quoted(f.key).c_str());
}
