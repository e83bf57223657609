// The stats file against a clock this executable controls: how often a file
// that cannot be made is tried again, and snapshot writes into a file that
// was changed under its mapping. White box: reads stats_file_ready. This
// executable's btrace_traceback_key takes the place of the library's.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"
#include "seam_time.h"
#include "stats_file_fixture.h"

namespace {
bool key_without_nul;  // every attempt then fails at the key, after the hook
int key_calls;
}  // namespace

extern "C" void btrace_traceback_key(char *buffer, size_t size) {
    ++key_calls;
    if (key_without_nul) memset(buffer, 'k', size);
    else snprintf(buffer, size, "key");
}

namespace {

using StatsFileClock = TrackingTest;
const time_t T0 = 1000000000;

// Starts callsite tracking at T0, which makes the file; its path, or empty.
std::string made_at_start() {
    set_now(T0);
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) return "";
    std::vector<std::string> files = stats_files_of(getpid());
    return stats_file_ready && files.size() == 1 ? files[0] : "";
}

// Slot i (0 hourly .. 4 yearly) up to its first NUL.
std::string slot_text(const std::string &file, int i) {
    return file.size() < 704 ? "" : std::string(file.c_str() + 64 + 128 * i);
}

// The child's files are in the machine's /tmp unless it made a /tmp of its own.
template <class F> void in_child_then_clean(F fn) { remove_stats_files(in_child(fn)); }

void free_all(std::vector<void *> &blocks) {
    for (void *p : blocks) __kestro_free(p);
    blocks.clear();
}

TEST_F(StatsFileClock, AFileThatCannotBeMadeIsTriedAtMostOnceASecond) {
    key_without_nul = true;
    set_now(T0);
    std::vector<void *> blocks{alloc_at(0x10, 1)};  // the clock reads T0
    start_cs();  // a start from the cleared state tries at once
    EXPECT_EQ(key_calls, 1);
    for (int i = 0; i < 20; ++i) blocks.push_back(alloc_at(0x11, 8));  // each raises a mark
    EXPECT_EQ(key_calls, 1);
    set_now(T0 + 1);
    for (int i = 0; i < 20; ++i) blocks.push_back(alloc_at(0x11, 8));
    EXPECT_EQ(key_calls, 2);

    stop_clear_cs();
    start_cs();  // at once again, in the same second
    EXPECT_EQ(key_calls, 3);
    key_without_nul = false;
    blocks.push_back(alloc_at(0x11, 8));
    EXPECT_EQ(stats_file_ready, 0u);
    set_now(T0 + 2);
    blocks.push_back(alloc_at(0x11, 8));  // the next second's rise makes it
    EXPECT_EQ(key_calls, 4);
    EXPECT_EQ(stats_file_ready, 1u);
    free_all(blocks);
}

// The owner cuts the mapped file to nothing: a store into the mapping would
// raise SIGBUS. The write is left out until the file has its length again
// (grown back with holes, which get their blocks before the write).
TEST_F(StatsFileClock, AFileCutShortUnderItsMappingIsNotWrittenUntilItIsWholeAgain) {
    in_child_then_clean([] {
        const std::string path = made_at_start();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        std::vector<void *> blocks{alloc_at(0x21, 8)};  // the first rise: every slot is due
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);

        ASSERT_EQ(truncate(path.c_str(), KESTRO_STATS_FILE_SIZE), 0);
        blocks.push_back(alloc_at(0x21, 8));  // the same second: not looked at again
        EXPECT_EQ(stats_file_bytes(getpid()), std::string(KESTRO_STATS_FILE_SIZE, '\0'));
        set_now(T0 + 1);
        blocks.push_back(alloc_at(0x21, 8));
        std::string f = stats_file_bytes(getpid());
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(slot_text(f, i).find(", 3, " + std::to_string(T0 + 1) + "\n"),
                      std::string::npos)
                << i << " [" << slot_text(f, i) << "]";
        free_all(blocks);
    });
}

// Cut and grown again on a full file system: the holes cannot get blocks, so
// a store would raise SIGBUS; the write is left out and errno kept.
TEST_F(StatsFileClock, AFileWithHolesOnAFullFileSystemIsNotWritten) {
    SKIP_WITHOUT_PRIVATE_TMP();
    in_child_then_clean([] {
        ASSERT_TRUE(private_tmp("tmpfs", "size=64k")) << strerror(errno);
        std::vector<void *> blocks{alloc_at(0x30, 1)};  // the process's first allocation
        const std::string path = made_at_start();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        ASSERT_EQ(truncate(path.c_str(), KESTRO_STATS_FILE_SIZE), 0);
        fill_up("/tmp");
        set_now(T0 + 1);
        errno = EILSEQ;
        blocks.push_back(alloc_at(0x31, 8));
        EXPECT_EQ(errno, EILSEQ) << strerror(errno);
        EXPECT_EQ(stats_file_bytes(getpid()), std::string(KESTRO_STATS_FILE_SIZE, '\0'));
        free_all(blocks);
    });
}

// The host closes the library's descriptor and opens a file of its own,
// which gets the same number: that file is never touched, and the write is
// left out, since the stats file's length can no longer be looked at.
TEST_F(StatsFileClock, ADescriptorTheHostReusedIsNotTouched) {
    in_child_then_clean([] {
        const std::string path = made_at_start();
        ASSERT_FALSE(path.empty());
        int fd = -1;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (dirent *e = readdir(d)) {
                char link[4096];
                std::string at = std::string("/proc/self/fd/") + e->d_name;
                ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
                if (n > 0 && std::string(link, n) == path) fd = atoi(e->d_name);
            }
            closedir(d);
        }
        ASSERT_GE(fd, 0);
        const std::string host_path = path + ".host";
        ASSERT_EQ(close(fd), 0);
        int opened = open(host_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(opened, 0);
        if (opened != fd) {  // the number the library had
            ASSERT_EQ(dup2(opened, fd), fd);
            close(opened);
        }
        const int host_fd = fd;
        ASSERT_EQ(write(host_fd, "host", 4), 4) << strerror(errno);
        struct stat before, after;
        ASSERT_EQ(fstat(host_fd, &before), 0);
        std::vector<void *> blocks{alloc_at(0x41, 8)};
        ASSERT_EQ(fstat(host_fd, &after), 0);
        EXPECT_EQ(after.st_size, 4);
        EXPECT_EQ(after.st_blocks, before.st_blocks);
        EXPECT_EQ(stats_file_bytes(getpid()), "key" + std::string(KESTRO_STATS_FILE_SIZE - 3, '\0'));
        close(host_fd);
        unlink(host_path.c_str());
        free_all(blocks);
    });
}

}  // namespace
