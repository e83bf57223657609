// The tracking read against state that this process changes under it: a
// stand-in for the library's globals and pool, read through the kernel as
// kestro-top reads any process, while another thread clears the pool,
// fills it with other data and starts again, over and over. A view must
// hold only records of one start, each whole. Counters that never settle
// (a thread allocating and freeing without pause) never show more frees
// than allocations; a site registry that loops costs one bounded read a
// view.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kestro/kestro.h"
#include "outside_layout.h"
#include "snapshot.h"

namespace {

constexpr uint32_t records = 256;

struct stand_in {
    uint32_t cs_track_st = 2, cur_epoch = 1, bt_track_st = 0, bt_max_depth = 0, off = 0;
    int32_t idx = records - 1, threads = -1, bt_idx = -1, bt_threads = -1;
    kestro_callsite tracked = 0;
    cs_info *pool = nullptr;
    cs_info **cs_table[KESTRO_CS_THREADS] = {};
    current_stats *stats_table[KESTRO_CS_THREADS] = {};
};

uint64_t at(const void *p) { return (uint64_t)(uintptr_t)p; }

// Record i of any start: callsite 0x100 + i, i + 1 blocks of 8 bytes.
void fill(cs_info *pool) {
    for (uint32_t i = 0; i < records; ++i) {
        pool[i] = cs_info{};
        pool[i].callsite = 0x100 + i;
        pool[i].tid = 1;
        pool[i].alloc_cnt = i + 1;
        pool[i].alloc_bytes = 8ull * (i + 1);
    }
}

// The target's addresses of a stand-in's globals.
void point_at(kt_target *t, stand_in &g) {
    t->pid = getpid();
    t->sym.cs_track_st = at(&g.cs_track_st);
    t->sym.cur_epoch = at(&g.cur_epoch);
    t->sym.cs_info_block_pool = at(&g.pool);
    t->sym.cs_info_idx_global = at(&g.idx);
    t->sym.cs_thread_cnt_global = at(&g.threads);
    t->sym.cs_table = at(g.cs_table);
    t->sym.kestro_stats_table = at(g.stats_table);
    t->sym.bt_track_st = at(&g.bt_track_st);
    t->sym.tracked_callsite = at(&g.tracked);
    t->sym.bt_max_depth = at(&g.bt_max_depth);
    t->sym.bt_info_idx_global = at(&g.bt_idx);
    t->sym.bt_thread_cnt_global = at(&g.bt_threads);
    t->sym.kestro_always_on_disabled = at(&g.off);
}

// Under qemu-user the kernel sees the emulator's addresses, not ours.
bool reads_reach_us(const kt_target &t) {
    uint32_t probe = 0;
    return kt_read(t, t.sym.cs_track_st, &probe, sizeof probe) && probe == 2;
}

TEST(KestroTopReads, AClearDuringTheReadIsNeverTakenForAView) {
    static stand_in g;
    static cs_info pool[records];
    fill(pool);
    g.pool = pool;
    kt_target t;
    point_at(&t, g);
    if (!reads_reach_us(t))
        GTEST_SKIP() << "reads through the kernel do not reach this process's memory at the "
                        "addresses it uses (an emulator's guest)";

    bool stop = false;
    std::thread churn([&] {
        while (!__atomic_load_n(&stop, __ATOMIC_RELAXED)) {
            __atomic_store_n(&g.cs_track_st, 1u, __ATOMIC_SEQ_CST);  // stop
            __atomic_store_n(&g.cs_track_st, 0u, __ATOMIC_SEQ_CST);  // clear: the pool reused
            memset((void *)pool, 0x5a, sizeof pool);
            sched_yield();
            fill(pool);  // start: a fresh pool at the same address
            __atomic_add_fetch(&g.cur_epoch, 1u, __ATOMIC_SEQ_CST);
            __atomic_store_n(&g.cs_track_st, 2u, __ATOMIC_SEQ_CST);
            sched_yield();
        }
    });
    struct joiner {
        bool *stop;
        std::thread *t;
        ~joiner() {
            __atomic_store_n(stop, true, __ATOMIC_RELAXED);
            t->join();
        }
    } joined{&stop, &churn};
    unsigned whole = 0;
    for (int view = 0; view < 2000; ++view) {
        kt_snapshot s;
        ASSERT_TRUE(kt_take(t, &s));
        if (!s.sites.empty()) ++whole;
        for (const kt_site &site : s.sites) {
            ASSERT_LT(site.callsite - 0x100, records) << std::hex << site.callsite;
            ASSERT_EQ(site.alloc_count, site.callsite - 0x100 + 1);
            ASSERT_EQ(site.alloc_bytes, 8 * site.alloc_count);
            ASSERT_EQ(site.free_count, 0u);
        }
    }
    RecordProperty("whole_views", (int)whole);
}

// A host whose counters never settle: one thread counts an allocation and
// its release without pause, in a type's counters and a site's record. Each
// lies across a page boundary with its allocations before it and its frees
// after, so a read copies them with the longest gap between: however it
// reads them, a view holds no more frees than allocations.
TEST(KestroTopReads, CountersThatNeverSettleShowNoMoreFreesThanAllocations) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    auto two_pages = [&] {
        void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : (char *)p;
    };
    char *counter_pages = two_pages(), *pool_pages = two_pages();
    ASSERT_TRUE(counter_pages && pool_pages);
    struct unmapper {
        char *a, *b;
        size_t bytes;
        ~unmapper() {
            munmap(a, bytes);
            munmap(b, bytes);
        }
    } unmapped{counter_pages, pool_pages, 2 * page};
    auto *c = (stats_counters *)(counter_pages + page - offsetof(stats_counters, free_count));
    auto *record = (cs_info *)(pool_pages + page - offsetof(cs_info, free_cnt));
    record->callsite = 0x100;
    record->tid = 1;

