// The entry-point family against C-library calls that are recorded and made
// to fail: the exact sizes and alignments asked for, no allocator at all
// when a size does not fit, and what a failure leaves behind.
#include <errno.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "entry_family_fixture.h"
#include "seam_alloc.h"
#include "seam_free.h"

namespace {

// Binds the site's slots (and makes this thread's tables), so that the
// calls under test are the block's own.
family_site &bound(family_site &s) {
    // A site's first allocation can also make records and tables, and the seams would record those
    // C-library calls as well. One byte allocated and freed beforehand gets them out of the way.
    // The slots stay bound after the release, so counts_of can be used on them.
    __kestro_free(s.malloc(1));
    return s;
}

// What a and b hold depends on the kind: count and size for calloc, alignment and size for the
// aligned calls, and for malloc and realloc the size with b left at 0. The ASSERT leaves this
// helper before seam_at is asked for a call that was not recorded.
void expect_call(int i, seam_kind kind, size_t a, size_t b = 0) {
    ASSERT_LT(i, seam_count());
    const seam_call &c = seam_at(i);
    EXPECT_EQ(c.kind, kind) << "call " << i;
    EXPECT_EQ(c.a, a) << "call " << i;
    EXPECT_EQ(c.b, b) << "call " << i;
}

// ---- zero-filled allocation ------------------------------------------------

TEST(CallocSeams, AsksForOneMemberOfTheTotal) {
    family_site s{"c", "c"};
    bound(s);
    struct {
        size_t n, m;
    } rows[] = {{3, 5}, {0, 7}, {7, 0}, {1, 1000}, {1000, 1}};
    for (auto &r : rows) {
        seam_begin();
        void *p = s.calloc(r.n, r.m);
        seam_end();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(seam_count(), 1);
        // The header is part of the request, and the total need not be a multiple of the member
        // size, hence one member: 3 x 5 asks for 15 + H bytes. With a zero factor the request is H
        // alone, and the caller still gets a pointer.
        expect_call(0, SEAM_CALLOC, 1, r.n * r.m + H);
        EXPECT_EQ(seam_at(0).result, (char *)p - H);
        __kestro_free(p);
    }
}

TEST(CallocSeams, SizesThatDoNotFitNeverReachTheCLibrary) {
    family_site s{"c_huge", "c_huge"};
    // Unchecked, SIZE_MAX / 2 + 1 times 2 would wrap to 0 and yield a tiny block. The last two
    // rows multiply without overflow, but adding H carries them past SIZE_MAX, so the sum needs a
    // check of its own.
    size_t cases[][2] = {{SIZE_MAX / 2 + 1, 2}, {SIZE_MAX, SIZE_MAX}, {65536, SIZE_MAX / 65536 + 1},
                         {1, SIZE_MAX - H + 1}, {SIZE_MAX - H + 1, 1}};
    for (auto &c : cases) {
        seam_begin();
        EXPECT_EQ(s.calloc(c[0], c[1]), nullptr);
        seam_end();
        EXPECT_EQ(seam_count(), 0) << c[0] << " x " << c[1];
    }
    // The largest that fits asks for exactly SIZE_MAX, which fails.
    seam_begin();
    EXPECT_EQ(s.calloc(1, SIZE_MAX - H), nullptr);
    seam_end();
    ASSERT_EQ(seam_count(), 1);
    expect_call(0, SEAM_CALLOC, 1, SIZE_MAX);
    // A slot is bound when a block comes, so a site that has seen nothing but failures stays
    // unbound.
    EXPECT_EQ(s.type_slot, nullptr);
}

TEST(CallocSeams, CLibraryFailureChargesNothing) {
    family_site s{"c_fail", "c_fail"};
    bound(s);
    counts before = counts_of(s.type_slot);
    kestro_set_callsite_tag(0x42);
    seam_begin();
    seam_fail_nth(SEAM_CALLOC, 1);
    EXPECT_EQ(s.calloc(4, 4), nullptr);
    seam_end();
    EXPECT_EQ(counts_of(s.type_slot), before);
    EXPECT_EQ(counts_of(s.group_slot), before);
    // A failed allocation does not use up the tag, which stays pending for the next one on this
    // thread.
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x42u);
    kestro_set_callsite_tag(0);
}

// ---- resizing ----------------------------------------------------------------

