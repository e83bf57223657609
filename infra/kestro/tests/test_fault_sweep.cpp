// Systematic fault injection. One scripted workload reaches every internal
// C-library allocation of the library (records, tables, registry nodes, the
// fork handlers, gates, both pools, the stats file's
// stream, the totals report's merge table, records, enumeration nodes and
// elements, the super handle) besides the blocks themselves. It runs once
// unharmed, then once for every k with the k-th allocation call failed, each
// run in a child process of its own. Every run checks that each entry point
// answered as the C library would (null, or an error number, exactly when
// the block's own allocation failed), that every record and cs_info/bt_info
// holds exactly what was charged to it, that a report is exact or, in the
// step that failed, a subset, and that what stays allocated at the end is
// part of what the unharmed run keeps (the design keeps records, tables,
// nodes and gates, nothing else).
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "seam_alloc.h"
#include "tracking_fixture.h"

extern "C" void __libc_free(void *);

namespace {

constexpr size_t H = sizeof(alloc_header);

// ---- what the unharmed run tells the others (shared across fork) ---------

constexpr int max_steps = 64, max_live = 512;
struct step_info {
    int begin;  // first call of the step
    int block;  // offset of the block's own call in the step, or -1
};
struct live_block {
    seam_kind kind;
    size_t a, b;
};
struct baseline {
    int calls;              // allocation calls of the whole workload
    int super_handle_call;  // index of the super handle's malloc
    int steps;
    step_info step[max_steps];
    int live;
    live_block kept[max_live];
};
baseline *base;

// ---- the run's own view: no allocation, plain static storage ------------

int fault;  // 0-based index of the failed call, or -1
bool unharmed;
int failures;

__attribute__((format(printf, 2, 3))) void note(int line, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "fault at call %d: line %d: %s\n", fault + 1, line, buf);
    ++failures;
}
#define EXPECT(c) \
    do { \
        if (!(c)) note(__LINE__, "%s", #c); \
    } while (0)

// Frees as they happen, so that what is still allocated at the end is known.
bool freed[seam_max_calls];
int reallocs_seen;

void account_reallocs() {
    for (; reallocs_seen < seam_count(); ++reallocs_seen) {
        const seam_call &c = seam_at(reallocs_seen);
        if (c.kind != SEAM_REALLOC || !c.result || !c.ptr) continue;
        for (int i = reallocs_seen - 1; i >= 0; --i)
            if (seam_at(i).result == c.ptr && !freed[i]) {
                freed[i] = true;
                break;
            }
    }
}

}  // namespace

extern "C" void free(void *p) {
    if (p && seam_count() > 0) {
        account_reallocs();
        for (int i = seam_count() - 1; i >= 0; --i)
            if (seam_at(i).result == p && !freed[i]) {
                freed[i] = true;
                break;
            }
    }
    __libc_free(p);
}

