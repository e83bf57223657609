// Backtrace tracking through the library's entry points. This executable
// supplies the stacks: its ruvo_get_traceback takes the place of the
// library's weak one.
#include <string.h>

#include <thread>
#include <vector>

#include "tracking_fixture.h"

namespace {

// Holds the maximum number of words whatever depth a test starts with; the walker copies a prefix,
// so one stack serves any depth.
struct stack {
    uintptr_t w[KESTRO_BT_MAX_DEPTH];
};
// Thread-local like next_len, so a thread's walk returns the stack which that same thread put here
// just before allocating.
__thread stack next_stack;
__thread int next_len = KESTRO_BT_MAX_DEPTH;  // words the walker stores
// Comparing walks before and after an allocation shows whether the walker ran at all, which a null
// bt_rec alone would not tell.
int walks, last_walk_size;

}  // namespace

// Stores the smaller of next_len and size and leaves the rest of buffer as it found it. With
// next_len 3 and size 6, words 3 to 5 are not written here, so any zeros found there come from the
// library.
extern "C" int ruvo_get_traceback(void **buffer, int size) {
    int n = next_len < size ? next_len : size;
    memcpy(buffer, next_stack.w, n * sizeof(void *));
    __atomic_add_fetch(&walks, 1, __ATOMIC_RELAXED);
    last_walk_size = size;
    return n;
}

namespace {

using BacktraceTracking = TrackingTest;

const char *const untouched = "untouched";
const kestro_callsite T = 0x5150;  // the tracked callsite of most tests

// Word i is 0x10000 + seed * 0x1000 + i * 0x40, so seed 2 gives 0x12000, 0x12040, 0x12080 and so
// on. Different seeds share no words while i * 0x40 stays below 0x1000.
stack make_stack(uintptr_t seed) {
    stack s;
    for (int i = 0; i < KESTRO_BT_MAX_DEPTH; ++i) s.w[i] = 0x10000 + seed * 0x1000 + i * 0x40;
    return s;
}

// The bucket the tests expect for a stack: the sum of its first depth words, shifted right by 3,
// modulo 64. Adding 8 to the sum moves to the next bucket, and adding a multiple of 512 (64 * 8)
// comes back to the same one. make_stack(2) at depth 8 sums to 0x90700, which is bucket 32.
uint32_t bucket_of(const stack &s, uint32_t depth) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < depth; ++i) sum += (uint32_t)s.w[i];
    return (sum >> 3) & 63;
}

// The stack must be set on the thread that allocates, right before the call, because the walker
// reads it from that thread's next_stack.
void *alloc_from(const stack &s, size_t size, kestro_callsite callsite = T) {
    next_stack = s;
    return alloc_at(callsite, size);
}

TEST_F(BacktraceTracking, StartStopClearFollowTheStateTable) {
    enum { START, STOP, CLEAR };
    struct step {
        int op;
        kestro_callsite callsite;
        uint32_t depth;
        int rc;
        const char *msg;
        uint32_t state, epoch;
        kestro_callsite tracked;
        uint32_t max_depth;
    };
    const char *bad_depth = malloc_dbg_bt_err_str_invalid_depth, *on = malloc_dbg_bt_err_str_on;
    // The rows run in order on one library state, so each starts from what the row above left.
    // State 0 has no pool, 2 is tracking, and 1 is stopped with the pool kept. The epoch rises by
    // 0x10000 when a start leaves state 0, not when it resumes from 1, and a resume accepts even
    // depth 0 because the first start fixed the depth.
    const step steps[] = {
        {STOP, 0, 0, 0, untouched, 0, 0, 0, 0},
        {CLEAR, 0, 0, 0, untouched, 0, 0, 0, 0},
        {START, 5, 0, -1, bad_depth, 0, 0, 0, 0},
        {START, 5, 17, -1, bad_depth, 0, 0, 0, 0},
        {START, 5, 16, 0, untouched, 2, 0x10000, 5, 16},
        {START, 5, 3, 0, untouched, 2, 0x10000, 5, 16},  // same callsite: depth ignored
        {START, 6, 4, -1, on, 2, 0x10000, 5, 16},
        {CLEAR, 0, 0, -1, malloc_dbg_bt_err_str_no_stop, 2, 0x10000, 5, 16},
        {STOP, 0, 0, 0, untouched, 1, 0x10000, 5, 16},
        {STOP, 0, 0, 0, untouched, 1, 0x10000, 5, 16},
        {START, 6, 4, -1, on, 1, 0x10000, 5, 16},
        {START, 5, 0, 0, untouched, 2, 0x10000, 5, 16},
        {STOP, 0, 0, 0, untouched, 1, 0x10000, 5, 16},
        {CLEAR, 0, 0, 0, untouched, 0, 0x10000, 0, 16},  // the depth is kept
        {CLEAR, 0, 0, 0, untouched, 0, 0x10000, 0, 16},
        {START, 7, 1, 0, untouched, 2, 0x20000, 7, 1},
    };
    int i = 0;
    for (const step &s : steps) {
        // A sentinel compared by address: finding it unchanged shows that a call that succeeded
        // did not write the message pointer.
        const char *err = untouched;
        int rc = s.op == START  ? kestro_malloc_bt_start(s.callsite, s.depth, &err)
                 : s.op == STOP ? kestro_malloc_bt_stop()
                                : kestro_malloc_bt_clear(&err);
        EXPECT_EQ(rc, s.rc) << "step " << i;
        EXPECT_EQ(err, s.msg) << "step " << i;
        EXPECT_EQ(load32(bt_track_st), s.state) << "step " << i;
        EXPECT_EQ(load32(cur_epoch), s.epoch) << "step " << i;
        EXPECT_EQ(tracked_callsite, s.tracked) << "step " << i;
        EXPECT_EQ(load32(bt_max_depth), s.max_depth) << "step " << i;
        // The pool exists in states 1 and 2 and is gone in 0, so a stop keeps the records readable
        // until the clear.
        EXPECT_EQ(bt_info_block_pool == nullptr, s.state == 0) << "step " << i;
        ++i;
    }
}

