// The example host's parts and what they share: output, self-checks, thread
// names and the host's own account of what it allocated.
#pragma once

#include <kestro/kestro.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---- output and self-checks (host.cpp) ------------------------------------
// With --collapsed only the collapsed stacks reach stdout; say() is then
// silent and failed checks go to stderr.
extern bool host_quiet;
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void section(const char *title);
// Prints the outcome and remembers a failure; returns ok.
bool check(bool ok, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int check_failures(void);
// A report of <kestro/report.h> that did not reach stdout fails a check.
void printed(int rc, const char *what);

// ---- threads --------------------------------------------------------------
pid_t current_tid(void);
void name_this_thread(const char *label);
const char *thread_label(pid_t tid);  // "tid 1234" for threads never named

// The type name of a call site made by the macros of <kestro/instrument.h>,
// found through its number; every callsite in this process is one of those.
const char *site_type_name(kestro_callsite cs);

// ---- the host's own account (ledger.cpp) ----------------------------------
// Every instrumented block is noted right after it is handed out and right
// before it is released, so the host knows what each figure should be.
size_t block_overhead(void);                      // plain blocks: the header
size_t aligned_overhead(size_t alignment);        // memalign and friends
void ledger_alloc(void *p, const char *type, const char *group, size_t size, size_t overhead);
void ledger_free(void *p);
// A resize: detach the old block before the call (its address may be reused
// at once), then note the outcome; p null leaves the old block as it was.
struct ledger_block {
    const char *type, *group;
    size_t size, overhead;
    pid_t tid;
    uint64_t seq;
};
ledger_block ledger_detach(void *old);
void ledger_resized(void *old, const ledger_block &was, void *p, const char *type,
                    const char *group, size_t size, size_t overhead);
uint64_t ledger_mark(void);  // blocks noted after this mark are "since" it

struct name_figures {
    uint64_t alloc_count, free_count, requested_bytes, allocated_bytes, zero_size_count;
};
bool ledger_name(bool group, const char *name, name_figures *out);
size_t ledger_names(bool group, const char **names, size_t max);  // sorted

struct live_figures {
    uint64_t blocks, bytes;  // requested bytes
};
live_figures ledger_live_of_thread(pid_t tid, uint64_t since);

// ---- the parts -------------------------------------------------------------
// workload.cpp: instrumented code in three threads. workload_run leaves the
// blocks a steady state holds live; workload_release frees them.
void workload_run(void);
void workload_release(void);
struct workload_marks {
    uint64_t bytes;        // most bytes one site of one thread holds
    const char *bytes_type;
    uint32_t blocks;       // most blocks one site of one thread holds
    const char *blocks_type;
};
workload_marks workload_expected_marks(void);
bool workload_buffers_aligned(void);  // every aligned block at its alignment

void totals_report(void);            // totals.cpp
void debug_console(void);            // debug_console.cpp
void stats_file_view(void);          // stats_file_view.cpp
void write_tracking(void);           // write_tracking.cpp
