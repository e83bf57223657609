// The totals report: the library's per-name figures, merged over every
// thread's records, printed and compared with the host's own account.
#include <inttypes.h>
#include <kestro/report.h>
#include <string.h>

#include "host.h"

namespace {

// The result points into the list, so it must not be used after the list is released.
const total_stats_data *find(const total_stats_data_list *list, const char *name) {
    for (; list; list = list->next)
        if (strcmp(list->data->name, name) == 0) return list->data;
    return nullptr;
}

// Every name the host allocated under has the host's figures, and the
// report lists no other name.
bool matches(bool group, const total_stats_data_list *list) {
    const char *names[256];
    // At most 256 names are fetched, and n is the number actually stored.
    size_t n = ledger_names(group, names, 256), reported = 0;
    bool ok = true;
    for (const total_stats_data_list *e = list; e; e = e->next) ++reported;
    for (size_t i = 0; i < n; ++i) {
        name_figures want;
        // The name was just read from this same map, whose entries are never erased, so the lookup
        // succeeds and fills want.
        ledger_name(group, names[i], &want);
        const total_stats_data *d = find(list, names[i]);
        if (!d) {
            check(false, "%s is missing from the report", names[i]);
            ok = false;
            continue;
        }
        const struct {
            const char *what;
            uint64_t got, want;
        } figures[] = {
            {"alloc_count", d->alloc_count, want.alloc_count},
            {"free_count", d->free_count, want.free_count},
            {"requested_bytes", d->requested_bytes, want.requested_bytes},
            {"allocated_bytes", d->allocated_bytes, want.allocated_bytes},
            {"zero_size_count", d->zero_size_count, want.zero_size_count},
        };
        // Each differing figure gets its own failed check, so one run shows all the mismatches of
        // a name and not just the first.
        for (const auto &f : figures) {
            if (f.got == f.want) continue;
            check(false, "%s %s: report %" PRIu64 ", host %" PRIu64, names[i], f.what, f.got,
                  f.want);
            ok = false;
        }
    }
    // The loop above proves that each host name is in the report; equal counts then rule out extra
    // entries. With 8 distinct host names all found, a ninth entry could only be a name the host
    // doesn't know or a repeat.
    if (reported != n) {
        check(false, "the report lists %zu names, the host allocated under %zu", reported, n);
        ok = false;
    }
    return ok;
}

bool report(bool group, bool print) {
    uint32_t kind = group ? KESTRO_TOTALS_BY_GROUP : KESTRO_TOTALS_BY_TYPE;
    if (print && !host_quiet) {
        printed(kestro_report_totals(stdout, kind), "kestro_report_totals");
        say("\n");
    }
    // The comparison fetches its own list, whether or not the report was printed, and releases it
    // only after matches has finished with its entries.
    total_stats_data_list *list = get_total_stats_data_list(kind);
    bool ok = matches(group, list);
    release_total_stats_data_list(list);
    return ok;
}

}  // namespace

void totals_report(void) {
    section("workload and totals report");
    say("Three threads allocate through instrumented call sites, every entry point of\n"
        "the family among them: video frames, network packets and device buffers,\n"
        "configuration labels and log lines. Frames are released on the network thread,\n"
        "packets and buffers on the main thread. Totals per name, merged over all threads\n"
        "and sites, with the steady state's blocks still live (bytes are of live blocks):\n\n");
    // The workload joins its threads before it returns, so the library's figures and the host's
    // are compared while neither is changing.
    workload_run();
    // Both reports run before either check, so a mismatch among types doesn't keep the groups from
    // being printed and compared.
    bool types = report(false, true), groups = report(true, true);
    check(types, "every type's five figures match what the host allocated itself");
    check(groups, "every group's five figures match what the host allocated itself");
    check(workload_buffers_aligned(), "the aligned entry points' blocks are aligned");

    // Names survive the release on the host's side with their counts intact: a name with 36
    // allocations should now show 36 releases and 0 live bytes. The report must still list them.
    workload_release();
    // The groups are compared only if the types matched; nothing is printed on this second pass.
    check(report(false, false) && report(true, false),
          "after the steady state is released: every name matches again, nothing live");
}
