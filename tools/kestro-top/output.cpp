/*
 * Prints a snapshot that was already taken, as text for people, as a JSON object or as Prometheus
 * samples. The view says which parts are wanted and, for text, how many rows the terminal has; the
 * tables of one text view draw on a single row budget in the order they are printed. Names read
 * from the process go through the escaping that fits the format: kestro_printable,
 * kestro_json_string or kestro_label_value. Write errors are not reported here but stay in the
 * stream, where the caller looks for them after a view.
 */
#include "output.h"

#include <inttypes.h>

#include <algorithm>
#include <string>
#include <vector>

#include "escape.h"

// These words appear in the JSON as well as in the text, so changing one changes what programs
// read. The number comes out of another process, hence an answer for values outside 0 to 2.
const char *kt_state_name(uint32_t state) {
    switch (state) {
        case 0: return "cleared";
        case 1: return "stopped";
        case 2: return "running";
        default: return "unknown";
    }
}

namespace {

// The thread marks have no kt_by value of their own; the printers test for KT_BY_ALL directly, so
// any narrower choice leaves them out.
bool show(const kt_view &v, kt_by part) { return v.by == KT_BY_ALL || v.by == part; }

// Names by live bytes, largest first, then by name.
std::vector<std::pair<std::string, kt_totals>> ordered(const std::map<std::string, kt_totals> &m) {
    // The map hands its entries over in name order and the stable sort keeps that order among
    // equals: a with 10 bytes, b with 10 and c with 50 come out as c, a, b. JSON and Prometheus
    // output stay in plain name order.
    std::vector<std::pair<std::string, kt_totals>> v(m.begin(), m.end());
    std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) {
        return a.second.requested_bytes > b.second.requested_bytes;
    });
    return v;
}

// Every name comes from the process read (its registry, its files, its
// maps): printed only escaped.
std::string site_label(const kt_view &v, uint64_t callsite) {
    // A call site of 0 stands for none. One without a name is shown by its address, so 4198400
    // becomes 0x401000.
    if (!callsite) return "-";
    std::string name = kt_name(v.namer, *v.target, callsite);
    char num[32];
    snprintf(num, sizeof num, "%#" PRIx64, callsite);
    return name.empty() ? num : kestro_printable(name);
}

// A printable text padded to width characters.
std::string padded(std::string s, size_t width) {
    // printf's own %-32s counts bytes and would misalign names with multibyte characters: a name 5
    // columns wide gets 27 spaces here, however many bytes it has. A longer name is not cut and
    // pushes its row to the right.
    size_t w = kestro_display_width(s);
    if (w < width) s.append(width - w, ' ');
    return s;
}

// How many rows of a table fit: all, or what the terminal leaves.
size_t fit(const kt_view &v, size_t have, int *left) {
    // No row count means no limit, and *left is not used. With 24 rows the budget starts at 20: 15
    // types take 15 and leave 5, then 9 groups print 5 rows and "(4 more)", and later tables print
    // no rows. A terminal of 3 rows starts at -1, which the test for > 0 catches before the cast
    // to size_t would make it huge.
    if (!v.rows) return have;
    size_t n = *left > 0 ? std::min<size_t>(have, (size_t)*left) : 0;
    *left -= (int)n;
    return n;
}

void text_totals(FILE *out, const kt_view &v, const char *what,
                 const std::map<std::string, kt_totals> &m, int *left) {
    fprintf(out, "\n%-32s %14s %14s %11s %11s %11s %9s\n", what, "live bytes", "allocated",
            "live blocks", "allocs", "frees", "zero-size");
    auto rows = ordered(m);
    size_t n = fit(v, rows.size(), left);
    for (size_t i = 0; i < n; ++i) {
        const kt_totals &t = rows[i].second;
        // The counters are unsigned and belong to a process that keeps running. If 6 frees are
        // seen against 5 allocations, the difference wraps, and the cast to a signed type prints
        // it as -1 instead of a number near 2^64.
        fprintf(out, "%s %14" PRIu64 " %14" PRIu64 " %11" PRId64 " %11" PRIu64 " %11" PRIu64
                     " %9" PRIu64 "\n",
                padded(kestro_printable(rows[i].first), 32).c_str(), t.requested_bytes,
                t.allocated_bytes,
                (int64_t)(t.alloc_count - t.free_count), t.alloc_count, t.free_count,
                t.zero_size_count);
    }
    if (n < rows.size()) fprintf(out, "(%zu more)\n", rows.size() - n);
}

// The quotes around the value come from kestro_json_string, so the callers print none.
void json_string(FILE *out, const std::string &s) { fputs(kestro_json_string(s).c_str(), out); }

