// Fork handlers of the host's own that allocate through the library. One
// registered before the library's runs its prepare after ours, with every
// library mutex held, and its parent and child handlers before ours; one
// registered after runs outside. Either way fork returns and the handler's
// blocks are counted like any other. Each case runs in a process of its own,
// its own process group (fork_child::run_isolated), so that the library's
// handlers are installed only after (or before) the host's.
#include <sys/wait.h>

#include <string>

#ifdef KESTRO_TEST_CLOCK
#include "seam_time.h"
#endif
#include "fork_child.h"
#include "tracking_fixture.h"

namespace {

enum order { host_first, library_first };
enum phase { in_prepare, in_parent, in_child };
enum tracking { untracked, callsite, backtrace, automatic_start };

struct fork_case {
    order registered;
    phase allocating;
    tracking track;
};

constexpr kestro_callsite handler_site = 0x5150;
fork_case current;
stats_record *handler_type, *handler_group;

void handler_alloc() {
    void *p = __kestro_malloc(handler_site, &handler_type, "fork-handler", &handler_group,
                              "fork-handler", 24);
    if (p) memset(p, 0x5a, 24);
    __kestro_free(p);
}
void host_prepare() {
    if (current.allocating == in_prepare) handler_alloc();
}
void host_parent() {
    if (current.allocating == in_parent) handler_alloc();
}
void host_child() {
    if (current.allocating == in_child) handler_alloc();
}

uint64_t reported(uint32_t which) {
    uint64_t n = 0;
    total_stats_data_list *list = get_total_stats_data_list(which);
    for (total_stats_data_list *e = list; e; e = e->next) {
        const total_stats_data *d = e->data;
        if (strcmp(d->name, "fork-handler") == 0 && d->free_count == d->alloc_count)
            n += d->alloc_count;
    }
    release_total_stats_data_list(list);
    return n;
}

template <class R> uint32_t tracked(const std::vector<R *> &records) {
    uint32_t n = 0;
    for (R *r : records)
        if (r->callsite == handler_site && r->free_cnt == r->alloc_cnt) n += r->alloc_cnt;
    return n;
}

// This process's figures, with `before` allocations made before the fork;
// 0 or the step that went wrong.
int check(uint32_t before, bool handler_ran) {
    uint32_t want = before + (handler_ran ? 1 : 0);
    for (stats_record *r : {handler_type, handler_group}) {
        if (!r) {
            if (want) return 10;
            continue;
        }
        stats_counters *c = r->desc->counters;
        if (c->alloc_count != want || c->free_count != want || c->allocated_bytes != 0) return 11;
    }
    // Listed: the thread's tables reached both registries.
    if (reported(0) != want || reported(1) != want) return 12;
    switch (current.track) {
    case untracked: break;
    case callsite:
        if (tracked(cs_records()) != want) return 13;
        break;
    case backtrace:
        if (tracked(bt_records()) != want) return 14;
        break;
    case automatic_start:  // started by the handler's allocation
        if (tracked(cs_records()) != (handler_ran ? 1u : 0u)) return 15;
        break;
    }
    return 0;
}

int run_case() {
    auto register_host = [] { return pthread_atfork(host_prepare, host_parent, host_child); };
    if (current.registered == host_first && register_host()) return 1;
    // The library's first use: its fork handlers, and nothing on this
    // thread yet, so an untracked handler makes the thread's first record.
    kestro_malloc_cs_stop();
    if (current.registered == library_first && register_host()) return 1;
    const char *err = nullptr;
    uint32_t before = 0;
    if (current.track == callsite && kestro_malloc_cs_start(&err) != 0) return 2;
    if (current.track == backtrace && kestro_malloc_bt_start(handler_site, 4, &err) != 0) return 2;
    if (current.track == callsite || current.track == backtrace) {
        handler_alloc();  // the tracked path, its records made, is what the handler meets
        before = 1;
    }
#ifdef KESTRO_TEST_CLOCK
    if (current.track == automatic_start) {
        handler_alloc();  // starts the clock
        before = 1;
        set_now(fake_now + 601);  // the handler's allocation is the first one due
    }
#endif
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        int rc = check(before, current.allocating != in_parent);
        _exit(rc ? 20 + rc : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 4;
    remove_stats_files(pid);
    if (!WIFEXITED(status)) return 5;
    if (WEXITSTATUS(status)) return WEXITSTATUS(status);
    return check(before, current.allocating != in_child);
}

std::string run_isolated(const fork_case &c) {
    return fork_child::run_isolated([&] {
        current = c;
        return run_case();
    });
}

#ifdef KESTRO_TEST_CLOCK
using ForkHandlersClock = TrackingTest;
#define FORK_HANDLERS ForkHandlersClock
const tracking kinds[] = {automatic_start};
#else
using ForkHandlers = TrackingTest;
#define FORK_HANDLERS ForkHandlers
const tracking kinds[] = {untracked, callsite, backtrace};
#endif

TEST_F(FORK_HANDLERS, AHostHandlerThatAllocatesLetsForkReturnAndIsCounted) {
    const char *kind_names[] = {"untracked", "callsite tracking", "backtrace tracking",
                                "automatic start due"};
    const char *phase_names[] = {"prepare", "parent", "child"};
    for (order o : {host_first, library_first})
        for (phase p : {in_prepare, in_parent, in_child})
            for (tracking t : kinds) {
                std::string what = std::string(o == host_first ? "before" : "after") +
                                   " the library's, allocating in " + phase_names[p] + ", " +
                                   kind_names[t];
                EXPECT_EQ(run_isolated({o, p, t}), "") << what;
            }
}

#ifndef KESTRO_TEST_CLOCK
std::string hourly(const std::string &file) { return file.size() < 192 ? "" : file.substr(64, 128); }

// The child's first tracked allocation raises its mark, so every snapshot is
// due while it still has the parent's mapping: made in the host's child
// handler, registered first, or in a child of _Fork, which runs no fork
// handler at all. The mark belongs in the child's own file.
enum child_kind { child_handler_first, no_fork_handlers };

int child_mark_case(child_kind kind) {
    current = {host_first, in_child, callsite};  // _Fork runs no handler
    if (pthread_atfork(nullptr, nullptr, host_child)) return 1;
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) return 2;  // the file is made: no snapshot yet
    const std::string before = stats_file_bytes(getpid());
    if (before.size() != KESTRO_STATS_FILE_SIZE) return 3;
    pid_t pid = kind == child_handler_first ? fork() : _Fork();
    if (pid < 0) return 4;
    if (pid == 0) {
        if (kind == no_fork_handlers) handler_alloc();
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) return 5;
    const std::string mine = stats_file_bytes(getpid()), child = stats_file_bytes(pid);
    remove_stats_files(pid);
    if (mine != before) return 6;  // the child's mark went into this process's file
    const std::string want = "\n" + std::to_string(handler_site) + ", 24, " +
                             std::to_string(handler_site) + ", 1, ";
    if (hourly(child).compare(0, want.size(), want) != 0) return 7;  // nor into its own
    return 0;
}

TEST_F(ForkHandlers, AChildWritesItsMarkIntoItsOwnFileBeforeTheLibrarysHandlerHasRun) {
    for (child_kind kind : {child_handler_first, no_fork_handlers})
        EXPECT_EQ(fork_child::run_isolated([kind] { return child_mark_case(kind); }), "")
            << (kind == child_handler_first ? "a host's child handler registered first allocates"
                                            : "a child of _Fork allocates")
            << " (step 6: the parent's file changed; step 7: no snapshot in the child's)";
}
#endif

}  // namespace
