// Merge advice for the entry-point family: the whole pages from the header
// to the end of the caller's bytes, never the slack in front of an aligned
// block's header, withdrawn over the same range when the block is released.
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "entry_family_fixture.h"
#include "seam_ksm.h"

namespace {

const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);

struct range {
    uintptr_t start, len;
    int advice;
    bool operator==(const range &) const = default;
};
std::ostream &operator<<(std::ostream &o, const range &r) {
    return o << "{" << (void *)r.start << " +" << r.len << " advice " << r.advice << "}";
}

// The whole pages between the header of p and the end of its n bytes, as
// one advice call, or none.
std::vector<range> whole_pages(const void *p, size_t n, size_t total, int advice) {
    uintptr_t start = ((uintptr_t)p - H + page - 1) / page * page;
    uintptr_t end = ((uintptr_t)p + n) / page * page;
    if (total < page || start >= end) return {};
    return {{start, end - start, advice}};
}

template <class F> std::vector<range> advised(F f) {
    seam_advice_begin();
    f();
    seam_advice_end();
    std::vector<range> out;
    for (int i = 0; i < seam_advice_count(); ++i)
        out.push_back({seam_advice_at(i).start, seam_advice_at(i).len, seam_advice_at(i).advice});
    return out;
}

class FamilyKsm : public ::testing::Test {
  protected:
    void SetUp() override { seam_ksm_file(KSM_REGULAR); }
};

TEST_F(FamilyKsm, VallocOfTwoPagesAdvisesExactlyThoseTwo) {
    family_site s{"v", "v"};
    void *p = nullptr;
    auto a = advised([&] { p = s.valloc(2 * page); });
    ASSERT_NE(p, nullptr);
    ASSERT_EQ((uintptr_t)p % page, 0u);
    EXPECT_EQ(a, (std::vector<range>{{(uintptr_t)p, 2 * page, MADV_MERGEABLE}}));
    auto r = advised([&] { __kestro_free(p); });
    EXPECT_EQ(r, (std::vector<range>{{(uintptr_t)p, 2 * page, MADV_UNMERGEABLE}}));
}

TEST_F(FamilyKsm, AlignedBlocksNeverAdviseTheSlack) {
    family_site s{"al", "al"};
    struct {
        size_t alignment, size;
    } rows[] = {{1, 3 * page},        {8, 3 * page + 5},    {16, 2 * page},
                {64, 5 * page},       {page, 3 * page},     {page, page - H},
                {2 * page, 4 * page}, {8 * page, page + 1}, {32, page - 40}};
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.alignment << " " << r.size);
        char *p = nullptr;
        auto a = advised([&] { p = (char *)s.memalign(r.alignment, r.size); });
        ASSERT_NE(p, nullptr);
        uintptr_t base = header_copy(p).base;
        size_t overhead = base ? (uintptr_t)p - base : H;
        EXPECT_EQ(a, whole_pages(p, r.size, r.size + overhead, MADV_MERGEABLE));
        for (const range &x : a) EXPECT_GE(x.start, (uintptr_t)p - H) << "not the slack";
        auto f = advised([&] { __kestro_free(p); });
        EXPECT_EQ(f, whole_pages(p, r.size, r.size + overhead, MADV_UNMERGEABLE));
    }
}

TEST_F(FamilyKsm, PosixMemalignAndPvallocAdviseLikeMemalign) {
    family_site s{"pm", "pm"};
    void *p = nullptr;
    auto a = advised([&] { ASSERT_EQ(s.posix_memalign(&p, page, 3 * page), 0); });
    EXPECT_EQ(a, (std::vector<range>{{(uintptr_t)p, 3 * page, MADV_MERGEABLE}}));
    __kestro_free(p);
    a = advised([&] { p = s.pvalloc(page + 1); });  // two pages
    EXPECT_EQ(a, (std::vector<range>{{(uintptr_t)p, 2 * page, MADV_MERGEABLE}}));
    __kestro_free(p);
}

