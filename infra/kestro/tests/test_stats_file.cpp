// The stats file: its name, its bytes, and what the opening refuses. White
// box: reads the library's stats_file_ready and calls open_stats_file and
// format_high_water_snapshot directly. This executable's btrace_traceback_key
// takes the place of the library's weak one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <string>
#include <thread>

#include "internal.h"
#include "tracking_fixture.h"

namespace {
const char *key_text;     // null: leave the buffer alone, as the library's own hook
bool key_fill_no_nul;
int key_calls;
}  // namespace

extern "C" void btrace_traceback_key(char *buffer, size_t size) {
    ++key_calls;
    if (key_fill_no_nul) memset(buffer, 'k', size);
    else if (key_text) snprintf(buffer, size, "%s", key_text);
}

namespace {

using StatsFile = TrackingTest;

std::string dir_path(const std::string &name) { return std::string(KESTRO_STATS_DIR) + "/" + name; }

std::string name_for(const char *comm, const char *fru, const char *slot, pid_t pid) {
    return std::string(comm) + "_" + fru + "_" + slot + "_" + std::to_string(pid) + ".kestro";
}

std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Runs fn in a child process and returns the child's pid once it has exited
// with status 0 (test failures in the child show as a non-zero status).
template <class F> pid_t in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) {
        remove_stats_files(getpid());  // left by an ended process that had this pid
        fn();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return pid;
}

void set_comm(const char *name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

// The command name as the library reads it. qemu-user answers /proc/self/stat
// itself, with the program's file name whatever the thread was renamed to.
std::string comm_now() {
    char comm[64] = "";
    if (FILE *f = fopen("/proc/self/stat", "r")) {
        int pid;
        if (fscanf(f, "%d (%63[^)]) ", &pid, comm) < 2) comm[0] = 0;
        fclose(f);
    }
    return comm;
}
bool rename_shows() {
    set_comm("kt");
    return comm_now() == "kt";
}
const char *rename_reason = "the thread's new name does not show in /proc/self/stat (qemu-user)";

TEST_F(StatsFile, NameIsMadeFromCommandFruSlotAndPid) {
    // Without renaming, the command part is the program's own name, and the
    // unparsable stat line cannot be made.
    const bool renames = rename_shows();
    if (!renames) std::cout << "[   NOTE   ] " << rename_reason << ": command part unchecked\n";
    struct row {
        const char *comm, *fru, *slot;  // null: variable unset
        const char *want_comm, *want_fru, *want_slot;
    } rows[] = {
        {"my app", nullptr, nullptr, "my_app", "FRU", "SLOT_NUM"},
        {"kt", "", "s1", "kt", "", "s1"},  // set but empty: two underscores
        {"a/b c", "fru/../x", "../../etc", "a_b_c", "fru_.._x", ".._.._etc"},
        {")x", "f", "s", "process", "f", "s"},  // the stat line does not parse
    };
    for (const row &r : rows) {
        if (!renames && r.comm[0] == ')') continue;
        pid_t pid = in_child([&] {
            set_comm(r.comm);
            if (r.fru) setenv("PROCESS_FRU", r.fru, 1); else unsetenv("PROCESS_FRU");
            if (r.slot) setenv("PROCESS_SLOT", r.slot, 1); else unsetenv("PROCESS_SLOT");
            open_stats_file();
            EXPECT_EQ(stats_file_ready, 1u);
        });
        std::vector<std::string> files = stats_files_of(pid);
        std::string comm = renames ? r.want_comm : comm_now();
        std::string want = dir_path(name_for(comm.c_str(), r.want_fru, r.want_slot, pid));
        ASSERT_EQ(files.size(), 1u) << r.comm;
        EXPECT_EQ(files[0], want);
        struct stat st;
        ASSERT_EQ(lstat(want.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, KESTRO_STATS_FILE_SIZE);
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);
        EXPECT_EQ(read_file(want), std::string(KESTRO_STATS_FILE_SIZE, '\0'));
        remove_stats_files(pid);
    }
}

TEST_F(StatsFile, KeyHeadsTheFileAndLaterBytesKeepTheirContent) {
    set_comm("kt");
    const std::string path =
        dir_path(name_for(comm_now().c_str(), "kestro-test", "KeyHeads", getpid()));
    setenv("PROCESS_SLOT", "KeyHeads", 1);
    mkdir(KESTRO_STATS_DIR, 0777);
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(std::string(200, 'x').c_str(), f);
        fclose(f);
    }
    key_text = "KEY-123";
    open_stats_file();
    ASSERT_EQ(stats_file_ready, 1u);
    std::string want = "KEY-123" + std::string(1, '\0') + std::string(192, 'x') +
                       std::string(KESTRO_STATS_FILE_SIZE - 200, '\0');
    EXPECT_EQ(read_file(path), want);
    EXPECT_EQ(memcmp(stats_file_map, want.data(), want.size()), 0);  // the mapping is the file

    open_stats_file();  // once per process
    EXPECT_EQ(key_calls, 1);
}

