// Zero-filled and resizing allocation through the library, as instrumented
// code sees it: the blocks, their headers and what their records are charged.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "entry_family_fixture.h"

namespace {

// The alloc, freed and zero counts only grow, while allocated and requested are live amounts that
// a release takes back; hence their signed deltas.
counts plus(counts c, uint64_t alloc, uint64_t freed, int64_t allocated, int64_t requested,
            uint64_t zero) {
    return {c.alloc + alloc, c.freed + freed, c.allocated + allocated, c.requested + requested,
            c.zero + zero};
}

bool all_zero(const void *p, size_t n) {
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Byte i is seed + i * 7 modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, the values repeat
// only after 256 bytes, and contents moved by a few bytes do not pass for the original.
void fill(void *p, size_t n, unsigned seed) {
    unsigned char *b = (unsigned char *)p;
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(seed + i * 7);
}

// Each byte depends on its index alone, so a prefix can be checked without knowing how much was
// filled.
bool holds(const void *p, size_t n, unsigned seed) {
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i] != (unsigned char)(seed + i * 7)) return false;
    return true;
}

TEST(Calloc, ZeroMembersOrZeroSizeIsAZeroSizeBlock) {
    family_site s{"calloc0", "calloc0"};
    void *blocks[3];
    size_t args[3][2] = {{0, 5}, {5, 0}, {0, 0}};
    for (int i = 0; i < 3; ++i) {
        blocks[i] = s.calloc(args[i][0], args[i][1]);
        ASSERT_NE(blocks[i], nullptr) << i;
        alloc_header h = header_copy(blocks[i]);
        EXPECT_EQ(h.magic, ALLOC_HEADER_MAGIC);
        EXPECT_EQ(h.size, 0u);
        EXPECT_EQ(h.base, 0u);
        EXPECT_EQ(h.type_rec, s.type_slot);
        EXPECT_EQ(h.group_rec, s.group_slot);
    }
    // Zero-size blocks are real blocks with addresses of their own, not one shared marker.
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_NE(blocks[1], blocks[2]);
    // Each block is charged its header, H bytes, though nothing was requested. The zero count
    // stays at 3 after the releases below.
    EXPECT_EQ(counts_of(s.type_slot), (counts{3, 0, 3 * H, 0, 3}));
    EXPECT_EQ(counts_of(s.group_slot), (counts{3, 0, 3 * H, 0, 3}));
    for (void *p : blocks) __kestro_free(p);
    EXPECT_EQ(counts_of(s.type_slot), (counts{3, 3, 0, 0, 3}));
}

TEST(Calloc, ThreeMembersOfFiveAreFifteenZeroBytes) {
    family_site s{"calloc15", "calloc15"};
    // Dirty the C library's free blocks of that size first, so the zeros
    // are calloc's and not fresh pages'.
    for (int i = 0; i < 8; ++i) {
        void *d = s.malloc(15);
        memset(d, 0xa5, 15);
        __kestro_free(d);
    }
    // The loop has bound the slots, so there are records to read. One baseline serves both the
    // type and the group, since this site charges them alike.
    counts before = counts_of(s.type_slot);
    char *p = (char *)s.calloc(3, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 15));
    EXPECT_EQ(header_copy(p).size, 15u);
    EXPECT_EQ(counts_of(s.type_slot), plus(before, 1, 0, 15 + H, 15, 0));
    EXPECT_EQ(counts_of(s.group_slot), plus(before, 1, 0, 15 + H, 15, 0));
    memset(p, 1, 15);
    __kestro_free(p);
    EXPECT_EQ(counts_of(s.type_slot), plus(before, 1, 1, 0, 0, 0));
}

