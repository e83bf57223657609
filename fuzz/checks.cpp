// The checks of the library against the model: records, blocks, tracking
// globals, both pools and the totals reports. The first difference aborts.
#include "sequence.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

namespace seq {

// Ends in abort, so code after a failed check never runs with the bad value: check_report can use
// its iterator once the lookup has passed.
void fail(const char *file, int line, const char *fmt, ...) {
    const char *base = strrchr(file, '/');
    fprintf(stderr, "sequence model: %s:%d: ", base ? base + 1 : file, line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    abort();
}

// Plants a fresh errno before a library call, so that the caller can tell whether the call left it
// alone. The first value is 0x4001 and they stay within 0x4000 to 0x4fff, far above real error
// numbers; neighbouring calls never get the same one.
int arm_errno() {
    static uint32_t calls;
    return errno = 0x4000 + (int)(++calls & 0xfff);
}

// requested counts the caller's bytes, allocated adds each block's overhead: a live 10-byte malloc
// holds 10 and 10 + H. Releases take both back, but zero is never lowered.
void check_record(const mrecord &r) {
    stats_counters *c = r.lib->desc->counters;
    CHECK_EQ(r.lib->magic, STATS_RECORD_MAGIC);
    // The model's name is already cut to KESTRO_NAME_MAX by stored_name, so a longer slot name
    // must be stored cut.
    if (r.name != r.lib->name) FAIL("record name '%s' vs '%s'", r.lib->name, r.name.c_str());
    CHECK_EQ(ld(c->alloc_count), r.c.alloc);
    CHECK_EQ(ld(c->free_count), r.c.freed);
    CHECK_EQ(ld(c->allocated_bytes), r.c.allocated);
    CHECK_EQ(ld(c->requested_bytes), r.c.requested);
    CHECK_EQ(ld(c->zero_size_count), r.c.zero);
}

// Needs b.bytes filled to b.size first; charged leaves it empty until fill or an assign.
void check_block_bytes(const mblock &b) {
    for (size_t i = 0; i < b.size; ++i)
        if (b.p[i] != b.bytes[i])
            FAIL("block %p byte %zu: %02x, expected %02x", (void *)b.p, i, b.p[i], b.bytes[i]);
}

void check_tracking_globals() {
    CHECK_EQ(ld(cs_track_st), trk.cs_st);
    CHECK_EQ(ld(bt_track_st), trk.bt_st);
    CHECK_EQ(ld(cur_epoch), trk.epoch);
    CHECK_EQ(ld(cs_info_idx_global), trk.cs_idx);
    CHECK_EQ(ld(cs_thread_cnt_global), trk.cs_threads);
    CHECK_EQ(ld(bt_info_idx_global), trk.bt_idx);
    CHECK_EQ(ld(bt_thread_cnt_global), trk.bt_threads);
    CHECK_EQ(ld(kestro_always_on_disabled), trk.always_off ? 1u : 0u);
    // State 1, which bt_count sets when the pool runs out, still keeps its callsite and depth;
    // only state 0 must have cleared the callsite.
    if (trk.bt_st) {
        CHECK_EQ(ld(tracked_callsite), trk.tracked);
        CHECK_EQ(ld(bt_max_depth), trk.bt_depth);
    } else {
        CHECK_EQ(ld(tracked_callsite), (kestro_callsite)0);
    }
    for (const mthread &t : threads) {
        // Until a thread registers, its cs_slot is left over from an earlier session or unset.
        if (!t.cs_registered) continue;
        current_stats *s = ld(kestro_stats_table[t.cs_slot]);
        CHECK(s != nullptr);
        CHECK_EQ(ld(s->max_bytes), t.max_bytes);
        CHECK_EQ(ld(s->max_cnt), t.max_cnt);
        CHECK_EQ(ld(s->max_bytes_callsite), t.max_bytes_cs);
        CHECK_EQ(ld(s->max_cnt_callsite), t.max_cnt_cs);
    }
}

void check_cs_pool() {
    // A non-null start value shows that the call itself stores null when there are no records.
    cs_info *pool = (cs_info *)1;
    int n = kestro_malloc_cs_show(&pool);
    CHECK_EQ((size_t)n, trk.cs.size());
    CHECK(n == 0 ? pool == nullptr : pool == ld(cs_info_block_pool));
    for (int i = 0; i < n; ++i) {
        // Indexes are drawn in step with push_back, so record i of the pool is entry i of the
        // model.
        const mcs &m = trk.cs[i];
        cs_info &r = pool[i];
        CHECK_EQ(r.callsite, m.callsite);
        CHECK_EQ(r.tid, threads[m.thread].tid);
        CHECK_EQ(ld(r.alloc_cnt), m.alloc_cnt);
        CHECK_EQ(ld(r.free_cnt), m.free_cnt);
        CHECK_EQ(ld(r.alloc_bytes), m.alloc_bytes);
        CHECK_EQ(ld(r.free_bytes), m.free_bytes);
        CHECK_EQ(r.reserved, 0u);
        CHECK(r.next == (m.next < 0 ? nullptr : pool + m.next));
    }
}

void check_bt_pool() {
    bt_info *pool = (bt_info *)1;
    int n = kestro_malloc_bt_show(&pool);
    CHECK_EQ((size_t)n, trk.bt.size());
    CHECK(n == 0 ? pool == nullptr : pool == ld(bt_info_block_pool));
    // Records are as long as the current depth makes them, so pool[i] would miss: with 8-byte
    // words, depth 4 adds 32 bytes to each.
    size_t stride = offsetof(bt_info, frames) + trk.bt_depth * sizeof(uintptr_t);
    for (int i = 0; i < n; ++i) {
        const mbt &m = trk.bt[i];
        bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, (uint32_t)i);
        CHECK((char *)r == (char *)pool + i * stride);
        CHECK_EQ(r->callsite, m.callsite);
        CHECK_EQ(r->tid, threads[m.thread].tid);
        CHECK_EQ(r->depth, m.depth);
        CHECK_EQ(ld(r->alloc_cnt), m.alloc_cnt);
        CHECK_EQ(ld(r->free_cnt), m.free_cnt);
        CHECK_EQ((uint64_t)r->alloc_bytes, m.alloc_bytes);
        // Words beyond a shallower stack must be zero. A match ignores the first two frames, so
        // those stay as the record's first allocation had them.
        for (uint32_t w = 0; w < m.depth; ++w) CHECK_EQ(r->frames[w], m.frames[w]);
        CHECK(r->next == (m.next < 0 ? nullptr : kestro_malloc_get_bt_info_by_idx(pool, m.next)));
    }
}

void check_report(uint32_t which) {
    // Records sharing a name are summed: two called "alpha" with 3 and 2 allocations must appear
    // as one entry of 5.
    std::map<std::string, counts> want;
    for (const mrecord &r : records) {
        if (r.kind != (which ? group_kind : type_kind)) continue;
        counts &w = want[r.name];
        w.alloc += r.c.alloc;
        w.freed += r.c.freed;
        w.allocated += r.c.allocated;
        w.requested += r.c.requested;
        w.zero += r.c.zero;
    }
    total_stats_data_list *list = get_total_stats_data_list(which);
    size_t n = 0;
    for (total_stats_data_list *e = list; e; e = e->next, ++n) {
        CHECK(e->data == &e->payload);
        auto it = want.find(e->data->name);
        if (it == want.end()) FAIL("report %u names '%s'", which, e->data->name);
        const counts &w = it->second;
        CHECK_EQ(e->data->alloc_count, w.alloc);
        CHECK_EQ(e->data->free_count, w.freed);
        CHECK_EQ(e->data->allocated_bytes, w.allocated);
        CHECK_EQ(e->data->requested_bytes, w.requested);
        CHECK_EQ(e->data->zero_size_count, w.zero);
        want.erase(it);  // each name once
    }
    if (!want.empty()) FAIL("report %u lacks '%s'", which, want.begin()->first.c_str());
    (void)n;
    release_total_stats_data_list(list);
}

// Nothing the library made may have changed while an operation of only
// foreign or null pointers ran.
void check_untouched() {
    // Covers only records that a slot still points to; end_input compares all of them.
    for (int k = 0; k < 2; ++k)
        for (const mslot &s : slots[k])
            if (s.rec >= 0) check_record(records[s.rec]);
}

}  // namespace seq
