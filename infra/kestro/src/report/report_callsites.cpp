// Callsite tracking's records as tables, per thread and summed per call
// site, call sites named by source line; and the collisions of site numbers.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "report_internal.h"

namespace {

// A record read field by field while its threads count on: releases first,
// so that none shows without its allocation.
cs_info snapshot(const cs_info *r) {
    cs_info c{};
    c.free_cnt = report_load_acquire(r->free_cnt);
    c.free_bytes = report_load_acquire(r->free_bytes);
    c.callsite = report_load(r->callsite);
    c.tid = report_load(r->tid);
    c.alloc_cnt = report_load(r->alloc_cnt);
    c.alloc_bytes = report_load(r->alloc_bytes);
    return c;
}

// The subtraction is unsigned: a freed total above the allocated one would wrap to a huge figure,
// so it belongs on records that went through snapshot, which loads the releases first.
inline uint64_t live_bytes(const cs_info &r) { return r.alloc_bytes - r.free_bytes; }

// By thread, then most live bytes, then callsite: the same order every run.
int by_thread_then_live(const void *a, const void *b) {
    const cs_info *x = (const cs_info *)a, *y = (const cs_info *)b;
    if (x->tid != y->tid) return x->tid < y->tid ? -1 : 1;
    // The larger figure sorts first. The values are compared, not subtracted, because a 64-bit
    // difference cut down to int could change sign.
    if (live_bytes(*x) != live_bytes(*y)) return live_bytes(*x) > live_bytes(*y) ? -1 : 1;
    if (x->callsite != y->callsite) return x->callsite < y->callsite ? -1 : 1;
    return 0;
}

// Width of "0x" plus two digits per byte of an address: 18 columns with 8-byte pointers, 10 with
// 4-byte ones.
constexpr int hex_width = 2 + 2 * (int)sizeof(uintptr_t);

// Every filled record, snapshot; rows null when there is no memory for them.
struct record_rows {
    cs_info *rows;
    int count;
    // Live totals over the kept rows, held by value so they outlast the rows array.
    uint64_t blocks, bytes;
};

// The caller frees rows. When rows is null, the count and both totals stay 0, because the loop
// never runs.
record_rows read_records(void) {
    cs_info *pool = nullptr;
    int n = kestro_malloc_cs_show(&pool);
    if (!pool) n = 0;
    // The extra byte keeps the request above zero when there are no records; malloc(0) may return
    // null, which would look like a lack of memory.
    record_rows r = {(cs_info *)malloc((size_t)n * sizeof(cs_info) + 1), 0, 0, 0};
    for (int i = 0; r.rows && i < n; ++i) {
        // Each record is copied once, so the row and the totals are built from the same figures
        // even while threads go on counting.
        cs_info c = snapshot(&pool[i]);
        if (c.alloc_cnt == 0) continue;  // drawn, not yet filled in
        r.blocks += c.alloc_cnt - c.free_cnt;
        r.bytes += live_bytes(c);
        r.rows[r.count++] = c;
    }
    return r;
}

// A site's sum over its threads' records.
struct site_sum {
    kestro_callsite callsite;
    uint32_t threads;
    uint64_t allocs, frees, bytes;  // summed, a count may pass 32 bits
};

// Only brings records of one site next to each other; their order within the site does not matter,
// as they are summed.
int by_callsite(const void *a, const void *b) {
    kestro_callsite x = ((const cs_info *)a)->callsite, y = ((const cs_info *)b)->callsite;
    return x < y ? -1 : x > y;
}

// Most live bytes, then callsite.
int by_live(const void *a, const void *b) {
    const site_sum *x = (const site_sum *)a, *y = (const site_sum *)b;
    if (x->bytes != y->bytes) return x->bytes > y->bytes ? -1 : 1;
    return x->callsite < y->callsite ? -1 : x->callsite > y->callsite;
}

// Takes a snapshot, not a pool record, so that the live columns agree with the allocs and frees
// printed beside them.
void print_row(FILE *out, const cs_info &r, kestro_report_thread_namer namer, void *arg) {
    char thread[64], cs[24], names[160], site[320];
    snprintf(cs, sizeof cs, "0x%" PRIxPTR, (uintptr_t)r.callsite);
    fprintf(out, "%7d %-16s %-*s %8u %8u %8u %12" PRIu64 "  %-24s %s\n", (int)r.tid,
            report_thread_name(r.tid, namer, arg, thread, sizeof thread), hex_width, cs,
            r.alloc_cnt, r.free_cnt, r.alloc_cnt - r.free_cnt, live_bytes(r),
            report_site_names(r.callsite, names, sizeof names),
            kestro_report_site_name(r.callsite, site, sizeof site));
}

const char *text(const char *s) { return s ? s : "?"; }

}  // namespace