TEST(ReallocSeams, TheCLibraryResizesTheWholeBlockHeaderIncluded) {
    family_site s{"r", "r"};
    bound(s);
    char *p = (char *)s.malloc(100);
    size_t sizes[] = {200, 50, 100000, 1};
    for (size_t n : sizes) {
        seam_begin();
        char *q = (char *)s.realloc(p, n);
        seam_end();
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(seam_count(), 1) << n;
        expect_call(0, SEAM_REALLOC, n + H);
        // The C library gave out the block at its header, so that address, and not the caller's,
        // has to go back to it.
        EXPECT_EQ(seam_at(0).ptr, p - H);
        EXPECT_EQ(seam_at(0).result, q - H);
        p = q;
    }
    __kestro_free(p);
}

TEST(ReallocSeams, AForeignBlockIsPassedOnUnchanged) {
    family_site s{"r_foreign", "r_foreign"};
    // This block has no header in front, so neither the pointer nor the size may be shifted by H.
    // It stays foreign after the resize and is therefore released with free.
    void *p = malloc(10);
    seam_begin();
    void *q = s.realloc(p, 50);
    seam_end();
    ASSERT_EQ(seam_count(), 1);
    expect_call(0, SEAM_REALLOC, 50);
    EXPECT_EQ(seam_at(0).ptr, p);
    EXPECT_EQ(seam_at(0).result, q);
    EXPECT_EQ(s.type_slot, nullptr);
    free(q);
}

TEST(ReallocSeams, ASizeThatDoesNotFitNeverReachesTheCLibrary) {
    family_site s{"r_huge", "r_huge"};
    void *p = s.malloc(10);
    counts before = counts_of(s.type_slot);
    seam_begin();
    // Adding H to this size wraps to exactly 0, and a realloc to size 0 may release the block. The
    // unchanged magic below shows that the block is still live.
    EXPECT_EQ(s.realloc(p, SIZE_MAX - H + 1), nullptr);
    EXPECT_EQ(s.realloc(p, SIZE_MAX), nullptr);
    seam_end();
    EXPECT_EQ(seam_count(), 0);
    EXPECT_EQ(counts_of(s.type_slot), before);
    EXPECT_EQ(header_copy(p).magic, ALLOC_HEADER_MAGIC);
    __kestro_free(p);
}

