// Callsite tracking through the library's entry points, as a host sees it.
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>

#include <thread>
#include <vector>

#include "emulator.h"
#include "thread_runner.h"
#include "tracking_fixture.h"

namespace {

using CallsiteTracking = TrackingTest;

// Tests compare this by address, so any pointer a call stores in err shows up as a change,
// whatever its text.
const char *const untouched = "untouched";

enum cs_op { START, STOP, CLEAR, SHOW };

TEST_F(CallsiteTracking, StartStopClearFollowTheStateTable) {
    struct step {
        cs_op op;
        int rc;
        const char *msg;  // the text stored on failure; untouched on success
        uint32_t state;
        uint32_t epoch;   // cur_epoch after the step
    };
    // Each row starts from the state the row before it left, so rows cannot be moved or dropped on
    // their own. State 0 holds no records, 1 is stopped with the records kept, and 2 is running.
    // The epoch goes up when a start leaves state 0 and stays when a start leaves state 1, so that
    // blocks counted before a stop still match afterwards.
    const step steps[] = {
        {SHOW, 0, untouched, 0, 0},
        {STOP, 0, untouched, 0, 0},
        {CLEAR, 0, untouched, 0, 0},
        {START, 0, untouched, 2, 1},
        {START, -1, malloc_dbg_cs_err_str_on, 2, 1},
        {CLEAR, -1, malloc_dbg_cs_err_str_no_stop, 2, 1},
        {STOP, 0, untouched, 1, 1},
        {STOP, 0, untouched, 1, 1},
        {START, 0, untouched, 2, 1},  // resumes: no new epoch
        {STOP, 0, untouched, 1, 1},
        {CLEAR, 0, untouched, 0, 1},
        {CLEAR, 0, untouched, 0, 1},
        {START, 0, untouched, 2, 2},
    };
    int i = 0;
    for (const step &s : steps) {
        const char *err = untouched;
        int rc = 0;
        // Starts as a non-null address that is not read through, so the null checked after SHOW
        // must have been written by the call.
        cs_info *pool = (cs_info *)&err;
        switch (s.op) {
        case START: rc = kestro_malloc_cs_start(&err); break;
        case STOP: rc = kestro_malloc_cs_stop(); break;
        case CLEAR: rc = kestro_malloc_cs_clear(&err); break;
        case SHOW:
            rc = kestro_malloc_cs_show(&pool);
            EXPECT_EQ(pool, nullptr);
            break;
        }
        EXPECT_EQ(rc, s.rc) << "step " << i;
        EXPECT_EQ(err, s.msg) << "step " << i;
        EXPECT_EQ(load32(cs_track_st), s.state) << "step " << i;
        EXPECT_EQ(load32(cur_epoch), s.epoch) << "step " << i;
        ++i;
    }
}

TEST_F(CallsiteTracking, MessageTextsAreExact) {
    EXPECT_STREQ(malloc_dbg_cs_err_str_on, "Callsite tracking is alreay in progress.");
    EXPECT_STREQ(malloc_dbg_cs_err_str_nomem, "No memory to track callsite.");
    EXPECT_STREQ(malloc_dbg_cs_err_str_no_stop, "Please stop callsite tracking first.");
}

TEST_F(CallsiteTracking, ShowIsEmptyUntilSomethingIsCounted) {
    cs_info *pool = (cs_info *)1;
    EXPECT_EQ(kestro_malloc_cs_show(&pool), 0);
    EXPECT_EQ(pool, nullptr);
    start_cs();
    pool = (cs_info *)1;
    EXPECT_EQ(kestro_malloc_cs_show(&pool), 0);
    EXPECT_EQ(pool, nullptr);
    void *p = alloc_at(7, 1);
    EXPECT_EQ(kestro_malloc_cs_show(&pool), 1);
    // The call hands out the library's own pool, not a copy, so counts read through it change as
    // blocks come and go.
    EXPECT_EQ(pool, cs_info_block_pool);
    __kestro_free(p);
}

TEST_F(CallsiteTracking, CountsAndCountsBackAcrossStopClearAndRestart) {
    const kestro_callsite A = 0x1001;
    void *untracked = alloc_at(A, 10);  // before any start
    EXPECT_EQ(header_of(untracked)->cs_rec, nullptr);

    start_cs();
    void *a = alloc_at(A, 100), *b = alloc_at(A, 200), *c = alloc_at(A, 300);
    cs_info *r = cs_find(thread_id(), A);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(header_of(a)->cs_rec, r);
    // Just the low 16 bits are compared, because a start of callsite tracking advances that half
    // of cur_epoch. The high half moves with start_bt, as the last test here shows.
    EXPECT_EQ(header_of(a)->epoch & 0xffff, load32(cur_epoch) & 0xffff);
    EXPECT_EQ(r->alloc_cnt, 3u);
    EXPECT_EQ(r->alloc_bytes, 600u);
    EXPECT_EQ(r->reserved, 0u);

    __kestro_free(untracked);  // null cs_rec: never counted, even while tracking runs
    __kestro_free(a);
    EXPECT_EQ(r->free_cnt, 1u);
    EXPECT_EQ(r->free_bytes, 100u);

    kestro_malloc_cs_stop();
    void *during_stop = alloc_at(A, 50);
    EXPECT_EQ(header_of(during_stop)->cs_rec, nullptr);
    EXPECT_EQ(r->alloc_cnt, 3u);
    __kestro_free(b);  // a stop still counts releases
    EXPECT_EQ(r->free_cnt, 2u);
    // 100 bytes of a plus 200 of b. The header of b still names its record and the epoch has not
    // moved, so being stopped does not keep the release from counting.
    EXPECT_EQ(r->free_bytes, 300u);

    start_cs();  // resumes into the same records
    EXPECT_EQ(load32(cur_epoch), 1u);
    void *d = alloc_at(A, 1);
    EXPECT_EQ(header_of(d)->cs_rec, r);
    EXPECT_EQ(r->alloc_cnt, 4u);

    stop_clear_cs();
    cs_info *pool = (cs_info *)1;
    EXPECT_EQ(kestro_malloc_cs_show(&pool), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(cs_info_block_pool, nullptr);
    // The header of c still holds the record pointer it got under epoch 1, while the clear has
    // dropped the pool. The release must not write through that pointer, and the test does not
    // read r again for the same reason.
    __kestro_free(c);  // cleared: not followed
    start_cs();
    EXPECT_EQ(load32(cur_epoch), 2u);
    // Tracking runs again, so a non-null cs_rec is not enough to count a release: d carries epoch
    // 1 and the current one is 2. The free_cnt of 0 on r2 below shows that the new record was not
    // charged.
    __kestro_free(d);  // counted under the first start: the epoch no longer matches
    void *e = alloc_at(A, 5);
    cs_info *r2 = cs_find(thread_id(), A);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), 1);
    EXPECT_EQ(r2->alloc_cnt, 1u);
    EXPECT_EQ(r2->free_cnt, 0u);
    __kestro_free(e);
    EXPECT_EQ(r2->free_cnt, 1u);
    EXPECT_EQ(r2->free_bytes, 5u);
    __kestro_free(during_stop);
}