// The host's namer is asked first; only when it is absent or returns null is the kernel's name for
// the thread read. The result always ends up in buf as one nonempty word, so the table's columns
// stay aligned.
const char *report_thread_name(int32_t tid, kestro_report_thread_namer namer, void *arg, char *buf,
                               size_t size) {
    const char *host = namer ? namer(tid, arg) : nullptr;
    ssize_t n = -1;
    if (host) {
        n = (ssize_t)snprintf(buf, size, "%s", host);
    } else {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/comm", (int)tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        // One byte is held back for the terminator stored below.
        n = fd >= 0 ? read(fd, buf, size - 1) : -1;
        if (fd >= 0) close(fd);
        // Ends the text on its trailing newline if it has one: "main\n" reads as 5 bytes, so the 0
        // goes to index 4; without the newline it goes to index n.
        if (n > 0) buf[n - (buf[n - 1] == '\n')] = 0;
    }
    // n is tested first, because after a failed open or read nothing has been stored in buf.
    if (n <= 0 || !*buf) snprintf(buf, size, "-");
    // "my thread" becomes "my_thread". The unsigned cast keeps bytes above 0x7f, as in UTF-8
    // names; as negative chars they would count as control characters.
    for (char *c = buf; *c; ++c)
        if ((unsigned char)*c <= ' ' || *c == 0x7f) *c = '_';
    return buf;
}

const char *report_site_names(kestro_callsite cs, char *buf, size_t size) {
    const kestro_site_desc *d = kestro_site_lookup(cs);
    if (d)
        snprintf(buf, size, "%s/%s", text(d->type_name), text(d->group_name));
    else
        snprintf(buf, size, "-");
    return buf;
}

