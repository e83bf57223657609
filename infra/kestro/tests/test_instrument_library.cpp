// The instrumentation macros against the library: each site's records and
// callsite, seen through the header in front of its blocks.
#include <gtest/gtest.h>
#include <kestro/instrument.h>
#include <glob.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Allocates through the macros with the library linked in and reads the records back from the
// header in front of each block. The tests tie a record to the place in the source, not to its
// names: equal names at two sites give two records, and one site run repeatedly gives one. With
// callsite tracking on, the header also leads to a callsite number, which kestro_site_lookup turns
// back into file, line and names.
const alloc_header *header_of(const void *p) { return (const alloc_header *)p - 1; }

// The counts live behind the record's descriptor and are loaded atomically.
uint64_t alloc_count(stats_record *r) {
    return __atomic_load_n(&r->desc->counters->alloc_count, __ATOMIC_SEQ_CST);
}
uint64_t free_count(stats_record *r) {
    return __atomic_load_n(&r->desc->counters->free_count, __ATOMIC_SEQ_CST);
}

TEST(InstrumentSites, TwoSitesWithTheSameNamesGetTwoRecords) {
    void *a = KESTRO_MALLOC("inst_type", "inst_group", 10);
    void *b = KESTRO_MALLOC("inst_type", "inst_group", 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const alloc_header *ha = header_of(a), *hb = header_of(b);
    ASSERT_EQ(ha->magic, ALLOC_HEADER_MAGIC);
    ASSERT_NE(ha->type_rec, nullptr);
    ASSERT_NE(ha->group_rec, nullptr);
    EXPECT_STREQ(ha->type_rec->name, "inst_type");
    EXPECT_STREQ(ha->group_rec->name, "inst_group");
    EXPECT_NE(ha->type_rec, hb->type_rec);
    EXPECT_NE(ha->group_rec, hb->group_rec);
    KESTRO_FREE(a);
    KESTRO_FREE(b);
}

TEST(InstrumentSites, OneSiteInALoopChargesOneRecord) {
    void *blocks[3];
    // All three blocks come from this single use of the macro. The exact counts of 3 below hold
    // because no other site charges these records.
    for (void *&p : blocks) p = KESTRO_MALLOC("loop_type", "loop_group", 24);
    stats_record *type = header_of(blocks[0])->type_rec, *group = header_of(blocks[0])->group_rec;
    ASSERT_NE(type, nullptr);
    ASSERT_NE(group, nullptr);
    for (void *p : blocks) {
        EXPECT_EQ(header_of(p)->type_rec, type);
        EXPECT_EQ(header_of(p)->group_rec, group);
    }
    EXPECT_EQ(alloc_count(type), 3u);
    EXPECT_EQ(alloc_count(group), 3u);
    // The record pointers were taken from the first header earlier, so the free counts can still
    // be read once the blocks are gone.
    for (void *p : blocks) KESTRO_FREE(p);
    EXPECT_EQ(free_count(type), 3u);
    EXPECT_EQ(free_count(group), 3u);
}

TEST(InstrumentSites, TrackedCallsiteNamesTheSiteAndItsSlots) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_cs_start(&err), 0) << (err ? err : "");
    // __LINE__ shares the line with the macro so that both give the same number; splitting the
    // statement would break the line check below.
    int line_a = __LINE__; void *a = KESTRO_MALLOC("cs_type", "cs_group", 8);
    int line_b = __LINE__; void *b = KESTRO_MALLOC("cs_type", "cs_group", 8);
    const alloc_header *ha = header_of(a), *hb = header_of(b);
    ASSERT_NE(ha->cs_rec, nullptr);
    ASSERT_NE(hb->cs_rec, nullptr);
    kestro_callsite ca = ha->cs_rec->callsite, cb = hb->cs_rec->callsite;
    EXPECT_NE(ca, cb);

    const kestro_site_desc *sa = kestro_site_lookup(ca), *sb = kestro_site_lookup(cb);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_STREQ(sa->type_name, ha->type_rec->name);
    EXPECT_STREQ(sa->group_name, ha->group_rec->name);
    EXPECT_STREQ(sb->type_name, hb->type_rec->name);
    EXPECT_EQ(sa->line, (uint32_t)line_a);
    EXPECT_EQ(sb->line, (uint32_t)line_b);
    EXPECT_NE(strstr(sa->file, "test_instrument_library.cpp"), nullptr) << sa->file;

    kestro_callsite first = 0;
    for (int i = 0; i < 2; ++i) {  // the same site again: the same callsite record
        void *c = KESTRO_MALLOC("again", "again", 1);
        kestro_callsite cc = header_of(c)->cs_rec->callsite;
        // The first pass only sets the reference value; the comparison has force on the second.
        if (i == 0) first = cc;
        EXPECT_EQ(cc, first);
        EXPECT_NE(cc, ca);
        KESTRO_FREE(c);
    }
    KESTRO_FREE(a);
    KESTRO_FREE(b);

    // Starting tracking made this process's stats file.
    glob_t g;
    // The pattern ends in this process's id, so files of other processes are not matched or
    // removed.
    std::string mine = std::string(KESTRO_STATS_DIR "/*_") + std::to_string(getpid()) + ".kestro";
    ASSERT_EQ(glob(mine.c_str(), 0, nullptr, &g), 0);
    for (size_t i = 0; i < g.gl_pathc; ++i) unlink(g.gl_pathv[i]);
    globfree(&g);
}

}  // namespace
