// The allocation path, the release path and the totals report against
// C-library calls that are recorded and made to fail.
#include <gtest/gtest.h>
#include <kestro/instrument.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <thread>

#include "accounting_fixture.h"
#include "seam_alloc.h"
#include "seam_free.h"

namespace {

TEST(AllocationSeams, SizesThatOverflowNeverReachTheCLibrary) {
    site s{"huge", "huge"};
    size_t sizes[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - H + 1};
    for (size_t size : sizes) {
        kestro_set_callsite_tag(0x99);
        seam_begin();
        void *p = s.malloc(size);
        seam_end();
        EXPECT_EQ(p, nullptr) << size;
        EXPECT_EQ(seam_count(), 0) << "no allocation at all for size " << size;
        EXPECT_EQ(kestro_fetch_callsite_tag(), 0x99u) << "the tag stays set";
        EXPECT_EQ(s.type_slot, nullptr);
    }
    // The largest size that fits asks for exactly SIZE_MAX, which fails.
    seam_begin();
    EXPECT_EQ(s.malloc(SIZE_MAX - H), nullptr);
    seam_end();
    ASSERT_EQ(seam_count(), 1);
    EXPECT_EQ(seam_at(0).a, SIZE_MAX);
}

TEST(AllocationSeams, CLibraryFailureChargesNothing) {
    site s{"t", "g"};
    __kestro_free(s.malloc(1));  // bind the slots
    counts before = counts_of(s.type_slot);
    kestro_set_callsite_tag(0x42);
    seam_begin();
    seam_fail_nth(SEAM_MALLOC, 1);
    void *p = s.malloc(64);
    seam_end();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(seam_count(), 1);
    EXPECT_EQ(counts_of(s.type_slot), before);
    EXPECT_EQ(counts_of(s.group_slot), before);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x42u);

    site fresh{"never", "made"};
    seam_begin();
    seam_fail_nth(SEAM_MALLOC, 1);
    EXPECT_EQ(fresh.malloc(8), nullptr);
    seam_end();
    EXPECT_EQ(seam_count(), 1) << "no record is made for a block that does not exist";
    EXPECT_EQ(fresh.type_slot, nullptr);
    EXPECT_EQ(fresh.group_slot, nullptr);
}

// The first allocation of a thread through two empty slots, call by call.
TEST(AllocationSeams, FirstAllocationMakesRecordsTablesAndNodes) {
    std::thread([] {
        site s{"t", "g"};
        seam_begin();
        void *p = s.malloc(100);
        seam_end();
        ASSERT_NE(p, nullptr);
        size_t table = (KESTRO_HASH_BUCKETS + 6) * sizeof(void *);
        struct {
            seam_kind kind;
            size_t bytes;
        } want[] = {
            {SEAM_MALLOC, 100 + H},                  // the block
            {SEAM_MALLOC, sizeof(stats_record)},     // type record with its entry
            {SEAM_CALLOC, table},                    // the thread's type table
            {SEAM_MALLOC, sizeof(hash_table_node)},  // its list node
            {SEAM_MALLOC, sizeof(stats_record)},     // group record
            {SEAM_CALLOC, table},
            {SEAM_MALLOC, sizeof(hash_table_node)},
        };
        ASSERT_EQ(seam_count(), (int)(sizeof want / sizeof want[0]));
        for (int i = 0; i < seam_count(); ++i) {
            const seam_call &c = seam_at(i);
            EXPECT_EQ(c.kind, want[i].kind) << i;
            EXPECT_EQ(c.kind == SEAM_CALLOC ? c.a * c.b : c.a, want[i].bytes) << i;
        }
        EXPECT_EQ(sizeof(stats_record), offsetof(stats_record, entry) + sizeof(hash_entry));

        seam_begin();
        __kestro_free(s.malloc(50));
        seam_end();
        EXPECT_EQ(seam_count(), 1) << "a bound slot allocates nothing of its own";
        __kestro_free(p);
    }).join();
}

// A site's first call registers it without the C library's heap: under the
// preload mode malloc is an entry point, and the registry keeps what it
// takes for good.
TEST(AllocationSeams, ASiteIsRegisteredWithoutTheCLibrary) {
    static const kestro_site_desc desc = {"seam_site.c", "first_call", "t", "g", 7, 0};
    static kestro_site s = {0, &desc, {}};
    seam_begin();
    kestro_callsite n = __kestro_site_number(&s);
    seam_end();
    EXPECT_EQ(seam_count(), 0);
    const kestro_site_desc *found = kestro_site_lookup(n);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->function, "first_call");
}