TEST_F(BacktraceTracking, MessageTextsAreExact) {
    EXPECT_STREQ(malloc_dbg_bt_err_str_on,
                 "Backtrace tracking is active. Please stop and clear first.");
    EXPECT_STREQ(malloc_dbg_bt_err_str_invalid_depth, "Invalid backtrace depth.");
    EXPECT_STREQ(malloc_dbg_bt_err_str_nomem, "No memory to collect backtrace.");
    EXPECT_STREQ(malloc_dbg_bt_err_str_no_stop, "Please stop backtrace tracking first.");
}

TEST_F(BacktraceTracking, RecordHoldsTheCapturedStack) {
    start_bt(T, 8);
    stack s = make_stack(1);
    void *p = alloc_from(s, 24);
    // The walker is asked for the depth given at the start, not for the maximum.
    EXPECT_EQ(last_walk_size, 8);
    std::vector<bt_info *> recs = bt_records();
    ASSERT_EQ(recs.size(), 1u);
    bt_info *r = recs[0];
    EXPECT_EQ(header_of(p)->bt_rec, r);
    EXPECT_EQ(r->callsite, T);
    EXPECT_EQ(r->tid, thread_id());
    EXPECT_EQ(r->depth, 8u);
    EXPECT_EQ(r->alloc_cnt, 1u);
    // The bytes are the caller's 24, without the header's overhead.
    EXPECT_EQ(r->alloc_bytes, 24u);
    EXPECT_EQ(memcmp(r->frames, s.w, 8 * sizeof(uintptr_t)), 0);
    EXPECT_EQ(r->reserved0 | r->reserved1, 0u);
    for (uint8_t b : r->reserved2) EXPECT_EQ(b, 0);
    EXPECT_EQ(r->next, nullptr);
    __kestro_free(p);
    // The record lies in the pool and not in the block, so it can still be read after the block is
    // released.
    EXPECT_EQ(r->free_cnt, 1u);
}

