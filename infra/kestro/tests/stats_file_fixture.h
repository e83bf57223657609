// Stats-file tests in a child process, and a /tmp of the child's own: a
// private mount namespace with a fresh file system at /tmp (full, read-only,
// without fallocate...), so the machine's /tmp is never touched. Mounting
// needs CAP_SYS_ADMIN (tests run as root in CI); where it is refused the
// tests that need it are skipped with that reason.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tracking_fixture.h"

// Runs fn in a child process and returns the child's pid once it has exited
// with status 0 (test failures in the child show as a non-zero status, a
// signal that killed it by name).
template <class F> pid_t in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) {
        remove_stats_files(getpid());  // left by an ended process that had this pid
        fn();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? std::string("child killed by ") + strsignal(WTERMSIG(status))
                                : "child status " + std::to_string(status));
    return pid;
}

// In the calling (child) process: /tmp becomes a new mount of fstype, seen
// by this process alone.
inline bool private_tmp(const char *fstype, const char *options, unsigned long flags = 0) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("kestro-test", "/tmp", fstype, flags, options) == 0;
}

// Whether this process may do that at all, asked of a child.
inline bool private_tmp_allowed() {
    pid_t pid = fork();
    if (pid == 0) _exit(private_tmp("tmpfs", "size=64k") ? 0 : 1);
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define SKIP_WITHOUT_PRIVATE_TMP()                                                         \
    do {                                                                                   \
        if (!private_tmp_allowed())                                                        \
            GTEST_SKIP() << "no private mount namespace with a tmpfs at /tmp here (needs " \
                            "CAP_SYS_ADMIN)";                                              \
    } while (0)

// Fills the file system at dir until it has no block left.
inline void fill_up(const char *dir) {
    std::string path = std::string(dir) + "/fill";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
}
