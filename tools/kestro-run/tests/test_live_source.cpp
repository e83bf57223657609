// kestro-run --live's source against a program whose four threads claim
// 9000 sites at once, past the site table's first chunk, and then allocate
// and free at each without pause: every reading is of published sites with
// figures the program can have held, and once it is quiet the reading is what
// it holds exactly; with the preload library as built and stripped, which the
// source reads no differently.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "read/live_source.h"
#include "preload_run.h"
#include "read/shared_read.h"

namespace {

// Reads the child's output until it has said line, handing a mapping, as
// kestro-run does, to each of its images that asks for one meanwhile.
bool wait_for_line(int fd, std::string *seen, const std::string &line, int listener, pid_t pid,
                   std::vector<int> *mappings) {
    char buf[256];
    while (seen->find(line + "\n") == std::string::npos) {
        pollfd p[2] = {{fd, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return false;
        if (p[1].revents & POLLIN) {
            int m = shared_serve(listener, pid);
            if (m >= 0) mappings->push_back(m);
        }
        if (!p[0].revents) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen->append(buf, (size_t)n);
    }
    return true;
}

void read_while_it_churns(const char *real) {
    std::string dir = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string go = dir + "/live-source-go-" + std::to_string(getpid());
    std::string end = go + "-end";
    std::string name;
    int listener = shared_listen(&name);
    ASSERT_GE(listener, 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]), close(out[1]);
        shared_child_env(name);
        setenv("KESTRO_DEPTH", "4", 1);
        setenv("LD_PRELOAD", real, 1);
        execl(LIVE_FIXTURE, LIVE_FIXTURE, go.c_str(), "churn", end.c_str(), (char *)nullptr);
        // A program of this target on another machine: through the
        // emulator, which hands the preload library to it alone.
        std::vector<std::string> emu = emulator_words();
        if (errno != ENOEXEC || emu.empty()) _exit(127);
        unsetenv("LD_PRELOAD");
        std::string lp = std::string("LD_PRELOAD=") + real;
        std::vector<char *> args;
        for (std::string &w : emu) args.push_back(&w[0]);
        for (const char *a : {"-E", lp.c_str(), LIVE_FIXTURE, go.c_str(), "churn", end.c_str()})
            args.push_back((char *)a);
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    // A check that ends the test early ends the child too.
    struct reaper {
        pid_t pid;
        ~reaper() {
            if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        }
    } child{pid};
    std::vector<int> mappings;
    std::string said;
    ASSERT_TRUE(wait_for_line(out[0], &said, "fixture churns", listener, pid, &mappings)) << said;

    live_source *src = live_source_new(&mappings);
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
        // The pattern's 4, what starting each of the 4 threads allocated
        // (the loader's thread-local block), and a block per thread at
        // each of the 9000 sites at most.
        EXPECT_LE(s.blocks, 4u + 4 + 4 * 9000) << "reading " << readings;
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
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GE(readings, 100u);
    close(open(go.c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(wait_for_line(out[0], &said, "quiet", listener, pid, &mappings)) << said;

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
    child.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]), close(listener);
    for (int fd : mappings) close(fd);
    unlink(go.c_str()), unlink(end.c_str());
    printf("%u readings, at most %u sites holding blocks in one\n", readings, most_sites);
}

TEST(live_source, readings_of_a_program_claiming_sites_are_of_figures_it_held) {
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(PRELOAD_LIB, real));
    read_while_it_churns(real);
}

TEST(live_source, a_stripped_preload_library_is_read_alike) {
    if (access(STRIP, X_OK) != 0) GTEST_SKIP() << STRIP << " is not here (a board)";
    std::string dir = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    dir += "/live-source-strip-XXXXXX";
    ASSERT_TRUE(mkdtemp(&dir[0]));
    std::string lib = dir + "/libkestro_preload.so";
    std::string cmd = std::string("cp '") + PRELOAD_LIB + "' '" + lib + "' && '" + STRIP +
                      "' --strip-all '" + lib + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    read_while_it_churns(lib.c_str());
    unlink(lib.c_str()), rmdir(dir.c_str());
}

}  // namespace