TEST_F(BacktraceTracking, StacksAreOneRecordWhenWords2OnMatchInOneBucket) {
    start_bt(T, 8);
    const stack base = make_stack(2);
    stack deep_same_bucket = base, deep_other_bucket = base, shallow_same_bucket = base,
          shallow_other_bucket = base;
    deep_same_bucket.w[2] += 512;  // the sum moves by 512: same bucket
    // Together with the line above, the sum moves by 512 - 1024 = -512, one full turn of the 64
    // buckets.
    deep_same_bucket.w[3] -= 1024;
    deep_other_bucket.w[5] += 8;
    // Adding 512 here and taking it away from word 1 leaves the sum as it was.
    shallow_same_bucket.w[0] += 512;
    shallow_same_bucket.w[1] -= 512;
    shallow_other_bucket.w[0] += 8;
    // These four checks guard the setup: if the bucket rule or the stacks change, the test stops
    // here instead of passing for the wrong reason.
    ASSERT_EQ(bucket_of(deep_same_bucket, 8), bucket_of(base, 8));
    ASSERT_NE(bucket_of(deep_other_bucket, 8), bucket_of(base, 8));
    ASSERT_EQ(bucket_of(shallow_same_bucket, 8), bucket_of(base, 8));
    ASSERT_NE(bucket_of(shallow_other_bucket, 8), bucket_of(base, 8));

    std::vector<void *> blocks;
    blocks.push_back(alloc_from(base, 1));
    blocks.push_back(alloc_from(base, 1));
    bt_info *r = header_of(blocks[0])->bt_rec;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(header_of(blocks[1])->bt_rec, r);
    EXPECT_EQ(r->alloc_cnt, 2u);

    // A record matches when the bucket and the words from 2 on agree. Words 0 and 1 count only
    // through the sum, so a change there that keeps the bucket joins the existing record, and one
    // that moves the bucket makes a new one.
    struct { const char *name; const stack *s; bool same; } rows[] = {
        {"words 2-7 differ, same bucket", &deep_same_bucket, false},
        {"words 2-7 differ, other bucket", &deep_other_bucket, false},
        {"words 0-1 differ, same bucket", &shallow_same_bucket, true},
        {"words 0-1 differ, other bucket", &shallow_other_bucket, false},
    };
    for (auto row : rows) {
        void *p = alloc_from(*row.s, 1);
        blocks.push_back(p);
        EXPECT_EQ(header_of(p)->bt_rec == r, row.same) << row.name;
    }
    // The two base blocks and the shallow stack of the same bucket. The other three stacks have a
    // record each, which makes four in all.
    EXPECT_EQ(r->alloc_cnt, 3u);
    EXPECT_EQ(kestro_malloc_bt_show(nullptr), 4);
    for (void *p : blocks) __kestro_free(p);
    EXPECT_EQ(r->free_cnt, 3u);
}

// With two words there is nothing from word 2 on to compare, so the bucket alone decides. The sum
// of b is 512 + 1536 = 2048 above that of a, four full turns, while c is 8 higher and lands in the
// next bucket.
TEST_F(BacktraceTracking, AtDepthTwoABucketIsOneRecord) {
    start_bt(T, 2);
    stack a = make_stack(3), b = a, c = a;
    b.w[0] += 512;  // differs in both words, same bucket
    b.w[1] += 1536;
    c.w[1] += 8;
    ASSERT_EQ(bucket_of(a, 2), bucket_of(b, 2));
    ASSERT_NE(bucket_of(a, 2), bucket_of(c, 2));
    void *pa = alloc_from(a, 1), *pb = alloc_from(b, 1), *pc = alloc_from(c, 1);
    EXPECT_EQ(header_of(pa)->bt_rec, header_of(pb)->bt_rec);
    EXPECT_NE(header_of(pa)->bt_rec, header_of(pc)->bt_rec);
    EXPECT_EQ(kestro_malloc_bt_show(nullptr), 2);
    for (void *p : {pa, pb, pc}) __kestro_free(p);
}

TEST_F(BacktraceTracking, WordsTheWalkerLeavesAreZero) {
    start_bt(T, 6);
    stack s = make_stack(4);
    // Half of the six words asked for, so the tail of the record has to be filled by the library.
    next_len = 3;
    void *p = alloc_from(s, 1);
    bt_info *r = header_of(p)->bt_rec;
    ASSERT_NE(r, nullptr);
    const uintptr_t want[6] = {s.w[0], s.w[1], s.w[2], 0, 0, 0};
    EXPECT_EQ(memcmp(r->frames, want, sizeof want), 0);
    stack zeros = s;
    zeros.w[3] = zeros.w[4] = zeros.w[5] = 0;
    // Back to the full length, so that the explicit zeros come from the walker this time. It also
    // restores the value for later tests on this thread.
    next_len = KESTRO_BT_MAX_DEPTH;
    void *q = alloc_from(zeros, 1);  // the same stack, written out
    EXPECT_EQ(header_of(q)->bt_rec, r);
    __kestro_free(p);
    __kestro_free(q);
}

TEST_F(BacktraceTracking, OnlyTheTrackedCallsiteIsCaptured) {
    start_bt(T, 4);
    int before = walks;
    void *p = alloc_from(make_stack(5), 1, T + 1);
    EXPECT_EQ(header_of(p)->bt_rec, nullptr);
    EXPECT_EQ(walks, before);
    // The tag takes the place of the callsite passed in, so an allocation at T + 1 is captured and
    // recorded as T.
    kestro_set_callsite_tag(T);  // the tag makes another site the tracked one
    void *q = alloc_from(make_stack(5), 1, T + 1);
    ASSERT_NE(header_of(q)->bt_rec, nullptr);
    EXPECT_EQ(header_of(q)->bt_rec->callsite, T);
    __kestro_free(p);
    __kestro_free(q);
}