TEST_F(FamilyKsm, CallocAdvisesItsWholeBlock) {
    family_site s{"c", "c"};
    char *p = nullptr;
    auto a = advised([&] { p = (char *)s.calloc(5, page); });
    EXPECT_EQ(a, whole_pages(p, 5 * page, 5 * page + H, MADV_MERGEABLE));
    EXPECT_FALSE(a.empty());
    auto f = advised([&] { __kestro_free(p); });
    EXPECT_EQ(f, whole_pages(p, 5 * page, 5 * page + H, MADV_UNMERGEABLE));
}

// A resize by the C library advises the new block only: the C library
// carried the old one's pages along or released them itself.
TEST_F(FamilyKsm, AResizeAdvisesTheNewBlock) {
    family_site s{"r", "r"};
    char *p = (char *)s.malloc(3 * page);
    char *q = nullptr;
    auto a = advised([&] { q = (char *)s.realloc(p, 6 * page); });
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(a, whole_pages(q, 6 * page, 6 * page + H, MADV_MERGEABLE));
    auto z = advised([&] { EXPECT_EQ(s.realloc(q, 0), nullptr); });
    EXPECT_EQ(z, whole_pages(q, 6 * page, 6 * page + H, MADV_UNMERGEABLE)) << "a release";
}

// An aligned block moves: its old range is withdrawn before the C library
// gets it back, and the fresh block is advised.
TEST_F(FamilyKsm, AnAlignedResizeWithdrawsTheOldRange) {
    family_site s{"ra", "ra"};
    char *p = (char *)s.memalign(page, 3 * page);
    char *q = nullptr;
    auto a = advised([&] { q = (char *)s.realloc(p, 4 * page); });
    ASSERT_NE(q, nullptr);
    std::vector<range> want = whole_pages(p, 3 * page, 4 * page, MADV_UNMERGEABLE);
    for (const range &x : whole_pages(q, 4 * page, 4 * page + H, MADV_MERGEABLE)) want.push_back(x);
    EXPECT_EQ(a, want);
    __kestro_free(q);
}

// The probe's stat fails where the service is missing, and a kernel without
// KSM refuses the advice: neither is the caller's error, and errno stays.
TEST(FamilyKsmErrno, AFailedProbeOrRefusedAdviceLeavesTheCallersErrno) {
    seam_ksm_file(KSM_ABSENT);
    family_site probe{"ke_probe", "ke_probe"};
    errno = EXDEV;
    void *first = probe.malloc(16);  // the process's first allocation probes
    int after = errno;
    ASSERT_EQ(seam_ksm_probes(), 1);
    EXPECT_EQ(after, EXDEV) << strerror(after);
    __kestro_free(first);
}

TEST_F(FamilyKsm, AdviceTheKernelRefusesLeavesTheCallersErrno) {
    family_site s{"ke_adv", "ke_adv"};
    struct {
        const char *what;
        std::function<void *()> alloc;
    } rows[] = {
        {"malloc", [&] { return s.malloc(3 * page); }},
        {"calloc", [&] { return s.calloc(3, page); }},
        {"memalign", [&] { return s.memalign(page, 3 * page); }},
        {"realloc", [&] { return s.realloc(s.malloc(8), 3 * page); }},
    };
    seam_advice_fail(EINVAL);
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        void *p = nullptr;
        int after_alloc = 0, after_free = 0;
        auto a = advised([&] {
            errno = EXDEV;
            p = row.alloc();
            after_alloc = errno;
            errno = EXDEV;
            __kestro_free(p);
            after_free = errno;
        });
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(a.size(), 2u) << "advised and withdrawn, both refused";
        EXPECT_EQ(after_alloc, EXDEV) << strerror(after_alloc);
        EXPECT_EQ(after_free, EXDEV) << strerror(after_free);
    }
    seam_advice_fail(0);
}

}  // namespace
