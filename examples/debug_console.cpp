// The host's debug console: callsite tracking over one run of the workload,
// then backtrace tracking of its busiest call site, read in place from the
// library's pools.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kestro/report.h>

#include "host.h"

namespace {

constexpr uint32_t stack_depth = KESTRO_BT_MAX_DEPTH;

// The reports name threads as the host knows them.
const char *host_thread_name(int32_t tid, void *) { return thread_label(tid); }

// qsort passes pointers to the array's elements, which are themselves cs_info pointers, hence the
// double dereference. The two comparisons yield -1, 0 or 1 without a subtraction that could
// overflow.
int by_thread(const void *a, const void *b) {
    pid_t x = (*(const cs_info *const *)a)->tid, y = (*(const cs_info *const *)b)->tid;
    return (x > y) - (x < y);
}

// The records in use, grouped by thread for the checks.
size_t cs_rows(const cs_info **rows, size_t max) {
    // The rows point into the library's pool and copy nothing, so counts are read when a row is
    // used, not when it is collected. A null pool or a count of zero or less gives no rows, and
    // records beyond max are left out. Sorting puts one thread's records side by side, which
    // check_threads relies on; their order within a thread is unspecified.
    cs_info *pool = nullptr;
    int n = kestro_malloc_cs_show(&pool);
    size_t count = 0;
    for (int i = 0; pool && i < n && count < max; ++i) rows[count++] = &pool[i];
    qsort(rows, count, sizeof rows[0], by_thread);
    return count;
}

uint64_t live_bytes(const cs_info *r) { return r->alloc_bytes - r->free_bytes; }
uint32_t live_blocks(const cs_info *r) { return r->alloc_cnt - r->free_cnt; }

// Each thread's records hold exactly the blocks it allocated since the start
// and still holds, whichever thread released the others.
void check_threads(const cs_info *const *rows, size_t n, uint64_t since) {
    for (size_t i = 0; i < n; ++i) {
        pid_t tid = rows[i]->tid;
        // A thread's whole group is summed at its first row, so later rows with the same tid are
        // skipped.
        if (i > 0 && rows[i - 1]->tid == tid) continue;
        live_figures got{0, 0};
        for (size_t j = i; j < n && rows[j]->tid == tid; ++j) {
            got.blocks += live_blocks(rows[j]);
            got.bytes += live_bytes(rows[j]);
        }
        live_figures want = ledger_live_of_thread(tid, since);
        check(got.blocks == want.blocks && got.bytes == want.bytes,
              "thread %-5s records: %" PRIu64 " blocks, %" PRIu64
              " bytes live; the host holds %" PRIu64 " blocks, %" PRIu64 " bytes",
              thread_label(tid), got.blocks, got.bytes, want.blocks, want.bytes);
    }
}

// Also holds the totals taken from the backtrace records, so that backtrace_part can compare both
// kinds field by field.
struct site_sums {
    uint64_t allocs, alloc_bytes, live, live_bytes;
};

// Reads the pool afresh on each call and returns plain totals, so a result taken before a workload
// run stays fixed while the records go on counting.
site_sums sums_of(kestro_callsite cs) {
    const cs_info *rows[512];
    size_t n = cs_rows(rows, 512);
    site_sums s{0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        if (rows[i]->callsite != cs) continue;
        s.allocs += rows[i]->alloc_cnt;
        s.alloc_bytes += rows[i]->alloc_bytes;
        s.live += live_blocks(rows[i]);
        s.live_bytes += live_bytes(rows[i]);
    }
    return s;
}

// The call site that allocated the most bytes, over all threads.
kestro_callsite busiest_site(const cs_info *const *rows, size_t n) {
    // A site used by several threads is summed once for each of its rows, with the same result
    // each time. The strict comparison keeps the first site on a tie; with no rows, or no bytes
    // allocated, the result is 0.
    kestro_callsite best = 0;
    uint64_t best_bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t b = sums_of(rows[i]->callsite).alloc_bytes;
        if (b > best_bytes) {
            best_bytes = b;
            best = rows[i]->callsite;
        }
    }
    return best;
}

// The host's own reckoning of a stack's live bytes, for the check against
// the site's cs_info records: live blocks at the record's average size.
uint64_t bt_live_bytes(const bt_info *r) {
    // Multiplies in 64 bits before dividing, to keep the fraction until the end: 3 allocations of
    // 300 bytes in total with 1 freed give 300 * 2 / 3 = 200. The figure is an average, so blocks
    // of 100 and 50 bytes with one freed give 75, whichever went. The zero test avoids a division
    // by zero.
    return r->alloc_cnt ? (uint64_t)r->alloc_bytes * (r->alloc_cnt - r->free_cnt) / r->alloc_cnt
                        : 0;
}

