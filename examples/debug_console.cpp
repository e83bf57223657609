// The host's debug console: callsite tracking over one run of the workload,
// then backtrace tracking of its busiest call site, read in place from the
// library's pools.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"

namespace {

constexpr uint32_t stack_depth = KESTRO_BT_MAX_DEPTH;

struct cs_row {
    const cs_info *rec;
    const char *thread;
    char site[96];
};

// By thread, then by site: names and file, then line.
int by_thread_then_site(const void *a, const void *b) {
    const cs_row *x = (const cs_row *)a, *y = (const cs_row *)b;
    int c = strcmp(x->thread, y->thread);
    if (c) return c;
    const char *xl = strrchr(x->site, ':'), *yl = strrchr(y->site, ':');
    size_t xn = xl ? (size_t)(xl - x->site) : strlen(x->site);
    size_t yn = yl ? (size_t)(yl - y->site) : strlen(y->site);
    c = strncmp(x->site, y->site, xn < yn ? xn : yn);
    if (c || xn != yn) return c ? c : (xn < yn ? -1 : 1);
    return (xl ? atoi(xl + 1) : 0) - (yl ? atoi(yl + 1) : 0);
}

// The records in use, sorted so that the table reads the same on every run.
size_t cs_rows(cs_row *rows, size_t max) {
    cs_info *pool = nullptr;
    int n = kestro_malloc_cs_show(&pool);
    size_t count = 0;
    for (int i = 0; pool && i < n && count < max; ++i, ++count) {
        rows[count].rec = &pool[i];
        rows[count].thread = thread_label(pool[i].tid);
        site_text(pool[i].callsite, rows[count].site, sizeof rows[count].site);
    }
    qsort(rows, count, sizeof rows[0], by_thread_then_site);
    return count;
}

uint64_t live_bytes(const cs_info *r) { return r->alloc_bytes - r->free_bytes; }
uint32_t live_blocks(const cs_info *r) { return r->alloc_cnt - r->free_cnt; }

void print_cs_table(const cs_row *rows, size_t n) {
    say("  %-6s %-18s %-32s %7s %7s %6s %10s\n", "thread", "callsite", "site", "allocs",
        "frees", "live", "live bytes");
    for (size_t i = 0; i < n; ++i) {
        const cs_info *r = rows[i].rec;
        say("  %-6s 0x%-16" PRIxPTR " %-32s %7u %7u %6u %10" PRIu64 "\n", rows[i].thread,
            (uintptr_t)r->callsite, rows[i].site, r->alloc_cnt, r->free_cnt, live_blocks(r),
            live_bytes(r));
    }
    say("\n");
}

// Each thread's records hold exactly the blocks it allocated since the start
// and still holds, whichever thread released the others.
void check_threads(const cs_row *rows, size_t n, uint64_t since) {
    for (size_t i = 0; i < n; ++i) {
        pid_t tid = rows[i].rec->tid;
        if (i > 0 && rows[i - 1].rec->tid == tid) continue;
        live_figures got{0, 0};
        for (size_t j = i; j < n && rows[j].rec->tid == tid; ++j) {
            got.blocks += live_blocks(rows[j].rec);
            got.bytes += live_bytes(rows[j].rec);
        }
        live_figures want = ledger_live_of_thread(tid, since);
        check(got.blocks == want.blocks && got.bytes == want.bytes,
              "thread %-5s records: %" PRIu64 " blocks, %" PRIu64
              " bytes live; the host holds %" PRIu64 " blocks, %" PRIu64 " bytes",
              rows[i].thread, got.blocks, got.bytes, want.blocks, want.bytes);
    }
}

struct site_sums {
    uint64_t allocs, alloc_bytes, live, live_bytes;
};

site_sums sums_of(kestro_callsite cs) {
    cs_row rows[512];
    size_t n = cs_rows(rows, 512);
    site_sums s{0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        if (rows[i].rec->callsite != cs) continue;
        s.allocs += rows[i].rec->alloc_cnt;
        s.alloc_bytes += rows[i].rec->alloc_bytes;
        s.live += live_blocks(rows[i].rec);
        s.live_bytes += live_bytes(rows[i].rec);
    }
    return s;
}

// The call site that allocated the most bytes, over all threads.
kestro_callsite busiest_site(const cs_row *rows, size_t n) {
    kestro_callsite best = 0;
    uint64_t best_bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t b = sums_of(rows[i].rec->callsite).alloc_bytes;
        if (b > best_bytes) {
            best_bytes = b;
            best = rows[i].rec->callsite;
        }
    }
    return best;
}

// A record keeps no byte total of its releases: its live bytes are its
// live blocks at its average size, exact for a site of one block size.
uint64_t bt_live_bytes(const bt_info *r) {
    return r->alloc_cnt ? (uint64_t)r->alloc_bytes * (r->alloc_cnt - r->free_cnt) / r->alloc_cnt
                        : 0;
}

// The host's frames of a stack, innermost first: those beyond the outermost
// libkestro frame (the entry point), since everything inside it is the
// capture itself, a sanitizer's stack walker included. 0 ends a stack.
// A walker that could not leave the library leaves only its frames: those
// are shown as they are.
size_t host_frames(const bt_info *r, uintptr_t *out, bool *walked_out) {
    size_t end = 0, first = 0, n = 0;
    while (end < r->depth && r->frames[end]) ++end;
    for (size_t i = 0; i < end; ++i)
        if (frame_in_kestro(r->frames[i])) first = i + 1;
    *walked_out = first < end;
    if (!*walked_out) first = 0;
    for (size_t i = first; i < end; ++i) out[n++] = r->frames[i];
    return n;
}

