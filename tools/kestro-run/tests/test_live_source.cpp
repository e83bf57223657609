// kestro-run --live's source against a program whose four threads claim
// 9000 sites at once, past the site table's first chunk, and then allocate
// and free at each without pause: every reading is of published sites with
// figures the program can have held, and once it is quiet the reading is what
// it holds exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../../../infra/kestro/tests/emulator.h"
#include "live_source.h"

namespace {

// Reads the child's output until it has said line.
bool wait_for_line(int fd, std::string *seen, const std::string &line) {
    char buf[256];
    while (seen->find(line + "\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen->append(buf, (size_t)n);
    }
    return true;
}

TEST(live_source, readings_of_a_program_claiming_sites_are_of_figures_it_held) {
    if (under_qemu_user())
        GTEST_SKIP() << "under qemu-user the program's memory is the emulator's guest space, "
                        "which the source does not read";
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(PRELOAD_LIB, real));
    std::string dir = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string go = dir + "/live-source-go-" + std::to_string(getpid());
    std::string end = go + "-end";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]), close(out[1]);
        setenv("LD_PRELOAD", real, 1);
        setenv("KESTRO_DEPTH", "4", 1);
        execl(LIVE_FIXTURE, LIVE_FIXTURE, go.c_str(), "churn", end.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string said;
    ASSERT_TRUE(wait_for_line(out[0], &said, "fixture churns")) << said;

    live_source *src = live_source_new(pid, real);
    unsigned readings = 0, most_sites = 0;
    std::map<std::vector<uintptr_t>, std::pair<uint64_t, uint64_t>> first;
    time_t give_up = time(nullptr) + 120;
    while (readings < 100 && time(nullptr) < give_up) {
        live_snapshot s;
        std::string why;
        live_state st = live_source_read(src, &s, &why);
        ASSERT_EQ(st, LIVE_READ) << why;
        readings++;
        most_sites = std::max(most_sites, (unsigned)s.sites.size());
        EXPECT_LE(s.blocks, 4u + 4 * 9000) << "reading " << readings;
        // Held: the pattern, and what starting the threads allocated; the
        // first reading says which, and every later one must agree.
        std::map<std::vector<uintptr_t>, std::pair<uint64_t, uint64_t>> held;
        for (const live_site &site : s.sites) {
            ASSERT_GE(site.frames.size(), 1u);
            ASSERT_LE(site.frames.size(), 16u);
            for (uintptr_t f : site.frames) ASSERT_NE(f, 0u) << "a frame not yet published";
            if (site.bytes > 64) held[site.frames] = {site.bytes, site.blocks};
            else EXPECT_LE(site.blocks, 4u) << site.bytes << " bytes";  // a block per thread
        }
        if (readings == 1) {
            first = held;
            unsigned pattern = 0;
            for (auto &h : held)
                pattern += h.second == std::make_pair<uint64_t, uint64_t>(5000, 1) ||
                           h.second == std::make_pair<uint64_t, uint64_t>(3000, 3);
            EXPECT_EQ(pattern, 2u);
        }
        EXPECT_EQ(held, first) << "reading " << readings;
        if (HasFatalFailure() || HasFailure()) break;
    }
    EXPECT_GE(readings, 100u);
    close(open(go.c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(wait_for_line(out[0], &said, "quiet")) << said;

    live_snapshot quiet;
    std::string why;
    EXPECT_EQ(live_source_read(src, &quiet, &why), LIVE_READ) << why;
    uint64_t bytes = 0, blocks = 0;
    for (auto &h : first) bytes += h.second.first, blocks += h.second.second;
    EXPECT_EQ(quiet.bytes, bytes);
    EXPECT_EQ(quiet.blocks, blocks);
    EXPECT_EQ(quiet.sites.size(), first.size());
    live_source_free(src);
    close(open(end.c_str(), O_WRONLY | O_CREAT, 0644));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
    unlink(go.c_str()), unlink(end.c_str());
    printf("%u readings, at most %u sites holding blocks in one\n", readings, most_sites);
}

}  // namespace
