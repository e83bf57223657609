// Threads that share one macro site charge records of their own shard; what
// the host reads (totals by name, callsite tables per thread and site) comes
// out as if the site had one record.
#include <gtest/gtest.h>
#include <kestro/instrument.h>

#include <set>
#include <thread>
#include <vector>

#include "tracking_fixture.h"

namespace {

void *shared_site(size_t n) { return KESTRO_MALLOC("shard_type", "shard_group", n); }

const total_stats_data *total_of(total_stats_data_list *list, const char *name) {
    for (; list; list = list->next)
        if (strcmp(list->data->name, name) == 0) return list->data;
    return nullptr;
}

struct figures {
    uint64_t allocs, frees, requested, allocated;
};

figures totals(uint32_t which, const char *name) {
    total_stats_data_list *list = get_total_stats_data_list(which);
    const total_stats_data *t = total_of(list, name);
    figures f = t ? figures{t->alloc_count, t->free_count, t->requested_bytes, t->allocated_bytes}
                  : figures{};
    release_total_stats_data_list(list);
    return f;
}

struct thread_blocks {
    int32_t tid = 0;
    std::vector<void *> blocks;
};

class SiteShards : public TrackingTest {};

TEST_F(SiteShards, TwoThreadsAtOneSiteBindTheirOwnRecordsAndMergeExactly) {
    start_cs();
    const struct {
        int count;
        size_t size;
    } plan[2] = {{5, 10}, {7, 24}};
    thread_blocks got[2];
    for (int t = 0; t < 2; ++t)  // one after the other: both alive in the tables
        std::thread([&, t] {
            got[t].tid = thread_id();
            for (int i = 0; i < plan[t].count; ++i) got[t].blocks.push_back(shared_site(plan[t].size));
        }).join();

    stats_record *type[2], *group[2];
    kestro_callsite callsite = 0;
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        type[t] = header_of(got[t].blocks[0])->type_rec;
        group[t] = header_of(got[t].blocks[0])->group_rec;
        ASSERT_NE(type[t], nullptr);
        ASSERT_NE(group[t], nullptr);
        for (void *p : got[t].blocks) {
            EXPECT_EQ(header_of(p)->type_rec, type[t]);
            EXPECT_EQ(header_of(p)->group_rec, group[t]);
            ASSERT_NE(header_of(p)->cs_rec, nullptr);
            if (!callsite) callsite = header_of(p)->cs_rec->callsite;
            EXPECT_EQ(header_of(p)->cs_rec->callsite, callsite);  // one site for tracking
        }
        EXPECT_STREQ(type[t]->name, "shard_type");
        EXPECT_STREQ(group[t]->name, "shard_group");
    }
    EXPECT_NE(type[0], type[1]);
    EXPECT_NE(group[0], group[1]);
    ASSERT_NE(kestro_site_lookup(callsite), nullptr);

    const uint64_t blocks = 5 + 7, requested = 5 * 10 + 7 * 24;
    const uint64_t allocated = requested + blocks * sizeof(alloc_header);
    for (uint32_t which : {0u, 1u}) {
        SCOPED_TRACE(which);
        figures f = totals(which, which ? "shard_group" : "shard_type");
        EXPECT_EQ(f.allocs, blocks);
        EXPECT_EQ(f.frees, 0u);
        EXPECT_EQ(f.requested, requested);
        EXPECT_EQ(f.allocated, allocated);
    }
    for (int t = 0; t < 2; ++t) {
        cs_info *r = cs_find(got[t].tid, callsite);
        ASSERT_NE(r, nullptr) << "thread " << t;
        EXPECT_EQ(load32(r->alloc_cnt), (uint32_t)plan[t].count);
        EXPECT_EQ(r->alloc_bytes, plan[t].count * plan[t].size);
    }

    // Released on another thread: each block goes back to its own records.
    for (const thread_blocks &g : got)
        for (void *p : g.blocks) KESTRO_FREE(p);
    for (uint32_t which : {0u, 1u}) {
        figures f = totals(which, which ? "shard_group" : "shard_type");
        EXPECT_EQ(f.frees, blocks);
        EXPECT_EQ(f.requested, 0u);
        EXPECT_EQ(f.allocated, 0u);
    }
    for (int t = 0; t < 2; ++t) {
        cs_info *r = cs_find(got[t].tid, callsite);
        EXPECT_EQ(load32(r->free_cnt), (uint32_t)plan[t].count);
        EXPECT_EQ(r->free_bytes, plan[t].count * plan[t].size);
    }
    stop_clear_cs();
}

// However many threads pass a site, it binds at most one record of each kind
// per shard; threads arriving one after another fill every shard.
TEST(SiteShardsBound, RecordsPerSiteAtMostTheShards) {
    constexpr int threads = 2 * KESTRO_SITE_SHARDS + 3;
    std::vector<void *> blocks(threads);
    for (int t = 0; t < threads; ++t) std::thread([&, t] { blocks[t] = shared_site(8); }).join();
    std::set<stats_record *> types, groups;
    for (void *p : blocks) {
        types.insert(header_of(p)->type_rec);
        groups.insert(header_of(p)->group_rec);
    }
    EXPECT_EQ(types.size(), (size_t)KESTRO_SITE_SHARDS);
    EXPECT_EQ(groups.size(), (size_t)KESTRO_SITE_SHARDS);
    figures f = totals(0, "shard_type");
    EXPECT_EQ(f.allocs, (uint64_t)threads);
    EXPECT_EQ(f.requested, 8u * threads);
    for (void *p : blocks) KESTRO_FREE(p);
}

// Running at the same time, threads at one site still account every block.
TEST(SiteShardsBound, ConcurrentThreadsAtOneSiteLoseNoCount) {
    constexpr int threads = 8, rounds = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([] {
            for (int i = 0; i < rounds; ++i) KESTRO_FREE(shared_site(32));
        });
    for (std::thread &th : pool) th.join();
    figures f = totals(1, "shard_group");
    EXPECT_EQ(f.allocs, (uint64_t)threads * rounds);
    EXPECT_EQ(f.frees, (uint64_t)threads * rounds);
    EXPECT_EQ(f.requested, 0u);
    EXPECT_EQ(f.allocated, 0u);
}

}  // namespace