TEST_F(BacktraceTracking, FullPoolStopsTrackingAndAStartResumesIt) {
    start_bt(T, 4);
    std::vector<void *> blocks;
    for (int i = 0; i < KESTRO_BT_POOL_RECORDS; ++i) {
        stack s = make_stack(6);
        // Steps of 0x1000 are multiples of 512, so all these stacks fall in one bucket and word 2
        // alone tells them apart. The test therefore also walks a chain as long as the pool.
        s.w[2] = 0x100000 + i * 0x1000;
        blocks.push_back(alloc_from(s, 1));
    }
    // Filling the last record does not stop tracking; that takes an allocation which needs one
    // more.
    EXPECT_EQ(load32(bt_track_st), 2u);
    stack fresh = make_stack(7);
    void *p = alloc_from(fresh, 1);  // would need record 513
    EXPECT_EQ(header_of(p)->bt_rec, nullptr);
    EXPECT_EQ(load32(bt_track_st), 1u);
    EXPECT_EQ(kestro_malloc_bt_show(nullptr), KESTRO_BT_POOL_RECORDS);
    int before = walks;
    void *q = alloc_from(fresh, 1);  // stopped: not captured
    EXPECT_EQ(header_of(q)->bt_rec, nullptr);
    EXPECT_EQ(walks, before);

    start_bt(T, 4);
    stack known = make_stack(6);
    // The word 2 of the first stack in the loop above. Its record exists, so a full pool can still
    // count this allocation and tracking goes on.
    known.w[2] = 0x100000;
    void *k = alloc_from(known, 1);
    ASSERT_NE(header_of(k)->bt_rec, nullptr);
    EXPECT_EQ(header_of(k)->bt_rec->alloc_cnt, 2u);
    EXPECT_EQ(load32(bt_track_st), 2u);
    void *n = alloc_from(fresh, 1);
    EXPECT_EQ(header_of(n)->bt_rec, nullptr);
    EXPECT_EQ(load32(bt_track_st), 1u);
    // The index of the last record handed out. Two failed requests have not pushed it past the end
    // of the pool.
    EXPECT_EQ(load32(bt_info_idx_global), KESTRO_BT_POOL_RECORDS - 1);
    for (void *b : {p, q, k, n}) __kestro_free(b);
    for (void *b : blocks) __kestro_free(b);
}

TEST_F(BacktraceTracking, ReleasesCountAcrossStopButNotAcrossClear) {
    start_bt(T, 4);
    stack s = make_stack(8);
    void *a = alloc_from(s, 1), *b = alloc_from(s, 1), *c = alloc_from(s, 1);
    bt_info *r = header_of(a)->bt_rec;
    ASSERT_NE(r, nullptr);
    __kestro_free(a);
    EXPECT_EQ(r->free_cnt, 1u);
    kestro_malloc_bt_stop();
    __kestro_free(b);
    EXPECT_EQ(r->free_cnt, 2u);
    const char *err = nullptr;
    // After the clear the records behind r are given up, so from here on the test reads r2 and no
    // longer r.
    ASSERT_EQ(kestro_malloc_bt_clear(&err), 0);
    start_bt(T, 4);
    EXPECT_EQ(load32(cur_epoch), 0x20000u);
    // The same stack as before, so a release of c credited by stack instead of by epoch would show
    // up in r2.
    void *d = alloc_from(s, 1);
    bt_info *r2 = header_of(d)->bt_rec;
    ASSERT_NE(r2, nullptr);
    __kestro_free(c);  // captured under the first start
    EXPECT_EQ(r2->free_cnt, 0u);
    __kestro_free(d);
    EXPECT_EQ(r2->free_cnt, 1u);
}

