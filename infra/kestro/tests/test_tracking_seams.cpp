// Tracking against a clock and an allocator this executable controls: the
// snapshot schedule, the automatic start, and storage that cannot be made.
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include "seam_alloc.h"
#include "seam_mmap.h"
#include "seam_time.h"
#include "tracking_fixture.h"

namespace {

using TrackingSeams = TrackingTest;

const time_t T0 = 1000000000;
const kestro_callsite A = 0xa1;

std::string stats_file() { return stats_file_bytes(getpid()); }

// The 128 bytes a slot holds after a snapshot of these values.
std::string slot_bytes(uint64_t bytes, uint32_t cnt, time_t at) {
    char line[128];
    int n = snprintf(line, sizeof line, "\n%" PRIuPTR ", %" PRIu64 ", %" PRIuPTR ", %u, %lld\n", A,
                     bytes, A, cnt, (long long)at);
    return std::string(line, n) + std::string(128 - n, '\0');
}

std::string slot(const std::string &file, int i) { return file.substr(64 + 128 * i, 128); }

TEST_F(TrackingSeams, SnapshotsFollowTheScheduleAndOnlyOnRises) {
    set_now(T0);
    start_cs();
    std::vector<void *> blocks;
    // Each step allocates 10 bytes at A.
    struct step {
        time_t at;
        bool free_one_first;  // keeps the marks where they are
        uint32_t cnt;         // outstanding blocks after the step
        time_t written[5];    // when each slot was last written (0: never)
    };
    const time_t D = 86400;
    const step steps[] = {
        {T0, false, 1, {T0, T0, T0, T0, T0}},  // the first snapshot fills all five
        {T0 + 3599, false, 2, {T0, T0, T0, T0, T0}},
        {T0 + 3600, false, 3, {T0 + 3600, T0, T0, T0, T0}},
        {T0 + 7300, true, 3, {T0 + 3600, T0, T0, T0, T0}},  // no rise, no snapshot
        {T0 + D, false, 4, {T0 + D, T0 + D, T0, T0, T0}},
        {T0 + 2 * D - 1000, false, 5, {T0 + 2 * D - 1000, T0 + D, T0, T0, T0}},
        // The daily one is due, but the hourly one is not: not looked at.
        {T0 + 2 * D + 10, false, 6, {T0 + 2 * D - 1000, T0 + D, T0, T0, T0}},
        {T0 + 2 * D + 2600, false, 7, {T0 + 2 * D + 2600, T0 + 2 * D + 2600, T0, T0, T0}},
        {T0 + 31556926, false, 8, {T0 + 31556926, T0 + 31556926, T0 + 31556926, T0 + 31556926,
                                   T0 + 31556926}},
    };
    // What each slot held when it was written: (cnt, time) of that step.
    uint32_t cnt_at[5] = {};
    int i = 0;
    for (const step &s : steps) {
        set_now(s.at);
        if (s.free_one_first) {
            __kestro_free(blocks.back());
            blocks.pop_back();
        }
        blocks.push_back(alloc_at(A, 10));
        for (int k = 0; k < 5; ++k)
            if (s.written[k] == s.at) cnt_at[k] = s.cnt;
        std::string f = stats_file();
        ASSERT_EQ(f.size(), (size_t)KESTRO_STATS_FILE_SIZE) << "step " << i;
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(slot(f, k), slot_bytes(10 * cnt_at[k], cnt_at[k], s.written[k]))
                << "step " << i << " slot " << k;
        EXPECT_EQ(f.substr(704), std::string(320, '\0'));
        ++i;
    }
    for (void *p : blocks) __kestro_free(p);
}

TEST_F(TrackingSeams, SnapshotTimeKeepsItsDigitsAfter2038) {
    const time_t y2100 = (time_t)4102444800LL;
    set_now(y2100);
    start_cs();
    void *p = alloc_at(A, 10);
    EXPECT_EQ(slot(stats_file(), 0), slot_bytes(10, 1, y2100));
    __kestro_free(p);
}

TEST_F(TrackingSeams, AutomaticStartComes600SecondsAfterTheFirstAllocationAndOnlyOnce) {
    set_now(T0);
    void *first = alloc_at(A, 1);
    set_now(T0 + 599);
    void *early = alloc_at(A, 1);
    EXPECT_EQ(load32(cs_track_st), 0u);
    EXPECT_EQ(header_of(early)->cs_rec, nullptr);
    set_now(T0 + 600);
    void *counted = alloc_at(A, 7);
    EXPECT_EQ(load32(cs_track_st), 2u);
    EXPECT_EQ(load32(cur_epoch), 1u);
    cs_info *r = cs_find(thread_id(), A);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(header_of(counted)->cs_rec, r);
    EXPECT_EQ(r->alloc_bytes, 7u);
    EXPECT_EQ(stats_files_of(getpid()).size(), 1u);  // started on the main thread

    kestro_malloc_cs_stop();
    set_now(T0 + 5000);
    void *later = alloc_at(A, 1);
    EXPECT_EQ(load32(cs_track_st), 1u);  // tried once
    EXPECT_EQ(header_of(later)->cs_rec, nullptr);
    for (void *p : {first, early, counted, later}) __kestro_free(p);
}

// The wait is compared in integers on the allocation path; a clock that
// jumps further than a time_t difference can hold must still start it.
TEST_F(TrackingSeams, AutomaticStartAfterAClockJumpBeyondAnyTimeDifference) {
    const time_t lowest = (time_t)1 << (sizeof(time_t) * 8 - 1);  // the most negative time
    set_now(lowest + 1);
    void *first = alloc_at(A, 1);
    set_now(~lowest);  // the largest time: later minus earlier overflows
    void *counted = alloc_at(A, 3);
    EXPECT_EQ(load32(cs_track_st), 2u);
    ASSERT_NE(header_of(counted)->cs_rec, nullptr);
    EXPECT_EQ(header_of(counted)->cs_rec->alloc_bytes, 3u);
    for (void *p : {first, counted}) __kestro_free(p);
}

TEST_F(TrackingSeams, AutomaticStartResumesTrackingTheHostStopped) {
    set_now(T0);
    start_cs();
    kestro_malloc_cs_stop();
    void *p = alloc_at(A, 1);
    set_now(T0 + 600);
    void *q = alloc_at(A, 1);
    EXPECT_EQ(load32(cs_track_st), 2u);
    EXPECT_EQ(load32(cur_epoch), 1u);
    EXPECT_NE(header_of(q)->cs_rec, nullptr);
    __kestro_free(p);
    __kestro_free(q);
}

TEST_F(TrackingSeams, AutomaticStartThatFailsIsNotTriedAgain) {
    auto pool_requests = [] {
        int n = 0;
        for (int i = 0; i < seam_count(); ++i)
            n += seam_at(i).kind == SEAM_CALLOC && seam_at(i).a == KESTRO_CS_POOL_RECORDS &&
                 seam_at(i).b == sizeof(cs_info);
        return n;
    };
    set_now(T0);
    void *p = alloc_at(A, 1);
    set_now(T0 + 600);
    seam_begin();
    seam_fail_all(SEAM_CALLOC);
    void *q = alloc_at(A, 1);
    seam_end();
    EXPECT_EQ(pool_requests(), 1);
    EXPECT_EQ(load32(cs_track_st), 0u);
    EXPECT_EQ(header_of(q)->cs_rec, nullptr);

    set_now(T0 + 1200);
    seam_begin();
    void *r = alloc_at(A, 1);
    seam_end();
    EXPECT_EQ(pool_requests(), 0);
    EXPECT_EQ(load32(cs_track_st), 0u);
    start_cs();  // the host still can
    for (void *b : {p, q, r}) __kestro_free(b);
}

TEST_F(TrackingSeams, NoAutomaticStartWhileAlwaysOnIsOff) {
    kestro_always_on_stats_onoff(0);
    set_now(T0);
    void *p = alloc_at(A, 1);
    set_now(T0 + 10000);
    void *q = alloc_at(A, 1);
    EXPECT_EQ(load32(cs_track_st), 0u);
    kestro_always_on_stats_onoff(1);  // on again: the wait began at T0 + 10000
    void *r = alloc_at(A, 1);
    EXPECT_EQ(load32(cs_track_st), 0u);
    set_now(T0 + 10600);
    void *s = alloc_at(A, 1);
    EXPECT_EQ(load32(cs_track_st), 2u);
    for (void *b : {p, q, r, s}) __kestro_free(b);
}

TEST_F(TrackingSeams, StartsWithoutMemoryForThePoolFailAndLeaveStateZero) {
    const char *err = nullptr;
    seam_begin();
    seam_fail_all(SEAM_CALLOC);
    EXPECT_EQ(kestro_malloc_cs_start(&err), -1);
    EXPECT_EQ(err, malloc_dbg_cs_err_str_nomem);
    err = nullptr;
    EXPECT_EQ(kestro_malloc_bt_start(A, 8, &err), -1);
    EXPECT_EQ(err, malloc_dbg_bt_err_str_nomem);
    seam_end();
    EXPECT_EQ(load32(cs_track_st), 0u);
    EXPECT_EQ(load32(bt_track_st), 0u);
    EXPECT_EQ(load32(cur_epoch), 0u);
    EXPECT_EQ(tracked_callsite, 0u);
    EXPECT_EQ(load32(bt_max_depth), 8u);  // the new depth stays
    EXPECT_EQ(cs_info_block_pool, nullptr);
    EXPECT_EQ(bt_info_block_pool, nullptr);
    start_cs();
    start_bt(A, 4);
    EXPECT_EQ(load32(cur_epoch), 0x10001u);
}

TEST_F(TrackingSeams, ThreadWithoutBucketArrayIsNotCountedAndTriesAgain) {
    void *warm = alloc_at(A, 1);  // binds the record slots before the seam is armed
    start_cs();
    seam_mmap_fail_next();  // the thread's bucket array is a mapping of its own
    void *p = alloc_at(A, 1);
    EXPECT_EQ(seam_mmap_refused_length(), 512 * sizeof(void *));
    EXPECT_EQ(header_of(p)->cs_rec, nullptr);
    EXPECT_EQ(load32(cs_thread_cnt_global), 0);
    EXPECT_EQ(cs_table[0], nullptr);  // the slot drawn stays unused

    void *q = alloc_at(A, 1);
    EXPECT_NE(header_of(q)->cs_rec, nullptr);
    EXPECT_EQ(load32(cs_thread_cnt_global), 1);
    EXPECT_NE(cs_table[1], nullptr);
    for (void *b : {warm, p, q}) __kestro_free(b);
}

}  // namespace