TEST_F(StatsFile, DefaultKeyWritesOnlyItsNul) {
    set_comm("kt");
    setenv("PROCESS_SLOT", "DefaultKey", 1);
    const std::string path =
        dir_path(name_for(comm_now().c_str(), "kestro-test", "DefaultKey", getpid()));
    mkdir(KESTRO_STATS_DIR, 0777);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(std::string(64, 'x').c_str(), f);
    fclose(f);
    open_stats_file();
    ASSERT_EQ(stats_file_ready, 1u);
    std::string got = read_file(path);
    ASSERT_EQ(got.size(), (size_t)KESTRO_STATS_FILE_SIZE);
    EXPECT_EQ(got[0], '\0');
    EXPECT_EQ(got.substr(1, 63), std::string(63, 'x'));
}

TEST_F(StatsFile, KeyWithoutRoomForItsNulLeavesTheFileUnreadyUntilALaterTry) {
    set_comm("kt");
    key_fill_no_nul = true;
    open_stats_file();
    EXPECT_EQ(stats_file_ready, 0u);
    key_fill_no_nul = false;
    key_text = "ok";
    open_stats_file();
    EXPECT_EQ(stats_file_ready, 1u);
    EXPECT_EQ(key_calls, 2);
    EXPECT_STREQ(stats_file_map, "ok");
}

// Whatever sits at the file's path, the library opens nothing but a regular
// file of its own user, and never follows a link.
TEST_F(StatsFile, RefusesLinksFifosAndFilesOfOtherUsers) {
    set_comm("kt");
    mkdir(KESTRO_STATS_DIR, 0777);
    enum kind { SYMLINK, DANGLING_SYMLINK, FIFO, OTHER_USER, DIRECTORY };
    for (kind k : {SYMLINK, DANGLING_SYMLINK, FIFO, OTHER_USER, DIRECTORY}) {
        if (k == OTHER_USER && geteuid() != 0) continue;  // needs chown
        std::string slot = "refuse" + std::to_string(k);
        setenv("PROCESS_SLOT", slot.c_str(), 1);
        const std::string path =
            dir_path(name_for(comm_now().c_str(), "kestro-test", slot.c_str(), getpid()));
        const std::string target = path + ".target";
        switch (k) {
        case SYMLINK:
            close(open(target.c_str(), O_CREAT | O_WRONLY, 0644));
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            break;
        case DANGLING_SYMLINK: ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); break;
        case FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case OTHER_USER:
            close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            break;
        case DIRECTORY: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
        }
        open_stats_file();
        EXPECT_EQ(stats_file_ready, 0u) << k;
        struct stat st;
        switch (k) {
        case SYMLINK:  // the target is neither sized nor written
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
            break;
        case DANGLING_SYMLINK:  // nothing created through the link
            EXPECT_NE(lstat(target.c_str(), &st), 0);
            break;
        case OTHER_USER:
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
            break;
        default: break;
        }
        unlink(target.c_str());
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

TEST_F(StatsFile, OtherThreadsNeverMakeIt) {
    std::thread([] { open_stats_file(); }).join();
    EXPECT_EQ(stats_file_ready, 0u);
    EXPECT_TRUE(stats_files_of(getpid()).empty());
    EXPECT_EQ(key_calls, 0);
}

TEST_F(StatsFile, SnapshotWithNoThreadRegisteredIsZerosAndTheTime) {
    ASSERT_EQ(cs_thread_cnt_global, -1);
    last_alloc_time = 1234567;
    char slot[128];
    memset(slot, 'z', sizeof slot);
    ASSERT_EQ(format_high_water_snapshot(slot), 0);
    const char want[] = "\n0, 0, 0, 0, 1234567\n";
    EXPECT_EQ(std::string(slot, sizeof want - 1), want);
    EXPECT_EQ(std::string(slot + sizeof want - 1, 128 - (sizeof want - 1)),
              std::string(128 - (sizeof want - 1), '\0'));

    char other[128];
    memset(other, 'z', sizeof other);
    int rc = 0;
    std::thread([&] { rc = format_high_water_snapshot(other); }).join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(other, 128), std::string(128, 'z'));
}

}  // namespace