void remove_own_stats_files() {
    glob_t g;
    // The process id in the pattern keeps the files of other processes in the same directory out
    // of the match.
    std::string mine = std::string(KESTRO_STATS_DIR "/*_") + std::to_string(getpid()) + ".kestro";
    if (glob(mine.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) unlink(g.gl_pathv[i]);
    globfree(&g);
}

// Returns the first record in pool order for the callsite, whichever thread it belongs to, or
// null. That is enough for a test that allocates on one thread. The pointer leads into the pool,
// so its counts can be read again later.
cs_info *cs_of(kestro_callsite callsite) {
    cs_info *pool;
    int n = kestro_malloc_cs_show(&pool);
    for (int i = 0; i < n; ++i)
        if (pool[i].callsite == callsite) return pool + i;
    return nullptr;
}

// A resize the C library refuses leaves the old block as it was: live,
// charged to its records and its cs_info, its bytes intact; the tag stays.
TEST(ReallocSeams, AFailedResizeLeavesTheOldBlockLiveChargedAndUsable) {
    setenv("PROCESS_FRU", "kestro-test", 1);
    setenv("PROCESS_SLOT", "failed-resize", 1);
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
    family_site s{"r_fail", "r_fail"};
    s.id = 0x10;
    // Comes after the start, so the allocation inside bound already opens the record for callsite
    // 0x10. Each round below adds to that same record, which is why counts are compared with
    // values taken at the top of the round.
    bound(s);
    const size_t alignments[] = {0, 1, 16, 4096};  // 0: a block of __kestro_malloc
    for (size_t a : alignments) {
        SCOPED_TRACE(a);
        char *p = (char *)(a ? s.memalign(a, 100) : s.malloc(100));
        ASSERT_NE(p, nullptr);
        memcpy(p, "still here", 11);
        counts before = counts_of(s.type_slot);
        cs_info *rec = cs_of(0x10);
        ASSERT_NE(rec, nullptr);
        uint32_t frees = rec->free_cnt;

        kestro_set_callsite_tag(0x66);
        seam_begin();
        // Both kinds fail because a plain block is resized by realloc, while an aligned one needs
        // a malloc for its new place. The single recorded call shows that neither falls back on
        // the other.
        seam_fail_all(SEAM_REALLOC);
        seam_fail_all(SEAM_MALLOC);
        EXPECT_EQ(s.realloc(p, 5000), nullptr);
        seam_end();
        EXPECT_EQ(seam_count(), 1) << "one attempt, nothing else";
        EXPECT_EQ(seam_at(0).kind, header_copy(p).base ? SEAM_MALLOC : SEAM_REALLOC);
        EXPECT_EQ(kestro_fetch_callsite_tag(), 0x66u);
        kestro_set_callsite_tag(0);

        EXPECT_EQ(header_copy(p).magic, ALLOC_HEADER_MAGIC);
        EXPECT_STREQ(p, "still here");
        memset(p, 'x', 100);  // still the caller's
        EXPECT_EQ(counts_of(s.type_slot), before);
        EXPECT_EQ(rec->free_cnt, frees);

        __kestro_free(p);  // released normally
        counts after = counts_of(s.type_slot);
        EXPECT_EQ(after.freed, before.freed + 1);
        EXPECT_EQ(after.requested, before.requested - 100);
        EXPECT_EQ(rec->free_cnt, frees + 1);
    }
    // A clear is refused while tracking runs, so the stop has to come first.
    kestro_malloc_cs_stop();
    ASSERT_EQ(kestro_malloc_cs_clear(&err), 0);
    remove_own_stats_files();
}

// An aligned block: the C library gets back only the block it gave out,
// after the contents have moved to a fresh one.
TEST(ReallocSeams, AnAlignedBlockMovesToAFreshBlockAndIsReleasedAtBase) {
    family_site s{"r_al", "r_al"};
    bound(s);
    for (size_t a : {(size_t)1, (size_t)2, (size_t)8, (size_t)16, page_size()}) {
        SCOPED_TRACE(a);
        char *p = (char *)s.memalign(a, 100);
        ASSERT_NE(p, nullptr);
        // Read before the resize, since the header goes with the old block. It is nonzero even for
        // alignment 1, so a block of memalign takes the moving path however small its alignment.
        uintptr_t base = header_copy(p).base;
        ASSERT_NE(base, 0u);
        seam_begin();
        seam_free_begin();
        char *q = (char *)s.realloc(p, 300);
        seam_free_end();
        seam_end();
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(seam_count(), 1);
        // The new place is a plain malloc of 300 + H and not an aligned request, so callers cannot
        // count on the old alignment after a resize.
        expect_call(0, SEAM_MALLOC, 300 + H);
        EXPECT_EQ(seam_at(0).result, q - H);
        ASSERT_EQ(seam_free_count(), 1);
        EXPECT_EQ(seam_free_at(0), (void *)base);
        __kestro_free(q);
    }
}

// ---- aligned allocation ----------------------------------------------------

TEST(AlignedSeams, MemalignAsksForSizePlusOverhead) {
    family_site s{"m", "m"};
    bound(s);
    for (const overhead_row &row : overhead_table) {
        for (size_t size : {(size_t)0, (size_t)100}) {
            SCOPED_TRACE(testing::Message() << row.alignment << " " << size);
            seam_begin();
            char *p = (char *)s.memalign(row.alignment, size);
            seam_end();
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(seam_count(), 1);
            expect_call(0, SEAM_MEMALIGN, row.alignment, size + row.overhead);
            // The overhead is the distance from the C library's block to the caller's pointer. The
            // header takes the H bytes just below p, and any slack lies in front of it.
            EXPECT_EQ((char *)seam_at(0).result + row.overhead, p);
            seam_free_begin();
            __kestro_free(p);
            seam_free_end();
            ASSERT_EQ(seam_free_count(), 1);
            EXPECT_EQ(seam_free_at(0), seam_at(0).result) << "released at the C-library block";
        }
    }
}

TEST(AlignedSeams, PosixMemalignAsksForSizePlusOverhead) {
    family_site s{"pm", "pm"};
    bound(s);
    for (const overhead_row &row : overhead_table) {
        // posix_memalign accepts powers of two that are multiples of sizeof(void *), so the
        // table's smaller alignments do not apply.
        if (row.alignment % sizeof(void *)) continue;
        SCOPED_TRACE(row.alignment);
        void *p = nullptr;
        seam_begin();
        ASSERT_EQ(s.posix_memalign(&p, row.alignment, 100), 0);
        seam_end();
        ASSERT_EQ(seam_count(), 1);
        expect_call(0, SEAM_POSIX_MEMALIGN, row.alignment, 100 + row.overhead);
        EXPECT_EQ((char *)seam_at(0).result + row.overhead, p);
        __kestro_free(p);
    }
}

TEST(AlignedSeams, PageAlignedAndPageRounded) {
    const size_t page = page_size();
    family_site s{"pg", "pg"};
    bound(s);
    seam_begin();
    void *v = s.valloc(100);
    seam_end();
    ASSERT_EQ(seam_count(), 1);
    expect_call(0, SEAM_MEMALIGN, page, 100 + page);
    EXPECT_EQ((char *)seam_at(0).result + page, v);
    __kestro_free(v);

    // A size that is already a whole number of pages still gains one: with 4096-byte pages, 4095
    // becomes 4096 but 4096 becomes 8192. The page that holds the header comes on top of the
    // rounded size.
    struct {
        size_t size, rounded;
    } rows[] = {{0, page},        {1, page},            {page - 1, page},
                {page, 2 * page}, {page + 1, 2 * page}, {2 * page, 3 * page}};
    for (auto &r : rows) {
        seam_begin();
        void *p = s.pvalloc(r.size);
        seam_end();
        ASSERT_EQ(seam_count(), 1) << r.size;
        expect_call(0, SEAM_MEMALIGN, page, r.rounded + page);
        __kestro_free(p);
    }
}

TEST(AlignedSeams, WhatDoesNotFitOrHasNoAlignmentAsksNothing) {
    const size_t page = page_size();
    family_site s{"m_huge", "m_huge"};
    void *out = (void *)0x1234;
    seam_begin();
    EXPECT_EQ(s.memalign(64, SIZE_MAX - 63), nullptr);
    // SIZE_MAX - H would fit behind a header alone, as the calloc test shows. It is refused here
    // because the aligned overhead is more than H even for alignment 1.
    EXPECT_EQ(s.memalign(1, SIZE_MAX - H), nullptr);
    EXPECT_EQ(s.memalign(0, 10), nullptr);
    EXPECT_EQ(s.posix_memalign(&out, 4096, SIZE_MAX - 4095), ENOMEM);
    EXPECT_EQ(s.posix_memalign(&out, 0, 10), EINVAL);
    EXPECT_EQ(s.valloc(SIZE_MAX - page + 1), nullptr);
    // This size is the last page boundary that size_t can hold, so rounding it up wraps to 0.
    EXPECT_EQ(s.pvalloc(SIZE_MAX - page + 1), nullptr);
    EXPECT_EQ(s.pvalloc(SIZE_MAX - 2 * page + 1), nullptr) << "rounded fits, its total not";
    seam_end();
    EXPECT_EQ(seam_count(), 0);
    EXPECT_EQ(out, (void *)0x1234);
    EXPECT_EQ(s.type_slot, nullptr);
}

TEST(AlignedSeams, CLibraryFailureChargesNothing) {
    family_site s{"m_fail", "m_fail"};
    bound(s);
    counts before = counts_of(s.type_slot);
    kestro_set_callsite_tag(0x77);
    seam_begin();
    seam_fail_all(SEAM_MEMALIGN);
    seam_fail_all(SEAM_POSIX_MEMALIGN);
    EXPECT_EQ(s.memalign(64, 10), nullptr);
    EXPECT_EQ(s.valloc(10), nullptr);
    EXPECT_EQ(s.pvalloc(10), nullptr);
    void *out = (void *)0x1234;
    EXPECT_EQ(s.posix_memalign(&out, 64, 10), ENOMEM) << "the C library's result";
    seam_end();
    EXPECT_EQ(seam_count(), 4);
    EXPECT_EQ(out, (void *)0x1234);
    EXPECT_EQ(counts_of(s.type_slot), before);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x77u);
    kestro_set_callsite_tag(0);
}

