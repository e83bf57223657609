// Many threads allocating through shared and private slots and releasing
// each other's blocks: at quiescence every record and the totals report
// hold exactly what is live.
#include <gtest/gtest.h>
#include <kestro/kestro.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accounting_fixture.h"

namespace {

constexpr int threads = 6;
// Six workers make 24000 allocations; as about two rounds in three release a block, some 8000 are
// still live for the final checks.
constexpr int rounds = 4000;
constexpr int shared_sites = 4;

// The test's own note of a live block, compared at the end with what the block's header says.
struct block {
    void *p;
    size_t size;
    std::string type, group;
};

// The workers fill alloc, freed and zero; live and live_bytes are added after they have stopped,
// from the blocks left in the pool.
struct expect_by_name {
    uint64_t alloc = 0, freed = 0, live_bytes = 0, live = 0, zero = 0;
};

struct pool {  // blocks handed between threads
    std::mutex m;
    std::vector<block> blocks;
};

TEST(AccountingStress, CountersBalanceExactlyAtQuiescence) {
    // The slots start empty and the workers race to bind them. Two sites share each group name, so
    // one name can stand for several records.
    site shared[shared_sites] = {{"shared0", "grp_a"}, {"shared1", "grp_a"},
                                 {"shared2", "grp_b"}, {"shared3", "grp_b"}};
    pool exchange;
    // Each worker writes only its own map, so the tallies need no lock; they are summed after the
    // join.
    std::map<std::string, expect_by_name> per_thread[threads];
    std::atomic<bool> stop{false};

    // A reader walks every thread's tables while they grow.
    std::thread reporter([&] {
        while (!stop.load()) {
            release_total_stats_data_list(get_total_stats_data_list(0));
            release_total_stats_data_list(get_total_stats_data_list(1));
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // A fixed seed repeats each worker's draws from run to run, though not how the threads
            // interleave.
            std::mt19937 rng(1234 + t);
            // All six threads use these same names, so up to twelve slots have to merge into one
            // report row.
            site own[2] = {{"private", "grp_private"}, {"private", "grp_private"}};
            auto &want = per_thread[t];
            for (int i = 0; i < rounds; ++i) {
                site &s = (rng() & 1) ? shared[rng() % shared_sites] : own[rng() % 2];
                size_t size = rng() % 300;
                void *p = s.malloc(size);
                ASSERT_NE(p, nullptr);
                // Type and group names share one map, which works because no name here is used as
                // both.
                for (const char *n : {s.type_name, s.group_name}) {
                    expect_by_name &e = want[n];
                    ++e.alloc;
                    e.zero += size == 0;
                }
                block b{p, size, s.type_name, s.group_name};
                block victim{};
                {
                    std::lock_guard<std::mutex> g(exchange.m);
                    // Pushing before the draw keeps the pool from being empty, so the modulo by
                    // its size is never by zero. A worker may draw the block it just added.
                    exchange.blocks.push_back(b);
                    if (rng() % 3 != 0) {  // release someone's block, often another thread's
                        size_t k = rng() % exchange.blocks.size();
                        victim = exchange.blocks[k];
                        // The last block fills the gap, so nothing else has to move; the victim
                        // was copied out first.
                        exchange.blocks[k] = exchange.blocks.back();
                        exchange.blocks.pop_back();
                    }
                }
                if (victim.p) {
                    // Once out of the pool the block belongs to this worker alone, so it is
                    // released exactly once, and outside the lock so that releases can overlap.
                    __kestro_free(victim.p);
                    // Counted for the releasing thread, so one thread's freed may exceed its
                    // alloc; only the sum over threads balances.
                    ++want[victim.type].freed;
                    ++want[victim.group].freed;
                }
            }
        });
    // The reporter is stopped only after the workers end, so it reads during the whole run, and it
    // is joined before anything is compared.
    for (std::thread &w : workers) w.join();
    stop = true;
    reporter.join();

    std::map<std::string, expect_by_name> want;
    for (auto &m : per_thread)
        for (auto &[name, e] : m) {
            want[name].alloc += e.alloc;
            want[name].freed += e.freed;
            want[name].zero += e.zero;
        }
    // What is live, per record (from the headers) and per name.
    std::map<stats_record *, counts> live_by_record;
    for (const block &b : exchange.blocks) {
        alloc_header *h = header_of(b.p);
        ASSERT_EQ(h->magic, ALLOC_HEADER_MAGIC);
        ASSERT_EQ(h->size, b.size);
        EXPECT_STREQ(h->type_rec->name, b.type.c_str());
        EXPECT_STREQ(h->group_rec->name, b.group.c_str());
        for (stats_record *r : {h->type_rec, h->group_rec}) {
            counts &c = live_by_record[r];
            ++c.alloc;
            // Each block is charged its header too: live blocks of 10 and 0 bytes on one record
            // give 10 + 2 * H allocated and 10 requested.
            c.allocated += b.size + H;
            c.requested += b.size;
        }
        for (const std::string *n : {&b.type, &b.group}) {
            ++want[*n].live;
            want[*n].live_bytes += b.size;
        }
    }

    // Each record: live blocks and bytes exactly those its headers name.
    for (bool group : {false, true})
        for (stats_record *r : listed_records(group)) {
            counts c = counts_of(r);
            // A record with no live block gets an all-zero entry here, so its own counters must
            // have come back to zero.
            counts l = live_by_record[r];
            EXPECT_EQ(c.alloc - c.freed, l.alloc) << r->name;
            EXPECT_EQ(c.allocated, l.allocated) << r->name;
            EXPECT_EQ(c.requested, l.requested) << r->name;
        }

    // The report, by name, matches what this test did.
    size_t names = 0;
    // The worker threads have ended, yet the records they made must still be reported.
    for (uint32_t which : {0u, 1u})
        for (const report_row &row : report(which)) {
            ++names;
            ASSERT_TRUE(want.count(row.name)) << row.name;
            const expect_by_name &e = want[row.name];
            EXPECT_EQ(row.c.alloc, e.alloc) << row.name;
            EXPECT_EQ(row.c.freed, e.freed) << row.name;
            EXPECT_EQ(row.c.alloc - row.c.freed, e.live) << row.name;
            EXPECT_EQ(row.c.requested, e.live_bytes) << row.name;
            EXPECT_EQ(row.c.allocated, e.live_bytes + e.live * H) << row.name;
            EXPECT_EQ(row.c.zero, e.zero) << row.name;
        }
    // Each row's name was found in want, so equal counts mean that no name is missing from the
    // reports.
    EXPECT_EQ(names, want.size());

    // This thread allocated none of these blocks; its releases must still bring the workers'
    // records down to zero.
    for (const block &b : exchange.blocks) __kestro_free(b.p);
    for (uint32_t which : {0u, 1u})
        for (const report_row &row : report(which)) {
            EXPECT_EQ(row.c.alloc, row.c.freed) << row.name;
            EXPECT_EQ(row.c.allocated, 0u) << row.name;
            EXPECT_EQ(row.c.requested, 0u) << row.name;
        }
}

}  // namespace