TEST_F(CallsiteTracking, ClearWhileRunningKeepsEveryRecord) {
    start_cs();
    void *p = alloc_at(3, 30);
    const char *err = nullptr;
    EXPECT_EQ(kestro_malloc_cs_clear(&err), -1);
    EXPECT_EQ(err, malloc_dbg_cs_err_str_no_stop);
    cs_info *r = cs_find(thread_id(), 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->alloc_bytes, 30u);
    __kestro_free(p);
    EXPECT_EQ(r->free_cnt, 1u);
}

TEST_F(CallsiteTracking, TwoThreadsAtOneCallsiteGetARecordEach) {
    start_cs();
    void *mine = alloc_at(42, 8);
    void *theirs = nullptr;
    int32_t other = 0;
    std::thread([&] {
        theirs = alloc_at(42, 16);
        other = thread_id();
    }).join();
    ASSERT_EQ(kestro_malloc_cs_show(nullptr), 2);
    cs_info *a = cs_find(thread_id(), 42), *b = cs_find(other, 42);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->alloc_bytes, 8u);
    EXPECT_EQ(b->alloc_bytes, 16u);
    // The header leads to the record of the thread that allocated the block, so the count lands in
    // b although this thread does the freeing.
    __kestro_free(theirs);  // released by another thread than its owner
    EXPECT_EQ(b->free_cnt, 1u);
    __kestro_free(mine);
}

