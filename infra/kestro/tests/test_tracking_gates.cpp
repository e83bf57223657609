// White box: the gates a clear waits for, and the checks a release makes
// before it follows a header's record pointer.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "internal.h"
#include "seam_membarrier.h"
#include "track_gate.h"
#include "tracking_fixture.h"

namespace {

// Whether sections may go without fences here: the kernel offers the
// barrier and TSan (which keeps the fences) is not watching.
bool kernel_orders_sections() {
#if defined(__SANITIZE_THREAD__)
    return false;
#endif
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

class TrackingGates : public TrackingTest {
  protected:
    void clear_waits_for_an_open_section();
};

// A thread holds a section open; a clear of either kind must not return
// before it closes.
void TrackingGates::clear_waits_for_an_open_section() {
    for (bool backtrace : {false, true}) {
        if (backtrace) start_bt(1, 4);
        else start_cs();
        std::atomic<int> phase{0};
        std::thread holder([&] {
            track_gate *g = track_gate_open();
            phase = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            phase = 2;
            track_gate_close(g);
        });
        while (phase.load() == 0) std::this_thread::yield();
        if (backtrace) stop_clear_bt();
        else stop_clear_cs();
        EXPECT_EQ(phase.load(), 2) << (backtrace ? "backtrace" : "callsite");
        holder.join();
    }
}

TEST_F(TrackingGates, ClearWaitsForAnOpenSection) {
    clear_waits_for_an_open_section();
    // Sections without fences rely on two barriers in each of the two clears.
    if (kernel_orders_sections()) {
        EXPECT_EQ(track_gate_order, (uint32_t)gate_order_membarrier);
        EXPECT_EQ(membarrier_calls().private_expedited, 4);
    } else {
        EXPECT_EQ(track_gate_order, (uint32_t)gate_order_fence);
    }
}

// Where the kernel or the emulator refuses membarrier, every section opens
// with its own fence and the clears ask for no barrier.
TEST_F(TrackingGates, ClearWaitsForAnOpenSectionWithMembarrierRefused) {
    set_membarrier_mode(membarrier_refused);
    clear_waits_for_an_open_section();
    EXPECT_EQ(track_gate_order, (uint32_t)gate_order_fence);
    EXPECT_EQ(membarrier_calls().private_expedited, 0);
}

// Registered, and then refused at a clear: sections that went without fences
// may still be open unseen, so the clear keeps what it would free, and
// sections fence from then on.
TEST_F(TrackingGates, BarrierRefusedAtAClearKeepsTheStorageAndFencesFromThen) {
    if (!kernel_orders_sections()) GTEST_SKIP() << "sections fence here: no barrier to refuse";
    set_membarrier_mode(membarrier_barrier_fails);
    start_cs();
    cs_info *rec = cs_record_allocation(1, 10);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(track_gate_order, (uint32_t)gate_order_membarrier);
    stop_clear_cs();
    EXPECT_EQ(track_gate_order, (uint32_t)gate_order_fence);
    EXPECT_EQ(cs_info_block_pool, nullptr);
    for (cs_info **slot : cs_table) EXPECT_EQ(slot, nullptr);
    // Still the pool's storage (under ASan a read of freed memory fails here).
    EXPECT_EQ(__atomic_load_n(&rec->alloc_cnt, __ATOMIC_RELAXED), 1u);
    EXPECT_EQ(rec->alloc_bytes, 10u);
    const int asked = membarrier_calls().private_expedited;
    EXPECT_EQ(asked, 1);

    // The next cycle counts and clears with fences alone.
    start_cs();
    cs_info *fresh = cs_record_allocation(1, 7);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->alloc_bytes, 7u);
    stop_clear_cs();
    start_bt(2, 4);
    ASSERT_NE(bt_record_allocation(2, 3), nullptr);
    stop_clear_bt();
    EXPECT_EQ(membarrier_calls().private_expedited, asked);
}

// Two CPUs of those this process may run on, or false.
bool two_cpus(int *a, int *b) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
        if (CPU_ISSET(c, &set)) (found++ ? *b : *a) = c;
    return found == 2;
}

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Both sides of a round leave together: each says it has come and waits for
// the other, with plain stores and loads, none of which drains a store
// buffer.
struct rendezvous {
    alignas(64) uint32_t come[2];
    void meet(int side, uint32_t round) {
        __atomic_store_n(&come[side], round, __ATOMIC_RELEASE);
        for (unsigned n = 1; __atomic_load_n(&come[1 - side], __ATOMIC_ACQUIRE) < round; ++n)
            if (n % 4096 == 0) sched_yield();
    }
};