// One line per stack: frames outermost first joined by ';', then the live
// bytes; what flame-graph tools read.
void print_collapsed(const bt_info *r, FILE *out) {
    uintptr_t frames[KESTRO_BT_MAX_DEPTH];
    bool walked_out;
    size_t n = host_frames(r, frames, &walked_out);
    char name[256];
    for (size_t i = n; i-- > 0;)
        fprintf(out, "%s%s", frame_text(frames[i], name, sizeof name), i ? ";" : "");
    if (n == 0) fputs("(no frames)", out);
    fprintf(out, " %" PRIu64 "\n", bt_live_bytes(r));
}

// walked_out: some stack reached the host's frames; named: dladdr named one.
void print_bt_table(bt_info *pool, int n, bool *walked_out, bool *named) {
    char name[256];
    for (int i = 0; i < n; ++i) {
        const bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, i);
        say("  stack %d  thread %s  allocs %u  frees %u  live %u  live bytes %" PRIu64 "\n",
            i + 1, thread_label(r->tid), r->alloc_cnt, r->free_cnt, r->alloc_cnt - r->free_cnt,
            bt_live_bytes(r));
        uintptr_t frames[KESTRO_BT_MAX_DEPTH];
        bool out;
        size_t depth = host_frames(r, frames, &out);
        *walked_out = *walked_out || out;
        for (size_t f = 0; f < depth; ++f) {
            frame_text(frames[f], name, sizeof name);
            if (out && strchr(name, '+') == nullptr) *named = true;
            say("      #%-2zu 0x%-16" PRIxPTR " %s\n", f, frames[f], name);
        }
        if (depth == 0) say("      (no frames)\n");
    }
}

void callsite_part(uint64_t *since) {
    section("debug console: callsite tracking");
    const char *err = nullptr;
    int rc = kestro_malloc_cs_start(&err);
    check(rc == 0, "kestro_malloc_cs_start: %d%s%s", rc, err ? ", " : "", err ? err : "");
    *since = ledger_mark();
    workload_run();

    static cs_row rows[512];
    size_t n = cs_rows(rows, 512);
    say("\nThe cs_info records of one workload run (kestro_malloc_cs_show: %zu in use),\n"
        "one per thread and call site; live = allocs - frees:\n\n",
        n);
    print_cs_table(rows, n);
    check_threads(rows, n, *since);
}

}  // namespace

// Extern and not inlined, so that the main thread's stacks name it.
__attribute__((noinline)) void backtrace_part(bool collapsed) {
    static cs_row rows[512];
    size_t n = cs_rows(rows, 512);
    kestro_callsite site = busiest_site(rows, n);
    char text[96];
    site_sums before = sums_of(site);
    section("debug console: backtrace tracking");
    say("The busiest call site, 0x%" PRIxPTR " (%s), has allocated\n"
        "%" PRIu64 " bytes. Its stacks over one more workload run (depth %u; frames inside\n"
        "libkestro left out, innermost first):\n\n",
        (uintptr_t)site, site_text(site, text, sizeof text), before.alloc_bytes, stack_depth);
    const char *err = nullptr;
    int rc = kestro_malloc_bt_start(site, stack_depth, &err);
    check(rc == 0, "kestro_malloc_bt_start: %d%s%s", rc, err ? ", " : "", err ? err : "");
    workload_run();

    bt_info *pool = nullptr;
    int stacks = kestro_malloc_bt_show(&pool);
    bool walked_out = false, named = false;
    print_bt_table(pool, stacks, &walked_out, &named);
    say("\nAs collapsed stacks (kestro_example --collapsed prints only these):\n\n");
    site_sums bt{0, 0, 0, 0};
    for (int i = 0; i < stacks; ++i) {
        const bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, i);
        if (collapsed) print_collapsed(r, stdout);
        if (!host_quiet) {
            fputs("  ", stdout);
            print_collapsed(r, stdout);
        }
        bt.allocs += r->alloc_cnt;
        bt.alloc_bytes += r->alloc_bytes;
        bt.live += r->alloc_cnt - r->free_cnt;
        bt.live_bytes += bt_live_bytes(r);
    }
    say("\n");
    if (stacks > 0 && !walked_out)
        say("  (the stack walker did not get past libkestro's own frames on this platform:\n"
            "  it needs unwind tables there. Stacks of zeros all count as one.)\n\n");
    else if (stacks > 0 && !named)
        say("  (dladdr named no frame of the host on this platform)\n\n");

    site_sums after = sums_of(site);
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

void stop_and_clear(void) {
    const char *err = nullptr;
    kestro_malloc_bt_stop();
    int bt = kestro_malloc_bt_clear(&err);
    kestro_malloc_cs_stop();
    int cs = kestro_malloc_cs_clear(&err);
    check(bt == 0 && cs == 0, "both trackings stopped and cleared");
}

}  // namespace

void debug_console(bool collapsed) {
    uint64_t since = 0;
    callsite_part(&since);
    stats_file_view();
    workload_release();
    backtrace_part(collapsed);
    workload_release();
    stop_and_clear();
}
