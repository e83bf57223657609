// Concurrency soak. Workers allocate through every kind of entry point,
// resize and release their own blocks and each other's (passed through a
// shared array), through shared record slots (whose first use races) and
// private ones, at the backtrace-tracked call site and at others; short-lived
// threads come and go; a control thread cycles both kinds of tracking, reads
// the pools and takes totals reports; the main thread allocates and writes
// snapshot lines; the automatic start comes two seconds in, amid the control
// thread's cycles. Each worker counts what it charged and released, read from
// the headers of its own blocks. At the end every record, both reports and
// the last tracking pools balance exactly against those counts.
//
// KESTRO_SOAK_SECONDS (default 3) and KESTRO_SOAK_WORKERS (default 8) set the
// length and width; scripts/soak runs it for minutes.
#include <inttypes.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "tracking_fixture.h"

namespace {

using Soak = TrackingTest;
using clk = std::chrono::steady_clock;

constexpr size_t H = sizeof(alloc_header);
constexpr kestro_callsite traced = 0x5000, main_site = 0x6000;
constexpr int handoff_slots = 64, shared_types = 4;

struct delta {
    int64_t alloc, freed, allocated, requested, zero;
};
// Per record, per cs_info and bt_info (with the epoch half it was counted
// under): what one thread charged and released.
struct ledger {
    std::map<const stats_record *, delta> records;
    std::map<std::pair<const void *, uint32_t>, int64_t> cs, bt;
    uint64_t ops = 0;