    // One type of one table: the list's node, the table, its one bucket.
    static stats_desc desc;
    static stats_record rec;
    static hash_entry entry;
    static hash_link *bucket;
    static hash_table table;
    static hash_table_node node;
    static hash_table_node *head, *no_groups;
    desc.counters = c;
    rec.desc = &desc;
    strcpy(rec.name, "kt_spin");
    entry.value = &rec;
    entry.link.pair = &entry;
    bucket = &entry.link;
    table.bucket_count = 1;
    table.buckets = &bucket;
    node.table = &table;
    head = &node;

    static stand_in g;
    g.pool = record;
    g.idx = 0;
    kt_target t;
    point_at(&t, g);
    t.sym.ti_hash_tables_head = at(&head);
    t.sym.hash_tables_head = at(&no_groups);
    if (!reads_reach_us(t))
        GTEST_SKIP() << "reads through the kernel do not reach this process's memory at the "
                        "addresses it uses (an emulator's guest)";

    bool stop = false;
    std::thread spin([&] {
        for (uint64_t n = 1; !__atomic_load_n(&stop, __ATOMIC_RELAXED); ++n) {
            __atomic_store_n(&c->alloc_count, n, __ATOMIC_RELAXED);
            __atomic_store_n(&record->alloc_cnt, (uint32_t)n, __ATOMIC_RELAXED);
            __atomic_store_n(&record->alloc_bytes, 8 * n, __ATOMIC_RELAXED);
            __atomic_store_n(&c->free_count, n, __ATOMIC_RELEASE);
            __atomic_store_n(&record->free_cnt, (uint32_t)n, __ATOMIC_RELEASE);
            __atomic_store_n(&record->free_bytes, 8 * n, __ATOMIC_RELEASE);
        }
    });
    struct joiner {
        bool *stop;
        std::thread *t;
        ~joiner() {
            __atomic_store_n(stop, true, __ATOMIC_RELAXED);
            t->join();
        }
    } joined{&stop, &spin};
    for (int view = 0; view < 5000; ++view) {
        kt_snapshot s;
        ASSERT_TRUE(kt_take(t, &s));
        ASSERT_TRUE(s.have_totals);
        ASSERT_EQ(s.types.count("kt_spin"), 1u);
        const kt_totals &type = s.types["kt_spin"];
        ASSERT_LE(type.free_count, type.alloc_count) << "view " << view;
        if (!s.tracking_settled) continue;
        ASSERT_EQ(s.sites.size(), 1u);
        ASSERT_LE(s.sites[0].free_count, s.sites[0].alloc_count) << "view " << view;
        ASSERT_LE(s.sites[0].free_bytes, s.sites[0].alloc_bytes) << "view " << view;
    }
}

