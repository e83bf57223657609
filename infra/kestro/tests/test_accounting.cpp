// The allocation and release path, records and per-thread tables, through
// the shared object.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>

#include "accounting_fixture.h"

namespace {

// Follows one block from allocation to release and checks that the type and group records move in
// step.
TEST(Allocation, ChargesBothRecordsAndWritesTheHeader) {
    site s{"frame", "net", 0x51};
    char *p = (char *)s.malloc(100);
    ASSERT_NE(p, nullptr);
    memset(p, 0xab, 100);  // the caller owns all 100 bytes
    ASSERT_NE(s.type_slot, nullptr);
    ASSERT_NE(s.group_slot, nullptr);
    EXPECT_NE(s.type_slot, s.group_slot);

    alloc_header *h = header_of(p);
    EXPECT_EQ(h->magic, ALLOC_HEADER_MAGIC);
    EXPECT_EQ(h->type_rec, s.type_slot);
    EXPECT_EQ(h->group_rec, s.group_slot);
    EXPECT_EQ(h->size, 100u);
    // A base of 0 goes with a header at the very start of the C library's block, which is what
    // lets malloc_usable_size take h below.
    EXPECT_EQ(h->base, 0u);
    EXPECT_EQ(h->cs_rec, nullptr);  // no tracking running
    EXPECT_EQ(h->bt_rec, nullptr);
    EXPECT_EQ((uintptr_t)p % alignof(max_align_t), 0u) << "keeps the C library's alignment";
    EXPECT_GE(malloc_usable_size(h), 100 + H);

    // The fields are allocations, releases, live bytes with headers, live bytes as requested, and
    // zero-size allocations. One block of 100 gives 1, 0, 100 + H, 100, 0.
    counts live{1, 0, 100 + H, 100, 0};
    EXPECT_EQ(counts_of(s.type_slot), live);
    EXPECT_EQ(counts_of(s.group_slot), live);

    __kestro_free(p);
    // The allocation count is cumulative and stays at 1; only the two byte totals fall back. The
    // records are read after the block is gone, so they must outlive it.
    counts gone{1, 1, 0, 0, 0};
    EXPECT_EQ(counts_of(s.type_slot), gone);
    EXPECT_EQ(counts_of(s.group_slot), gone);
}

TEST(Allocation, ZeroSizeIsADistinctCountedBlock) {
    site s{"empty", "empty_group"};
    void *a = s.malloc(0), *b = s.malloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both blocks are live at this point, so equal pointers would mean one block handed out twice.
    EXPECT_NE(a, b);
    EXPECT_EQ(header_of(a)->size, 0u);
    // Two empty blocks request 0 bytes but still cost two headers, hence 2 * H beside 0.
    EXPECT_EQ(counts_of(s.type_slot), (counts{2, 0, 2 * H, 0, 2}));
    EXPECT_EQ(counts_of(s.group_slot), (counts{2, 0, 2 * H, 0, 2}));
    __kestro_free(a);
    // A release leaves zero_size_count alone.
    EXPECT_EQ(counts_of(s.type_slot), (counts{2, 1, H, 0, 2}));
    __kestro_free(b);
    EXPECT_EQ(counts_of(s.group_slot), (counts{2, 2, 0, 0, 2}));
}

TEST(Allocation, ASlotIsBoundOnceAndNeverRebound) {
    site s{"node", "list"};
    void *a = s.malloc(8);
    // Remembered after the first allocation so that the second allocation and both releases can be
    // checked against them.
    stats_record *type = s.type_slot, *group = s.group_slot;
    void *b = s.malloc(24);
    EXPECT_EQ(s.type_slot, type);
    EXPECT_EQ(s.group_slot, group);
    // Requests of 8 and 24 add up to 32, and each block brings its own header.
    EXPECT_EQ(counts_of(type), (counts{2, 0, 32 + 2 * H, 32, 0}));
    __kestro_free(a);
    __kestro_free(b);
    EXPECT_EQ(s.type_slot, type) << "a release does not clear the slot";
    // Two allocations through one slot leave a single record in each table: the record is made
    // when the slot is bound, not per call.
    EXPECT_EQ(records_in(get_my_ti_hash_table_handle()).size(), 1u);
    EXPECT_EQ(records_in(get_my_hash_table_handle()).size(), 1u);
}

TEST(Allocation, SlotsWithTheSameNameGetTheirOwnRecords) {
    // Equal names in separate slots: a record belongs to the slot it was made for, and the name
    // does not merge them.
    site s1{"buf", "io"}, s2{"buf", "io"};
    __kestro_free(s1.malloc(10));
    __kestro_free(s2.malloc(20));
    EXPECT_NE(s1.type_slot, s2.type_slot);
    EXPECT_NE(s1.group_slot, s2.group_slot);
    EXPECT_STREQ(s1.type_slot->name, s2.type_slot->name);
    hash_table *types = get_my_ti_hash_table_handle();
    std::vector<stats_record *> in = records_in(types);
    EXPECT_EQ(in.size(), 2u);
    EXPECT_NE(std::find(in.begin(), in.end(), s1.type_slot), in.end());
    EXPECT_NE(std::find(in.begin(), in.end(), s2.type_slot), in.end());
    // A lookup by name can return just one of the two entries, and it is the later one, s2's.
    EXPECT_EQ(hash_table_lookup(types, "buf"), s2.type_slot) << "the newer entry first";
    // Type and group records go to their own tables.
    EXPECT_EQ(hash_table_lookup(types, "io"), nullptr);
    EXPECT_EQ(hash_table_lookup(get_my_hash_table_handle(), "io"), s2.group_slot);
}

TEST(Allocation, RecordsLiveInTheTableOfTheThreadThatMadeThem) {
    // The site is shared by both threads, so the slot bound in the first one is already full when
    // this thread uses it.
    site s{"shared_type", "shared_group"};
    hash_table *other_types = nullptr;
    void *p = nullptr;
    std::thread([&] {
        p = s.malloc(40);
        other_types = get_my_ti_hash_table_handle();
    }).join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hash_table_lookup(other_types, "shared_type"), s.type_slot);
    EXPECT_FALSE(pthread_equal(other_types->owner, pthread_self()));

