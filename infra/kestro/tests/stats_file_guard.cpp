// Linked into every test program: a test leaves the machine's stats
// directory as it found it. The file a test process makes there under its
// own pid is the test's to remove; one still there when the process ends
// fails the program, and is removed so that even then nothing stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tracking_fixture.h"

namespace {

class StatsFileGuard : public ::testing::Environment {
    // An ended process's, from before this pid came round again.
    void SetUp() override { remove_stats_files(getpid()); }
    void TearDown() override {
        for (const std::string &f : stats_files_of(getpid())) {
            ADD_FAILURE() << "the test left its stats file " << f << " behind";
            unlink(f.c_str());
        }
    }
};

[[maybe_unused]] ::testing::Environment *const guard =
    ::testing::AddGlobalTestEnvironment(new StatsFileGuard);

}  // namespace
