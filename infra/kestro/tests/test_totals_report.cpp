// The per-name totals report.
#include <gtest/gtest.h>
#include <kestro/kestro.h>

#include <algorithm>
#include <string>
#include <thread>

#include "accounting_fixture.h"

namespace {

// Goes through all rows instead of stopping at the first match, so that a name listed twice fails
// the test. The result is null if the name is absent, and otherwise points into rows, which must
// outlive it.
const report_row *find_row(const std::vector<report_row> &rows, const std::string &name) {
    const report_row *found = nullptr;
    for (const report_row &r : rows)
        if (r.name == name) {
            EXPECT_EQ(found, nullptr) << name << " listed twice";
            found = &r;
        }
    return found;
}

TEST(TotalsReport, NullWithoutRecords) {
    EXPECT_EQ(get_total_stats_data_list(0), nullptr);
    EXPECT_EQ(get_total_stats_data_list(1), nullptr);
    ASSERT_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);  // tables, no records
    EXPECT_EQ(get_total_stats_data_list(0), nullptr);
    EXPECT_EQ(get_total_stats_data_list(1), nullptr);
    // Releasing the null that an empty report returns must be harmless.
    release_total_stats_data_list(nullptr);
}

TEST(TotalsReport, MergesRecordsOfOneNameOverSlotsAndThreads) {
    site a1{"A", "G"}, a2{"A", "G"}, b{"B", "G"};
    void *p = a1.malloc(10), *q = a2.malloc(20), *r = b.malloc(0);
    site a3{"A", "G2"};
    void *t = nullptr;
    // Joined before the report is taken: the records of a thread that has ended must still be
    // counted.
    std::thread([&] { t = a3.malloc(30); }).join();
    __kestro_free(q);

    std::vector<report_row> types = report(0);
    ASSERT_EQ(types.size(), 2u);
    const report_row *ra = find_row(types, "A"), *rb = find_row(types, "B");
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    // A takes in 10, 20 and 30 from three slots and two threads. The 20 was freed, which leaves 40
    // bytes in two live blocks.
    EXPECT_EQ(ra->c, (counts{3, 1, 40 + 2 * H, 40, 0}));
    EXPECT_EQ(rb->c, (counts{1, 0, H, 0, 1}));

    std::vector<report_row> groups = report(1);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_NE(find_row(groups, "G"), nullptr);
    ASSERT_NE(find_row(groups, "G2"), nullptr);
    // Grouping cuts across the types: G has the 10, the freed 20 and B's zero-size block, so two
    // blocks are live but only 10 bytes. The 30 went to G2.
    EXPECT_EQ(find_row(groups, "G")->c, (counts{3, 1, 10 + 2 * H, 10, 1}));
    EXPECT_EQ(find_row(groups, "G2")->c, (counts{1, 0, 30 + H, 30, 0}));

    // The report reads records and leaves them as they were.
    EXPECT_EQ(counts_of(a1.type_slot), (counts{1, 0, 10 + H, 10, 0}));
    for (void *x : {p, r, t}) __kestro_free(x);
}

TEST(TotalsReport, WhichSelectsTypesOrGroups) {
    site s{"type_only", "group_only"};
    __kestro_free(s.malloc(5));
    auto names = [](uint32_t which) {
        std::vector<std::string> n;
        for (const report_row &r : report(which)) n.push_back(r.name);
        return n;
    };
    EXPECT_EQ(names(0), std::vector<std::string>{"type_only"});
    // Any value but 0 selects groups. 7 rules out a comparison with 1, and the top bit alone rules
    // out a test of the low bit.
    for (uint32_t which : {1u, 7u, 0x80000000u})
        EXPECT_EQ(names(which), std::vector<std::string>{"group_only"}) << which;
}

TEST(TotalsReport, ReleasedRecordsStayListedWithZeroBytes) {
    site s{"gone", "gone"};
    for (int i = 0; i < 3; ++i) __kestro_free(s.malloc(100));
    std::vector<report_row> rows = report(0);
    ASSERT_EQ(rows.size(), 1u);
    // The live figures return to zero, but the three allocations and three releases stay, and with
    // them the row.
    EXPECT_EQ(rows[0].c, (counts{3, 3, 0, 0, 0}));
}

// No sorting: the list runs from the highest bucket to the lowest and,
// within a bucket, in the order the names were first met (tables newest
// first, each in bucket order, newest entry first).
TEST(TotalsReport, OrderIsBucketsDescendingThenFirstMet) {
    std::string c0 = "c0", c1;
    // Tries c1, c2 and so on until one shares c0's bucket; without such a pair the order within a
    // bucket would go untested. Starting at 1 keeps c0 from matching itself.
    for (int i = 1; c1.empty(); ++i) {
        std::string n = "c" + std::to_string(i);
        if (hash_function(n.c_str()) == hash_function(c0.c_str())) c1 = n;
    }
    std::vector<std::string> names = {"zeta", c0, "alpha", c1, "m"};
    std::vector<site> sites;
    for (const std::string &n : names) sites.push_back(site{n.c_str(), "g"});
    // The records are made here, in the order of names, which decides who is newest in a shared
    // bucket.
    for (site &s : sites) __kestro_free(s.malloc(1));

    // c1 went into the table after c0, so the walk meets it first.
    std::vector<std::string> want = {"zeta", c1, c0, "alpha", "m"};
    // The sort must be stable: c1 and c0 compare equal, and their order in want is the expected
    // one. A plain sort could swap them.
    std::stable_sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
        return hash_function(a.c_str()) > hash_function(b.c_str());
    });
    std::vector<std::string> got;
    for (const report_row &r : report(0)) got.push_back(r.name);
    EXPECT_EQ(got, want);
}

TEST(TotalsReport, ElementNamesAreTheStoredNames) {
    std::string longer(80, 'q');
    site s1{longer.c_str(), "g"};
    // 80 and 76 characters long, the two names differ only from the 63rd on.
    std::string other = std::string(62, 'q') + "different tail";
    site s2{other.c_str(), "g"};
    __kestro_free(s1.malloc(1));
    __kestro_free(s2.malloc(2));
    // Cut alike at 62 characters, so they merge.
    std::vector<report_row> rows = report(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, std::string(62, 'q'));
    // Two allocations in the single row show that both sites were merged, not that one replaced
    // the other.
    EXPECT_EQ(rows[0].c.alloc, 2u);
}

}  // namespace
