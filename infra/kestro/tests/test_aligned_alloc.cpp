// Aligned allocation through the library: overhead, base and header
// placement by alignment, page-aligned and page-rounded blocks, and what is
// refused before the C library is asked.
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdint.h>
#include <string.h>

#include "entry_family_fixture.h"

// A sanitizer's allocator answers an alignment it refuses as the C library
// does (null, EINVAL) instead of stopping the process.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// The checks every aligned block passes: aligned as asked, the header right
// in front, base naming the C-library block unless the header begins it,
// and its records charged size plus overhead.
void expect_aligned_block(void *p, size_t alignment, size_t size, size_t overhead,
                          family_site &s) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % alignment, 0u);
    alloc_header h = header_copy(p);
    EXPECT_EQ(h.magic, ALLOC_HEADER_MAGIC);
    EXPECT_EQ(h.size, size);
    EXPECT_EQ(h.type_rec, s.type_slot);
    EXPECT_EQ(h.group_rec, s.group_slot);
    EXPECT_EQ(h.cs_rec, nullptr);
    EXPECT_EQ(h.bt_rec, nullptr);
    if (overhead == H)
        EXPECT_EQ(h.base, 0u) << "the header begins the C-library block";
    else
        EXPECT_EQ(h.base, (uintptr_t)p - overhead);
    counts want{1, 0, size + overhead, size, size == 0};
    EXPECT_EQ(counts_of(s.type_slot), want);
    EXPECT_EQ(counts_of(s.group_slot), want);
    memset(p, 0x5a, size);  // every byte is the caller's
}

void expect_released(family_site &s, size_t size) {
    counts want{1, 1, 0, 0, size == 0};
    EXPECT_EQ(counts_of(s.type_slot), want);
    EXPECT_EQ(counts_of(s.group_slot), want);
}

TEST(Memalign, OverheadBaseAndChargesByAlignment) {
    for (const overhead_row &row : overhead_table) {
        for (size_t size : {(size_t)0, (size_t)10, (size_t)100, (size_t)5000}) {
            SCOPED_TRACE(testing::Message() << "alignment " << row.alignment << " size " << size);
            family_site s{"memalign", "memalign"};
            void *p = s.memalign(row.alignment, size);
            expect_aligned_block(p, row.alignment, size, row.overhead, s);
            __kestro_free(p);
            expect_released(s, size);
        }
    }
}

// The C library judges alignments that are no power of two; the overhead
// rule holds for them all the same and the block goes back whole. An
// allocator that refuses them gets its answer passed on.
TEST(Memalign, AlignmentsThatAreNoPowerOfTwo) {
    for (size_t a : {(size_t)3, (size_t)12, (size_t)24, (size_t)48, (size_t)100}) {
        SCOPED_TRACE(a);
        family_site s{"odd", "odd"};
        size_t overhead = a >= H ? a : (H / a + 1) * a;
        void *p = s.memalign(a, 50);
        if (sanitizer_allocator) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(s.type_slot, nullptr) << "nothing charged";
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(header_copy(p).base, (uintptr_t)p - overhead);
        EXPECT_EQ(counts_of(s.type_slot), (counts{1, 0, 50 + overhead, 50, 0}));
        __kestro_free(p);
        expect_released(s, 50);
    }
}

TEST(PosixMemalign, OverheadBaseAndChargesByAlignment) {
    for (const overhead_row &row : overhead_table) {
        SCOPED_TRACE(testing::Message() << "alignment " << row.alignment);
        family_site s{"posix_memalign", "posix_memalign"};
        void *p = (void *)0x1234;
        int rc = s.posix_memalign(&p, row.alignment, 100);
        if (row.alignment % sizeof(void *) != 0) {
            // The C library refuses alignments below a pointer's.
            EXPECT_EQ(rc, EINVAL);
            EXPECT_EQ(p, (void *)0x1234) << "nothing written";
            EXPECT_EQ(s.type_slot, nullptr) << "nothing charged";
            continue;
        }
        ASSERT_EQ(rc, 0);
        expect_aligned_block(p, row.alignment, 100, row.overhead, s);
        __kestro_free(p);
        expect_released(s, 100);
    }
}