namespace {

// ---- steps -------------------------------------------------------------------

int step_no, step_begin;

void begin_step() {
    step_begin = seam_count();
    if (unharmed) base->step[step_no] = {step_begin, -1};
    ++step_no;
}
bool fault_in_step() { return fault >= step_begin && fault < seam_count(); }

// Whether the step's own call of that kind and first argument (the first
// such call of the step in the unharmed run) failed; with or_before, also
// whether it was never made because an earlier call of the step failed.
bool own_call_failed(seam_kind kind, size_t a, bool or_before = false) {
    int s = step_no - 1;
    if (unharmed) {
        for (int i = step_begin; i < seam_count(); ++i)
            if (seam_at(i).kind == kind && seam_at(i).a == a) {
                base->step[s].block = i - step_begin;
                break;
            }
        return false;
    }
    int at = fault - step_begin, own = base->step[s].block;
    if (getenv("KESTRO_SWEEP_TRACE") && fault_in_step())
        fprintf(stderr, "step %d: failed call %d (kind %d, %zu, %zu) at %d, own call at %d\n", s,
                fault + 1, seam_at(fault).kind, seam_at(fault).a, seam_at(fault).b, at, own);
    return fault_in_step() && own >= 0 && (or_before ? at <= own : at == own);
}
bool block_failed(seam_kind kind, size_t a) { return own_call_failed(kind, a); }

// Whether the failed call of this step is one of that kind and first argument.
bool failed_call(seam_kind kind, size_t a) {
    return fault_in_step() && seam_at(fault).kind == kind && seam_at(fault).a == a;
}

// ---- expected counts ---------------------------------------------------------

struct counts {
    uint64_t alloc, freed, allocated, requested, zero;
};
struct tally {
    const void *rec;
    counts c;
};
tally rec_tallies[64], cs_tallies[64], bt_tallies[64];
int n_rec, n_cs, n_bt;

counts &tally_of(tally *t, int &n, const void *rec) {
    for (int i = 0; i < n; ++i)
        if (t[i].rec == rec) return t[i].c;
    t[n] = {rec, {}};
    return t[n++].c;
}

struct block {
    void *p;
    size_t size, overhead;
};
block blocks[32];
int n_blocks;

// A block handed out: the charges its header names are tallied.
void charged(void *p, size_t size, size_t overhead, stats_record **ts, stats_record **gs) {
    alloc_header *h = (alloc_header *)p - 1;
    EXPECT(h->magic == ALLOC_HEADER_MAGIC);
    EXPECT(h->size == size);
    EXPECT(h->type_rec == *ts);  // charged to whatever the slot holds
    EXPECT(h->group_rec == *gs);
    for (stats_record *r : {h->type_rec, h->group_rec}) {
        if (!r) {
            EXPECT(fault_in_step());  // only a failed creation leaves a slot empty
            continue;
        }
        counts &c = tally_of(rec_tallies, n_rec, r);
        ++c.alloc;
        c.requested += size;
        c.allocated += size + overhead;
        c.zero += size == 0;
    }
    if (h->cs_rec) {
        counts &c = tally_of(cs_tallies, n_cs, h->cs_rec);
        ++c.alloc;
        c.requested += size;
    }
    if (h->bt_rec) ++tally_of(bt_tallies, n_bt, h->bt_rec).alloc;
    blocks[n_blocks++] = {p, size, overhead};
}

// Takes off the charges a header names, as a release or a resize does.
void released_charges(void *p, const alloc_header *h) {
    for (stats_record *r : {h->type_rec, h->group_rec}) {
        if (!r) continue;
        counts &c = tally_of(rec_tallies, n_rec, r);
        ++c.freed;
        c.allocated -= h->size + (h->base ? (uintptr_t)p - h->base : H);
        c.requested -= h->size;
    }
    if (h->cs_rec && cs_track_st && ((h->epoch ^ cur_epoch) & 0xffff) == 0) {
        counts &c = tally_of(cs_tallies, n_cs, h->cs_rec);
        ++c.freed;
        c.allocated += h->size;  // freed bytes
    }
    if (h->bt_rec && bt_track_st && ((h->epoch ^ cur_epoch) >> 16) == 0)
        ++tally_of(bt_tallies, n_bt, h->bt_rec).freed;
}

void forget(void *p) {
    for (int i = 0; i < n_blocks; ++i)
        if (blocks[i].p == p) blocks[i] = blocks[--n_blocks];
}

void check_records() {
    for (int i = 0; i < n_rec; ++i) {
        stats_counters *c = ((stats_record *)rec_tallies[i].rec)->desc->counters;
        const counts &t = rec_tallies[i].c;
        if (!(c->alloc_count == t.alloc && c->free_count == t.freed &&
              c->allocated_bytes == t.allocated && c->requested_bytes == t.requested &&
              c->zero_size_count == t.zero))
            note(__LINE__, "record %s: %llu %llu %llu %llu %llu, charged %llu %llu %llu %llu %llu",
                 ((stats_record *)rec_tallies[i].rec)->name, (unsigned long long)c->alloc_count,
                 (unsigned long long)c->free_count, (unsigned long long)c->allocated_bytes,
                 (unsigned long long)c->requested_bytes, (unsigned long long)c->zero_size_count,
                 (unsigned long long)t.alloc, (unsigned long long)t.freed,
                 (unsigned long long)t.allocated, (unsigned long long)t.requested,
                 (unsigned long long)t.zero);
    }
}

void check_pools() {
    cs_info *cs;
    int n = kestro_malloc_cs_show(&cs);
    uint64_t counted = 0;
    for (int i = 0; i < n; ++i) {
        const counts &t = tally_of(cs_tallies, n_cs, cs + i);
        EXPECT(cs[i].alloc_cnt == t.alloc && cs[i].alloc_bytes == t.requested);
        EXPECT(cs[i].free_cnt == t.freed && cs[i].free_bytes == t.allocated);
        counted += t.alloc;
    }
    bt_info *bt;
    n = kestro_malloc_bt_show(&bt);
    for (int i = 0; i < n; ++i) {
        bt_info *r = kestro_malloc_get_bt_info_by_idx(bt, (uint32_t)i);
        const counts &t = tally_of(bt_tallies, n_bt, r);
        EXPECT(r->alloc_cnt == t.alloc && r->free_cnt == t.freed);
    }
}

// Sums per name over every listed record of a kind, walked in place.
struct name_sum {
    const char *name;
    counts c;
};
int listed_sums(uint32_t which, name_sum *out) {
    int n = 0;
    for (hash_table_node *t = which ? get_first_hash_table() : get_first_ti_hash_table(); t;
         t = t->next)
        for (uint32_t b = 0; b < t->table->bucket_count; ++b)
            for (hash_link *l = t->table->buckets[b]; l; l = l->next) {
                stats_record *r = (stats_record *)l->pair->value;
                stats_counters *c = r->desc->counters;
                int i = 0;
                while (i < n && strcmp(out[i].name, r->name) != 0) ++i;
                if (i == n) out[n++] = {r->name, {}};
                out[i].c.alloc += c->alloc_count;
                out[i].c.freed += c->free_count;
                out[i].c.allocated += c->allocated_bytes;
                out[i].c.requested += c->requested_bytes;
                out[i].c.zero += c->zero_size_count;
            }
    return n;
}

// A report is exact; in a step whose allocation failed, the names it has
// are listed names, each with at most its full sums.
void check_report(uint32_t which) {
    begin_step();
    total_stats_data_list *list = get_total_stats_data_list(which);
    name_sum want[32];
    int n = listed_sums(which, want), rows = 0;
    bool partial = fault_in_step();
    for (total_stats_data_list *e = list; e; e = e->next, ++rows) {
        int i = 0;
        while (i < n && strcmp(want[i].name, e->data->name) != 0) ++i;
        EXPECT(i < n);
        if (i == n) continue;
        const counts &w = want[i].c;
        const total_stats_data &d = *e->data;
        if (partial)
            EXPECT(d.alloc_count <= w.alloc && d.free_count <= w.freed &&
                   d.allocated_bytes <= w.allocated && d.requested_bytes <= w.requested &&
                   d.zero_size_count <= w.zero);
        else
            EXPECT(d.alloc_count == w.alloc && d.free_count == w.freed &&
                   d.allocated_bytes == w.allocated && d.requested_bytes == w.requested &&
                   d.zero_size_count == w.zero);
    }
    EXPECT(partial ? rows <= n : rows == n);
    release_total_stats_data_list(list);
}

// ---- the workload ----------------------------------------------------------------

stats_record *type_a, *group_a, *type_b, *type_c, *group_c, *type_s, *group_s;
const kestro_callsite counted_site = 11, traced_site = 22;

#define LEAD_A 1, &type_a, "sweep-a", &group_a, "sweep-group"
#define LEAD_B 2, &type_b, "sweep-b", &group_a, "sweep-group"
#define LEAD_C counted_site, &type_c, "sweep-c", &group_c, "sweep-group-c"
#define LEAD_T traced_site, &type_c, "sweep-c", &group_c, "sweep-group-c"
#define LEAD_S counted_site, &type_s, "sweep-s", &group_s, "sweep-group-c"

// An allocation through __kestro_malloc: null exactly when its block failed,
// and then nothing charged and the tag still set.
void *step_malloc(void *(*alloc)(size_t), size_t size, kestro_callsite tag = 0) {
    begin_step();
    if (tag) kestro_set_callsite_tag(tag);
    void *p = alloc(size);
    bool failed = block_failed(SEAM_MALLOC, size + H);
    EXPECT((p == nullptr) == failed);
    if (tag) EXPECT(kestro_fetch_callsite_tag() == (failed ? tag : 0));
    return p;
}

void *malloc_a(size_t n) { return __kestro_malloc(LEAD_A, n); }
void *malloc_b(size_t n) { return __kestro_malloc(LEAD_B, n); }
void *malloc_c(size_t n) { return __kestro_malloc(LEAD_C, n); }
void *malloc_t(size_t n) { return __kestro_malloc(LEAD_T, n); }

void keep(void *p, size_t size, size_t overhead, stats_record **ts, stats_record **gs) {
    if (p) charged(p, size, overhead, ts, gs);
}

uintptr_t intercept_cb(void *h, uintptr_t, uintptr_t) { return (uintptr_t)h; }

void release(void *p) {
    released_charges(p, header_of(p));
    __kestro_free(p);
    forget(p);
}

// Everything but the super handle; returns with every block released and
// both kinds of tracking cleared.
void workload() {
    const char *err = nullptr;
    keep(step_malloc(malloc_a, 100, 77), 100, H, &type_a, &group_a);  // first: records, tables
    keep(step_malloc(malloc_a, 0), 0, H, &type_a, &group_a);          // retries a failed record
    keep(step_malloc(malloc_b, 3000), 3000, H, &type_b, &group_a);

    begin_step();
    int rc = kestro_malloc_cs_start(&err);  // the pool, the stats file's stream
    EXPECT(rc == (block_failed(SEAM_CALLOC, KESTRO_CS_POOL_RECORDS) ? -1 : 0));
    if (rc) EXPECT(err == malloc_dbg_cs_err_str_nomem);
    bool cs_on = rc == 0;

    void *c1 = step_malloc(malloc_c, 50);  // registration: gate (bucket arrays are mapped)
    keep(c1, 50, H, &type_c, &group_c);
    if (c1)
        EXPECT((header_of(c1)->cs_rec != nullptr) ==
               (cs_on && !failed_call(SEAM_CALLOC, KESTRO_CS_BUCKETS)));
    void *c2 = step_malloc(malloc_c, 60);  // a failed registration is tried again
    keep(c2, 60, H, &type_c, &group_c);
    if (c2)
        EXPECT((header_of(c2)->cs_rec != nullptr) ==
               (cs_on && !failed_call(SEAM_CALLOC, KESTRO_CS_BUCKETS)));

    begin_step();
    rc = kestro_malloc_bt_start(traced_site, 4, &err);
    EXPECT(rc == (block_failed(SEAM_CALLOC, KESTRO_BT_POOL_RECORDS) ? -1 : 0));
    bool bt_on = rc == 0;
    void *t1 = step_malloc(malloc_t, 70);
    keep(t1, 70, H, &type_c, &group_c);
    if (t1)
        EXPECT((header_of(t1)->bt_rec != nullptr) ==
               (bt_on && !failed_call(SEAM_CALLOC, KESTRO_BT_BUCKETS)));
    void *t2 = step_malloc(malloc_t, 80);
    keep(t2, 80, H, &type_c, &group_c);
    if (t2)
        EXPECT((header_of(t2)->bt_rec != nullptr) ==
               (bt_on && !failed_call(SEAM_CALLOC, KESTRO_BT_BUCKETS)));

    begin_step();
    void *z = __kestro_calloc(LEAD_C, 3, 7);
    EXPECT((z == nullptr) == block_failed(SEAM_CALLOC, 1));
    keep(z, 21, H, &type_c, &group_c);

    if (c1) {  // a resize that the C library refuses leaves the block as it was
        begin_step();
        alloc_header before = *header_of(c1);
        void *r = __kestro_realloc(LEAD_C, c1, 500);
        bool failed = block_failed(SEAM_REALLOC, 500 + H);
        EXPECT((r == nullptr) == failed);
        if (r) {  // one release of the old block, one allocation of the new
            forget(c1);
            released_charges(c1, &before);
            charged(r, 500, H, &type_c, &group_c);
        } else {
            EXPECT(header_of(c1)->magic == ALLOC_HEADER_MAGIC);
        }
    }

    begin_step();
    void *m = __kestro_memalign(LEAD_S, 16, 200);  // an overhead of more than a header
    EXPECT((m == nullptr) == block_failed(SEAM_MEMALIGN, 16));
    keep(m, 200, (H / 16 + 1) * 16, &type_s, &group_s);
    if (m) {  // an aligned block is resized into a fresh one
        begin_step();
        alloc_header before = *header_of(m);
        void *r = __kestro_realloc(LEAD_S, m, 300);
        EXPECT((r == nullptr) == block_failed(SEAM_MALLOC, 300 + H));
        if (r) {
            forget(m);
            released_charges(m, &before);
            charged(r, 300, H, &type_s, &group_s);
        } else {
            EXPECT(header_of(m)->magic == ALLOC_HEADER_MAGIC);
        }
    }

    begin_step();
    void *pm = &err, *out = pm;
    rc = __kestro_posix_memalign(LEAD_S, &out, 16, 40);
    bool pm_failed = block_failed(SEAM_POSIX_MEMALIGN, 16);
    EXPECT(rc == (pm_failed ? ENOMEM : 0));
    EXPECT((out == pm) == pm_failed);
    if (!pm_failed) keep(out, 40, (H / 16 + 1) * 16, &type_s, &group_s);

    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    begin_step();
    void *v = __kestro_valloc(LEAD_S, 100);
    EXPECT((v == nullptr) == block_failed(SEAM_MEMALIGN, page));
    keep(v, 100, page, &type_s, &group_s);
    begin_step();
    v = __kestro_pvalloc(LEAD_S, 10);
    EXPECT((v == nullptr) == block_failed(SEAM_MEMALIGN, page));
    keep(v, page, page, &type_s, &group_s);

    begin_step();
    char *s = __kestro_strdup(LEAD_S, "kestro");
    EXPECT((s == nullptr) == block_failed(SEAM_MALLOC, 7 + H));
    if (s) EXPECT(strcmp(s, "kestro") == 0);
    keep(s, 7, H, &type_s, &group_s);
    begin_step();
    s = __kestro_strndup(LEAD_S, "abcdef", 3);
    EXPECT((s == nullptr) == block_failed(SEAM_MALLOC, 4 + H));
    if (s) EXPECT(strcmp(s, "abc") == 0);
    keep(s, 4, H, &type_s, &group_s);
    begin_step();
    s = nullptr;
    rc = __kestro_asprintf(LEAD_S, &s, "%d-%s", 42, "x");
    bool as_failed = block_failed(SEAM_MALLOC, 5 + H);
    EXPECT(rc == (as_failed ? -1 : 4));
    EXPECT((s == nullptr) == as_failed);
    keep(s, 5, H, &type_s, &group_s);
    begin_step();
    s = __kestro_tempnam(LEAD_S, "/tmp", "ksw");
    size_t len = s ? strlen(s) + 1 : 0;
    // Null exactly when the C library's own tempnam or the copy's block failed.
    if (unharmed) EXPECT(s != nullptr);
    EXPECT((s == nullptr) == own_call_failed(SEAM_MALLOC, len + H, true));
    if (s) keep(s, len, H, &type_s, &group_s);

    check_records();
    check_pools();
    check_report(0);
    check_report(1);

    begin_step();  // releases under tracking; then the clears, which allocate nothing
    while (n_blocks > 2) release(blocks[n_blocks - 1].p);
    kestro_malloc_cs_stop();
    kestro_malloc_bt_stop();
    while (n_blocks) release(blocks[n_blocks - 1].p);
    check_records();
    check_pools();
    EXPECT(kestro_malloc_cs_clear(&err) == 0);
    EXPECT(kestro_malloc_bt_clear(&err) == 0);
    check_report(0);
    check_report(1);
    for (int i = 0; i < n_rec; ++i) {
        stats_counters *c = ((stats_record *)rec_tallies[i].rec)->desc->counters;
        EXPECT(c->allocated_bytes == 0 && c->requested_bytes == 0 && c->alloc_count == c->free_count);
    }

    begin_step();
    __vyl_init();
    EXPECT(__kestro_mem_intercept_write_register(intercept_cb) == 0);
    EXPECT(__kestro_mem_intercept_write_unregister(intercept_cb) == 0);
}

// What is still allocated: everything delivered and not given back.
int still_allocated(live_block *out) {
    account_reallocs();
    int n = 0;
    for (int i = 0; i < seam_count(); ++i) {
        const seam_call &c = seam_at(i);
        if (c.result && !freed[i] && n < max_live) out[n++] = {c.kind, c.a, c.b};
    }
    return n;
}

// Whether every entry of `some` is matched by its own entry of `all`.
bool kept_by_design(const live_block *some, int n, const live_block *all, int m) {
    bool used[max_live] = {};
    for (int i = 0; i < n; ++i) {
        int j = 0;
        while (j < m && (used[j] || all[j].kind != some[i].kind || all[j].a != some[i].a ||
                         all[j].b != some[i].b))
            ++j;
        if (j == m) return false;
        used[j] = true;
    }
    return true;
}

// One run: k is the 1-based call to fail, 0 for none.
int run(int k) {
    fault = k - 1;
    unharmed = k == 0;
    seam_begin();
    if (k) seam_fail_nth_any(k);
    workload();
    live_block live[max_live];
    int n = still_allocated(live);
    if (unharmed) {
        base->steps = step_no;
        base->live = n;
        memcpy(base->kept, live, sizeof(live_block) * n);
    } else if (!kept_by_design(live, n, base->kept, base->live)) {
        note(__LINE__, "blocks left allocated beyond what the unharmed run keeps");
        for (int i = 0; i < n; ++i)
            fprintf(stderr, "  kind %d (%zu, %zu)\n", live[i].kind, live[i].a, live[i].b);
    }
    int calls = seam_count();
    // The super handle last: without memory for it the process aborts.
    __vyl_init();
    if (unharmed) base->super_handle_call = seam_count();
    void *h = __kestro_get_super_handle();
    EXPECT(h != nullptr && h == __CR__live_superh);
    __kestro_free_super_handle();
    if (unharmed) base->calls = seam_count();
    if (unharmed && getenv("KESTRO_SWEEP_TRACE"))
        for (int i = 0, st = 0; i < seam_count(); ++i) {
            while (st + 1 < base->steps && base->step[st + 1].begin <= i) ++st;
            fprintf(stderr, "call %d (step %d): kind %d (%zu, %zu)\n", i + 1, st,
                    seam_at(i).kind, seam_at(i).a, seam_at(i).b);
        }
    seam_end();
    (void)calls;
    return failures ? 1 : 0;
}

int run_in_child(int k) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(run(k));
    int status = 0;
    waitpid(pid, &status, 0);
    remove_stats_files(pid);  // also when the run ended early
    return status;
}

extern "C" int ruvo_get_traceback(void **buffer, int size) {
    for (int i = 0; i < size; ++i) buffer[i] = (void *)(uintptr_t)(0x100 * (i + 1));
    return size;
}

using FaultSweep = TrackingTest;

TEST_F(FaultSweep, EveryInternalAllocationFailedInTurn) {
    base = (baseline *)mmap(nullptr, sizeof(baseline), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    int status = run_in_child(0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unharmed run failed";
    ASSERT_GT(base->calls, 20);
    ASSERT_LT(base->calls, seam_max_calls);
    int injected = 0;
    for (int k = 1; k <= base->calls; ++k) {
        status = run_in_child(k);
        ++injected;
        if (k == base->super_handle_call + 1) {  // no memory for a super handle: abort
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "call " << k;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "call " << k << " of " << base->calls << " failed: "
            << (WIFSIGNALED(status) ? "signal " : "exit ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    printf("fault sweep: %d allocation calls, each failed in a run of its own (%d faults)\n",
           base->calls, injected);
    munmap(base, sizeof(baseline));
}

}  // namespace
