// What the instrumentation macros pass to the entry points: recorded by
// stand-ins (instrument_fake_entry.cpp), without the library.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "instrument_fake_entry.h"

namespace {

const char src[] = "source";
const char fmt[] = "x=%d y=%s";
const char dir[] = "/tmp";
const char pfx[] = "pfx";
// At namespace scope because the lambdas in the table become plain function pointers and so cannot
// capture anything.
void *memptr;
char *strp;

uintptr_t call_vasprintf(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = KESTRO_VASPRINTF("type", "group", &strp, f, ap); int line = __LINE__;
    va_end(ap);
    EXPECT_EQ(fake_site(fake_last.callsite)->desc->line, (uint32_t)line);
    return (uintptr_t)n;
}

// Brings pointers, sizes and int results to one type so that a single table can hold and compare
// them.
#define U(x) ((uintptr_t)(x))

struct macro_case {
    const char *entry;
    int line;  // of the macro's use; 0: the entry takes no site
    uintptr_t (*call)();
    uintptr_t args[3];
    uintptr_t result;
    const char *text;  // formatting entries: what they were asked to format
};

// Each row keeps __LINE__ and its macro on the same line, since the two numbers are compared. The
// formatting rows expect the length of the text as result: "x=1 y=two" is 9 characters and "x=3
// y=four" is 10.
const macro_case cases[] = {
    {"malloc", __LINE__, [] { return U(KESTRO_MALLOC("type", "group", 10)); },
     {10}, U(fake_block), nullptr},
    {"calloc", __LINE__, [] { return U(KESTRO_CALLOC("type", "group", 3, 7)); },
     {3, 7}, U(fake_block), nullptr},
    {"realloc", __LINE__, [] { return U(KESTRO_REALLOC("type", "group", fake_block, 99)); },
     {U(fake_block), 99}, U(fake_block), nullptr},
    {"memalign", __LINE__, [] { return U(KESTRO_MEMALIGN("type", "group", 64, 100)); },
     {64, 100}, U(fake_block), nullptr},
    {"posix_memalign", __LINE__, [] { return U(KESTRO_POSIX_MEMALIGN("type", "group", &memptr, 16, 5)); },
     {U(&memptr), 16, 5}, 0, nullptr},
    {"valloc", __LINE__, [] { return U(KESTRO_VALLOC("type", "group", 4096)); },
     {4096}, U(fake_block), nullptr},
    {"pvalloc", __LINE__, [] { return U(KESTRO_PVALLOC("type", "group", 1)); },
     {1}, U(fake_block), nullptr},
    {"strdup", __LINE__, [] { return U(KESTRO_STRDUP("type", "group", src)); },
     {U(src)}, U(fake_block), nullptr},
    {"strndup", __LINE__, [] { return U(KESTRO_STRNDUP("type", "group", src, 3)); },
     {U(src), 3}, U(fake_block), nullptr},
    {"asprintf", __LINE__, [] { return U(KESTRO_ASPRINTF("type", "group", &strp, fmt, 1, "two")); },
     {U(&strp), U(fmt)}, 9, "x=1 y=two"},
    {"vasprintf", 0, [] { return call_vasprintf(fmt, 3, "four"); },
     {U(&strp), U(fmt)}, 10, "x=3 y=four"},
    {"tempnam", __LINE__, [] { return U(KESTRO_TEMPNAM("type", "group", dir, pfx)); },
     {U(dir), U(pfx)}, U(fake_block), nullptr},
};

TEST(InstrumentMacros, EachMacroPassesItsSiteAndArguments) {
    std::set<kestro_callsite> callsites;
    for (const macro_case &c : cases) {
        SCOPED_TRACE(c.entry);
        int before = fake_calls;
        EXPECT_EQ(c.call(), c.result);
        ASSERT_EQ(fake_calls, before + 1);
        EXPECT_STREQ(fake_last.entry, c.entry);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(fake_last.args[i], c.args[i]) << "argument " << i;
        if (c.text) { EXPECT_STREQ(fake_last.text, c.text); }
        EXPECT_STREQ(fake_last.type_name, "type");
        EXPECT_STREQ(fake_last.group_name, "group");

        // The callsite is the number the site got on its first call; the
        // slots are the pair of this thread's shard.
        const kestro_site *site = fake_site(fake_last.callsite);
        ASSERT_NE(site, nullptr);
        EXPECT_EQ(site->number, fake_last.callsite);
        // The shard number counts from one: 3 selects element 2 of the site's array.
        ASSERT_EQ(kestro_thread_shard, 3u);
        EXPECT_EQ(fake_last.type_slot, &site->shard[2].type_slot);
        EXPECT_EQ(fake_last.group_slot, &site->shard[2].group_slot);
        // This is the site's first call, so nothing has filled its slot yet.
        EXPECT_TRUE(fake_last.type_slot_was_null);
        const kestro_site_desc *d = site->desc;
        EXPECT_NE(strstr(d->file, "test_instrument_macros.cpp"), nullptr) << d->file;
        if (c.line) { EXPECT_EQ(d->line, (uint32_t)c.line); }
        EXPECT_STREQ(d->type_name, "type");
        EXPECT_STREQ(d->group_name, "group");
        EXPECT_EQ(d->reserved, 0u);
        callsites.insert(fake_last.callsite);
    }
    // A set drops duplicates, so its size equals the number of cases only if no two sites share a
    // callsite.
    EXPECT_EQ(callsites.size(), std::size(cases));
    EXPECT_EQ(fake_shard_draws, 1);  // once per thread, not per site
}

TEST(InstrumentMacros, OneSiteKeepsItsSlotsAcrossCalls) {
    kestro_callsite first = 0;
    for (int i = 0; i < 3; ++i) {
        // The size changes on each pass (0, 1, 2) while the site stays the same, so the callsite
        // must not depend on the arguments.
        void *p = KESTRO_MALLOC("loop", "loop", (size_t)i);
        EXPECT_EQ(fake_site(1001), nullptr) << "numbered again on call " << i;
        EXPECT_EQ(p, fake_block);
        if (i == 0) first = fake_last.callsite;
        EXPECT_EQ(fake_last.callsite, first);
        // Empty on the first pass only; after that the slot still holds what the first call left
        // in it.
        EXPECT_EQ(fake_last.type_slot_was_null, i == 0) << "call " << i;
        EXPECT_NE(*fake_last.type_slot, nullptr);
    }
    EXPECT_EQ(fake_calls, 3);
}

TEST(InstrumentMacros, ArgumentsAreEvaluatedOnce) {
    int sizes = 0, names = 0;
    auto name = [&names] { ++names; return "n"; };
    // The two name() calls make 2 the right count for names, while sizes must rise by just 1. A
    // macro that repeated an argument would push either one higher.
    void *p = KESTRO_MALLOC(name(), name(), (size_t)sizes++);
    EXPECT_EQ(sizes, 1);
    EXPECT_EQ(names, 2);
    // Names that are not constants stay out of the description.
    const kestro_site_desc *d = fake_site(fake_last.callsite)->desc;
    EXPECT_EQ(d->type_name, nullptr);
    EXPECT_EQ(d->group_name, nullptr);
    KESTRO_FREE(p);
    EXPECT_STREQ(fake_last.entry, "free");
    EXPECT_EQ(fake_last.args[0], U(fake_block));
}

// Two sites, one source line: one number, records of their own.
TEST(InstrumentMacros, NestedUsesAreTwoSites) {
    // The inner call is an argument of the outer and so runs first, which leaves malloc in
    // fake_prev and realloc in fake_last.
    void *p = KESTRO_REALLOC("outer", "outer", KESTRO_MALLOC("inner", "inner", 1), 2);
    EXPECT_EQ(p, fake_block);
    EXPECT_STREQ(fake_prev.entry, "malloc");
    EXPECT_STREQ(fake_prev.type_name, "inner");
    EXPECT_STREQ(fake_last.entry, "realloc");
    EXPECT_STREQ(fake_last.type_name, "outer");
    const kestro_site *inner = fake_site(fake_prev.callsite), *outer = fake_site(fake_last.callsite);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(outer, nullptr);
    EXPECT_NE(inner, outer);
    EXPECT_EQ(inner->desc->line, outer->desc->line);  // so the library gives them one number
    // Separate slots keep the inner block's charges off the outer site's records even where the
    // number is shared.
    EXPECT_NE(fake_prev.type_slot, fake_last.type_slot);
    EXPECT_NE(fake_prev.group_slot, fake_last.group_slot);
}

TEST(InstrumentMacros, SitesInCAreTheirOwn) {
    fake_call m, a;
    int line = 0;
    // c_sites copies fake_last after each allocation, and its closing KESTRO_FREE is what
    // fake_last holds on return.
    c_sites(&m, &a, &line);
    EXPECT_STREQ(m.entry, "malloc");
    EXPECT_EQ(m.args[0], 24u);
    EXPECT_STREQ(m.type_name, "c_type");
    EXPECT_STREQ(m.group_name, "c_group");
    const kestro_site *site = fake_site(m.callsite);
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->desc->line, (uint32_t)line);
    EXPECT_NE(strstr(site->desc->file, "test_instrument_macros_c.c"), nullptr) << site->desc->file;
    EXPECT_STREQ(site->desc->function, "c_sites");
    EXPECT_EQ(m.type_slot, &site->shard[2].type_slot);
    EXPECT_STREQ(a.entry, "asprintf");
    EXPECT_STREQ(a.text, "c-99");
    EXPECT_NE(a.callsite, m.callsite);
    EXPECT_STREQ(fake_last.entry, "free");

    // Names and size match the C site exactly, so only the place in the source can tell the two
    // apart.
    void *p = KESTRO_MALLOC("c_type", "c_group", 24);  // same text, another site
    EXPECT_EQ(p, fake_block);
    EXPECT_NE(fake_last.callsite, m.callsite);
    EXPECT_NE(fake_last.callsite, a.callsite);
}

}  // namespace