TEST(Calloc, ProductOrTotalThatDoesNotFitIsNull) {
    family_site s{"calloc_huge", "calloc_huge"};
    // Each case would look small if the arithmetic wrapped: SIZE_MAX * SIZE_MAX wraps to 1, and
    // SIZE_MAX - H + 1 plus the header wraps to 0.
    size_t cases[][2] = {
        {SIZE_MAX / 2 + 1, 2},  // the product wraps to 0
        {2, SIZE_MAX / 2 + 1},
        {SIZE_MAX, SIZE_MAX},
        {1, SIZE_MAX - H + 1},  // the product fits, the total does not
        {SIZE_MAX - H + 1, 1},
    };
    for (auto &c : cases) {
        kestro_set_callsite_tag(0x99);
        EXPECT_EQ(s.calloc(c[0], c[1]), nullptr) << c[0] << " x " << c[1];
        EXPECT_EQ(kestro_fetch_callsite_tag(), 0x99u) << "the tag stays set";
        EXPECT_EQ(s.type_slot, nullptr) << "no record for a block that does not exist";
        EXPECT_EQ(s.group_slot, nullptr);
    }
    // The failed calls left the tag set, so it is reset here to keep later tests on this thread
    // from inheriting it.
    kestro_set_callsite_tag(0);
}

TEST(Realloc, NullPointerIsAMalloc) {
    family_site s{"re_null", "re_null"};
    // With a null pointer, size 0 yields a block that must be released; with a live block, the
    // same size releases it and returns null.
    void *z = s.realloc(nullptr, 0);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(counts_of(s.type_slot), (counts{1, 0, H, 0, 1})) << "zero_size_count rises";
    void *p = s.realloc(nullptr, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_copy(p).size, 10u);
    EXPECT_EQ(counts_of(s.type_slot), (counts{2, 0, 10 + 2 * H, 10, 1}));
    __kestro_free(z);
    __kestro_free(p);
    EXPECT_EQ(counts_of(s.type_slot), (counts{2, 2, 0, 0, 1}));
}

TEST(Realloc, SizeZeroReleasesTheBlockAndChargesNoRecordOfTheCall) {
    // Two sites keep the sides apart: a owns the block, and b makes the call and must stay without
    // records.
    family_site a{"re0_old", "re0_old"}, b{"re0_new", "re0_new"};
    void *p = a.malloc(100);
    EXPECT_EQ(b.realloc(p, 0), nullptr);
    EXPECT_EQ(counts_of(a.type_slot), (counts{1, 1, 0, 0, 0}));
    EXPECT_EQ(counts_of(a.group_slot), (counts{1, 1, 0, 0, 0}));
    EXPECT_EQ(b.type_slot, nullptr);
    EXPECT_EQ(b.group_slot, nullptr);
    // A foreign block goes the same way: to the C library's free.
    EXPECT_EQ(b.realloc(malloc(10), 0), nullptr);
    EXPECT_EQ(b.type_slot, nullptr);
}

TEST(Realloc, ForeignBlockIsTheCLibrarysBusiness) {
    family_site s{"re_foreign", "re_foreign"};
    char *p = (char *)malloc(10);
    memcpy(p, "foreign!!", 10);
    // Growing from 10 to 5000 bytes gives the C library reason to move the block, and the text
    // must survive that.
    char *q = (char *)s.realloc(p, 5000);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "foreign!!");
    EXPECT_EQ(s.type_slot, nullptr) << "nothing charged";
    EXPECT_EQ(s.group_slot, nullptr);
    // The first resize did not put a header on the block, so it is handled as foreign again.
    q = (char *)s.realloc(q, 20);  // still foreign
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "foreign!!");
    EXPECT_EQ(s.type_slot, nullptr);
    free(q);  // the C library's own free takes it: there is no header
}

