// A fork while other threads are inside the library: the child, which has
// only the forking thread, must still allocate, release, track and report.
// White box: a tracking section is held open directly, to fork inside it.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fork_child.h"
#include "fork_handlers.h"
#include "internal.h"
#include "track_gate.h"
#include "tracking_fixture.h"

namespace {

using Fork = TrackingTest;
using std::chrono::milliseconds;

// Another thread is inside a tracking section at the fork; in the child that
// section never closes, so a clear there must not wait for it.
TEST_F(Fork, ChildOfAForkInsideATrackingSectionClearsAndStartsAgain) {
    for (bool backtrace : {false, true}) {
        SCOPED_TRACE(backtrace ? "backtrace" : "callsite");
        if (backtrace) start_bt(fork_child::traced_site, 4);
        else start_cs();
        std::atomic<int> phase{0};
        std::thread holder([&] {
            void *p = alloc_at(1, 10);  // this thread has a gate of its own
            track_gate *g = track_gate_open();
            phase = 1;
            while (phase.load() != 2) std::this_thread::yield();
            track_gate_close(g);
            __kestro_free(p);
        });
        while (phase.load() != 1) std::this_thread::yield();
        EXPECT_TRUE(fork_child::fork_and_work());
        phase = 2;
        holder.join();
        if (backtrace) stop_clear_bt();
        else stop_clear_cs();
    }
}

// A clear waits for a section with the control mutex held when another
// thread forks: the fork waits for the clear, and the child can use tracking.
TEST_F(Fork, ChildOfAForkDuringAWaitingClearStartsTracking) {
    start_cs();
    std::atomic<int> phase{0};
    std::thread holder([&] {
        void *p = alloc_at(1, 10);
        track_gate *g = track_gate_open();
        phase = 1;
        std::this_thread::sleep_for(milliseconds(300));
        track_gate_close(g);
        __kestro_free(p);
    });
    while (phase.load() != 1) std::this_thread::yield();
    std::thread clearer([] {
        const char *err = nullptr;
        kestro_malloc_cs_stop();
        EXPECT_EQ(kestro_malloc_cs_clear(&err), 0);
    });
    std::this_thread::sleep_for(milliseconds(50));  // the clear is waiting now
    EXPECT_TRUE(fork_child::fork_and_work());
    clearer.join();
    holder.join();
}

// The parent's threads keep allocating, releasing each other's blocks,
// registering new threads' tables and cycling tracking while it forks again
// and again.
TEST_F(Fork, ChildrenOfForksUnderLoadAllWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not hold its locks across fork: a child can "
                    "inherit one that a parent's thread held (the cases above still run)";
#endif
    if (!fork_child::child_threads())
        GTEST_SKIP() << "qemu-user does not reliably carry a guest with running threads through "
                        "fork (children hang at times in the emulator; never natively)";
    std::atomic<bool> stop{false};
    std::atomic<void *> handoff[32] = {};
    auto worker = [&](unsigned seed) {
        static stats_record *shared_type, *shared_group;
        while (!stop.load(std::memory_order_relaxed)) {
            // A thread of its own for every round: its first allocation
            // registers its tables.
            std::thread t([&, seed] {
                stats_record *type_slot = nullptr;
                unsigned n = seed;
                for (int i = 0; i < 200; ++i) {
                    n = n * 1103515245u + 12345u;
                    kestro_callsite c = (n >> 8) % 4 == 0 ? fork_child::traced_site : 1 + (n >> 12) % 5;
                    void *p = __kestro_malloc(c, &type_slot, "fork-load", &shared_group,
                                              "fork-load-group", 1 + (n >> 16) % 200);
                    void *old = handoff[(n >> 4) % 32].exchange(p);
                    if (old) __kestro_free(old);
                    (void)shared_type;
                }
            });
            t.join();
            seed += 7919;
        }
    };
    auto control = [&] {
        const char *err = nullptr;
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            kestro_malloc_cs_start(&err);
            kestro_malloc_bt_start(fork_child::traced_site, 1 + i % 16, &err);
            std::this_thread::sleep_for(milliseconds(1));
            release_total_stats_data_list(get_total_stats_data_list(i % 2));
            kestro_malloc_cs_stop();
            kestro_malloc_bt_stop();
            kestro_malloc_cs_clear(&err);
            kestro_malloc_bt_clear(&err);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; ++i) threads.emplace_back(worker, 1 + i);
    threads.emplace_back(control);
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
        ::testing::AssertionResult worked = fork_child::fork_and_work();
        EXPECT_TRUE(worked) << "fork " << i;
        if (!worked) break;  // and stop the threads, rather than end with them running
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    for (auto &h : handoff) __kestro_free(h.exchange(nullptr));
}

// A host's child handler registered before the library's runs before the
// library has given the child back the gates of the threads it lacks; one
// that clears tracking must not wait for a section another thread had open
// at the fork.
bool clear_backtrace;
int child_clear_rc = -1;

void clear_in_child() {
    const char *err = nullptr;
    if (clear_backtrace) {
        kestro_malloc_bt_stop();
        child_clear_rc = kestro_malloc_bt_clear(&err);
    } else {
        kestro_malloc_cs_stop();
        child_clear_rc = kestro_malloc_cs_clear(&err);
    }
}

int clear_in_child_case() {
    if (pthread_atfork(nullptr, nullptr, clear_in_child)) return 1;
    const char *err = nullptr;
    if (clear_backtrace ? kestro_malloc_bt_start(fork_child::traced_site, 4, &err)
                        : kestro_malloc_cs_start(&err))
        return 2;
    std::atomic<int> phase{0};
    std::thread holder([&] {
        track_gate *g = track_gate_open();
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        track_gate_close(g);
    });
    while (phase.load() != 1) std::this_thread::yield();
    pid_t pid = fork();
    if (pid == 0) _exit(child_clear_rc == 0 ? fork_child::work(false) : 90);
    int status = 0;
    bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    phase = 2;
    holder.join();
    remove_stats_files(pid);
    if (!waited) return 3;
    if (!WIFEXITED(status)) return 4;
    return WEXITSTATUS(status) ? 10 + WEXITSTATUS(status) % 100 : 0;
}

TEST_F(Fork, AHostChildHandlerRegisteredFirstClearsPastSectionsOfThreadsGone) {
    if (__atomic_load_n(&kestro_fork_handlers_state, __ATOMIC_ACQUIRE))
        GTEST_SKIP() << "the library's fork handlers are installed already: run this test alone";
    for (bool backtrace : {false, true}) {
        clear_backtrace = backtrace;
        EXPECT_EQ(fork_child::run_isolated(clear_in_child_case), "")
            << (backtrace ? "backtrace" : "callsite") << " tracking";
    }
}

// Other threads capture stacks without pause while forks are made: the hold
// a fork puts on their captures, and the count of those under way, are the
// parent's. Every fork returns, and a child's own captures and forks (and
// its child's) do not wait for threads it does not have.
TEST_F(Fork, ForksOfChildrenReturnWhileThreadsCaptureWithoutPause) {
    if (under_qemu_user())
        GTEST_SKIP() << "qemu-user does not reliably carry a guest with running threads through "
                        "fork (the board runs this)";
    std::string what = fork_child::run_isolated([] {
        const char *err = nullptr;
        if (kestro_malloc_bt_start(fork_child::traced_site, 8, &err) != 0) return 1;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed))
                    __kestro_free(alloc_at(fork_child::traced_site, 16));
            });
        int rc = 0;
        for (int i = 0; i < 100 && !rc; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                alarm(20);  // a capture or fork that waits for ever is ended
                // A capture of the child's own, which meets no allocator
                // lock a parent's thread may have held at the fork.
                bt_record_allocation(fork_child::traced_site, 16);
                pid_t grandchild = fork();
                if (grandchild == 0) {
                    bt_record_allocation(fork_child::traced_site, 16);
                    _exit(0);
                }
                int status = 0;
                _exit(grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild &&
                              WIFEXITED(status) && WEXITSTATUS(status) == 0
                          ? 0
                          : 1);
            }
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid) rc = 2;
            else if (!WIFEXITED(status)) rc = WTERMSIG(status) == SIGALRM ? 3 : 4;
            else if (WEXITSTATUS(status)) rc = 5;
        }
        stop = true;
        for (std::thread &t : threads) t.join();
        return rc;
    }, 120);
    EXPECT_EQ(what, "") << "step 3: a child's fork hung";
}

}  // namespace
