// String and formatting wrappers: each string is an instrumented block of
// the caller's records, released by __kestro_free.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "entry_family_fixture.h"

namespace {

// A block of exactly n bytes holding those bytes, charged n to its records.
void expect_string_block(const char *p, const char *bytes, size_t n, family_site &s) {
    ASSERT_NE(p, nullptr);
    alloc_header h = header_copy(p);
    EXPECT_EQ(h.magic, ALLOC_HEADER_MAGIC);
    EXPECT_EQ(h.size, n);
    EXPECT_EQ(h.type_rec, s.type_slot);
    EXPECT_EQ(memcmp(p, bytes, n), 0);
    // The whole record is compared, so the site must be fresh: one allocation, no release, n bytes
    // live with and without the overhead H, and no zero-size allocation. For n = 1 that is {1, 0,
    // 1 + H, 1, 0}.
    EXPECT_EQ(counts_of(s.type_slot), (counts{1, 0, n + H, n, 0}));
    EXPECT_EQ(counts_of(s.group_slot), (counts{1, 0, n + H, n, 0}));
}

void release(char *p, family_site &s) {
    __kestro_free(p);
    // A release raises the second count and takes the bytes back out, while the allocation count
    // stays at 1. The records are read after the block is gone, so they must outlive it. A site
    // that had made two blocks would fail here.
    EXPECT_EQ(counts_of(s.type_slot), (counts{1, 1, 0, 0, 0}));
    EXPECT_EQ(counts_of(s.group_slot), (counts{1, 1, 0, 0, 0}));
}

TEST(Strdup, CopiesWithItsNul) {
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "__strdup" : "strdup");
        for (const char *src : {"", "a", "hello, world"}) {
            // Each source gets a new site, because both helpers expect the counts of a single
            // allocation. Even "" takes one byte for its NUL, so it never counts as a zero-size
            // allocation.
            family_site s{"dup", "dup"};
            char *p = alias ? s.strdup2(src) : s.strdup(src);
            expect_string_block(p, src, strlen(src) + 1, s);
            release(p, s);
        }
    }
}

TEST(Strdup, NullIsNullAndAllocatesNothing) {
    family_site s{"dup_null", "dup_null"};
    EXPECT_EQ(s.strdup(nullptr), nullptr);
    EXPECT_EQ(s.strdup2(nullptr), nullptr);
    EXPECT_EQ(s.strndup(nullptr, 4), nullptr);
    EXPECT_EQ(s.strndup2(nullptr, 4), nullptr);
    // One site can serve all four calls: the slot is filled when a record is made, and it is still
    // null.
    EXPECT_EQ(s.type_slot, nullptr);
}

TEST(Strndup, AlwaysLenPlusOneBytes) {
    const char unterminated[4] = {'w', 'x', 'y', 'z'};  // read no further than len
    struct {
        const char *src;
        size_t len;
        const char *bytes;  // the whole block
    } rows[] = {
        {"abc", 10, "abc\0\0\0\0\0\0\0\0"},
        {"abcdef", 3, "abc"},
        {"abcdef", 6, "abcdef"},
        {"abcdef", 0, ""},
        {"", 0, ""},
        {"", 2, "\0\0"},
        {unterminated, 4, "wxyz"},
        {unterminated, 2, "wx"},
    };
    for (bool alias : {false, true}) {
        for (auto &r : rows) {
            SCOPED_TRACE(testing::Message() << (alias ? "__strndup " : "strndup ") << r.len);
            family_site s{"ndup", "ndup"};
            char *p = alias ? s.strndup2(r.src, r.len) : s.strndup(r.src, r.len);
            // The block follows len, not the source's length: "abc" with 10 takes 11 bytes, three
            // letters and eight NULs, while "abcdef" with 3 takes four. A new row needs at least
            // len + 1 readable bytes in its literal, the closing NUL included.
            expect_string_block(p, r.bytes, r.len + 1, s);
            EXPECT_EQ(counts_of(s.type_slot).zero, 0u) << "one byte at least";
            release(p, s);
        }
    }
}

