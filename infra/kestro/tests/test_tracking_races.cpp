// White box: the words that two control operations, or many allocating
// threads, change at once. cur_epoch's halves are stepped under two
// different locks; the slot and index draws race on every new thread or
// record. None may lose a step or pass its limit.
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "internal.h"
#include "tracking_fixture.h"

namespace {

using TrackingRaces = TrackingTest;

constexpr kestro_callsite site = 0x5151;

// One thread cycles callsite tracking, another backtrace tracking; each start
// is from the cleared state, so each steps its half once. In every callsite
// session the block of the session before is released first: if a start was
// lost, that stale release lands on this session's record.
TEST_F(TrackingRaces, ConcurrentStartsOfBothKindsEachStepTheirHalf) {
    constexpr int cycles = 40000;
    const uint32_t before = load32(cur_epoch);
    std::atomic<int> stale_credits{0}, wrapped{0};
    std::thread callsite([&] {
        void *previous = nullptr;
        for (int i = 0; i < cycles; ++i) {
            const char *err = nullptr;
            if (kestro_malloc_cs_start(&err) != 0) return;
            __kestro_free(previous);
            previous = alloc_at(site, 24);
            cs_info *rec = header_of(previous)->cs_rec;
            if (rec && load32(rec->free_cnt) != 0) ++stale_credits;
            for (cs_info *r : cs_records())
                if (r->free_bytes > r->alloc_bytes) ++wrapped;
            kestro_malloc_cs_stop();
            if (kestro_malloc_cs_clear(&err) != 0) return;
        }
        __kestro_free(previous);
    });
    std::thread backtrace([&] {
        for (int i = 0; i < cycles; ++i) {
            const char *err = nullptr;
            if (kestro_malloc_bt_start(site + 1, 1, &err) != 0) return;
            kestro_malloc_bt_stop();
            if (kestro_malloc_bt_clear(&err) != 0) return;
        }
    });
    callsite.join();
    backtrace.join();
    const uint32_t after = load32(cur_epoch);
    EXPECT_EQ((after - before) & 0xffffu, (uint32_t)cycles) << "callsite starts lost";
    EXPECT_EQ((after >> 16) - (before >> 16), (uint32_t)cycles) << "backtrace starts lost";
    EXPECT_EQ(stale_credits.load(), 0) << "releases of blocks counted before a clear";
    EXPECT_EQ(wrapped.load(), 0) << "records whose outstanding bytes went below zero";
}

// A release looks at the whole half of the epoch: a block counted 256 starts
// ago agrees with the current epoch in the low 8 bits of that half, and is
// not credited to the record that the current pool has at its old place.
TEST_F(TrackingRaces, ABlockCounted256StartsAgoIsNotCredited) {
    for (bool backtrace : {false, true}) {
        SCOPED_TRACE(backtrace ? "backtrace" : "callsite");
        auto start = [&] { backtrace ? start_bt(site, 1) : start_cs(); };
        auto stop_clear = [&] { backtrace ? stop_clear_bt() : stop_clear_cs(); };
        auto rec_of = [&](void *p) {
            return backtrace ? (void *)header_of(p)->bt_rec : (void *)header_of(p)->cs_rec;
        };
        auto release = [&](void *rec, uintptr_t epoch) {
            if (backtrace) bt_record_release((bt_info *)rec, epoch);
            else cs_record_release((cs_info *)rec, epoch, 16);
        };
        auto frees = [&](void *rec) {
            return backtrace ? load32(((bt_info *)rec)->free_cnt)
                             : load32(((cs_info *)rec)->free_cnt);
        };

        start();
        void *old_block = alloc_at(site, 16);
        ASSERT_NE(rec_of(old_block), nullptr);
        const uintptr_t old_epoch = header_of(old_block)->epoch;
        stop_clear();
        for (int i = 0; i < 255; ++i) {
            start();
            stop_clear();
        }
        start();  // the 256th since the block was counted
        const uint32_t step = backtrace ? 0x10000u : 1u;
        ASSERT_EQ(load32(cur_epoch) - (uint32_t)old_epoch, 256 * step);

        void *fresh = alloc_at(site, 16);
        void *rec = rec_of(fresh);
        ASSERT_NE(rec, nullptr);
        release(rec, old_epoch);  // the old block's epoch on a record of this pool
        EXPECT_EQ(frees(rec), 0u);
        release(rec, header_of(fresh)->epoch);
        EXPECT_EQ(frees(rec), 1u) << "the fresh block's own epoch is credited";

        header_of(fresh)->cs_rec = nullptr;  // counted back by hand above
        header_of(fresh)->bt_rec = nullptr;
        __kestro_free(fresh);
        __kestro_free(old_block);
        EXPECT_EQ(frees(rec), 1u);
        stop_clear();
    }
}

// Threads draw numbers from a counter at once, round after round, until
// there are none left: every number is handed out once and the counter
// stops at its limit, never beyond it.
TEST(TrackingDraws, ConcurrentDrawsStopAtTheLimit) {
    constexpr int threads = 8, rounds = 2000;
    for (int32_t last : {0, 3, 127}) {
        SCOPED_TRACE(last);
        int32_t counter = -1;
        std::atomic<int> drawn{0}, beyond{0};
        std::barrier sync(threads + 1);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) {
                    sync.arrive_and_wait();
                    int n = 0;
                    for (int32_t v; (v = kestro_draw(counter, last)) >= 0; ++n)
                        if (v > last) ++beyond;
                    drawn += n;
                    sync.arrive_and_wait();
                }
            });
        int bad_rounds = 0;
        for (int r = 0; r < rounds; ++r) {
            __atomic_store_n(&counter, -1, __ATOMIC_SEQ_CST);
            drawn = 0;
            sync.arrive_and_wait();
            sync.arrive_and_wait();
            if (load32(counter) != last || drawn.load() != last + 1) ++bad_rounds;
        }
        for (std::thread &t : pool) t.join();
        EXPECT_EQ(bad_rounds, 0) << "rounds that ended past the limit or lost a number";
        EXPECT_EQ(beyond.load(), 0);
    }
}

// More threads than slots register at once, for both kinds of tracking: the
// slot counters end at 127, so a host reading counter + 1 entries of the
// 128-entry tables reads none past them.
TEST_F(TrackingRaces, ThreadsRegisteringAtOnceNeverCarryASlotCounterPast127) {
    constexpr int threads = KESTRO_CS_THREADS + 8, rounds = 100;
    static_assert(KESTRO_CS_THREADS == KESTRO_BT_THREADS);
    std::barrier sync(threads + 1);
    std::vector<void *> blocks(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait();  // both kinds started
                blocks[t] = alloc_at(site, 8);
                sync.arrive_and_wait();  // counters read, blocks released
                sync.arrive_and_wait();
            }
        });
    int cs_past = 0, bt_past = 0;
    for (int r = 0; r < rounds; ++r) {
        start_cs();
        start_bt(site, 1);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        cs_past += load32(cs_thread_cnt_global) != KESTRO_CS_THREADS - 1;
        bt_past += load32(bt_thread_cnt_global) != KESTRO_BT_THREADS - 1;
        for (void *&b : blocks) {
            __kestro_free(b);
            b = nullptr;
        }
        stop_clear_cs();
        stop_clear_bt();
        sync.arrive_and_wait();
    }
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(cs_past, 0) << "rounds whose callsite slot counter did not end at 127";
    EXPECT_EQ(bt_past, 0) << "rounds whose backtrace slot counter did not end at 127";
}

}  // namespace
