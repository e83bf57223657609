// errno as the C library leaves it, per entry point: a call that succeeds
// leaves errno as it found it, the process's first allocation included (the
// KSM probe's stat fails where the service is not installed); a size that
// cannot fit with its header or overhead is refused with ENOMEM, alignment
// 0 with EINVAL, and posix_memalign answers through its result alone. Each
// row runs in a process of its own, so its first call is the process's
// first allocation.
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "entry_family_fixture.h"

namespace {

constexpr int caller_errno = EXDEV;  // nothing the library does would set it
constexpr int kept = -1;             // a refusal that leaves errno alone

struct refusal {
    const char *what;
    std::function<bool(family_site &, void *live)> refused;  // true when refused as it should be
    int want;                                                // errno afterwards, or kept
};

struct entry_row {
    const char *name;
    std::function<void *(family_site &)> succeed;
    std::vector<refusal> refusals;
};

void *vasprintf_call(family_site &s) {
    char *out = nullptr;
    return s.asprintf(&out, "%d", 42) == 2 ? out : nullptr;
}

const size_t wraps = SIZE_MAX - H + 1;  // the first size that cannot fit with the header

const std::vector<entry_row> &rows() {
    static const std::vector<entry_row> r = {
        {"malloc",
         [](family_site &s) { return s.malloc(100); },
         {{"size + header wraps", [](family_site &s, void *) { return !s.malloc(wraps); }, ENOMEM},
          {"SIZE_MAX", [](family_site &s, void *) { return !s.malloc(SIZE_MAX); }, ENOMEM}}},
        {"calloc",
         [](family_site &s) { return s.calloc(3, 5); },
         {{"product wraps", [](family_site &s, void *) { return !s.calloc(SIZE_MAX / 2 + 1, 2); },
           ENOMEM},
          {"product + header wraps", [](family_site &s, void *) { return !s.calloc(1, wraps); },
           ENOMEM}}},
        {"realloc",
         [](family_site &s) { return s.realloc(s.realloc(nullptr, 10), 100); },
         {{"no block, size + header wraps",
           [](family_site &s, void *) { return !s.realloc(nullptr, wraps); }, ENOMEM},
          {"live block, size + header wraps",
           [](family_site &s, void *live) {
               return !s.realloc(live, wraps) && header_copy(live).magic == ALLOC_HEADER_MAGIC;
           },
           ENOMEM}}},
        {"memalign",
         [](family_site &s) { return s.memalign(64, 100); },
         {{"size + overhead wraps", [](family_site &s, void *) { return !s.memalign(64, SIZE_MAX); },
           ENOMEM},
          {"alignment 0", [](family_site &s, void *) { return !s.memalign(0, 8); }, EINVAL}}},
        {"posix_memalign",
         [](family_site &s) {
             void *p = nullptr;
             return s.posix_memalign(&p, 64, 100) == 0 ? p : nullptr;
         },
         {{"size + overhead wraps",
           [](family_site &s, void *) {
               void *p = &p;
               return s.posix_memalign(&p, 64, SIZE_MAX) == ENOMEM && p == &p;
           },
           kept},
          {"alignment 0",
           [](family_site &s, void *) {
               void *p = &p;
               return s.posix_memalign(&p, 0, 8) == EINVAL && p == &p;
           },
           kept}}},
        {"valloc",
         [](family_site &s) { return s.valloc(100); },
         {{"size + page wraps", [](family_site &s, void *) { return !s.valloc(SIZE_MAX); }, ENOMEM}}},
        {"pvalloc",
         [](family_site &s) { return s.pvalloc(100); },
         {{"rounded size wraps", [](family_site &s, void *) { return !s.pvalloc(SIZE_MAX); }, ENOMEM},
          {"rounded size + page wraps",
           [](family_site &s, void *) { return !s.pvalloc(SIZE_MAX - page_size()); }, ENOMEM}}},
        {"strdup", [](family_site &s) -> void * { return s.strdup("errno"); }, {}},
        {"strdup_alias", [](family_site &s) -> void * { return s.strdup2("errno"); }, {}},
        {"strndup",
         [](family_site &s) -> void * { return s.strndup("errno", 3); },
         {{"no room for the NUL", [](family_site &s, void *) { return !s.strndup("x", SIZE_MAX); },
           ENOMEM}}},
        {"strndup_alias",
         [](family_site &s) -> void * { return s.strndup2("errno", 3); },
         {{"no room for the NUL", [](family_site &s, void *) { return !s.strndup2("x", SIZE_MAX); },
           ENOMEM}}},
        {"vasprintf", vasprintf_call, {}},
        {"asprintf",
         [](family_site &s) -> void * {
             char *out = nullptr;
             return s.asprintf_entry(&out, "%d%s", 7, "x") == 2 ? out : nullptr;
         },
         {}},
        {"tempnam", [](family_site &s) -> void * { return s.tempnam("/tmp", "kerr"); }, {}},
    };
    return r;
}

class Errno : public ::testing::TestWithParam<size_t> {};

TEST_P(Errno, SuccessKeepsItAndRefusalsSetWhatTheCLibraryWould) {
    const entry_row &row = rows()[GetParam()];
    family_site s{"errno", "errno"};
    errno = caller_errno;
    void *live = row.succeed(s);
    int after = errno;
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(after, caller_errno) << "after the first allocation: " << strerror(after);
    errno = caller_errno;
    void *again = row.succeed(s);  // records bound: the path every later call takes
    after = errno;
    EXPECT_EQ(after, caller_errno) << "after the second: " << strerror(after);
    __kestro_free(again);

    for (const refusal &r : row.refusals) {
        SCOPED_TRACE(r.what);
        errno = caller_errno;
        EXPECT_TRUE(r.refused(s, live));
        after = errno;
        int want = r.want == kept ? caller_errno : r.want;
        EXPECT_EQ(after, want) << strerror(after);
    }
    errno = caller_errno;
    __kestro_free(live);
    after = errno;
    EXPECT_EQ(after, caller_errno) << "after the release: " << strerror(after);
    EXPECT_EQ(counts_of(s.type_slot).allocated, 0u) << "every refusal charged nothing";
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Errno, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             return std::string(rows()[i.param].name);
                         });

// "%m" reads errno in the measuring pass and again in the printing pass,
// with the block's allocation between them; here that allocation is the
// process's first, whose KSM probe fails. The text must be the one measured
// (under ASan a longer second text is a heap overflow).
TEST(ErrnoText, PercentMTextIsTheCallersInBothPasses) {
    for (bool entry : {false, true}) {
        SCOPED_TRACE(entry ? "asprintf" : "vasprintf");
        family_site s{"errno_m", "errno_m"};
        errno = 0;
        const std::string want = std::string("[") + strerror(0) + "] 5";
        char *out = nullptr;
        errno = 0;
        int n = entry ? s.asprintf_entry(&out, "[%m] %d%s", 5, "") : s.asprintf(&out, "[%m] %d", 5);
        int after = errno;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), want);
        EXPECT_EQ(n, (int)want.size());
        EXPECT_EQ(header_copy(out).size, want.size() + 1);
        EXPECT_EQ(after, 0);
        __kestro_free(out);
    }
}

}  // namespace