TEST(Strndup, LenWithoutRoomForTheNulAllocatesNothing) {
    family_site s{"ndup_max", "ndup_max"};
    // A tag is set first to show that a refused call leaves it in place.
    kestro_set_callsite_tag(0x21);
    // SIZE_MAX + 1 wraps to 0, so the size has to be refused before anything is allocated or
    // copied.
    EXPECT_EQ(s.strndup("abc", SIZE_MAX), nullptr);
    EXPECT_EQ(s.strndup2("", SIZE_MAX), nullptr);
    EXPECT_EQ(kestro_fetch_callsite_tag(), 0x21u);
    EXPECT_EQ(s.type_slot, nullptr);
    // Cleared again so that the tag does not carry over into later allocations of this thread.
    kestro_set_callsite_tag(0);
}

TEST(Vasprintf, FormatsIntoABlockOfTheLengthPlusOne) {
    family_site s{"vas", "vas"};
    // Not a usable address, so the checks below can pass only if the call stores its block here.
    char *out = (char *)1;
    EXPECT_EQ(s.asprintf(&out, "%d", 42), 2);
    expect_string_block(out, "42", 3, s);
    release(out, s);

    family_site big{"vas_big", "vas_big"};
    // 5000 letters and one digit give a return value of 5001 and a block of 5002 bytes: the NUL is
    // left out of the first and counted in the second.
    std::string want(5000, 'q');
    EXPECT_EQ(big.asprintf(&out, "%s%d", want.c_str(), 7), 5001);
    want += "7";
    expect_string_block(out, want.c_str(), want.size() + 1, big);
    release(out, big);
}

TEST(Vasprintf, NullDestinationIsMinusOneAndAllocatesNothing) {
    family_site s{"vas_null", "vas_null"};
    EXPECT_EQ(s.asprintf(nullptr, "%d", 1), -1);
    EXPECT_EQ(__kestro_asprintf(s.id, &s.type_slot, "t", &s.group_slot, "g", nullptr, "x"), -1);
    EXPECT_EQ(s.type_slot, nullptr);
}

// A conversion the C library cannot make fails the measurement: nothing is
// allocated and the caller's pointer is not written.
TEST(Vasprintf, AFailedMeasurementWritesNothing) {
    const wchar_t bad[] = {(wchar_t)0xd800, 0};  // no multibyte form in any locale
    char probe[8];
    // The C library is asked first, since the test means something only where this conversion
    // fails.
    if (snprintf(probe, sizeof probe, "%ls", bad) >= 0)
        GTEST_SKIP() << "this C library formats the unpaired surrogate";
    family_site s{"vas_bad", "vas_bad"};
    char *out = (char *)0x1234;
    EXPECT_EQ(s.asprintf(&out, "%ls", bad), -1);
    EXPECT_EQ(out, (char *)0x1234);
    EXPECT_EQ(s.type_slot, nullptr);
}

// Both passes work on copies: the caller's list is still at its start.
int format_twice(family_site &s, char **out, char *again, size_t n, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = s.vasprintf(out, fmt, ap);
    // This call consumes the list. Had the one before it advanced ap, the "%s" here would start
    // behind "bc" instead of at "a".
    vsnprintf(again, n, fmt, ap);
    va_end(ap);
    return r;
}

TEST(Vasprintf, TheCallersListIsLeftAtItsStart) {
    family_site s{"vas_list", "vas_list"};
    char *out = nullptr;
    char again[64];
    EXPECT_EQ(format_twice(s, &out, again, sizeof again, "%s-%d-%s", "a", 12, "bc"), 7);
    EXPECT_STREQ(out, "a-12-bc");
    EXPECT_STREQ(again, "a-12-bc");
    release(out, s);
}

TEST(Asprintf, TheExportedEntryGathersItsArguments) {
    family_site s{"as", "as"};
    char *out = nullptr;
    EXPECT_EQ(s.asprintf_entry(&out, "%d-%s", 42, "x"), 4);
    expect_string_block(out, "42-x", 5, s);
    release(out, s);
}

TEST(Tempnam, TheNameIsAnInstrumentedCopy) {
    family_site s{"tmpn", "tmpn"};
    char *p = s.tempnam("/tmp", "kst");
    ASSERT_NE(p, nullptr);
    EXPECT_NE(strstr(p, "kst"), nullptr) << p;
    // The name cannot be known beforehand, so the block stands in for its own expected bytes; what
    // this checks is the size, strlen + 1, and the records. TMPDIR may override the directory,
    // hence only the prefix is looked for above.
    expect_string_block(p, p, strlen(p) + 1, s);
    release(p, s);
}

}  // namespace
