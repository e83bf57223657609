// Site numbers: the number a site's description hashes to, the callsite the
// macros pass, the descriptions in the object's section, the lookup of the
// live process and the collisions it finds.
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/instrument.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tracking_fixture.h"

extern "C" {
extern const kestro_site_desc __start_kestro_sites[] __attribute__((weak));
extern const kestro_site_desc __stop_kestro_sites[] __attribute__((weak));
}

namespace {

kestro_site_desc desc_at(const char *file, const char *function, uint32_t line) {
    return kestro_site_desc{file, function, nullptr, nullptr, line, 0};
}

// Known answers of 32-bit FNV-1a over "file\0function\0line"; the readers of
// stats files on other machines compute the same.
TEST(SiteNumbers, AreFnv1aOfFileFunctionAndLine) {
    struct {
        kestro_site_desc desc;
        kestro_callsite number;
    } const cases[] = {
        {desc_at("src/net/rx.c", "rx_refill", 128), 0xeb4905ddu},
        {desc_at("", "", 0), 0x7ab14347u},
        {desc_at("collide.c", "f", 241043), 0x8a0ccbe2u},
        {desc_at("collide.c", "f", 1123090), 0x8a0ccbe2u},
        {desc_at("src/net/rx.c", "rx_refill", 4294967295u), 0xc3b4fd13u},
        {desc_at("zero.c", "z", 1963057250u), 1u},  // the hash is 0 here
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc.line);
        EXPECT_EQ(kestro_site_number_of(&c.desc), c.number);
    }
    // The names are not part of the number.
    kestro_site_desc named = cases[0].desc;
    named.type_name = "t";
    named.group_name = "g";
    EXPECT_EQ(kestro_site_number_of(&named), cases[0].number);
}

class SiteTracking : public TrackingTest {};

// The macros pass the number as the callsite, and the site is found by it
// once it has allocated.
TEST_F(SiteTracking, TheCallsiteIsTheNumberOfTheSiteLine) {
    const int line = __LINE__ + 4;
    kestro_site_desc mine = desc_at(__FILE__, "operator()", (uint32_t)line);  // the lambda's
    kestro_callsite number = kestro_site_number_of(&mine);
    EXPECT_EQ(kestro_site_lookup(number), nullptr) << "registered before its first call";
    auto at_site = [] { return KESTRO_MALLOC("num_type", "num_group", 8); };
    start_cs();
    void *p = at_site();
    ASSERT_NE(header_of(p)->cs_rec, nullptr);
    EXPECT_EQ(header_of(p)->cs_rec->callsite, number);

    const kestro_site_desc *d = kestro_site_lookup(number);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->file, __FILE__);
    EXPECT_STREQ(d->function, "operator()");
    EXPECT_EQ(d->line, (uint32_t)line);
    EXPECT_STREQ(d->type_name, "num_type");
    EXPECT_STREQ(d->group_name, "num_group");
    KESTRO_FREE(p);
    stop_clear_cs();
}

TEST_F(SiteTracking, BacktraceTrackingFollowsASiteByItsNumber) {
    const int line = __LINE__ + 1;
    auto at_site = [](size_t n) { return KESTRO_MALLOC("bt_site", "bt_site", n); };
    auto other = [](size_t n) { return KESTRO_MALLOC("bt_site", "bt_site", n); };
    kestro_site_desc mine = desc_at(__FILE__, "operator()", (uint32_t)line);
    start_bt(kestro_site_number_of(&mine), 4);
    void *p = at_site(16), *q = other(16);
    EXPECT_NE(header_of(p)->bt_rec, nullptr);
    EXPECT_EQ(header_of(q)->bt_rec, nullptr);
    KESTRO_FREE(p);
    KESTRO_FREE(q);
    stop_clear_bt();
}