void json_totals(FILE *out, const char *key, const std::map<std::string, kt_totals> &m) {
    // The leading comma means this can only follow another member of an open object.
    fprintf(out, ",\"%s\":[", key);
    bool first = true;
    for (const auto &kv : m) {
        fprintf(out, "%s{\"name\":", first ? "" : ",");
        first = false;
        json_string(out, kv.first);
        const kt_totals &t = kv.second;
        fprintf(out,
                ",\"alloc_count\":%" PRIu64 ",\"free_count\":%" PRIu64
                ",\"allocated_bytes\":%" PRIu64 ",\"requested_bytes\":%" PRIu64
                ",\"zero_size_count\":%" PRIu64 "}",
                t.alloc_count, t.free_count, t.allocated_bytes, t.requested_bytes,
                t.zero_size_count);
    }
    fputc(']', out);
}

// One metric as its HELP and TYPE lines describe it. The help text is printed without escaping, so
// it must not contain a backslash or a line break.
struct family {
    const char *name, *type, *help;
};

// The exposition format wants this head once per metric, with all samples of that metric after it.
// That is why the loops below run over the metrics outside and over the names inside.
void prom_head(FILE *out, const family &f) {
    fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name, f.type);
}

}  // namespace

void kt_print_text(FILE *out, const kt_view &v, const kt_snapshot &s) {
    // Shared by the types, groups, sites and threads in that order, so an early long table leaves
    // less for the later ones.
    int left = v.rows ? v.rows - 4 : 0;
    fprintf(out, "kestro-top: process %d (%s)", (int)v.target->pid,
            kestro_printable(v.target->library).c_str());
    if (v.view) fprintf(out, ", view %u, every %g s", v.view, v.interval);
    fputc('\n', out);
    // Only the low 16 bits of the epoch are shown here, while the JSON has the whole number: 65539
    // reads as 3 in this line.
    fprintf(out, "callsite tracking %s (epoch %" PRIu32 ", %" PRId32 " records, %" PRId32
                 " threads); backtrace tracking %s",
            kt_state_name(s.cs_state), s.epoch & 0xffffu, s.cs_records, s.cs_threads,
            kt_state_name(s.bt_state));
    if (s.bt_state) fprintf(out, " (site %s, depth %" PRIu32 ")", site_label(v, s.tracked_callsite).c_str(), s.bt_depth);
    fprintf(out, "; always-on statistics %s\n", s.always_on_disabled ? "off" : "on");
    if (!s.tracking_settled)
        fprintf(out, "(the callsite tables changed under every read: left out this time)\n");
    // Said only when totals were asked for; --by site leaves the line out.
    if (!s.have_totals && (show(v, KT_BY_TYPE) || show(v, KT_BY_GROUP)))
        fprintf(out, "(no totals: %s)\n", kestro_printable(v.target->no_symtab).c_str());
    if (!s.problem.empty()) fprintf(out, "(%s)\n", kestro_printable(s.problem).c_str());
    if (s.have_totals && show(v, KT_BY_TYPE)) text_totals(out, v, "type", s.types, &left);
    if (s.have_totals && show(v, KT_BY_GROUP)) text_totals(out, v, "group", s.groups, &left);
    if (show(v, KT_BY_SITE) && s.cs_state) {
        fprintf(out, "\n%-10s %7s %14s %11s %11s %11s  %s\n", "callsite", "threads", "live bytes",
                "live blocks", "allocs", "frees", "site");
        size_t n = fit(v, s.sites.size(), &left);
        for (size_t i = 0; i < n; ++i) {
            const kt_site &c = s.sites[i];
            // Taken from kt_name and not site_label: the address already stands in the first
            // column, so a site without a name just leaves the last column blank. Being last, the
            // name needs no padding.
            std::string name = kt_name(v.namer, *v.target, c.callsite);
            fprintf(out, "%#-10" PRIx64 " %7" PRIu32 " %14" PRId64 " %11" PRId64 " %11" PRIu64
                         " %11" PRIu64 "  %s\n",
                    c.callsite, c.threads, (int64_t)(c.alloc_bytes - c.free_bytes),
                    (int64_t)(c.alloc_count - c.free_count), c.alloc_count, c.free_count,
                    kestro_printable(name).c_str());
        }
        if (n < s.sites.size()) fprintf(out, "(%zu more)\n", s.sites.size() - n);
    }
    if (v.by == KT_BY_ALL && !s.threads.empty()) {
        fprintf(out, "\n%-4s %-8s %14s %10s  %s\n", "slot", "tid", "max bytes", "max blocks",
                "at (bytes / blocks)");
        size_t n = fit(v, s.threads.size(), &left);
        for (size_t i = 0; i < n; ++i) {
            const kt_thread_marks &m = s.threads[i];
            // The two marks are kept apart and may come from different call sites, so each has its
            // own label after the numbers.
            fprintf(out, "%-4" PRIu32 " %-8d %14" PRIu64 " %10" PRIu32 "  %s / %s\n", m.slot,
                    (int)m.tid, m.max_bytes, m.max_blocks,
                    site_label(v, m.max_bytes_callsite).c_str(),
                    site_label(v, m.max_blocks_callsite).c_str());
        }
        if (n < s.threads.size()) fprintf(out, "(%zu more)\n", s.threads.size() - n);
    }
}