extern "C" {

// A site with a descriptor gives "file:line function"; any other value is treated as a code
// address and described by report_object_offset.
const char *kestro_report_site_name(kestro_callsite callsite, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    if (const kestro_site_desc *d = kestro_site_lookup(callsite)) {
        snprintf(buf, size, "%s:%u %s", text(d->file), d->line, text(d->function));
        return buf;
    }
    return report_object_offset((uintptr_t)callsite, buf, size);
}

int kestro_report_callsites(FILE *out, kestro_report_thread_namer namer, void *arg) {
    if (!out) return report_invalid();
    cs_info *pool = nullptr;
    int n = kestro_malloc_cs_show(&pool);
    if (!pool) n = 0;
    fprintf(out, "%7s %-16s %-*s %8s %8s %8s %12s  %-24s %s\n", "tid", "thread", hex_width,
            "callsite", "allocs", "frees", "live", "live_bytes", "type/group", "site");
    // Sorted copies; without memory for them, the pool's order.
    cs_info *rows = (cs_info *)malloc((size_t)n * sizeof *rows + 1);
    int count = 0;
    uint64_t blocks = 0, bytes = 0;
    for (int i = 0; i < n; ++i) {
        cs_info r = snapshot(&pool[i]);
        if (r.alloc_cnt == 0) continue;  // drawn, not yet filled in
        blocks += r.alloc_cnt - r.free_cnt;
        bytes += live_bytes(r);
        if (rows)
            rows[count] = r;
        else
            print_row(out, r, namer, arg);
        // Counted whether the row was stored or printed at once, so the closing line is the same
        // either way.
        ++count;
    }
    if (rows) {
        qsort(rows, (size_t)count, sizeof *rows, by_thread_then_live);
        for (int i = 0; i < count; ++i) print_row(out, rows[i], namer, arg);
        free(rows);
    }
    fprintf(out, "%d records, %" PRIu64 " blocks live, %" PRIu64 " bytes live\n", count, blocks,
            bytes);
    return report_done(out);
}

int kestro_report_callsite_sums(FILE *out) {
    if (!out) return report_invalid();
    fprintf(out, "%-*s %7s %8s %8s %8s %12s  %-24s %s\n", hex_width, "callsite", "threads",
            "allocs", "frees", "live", "live_bytes", "type/group", "site");
    record_rows r = read_records();
    // The sums take the place of the records they are made of.
    site_sum *sums = r.rows ? (site_sum *)malloc((size_t)r.count * sizeof *sums + 1) : nullptr;
    // Reached when either allocation failed; the header is already written by then. ENOMEM is set
    // only if report_done succeeded, so an output error keeps its own errno.
    if (!sums) {
        free(r.rows);
        if (report_done(out) == 0) errno = ENOMEM;
        return -1;
    }
    // With equal callsites adjacent, one pass can build the sums by looking only at the last one.
    qsort(r.rows, (size_t)r.count, sizeof *r.rows, by_callsite);
    int n = 0;
    for (int i = 0; i < r.count; ++i) {
        const cs_info &c = r.rows[i];
        // Opens a new sum when the callsite changes: callsites 5, 5, 9 give two sums, with threads
        // 2 and 1. There are never more sums than records, so r.count entries are enough.
        if (n == 0 || sums[n - 1].callsite != c.callsite) sums[n++] = {c.callsite, 0, 0, 0, 0};
        site_sum &s = sums[n - 1];
        ++s.threads;
        s.allocs += c.alloc_cnt;
        s.frees += c.free_cnt;
        s.bytes += live_bytes(c);
    }
    free(r.rows);
    qsort(sums, (size_t)n, sizeof *sums, by_live);
    for (int i = 0; i < n; ++i) {
        const site_sum &s = sums[i];
        char cs[24], names[160], site[320];
        snprintf(cs, sizeof cs, "0x%" PRIxPTR, (uintptr_t)s.callsite);
        fprintf(out, "%-*s %7u %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %12" PRIu64 "  %-24s %s\n",
                hex_width, cs, s.threads, s.allocs, s.frees, s.allocs - s.frees, s.bytes,
                report_site_names(s.callsite, names, sizeof names),
                kestro_report_site_name(s.callsite, site, sizeof site));
    }
    free(sums);
    fprintf(out, "%d sites, %" PRIu64 " blocks live, %" PRIu64 " bytes live\n", n, r.blocks,
            r.bytes);
    return report_done(out);
}

int kestro_report_collisions(FILE *out) {
    if (!out) return report_invalid();
    kestro_site_collision pairs[64];
    uint32_t n = kestro_site_collisions(pairs, 64);
    fprintf(out, "site number collisions: %u\n", n);
    // n may exceed the array's 64 entries, so the loop is bounded by both.
    for (uint32_t i = 0; i < n && i < 64; ++i) {
        const kestro_site_desc *a = pairs[i].first, *b = pairs[i].second;
        fprintf(out, "0x%08" PRIxPTR "  %s:%u %s  %s:%u %s\n", (uintptr_t)kestro_site_number_of(a),
                text(a->file), a->line, text(a->function), text(b->file), b->line,
                text(b->function));
    }
    // With n at 70, 64 pairs are listed and this prints 6 more.
    if (n > 64) fprintf(out, "(and %u more)\n", n - 64);
    return report_done(out);
}

}  // extern "C"