// ---- strings -----------------------------------------------------------------

TEST(StringSeams, EachAsksForItsBytesPlusTheHeader) {
    family_site s{"s", "s"};
    bound(s);
    // The byte counts include the terminating null. strndup asks for len + 1 and not for the
    // string's own length, so "abc" with 10 takes 11, while asprintf asks for what it measured:
    // "42!" and its null make 4.
    struct {
        const char *what;
        std::function<char *()> call;
        size_t bytes;
    } rows[] = {
        {"strdup", [&] { return s.strdup("hello"); }, 6},
        {"__strdup", [&] { return s.strdup2(""); }, 1},
        {"strndup", [&] { return s.strndup("abc", 10); }, 11},
        {"__strndup", [&] { return s.strndup2("abcdef", 3); }, 4},
        {"asprintf",
         [&] {
             char *o = nullptr;
             s.asprintf_entry(&o, "%d%s", 42, "!");
             return o;
         },
         4},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        seam_begin();
        char *p = r.call();
        seam_end();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(seam_count(), 1);
        expect_call(0, SEAM_MALLOC, r.bytes + H);
        __kestro_free(p);
    }
    seam_begin();
    // Here len + 1 would wrap to 0, so the length is refused before the header is even added.
    EXPECT_EQ(s.strndup("abc", SIZE_MAX), nullptr);
    EXPECT_EQ(s.asprintf(nullptr, "x"), -1);
    seam_end();
    EXPECT_EQ(seam_count(), 0);
}