// Writes one object and one line end per call, so repeated views form a stream of objects.
// Counters are given as they were read; a reader gets live blocks by subtracting free_count from
// alloc_count.
void kt_print_json(FILE *out, const kt_view &v, const kt_snapshot &s) {
    fprintf(out, "{\"pid\":%d,\"library\":", (int)v.target->pid);
    json_string(out, v.target->library);
    // always_on turns the library's flag around: a nonzero always_on_disabled is printed as false.
    fprintf(out,
            ",\"tracking\":{\"callsite\":{\"state\":\"%s\",\"epoch\":%" PRIu32
            ",\"records\":%" PRId32 ",\"threads\":%" PRId32 ",\"settled\":%s,\"retries\":%u},"
            "\"backtrace\":{\"state\":\"%s\",\"callsite\":%" PRIu64 ",\"depth\":%" PRIu32
            ",\"records\":%" PRId32 ",\"threads\":%" PRId32 "},\"always_on\":%s}",
            kt_state_name(s.cs_state), s.epoch, s.cs_records, s.cs_threads,
            s.tracking_settled ? "true" : "false", s.retries, kt_state_name(s.bt_state),
            s.tracked_callsite, s.bt_depth, s.bt_records, s.bt_threads,
            s.always_on_disabled ? "false" : "true");
    // Written whatever --by says, unlike the note in the text. The key is present only when totals
    // are missing, so a reader can test for it.
    if (!s.have_totals) {
        fprintf(out, ",\"no_totals\":");
        json_string(out, v.target->no_symtab);
    }
    if (s.have_totals && show(v, KT_BY_TYPE)) json_totals(out, "types", s.types);
    if (s.have_totals && show(v, KT_BY_GROUP)) json_totals(out, "groups", s.groups);
    // A part left out by --by has no key at all, whereas call sites that were asked for but not
    // found give an empty array.
    if (show(v, KT_BY_SITE)) {
        fprintf(out, ",\"sites\":[");
        for (size_t i = 0; i < s.sites.size(); ++i) {
            const kt_site &c = s.sites[i];
            fprintf(out, "%s{\"callsite\":%" PRIu64 ",\"name\":", i ? "," : "", c.callsite);
            json_string(out, kt_name(v.namer, *v.target, c.callsite));
            fprintf(out,
                    ",\"threads\":%" PRIu32 ",\"alloc_count\":%" PRIu64 ",\"free_count\":%" PRIu64
                    ",\"alloc_bytes\":%" PRIu64 ",\"free_bytes\":%" PRIu64 "}",
                    c.threads, c.alloc_count, c.free_count, c.alloc_bytes, c.free_bytes);
        }
        fputc(']', out);
    }
    if (v.by == KT_BY_ALL) {
        fprintf(out, ",\"threads\":[");
        for (size_t i = 0; i < s.threads.size(); ++i) {
            const kt_thread_marks &m = s.threads[i];
            fprintf(out,
                    "%s{\"slot\":%" PRIu32 ",\"tid\":%d,\"max_bytes\":%" PRIu64
                    ",\"max_blocks\":%" PRIu32 ",\"max_bytes_callsite\":%" PRIu64
                    ",\"max_blocks_callsite\":%" PRIu64 "}",
                    i ? "," : "", m.slot, (int)m.tid, m.max_bytes, m.max_blocks,
                    m.max_bytes_callsite, m.max_blocks_callsite);
        }
        fputc(']', out);
    }
    fputs("}\n", out);
}

