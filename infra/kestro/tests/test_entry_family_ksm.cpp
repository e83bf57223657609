// Merge advice for the entry-point family: the whole pages from the header
// to the end of the caller's bytes, withdrawn over the same range when the
// block is released.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace
