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
void *memptr;
char *strp;

uintptr_t call_vasprintf(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = KESTRO_VASPRINTF("type", "group", &strp, f, ap); int line = __LINE__;
    va_end(ap);
    EXPECT_EQ(((kestro_site *)fake_last.callsite)->line, line);
    return (uintptr_t)n;
}

#define U(x) ((uintptr_t)(x))

struct macro_case {
    const char *entry;
    int line;  // of the macro's use; 0: the entry takes no site
    uintptr_t (*call)();
    uintptr_t args[3];
    uintptr_t result;
    const char *text;  // formatting entries: what they were asked to format
};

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

        // The callsite is the site's own static state, holding both slots.
        const kestro_site *site = (const kestro_site *)fake_last.callsite;
        EXPECT_EQ(fake_last.type_slot, &site->type_slot);
        EXPECT_EQ(fake_last.group_slot, &site->group_slot);
        EXPECT_TRUE(fake_last.type_slot_was_null);
        EXPECT_NE(strstr(site->file, "test_instrument_macros.cpp"), nullptr) << site->file;
        if (c.line) { EXPECT_EQ(site->line, c.line); }
        callsites.insert(fake_last.callsite);
    }
    EXPECT_EQ(callsites.size(), std::size(cases));
}

TEST(InstrumentMacros, OneSiteKeepsItsSlotsAcrossCalls) {
    kestro_callsite first = 0;
    for (int i = 0; i < 3; ++i) {
        void *p = KESTRO_MALLOC("loop", "loop", (size_t)i);
        EXPECT_EQ(p, fake_block);
        if (i == 0) first = fake_last.callsite;
        EXPECT_EQ(fake_last.callsite, first);
        EXPECT_EQ(fake_last.type_slot_was_null, i == 0) << "call " << i;
        EXPECT_NE(*fake_last.type_slot, nullptr);
    }
    EXPECT_EQ(fake_calls, 3);
}

TEST(InstrumentMacros, ArgumentsAreEvaluatedOnce) {
    int sizes = 0, names = 0;
    auto name = [&names] { ++names; return "n"; };
    void *p = KESTRO_MALLOC(name(), name(), (size_t)sizes++);
    EXPECT_EQ(sizes, 1);
    EXPECT_EQ(names, 2);
    KESTRO_FREE(p);
    EXPECT_STREQ(fake_last.entry, "free");
    EXPECT_EQ(fake_last.args[0], U(fake_block));
}

TEST(InstrumentMacros, NestedUsesAreTwoSites) {
    void *p = KESTRO_REALLOC("outer", "outer", KESTRO_MALLOC("inner", "inner", 1), 2);
    EXPECT_EQ(p, fake_block);
    EXPECT_STREQ(fake_prev.entry, "malloc");
    EXPECT_STREQ(fake_prev.type_name, "inner");
    EXPECT_STREQ(fake_last.entry, "realloc");
    EXPECT_STREQ(fake_last.type_name, "outer");
    EXPECT_NE(fake_prev.callsite, fake_last.callsite);
    EXPECT_NE(fake_prev.type_slot, fake_last.type_slot);
}

TEST(InstrumentMacros, SitesInCAreTheirOwn) {
    fake_call m, a;
    int line = 0;
    c_sites(&m, &a, &line);
    EXPECT_STREQ(m.entry, "malloc");
    EXPECT_EQ(m.args[0], 24u);
    EXPECT_STREQ(m.type_name, "c_type");
    EXPECT_STREQ(m.group_name, "c_group");
    const kestro_site *site = (const kestro_site *)m.callsite;
    EXPECT_EQ(site->line, line);
    EXPECT_NE(strstr(site->file, "test_instrument_macros_c.c"), nullptr) << site->file;
    EXPECT_EQ(m.type_slot, &site->type_slot);
    EXPECT_STREQ(a.entry, "asprintf");
    EXPECT_STREQ(a.text, "c-99");
    EXPECT_NE(a.callsite, m.callsite);
    EXPECT_STREQ(fake_last.entry, "free");

    void *p = KESTRO_MALLOC("c_type", "c_group", 24);  // same text, another site
    EXPECT_EQ(p, fake_block);
    EXPECT_NE(fake_last.callsite, m.callsite);
    EXPECT_NE(fake_last.callsite, a.callsite);
}

}  // namespace