// Types and groups in families of their own: each block is charged to one
// type and one group, so one family summed over a process is its heap, and
// a sum over both would count it twice.
void kt_print_totals(FILE *out, const std::string &labels, const kt_snapshot &s, bool types,
                     bool groups) {
    // The first index is 0 for types and 1 for groups. The five metrics of each row are matched by
    // position with the values in x below, so a metric moved or added in one place needs the same
    // change in the other; the compiler would not notice a mismatch.
    static const family totals[2][5] = {
        {{"kestro_top_type_allocations_total", "counter", "Allocations charged to the type."},
         {"kestro_top_type_releases_total", "counter", "Releases charged to the type."},
         {"kestro_top_type_live_bytes", "gauge",
          "Bytes the callers asked for, live blocks of the type."},
         {"kestro_top_type_allocated_bytes", "gauge",
          "Bytes asked of the C library for the live blocks of the type, headers included."},
         {"kestro_top_type_zero_size_allocations_total", "counter",
          "Allocations of size 0 of the type."}},
        {{"kestro_top_group_allocations_total", "counter", "Allocations charged to the group."},
         {"kestro_top_group_releases_total", "counter", "Releases charged to the group."},
         {"kestro_top_group_live_bytes", "gauge",
          "Bytes the callers asked for, live blocks of the group."},
         {"kestro_top_group_allocated_bytes", "gauge",
          "Bytes asked of the C library for the live blocks of the group, headers included."},
         {"kestro_top_group_zero_size_allocations_total", "counter",
          "Allocations of size 0 of the group."}},
    };
    for (int kind = 0; kind < 2; ++kind) {
        const auto &names = kind ? s.groups : s.types;
        if (!(kind ? groups : types)) continue;
        for (unsigned f = 0; f < 5; ++f) {
            // Printed even when there are no names, which leaves a head without samples.
            prom_head(out, totals[kind][f]);
            for (const auto &kv : names) {
                const kt_totals &t = kv.second;
                // Same order as the table above: with f at 2, requested_bytes goes out as the live
                // bytes metric.
                uint64_t x[5] = {t.alloc_count, t.free_count, t.requested_bytes, t.allocated_bytes,
                                 t.zero_size_count};
                // labels is inserted as it stands and followed by a comma, so it must be a
                // finished, non-empty list without a comma at its end: pid="42" gives
                // {pid="42",type="list"}. The quotes of the last value come from
                // kestro_label_value.
                fprintf(out, "%s{%s,%s=%s} %" PRIu64 "\n", totals[kind][f].name, labels.c_str(),
                        kind ? "group" : "type", kestro_label_value(kv.first).c_str(), x[f]);
            }
        }
    }
}

void kt_print_prometheus(FILE *out, const kt_view &v, const kt_snapshot &s) {
    int pid = (int)v.target->pid;
    static const family state{"kestro_top_tracking_state", "gauge",
                              "Tracking state: 0 cleared, 1 stopped, 2 running."};
    prom_head(out, state);
    // The state goes out as the raw number, so a value beyond 2 is passed on unchanged here, where
    // kt_state_name would say unknown. Both samples are printed whatever --by says.
    fprintf(out, "%s{pid=\"%d\",tracking=\"callsite\"} %" PRIu32 "\n", state.name, pid, s.cs_state);
    fprintf(out, "%s{pid=\"%d\",tracking=\"backtrace\"} %" PRIu32 "\n", state.name, pid, s.bt_state);

    std::string by_pid = "pid=\"" + std::to_string(pid) + "\"";
    if (s.have_totals) kt_print_totals(out, by_pid, s, show(v, KT_BY_TYPE), show(v, KT_BY_GROUP));

    static const family sites[] = {
        {"kestro_top_site_live_bytes", "gauge", "Bytes the callers asked for, live blocks of a call site, all threads."},
        {"kestro_top_site_live_blocks", "gauge", "Live blocks of a call site, all threads."},
    };
    // Without call sites the heads are left out too.
    if (show(v, KT_BY_SITE) && !s.sites.empty())
        for (unsigned f = 0; f < 2; ++f) {
            prom_head(out, sites[f]);
            // The address is a label beside the name because two addresses can share a name or
            // have none, and samples with equal labels would clash. Values are signed for the same
            // reason as in the text: frees can be seen ahead of allocations.
            for (const kt_site &c : s.sites)
                fprintf(out, "%s{pid=\"%d\",callsite=\"%" PRIu64 "\",site=%s} %" PRId64 "\n",
                        sites[f].name, pid, c.callsite,
                        kestro_label_value(kt_name(v.namer, *v.target, c.callsite)).c_str(),
                        f ? (int64_t)(c.alloc_count - c.free_count)
                          : (int64_t)(c.alloc_bytes - c.free_bytes));
        }

    static const family marks[] = {
        {"kestro_top_thread_max_bytes", "gauge", "A thread's high-water mark of one site's bytes."},
        {"kestro_top_thread_max_blocks", "gauge", "A thread's high-water mark of one site's blocks."},
    };
    if (v.by == KT_BY_ALL && !s.threads.empty())
        for (unsigned f = 0; f < 2; ++f) {
            prom_head(out, marks[f]);
            // max_blocks has 32 bits and is widened so that both choices fit the one 64-bit
            // format. The call sites behind the marks are not published here; the text and the
            // JSON have them.
            for (const kt_thread_marks &m : s.threads)
                fprintf(out, "%s{pid=\"%d\",slot=\"%" PRIu32 "\",tid=\"%d\"} %" PRIu64 "\n",
                        marks[f].name, pid, m.slot, (int)m.tid,
                        f ? (uint64_t)m.max_blocks : m.max_bytes);
        }
}