TEST_F(CallsiteTracking, CallsitesSharingABucketAreFoundThroughTheChain) {
    // Adding 512 to a callsite adds a multiple of 512 to the product, so its low nine bits stay.
    // For 77 the product is 1545929 and the bucket 201, and 589 and 1101 land there too.
    const kestro_callsite c1 = 77, c2 = c1 + 512, c3 = c1 + 1024;  // same (c * 20077) & 511
    const uint32_t bucket = (uint32_t)(c1 * 20077u) & 511;
    ASSERT_EQ((uint32_t)(c3 * 20077u) & 511, bucket);
    start_cs();
    std::vector<void *> blocks;
    // Each block has as many bytes as its callsite's number, so a charge to the wrong record in
    // the chain shows in the byte totals: c1 must reach 3 * 77 = 231.
    for (kestro_callsite c : {c1, c2, c3, c1, c2, c1}) blocks.push_back(alloc_at(c, c));
    cs_info *r1 = cs_find(thread_id(), c1), *r2 = cs_find(thread_id(), c2),
            *r3 = cs_find(thread_id(), c3);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), 3);
    EXPECT_EQ(r1->alloc_cnt, 3u);
    EXPECT_EQ(r2->alloc_cnt, 2u);
    EXPECT_EQ(r3->alloc_cnt, 1u);
    EXPECT_EQ(r1->alloc_bytes, 3 * c1);
    // Newest first.
    cs_info **buckets = cs_table[0];
    ASSERT_NE(buckets, nullptr);
    // A record goes in at the head when its callsite is first seen, and later hits leave the order
    // alone: the last allocation above was for c1, yet r1 ends the chain.
    EXPECT_EQ(buckets[bucket], r3);
    EXPECT_EQ(r3->next, r2);
    EXPECT_EQ(r2->next, r1);
    EXPECT_EQ(r1->next, nullptr);
    for (void *p : blocks) __kestro_free(p);
    EXPECT_EQ(r1->free_bytes, 3 * c1);
}

TEST_F(CallsiteTracking, FullPoolStillCountsKnownCallsitesAndStopsDrawing) {
    start_cs();
    std::vector<void *> blocks;
    for (kestro_callsite c = 1; c <= KESTRO_CS_POOL_RECORDS; ++c) blocks.push_back(alloc_at(c, 1));
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), KESTRO_CS_POOL_RECORDS);
    // The index names the last record drawn and is not a count, so a full pool leaves it one below
    // KESTRO_CS_POOL_RECORDS.
    EXPECT_EQ(load32(cs_info_idx_global), KESTRO_CS_POOL_RECORDS - 1);
    // These callsites are new to a pool filled from 1 upwards, so each needs a record and finds
    // none left. The caller still gets a block, with a null cs_rec.
    for (int i = 0; i < 1000; ++i) {
        void *p = alloc_at(100000 + i, 1);
        EXPECT_EQ(header_of(p)->cs_rec, nullptr);
        __kestro_free(p);
    }
    // Failed draws leave the index where it was.
    EXPECT_EQ(load32(cs_info_idx_global), KESTRO_CS_POOL_RECORDS - 1);
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), KESTRO_CS_POOL_RECORDS);
    void *known = alloc_at(1, 1);
    cs_info *r = cs_find(thread_id(), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(header_of(known)->cs_rec, r);
    EXPECT_EQ(r->alloc_cnt, 2u);
    EXPECT_EQ(load32(cs_track_st), 2u);
    __kestro_free(known);
    for (void *p : blocks) __kestro_free(p);
}

TEST_F(CallsiteTracking, At128ThreadsFurtherThreadsGetNoSlotUntilAClear) {
    start_cs();
    std::vector<void *> blocks(2 * (KESTRO_CS_THREADS + 1));
    // Runs one thread more than there are slots. Each is joined before the next starts, which
    // fixes the order of registration and makes the last thread the one left without a slot. Its
    // second allocation shows that asking again changes nothing.
    for (int i = 0; i <= KESTRO_CS_THREADS; ++i) {
        std::thread([&, i] {
            blocks[2 * i] = alloc_at(1000 + i, 4);
            blocks[2 * i + 1] = alloc_at(1000 + i, 4);
        }).join();
    }
    EXPECT_EQ(load32(cs_thread_cnt_global), KESTRO_CS_THREADS - 1);
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), KESTRO_CS_THREADS);
    for (int i = 0; i < KESTRO_CS_THREADS; ++i) {
        EXPECT_NE(cs_table[i], nullptr);
        EXPECT_NE(kestro_stats_table[i], nullptr);
    }
    EXPECT_EQ(header_of(blocks[2 * KESTRO_CS_THREADS])->cs_rec, nullptr);
    EXPECT_EQ(header_of(blocks[2 * KESTRO_CS_THREADS + 1])->cs_rec, nullptr);
    for (void *p : blocks) __kestro_free(p);

    stop_clear_cs();
    start_cs();
    void *p = nullptr;
    std::thread([&] { p = alloc_at(5, 1); }).join();
    EXPECT_NE(header_of(p)->cs_rec, nullptr);
    // This too is the index of the last slot taken, so 0 means one registered thread: after the
    // clear, slots are handed out from the start again.
    EXPECT_EQ(load32(cs_thread_cnt_global), 0);
    __kestro_free(p);
}