TEST(PosixMemalign, RejectedAlignmentWritesNothingAndKeepsTheTag) {
    family_site s{"pm_bad", "pm_bad"};
    for (size_t a : {(size_t)3, (size_t)24, sizeof(void *) * 3}) {
        void *p = (void *)0x1234;
        kestro_set_callsite_tag(0x31);
        EXPECT_EQ(s.posix_memalign(&p, a, 10), EINVAL) << a;
        EXPECT_EQ(p, (void *)0x1234);
        EXPECT_EQ(kestro_fetch_callsite_tag(), 0x31u);
        EXPECT_EQ(s.type_slot, nullptr);
    }
    kestro_set_callsite_tag(0);
}

// Alignment 0 never reaches the overhead division: both entry points refuse
// it as the C library refuses an invalid alignment, asking it nothing.
TEST(AlignmentZero, IsRefusedWithEinval) {
    family_site s{"align0", "align0"};
    kestro_set_callsite_tag(0x42);
    errno = 0;
    EXPECT_EQ(s.memalign(0, 10), nullptr);
    EXPECT_EQ(errno, EINVAL);
    void *p = (void *)0x1234;
    EXPECT_EQ(s.posix_memalign(&p, 0, 10), EINVAL);
    EXPECT_EQ(p, (void *)0x1234);
    EXPECT_EQ(s.memalign(0, 0), nullptr);
    EXPECT_EQ(s.memalign(0, SIZE_MAX), nullptr);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x42u);
    EXPECT_EQ(s.type_slot, nullptr);
    EXPECT_EQ(s.group_slot, nullptr);
    kestro_set_callsite_tag(0);
}

TEST(AlignedAlloc, TotalThatDoesNotFitAllocatesNothing) {
    const size_t page = page_size();
    family_site s{"al_huge", "al_huge"};
    kestro_set_callsite_tag(0x43);
    EXPECT_EQ(s.memalign(64, SIZE_MAX - 63), nullptr);
    EXPECT_EQ(s.memalign(8, SIZE_MAX - H), nullptr);
    EXPECT_EQ(s.valloc(SIZE_MAX - page + 1), nullptr);
    EXPECT_EQ(s.pvalloc(SIZE_MAX), nullptr);
    EXPECT_EQ(s.pvalloc(SIZE_MAX - page + 1), nullptr) << "the rounded size does not fit";
    void *p = (void *)0x1234;
    EXPECT_EQ(s.posix_memalign(&p, 64, SIZE_MAX - 63), ENOMEM);
    EXPECT_EQ(s.posix_memalign(&p, 64, SIZE_MAX), ENOMEM);
    EXPECT_EQ(p, (void *)0x1234) << "nothing written";
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x43u);
    EXPECT_EQ(s.type_slot, nullptr);
    kestro_set_callsite_tag(0);
}

TEST(Valloc, PageAlignedWithTheHeaderAtTheEndOfTheFirstPage) {
    const size_t page = page_size();
    for (size_t size : {(size_t)0, (size_t)100, page, 2 * page + 1}) {
        SCOPED_TRACE(size);
        family_site s{"valloc", "valloc"};
        void *p = s.valloc(size);
        expect_aligned_block(p, page, size, page, s);
        __kestro_free(p);
        expect_released(s, size);
    }
}

TEST(Pvalloc, RoundsToWholePagesPlusOne) {
    const size_t page = page_size();
    struct {
        size_t size, rounded;
    } rows[] = {{0, page},        {1, page},        {page - 1, page},
                {page, 2 * page}, {page + 1, 2 * page}, {2 * page, 3 * page}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.size);
        family_site s{"pvalloc", "pvalloc"};
        void *p = s.pvalloc(r.size);
        expect_aligned_block(p, page, r.rounded, page, s);
        EXPECT_EQ(counts_of(s.type_slot).zero, 0u) << "never a zero-size block";
        __kestro_free(p);
        expect_released(s, r.rounded);
    }
}

TEST(AlignedAlloc, TheCallsiteTagIsConsumedBySuccessOnly) {
    family_site s{"al_tag", "al_tag"};
    kestro_set_callsite_tag(0x61);
    void *p = s.memalign(64, 1);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0u);
    kestro_set_callsite_tag(0x62);
    void *v = s.valloc(1);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0u);
    kestro_set_callsite_tag(0x63);
    void *q = nullptr;
    EXPECT_EQ(s.posix_memalign(&q, 32, 1), 0);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0u);
    for (void *b : {p, v, q}) __kestro_free(b);
}

}  // namespace
