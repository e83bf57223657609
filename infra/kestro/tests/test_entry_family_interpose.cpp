// Calls between the library's exported entry points go through the exported
// names: this executable defines six of them, counts the calls the library
// makes to them, and forwards to the library's own definitions. The entry
// points that run the allocation path themselves never call them.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <string.h>

#include <functional>
#include <string>

#include "entry_family_fixture.h"

namespace {
// The first six members stand in the order in which the table of string wrappers lists its counts.
// The last two have initializers, so an entry there can give six numbers and leave them at 0.
struct host_calls {
    int malloc, free, memalign, strdup, strndup, vasprintf;
    size_t memalign_alignment = 0, memalign_size = 0;
} host;

// An errno the host's __kestro_malloc leaves after success, or 0.
int host_malloc_errno;

// RTLD_NEXT makes dlsym look past this executable to the next object that defines the name. A
// plain lookup could find the definitions below again, and they would call themselves without end.
template <class F> F next(const char *name) { return (F)dlsym(RTLD_NEXT, name); }
}  // namespace

extern "C" {

// Counts first, then forwards the arguments that KESTRO_LEAD_ARGS declares. The lookup runs on the
// first call and is kept. The errno override comes after the real call, so it replaces whatever
// that call left.
void *__kestro_malloc(KESTRO_LEAD_ARGS, size_t size) {
    ++host.malloc;
    static auto real = next<void *(*)(KESTRO_LEAD_ARGS, size_t)>("__kestro_malloc");
    void *p = real(callsite, type_slot, type_name, group_slot, group_name, size);
    if (host_malloc_errno) errno = host_malloc_errno;
    return p;
}

// The tests' own calls land here too, so they release blocks outside during() when the library's
// calls are being counted.
void __kestro_free(void *ptr) {
    ++host.free;
    static auto real = next<void (*)(void *)>("__kestro_free");
    real(ptr);
}

void *__kestro_memalign(KESTRO_LEAD_ARGS, size_t alignment, size_t size) {
    ++host.memalign;
    // Keeps the arguments of the latest call, so that the page test can see what valloc and
    // pvalloc pass on.
    host.memalign_alignment = alignment;
    host.memalign_size = size;
    static auto real = next<void *(*)(KESTRO_LEAD_ARGS, size_t, size_t)>("__kestro_memalign");
    return real(callsite, type_slot, type_name, group_slot, group_name, alignment, size);
}

char *__kestro_strdup(KESTRO_LEAD_ARGS, const char *src) {
    ++host.strdup;
    static auto real = next<char *(*)(KESTRO_LEAD_ARGS, const char *)>("__kestro_strdup");
    return real(callsite, type_slot, type_name, group_slot, group_name, src);
}

char *__kestro_strndup(KESTRO_LEAD_ARGS, const char *src, size_t len) {
    ++host.strndup;
    static auto real = next<char *(*)(KESTRO_LEAD_ARGS, const char *, size_t)>("__kestro_strndup");
    return real(callsite, type_slot, type_name, group_slot, group_name, src, len);
}

int __kestro_vasprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, va_list ap) {
    ++host.vasprintf;
    static auto real =
        next<int (*)(KESTRO_LEAD_ARGS, char **, const char *, va_list)>("__kestro_vasprintf");
    return real(callsite, type_slot, type_name, group_slot, group_name, strp, fmt, ap);
}
}

