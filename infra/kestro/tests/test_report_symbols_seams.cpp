// Naming a frame from its object's symbol table when the C library refuses
// the lookup's working memory: the frame still gets a name, and the caller's
// errno is left as it was, as on every other path of a successful call.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <kestro/report.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "seam_alloc.h"

// No dynamic symbol covers it, so only the symbol table names it.
static __attribute__((noinline)) int symtab_only(int x) {
    __asm__ volatile("" ::: "memory");
    return x + 1;
}

namespace {

std::string object_offset(uintptr_t pc) {
    Dl_info info;
    if (!dladdr((void *)pc, &info) || !info.dli_fname) return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    char b[64];
    snprintf(b, sizeof b, "+0x%" PRIxPTR, pc - (uintptr_t)info.dli_fbase);
    return std::string(slash ? slash + 1 : info.dli_fname) + b;
}

}  // namespace

TEST(ReportSymbolsSeams, ARefusedLookupNamesTheOffsetAndKeepsTheCallersErrno) {
    ASSERT_EQ(symtab_only(1), 2);
    uintptr_t pc = (uintptr_t)&symtab_only + 1;  // a return address inside it
    char buf[256];
    ASSERT_STREQ(kestro_report_frame_name(pc, buf, sizeof buf), "symtab_only");

    seam_begin();
    seam_fail_all(SEAM_CALLOC);
    errno = EDOM;
    std::string name = kestro_report_frame_name(pc, buf, sizeof buf);
    int after = errno;
    int refused = 0;
    for (int i = 0; i < seam_count(); ++i) refused += seam_at(i).failed;
    seam_end();

    ASSERT_GT(refused, 0) << "the lookup asked the C library for nothing";
    EXPECT_EQ(name, object_offset(pc));
    EXPECT_EQ(after, EDOM);
}