    void charged(void *p) {
        alloc_header *h = header_of(p);
        size_t overhead = h->base ? (uintptr_t)p - h->base : H;
        for (stats_record *r : {h->type_rec, h->group_rec}) {
            if (!r) continue;
            delta &d = records[r];
            ++d.alloc;
            d.allocated += h->size + overhead;
            d.requested += h->size;
            d.zero += h->size == 0;
        }
        if (h->cs_rec) count(cs, cs_half, h->cs_rec, (uint32_t)h->epoch & 0xffff);
        if (h->bt_rec) count(bt, bt_half, h->bt_rec, (uint32_t)h->epoch >> 16);
    }
    // Only the last start's pool is checked at the end. One thread sees the
    // epochs of its own allocations in order, so counts under an epoch it has
    // seen replaced are dropped: a soak of any length keeps one epoch's worth.
    std::map<std::pair<const void *, uint32_t>, int64_t> &count(
        std::map<std::pair<const void *, uint32_t>, int64_t> &m, uint32_t &latest,
        const void *rec, uint32_t half) {
        if (half != latest) m.clear(), latest = half;
        ++m[{rec, half}];
        return m;
    }
    uint32_t cs_half = ~0u, bt_half = ~0u;
    void released(const alloc_header &h, const void *p) {
        size_t overhead = h.base ? (uintptr_t)p - h.base : H;
        for (stats_record *r : {h.type_rec, h.group_rec}) {
            if (!r) continue;
            delta &d = records[r];
            ++d.freed;
            d.allocated -= h.size + overhead;
            d.requested -= h.size;
        }
    }
    void merge(const ledger &o, bool with_pools = true) {
        for (auto &[r, d] : o.records) {
            delta &m = records[r];
            m.alloc += d.alloc;
            m.freed += d.freed;
            m.allocated += d.allocated;
            m.requested += d.requested;
            m.zero += d.zero;
        }
        if (with_pools) {
            for (auto &[k, n] : o.cs) cs[k] += n;
            for (auto &[k, n] : o.bt) bt[k] += n;
        }
        ops += o.ops;
    }
};

struct shared_state {
    std::atomic<void *> handoff[handoff_slots] = {};
    stats_record *shared_type[shared_types] = {}, *shared_group = nullptr;
    std::atomic<bool> stop{false}, stop_control{false};
    // Set just before the last start: a thread that ends before it counted
    // nothing in the last pools, and its counts under older epochs (whose
    // 16-bit halves wrap in a long soak) must not meet the last epoch's.
    std::atomic<bool> last_start{false};
    std::mutex m;
    ledger total;  // merged as threads finish
    void merge(const ledger &l) {
        std::lock_guard<std::mutex> g(m);
        total.merge(l, last_start.load());
    }
};

const char *const shared_type_names[shared_types] = {"soak-shared-0", "soak-shared-1",
                                                     "soak-shared-0", "soak-shared-2"};

struct rng {
    uint32_t s;
    uint32_t next() { return s = s * 1103515245u + 12345u, s >> 8; }
};

// One allocation through an entry point chosen by r; null only if the C
// library had no memory, which the soak does not expect.
void *allocate(rng &r, stats_record **ts, const char *tn, stats_record **gs, const char *gn) {
    uint32_t v = r.next();
    kestro_callsite c = v % 7 == 0 ? traced : 1 + v % 13;
    size_t size = v % 31 == 0 ? 5000 : (v >> 4) % 300;
    if (v % 17 == 0) kestro_set_callsite_tag(traced);
    switch ((v >> 12) % 8) {
    case 0: return __kestro_calloc(c, ts, tn, gs, gn, 1 + size % 5, size / 5);
    case 1: return __kestro_memalign(c, ts, tn, gs, gn, 64, size);
    case 2: return __kestro_strndup(c, ts, tn, gs, gn, "soak", size % 40);
    default: return __kestro_malloc(c, ts, tn, gs, gn, size);
    }
}

void worker(shared_state &st, unsigned id, long rounds) {
    rng r{id * 7919u + 1};
    ledger l;
    stats_record *own_type = nullptr, *own_group = nullptr;
    std::vector<void *> mine;
    auto take_slots = [&](uint32_t v, stats_record **&ts, const char *&tn, stats_record **&gs,
                          const char *&gn) {
        if (v & 1) {
            ts = &st.shared_type[(v >> 1) % shared_types];
            tn = shared_type_names[(v >> 1) % shared_types];
            gs = &st.shared_group;
            gn = "soak-shared-group";
        } else {
            ts = &own_type;
            tn = "soak-private";
            gs = &own_group;
            gn = "soak-private-group";
        }
    };
    for (long i = 0; rounds < 0 ? !st.stop.load(std::memory_order_relaxed) : i < rounds; ++i) {
        uint32_t v = r.next();
        stats_record **ts, **gs;
        const char *tn, *gn;
        take_slots(v >> 3, ts, tn, gs, gn);
        switch (v % 8) {
        case 0: case 1: case 2: {  // allocate
            if (mine.size() >= 32) break;
            void *p = allocate(r, ts, tn, gs, gn);
            ASSERT_NE(p, nullptr);
            l.charged(p);
            mine.push_back(p);
            ++l.ops;
            break;
        }
        case 3: {  // resize one of mine, maybe one another thread made
            if (mine.empty()) break;
            void *&p = mine[v % mine.size()];
            alloc_header old = *header_of(p);
            size_t size = (v >> 8) % 700 + 1;
            void *q = __kestro_realloc(1 + v % 13, ts, tn, gs, gn, p, size);
            ASSERT_NE(q, nullptr);
            l.released(old, p);
            l.charged(q);
            p = q;
            ++l.ops;
            break;
        }
        case 4: case 5: {  // release one of mine
            if (mine.empty()) break;
            size_t k = v % mine.size();
            l.released(*header_of(mine[k]), mine[k]);
            __kestro_free(mine[k]);
            mine[k] = mine.back();
            mine.pop_back();
            ++l.ops;
            break;
        }
        default: {  // swap with the shared array: whatever comes back is mine
            void *give = mine.empty() ? nullptr : mine.back();
            if (give) mine.pop_back();
            void *got = st.handoff[(v >> 4) % handoff_slots].exchange(give);
            if (got) mine.push_back(got);
            ++l.ops;
        }
        }
    }
    for (void *p : mine) {
        l.released(*header_of(p), p);
        __kestro_free(p);
    }
    st.merge(l);
}

// Threads that live for a few hundred operations: each registers tables,
// takes a gate and a tracking slot, and hands its gate on at exit. A thread's
// tables stay with the process for good (their records outlive it), so the
// churn is paced and bounded: a soak of any length stays inside a 32-bit
// address space.
constexpr unsigned max_churned = 4096;
void churn(shared_state &st) {
    for (unsigned gen = 1000; gen < 1000 + max_churned && !st.stop.load(std::memory_order_relaxed);
         ++gen) {
        std::thread t(worker, std::ref(st), gen, 300);
        t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Start, read, stop, read, clear, over and over; ends with both started.
// The automatic start runs on an allocating thread, once: it may resume
// callsite tracking between a stop of the control thread and its next start
// or clear. interrupted counts the times the control thread met it.
void control(shared_state &st, uint64_t &cycles, int &interrupted) {
    const char *err = nullptr;
    // Releases go on while a pool is read: free_cnt first, so that a block
    // allocated and released in between cannot make it pass alloc_cnt.
    auto in_order = [](const uint32_t &freed, const uint32_t &allocated) {
        uint32_t f = load32(freed);
        return f <= load32(allocated);
    };
    auto check_pools = [&] {
        for (cs_info *r : cs_records()) EXPECT_TRUE(in_order(r->free_cnt, r->alloc_cnt));
        // A record may be still in the making by a thread that passed the
        // state test before the stop: read as the host does, relaxed.
        for (bt_info *r : bt_records()) {
            EXPECT_TRUE(in_order(r->free_cnt, r->alloc_cnt));
            kestro_callsite c = __atomic_load_n(&r->callsite, __ATOMIC_RELAXED);
            EXPECT_TRUE(c == traced || c == 0) << c;
        }
    };
    for (uint32_t i = 0;; ++i) {
        const bool last = st.stop_control.load();
        if (last) st.last_start = true;
        kestro_malloc_cs_start(&err);  // may find it started by the automatic start
        EXPECT_EQ(kestro_malloc_bt_start(traced, 1 + i % 16, &err), 0);
        if (last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        total_stats_data_list *list = get_total_stats_data_list(i & 1);
        for (total_stats_data_list *e = list; e; e = e->next) {
            EXPECT_EQ((void *)e->data, (void *)&e->payload);
            EXPECT_EQ(strncmp(e->data->name, "soak-", 5), 0) << e->data->name;
        }
        release_total_stats_data_list(list);
        if (i % 4 == 0) {  // a stop and a resume between clears
            kestro_malloc_cs_stop();
            if (kestro_malloc_cs_start(&err) != 0) ++interrupted;  // already resumed
        }
        kestro_malloc_cs_stop();
        kestro_malloc_bt_stop();
        check_pools();
        if (kestro_malloc_cs_clear(&err) != 0) {  // resumed since the stop
            ++interrupted;
            kestro_malloc_cs_stop();
            EXPECT_EQ(kestro_malloc_cs_clear(&err), 0);
        }
        EXPECT_EQ(kestro_malloc_bt_clear(&err), 0);
        ++cycles;
    }
}

// The main thread's own allocations raise its marks (and so reach the
// snapshot schedule); it also formats snapshot lines of every thread's marks.
void snapshots(shared_state &st, clk::time_point until, ledger &l, uint64_t &lines) {
    static stats_record *ts, *gs;
    std::vector<void *> held;
    char local[128];
    while (clk::now() < until) {
        for (int i = 0; i < 20; ++i) {
            void *p = __kestro_malloc(main_site, &ts, "soak-main", &gs, "soak-main-group", 64);
            l.charged(p);
            held.push_back(p);
        }
        char *slot = kestro_load(stats_file_ready) ? stats_file_map + 64 : local;
        ASSERT_EQ(format_high_water_snapshot(slot), 0);
        unsigned long long cs_bytes, bytes, cs_cnt;
        long long cnt, t;
        ASSERT_EQ(sscanf(slot, "\n%llu, %llu, %llu, %lld, %lld\n", &cs_bytes, &bytes, &cs_cnt,
                         &cnt, &t),
                  5)
            << slot;
        EXPECT_GE(cnt, 0);
        EXPECT_LT(bytes, 64ull << 20);  // marks of one call site: far below what exists
        ++lines;
        if (held.size() > 200) {
            for (void *p : held) {
                l.released(*header_of(p), p);
                __kestro_free(p);
            }
            held.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (void *p : held) {
        l.released(*header_of(p), p);
        __kestro_free(p);
    }
    (void)st;
}

long env_or(const char *name, long fallback) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

TEST_F(Soak, EveryRecordBalancesAgainstTheWorkersCounts) {
    const long seconds = env_or("KESTRO_SOAK_SECONDS", 3);
    const unsigned workers = (unsigned)env_or("KESTRO_SOAK_WORKERS", 8);
    shared_state st;
    uint64_t cycles = 0, lines = 0;
    int interrupted = 0;
    kestro_store(always_on_clock_start, time(nullptr) - 598);  // the automatic start in 2 s
    const auto started = clk::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker, std::ref(st), i + 1, -1);
    threads.emplace_back(churn, std::ref(st));
    std::thread ctl(control, std::ref(st), std::ref(cycles), std::ref(interrupted));

    ledger main_ledger;
    snapshots(st, started + std::chrono::seconds(seconds), main_ledger, lines);
    st.stop_control = true;
    ctl.join();  // both kinds of tracking now run from a fresh start
    if (seconds >= 3) {
        EXPECT_EQ(load32(always_on_started), 1u) << "the automatic start came";
    }
    EXPECT_LE(interrupted, 1) << "the automatic start is tried once";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    st.stop = true;
    for (std::thread &t : threads) t.join();
    ledger leftovers;
    for (auto &h : st.handoff)
        if (void *p = h.exchange(nullptr)) {
            leftovers.released(*header_of(p), p);
            __kestro_free(p);
        }
    const double elapsed = std::chrono::duration<double>(clk::now() - started).count();
    kestro_malloc_cs_stop();
    kestro_malloc_bt_stop();

    ledger &all = st.total;
    all.merge(main_ledger);
    all.merge(leftovers);

    // Every record holds exactly what the threads charged and released; with
    // every block gone, nothing is live.
    std::map<std::string, delta> by_name[2];
    size_t listed = 0;
    for (int kind = 0; kind < 2; ++kind)
        for (hash_table_node *n = kind ? get_first_hash_table() : get_first_ti_hash_table(); n;
             n = n->next)
            for (uint32_t b = 0; b < n->table->bucket_count; ++b)
                for (hash_link *l = n->table->buckets[b]; l; l = l->next) {
                    stats_record *r = (stats_record *)l->pair->value;
                    if (strncmp(r->name, "soak-", 5) != 0) continue;
                    ++listed;
                    delta want = all.records.count(r) ? all.records[r] : delta{};
                    stats_counters *c = r->desc->counters;
                    EXPECT_EQ(c->alloc_count, (uint64_t)want.alloc) << r->name;
                    EXPECT_EQ(c->free_count, (uint64_t)want.freed) << r->name;
                    EXPECT_EQ(c->allocated_bytes, (uint64_t)want.allocated) << r->name;
                    EXPECT_EQ(c->requested_bytes, (uint64_t)want.requested) << r->name;
                    EXPECT_EQ(c->zero_size_count, (uint64_t)want.zero) << r->name;
                    EXPECT_EQ(c->allocated_bytes, 0u) << r->name;
                    EXPECT_EQ(c->alloc_count, c->free_count) << r->name;
                    delta &s = by_name[kind][r->name];
                    s.alloc += want.alloc;
                    s.freed += want.freed;
                    s.zero += want.zero;
                }
    EXPECT_GE(listed, 6u);
    for (int kind = 0; kind < 2; ++kind) {
        size_t rows = 0;
        total_stats_data_list *list = get_total_stats_data_list(kind);
        for (total_stats_data_list *e = list; e; e = e->next) {
            const total_stats_data &row = *e->data;
            if (strncmp(row.name, "soak-", 5) != 0) continue;
            ++rows;
            auto it = by_name[kind].find(row.name);
            ASSERT_NE(it, by_name[kind].end()) << row.name;
            EXPECT_EQ(row.alloc_count, (uint64_t)it->second.alloc) << row.name;
            EXPECT_EQ(row.free_count, (uint64_t)it->second.freed) << row.name;
            EXPECT_EQ(row.allocated_bytes, 0u) << row.name;
            EXPECT_EQ(row.requested_bytes, 0u) << row.name;
            EXPECT_EQ(row.zero_size_count, (uint64_t)it->second.zero) << row.name;
        }
        release_total_stats_data_list(list);
        EXPECT_EQ(rows, by_name[kind].size());
    }

    // The pools of the last start: each record counted exactly the blocks the
    // threads saw counted in it under this epoch, and all of them came back.
    const uint32_t cs_half = cur_epoch & 0xffff, bt_half = cur_epoch >> 16;
    uint64_t counted = 0;
    for (cs_info *r : cs_records()) {
        auto it = all.cs.find({r, cs_half});
        EXPECT_EQ((int64_t)r->alloc_cnt, it == all.cs.end() ? 0 : it->second);
        EXPECT_EQ(r->free_cnt, r->alloc_cnt);
        EXPECT_EQ(r->free_bytes, r->alloc_bytes);
        counted += r->alloc_cnt;
    }
    for (bt_info *r : bt_records()) {
        auto it = all.bt.find({r, bt_half});
        EXPECT_EQ((int64_t)r->alloc_cnt, it == all.bt.end() ? 0 : it->second);
        EXPECT_EQ(r->free_cnt, r->alloc_cnt);
    }
    EXPECT_GT(counted, 0u);
    const char *err = nullptr;
    EXPECT_EQ(kestro_malloc_cs_clear(&err), 0);
    EXPECT_EQ(kestro_malloc_bt_clear(&err), 0);

    printf("soak: %u workers and a churn thread for %.1f s = %.0f thread-seconds; %" PRIu64
           " operations, %" PRIu64 " tracking cycles (%d met the automatic start), %" PRIu64
           " snapshot lines\n",
           workers, elapsed, (workers + 1) * elapsed, all.ops, cycles, interrupted, lines);
}

}  // namespace