namespace {

// Calls the library makes to the host's definitions while f runs.
template <class F> host_calls during(F f) {
    // Clearing first discards calls made between measurements, such as the tests' own releases.
    // The copy is taken before the second reset, which would otherwise wipe the result.
    host = {};
    f();
    host_calls seen = host;
    host = {};
    return seen;
}

TEST(EntryFamilyInterposition, ResizingReachesMallocAndFreeOnlyInItsDegenerateCases) {
    family_site s{"ip_re", "ip_re"};
    void *p = nullptr;
    host_calls c = during([&] { p = s.realloc(nullptr, 10); });
    EXPECT_EQ(c.malloc, 1) << "no block: __kestro_malloc";
    ASSERT_NE(p, nullptr);

    c = during([&] { p = s.realloc(p, 100); });
    EXPECT_EQ(c.malloc, 0);
    EXPECT_EQ(c.free, 0);
    ASSERT_NE(p, nullptr);

    void *a = s.memalign(64, 10);
    // A new block is made and the old one released, yet both happen inside the library, so neither
    // exported name is called.
    c = during([&] { a = s.realloc(a, 20); });  // moves to a fresh block
    EXPECT_EQ(c.malloc, 0);
    EXPECT_EQ(c.free, 0);

    c = during([&] { EXPECT_EQ(s.realloc(p, 0), nullptr); });
    EXPECT_EQ(c.free, 1) << "size 0: __kestro_free";
    EXPECT_EQ(c.malloc, 0);
    __kestro_free(a);
    EXPECT_EQ(counts_of(s.type_slot).allocated, 0u);
}

TEST(EntryFamilyInterposition, ZeroFilledAndAlignedRunThePathThemselves) {
    family_site s{"ip_own", "ip_own"};
    void *b[3] = {};
    host_calls c = during([&] {
        b[0] = s.calloc(2, 8);
        b[1] = s.memalign(128, 8);
        // Had posix_memalign gone through __kestro_memalign, the count below would be 2.
        EXPECT_EQ(s.posix_memalign(&b[2], 128, 8), 0);
    });
    EXPECT_EQ(c.malloc, 0);
    EXPECT_EQ(c.memalign, 1) << "this test's own call, and no other";
    for (void *p : b) {
        ASSERT_NE(p, nullptr);
        __kestro_free(p);
    }
}

TEST(EntryFamilyInterposition, PageAllocationGoesThroughMemalign) {
    const size_t page = page_size();
    family_site s{"ip_page", "ip_page"};
    void *p = nullptr;
    host_calls c = during([&] { p = s.valloc(100); });
    EXPECT_EQ(c.memalign, 1);
    EXPECT_EQ(c.memalign_alignment, page);
    EXPECT_EQ(c.memalign_size, 100u);
    __kestro_free(p);
    // pvalloc rounds before it calls on: with 4096-byte pages, 4097 arrives as 8192, whereas
    // valloc above passed its 100 unchanged.
    c = during([&] { p = s.pvalloc(page + 1); });
    EXPECT_EQ(c.memalign, 1);
    EXPECT_EQ(c.memalign_alignment, page);
    EXPECT_EQ(c.memalign_size, 2 * page) << "the rounded size";
    __kestro_free(p);
}

TEST(EntryFamilyInterposition, StringWrappersAllocateThroughExportedNames) {
    family_site s{"ip_str", "ip_str"};
    // Each wrapper ends in exactly one __kestro_malloc. asprintf gets there through the exported
    // vasprintf and tempnam through the exported strdup, although the test itself calls neither
    // name in those rows.
    struct {
        const char *what;
        std::function<char *()> call;
        host_calls want;  // malloc, free, memalign, strdup, strndup, vasprintf
    } cases[] = {
        // Where the test calls an entry point it defines, that call counts too.
        {"strdup", [&] { return s.strdup("x"); }, {1, 0, 0, 1, 0, 0}},
        {"__strdup", [&] { return s.strdup2("x"); }, {1, 0, 0, 1, 0, 0}},
        {"strndup", [&] { return s.strndup("xyz", 2); }, {1, 0, 0, 0, 1, 0}},
        {"__strndup", [&] { return s.strndup2("xyz", 2); }, {1, 0, 0, 0, 1, 0}},
        {"vasprintf",
         [&] {
             char *out = nullptr;
             s.asprintf(&out, "%d", 5);  // the fixture calls vasprintf itself
             return out;
         },
         {1, 0, 0, 0, 0, 1}},
        {"asprintf",
         [&] {
             char *out = nullptr;
             s.asprintf_entry(&out, "%d%s", 5, "x");
             return out;
         },
         {1, 0, 0, 0, 0, 1}},
        {"tempnam", [&] { return s.tempnam("/tmp", "ip"); }, {1, 0, 0, 1, 0, 0}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        char *r = nullptr;
        // The result is released after the counts are taken, so the free count of 0 speaks for the
        // library alone.
        host_calls c = during([&] { r = k.call(); });
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(c.malloc, k.want.malloc);
        EXPECT_EQ(c.strdup, k.want.strdup);
        EXPECT_EQ(c.strndup, k.want.strndup);
        EXPECT_EQ(c.vasprintf, k.want.vasprintf);
        EXPECT_EQ(c.free, 0);
        __kestro_free(r);
    }
    EXPECT_EQ(counts_of(s.type_slot).allocated, 0u);
}

// A host's __kestro_malloc may change errno: the formatting wrappers print
// "%m" with the errno they measured, into a block of the measured size.
TEST(EntryFamilyInterposition, FormattingPrintsTheErrnoItMeasured) {
    family_site s{"ip_errno", "ip_errno"};
    const std::string want = std::string("<") + strerror(EPERM) + ">";
    for (bool entry : {false, true}) {
        SCOPED_TRACE(entry ? "asprintf" : "vasprintf");
        char *out = nullptr;
        host_malloc_errno = ENAMETOOLONG;  // a longer text than EPERM's
        errno = EPERM;
        // "%.0d" prints nothing for 0 and "%s" nothing for an empty string, so both entries must
        // give the same text.
        int n = entry ? s.asprintf_entry(&out, "<%m>%.0d%s", 0, "") : s.asprintf(&out, "<%m>");
        // Read before any test macro runs, since a macro may change errno.
        int after = errno;
        // Reset before the checks, so that later allocations in this process keep the errno the
        // library leaves.
        host_malloc_errno = 0;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), want);
        EXPECT_EQ(n, (int)want.size());
        EXPECT_EQ(after, EPERM);
        __kestro_free(out);
    }
}

}  // namespace