// Leaves callsite tracking running on return, because backtrace_part picks its site from these
// records; stop_and_clear ends it.
void callsite_part(uint64_t *since) {
    section("debug console: callsite tracking");
    const char *err = nullptr;
    int rc = kestro_malloc_cs_start(&err);
    // The mark is taken after tracking starts and before the workload allocates, so the ledger and
    // the records cover the same blocks in check_threads.
    check(rc == 0, "kestro_malloc_cs_start: %d%s%s", rc, err ? ", " : "", err ? err : "");
    *since = ledger_mark();
    workload_run();

    static const cs_info *rows[512];
    size_t n = cs_rows(rows, 512);
    say("\nThe cs_info records of one workload run (kestro_report_callsites: %zu in use),\n"
        "one per thread and call site; live = allocs - frees:\n\n",
        n);
    if (!host_quiet)
        printed(kestro_report_callsites(stdout, host_thread_name, nullptr),
                "kestro_report_callsites");
    say("\n");
    check_threads(rows, n, *since);
}

}  // namespace

// Extern and not inlined, so that the main thread's stacks name it.
__attribute__((noinline)) void backtrace_part(void) {
    static const cs_info *rows[512];
    size_t n = cs_rows(rows, 512);
    kestro_callsite site = busiest_site(rows, n);
    char text[320];
    // Must be read before the second workload run: the cs_info records keep counting from the
    // first one, and the checks below subtract these totals to isolate the second.
    site_sums before = sums_of(site);
    section("debug console: backtrace tracking");
    say("The busiest call site, 0x%" PRIxPTR " (%s), has allocated\n"
        "%" PRIu64 " bytes. Its stacks over one more workload run (depth %u; frames inside\n"
        "libkestro left out, innermost first):\n\n",
        (uintptr_t)site, kestro_report_site_name(site, text, sizeof text), before.alloc_bytes,
        stack_depth);
    const char *err = nullptr;
    int rc = kestro_malloc_bt_start(site, stack_depth, &err);
    check(rc == 0, "kestro_malloc_bt_start: %d%s%s", rc, err ? ", " : "", err ? err : "");
    workload_run();

    if (!host_quiet) printed(kestro_report_backtraces(stdout, host_thread_name, nullptr),
                             "kestro_report_backtraces");
    say("\nAs collapsed stacks (kestro_example --collapsed prints only these):\n\n");
    // Printed even when host_quiet is set, unlike the report above and everything that goes
    // through say.
    printed(kestro_report_collapsed(stdout), "kestro_report_collapsed");
    say("\n");

    bt_info *pool = nullptr;
    int stacks = kestro_malloc_bt_show(&pool);
    site_sums bt{0, 0, 0, 0};
    for (int i = 0; i < stacks; ++i) {
        // Records are fetched by index through the library's own function, not by stepping through
        // the pool as cs_rows does.
        const bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, i);
        bt.allocs += r->alloc_cnt;
        bt.alloc_bytes += r->alloc_bytes;
        bt.live += r->alloc_cnt - r->free_cnt;
        bt.live_bytes += bt_live_bytes(r);
    }

    site_sums after = sums_of(site);
    // Allocation totals need the earlier run subtracted: 1000 before and 2000 after must match
    // 1000 in the stacks. Live figures are compared as they stand, which holds only because
    // before.live is required to be 0.
    check(before.live == 0 && bt.allocs == after.allocs - before.allocs &&
              bt.alloc_bytes == after.alloc_bytes - before.alloc_bytes,
          "the stacks hold the site's %" PRIu64 " allocations (%" PRIu64
          " bytes) since the start, as its cs_info records count them",
          bt.allocs, bt.alloc_bytes);
    check(bt.live == after.live && bt.live_bytes == after.live_bytes,
          "the stacks hold the site's %" PRIu64 " live blocks (%" PRIu64 " bytes)", bt.live,
          bt.live_bytes);
}

namespace {

// Each tracking is stopped before it is cleared, backtraces first, the reverse of the order in
// which they were started.
void stop_and_clear(void) {
    const char *err = nullptr;
    kestro_malloc_bt_stop();
    int bt = kestro_malloc_bt_clear(&err);
    kestro_malloc_cs_stop();
    int cs = kestro_malloc_cs_clear(&err);
    check(bt == 0 && cs == 0, "both trackings stopped and cleared");
}

}  // namespace

// The order matters. The statistics view runs while the first run's blocks are still held;
// releasing them next lets the chosen site start backtrace tracking with nothing live, as its
// check demands. The second release comes before tracking stops, so those frees happen with both
// trackings on.
void debug_console(void) {
    uint64_t since = 0;
    callsite_part(&since);
    stats_file_view();
    workload_release();
    backtrace_part();
    workload_release();
    stop_and_clear();
}
