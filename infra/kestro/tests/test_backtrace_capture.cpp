// Capture with the library's own stack walker: the captured frames must reach
// out of the library into the code that allocated. On ARM that needs unwind
// tables in the library; without them every stack is all zeros.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>

namespace {

constexpr kestro_callsite site = 0x5150;

__attribute__((noinline)) void *allocate_here() {
    static stats_record *type_slot, *group_slot;
    void *p = __kestro_malloc(site, &type_slot, "capture", &group_slot, "capture", 24);
    __asm__ volatile("" ::: "memory");  // keep this frame: no tail call
    return p;
}

const void *object_of(const void *addr) {
    Dl_info info;
    return dladdr(addr, &info) ? info.dli_fbase : nullptr;
}

TEST(BacktraceCapture, FramesReachTheAllocatingProgram) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_bt_start(site, 16, &err), 0) << (err ? err : "");
    void *p = allocate_here();
    ASSERT_NE(p, nullptr);

    bt_info *pool;
    ASSERT_EQ(kestro_malloc_bt_show(&pool), 1);
    bt_info *rec = kestro_malloc_get_bt_info_by_idx(pool, 0);
    ASSERT_EQ(rec->callsite, site);
    const void *program = object_of((const void *)&allocate_here);
    ASSERT_NE(program, nullptr);
    int in_program = 0, filled = 0;
    for (uint32_t i = 0; i < rec->depth; ++i) {
        if (!rec->frames[i]) continue;
        ++filled;
        if (object_of((const void *)rec->frames[i]) == program) ++in_program;
    }
    EXPECT_GT(filled, 1);
    EXPECT_GT(in_program, 0) << "no captured frame lies in the test program";

    __kestro_free(p);
    ASSERT_EQ(kestro_malloc_bt_stop(), 0);
    ASSERT_EQ(kestro_malloc_bt_clear(&err), 0);
}

}  // namespace