// A few cycles' delay, different from round to round, so that the two sides
// meet at every small offset from each other.
void stagger(uint32_t round, uint32_t salt) {
    for (uint32_t n = (round * 2654435761u + salt) >> 28; n; --n) __asm__ __volatile__("" ::: "memory");
}

// Store buffering between a section and a clear, with membarrier refused:
// the section opens (stores its depth) and then reads the state; the clear
// stores the state and then reads the depth. In round i each stores i and
// at least one must see the other's i: otherwise the section uses storage
// that the clear finds unused. The opening's own fence is all that keeps
// its store ahead of its load, and x86 lets a load pass a store without
// one. Sections nest here, so the depth after the i-th opening is i; the
// two sides run on two CPUs, in step.
TEST_F(TrackingGates, FencedOpeningAndClearAlwaysSeeEachOther) {
    int cpu_a = -1, cpu_b = -1;
    if (!two_cpus(&cpu_a, &cpu_b)) GTEST_SKIP() << "fewer than two CPUs to run on";
    set_membarrier_mode(membarrier_refused);
    constexpr uint32_t rounds = 200000;
    std::vector<uint32_t> section_saw(rounds + 1), clear_saw(rounds + 1);
    alignas(64) static uint32_t state;  // what the clear stores, as it stores the tracking state
    static rendezvous meet;
    std::atomic<track_gate *> gate{nullptr};
    std::atomic<int> arrived{0};
    std::atomic<bool> unpinned{false};
    auto pin_and_wait = [&](int cpu) {  // both pinned, or neither goes on
        if (!pin_to(cpu)) unpinned = true;
        ++arrived;
        while (arrived.load() < 2) std::this_thread::yield();
        return !unpinned.load();
    };

    std::thread section([&] {
        if (!pin_and_wait(cpu_a)) return;
        track_gate *g = track_gate_open();  // the gate made; later openings take the inline path
        track_gate_close(g);
        gate = g;
        for (uint32_t i = 1; i <= rounds; ++i) {
            meet.meet(0, i);
            stagger(i, 0);
            track_gate_open();
            section_saw[i] = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
        }
        meet.meet(0, rounds + 1);  // the clear has read its last depth
        for (uint32_t i = 0; i < rounds; ++i) track_gate_close(g);
    });
    std::thread clear([&] {
        if (!pin_and_wait(cpu_b)) return;
        while (!gate.load()) std::this_thread::yield();
        track_gate *g = gate.load();
        for (uint32_t i = 1; i <= rounds; ++i) {
            meet.meet(1, i);
            stagger(i, 0x9e3779b9u);
            __atomic_store_n(&state, i, __ATOMIC_SEQ_CST);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);  // as the clear's wait begins
            clear_saw[i] = __atomic_load_n(&g->depth, __ATOMIC_ACQUIRE);
        }
        meet.meet(1, rounds + 1);
    });
    section.join();
    clear.join();
    if (unpinned.load()) GTEST_SKIP() << "a thread could not be pinned to its CPU";
    ASSERT_EQ(track_gate_order, (uint32_t)gate_order_fence);
    EXPECT_EQ(membarrier_calls().private_expedited, 0);

    uint32_t unseen = 0, first = 0;
    for (uint32_t i = 1; i <= rounds; ++i)
        if (section_saw[i] < i && clear_saw[i] < i && unseen++ == 0) first = i;
    EXPECT_EQ(unseen, 0u) << "rounds where neither saw the other's store, the first " << first;
}

// A child of fork registers again before it relies on the barrier, so its
// clears still order sections without fences.
TEST_F(TrackingGates, ForkedChildRegistersForTheBarrierAgain) {
    if (!kernel_orders_sections()) GTEST_SKIP() << "sections fence here";
    start_cs();
    ASSERT_NE(cs_record_allocation(1, 10), nullptr);
    ASSERT_EQ(track_gate_order, (uint32_t)gate_order_membarrier);
    const membarrier_seam_calls before = membarrier_calls();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        membarrier_seam_calls in_child = membarrier_calls();
        int rc = in_child.register_private_expedited == before.register_private_expedited + 1 ? 0 : 1;
        if (track_gate_order != gate_order_membarrier) rc |= 2;
        const char *err = nullptr;
        kestro_malloc_cs_stop();
        if (kestro_malloc_cs_clear(&err) != 0 || cs_info_block_pool) rc |= 4;
        if (membarrier_calls().private_expedited != in_child.private_expedited + 2) rc |= 8;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 not registered, 2 fences, 4 clear, 8 barriers";
}

