// The stats file across fork, against a clock this executable controls. The
// child inherits the parent's shared mapping of the parent's file; its own
// figures belong in a file of its own, named after its own process id.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "seam_time.h"
#include "tracking_fixture.h"

namespace {

using ForkStatsFile = TrackingTest;
const time_t T0 = 1000000000;

std::string file_of(pid_t pid) { return stats_file_bytes(pid); }

std::string hourly(const std::string &file) { return file.size() < 192 ? "" : file.substr(64, 128); }

TEST_F(ForkStatsFile, AChildWritesItsSnapshotsIntoAFileOfItsOwn) {
    set_now(T0);
    start_cs();
    std::vector<void *> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(alloc_at(0xa1, 10));  // snapshots at T0
    const std::string parent_before = file_of(getpid());
    // The first rise wrote every slot: 10 bytes in 1 block.
    ASSERT_NE(hourly(parent_before).find(", 10, "), std::string::npos)
        << parent_before.size() << " [" << hourly(parent_before) << "]";

    pid_t pid = fork();
    if (pid == 0) {
        remove_stats_files(getpid());  // left by an ended process that had this pid
        // Two hours on, the child's marks rise (to 40 bytes in 4 blocks first):
        // an hourly snapshot is due.
        set_now(T0 + 7200);
        for (int i = 0; i < 5; ++i) alloc_at(0xa1, 10);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(file_of(getpid()), parent_before) << "the child wrote into the parent's file";
    const std::string child = file_of(pid);
    EXPECT_NE(hourly(child).find(", 40, "), std::string::npos) << hourly(child);
    EXPECT_NE(hourly(child).find(std::to_string(T0 + 7200)), std::string::npos);
    remove_stats_files(pid);
    for (void *p : blocks) __kestro_free(p);
}

}  // namespace
