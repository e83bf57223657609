// The entry-point family under callsite and backtrace tracking: a resize is
// a release of the old block (counted only while its tracking records are
// current) and an allocation by the resizing call, counted by the state of
// tracking at the resize.
#include <string.h>

#include "tracking_fixture.h"

namespace {

using ResizeTracking = TrackingTest;

// Call sites of their own slots, distinct from alloc_at's.
stats_record *type_slot, *group_slot;
#define AT(cs) (kestro_callsite)(cs), &type_slot, "resize", &group_slot, "resize"

void *resize(kestro_callsite cs, void *p, size_t n) { return __kestro_realloc(AT(cs), p, n); }

struct cs_view {
    uint32_t alloc_cnt, free_cnt;
    uint64_t alloc_bytes, free_bytes;
    bool operator==(const cs_view &) const = default;
};
std::ostream &operator<<(std::ostream &o, const cs_view &v) {
    return o << "{alloc " << v.alloc_cnt << ", free " << v.free_cnt << ", bytes "
             << v.alloc_bytes << "/" << v.free_bytes << "}";
}
cs_view view(const cs_info *r) {
    return {load32(r->alloc_cnt), load32(r->free_cnt),
            __atomic_load_n(&r->alloc_bytes, __ATOMIC_SEQ_CST),
            __atomic_load_n(&r->free_bytes, __ATOMIC_SEQ_CST)};
}

TEST_F(ResizeTracking, RunningTrackingCountsAReleaseAndAnAllocation) {
    start_cs();
    const int32_t me = thread_id();
    char *p = (char *)alloc_at(0x100, 10);
    memcpy(p, "tracked!!", 10);
    char *q = (char *)resize(0x200, p, 40);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "tracked!!");
    cs_info *old_rec = cs_find(me, 0x100), *new_rec = cs_find(me, 0x200);
    ASSERT_NE(old_rec, nullptr);
    ASSERT_NE(new_rec, nullptr);
    EXPECT_EQ(view(old_rec), (cs_view{1, 1, 10, 10}));
    EXPECT_EQ(view(new_rec), (cs_view{1, 0, 40, 0}));
    EXPECT_EQ(header_of(q)->cs_rec, new_rec);
    EXPECT_EQ(header_of(q)->epoch & 0xffff, load32(cur_epoch) & 0xffff);
    __kestro_free(q);
    EXPECT_EQ(view(new_rec), (cs_view{1, 1, 40, 40}));
    stop_clear_cs();
}

TEST_F(ResizeTracking, StoppedTrackingCountsTheReleaseButNotTheNewBlock) {
    start_cs();
    const int32_t me = thread_id();
    void *p = alloc_at(0x100, 10);
    kestro_malloc_cs_stop();
    void *q = resize(0x200, p, 40);
    ASSERT_NE(q, nullptr);
    cs_info *old_rec = cs_find(me, 0x100);
    ASSERT_NE(old_rec, nullptr);
    EXPECT_EQ(view(old_rec), (cs_view{1, 1, 10, 10}));
    EXPECT_EQ(cs_find(me, 0x200), nullptr);
    EXPECT_EQ(header_of(q)->cs_rec, nullptr);
    __kestro_free(q);
    EXPECT_EQ(view(old_rec), (cs_view{1, 1, 10, 10}));
    stop_clear_cs();
}

// Counted before a clear, resized after it: no cs_info is touched, neither
// while tracking is cleared nor in the pool of a later start, where a record
// of the same call site may lie where the old one lay.
TEST_F(ResizeTracking, CountedBeforeAClearResizedAfterItTouchesNoCsInfo) {
    start_cs();
    const int32_t me = thread_id();
    void *p1 = alloc_at(0x100, 10), *p2 = alloc_at(0x100, 20), *p3 = __kestro_calloc(AT(0x100), 2, 15);
    cs_info *before = header_of(p1)->cs_rec;
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(header_of(p3)->cs_rec, before);
    stop_clear_cs();

    void *q1 = resize(0x300, p1, 50);  // tracking cleared
    ASSERT_NE(q1, nullptr);
    EXPECT_EQ(header_of(q1)->cs_rec, nullptr);
    EXPECT_TRUE(cs_records().empty());

    start_cs();  // a new pool, and a new epoch
    void *fresh = alloc_at(0x100, 5);
    cs_info *now = cs_find(me, 0x100);
    ASSERT_NE(now, nullptr);
    if (now == before) GTEST_LOG_(INFO) << "the new record lies where the old one lay";
    void *q2 = resize(0x300, p2, 60);
    void *q3 = resize(0x300, p3, 70);
    EXPECT_EQ(view(now), (cs_view{1, 0, 5, 0})) << "the old blocks' releases are not counted";
    cs_info *resized = cs_find(me, 0x300);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(view(resized), (cs_view{2, 0, 130, 0})) << "only the resizes after the start";
    EXPECT_EQ(header_of(q2)->cs_rec, resized);
    EXPECT_EQ(cs_records().size(), 2u);
    for (void *p : {q1, q2, q3, fresh}) __kestro_free(p);
    EXPECT_EQ(view(now), (cs_view{1, 1, 5, 5}));
    EXPECT_EQ(view(resized), (cs_view{2, 2, 130, 130}));
    stop_clear_cs();
}

