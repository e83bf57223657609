// High-water marks, the snapshot schedule, the automatic start and the
// always-on switch.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "fork_handlers.h"
#include "internal.h"

extern "C" {
uint32_t kestro_always_on_disabled;

int kestro_always_on_stats_onoff(uint32_t on) {
    uint32_t v = on == 0 ? 1 : 0;
    kestro_store(kestro_always_on_disabled, v);
    return (int)v;
}
}

uint32_t always_on_started;
time_t always_on_clock_start;

static time_t last_hourly_snapshot, last_daily_snapshot, last_weekly_snapshot,
    last_monthly_snapshot, last_yearly_snapshot;

static const struct {
    uint32_t offset;
    double period;
    time_t *last;
} snapshot_schedule[] = {
    {64, 3600, &last_hourly_snapshot},        {192, 86400, &last_daily_snapshot},
    {320, 604800, &last_weekly_snapshot},     {448, 2629743, &last_monthly_snapshot},
    {576, 31556926, &last_yearly_snapshot},
};

enum { snapshot_slot_size = 128 };

// The thread's own marks, and the record its callsite slot publishes in
// kestro_stats_table. Those records are the library's, one per slot, so a
// snapshot can read the marks of a thread that has ended.
__thread current_stats hw_mine KESTRO_TLS;
static __thread current_stats *hw_published KESTRO_TLS;
static current_stats hw_slot_records[KESTRO_CS_THREADS];

// ---- a rise ------------------------------------------------------------------

bool high_water_take_rise(cs_info *cs, uint64_t bytes, uint32_t cnt) {
    current_stats &m = hw_mine;
    bool rose = false;
    if (bytes > m.max_bytes) {
        m.max_bytes = bytes;
        m.max_bytes_callsite = cs->callsite;
        rose = true;
    }
    if (cnt > m.max_cnt) {
        m.max_cnt = cnt;
        m.max_cnt_callsite = cs->callsite;
        rose = true;
    }
    if (rose && hw_published) {
        current_stats *p = hw_published;
        kestro_store(p->max_bytes, m.max_bytes);
        kestro_store(p->max_cnt, m.max_cnt);
        kestro_store(p->max_bytes_callsite, m.max_bytes_callsite);
        kestro_store(p->max_cnt_callsite, m.max_cnt_callsite);
    }
    return rose;
}

// ---- snapshots -----------------------------------------------------------------

static int format_snapshot_at(char *slot, time_t now) {
    if (!kestro_is_main_thread()) return -1;
    int32_t n = kestro_load(cs_thread_cnt_global);
    if (n > KESTRO_CS_THREADS - 1) n = KESTRO_CS_THREADS - 1;
    uint64_t best_bytes = 0;
    uint32_t best_cnt = 0;
    kestro_callsite bytes_cs = 0, cnt_cs = 0;
    for (int32_t i = 0; i <= n; ++i) {
        current_stats *s = __atomic_load_n(&kestro_stats_table[i], __ATOMIC_ACQUIRE);
        if (!s) continue;
        uint64_t b = kestro_load(s->max_bytes);
        uint32_t c = kestro_load(s->max_cnt);
        if (b > best_bytes) {
            best_bytes = b;
            bytes_cs = kestro_load(s->max_bytes_callsite);
        }
        if (c > best_cnt) {
            best_cnt = c;
            cnt_cs = kestro_load(s->max_cnt_callsite);
        }
    }
    memset(slot, 0, snapshot_slot_size);
    // The time as long long, so its digits stay right with a 64-bit time_t.
    int len = snprintf(slot, snapshot_slot_size, "\n%" PRIuPTR ", %llu, %" PRIuPTR ", %zd, %lld\n",
                       (uintptr_t)bytes_cs, (unsigned long long)best_bytes, (uintptr_t)cnt_cs,
                       (ssize_t)best_cnt, (long long)now);
    return len >= 0 && len < snapshot_slot_size ? 0 : -1;
}

int format_high_water_snapshot(char *slot) {
    return format_snapshot_at(slot, kestro_load(last_alloc_time));
}

// Only the main thread opens the file or writes snapshots; other threads'
// rises stop here.
void high_water_publish(void) {
    if (!kestro_is_main_thread()) return;
    stats_file_drop_inherited();
    if (!kestro_load(stats_file_ready)) {
        open_stats_file_on_rise();
        if (!kestro_load(stats_file_ready)) return;
    }
    char *map = stats_file_map;
    time_t now = kestro_load(last_alloc_time);
    bool intact = false;
    // A longer period is looked at only when every shorter one was due.
    for (const auto &row : snapshot_schedule) {
        if (difftime(now, *row.last) < row.period) break;
        if (!intact && !(intact = stats_file_intact(now))) return;  // once per pass
        if (format_snapshot_at(map + row.offset, now) == 0) *row.last = now;
    }
}

// A child's new file has no snapshot yet (called as the inherited mapping
// is dropped).
void high_water_fork_child(void) {
    for (const auto &row : snapshot_schedule) *row.last = 0;
}

// ---- registration, automatic start ----------------------------------------------

void high_water_register(uint32_t slot) {
    hw_mine.max_bytes = 0;
    hw_mine.max_cnt = 0;
    current_stats *p = &hw_slot_records[slot];
    kestro_store(p->max_bytes, (uint64_t)0);
    kestro_store(p->max_cnt, 0u);
    kestro_store(p->max_bytes_callsite, hw_mine.max_bytes_callsite);
    kestro_store(p->max_cnt_callsite, hw_mine.max_cnt_callsite);
    hw_published = p;
    __atomic_store_n(&kestro_stats_table[slot], p, __ATOMIC_RELEASE);
}

// The kernel thread id, cached per process so that a forked child asks again.
static __thread pid_t hw_tid_pid KESTRO_TLS;
static __thread int32_t hw_tid KESTRO_TLS;

bool kestro_is_main_thread(void) {
    pid_t pid = getpid();
    if (hw_tid_pid != pid) {
        hw_tid = kestro_gettid();
        hw_tid_pid = pid;
    }
    return hw_tid == pid;
}

// Tried once: the exchange lets exactly one thread make the attempt, whatever
// its outcome. The allocation path comes here only to start the clock and
// once the 600 seconds look past (always_on_due).
bool always_on_auto_start(void) {
    if (kestro_load(kestro_always_on_disabled) || kestro_load(always_on_started)) return false;
    if (kestro_load(always_on_clock_start) == 0) kestro_store(always_on_clock_start, time(nullptr));
    if (difftime(kestro_load(last_alloc_time), kestro_load(always_on_clock_start)) < 600.0)
        return false;
    if (__atomic_exchange_n(&always_on_started, 1u, __ATOMIC_SEQ_CST) != 0) return false;
    const char *msg = nullptr;
    return kestro_malloc_cs_start(&msg) == 0;
}
