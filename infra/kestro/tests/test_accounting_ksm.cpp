// KSM merge advice: probed once per process, given over whole pages of a
// block and withdrawn over the same range at release.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <sys/mman.h>
#include <unistd.h>

#include "accounting_fixture.h"
#include "seam_ksm.h"

namespace {

const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);

// The whole pages from the header to the end of the caller's bytes.
bool whole_pages(void *p, size_t size, uintptr_t *start, uintptr_t *end) {
    // Start is rounded up and end rounded down, so partial pages at either edge drop out. With
    // 4096-byte pages, a header at 4112 and 8192 bytes in all, the span ends at 12304 and the
    // range is 8192 to 12288: one page out of two.
    uintptr_t h = (uintptr_t)header_of(p), stop = (uintptr_t)p + size;
    *start = (h + page - 1) / page * page;
    *end = stop / page * page;
    // A span shorter than a page can leave start past end: a header at 4112 with 100 bytes after
    // it gives 8192 and 4096.
    return size + H >= page && *start < *end;
}

TEST(KsmAdvice, AbsentServiceMeansNoAdviceAndOneProbe) {
    seam_ksm_file(KSM_ABSENT);
    site s{"big", "big"};
    seam_advice_begin();
    // Eight pages hold a whole page wherever malloc puts them, so the zero below comes from the
    // missing service and not from the size.
    for (int i = 0; i < 5; ++i) __kestro_free(s.malloc(8 * page));
    seam_advice_end();
    EXPECT_EQ(seam_advice_count(), 0);
    EXPECT_EQ(seam_ksm_probes(), 1);
}

TEST(KsmAdvice, ADirectoryIsNotTheService) {
    seam_ksm_file(KSM_DIRECTORY);
    site s{"big", "big"};
    seam_advice_begin();
    __kestro_free(s.malloc(8 * page));
    seam_advice_end();
    EXPECT_EQ(seam_advice_count(), 0);
    EXPECT_EQ(seam_ksm_probes(), 1);
}

TEST(KsmAdvice, WholePagesAdvisedAndWithdrawnOverTheSameRange) {
    seam_ksm_file(KSM_REGULAR);
    site s{"big", "big"};
    // With the header counted, the second size falls one byte short of a page and the third fills
    // it exactly; the 5 and 7 push the end off a page boundary.
    size_t sizes[] = {0,        page - H - 1, page - H,     page,    2 * page - H,
                      3 * page, 3 * page + 5, 40 * page + 7, 64 * page};
    int advised = 0;
    for (size_t size : sizes) {
        seam_advice_begin();
        char *p = (char *)s.malloc(size);
        seam_advice_end();
        ASSERT_NE(p, nullptr);
        uintptr_t start, end;
        // The expectation is worked out from the returned address, because placement decides
        // whether a block of about one page holds a whole one.
        bool want = whole_pages(p, size, &start, &end);
        ASSERT_EQ(seam_advice_count(), want ? 1 : 0) << size;
        if (want) {
            ++advised;
            const advice_call &a = seam_advice_at(0);
            EXPECT_EQ(a.advice, MADV_MERGEABLE);
            EXPECT_EQ(a.start, start) << size;
            EXPECT_EQ(a.len, end - start) << size;
            EXPECT_EQ(a.start % page, 0u);
            EXPECT_EQ(a.len % page, 0u);
            EXPECT_GE(a.start, (uintptr_t)header_of(p));
            EXPECT_LE(a.start + a.len, (uintptr_t)p + size);
        }
        seam_advice_begin();
        __kestro_free(p);
        seam_advice_end();
        ASSERT_EQ(seam_advice_count(), want ? 1 : 0) << size;
        if (want) {
            const advice_call &a = seam_advice_at(0);
            EXPECT_EQ(a.advice, MADV_UNMERGEABLE);
            EXPECT_EQ(a.start, start) << size;
            EXPECT_EQ(a.len, end - start) << size;
        }
    }
    // Keeps the loop from passing with no advice expected: the four sizes from three pages up hold
    // a whole page at any address.
    EXPECT_GE(advised, 4) << "the large blocks span whole pages";
    EXPECT_EQ(seam_ksm_probes(), 1);
}

TEST(KsmAdvice, BlocksWithoutAWholePageGetNone) {
    seam_ksm_file(KSM_REGULAR);
    site s{"small", "small"};
    // A block of exactly one page from malloc is not page-aligned.
    seam_advice_begin();
    void *one_page = s.malloc(page - H);
    void *small = s.malloc(100);
    seam_advice_end();
    // A page-aligned header would make this block exactly one whole page, and advice on it would
    // then be right.
    ASSERT_NE((uintptr_t)header_of(one_page) % page, 0u);
    EXPECT_EQ(seam_advice_count(), 0);
    seam_advice_begin();
    __kestro_free(one_page);
    __kestro_free(small);
    seam_advice_end();
    EXPECT_EQ(seam_advice_count(), 0);
}

}  // namespace