TEST_F(BacktraceTracking, EpochHalvesAreIndependent) {
    start_cs();
    start_bt(T, 4);
    stack s = make_stack(9);
    // Both blocks are captured under the first epoch of both kinds. p is released after the high
    // half has changed, q after both have.
    void *p = alloc_from(s, 1), *q = alloc_from(s, 1);
    cs_info *cr = header_of(p)->cs_rec;
    ASSERT_NE(cr, nullptr);
    stop_clear_bt();
    start_bt(T, 4);  // new high half; the callsite half stays
    __kestro_free(p);
    // The callsite record still counts the release, although the backtrace half of p's epoch is
    // out of date.
    EXPECT_EQ(cr->free_cnt, 1u);
    void *o = alloc_from(s, 1);
    bt_info *br = header_of(o)->bt_rec;
    ASSERT_NE(br, nullptr);
    stop_clear_cs();
    start_cs();  // new low half; the backtrace half stays
    void *r = alloc_from(s, 1);
    // A new callsite epoch leaves the backtrace pool alone, so the same stack finds its earlier
    // record.
    ASSERT_EQ(header_of(r)->bt_rec, br);
    __kestro_free(q);  // counted under neither current half
    EXPECT_EQ(br->free_cnt, 0u);
    __kestro_free(r);
    EXPECT_EQ(br->free_cnt, 1u);
    __kestro_free(o);
}

TEST_F(BacktraceTracking, RecordAtIndexIsPoolPlusIndexStrides) {
    start_bt(T, 4);
    bt_info *pool = bt_info_block_pool;
    // Records are packed by the depth of the start and not by sizeof(bt_info), so plain array
    // indexing on the pool would miss them. On 32-bit targets depth 4 gives 64 bytes, which puts
    // record 3 at offset 192.
    const size_t stride = offsetof(bt_info, frames) + 4 * sizeof(uintptr_t);
#if UINTPTR_MAX == 0xffffffffu
    ASSERT_EQ(stride * 3, 192u);
#endif
    EXPECT_EQ((char *)kestro_malloc_get_bt_info_by_idx(pool, 3), (char *)pool + 3 * stride);
    void *blocks[3];
    for (int i = 0; i < 3; ++i) {
        stack s = make_stack(10 + i);
        blocks[i] = alloc_from(s, 1);
        EXPECT_EQ(header_of(blocks[i])->bt_rec, kestro_malloc_get_bt_info_by_idx(pool, i));
    }
    for (void *b : blocks) __kestro_free(b);
}

TEST_F(BacktraceTracking, CallsiteZeroIsTrackedAndNeverReplacesItsPool) {
    // Zero is also what tracked_callsite holds when nothing is tracked, so the library has to go
    // by its state and not by the callsite to know that a pool is in use.
    start_bt(0, 4);
    bt_info *pool = bt_info_block_pool;
    uint32_t epoch = load32(cur_epoch);
    void *p = alloc_from(make_stack(11), 1, 0);
    ASSERT_NE(header_of(p)->bt_rec, nullptr);
    start_bt(0, 8);  // resumes: same pool, same depth, same epoch
    EXPECT_EQ(bt_info_block_pool, pool);
    EXPECT_EQ(load32(bt_max_depth), 4u);
    EXPECT_EQ(load32(cur_epoch), epoch);
    const char *err = untouched;
    EXPECT_EQ(kestro_malloc_bt_start(3, 4, &err), -1);
    EXPECT_EQ(err, malloc_dbg_bt_err_str_on);
    __kestro_free(p);
    EXPECT_EQ(bt_records().at(0)->free_cnt, 1u);
}

TEST_F(BacktraceTracking, ThreadsGetRecordsOfTheirOwnUpTo128) {
    start_bt(T, 4);
    const stack s = make_stack(12);
    std::vector<void *> blocks(KESTRO_BT_THREADS + 1);
    std::vector<int32_t> tids(KESTRO_BT_THREADS + 1);
    // Each thread is joined before the next starts, so records are handed out in loop order and
    // the vectors need no lock. The early threads have ended by the time the last one runs, yet
    // their slots are not reused.
    for (int i = 0; i <= KESTRO_BT_THREADS; ++i)
        std::thread([&, i] {
            blocks[i] = alloc_from(s, 1);
            tids[i] = thread_id();
        }).join();
    // This is the last slot index handed out, one less than the number of slots, and the refused
    // thread did not raise it.
    EXPECT_EQ(load32(bt_thread_cnt_global), KESTRO_BT_THREADS - 1);
    std::vector<bt_info *> recs = bt_records();
    ASSERT_EQ(recs.size(), (size_t)KESTRO_BT_THREADS);
    for (int i = 0; i < KESTRO_BT_THREADS; ++i) {
        EXPECT_EQ(header_of(blocks[i])->bt_rec, recs[i]);
        EXPECT_EQ(recs[i]->tid, tids[i]);
    }
    EXPECT_EQ(header_of(blocks[KESTRO_BT_THREADS])->bt_rec, nullptr);
    EXPECT_EQ(load32(bt_track_st), 2u);  // no slot is not a full pool
    for (void *b : blocks) __kestro_free(b);
}

}  // namespace