TEST_F(ResizeTracking, TheCallsiteTagNamesTheResizedBlock) {
    start_cs();
    const int32_t me = thread_id();
    void *p = alloc_at(0x100, 8);
    kestro_set_callsite_tag(0x777);
    void *z = resize(0x200, p, 0);  // a release: the tag stays
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x777u);  // fetching takes it: set it again
    kestro_set_callsite_tag(0x777);
    p = alloc_at(0x100, 8);  // consumes the tag
    EXPECT_EQ(header_of(p)->cs_rec, cs_find(me, 0x777));
    kestro_set_callsite_tag(0x778);
    void *q = resize(0x200, p, 16);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0u) << "consumed by the resize";
    ASSERT_NE(cs_find(me, 0x778), nullptr);
    EXPECT_EQ(header_of(q)->cs_rec, cs_find(me, 0x778));
    EXPECT_EQ(cs_find(me, 0x200), nullptr);
    __kestro_free(q);
    stop_clear_cs();
}

TEST_F(ResizeTracking, AlignedAndZeroFilledBlocksAreCountedBySize) {
    start_cs();
    const int32_t me = thread_id();
    void *a = __kestro_memalign(AT(0x400), 64, 100);
    void *c = __kestro_calloc(AT(0x400), 3, 5);
    void *v = __kestro_valloc(AT(0x400), 10);
    void *pm = nullptr;
    ASSERT_EQ(__kestro_posix_memalign(AT(0x400), &pm, 128, 7), 0);
    cs_info *r = cs_find(me, 0x400);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(view(r), (cs_view{4, 0, 100 + 15 + 10 + 7, 0})) << "the caller's sizes, not the totals";
    void *a2 = resize(0x401, a, 30);  // an aligned block moves
    EXPECT_EQ(view(r), (cs_view{4, 1, 132, 100}));
    ASSERT_NE(cs_find(me, 0x401), nullptr);
    EXPECT_EQ(view(cs_find(me, 0x401)), (cs_view{1, 0, 30, 0}));
    for (void *p : {a2, c, v, pm}) __kestro_free(p);
    EXPECT_EQ(view(r), (cs_view{4, 4, 132, 132}));
    stop_clear_cs();
}

TEST_F(ResizeTracking, BacktraceTrackingOfTheTrackedCallsite) {
    start_bt(0x500, 4);
    void *p = __kestro_malloc(AT(0x500), 10);
    bt_info *old_bt = header_of(p)->bt_rec;
    ASSERT_NE(old_bt, nullptr);
    void *q = resize(0x500, p, 20);  // the tracked site again: counted again
    EXPECT_EQ(load32(old_bt->free_cnt), 1u);
    ASSERT_NE(header_of(q)->bt_rec, nullptr);
    uint32_t allocs = 0;
    for (bt_info *b : bt_records()) allocs += load32(b->alloc_cnt);
    EXPECT_EQ(allocs, 2u);
    void *r = resize(0x501, q, 30);  // another site: released, not counted
    EXPECT_EQ(header_of(r)->bt_rec, nullptr);
    uint32_t frees = 0;
    for (bt_info *b : bt_records()) frees += load32(b->free_cnt);
    EXPECT_EQ(frees, 2u);

    // Counted before a clear, resized after a new start: not followed.
    void *s = __kestro_malloc(AT(0x500), 10);
    ASSERT_NE(header_of(s)->bt_rec, nullptr);
    stop_clear_bt();
    start_bt(0x500, 4);
    void *t = resize(0x502, s, 40);
    EXPECT_TRUE(bt_records().empty()) << "nothing counted in the new pool";
    for (void *b : {r, t}) __kestro_free(b);
    stop_clear_bt();
}

}  // namespace