// Many pieces in one go, through the kernel and through /proc/PID/mem:
// each one's ok is what a read of it alone would say, and the pieces after
// one that fails (unmapped, cut short by an unmapped page, a null address)
// are still read.
TEST(KestroTopReads, APieceThatFailsCostsTheOthersNothing) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *pages = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    struct unmapper {
        char *p;
        size_t bytes;
        ~unmapper() { munmap(p, bytes); }
    } unmapped{pages, page};
    for (size_t i = 0; i < page; ++i) pages[i] = (char)(i * 7);
    // Unmapped, not PROT_NONE: /proc/PID/mem reads those.
    ASSERT_EQ(munmap(pages + page, page), 0);
    static stand_in g;
    kt_target t;
    point_at(&t, g);
    if (!reads_reach_us(t))
        GTEST_SKIP() << "reads through the kernel do not reach this process's memory at the "
                        "addresses it uses (an emulator's guest)";
    struct {
        uint64_t addr;
        size_t len;
        bool ok;
    } wanted[] = {
        {at(pages), 64, true},              {at(pages + page), 16, false},  // unmapped
        {at(pages + 100), 200, true},       {at(pages + page - 8), 16, false},  // cut short
        {at(pages + page - 8), 8, true},    {0, 8, false},                  // null
        {at(pages + 3), 0, true},           {at(pages + 1000), 1, true},
    };
    const size_t n = sizeof wanted / sizeof *wanted;
    for (bool through_mem : {false, true}) {
        t.mem_fd = through_mem ? open("/proc/self/mem", O_RDONLY | O_CLOEXEC) : -1;
        if (through_mem) ASSERT_GE(t.mem_fd, 0);
        // Many copies of the list: more pieces than one call takes.
        const size_t copies = 300;
        std::vector<kt_piece> pieces;
        std::vector<std::string> bufs(n * copies);
        for (size_t k = 0; k < n * copies; ++k) {
            bufs[k].assign(wanted[k % n].len + 1, '\x5a');
            pieces.push_back({wanted[k % n].addr, &bufs[k][0], wanted[k % n].len, !wanted[k % n].ok});
        }
        kt_read_pieces(t, pieces.data(), pieces.size());
        for (size_t k = 0; k < n * copies; ++k) {
            const auto &w = wanted[k % n];
            ASSERT_EQ(pieces[k].ok, w.ok) << "piece " << k << (through_mem ? " (mem)" : "");
            if (w.ok && w.len)
                ASSERT_EQ(memcmp(&bufs[k][0], (const void *)(uintptr_t)w.addr, w.len), 0) << k;
        }
        if (t.mem_fd >= 0) close(t.mem_fd);
        t.mem_fd = -1;
    }
}

typedef kestro_site_node site_node;

// A registry whose chains loop (one through two nodes, one on itself) and
// a view of thousands of numbers it does not name: the registry is read
// once for the view, every node it holds still named; a number registered
// after that read is named from the next view.
TEST(KestroTopReads, ALoopingRegistryIsReadOnceAView) {
    static site_node *chains[KESTRO_SITE_BUCKETS];
    static site_node a{nullptr, 1, {"a.c", "fa", nullptr, nullptr, 1, 0}},
        b{&a, 2, {"b.c", "fb", nullptr, nullptr, 2, 0}},
        self{nullptr, 3, {"c.c", "fc", nullptr, nullptr, 3, 0}},
        later{nullptr, 4, {"d.c", "fd", nullptr, nullptr, 4, 0}};
    a.next = &b;  // a -> b -> a
    self.next = &self;
    chains[1] = &a;
    chains[3] = &self;
    static stand_in g;
    kt_target t;
    point_at(&t, g);
    t.sym.site_chains = at(chains);
    if (!reads_reach_us(t))
        GTEST_SKIP() << "reads through the kernel do not reach this process's memory at the "
                        "addresses it uses (an emulator's guest)";
    kt_namer *n = kt_namer_make(t);
    struct freer {
        kt_namer *n;
        ~freer() { kt_namer_free(n); }
    } freed{n};
    for (uint64_t number = 0x10000; number < 0x10000 + 8192; ++number)
        ASSERT_EQ(kt_name(n, t, number), "") << number;
    struct {
        kestro_callsite number;
        const char *name;
    } named[] = {{1, "a.c:1 fa"}, {2, "b.c:2 fb"}, {3, "c.c:3 fc"}};
    for (auto &c : named) EXPECT_EQ(kt_name(n, t, c.number), c.name);
    chains[4] = &later;
    EXPECT_EQ(kt_name(n, t, 4), "") << "the registry read twice in one view";
    kt_namer_new_view(n);
    EXPECT_EQ(kt_name(n, t, 4), "d.c:4 fd");
    for (auto &c : named) EXPECT_EQ(kt_name(n, t, c.number), c.name);
}

}  // namespace