bool listed(hash_table *t, bool group) {
    for (hash_table_node *n = group ? get_first_hash_table() : get_first_ti_hash_table(); n;
         n = n->next)
        if (n->table == t) return true;
    return false;
}

// Each of the library's own allocations on the first allocation failing in
// turn. The allocation always succeeds; what is lost is what the failed
// piece would have held.
TEST(AllocationSeams, OwnAllocationFailuresLeaveTheBlockAllocated) {
    enum piece { record, table, node };
    struct {
        seam_kind kind;
        int nth;
        piece what;
        bool group;
    } cases[] = {
        {SEAM_MALLOC, 2, record, false}, {SEAM_CALLOC, 1, table, false},
        {SEAM_MALLOC, 3, node, false},   {SEAM_MALLOC, 4, record, true},
        {SEAM_CALLOC, 2, table, true},   {SEAM_MALLOC, 5, node, true},
    };
    for (auto &c : cases) {
        std::thread([&] {
            SCOPED_TRACE(testing::Message() << "piece " << c.what << " group " << c.group);
            site s{"t", "g"};
            seam_begin();
            seam_fail_nth(c.kind, c.nth);
            void *p = s.malloc(10);
            seam_end();
            ASSERT_NE(p, nullptr);
            stats_record *hit = c.group ? s.group_slot : s.type_slot;
            stats_record *other = c.group ? s.type_slot : s.group_slot;
            stats_record *hit_in_header = c.group ? header_of(p)->group_rec
                                                  : header_of(p)->type_rec;
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(counts_of(other), (counts{1, 0, 10 + H, 10, 0}));

            hash_table *mine = nullptr;  // this thread's table of the failed kind, if any
            switch (c.what) {
            case record:
                // Slot and header word null, nothing charged; the table of
                // that kind is not made without a record.
                EXPECT_EQ(hit, nullptr);
                EXPECT_EQ(hit_in_header, nullptr);
                break;
            case table:
                // The record is charged but sits in no table.
                ASSERT_NE(hit, nullptr);
                EXPECT_EQ(hit_in_header, hit);
                EXPECT_EQ(counts_of(hit), (counts{1, 0, 10 + H, 10, 0}));
                break;
            case node:
                // The table holds the record but is listed nowhere.
                ASSERT_NE(hit, nullptr);
                mine = c.group ? get_my_hash_table_handle() : get_my_ti_hash_table_handle();
                EXPECT_EQ(hash_table_lookup(mine, c.group ? "g" : "t"), hit);
                EXPECT_FALSE(listed(mine, c.group));
                break;
            }
            std::vector<stats_record *> all = listed_records(c.group);
            if (hit) {
                EXPECT_EQ(std::find(all.begin(), all.end(), hit), all.end());
            }

            // The next allocation through the same slot retries the record
            // (and the table); a table is never registered again.
            seam_begin();
            void *q = s.malloc(20);
            seam_end();
            stats_record *now = c.group ? s.group_slot : s.type_slot;
            ASSERT_NE(now, nullptr);
            if (c.what == record) {
                EXPECT_EQ(counts_of(now), (counts{1, 0, 20 + H, 20, 0}));
            }
            site next{"t2", "g2"};
            __kestro_free(next.malloc(1));
            stats_record *later = c.group ? next.group_slot : next.type_slot;
            hash_table *t = c.group ? get_my_hash_table_handle() : get_my_ti_hash_table_handle();
            EXPECT_EQ(listed(t, c.group), c.what != node);
            std::vector<stats_record *> in = records_in(t);
            EXPECT_NE(std::find(in.begin(), in.end(), later), in.end());

            // Releases skip a null record and take the rest back down.
            __kestro_free(p);
            __kestro_free(q);
            EXPECT_EQ(counts_of(other), (counts{2, 2, 0, 0, 0}));
            EXPECT_EQ(counts_of(now).allocated, 0u);
        }).join();
    }
}