    // This thread charges and releases the other thread's records.
    void *q = s.malloc(60);
    EXPECT_EQ(header_of(q)->type_rec, s.type_slot);
    // The slot was already bound, so charging from this thread adds no entry to its own table.
    EXPECT_EQ(hash_table_lookup(get_my_ti_hash_table_handle(), "shared_type"), nullptr);
    __kestro_free(p);
    // Blocks of 40 and 60 were charged; releasing the 40 leaves 60 + H live, although the release
    // ran on a thread other than the one that allocated it.
    EXPECT_EQ(counts_of(s.type_slot), (counts{2, 1, 60 + H, 60, 0}));
    __kestro_free(q);
    EXPECT_EQ(counts_of(s.type_slot), (counts{2, 2, 0, 0, 0}));
}

TEST(Records, NamesAreCutTo62Characters) {
    struct {
        size_t len;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {61, 61}, {62, 62}, {63, 62}, {64, 62}, {300, 62}};
    for (auto &c : cases) {
        std::string name(c.len, 'n');
        if (c.len) name[c.len - 1] = 'z';  // the last character is the one lost at 63
        // Declared inside the loop so that each length starts with empty slots and gets a record
        // of its own.
        site s{name.c_str(), name.c_str()};
        __kestro_free(s.malloc(1));
        stats_record *r = s.type_slot;
        ASSERT_NE(r, nullptr);
        std::string want = name.substr(0, c.kept);
        EXPECT_EQ(std::string(r->name), want) << c.len;
        EXPECT_EQ(std::string(r->name_copy), want) << c.len;
        EXPECT_EQ(r->magic, STATS_RECORD_MAGIC);
        EXPECT_STREQ(r->kind, "C_struct");
        EXPECT_EQ(r->zero, 0u);
        // desc and its counters pointer lead back into the record itself, so a byte copy of a
        // record would still refer to the original's counters.
        EXPECT_EQ(r->desc, &r->stats_desc);
        EXPECT_EQ(r->desc->flag, 1);
        EXPECT_EQ(r->desc->counters, &r->stats_counters);
        // Keyed by its stored (cut) name, in its own entry storage.
        EXPECT_EQ(r->entry.key, r->name);
        EXPECT_EQ(r->entry.value, r);
        // Lengths 63, 64 and 300 all lose their 'z' and are stored as the same 62 letters n. The
        // lookup still yields this round's record because the newest entry is found first.
        EXPECT_EQ(hash_table_lookup(get_my_ti_hash_table_handle(), want.c_str()), r);
    }
}