// The example of the resizing Part: A/B's 100 bytes become C/D's 200.
TEST(Realloc, ResizeMovesTheChargeToThisCallsRecords) {
    family_site ab{"A", "B"}, cd{"C", "D"};
    // Leaves both records at one allocation and one release with nothing live, so the resize must
    // add to existing totals instead of starting new ones.
    __kestro_free(cd.malloc(1));  // bind C and D
    counts c0 = counts_of(cd.type_slot), d0 = counts_of(cd.group_slot);
    char *p = (char *)ab.malloc(100);
    fill(p, 100, 3);
    char *q = (char *)cd.realloc(p, 200);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, 100, 3));
    fill(q + 100, 100, 9);  // the new bytes are usable
    alloc_header h = header_copy(q);
    EXPECT_EQ(h.magic, ALLOC_HEADER_MAGIC);
    EXPECT_EQ(h.size, 200u);
    EXPECT_EQ(h.base, 0u);
    EXPECT_EQ(h.type_rec, cd.type_slot);
    EXPECT_EQ(h.group_rec, cd.group_slot);
    EXPECT_EQ(h.cs_rec, nullptr);
    EXPECT_EQ(h.bt_rec, nullptr);
    EXPECT_EQ(counts_of(ab.type_slot), (counts{1, 1, 0, 0, 0}));
    EXPECT_EQ(counts_of(ab.group_slot), (counts{1, 1, 0, 0, 0}));
    // A resize counts as a release on the old records and an allocation on the new ones: C goes
    // from one allocation to two, with 200 + H bytes live.
    EXPECT_EQ(counts_of(cd.type_slot), plus(c0, 1, 0, 200 + H, 200, 0));
    EXPECT_EQ(counts_of(cd.group_slot), plus(d0, 1, 0, 200 + H, 200, 0));
    __kestro_free(q);
    EXPECT_EQ(counts_of(cd.type_slot), plus(c0, 1, 1, 0, 0, 0));
}

TEST(Realloc, GrowAndShrinkKeepTheContents) {
    family_site s{"re_sizes", "re_sizes"};
    // Starting from 16 bytes, the chain mixes small steps with large jumps both ways, so that
    // blocks may stay in place or move.
    size_t sizes[] = {1, 7, 64, 4000, 100000, 33, 1, 300000, 2};
    size_t cur = 16;
    char *p = (char *)s.malloc(cur);
    fill(p, cur, 1);
    for (size_t n : sizes) {
        char *q = (char *)s.realloc(p, n);
        ASSERT_NE(q, nullptr) << n;
        // Only the smaller of the two sizes is kept: 16 -> 1 checks one byte, and so does 1 -> 7.
        EXPECT_TRUE(holds(q, cur < n ? cur : n, 1)) << cur << " -> " << n;
        EXPECT_EQ(header_copy(q).size, n);
        // Bytes past the old size have no defined value, so the whole block is filled again before
        // the next round checks it.
        fill(q, n, 1);
        // One block is live at a time, so the total is exactly its charge; an old size not given
        // back would show here.
        EXPECT_EQ(counts_of(s.type_slot).allocated, n + H);
        EXPECT_EQ(counts_of(s.type_slot).requested, n);
        p = q;
        cur = n;
    }
    __kestro_free(p);
    counts c = counts_of(s.type_slot);
    EXPECT_EQ(c.alloc, c.freed);
    EXPECT_EQ(c.allocated, 0u);
    EXPECT_EQ(c.requested, 0u);
}

TEST(Realloc, SizeThatDoesNotFitLeavesTheBlockAlone) {
    family_site s{"re_huge", "re_huge"};
    char *p = (char *)s.malloc(10);
    memcpy(p, "123456789", 10);
    counts before = counts_of(s.type_slot);
    kestro_set_callsite_tag(0x55);
    // Adding the header wraps this size to 0 and the next one to H - 1, which must not be taken
    // for small requests.
    EXPECT_EQ(s.realloc(p, SIZE_MAX - H + 1), nullptr);
    EXPECT_EQ(s.realloc(p, SIZE_MAX), nullptr);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x55u);
    kestro_set_callsite_tag(0);
    EXPECT_EQ(header_copy(p).magic, ALLOC_HEADER_MAGIC);
    EXPECT_STREQ(p, "123456789");
    EXPECT_EQ(counts_of(s.type_slot), before);
    __kestro_free(p);
    // The release takes back the 10 + H bytes charged at the start, which shows that the failed
    // calls did not alter the size in the header.
    EXPECT_EQ(counts_of(s.type_slot), plus(before, 0, 1, -(int64_t)(10 + H), -10, 0));
}

