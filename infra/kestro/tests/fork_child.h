// What the child of a fork must still be able to do, whatever the parent's
// other threads were doing at the fork: allocate and release on its own
// thread and on a new one (which registers tables in both registries), stop,
// clear and start both kinds of tracking, count at tracked call sites, take
// both totals reports and register a write-intercept callback.
#pragma once
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "emulator.h"
#include "tracking_fixture.h"

#if defined(__SANITIZE_THREAD__)
// TSan takes the parent's other threads, gone in the child, for leaked ones.
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace fork_child {

// Whether the child may start a thread: neither TSan nor qemu-user follows
// threads started in the child of a multi-threaded fork.
inline bool child_threads() {
#if defined(__SANITIZE_THREAD__)
    return false;
#endif
    return !under_qemu_user();
}

constexpr kestro_callsite counted_site = 0x4242, traced_site = 0x4243;

inline uintptr_t intercept_noop(void *h, uintptr_t, uintptr_t) { return (uintptr_t)h; }

// Returns 0, or a small number naming the step that went wrong.
inline int alloc_release(const char *name) {
    stats_record *type_slot = nullptr, *group_slot = nullptr;
    void *p = __kestro_malloc(counted_site, &type_slot, name, &group_slot, name, 100);
    if (!p || !type_slot || !group_slot) return 1;
    memset(p, 0x5a, 100);
    __kestro_free(p);
    for (stats_record *r : {type_slot, group_slot}) {
        stats_counters *c = r->desc->counters;
        if (c->alloc_count != 1 || c->free_count != 1 || c->allocated_bytes != 0 ||
            c->requested_bytes != 0)
            return 2;
    }
    return 0;
}

inline bool reported(uint32_t which, const char *name) {
    bool found = false;
    total_stats_data_list *list = get_total_stats_data_list(which);
    for (total_stats_data_list *e = list; e; e = e->next)
        if (strcmp(e->data->name, name) == 0)
            found = e->data->alloc_count == 1 && e->data->free_count == 1 &&
                    e->data->allocated_bytes == 0;
    release_total_stats_data_list(list);
    return found;
}

inline int work(bool threads) {
    if (int rc = alloc_release("fork-child-main")) return rc;
    // Both registries take a table: the one a new thread makes, and one
    // pushed from here.
    if (!add_ti_hash_tables(hash_table_create(16)) || !add_hash_tables(hash_table_create(16)))
        return 4;
    if (threads) {
        int thread_rc = -1;
        std::thread t([&] { thread_rc = alloc_release("fork-child-thread"); });
        t.join();
        if (thread_rc) return 10 + thread_rc;
    }

    const char *err = nullptr;
    kestro_malloc_cs_stop();
    if (kestro_malloc_cs_clear(&err) != 0) return 20;
    if (kestro_malloc_cs_start(&err) != 0) return 21;
    kestro_malloc_bt_stop();
    if (kestro_malloc_bt_clear(&err) != 0) return 22;
    if (kestro_malloc_bt_start(traced_site, 4, &err) != 0) return 23;
    static stats_record *ts, *gs;
    void *a = __kestro_malloc(counted_site, &ts, "fork-child-tracked", &gs, "fork-child-tracked", 7);
    void *b = __kestro_malloc(traced_site, &ts, "fork-child-tracked", &gs, "fork-child-tracked", 9);
    if (!a || !b) return 24;
    bool counted = ((alloc_header *)a - 1)->cs_rec && ((alloc_header *)b - 1)->bt_rec;
    __kestro_free(a);
    __kestro_free(b);
    if (!counted) return 25;
    cs_info *pool;
    int n = kestro_malloc_cs_show(&pool);
    bool balanced = false;
    for (int i = 0; i < n; ++i)
        if (pool[i].callsite == counted_site && pool[i].tid == (int32_t)syscall(SYS_gettid))
            balanced = pool[i].alloc_cnt == 1 && pool[i].free_cnt == 1;
    if (!balanced) return 26;

    if (threads && (!reported(0, "fork-child-thread") || !reported(1, "fork-child-thread")))
        return 30;
    if (!reported(0, "fork-child-main") || !reported(1, "fork-child-main")) return 31;
    if (__kestro_mem_intercept_write_register(intercept_noop) != 0) return 40;
    if (__kestro_mem_intercept_write_unregister(intercept_noop) != 0) return 41;
    return 0;
}

// Forks; the child works and exits with work()'s result, or dies of SIGALRM
// if something hangs.
inline ::testing::AssertionResult fork_and_work() {
    static const bool threads = child_threads();
    pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    if (pid == 0) {
        // Generous: a hang never ends, but a slow child can be honest. The
        // child's totals report walks the tables of every thread the parent
        // ever ran, which under load on an emulated board took over 10 s.
        alarm(60);
        _exit(work(threads));
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid";
    remove_stats_files(pid);  // the child's own, made when it started tracking
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status))
        return ::testing::AssertionFailure()
               << "child ended by signal " << WTERMSIG(status)
               << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    return ::testing::AssertionFailure() << "child failed at step " << WEXITSTATUS(status);
}

// Runs fn in a process of its own, in its own process group: fork handlers
// it registers come before the library's (installed by the library's first
// use, which the calling process has not made), and a hang in it or in a
// child of it is ended after limit_s. "" or what went wrong: fn's non-zero
// result names the step.
inline std::string run_isolated(const std::function<int()> &fn, int limit_s = 30) {
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        setpgid(0, 0);
        _exit(fn());
    }
    setpgid(pid, pid);
    int status = 0;
    pid_t got = 0;
    for (int waited_ms = 0;
         (got = waitpid(pid, &status, WNOHANG)) == 0 && waited_ms < limit_s * 1000;
         waited_ms += 10) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGKILL);  // a child the case left hanging goes with it
    remove_stats_files(pid);
    if (got == 0) {
        waitpid(pid, &status, 0);
        return "hung";
    }
    if (!WIFEXITED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) ? "failed at step " + std::to_string(WEXITSTATUS(status)) : "";
}

}  // namespace fork_child
