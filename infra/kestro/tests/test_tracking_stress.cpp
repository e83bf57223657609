// Clears racing allocations and releases: workers allocate and release at
// tracked call sites (and release each other's blocks) while a control
// thread cycles start, stop, show and clear of both kinds of tracking. Run
// under ASan and TSan, a late access to released tracking storage or a race
// on it is reported; everywhere, the counts must be exact afterwards.
//
// Built twice: sections without fences, the clears forcing the order with
// membarrier where the kernel offers it; and with membarrier refused, every
// section opening with its own fence.
#include <linux/membarrier.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "seam_membarrier.h"
#include "tracking_fixture.h"

namespace {

class TrackingStress : public TrackingTest {
  protected:
    void clears_never_reach_storage_still_in_use(membarrier_seam_mode mode);
};

const kestro_callsite T = 0x7777;  // backtrace-tracked

template <class V> V ld(const V &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

struct shared_blocks {  // handed between workers, released by whoever takes them
    std::atomic<void *> slot[64];
};

void worker(int id, shared_blocks &handoff, std::atomic<bool> &stop,
            std::atomic<long> &counted) {
    void *mine[16] = {};
    unsigned n = id * 7919u;
    long seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 16; ++i) {
            n = n * 1103515245u + 12345u;
            if (mine[i]) __kestro_free(mine[i]);
            kestro_callsite c = (n >> 8) % 5 == 0 ? T : 1 + (n >> 12) % 6;
            mine[i] = alloc_at(c, 1 + (n >> 16) % 64);
            seen += header_of(mine[i])->cs_rec != nullptr;
            if ((n >> 20) % 4 == 0) {
                void *old = handoff.slot[(n >> 4) % 64].exchange(mine[i]);
                mine[i] = nullptr;
                if (old) __kestro_free(old);
            }
        }
    }
    for (void *p : mine) __kestro_free(p);
    counted += seen;
}

// After a stop the records only grow; a record never shows more releases
// than allocations. A backtrace record drawn by a thread that passed the
// state test just before the stop may still be in the making (callsite not
// yet written), as a host reading in place can see it.
void check_records() {
    for (cs_info *r : cs_records()) {
        uint32_t freed = ld(r->free_cnt);
        EXPECT_LE(freed, ld(r->alloc_cnt));
    }
    for (bt_info *r : bt_records()) {
        uint32_t freed = ld(r->free_cnt);
        EXPECT_LE(freed, ld(r->alloc_cnt));
        kestro_callsite c = ld(r->callsite);
        EXPECT_TRUE(c == T || c == 0) << c;
    }
}

// Whether this run's sections go without fences: the kernel offers the
// barrier and TSan, which cannot see the order it gives, is not watching.
bool barrier_free_expected(membarrier_seam_mode mode) {
#if defined(__SANITIZE_THREAD__)
    return false;
#endif
    if (mode != membarrier_forward) return false;
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

void TrackingStress::clears_never_reach_storage_still_in_use(membarrier_seam_mode mode) {
    set_membarrier_mode(mode);
    shared_blocks handoff{};
    std::atomic<bool> stop{false};
    std::atomic<long> counted{0};
    std::vector<std::thread> workers;
    const int nworkers = 4;
    for (int i = 0; i < nworkers; ++i)
        workers.emplace_back(worker, i + 1, std::ref(handoff), std::ref(stop), std::ref(counted));

    int cycles = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until || cycles < 20) {
        const char *err = nullptr;
        ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
        ASSERT_EQ(kestro_malloc_bt_start(T, 1 + cycles % 16, &err), 0);  // strides vary
        std::this_thread::yield();
        if (cycles % 3 == 0) {  // a stop and a resume in between
            kestro_malloc_cs_stop();
            ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        kestro_malloc_cs_stop();
        kestro_malloc_bt_stop();
        check_records();
        ASSERT_EQ(kestro_malloc_cs_clear(&err), 0);
        ASSERT_EQ(kestro_malloc_bt_clear(&err), 0);
        if (cycles % 8 == 7) {  // thread churn: gates are handed on
            stop = true;
            workers.back().join();
            workers.pop_back();
            stop = false;
            workers.emplace_back(worker, 100 + cycles, std::ref(handoff), std::ref(stop),
                                 std::ref(counted));
        }
        ++cycles;
    }
    stop = true;
    for (std::thread &t : workers) t.join();
    for (auto &s : handoff.slot) __kestro_free(s.exchange(nullptr));
    EXPECT_GT(counted.load(), 0);

    // Whatever the races left behind, a fresh start counts exactly.
    start_cs();
    start_bt(T, 4);
    std::vector<void *> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(alloc_at(T, 3));
    for (int i = 0; i < 60; ++i) __kestro_free(blocks[i]);
    cs_info *r = cs_find(thread_id(), T);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->alloc_cnt, 100u);
    EXPECT_EQ(r->free_cnt, 60u);
    EXPECT_EQ(r->alloc_bytes - r->free_bytes, 120u);
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), 1);
    ASSERT_EQ(bt_records().size(), 1u);
    EXPECT_EQ(bt_records()[0]->alloc_cnt, 100u);
    EXPECT_EQ(bt_records()[0]->free_cnt, 60u);
    for (int i = 60; i < 100; ++i) __kestro_free(blocks[i]);

    // Two barriers per clear where sections skip their fence, none otherwise.
    const long clears = 2L * cycles;
    if (barrier_free_expected(mode))
        EXPECT_GE(membarrier_calls().private_expedited, 2 * clears);
    else
        EXPECT_EQ(membarrier_calls().private_expedited, 0);
#if !defined(__SANITIZE_THREAD__)
    EXPECT_GE(membarrier_calls().query, 1);  // asked, through the seam, before relying on it
#endif
}

#if !defined(KESTRO_STRESS_MEMBARRIER_REFUSED)
TEST_F(TrackingStress, ClearsNeverReachStorageStillInUse) {
    clears_never_reach_storage_still_in_use(membarrier_forward);
}
#else
using TrackingStressFenced = TrackingStress;
TEST_F(TrackingStressFenced, ClearsNeverReachStorageStillInUse) {
    clears_never_reach_storage_still_in_use(membarrier_refused);
}
#endif

}  // namespace