// Aligned blocks (base set) move to a fresh block behind a fresh header;
// alignment 32 on 32-bit targets (64 on 64-bit ones) has base 0 and is
// resized like any other block.
TEST(Realloc, AlignedBlocksAtEveryAlignmentKeepTheirContents) {
    const size_t page = page_size();
    size_t alignments[] = {1, 2, 3, 4, 8, 16, 24, 32, 64, 128, 256, page};
    size_t sizes[][2] = {{100, 300}, {300, 100}, {1, 5000}, {5000, 1}, {64, 64}};
    for (size_t a : alignments) {
        // The sanitizers' allocators refuse 3 and 24, so there would be no block to resize.
        if (sanitizer_allocator && !power_of_two(a)) continue;
        for (auto &sz : sizes) {
            SCOPED_TRACE(testing::Message() << "alignment " << a << ", " << sz[0] << " -> " << sz[1]);
            // New sites in each round have empty slots, so the counts below are absolute and need
            // no baseline.
            family_site old_site{"al_old", "al_old"}, new_site{"al_new", "al_new"};
            char *p = (char *)old_site.memalign(a, sz[0]);
            ASSERT_NE(p, nullptr);
            // Base is 0 when the header begins the C-library block, which means an overhead of H.
            // Otherwise the distance from base to the block is the overhead, for example 256 bytes
            // at alignment 256.
            size_t overhead = header_copy(p).base ? (uintptr_t)p - header_copy(p).base : H;
            fill(p, sz[0], (unsigned)a);
            EXPECT_EQ(counts_of(old_site.type_slot), (counts{1, 0, sz[0] + overhead, sz[0], 0}));

            char *q = (char *)new_site.realloc(p, sz[1]);
            ASSERT_NE(q, nullptr);
            size_t kept = sz[0] < sz[1] ? sz[0] : sz[1];
            EXPECT_TRUE(holds(q, kept, (unsigned)a));
            fill(q, sz[1], 77);
            alloc_header h = header_copy(q);
            EXPECT_EQ(h.magic, ALLOC_HEADER_MAGIC);
            EXPECT_EQ(h.base, 0u) << "a fresh header at the start of its block";
            EXPECT_EQ(h.size, sz[1]);
            // The alignment asked of memalign does not outlive a resize; the new block has just
            // the ordinary one.
            EXPECT_EQ((uintptr_t)q % alignof(max_align_t), 0u) << "the C library's alignment";
            // The old records give back exactly what they were charged.
            EXPECT_EQ(counts_of(old_site.type_slot), (counts{1, 1, 0, 0, 0}));
            EXPECT_EQ(counts_of(old_site.group_slot), (counts{1, 1, 0, 0, 0}));
            // The new charge uses H whatever overhead the old block had, so the two sides of a
            // resize can differ by more than the change in size.
            EXPECT_EQ(counts_of(new_site.type_slot), (counts{1, 0, sz[1] + H, sz[1], 0}));
            __kestro_free(q);
            EXPECT_EQ(counts_of(new_site.type_slot), (counts{1, 1, 0, 0, 0}));
        }
    }
}

TEST(Realloc, ResizingABlockOfAnotherThread) {
    family_site s{"re_thread", "re_thread"};
    char *p = nullptr;
    std::thread([&] {
        p = (char *)s.malloc(40);
        // The block is filled before the join, so this thread can read p and its contents without
        // a lock.
        fill(p, 40, 5);
    }).join();
    family_site mine{"re_mine", "re_mine"};
    char *q = (char *)mine.realloc(p, 80);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, 40, 5));
    // The charge goes back to the records named in the block's header, whichever thread resizes
    // it; the release below runs on yet another thread.
    EXPECT_EQ(counts_of(s.type_slot), (counts{1, 1, 0, 0, 0}));
    EXPECT_EQ(counts_of(mine.type_slot), (counts{1, 0, 80 + H, 80, 0}));
    std::thread([&] { __kestro_free(q); }).join();
    EXPECT_EQ(counts_of(mine.type_slot), (counts{1, 1, 0, 0, 0}));
}

}  // namespace
