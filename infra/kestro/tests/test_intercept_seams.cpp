// The super handle when the C library has no memory for it.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <signal.h>

#include "seam_alloc.h"

namespace {

// The seam is armed inside the statement, so only the child process that gtest makes for it meets
// the failing malloc and dies of SIGABRT.
TEST(SuperHandleSeamsDeathTest, NoMemoryAbortsTheProcess) {
    __vyl_init();
    EXPECT_EXIT(
        {
            seam_begin();
            seam_fail_nth(SEAM_MALLOC, 1);
            __kestro_get_super_handle();
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST(SuperHandleSeams, OneEightByteBlockFromMalloc) {
    __vyl_init();
    seam_begin();
    void *h = __kestro_get_super_handle();
    // Ends before the assertions, so nothing gtest allocates can fall between seam_begin and
    // seam_end.
    seam_end();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(seam_count(), 1);
    EXPECT_EQ(seam_at(0).kind, SEAM_MALLOC);
    EXPECT_EQ(seam_at(0).a, 8u);
}

}  // namespace
