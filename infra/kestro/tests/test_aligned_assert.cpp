// The final check of __kestro_posix_memalign: the caller's variable must
// still hold the block when the call ends. This executable defines two of
// the names the allocation path calls through their exported names (the
// type table of a new record, and the stack walker of backtrace tracking),
// which write the caller's variable when told to, once on an untracked path
// and once on a tracked one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>

#include <string>

namespace {
void **victim;  // the caller's variable, while armed
void scribble() {
    if (victim) *victim = (void *)0xbad;
}
}  // namespace

extern "C" hash_table *get_my_ti_hash_table_handle(void) {
    scribble();
    using fn = hash_table *(*)(void);
    static fn real = (fn)dlsym(RTLD_NEXT, "get_my_ti_hash_table_handle");
    return real();
}

extern "C" int ruvo_get_traceback(void **buffer, int size) {
    scribble();
    for (int i = 0; i < size; ++i) buffer[i] = (void *)(uintptr_t)(0x1000 + i);
    return size;
}

namespace {

// The C library's assertion report: file:line: function: Assertion `cond' failed.
const char *const report =
    "infra/kestro/src/instrumented_malloc_free\\.cpp:[0-9]+: __kestro_posix_memalign: "
    "Assertion `\\*memptr == pmemalignp' failed\\.";

int aligned(kestro_callsite cs, stats_record **type_slot, void **out) {
    static stats_record *group_slot;
    return __kestro_posix_memalign(cs, type_slot, "pm_type", &group_slot, "pm_group", out, 64, 10);
}

TEST(PosixMemalignCheck, PassesWhenNothingWritesTheVariable) {
    stats_record *slot = nullptr;
    void *p = nullptr;
    ASSERT_EQ(aligned(1, &slot, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 64, 0u);
    __kestro_free(p);
}

TEST(PosixMemalignDeathTest, AWriteOnAnUntrackedPathStopsTheProcess) {
    EXPECT_DEATH(
        {
            stats_record *slot = nullptr;  // empty: its record goes into a table
            void *p = nullptr;
            victim = &p;
            aligned(1, &slot, &p);
        },
        report);
}

TEST(PosixMemalignDeathTest, AWriteOnATrackedPathStopsTheProcess) {
    EXPECT_DEATH(
        {
            const char *err = nullptr;
            if (kestro_malloc_bt_start(0x77, 4, &err) != 0) abort();
            stats_record *slot = nullptr;
            void *p = nullptr;
            aligned(0x77, &slot, &p);  // binds the slot, untouched
            __kestro_free(p);
            victim = &p;
            aligned(0x77, &slot, &p);  // the bound slot: only the stack walk writes
        },
        report);
}

}  // namespace