TEST(Records, AlwaysOnOffBindsEmptySlotsToOneTTI) {
    // This slot must be bound before the switch goes off, to show later that switching off does
    // not affect it.
    site bound{"kept_type", "kept_group"};
    __kestro_free(bound.malloc(1));
    stats_record *kept = bound.type_slot;
    EXPECT_EQ(global_one_tti, nullptr) << "made only when first needed";

    kestro_always_on_stats_onoff(0);
    site s{"t", "g"};
    void *p = s.malloc(50);
    ASSERT_NE(global_one_tti, nullptr);
    EXPECT_STREQ(global_one_tti->name, "OneTTI");
    EXPECT_EQ(s.type_slot, global_one_tti);
    EXPECT_EQ(s.group_slot, global_one_tti);
    // Charged once as type and once as group record.
    EXPECT_EQ(counts_of(global_one_tti), (counts{2, 0, 2 * (50 + H), 100, 0}));
    // Charged to the kept record, so this block does not appear in the OneTTI totals below.
    void *q = bound.malloc(5);
    EXPECT_EQ(bound.type_slot, kept) << "a bound slot keeps its record while off";

    kestro_always_on_stats_onoff(1);
    void *r = s.malloc(7);
    EXPECT_EQ(s.type_slot, global_one_tti) << "stays bound after the switch is back on";
    for (void *b : {p, q, r}) __kestro_free(b);
    // p and r are charged twice each, as type and as group, which gives 4 allocations and 4
    // releases; q went to the other record.
    EXPECT_EQ(counts_of(global_one_tti), (counts{4, 4, 0, 0, 0}));

    // OneTTI must stay out of both the listed records and the report rows, for types as well as
    // groups.
    for (bool group : {false, true})
        for (stats_record *rec : listed_records(group)) EXPECT_NE(rec, global_one_tti);
    for (uint32_t which : {0u, 1u})
        for (const report_row &row : report(which)) EXPECT_NE(row.name, "OneTTI");
}

TEST(Records, OneTTIIsMadeOnceForAllSlots) {
    kestro_always_on_stats_onoff(0);
    site a{"a", "b"}, b{"c", "d"};
    __kestro_free(a.malloc(1));
    stats_record *one = global_one_tti;
    // The second site is first used on another thread, so a OneTTI made per thread would show up
    // as a different pointer.
    std::thread([&] { __kestro_free(b.malloc(1)); }).join();
    EXPECT_EQ(global_one_tti, one);
    EXPECT_EQ(b.type_slot, one);
    // OneTTI is bound without being entered in a per-thread table, so these allocations leave both
    // registries empty.
    EXPECT_EQ(get_first_ti_hash_table(), nullptr) << "no record made, no table registered";
    EXPECT_EQ(get_first_hash_table(), nullptr);
}

TEST(Allocation, CallsiteTagIsConsumedByOneAllocation) {
    site s{"tagged", "tagged"};
    // Set just before the allocation, which has to take the tag and clear it; a tag left behind
    // would carry over to the next allocation.
    kestro_set_callsite_tag(0x7777);
    void *p = s.malloc(3);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0u) << "used up by the allocation";
    __kestro_free(p);
}