// Two uses on one line: one number for tracking, records of their own.
TEST_F(SiteTracking, TwoSitesOnOneLineShareTheNumber) {
    start_cs();
    void *a = KESTRO_MALLOC("line_a", "line", 4), *b = KESTRO_MALLOC("line_b", "line", 4);
    ASSERT_NE(header_of(a)->cs_rec, nullptr);
    EXPECT_EQ(header_of(a)->cs_rec, header_of(b)->cs_rec);
    EXPECT_EQ(header_of(a)->cs_rec->callsite, header_of(b)->cs_rec->callsite);
    EXPECT_NE(header_of(a)->type_rec, header_of(b)->type_rec);
    EXPECT_NE(header_of(a)->group_rec, header_of(b)->group_rec);
    EXPECT_EQ(kestro_site_collisions(nullptr, 0), 0u);
    KESTRO_FREE(a);
    KESTRO_FREE(b);
    stop_clear_cs();
}

}  // namespace

// Emitted, never called: the linker's --gc-sections drops the function, and
// its site's description stays.
void *kestro_test_never_called(void);
void *kestro_test_never_called(void) { return KESTRO_MALLOC("unused_type", "unused_group", 1); }
static const int never_called_line = __LINE__ - 1;

namespace {

// Every site of the object is in its section, called or not, at the stride
// of the description.
TEST(SiteSection, ListsEverySiteOfTheObject) {
    ASSERT_NE(__start_kestro_sites, nullptr);
    size_t bytes = (size_t)((const char *)__stop_kestro_sites - (const char *)__start_kestro_sites);
    ASSERT_EQ(bytes % sizeof(kestro_site_desc), 0u);
    size_t n = bytes / sizeof(kestro_site_desc);
    EXPECT_GE(n, 4u);  // the sites of this file
    const kestro_site_desc *unused = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const kestro_site_desc &d = __start_kestro_sites[i];
        ASSERT_NE(d.file, nullptr) << "entry " << i;
        ASSERT_NE(d.function, nullptr) << "entry " << i;
        EXPECT_EQ(d.reserved, 0u) << "entry " << i;
        if (d.line == (uint32_t)never_called_line && strcmp(d.file, __FILE__) == 0) unused = &d;
    }
    ASSERT_NE(unused, nullptr);
    EXPECT_STREQ(unused->function, "kestro_test_never_called");
    EXPECT_STREQ(unused->type_name, "unused_type");
    EXPECT_STREQ(unused->group_name, "unused_group");
    EXPECT_EQ(kestro_site_lookup(kestro_site_number_of(unused)), nullptr);
}

void *used_site(void) { return KESTRO_MALLOC("lookup_type", "lookup_group", 4); }

TEST(SiteLookup, FindsUsedSitesOnlyNotAddresses) {
    void *p = used_site();
    const kestro_site_desc *d = nullptr;
    for (const kestro_site_desc *s = __start_kestro_sites; s < __stop_kestro_sites; ++s)
        if (s->type_name && strcmp(s->type_name, "lookup_type") == 0) d = s;
    ASSERT_NE(d, nullptr);
    // The registry's own copy of the description, the same one each time.
    const kestro_site_desc *found = kestro_site_lookup(kestro_site_number_of(d));
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->file, d->file);
    EXPECT_STREQ(found->function, d->function);
    EXPECT_EQ(found->line, d->line);
    EXPECT_STREQ(found->type_name, "lookup_type");
    EXPECT_STREQ(found->group_name, "lookup_group");
    EXPECT_EQ(found->reserved, 0u);
    EXPECT_EQ(kestro_site_lookup(kestro_site_number_of(d)), found);
    EXPECT_EQ(kestro_site_lookup(0), nullptr);
    // What raw entry-point callers pass instead: return addresses and
    // addresses of their own.
    EXPECT_EQ(kestro_site_lookup((kestro_callsite)__builtin_return_address(0)), nullptr);
    EXPECT_EQ(kestro_site_lookup((kestro_callsite)&used_site), nullptr);
    EXPECT_EQ(kestro_site_lookup((kestro_callsite)p), nullptr);
    KESTRO_FREE(p);
    EXPECT_EQ(kestro_site_collisions(nullptr, 0), 0u);

    static kestro_site bare = {0, nullptr, {}};  // made by hand, without a description
    EXPECT_EQ(__kestro_site_number(&bare), 1u);
    EXPECT_EQ(bare.number, 1u);
    EXPECT_EQ(kestro_site_lookup(1), nullptr);
}