TEST_F(CallsiteTracking, AThreadRegisteredBeforeAClearRegistersAgain) {
    // Each runner keeps one thread across its run calls. A new std::thread would not do, since the
    // case needs the same thread before and after the clear.
    thread_runner a, b;
    int32_t tid_a = 0, tid_b = 0;
    start_cs();
    a.run([&] {
        tid_a = thread_id();
        __kestro_free(alloc_at(9, 1));
    });
    stop_clear_cs();
    start_cs();
    b.run([&] {  // takes slot 0, which a had before the clear
        tid_b = thread_id();
        __kestro_free(alloc_at(9, 1));
    });
    void *p = nullptr;
    // Had a gone on using slot 0, its record would have joined b's bucket array. It takes slot 1
    // instead, which is why the index below is 1.
    a.run([&] { p = alloc_at(9, 1); });
    EXPECT_EQ(load32(cs_thread_cnt_global), 1);
    cs_info *ra = cs_find(tid_a, 9), *rb = cs_find(tid_b, 9);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(header_of(p)->cs_rec, ra);
    EXPECT_EQ(rb->alloc_cnt, 1u);
    EXPECT_EQ(cs_table[0][(9 * 20077u) & 511], rb);
    EXPECT_EQ(cs_table[1][(9 * 20077u) & 511], ra);
    __kestro_free(p);
}

// The process's mappings as /proc/self/maps lists them.
struct mapping {
    uintptr_t begin, end;
    bool heap;  // the C library's brk heap, which grows with its own fragmentation
};
// Gives an empty list when the file cannot be opened. Text that does not begin with two
// hexadecimal numbers joined by a dash, such as the rest of an overlong line, is skipped.
std::vector<mapping> mappings() {
    std::vector<mapping> out;
    FILE *f = fopen("/proc/self/maps", "re");
    if (!f) return out;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        unsigned long b = 0, e = 0;
        if (sscanf(line, "%lx-%lx", &b, &e) == 2)
            out.push_back({b, e, strstr(line, " [heap]") != nullptr});
    }
    fclose(f);
    return out;
}

size_t mapped_bytes(const std::vector<mapping> &maps) {
    size_t n = 0;
    for (const mapping &m : maps)
        if (!m.heap) n += m.end - m.begin;
    return n;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_allocator = true;
#else
constexpr bool sanitizer_allocator = false;
#endif

// Asked of the kernel with nothing in between that could map the page again.
bool unmapped(const void *p) {
    unsigned char resident[1];
    // mincore fails with ENOMEM when the range holds an unmapped page and with other codes for
    // other errors, such as an address that is not page-aligned, so the failure alone would not
    // prove the page gone.
    return mincore((void *)p, 1, resident) != 0 && errno == ENOMEM;
}

// Each thread's bucket array is a mapping of its own, given back at the
// clear: cycles of several threads leave the process's mappings as they were.
TEST_F(CallsiteTracking, CyclesOnSeveralThreadsLeaveNoMappingBehind) {
    static constexpr int threads = 4, cycles = 40;
    // One full round: start, let each thread fill its own array, note the arrays' addresses,
    // clear, then ask whether they are gone. The blocks in kept outlive the clear, so their
    // releases meet headers from a dropped round.
    auto cycle = [] {
        start_cs();
        std::vector<void *> kept(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t, &kept] {
                for (kestro_callsite c = 1; c <= 8; ++c) __kestro_free(alloc_at(c + 100 * t, 16));
                kept[t] = alloc_at(1000 + t, 8);  // released after the clear
            });
        for (std::thread &th : pool) th.join();
        cs_info **arrays[threads] = {};
        int n = 0;
        for (cs_info **a : cs_table)
            if (a && n < threads) arrays[n++] = a;
        EXPECT_EQ(n, threads);
        stop_clear_cs();
        bool gone[threads];
        // All answers are taken before the first EXPECT, which may allocate and so put a new
        // mapping at one of these addresses.
        for (int i = 0; i < n; ++i) gone[i] = unmapped(arrays[i]);
        for (int i = 0; i < n; ++i) EXPECT_TRUE(gone[i]) << "bucket array " << arrays[i];
        for (void *p : kept) __kestro_free(p);
    };
    cycle();  // the first one makes what stays: the stats file, thread stacks, arenas
    std::vector<mapping> before = mappings();
    for (int i = 0; i < cycles && !HasFailure(); ++i) cycle();
    std::vector<mapping> after = mappings();
    // A sanitizer's allocator maps memory of its own as blocks pass through
    // its quarantine, and qemu-user maps the guest's thread stacks and its
    // own code buffers as it goes: there only the arrays themselves are
    // looked at.
    if (!sanitizer_allocator && !under_qemu_user()) {
        // At most, not equal: mappings may be joined or given back along the way, while arrays
        // left behind by 40 rounds of 4 threads would raise the totals.
        EXPECT_LE(after.size(), before.size());
        EXPECT_LE(mapped_bytes(after), mapped_bytes(before));
    }
}