TEST(Release, NullAndForeignBlocksChargeNothing) {
    site s{"mine", "mine"};
    // Kept live during the foreign releases, so that a release wrongly charged to this record
    // would change its counts.
    void *own = s.malloc(16);
    counts before = counts_of(s.type_slot);
    __kestro_free(nullptr);
    void *pm = nullptr;
    ASSERT_EQ(posix_memalign(&pm, 64, 100), 0);
    // Covers several C library entry points, sizes and alignments, including an empty block, as
    // none of these carries a header made by this library.
    void *foreign[] = {malloc(1), malloc(0), calloc(3, 5), memalign(64, 128), pm,
                       strdup("foreign"), malloc(5000)};
    for (void *f : foreign) __kestro_free(f);  // a wrong pointer here would crash or leak
    EXPECT_EQ(counts_of(s.type_slot), before);
    __kestro_free(own);
}

TEST(Tables, RegistriesStartEmptyAndListEachThreadOnce) {
    // Needs a start at which no thread has yet made its tables; the first allocation below creates
    // and registers both.
    EXPECT_EQ(get_first_ti_hash_table(), nullptr);
    EXPECT_EQ(get_first_hash_table(), nullptr);
    site s{"x", "y"};
    __kestro_free(s.malloc(1));
    hash_table_node *types = get_first_ti_hash_table(), *groups = get_first_hash_table();
    ASSERT_NE(types, nullptr);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(types->table, get_my_ti_hash_table_handle());
    EXPECT_EQ(groups->table, get_my_hash_table_handle());
    // One node per thread: the type list ends right after this thread's entry.
    EXPECT_EQ(types->next, nullptr);
    EXPECT_TRUE(pthread_equal(types->table->owner, pthread_self()));
    EXPECT_EQ(hash_table_size(types->table), (uint32_t)KESTRO_HASH_BUCKETS);

    // A new thread's tables go in front.
    hash_table *other = nullptr;
    std::thread([&] {
        EXPECT_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);
        other = get_my_ti_hash_table_handle();
    }).join();
    // The other thread has ended by now, yet its node is still at the head, with this thread's
    // node behind it.
    ASSERT_NE(get_first_ti_hash_table(), nullptr);
    EXPECT_EQ(get_first_ti_hash_table()->table, other);
    EXPECT_EQ(get_first_ti_hash_table()->next, types);
    EXPECT_EQ(get_first_hash_table()->next, groups);
}

TEST(Tables, InitIsIdempotent) {
    // The first call creates the tables and the second must find them: it also returns 1 but
    // leaves the handles and list heads unchanged.
    EXPECT_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);
    hash_table *t = get_my_ti_hash_table_handle(), *g = get_my_hash_table_handle();
    hash_table_node *tn = get_first_ti_hash_table(), *gn = get_first_hash_table();
    EXPECT_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);
    EXPECT_EQ(get_my_ti_hash_table_handle(), t);
    EXPECT_EQ(get_my_hash_table_handle(), g);
    EXPECT_EQ(get_first_ti_hash_table(), tn);
    EXPECT_EQ(get_first_hash_table(), gn);
    // A second registration of the same thread would put another node on the list, so the single
    // node must still have no successor.
    EXPECT_EQ(tn->next, nullptr);
}

TEST(Tables, AddRecordsTheOwnerAndPushesAtTheHead) {
    hash_table *t = hash_table_create(0xffffffffu);
    ASSERT_NE(t, nullptr);
    hash_table_node *n = nullptr;
    // Created on this thread but added on another, so the owner check below shows that adding sets
    // the owner, not creating.
    std::thread([&] { n = add_hash_tables(t); }).join();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->table, t);
    EXPECT_EQ(get_first_hash_table(), n);
    EXPECT_EQ(get_first_ti_hash_table(), nullptr) << "the other list is untouched";
    EXPECT_FALSE(pthread_equal(t->owner, pthread_self()));
    // A null table is refused with a null node.
    EXPECT_EQ(add_ti_hash_tables(nullptr), nullptr);
}

}  // namespace