TEST(StringSeams, AllocationFailureIsTheCLibrarysAnswer) {
    family_site s{"s_fail", "s_fail"};
    bound(s);
    counts before = counts_of(s.type_slot);
    seam_begin();
    seam_fail_all(SEAM_MALLOC);
    EXPECT_EQ(s.strdup("x"), nullptr);
    EXPECT_EQ(s.strndup("x", 3), nullptr);
    char *o = (char *)1;
    EXPECT_EQ(s.asprintf(&o, "%d", 1), -1);
    EXPECT_EQ(o, nullptr) << "the caller's pointer holds the failed block: null";
    seam_end();
    EXPECT_EQ(counts_of(s.type_slot), before);
}

TEST(StringSeams, TempnamCopiesTheCLibrarysNameAndReleasesIt) {
    family_site s{"t", "t"};
    bound(s);
    seam_begin();
    seam_free_begin();
    char *p = s.tempnam("/tmp", "kst");
    seam_free_end();
    seam_end();
    ASSERT_NE(p, nullptr);
    size_t n = strlen(p) + 1;
    // Other recorded calls may come earlier, so the two of interest are taken from the end: the C
    // library's name of n bytes, then the copy with its header.
    ASSERT_EQ(seam_count(SEAM_MALLOC), 2);
    EXPECT_EQ(seam_at(seam_count() - 2).a, n) << "the C library's own name";
    expect_call(seam_count() - 1, SEAM_MALLOC, n + H);
    EXPECT_TRUE(seam_freed(seam_at(seam_count() - 2).result)) << "released at once";
    EXPECT_FALSE(seam_freed((char *)p - H));
    __kestro_free(p);
}

TEST(StringSeams, TempnamWithoutANameAllocatesNothingOfItsOwn) {
    family_site s{"t_fail", "t_fail"};
    seam_begin();
    // The first malloc is the C library's own, so no name comes back and the copy is not tried.
    seam_fail_nth(SEAM_MALLOC, 1);  // the C library cannot keep its name
    char *p = s.tempnam("/tmp", "kst");
    seam_end();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(seam_count(SEAM_MALLOC), 1);
    EXPECT_EQ(s.type_slot, nullptr);
}

// ---- errno ----------------------------------------------------------------

// The library's own allocations (records, tables and their registration,
// tracking's bucket array) may fail in the C library, which sets ENOMEM.
// The caller's block came, so the call succeeds, and errno is the caller's.
// Each row runs on a thread of its own: its first allocation makes its
// tables and, with tracking running, registers it.
TEST(ErrnoSeams, AFailedInternalAllocationLeavesTheCallersErrno) {
    // In each row the refused kind serves the library's own allocations and the caller's block
    // comes from the other kind, so refusing every call of one kind cannot touch the block.
    struct {
        const char *what;
        seam_kind fail;
        bool tracking;
    } rows[] = {
        {"records (malloc) refused; block from calloc", SEAM_MALLOC, false},
        {"tables (calloc) refused; block from malloc", SEAM_CALLOC, false},
        {"tables and bucket array (calloc) refused; block from malloc", SEAM_CALLOC, true},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        void *p = nullptr;
        int after = 0, refusals = 0;
        // A failed ASSERT in here ends the lambda and not the test. p then stays null, and the
        // check after the join stops the test.
        std::thread([&] {
            const char *err = nullptr;
            if (row.tracking) ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
            family_site s{row.what, row.what};
            seam_begin();
            seam_fail_all(row.fail);
            errno = EXDEV;
            p = row.fail == SEAM_MALLOC ? s.calloc(1, 16) : s.malloc(16);
            after = errno;
            for (int i = 0; i < seam_count(); ++i) refusals += seam_at(i).failed;
            seam_end();
            if (row.tracking) {
                EXPECT_EQ(header_copy(p).cs_rec, nullptr) << "the thread has no bucket array";
                kestro_malloc_cs_stop();
                EXPECT_EQ(kestro_malloc_cs_clear(&err), 0);
            }
        }).join();
        ASSERT_NE(p, nullptr);
        EXPECT_GT(refusals, 0) << "the row reached a refused allocation";
        EXPECT_EQ(after, EXDEV) << strerror(after);
        __kestro_free(p);
    }
}

}  // namespace