// clang-format off
static const int find_me_line = __LINE__ + 1;
static void *find_me(void) { return KESTRO_MALLOC("find_type", "find_group", 4); }
// clang-format on

// Sites by source line: the file matched by its last path components, every
// site of a line, each number once.
TEST(SiteFind, FindsTheUsedSitesOfALineByPathOrItsEnd) {
    static const kestro_site_desc descs[] = {
        desc_at("src/net/conn.c", "conn_open", 40),  desc_at("src/net/conn.c", "conn_peer", 40),
        desc_at("lib/conn.c", "lib_conn", 40),       desc_at("src/net/conn.c", "conn_close", 41),
        desc_at("/build/src/util.c", "util", 7),     desc_at("collide.c", "f", 241043),
        desc_at("collide.c", "f", 1123090),
    };
    static kestro_site sites[sizeof descs / sizeof *descs];
    kestro_callsite n[sizeof descs / sizeof *descs];
    for (size_t i = 0; i < sizeof descs / sizeof *descs; ++i) {
        sites[i] = {0, &descs[i], {}};
        n[i] = __kestro_site_number(&sites[i]);
    }
    void *p = find_me();
    kestro_site_desc mine = desc_at(__FILE__, "find_me", (uint32_t)find_me_line);
    const char *base = strrchr(__FILE__, '/') ? strrchr(__FILE__, '/') + 1 : __FILE__;

    struct {
        const char *file;
        uint32_t line;
        std::set<kestro_callsite> want;  // empty: none
    } const cases[] = {
        {"src/net/conn.c", 40, {n[0], n[1]}},  // two functions on one line
        {"/home/me/src/net/conn.c", 40, {n[0], n[1]}},  // the full path of a relative name
        {"net/conn.c", 40, {n[0], n[1]}},
        {"./src//net/./conn.c", 40, {n[0], n[1]}},
        {"conn.c", 40, {n[0], n[1], n[2]}},  // one name in two directories
        {"conn.c", 41, {n[3]}},
        {"onn.c", 40, {}},  // a component's end is not a component
        {"src/net/conn.c", 42, {}},
        {"other/net/conn.c", 40, {}},
        {"util.c", 7, {n[4]}},
        {"/build/src/util.c", 7, {n[4]}},
        {"/elsewhere/src/util.c", 7, {}},
        {"collide.c", 1123090, {n[6]}},  // the number another line has too
        {__FILE__, (uint32_t)find_me_line, {kestro_site_number_of(&mine)}},
        {base, (uint32_t)find_me_line, {kestro_site_number_of(&mine)}},
        {base, (uint32_t)never_called_line, {}},  // in the object, never used
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line));
        kestro_callsite out[4] = {};
        errno = 1234;
        int got = kestro_site_find(c.file, c.line, out, 4);
        if (c.want.empty()) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        EXPECT_EQ(errno, 1234);
        ASSERT_EQ(got, (int)c.want.size());
        EXPECT_EQ(std::vector<kestro_callsite>(out, out + got),
                  std::vector<kestro_callsite>(c.want.begin(), c.want.end()));  // increasing
    }

    // Fewer places than sites: the count of all, the smallest written.
    kestro_callsite one[2] = {0, 7};
    EXPECT_EQ(kestro_site_find("conn.c", 40, one, 1), 3);
    EXPECT_EQ(one[0], std::min({n[0], n[1], n[2]}));
    EXPECT_EQ(one[1], 7u);
    EXPECT_EQ(kestro_site_find("conn.c", 40, nullptr, 0), 3);

    struct {
        const char *file;
        kestro_callsite *out;
        uint32_t max;
    } const refused[] = {{nullptr, one, 1}, {"", one, 1}, {"/", one, 1}, {"./", one, 1},
                         {"conn.c", nullptr, 1}};
    for (const auto &r : refused) {
        errno = 0;
        EXPECT_EQ(kestro_site_find(r.file, 40, r.out, r.max), -1) << (r.file ? r.file : "null");
        EXPECT_EQ(errno, EINVAL) << (r.file ? r.file : "null");
    }
    KESTRO_FREE(p);
}

