// Every allocating macro against the library: the block works, its header
// names the site's records, and KESTRO_FREE takes the charge back.
#include <gtest/gtest.h>
#include <kestro/instrument.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Runs each allocating macro once from a table of cases and follows its block through its whole
// life. A case makes the block, the header directly in front of it is read for the magic and the
// two record names, the case's own check looks at the contents or alignment, and KESTRO_FREE must
// then bring the byte counters back to zero. The stepping back by one header works for aligned
// blocks too, as the header always ends where the block begins.
const alloc_header *header_of(const void *p) { return (const alloc_header *)p - 1; }

// The pointer to member picks the counter, so one helper serves free_count and both byte totals.
// The load is atomic because the counters are shared.
uint64_t counter(stats_record *r, kestro_u64 stats_counters::*c) {
    return __atomic_load_n(&(r->desc->counters->*c), __ATOMIC_SEQ_CST);
}

// KESTRO_VASPRINTF wants a va_list, which only a variadic function can supply. The returned length
// must match the text, or be -1 when no string was made.
char *format_v(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = nullptr;
    int n = KESTRO_VASPRINTF("vasprintf_type", "entry_group", &s, fmt, ap);
    va_end(ap);
    EXPECT_EQ(n, s ? (int)strlen(s) : -1);
    return s;
}

struct entry_case {
    const char *type;  // the type name the case's site uses
    std::function<void *()> make;
    std::function<void(void *)> check;  // what the block must hold
};

void expect_text(void *p, const char *want) { EXPECT_STREQ((const char *)p, want); }

TEST(InstrumentEntryPoints, EachMacroMakesAChargedBlockOfItsSite) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const entry_case cases[] = {
        {"calloc_type", [] { return KESTRO_CALLOC("calloc_type", "entry_group", 4, 8); },
         [](void *p) { EXPECT_EQ(memcmp(p, std::string(32, '\0').data(), 32), 0); }},
        {"realloc_type",
         [] {
             // A null old block makes this a plain allocation. The four copied bytes are "abc" and
             // its terminator, so the text can be compared after the block has grown to 4000
             // bytes.
             char *p = (char *)KESTRO_REALLOC("realloc_type", "entry_group", nullptr, 4);
             memcpy(p, "abc", 4);
             return KESTRO_REALLOC("realloc_type", "entry_group", p, 4000);
         },
         [](void *p) { expect_text(p, "abc"); }},
        {"memalign_type", [] { return KESTRO_MEMALIGN("memalign_type", "entry_group", 64, 100); },
         [](void *p) { EXPECT_EQ((uintptr_t)p % 64, 0u); }},
        {"posix_memalign_type",
         [] {
             void *p = nullptr;
             EXPECT_EQ(KESTRO_POSIX_MEMALIGN("posix_memalign_type", "entry_group", &p, 128, 10), 0);
             return p;
         },
         [](void *p) { EXPECT_EQ((uintptr_t)p % 128, 0u); }},
        {"valloc_type", [] { return KESTRO_VALLOC("valloc_type", "entry_group", 100); },
         [page](void *p) { EXPECT_EQ((uintptr_t)p % page, 0u); }},
        {"pvalloc_type", [] { return KESTRO_PVALLOC("pvalloc_type", "entry_group", 1); },
         [page](void *p) {
             // A request for 1 byte is rounded up to a full page, and the header records the
             // rounded size, not the 1.
             EXPECT_EQ((uintptr_t)p % page, 0u);
             EXPECT_EQ(header_of(p)->size, page);
         }},
        {"strdup_type", [] { return (void *)KESTRO_STRDUP("strdup_type", "entry_group", "dup"); },
         [](void *p) { expect_text(p, "dup"); }},
        {"strndup_type",
         [] { return (void *)KESTRO_STRNDUP("strndup_type", "entry_group", "abcdef", 3); },
         [](void *p) { expect_text(p, "abc"); }},
        {"asprintf_type",
         [] {
             char *s = nullptr;
             EXPECT_EQ(KESTRO_ASPRINTF("asprintf_type", "entry_group", &s, "%d-%s", 42, "x"), 4);
             return (void *)s;
         },
         [](void *p) { expect_text(p, "42-x"); }},
        {"vasprintf_type", [] { return (void *)format_v("%s=%d", "n", 7); },
         [](void *p) { expect_text(p, "n=7"); }},
        {"tempnam_type",
         [] { return (void *)KESTRO_TEMPNAM("tempnam_type", "entry_group", "/tmp", "kst"); },
         [](void *p) { EXPECT_NE(strstr((const char *)p, "kst"), nullptr) << (const char *)p; }},
    };
    for (const entry_case &c : cases) {
        SCOPED_TRACE(c.type);
        void *p = c.make();
        ASSERT_NE(p, nullptr);
        const alloc_header *h = header_of(p);
        ASSERT_EQ(h->magic, ALLOC_HEADER_MAGIC);
        ASSERT_NE(h->type_rec, nullptr);
        EXPECT_STREQ(h->type_rec->name, c.type);
        EXPECT_STREQ(h->group_rec->name, "entry_group");
        c.check(p);
        // Keep the record pointer now: the header goes away with the block, so h must not be read
        // after KESTRO_FREE.
        stats_record *type = h->type_rec;
        // Compared as a difference, so frees already charged to this record do not matter.
        uint64_t frees = counter(type, &stats_counters::free_count);
        KESTRO_FREE(p);
        EXPECT_EQ(counter(type, &stats_counters::free_count), frees + 1);
        EXPECT_EQ(counter(type, &stats_counters::requested_bytes), 0u);
        EXPECT_EQ(counter(type, &stats_counters::allocated_bytes), 0u);
    }
}

}  // namespace