TEST(ReleaseSeams, ForeignBlocksGoToTheCLibraryUnchanged) {
    site s{"mine", "mine"};
    void *own = s.malloc(16);
    counts before = counts_of(s.type_slot);
    void *pm = nullptr;
    ASSERT_EQ(posix_memalign(&pm, 64, 100), 0);
    void *foreign[] = {malloc(1), calloc(3, 5), memalign(64, 128), pm, malloc(200000)};
    seam_free_begin();
    __kestro_free(nullptr);
    for (void *f : foreign) __kestro_free(f);
    seam_free_end();
    ASSERT_EQ(seam_free_count(), 1 + (int)(sizeof foreign / sizeof foreign[0]));
    EXPECT_EQ(seam_free_at(0), nullptr);
    for (size_t i = 0; i < sizeof foreign / sizeof foreign[0]; ++i)
        EXPECT_EQ(seam_free_at(1 + i), foreign[i]) << i;
    EXPECT_EQ(counts_of(s.type_slot), before);

    // A live block goes back from its header, the start of the C-library block.
    seam_free_begin();
    __kestro_free(own);
    seam_free_end();
    ASSERT_EQ(seam_free_count(), 1);
    EXPECT_EQ(seam_free_at(0), (void *)header_of(own));
}

// Two records named "A" in one table: r1 (10 bytes) and r2 (20 bytes), r2
// inserted later and so enumerated first.
struct two_a {
    site s1{"A", "g"}, s2{"A", "g"};
    void *p1 = s1.malloc(10), *p2 = s2.malloc(20);
    ~two_a() {
        __kestro_free(p1);
        __kestro_free(p2);
    }
};

TEST(TotalsReportSeams, MergeTableFailureGivesNullAndAllocatesNothing) {
    two_a f;
    seam_begin();
    seam_fail_nth(SEAM_CALLOC, 1);
    total_stats_data_list *l = get_total_stats_data_list(0);
    seam_end();
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(seam_count(), 1);
}

TEST(TotalsReportSeams, EachOwnAllocationFailingInTurn) {
    two_a f;
    // Report calls in order: merge table, two enumeration nodes (r2, r1), the
    // merge record (made for r2), the merge table's enumeration node, the
    // element.
    seam_begin();
    release_total_stats_data_list(get_total_stats_data_list(0));
    seam_end();
    ASSERT_EQ(seam_count(), 6);
    EXPECT_EQ(seam_at(0).kind, SEAM_CALLOC);
    EXPECT_EQ(seam_at(3).a, sizeof(stats_record));
    EXPECT_EQ(seam_at(5).a, sizeof(total_stats_data_list));

    struct {
        const char *what;
        int nth_malloc;
        bool listed;
        uint64_t requested;
    } cases[] = {
        {"node of r2: r2 missing", 1, true, 10},
        {"node of r1: r1 missing", 2, true, 20},
        {"merge record for r2: r2 left out, r1 makes it", 3, true, 10},
        {"enumeration node of the merge record: name lost", 4, false, 0},
        {"element: name left out", 5, false, 0},
    };
    for (auto &c : cases) {
        seam_begin();
        seam_fail_nth(SEAM_MALLOC, c.nth_malloc);
        total_stats_data_list *l = get_total_stats_data_list(0);
        seam_end();
        std::vector<report_row> rows = rows_of(l);
        ASSERT_EQ(rows.size(), c.listed ? 1u : 0u) << c.what;
        if (c.listed) {
            EXPECT_EQ(rows[0].name, "A");
            EXPECT_EQ(rows[0].c, (counts{1, 0, c.requested + H, c.requested, 0})) << c.what;
        }
    }
    std::vector<report_row> rows = report(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].c, (counts{2, 0, 30 + 2 * H, 30, 0}));
}

TEST(TotalsReportSeams, AFailedElementLeavesTheOtherNames) {
    site a{"A", "g"}, b{"B", "g"};
    void *p = a.malloc(1), *q = b.malloc(2);
    for (int nth = 1; nth <= 2; ++nth) {
        // mallocs: 2 nodes, 2 merge records, 2 enumeration nodes, then elements
        seam_begin();
        seam_fail_nth(SEAM_MALLOC, 6 + nth);
        total_stats_data_list *l = get_total_stats_data_list(0);
        seam_end();
        std::vector<report_row> rows = rows_of(l);
        ASSERT_EQ(seam_count(), 9);
        ASSERT_TRUE(seam_at(6 + nth).failed);
        EXPECT_EQ(seam_at(6 + nth).a, sizeof(total_stats_data_list));
        ASSERT_EQ(rows.size(), 1u);
        const report_row &r = rows[0];
        EXPECT_TRUE(r.name == "A" || r.name == "B");
        uint64_t size = r.name == "A" ? 1 : 2;
        EXPECT_EQ(r.c, (counts{1, 0, size + H, size, 0}));
        // A (the lower bucket) gets the first element, B the second.
        EXPECT_EQ(r.name, nth == 1 ? "B" : "A");
    }
    __kestro_free(p);
    __kestro_free(q);
}

}  // namespace