TEST_F(TrackingGates, CallsiteReleaseFollowsOnlyRecordsOfTheCurrentPool) {
    start_cs();
    cs_info *r0 = cs_record_allocation(1, 10);
    cs_info *r1 = cs_record_allocation(2, 20);
    ASSERT_EQ(r0, cs_info_block_pool);
    ASSERT_EQ(r1, cs_info_block_pool + 1);
    const uintptr_t e = cur_epoch;
    cs_info outside{};
    struct { const char *what; cs_info *rec; uintptr_t epoch; } rows[] = {
        {"outside the pool", &outside, e},
        {"between two records", (cs_info *)((char *)r0 + 20), e},
        {"just past the pool", cs_info_block_pool + KESTRO_CS_POOL_RECORDS, e},
        {"other callsite epoch", r1, e + 1},
        {"backtrace half differs only", r1, e + 0x10000},  // still counted
    };
    for (auto row : rows) cs_record_release(row.rec, row.epoch, 5);
    EXPECT_EQ(outside.free_cnt, 0u);
    EXPECT_EQ(r0->free_cnt, 0u);
    EXPECT_EQ(r0->free_bytes, 0u);
    EXPECT_EQ(r0->alloc_cnt, 1u);
    EXPECT_EQ(r1->free_cnt, 1u);
    EXPECT_EQ(r1->free_bytes, 5u);
    EXPECT_EQ(r1->alloc_cnt, 1u);
}

TEST_F(TrackingGates, BacktraceReleaseFollowsOnlyRecordsOfTheCurrentPool) {
    start_bt(7, 3);
    bt_info *pool = bt_info_block_pool;
    bt_info *r0 = bt_record_allocation(7, 1);
    ASSERT_EQ(r0, pool);
    const size_t stride = offsetof(bt_info, frames) + 3 * sizeof(uintptr_t);
    const uintptr_t e = cur_epoch;
    struct { bt_info *rec; uintptr_t epoch; } rows[] = {
        {(bt_info *)((char *)pool + stride / 2), e},
        {(bt_info *)((char *)pool + KESTRO_BT_POOL_RECORDS * stride), e},
        {r0, e + 0x10000},
    };
    for (auto row : rows) bt_record_release(row.rec, row.epoch);
    EXPECT_EQ(r0->free_cnt, 0u);
    bt_record_release(r0, e + 1);  // the callsite half is not looked at
    EXPECT_EQ(r0->free_cnt, 1u);
}

// After 65,536 starts the callsite half of a live block matches again; its
// record pointer leads into a pool that is gone, and must not be followed.
TEST_F(TrackingGates, WrappedEpochHalfNeverLeadsIntoAFreedPool) {
    start_cs();
    alloc_header h{};
    cs_track_allocation(&h, 3, 8);
    ASSERT_NE(h.cs_rec, nullptr);
    cs_info *old_pool = cs_info_block_pool;
    stop_clear_cs();
    // Keep the new pool away from the old one's address.
    void *spacer = calloc(KESTRO_CS_POOL_RECORDS, sizeof(cs_info));
    cur_epoch = (uint32_t)((h.epoch - 1) & 0xffff);  // the next start makes it match again
    start_cs();
    ASSERT_EQ(cur_epoch & 0xffff, h.epoch & 0xffff);
    if (cs_info_block_pool == old_pool) {
        free(spacer);
        GTEST_SKIP() << "the new pool took the old one's address";
    }
    cs_record_release(h.cs_rec, h.epoch, h.size);  // under ASan: a use after free if followed
    cs_info *fresh = cs_record_allocation(3, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->free_cnt, 0u);
    free(spacer);
}

TEST_F(TrackingGates, GatesOfEndedThreadsAreReused) {
    start_cs();
    std::vector<track_gate *> seen;
    for (int i = 0; i < 50; ++i) {
        std::thread([&] {
            cs_record_allocation(4, 1);
            seen.push_back(track_gate_mine);
        }).join();
    }
    ASSERT_EQ(seen.size(), 50u);
    EXPECT_NE(seen[0], nullptr);
    for (track_gate *g : seen) EXPECT_EQ(g, seen[0]);
    EXPECT_EQ(seen[0]->owned, 0u);
    EXPECT_EQ(seen[0]->depth, 0u);
}

TEST_F(TrackingGates, AllocationSeesAClearedStateAndCountsNothing) {
    alloc_header h{};
    h.cs_rec = (cs_info *)&h;
    cs_track_allocation(&h, 3, 8);  // state 0: a late allocation after a clear
    EXPECT_EQ(h.cs_rec, nullptr);
    h.cs_rec = nullptr;
    bt_track_allocation(&h, 3, 8);
    EXPECT_EQ(h.bt_rec, nullptr);
    EXPECT_EQ(cs_info_idx_global, -1);
    EXPECT_EQ(cs_thread_cnt_global, -1);
}

}  // namespace
