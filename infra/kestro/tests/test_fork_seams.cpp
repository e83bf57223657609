// A fork while another thread holds one of the library's mutexes. The test
// executable's pthread_mutex_lock lets a chosen thread sit on the mutex it
// has just taken; the main thread forks meanwhile. The child must not find
// that mutex held by a thread it does not have.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "fork_child.h"
#include "tracking_fixture.h"

namespace {

using lock_fn = int (*)(pthread_mutex_t *);
lock_fn real_lock;

// Long enough for the main thread to be inside fork(); a fork that waits
// for the mutex waits this long.
constexpr int sit_ms = 300;

__thread int sit_ms_on_next_lock;  // 0: take it and go on
std::atomic<bool> sitting{false};
std::atomic<pthread_mutex_t *> sat_on{nullptr};
std::atomic<bool> another_asks{false};  // for the mutex sat on, by another thread

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *m) {
    if (!real_lock) real_lock = (lock_fn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
    int ms = sit_ms_on_next_lock;
    if (!ms && m == sat_on.load()) another_asks = true;
    int rc = real_lock(m);
    if (ms) {
        sit_ms_on_next_lock = 0;
        sat_on = m;
        sitting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return rc;
}

// In the process being watched, an unlock by a thread that does not hold the
// mutex: a lock the forking thread holds across the fork given away early.
using unlock_fn = int (*)(pthread_mutex_t *);
unlock_fn real_unlock;
std::atomic<pid_t> watched{0};
std::atomic<bool> foreign_unlock{false};

extern "C" int pthread_mutex_unlock(pthread_mutex_t *m) {
    if (!real_unlock) real_unlock = (unlock_fn)dlsym(RTLD_NEXT, "pthread_mutex_unlock");
    pid_t w = watched.load(std::memory_order_relaxed);
    if (w && w == getpid() && m->__data.__owner != (int)syscall(SYS_gettid)) foreign_unlock = true;
    return real_unlock(m);
}

// A stack walker with a lock of its own that fork() does not give back, as
// the loader's lock that ARM's unwinder walks the loaded objects under: a
// fork during another thread's capture would leave the child's first capture
// waiting for ever.
static pthread_mutex_t walker_lock = PTHREAD_MUTEX_INITIALIZER;
extern "C" int ruvo_get_traceback(void **buffer, int size) {
    pthread_mutex_lock(&walker_lock);  // the holder sits on this one
    int n = backtrace(buffer, size);
    pthread_mutex_unlock(&walker_lock);
    return n;
}

namespace {

using ForkSeams = TrackingTest;

uintptr_t intercept_cb(void *h, uintptr_t, uintptr_t) { return (uintptr_t)h; }

struct holder_case {
    const char *what;
    std::function<void()> prepare;  // on the holding thread, before it sits
    std::function<void()> action;   // takes the mutex first thing
};

TEST_F(ForkSeams, ChildOfAForkWhileAMutexIsHeldWorks) {
    static stats_record *bound_type;
    const holder_case cases[] = {
        {"type-table registry", [] {},
         [] {
             stats_record *t = nullptr, *g = nullptr;
             __kestro_free(__kestro_malloc(1, &t, "fork-seam", &g, "fork-seam", 8));
         }},
        {"group-table registry", [] { get_my_ti_hash_table_handle(); },
         [] {
             // The type slot is bound already: only a group record is made,
             // and this thread's group table registered.
             stats_record *g = nullptr;
             __kestro_free(__kestro_malloc(1, &bound_type, "fork-seam", &g, "fork-seam", 8));
         }},
        {"report", [] {}, [] { release_total_stats_data_list(get_total_stats_data_list(1)); }},
        {"callsite control", [] {}, [] { kestro_malloc_cs_stop(); }},
        {"backtrace control", [] {}, [] { kestro_malloc_bt_stop(); }},
        {"stack walker, in a capture",
         [] {
             const char *err = nullptr;
             kestro_malloc_bt_start(fork_child::traced_site, 4, &err);
             stats_record *g = nullptr;
             __kestro_free(__kestro_malloc(fork_child::traced_site, &bound_type, "fork-seam", &g,
                                           "fork-seam", 8));
         },
         [] {
             static stats_record *g;
             __kestro_free(__kestro_malloc(fork_child::traced_site, &bound_type, "fork-seam", &g,
                                           "fork-seam", 8));
         }},
        {"intercept registry", [] {},
         [] {
             __kestro_mem_intercept_write_register(intercept_cb);
             __kestro_mem_intercept_write_unregister(intercept_cb);
         }},
    };
    {
        stats_record *g = nullptr;
        __kestro_free(__kestro_malloc(1, &bound_type, "fork-seam", &g, "fork-seam", 8));
    }
    for (const holder_case &c : cases) {
        SCOPED_TRACE(c.what);
        sitting = false;
        sat_on = nullptr;
        std::thread holder([&] {
            c.prepare();
            sit_ms_on_next_lock = sit_ms;
            c.action();
            sit_ms_on_next_lock = 0;
        });
        while (!sitting.load()) std::this_thread::yield();
        EXPECT_TRUE(fork_child::fork_and_work());
        holder.join();
        const char *err = nullptr;
        kestro_malloc_bt_stop();
        kestro_malloc_bt_clear(&err);
    }
}

// A capture that begins after the fork's wait for captures has ended, while
// the fork waits for a control mutex, is held back until the fork is over:
// let into the walker, it would hold the walker's lock at the fork.
TEST_F(ForkSeams, ACaptureBegunWhileAForkWaitsIsHeldBack) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_bt_start(fork_child::traced_site, 4, &err), 0);
    static stats_record *t, *g;
    auto traced = [] {
        void *p = __kestro_malloc(fork_child::traced_site, &t, "fork-seam", &g, "fork-seam", 8);
        __kestro_free(p);
    };
    traced();
    sitting = false;
    sat_on = nullptr;
    another_asks = false;
    std::atomic<bool> primed{false};
    std::thread late([&] {
        traced();  // its records and gate made: the walker's is the one mutex left to meet
        primed = true;
        while (!another_asks.load()) std::this_thread::yield();
        sit_ms_on_next_lock = 5 * sit_ms;  // well past the fork, if let in
        traced();
    });
    while (!primed.load()) std::this_thread::yield();
    std::thread holder([] {
        sit_ms_on_next_lock = sit_ms;
        kestro_malloc_cs_stop();  // the prepare handler takes this one after the wait for captures
    });
    while (!sitting.load()) std::this_thread::yield();
    EXPECT_TRUE(fork_child::fork_and_work());
    holder.join();
    late.join();
    kestro_malloc_bt_stop();
    kestro_malloc_bt_clear(&err);
}

// Every library operation that takes one of its mutexes, as a host's own
// fork handler or another of its threads uses them.
void take_library_locks() {
    kestro_malloc_cs_stop();
    kestro_malloc_bt_stop();
    release_total_stats_data_list(get_total_stats_data_list(0));
    __kestro_mem_intercept_write_register(intercept_cb);
    __kestro_mem_intercept_write_unregister(intercept_cb);
    static stats_record *t, *g;
    __kestro_free(__kestro_malloc(1, &t, "fork-seam", &g, "fork-seam", 8));
}

// A host's prepare handler registered before the library's runs after it,
// with every library mutex held by the forking thread, and uses them while
// other threads wait for them: it must neither wait for itself nor let one
// go before the fork is over.
int prepare_takes_locks_case() {
    if (pthread_atfork(take_library_locks, nullptr, nullptr)) return 1;  // before the library's
    take_library_locks();
    watched = getpid();
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i)
        users.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) take_library_locks();
        });
    int rc = 0;
    for (int i = 0; i < 30 && !rc; ++i)
        if (!fork_child::fork_and_work()) rc = 2;
    stop = true;
    for (std::thread &t : users) t.join();
    watched = 0;
    if (!rc && foreign_unlock) rc = 3;
    return rc;
}

TEST_F(ForkSeams, AHostPrepareHandlerRegisteredFirstUsesTheLibrarysLocks) {
    if (!fork_child::child_threads())
        GTEST_SKIP() << "qemu-user does not reliably carry a guest with running threads through "
                        "fork (the board runs this)";
    EXPECT_EQ(fork_child::run_isolated(prepare_takes_locks_case, 120), "")
        << "step 2: a child failed or hung; step 3: a lock the fork held was released by a "
           "thread that did not hold it";
}

}  // namespace