// Two lines of collide.c hash alike; a second copy of the first line's
// description (a C static inline function in another unit) is the same site.
TEST(SiteCollisions, TwoLinesWithOneNumberAreReportedOnce) {
    static const kestro_site_desc a = desc_at("collide.c", "f", 241043),
                                  a_again = desc_at("collide.c", "f", 241043),
                                  b = desc_at("collide.c", "f", 1123090);
    static kestro_site sa = {0, &a, {}}, sa_again = {0, &a_again, {}}, sb = {0, &b, {}};
    kestro_callsite n = __kestro_site_number(&sa);
    EXPECT_EQ(sa.number, n);
    EXPECT_EQ(__kestro_site_number(&sa_again), n);
    EXPECT_EQ(kestro_site_collisions(nullptr, 0), 0u);
    EXPECT_EQ(__kestro_site_number(&sb), n);
    EXPECT_EQ(__kestro_site_number(&sb), n);  // again: nothing new

    kestro_site_collision pairs[4] = {};
    ASSERT_EQ(kestro_site_collisions(pairs, 4), 1u);
    ASSERT_NE(pairs[0].first, nullptr);
    ASSERT_NE(pairs[0].second, nullptr);
    EXPECT_EQ(pairs[0].first->line, a.line);
    EXPECT_EQ(pairs[0].second->line, b.line);
    EXPECT_STREQ(pairs[0].second->file, "collide.c");
    EXPECT_EQ(pairs[1].first, nullptr);
    EXPECT_EQ(kestro_site_lookup(n), pairs[0].first);  // the first line keeps the number
}

// Threads meeting sites for the first time at once: each line registered
// once, every one found, and exactly the pairs that share a number reported.
TEST(SiteCollisions, ConcurrentFirstCallsRegisterEachLineOnce) {
    constexpr int threads = 8, per_thread = 300;
    static kestro_site_desc descs[threads][per_thread];
    static kestro_site sites[threads][per_thread], twins[threads][per_thread];
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i) {
            descs[t][i] = desc_at("many.c", "g", (uint32_t)(t * per_thread + i));
            sites[t][i] = {0, &descs[t][i], {}};
            twins[t][i] = {0, &descs[(t + 1) % threads][i], {}};  // another thread's line
        }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                __kestro_site_number(&sites[t][i]);
                __kestro_site_number(&twins[t][i]);
            }
        });
    for (std::thread &th : pool) th.join();

    std::vector<kestro_callsite> numbers;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i) {
            kestro_callsite n = sites[t][i].number;
            ASSERT_EQ(n, kestro_site_number_of(&descs[t][i]));
            ASSERT_EQ(twins[(threads + t - 1) % threads][i].number, n);
            const kestro_site_desc *d = kestro_site_lookup(n);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(kestro_site_number_of(d), n);
            numbers.push_back(n);
        }
    uint32_t shared = 0;
    for (size_t i = 0; i < numbers.size(); ++i)
        for (size_t j = i + 1; j < numbers.size(); ++j) shared += numbers[i] == numbers[j];
    EXPECT_EQ(kestro_site_collisions(nullptr, 0), shared);
}

}  // namespace