TEST_F(CallsiteTracking, TagRedirectsOnlyTheNextAllocationOfItsThread) {
    start_cs();
    const kestro_callsite site = 11, tag = 0xabc;
    kestro_set_callsite_tag(tag);
    void *other = nullptr;
    // Runs while the tag is pending on this thread. The other thread's allocation must go to its
    // own site and leave the tag where it is.
    std::thread([&] { other = alloc_at(site, 1); }).join();  // not this thread's tag
    void *tagged = alloc_at(site, 2);
    void *plain = alloc_at(site, 3);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0u);
    cs_info *rt = cs_find(thread_id(), tag), *rs = cs_find(thread_id(), site);
    ASSERT_TRUE(rt && rs);
    EXPECT_EQ(header_of(tagged)->cs_rec, rt);
    EXPECT_EQ(rt->alloc_bytes, 2u);
    EXPECT_EQ(rs->alloc_bytes, 3u);
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), 3);

    kestro_set_callsite_tag(tag);
    EXPECT_EQ(kestro_fetch_callsite_tag(), tag);  // fetched: no longer pending
    void *after_fetch = alloc_at(site, 4);
    EXPECT_EQ(header_of(after_fetch)->cs_rec, rs);
    for (void *p : {other, tagged, plain, after_fetch}) __kestro_free(p);
}

TEST_F(CallsiteTracking, AlwaysOnSwitchedOffMakesStartsDoNothing) {
    // The call returns the new value of the disabled flag, the reverse of its argument, and 5
    // counts as on just as 1 does. The last row leaves the switch off for the checks that follow.
    struct { uint32_t on; int result; } rows[] = {{0, 1}, {1, 0}, {5, 0}, {0, 1}};
    for (auto r : rows) {
        EXPECT_EQ(kestro_always_on_stats_onoff(r.on), r.result);
        EXPECT_EQ(load32(kestro_always_on_disabled), (uint32_t)r.result);
    }
    const char *err = untouched;
    EXPECT_EQ(kestro_malloc_cs_start(&err), 0);
    EXPECT_EQ(kestro_malloc_bt_start(5, 4, &err), 0);
    EXPECT_EQ(err, untouched);
    EXPECT_EQ(load32(cs_track_st), 0u);
    EXPECT_EQ(load32(bt_track_st), 0u);
    EXPECT_EQ(load32(cur_epoch), 0u);
    void *p = alloc_at(5, 1);
    EXPECT_EQ(header_of(p)->cs_rec, nullptr);
    EXPECT_EQ(header_of(p)->bt_rec, nullptr);
    __kestro_free(p);

    kestro_always_on_stats_onoff(1);
    start_cs();
    kestro_always_on_stats_onoff(0);  // tracking that runs goes on; stop and clear work
    void *q = alloc_at(5, 1);
    EXPECT_NE(header_of(q)->cs_rec, nullptr);
    // A second start while running normally fails with malloc_dbg_cs_err_str_on. The 0 here means
    // the switch is looked at before the state.
    EXPECT_EQ(kestro_malloc_cs_start(&err), 0);  // even while running: nothing, no message
    EXPECT_EQ(err, untouched);
    __kestro_free(q);
    stop_clear_cs();
    EXPECT_EQ(load32(cs_track_st), 0u);
}

TEST_F(CallsiteTracking, EpochHalvesWrapWithinThemselves) {
    // The low half is at its maximum. Adding 1 to the whole word would carry and give 0x12350000,
    // so the start has to wrap 0xffff to 0 and keep 0x1234.
    cur_epoch = 0x1234ffffu;
    start_cs();
    EXPECT_EQ(load32(cur_epoch), 0x12340000u);
    stop_clear_cs();
    // Now the high half is at its maximum: start_bt wraps it to 0 and leaves the 5 in the low half
    // alone.
    cur_epoch = 0xffff0005u;
    start_bt(1, 1);
    EXPECT_EQ(load32(cur_epoch), 0x00000005u);
}

}  // namespace
