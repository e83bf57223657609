// High-water marks as the host reads them through kestro_stats_table, and
// the snapshot lines the main thread writes with them.
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "thread_runner.h"
#include "tracking_fixture.h"

namespace {

using HighWater = TrackingTest;

// The stats file of this process, read whole; empty when there is none.
std::string stats_file() {
    std::vector<std::string> files = stats_files_of(getpid());
    if (files.size() != 1) return "";
    std::string out(KESTRO_STATS_FILE_SIZE, '\0');
    int fd = open(files[0].c_str(), O_RDONLY);
    if (fd < 0) return "";
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    close(fd);
    out.resize(n < 0 ? 0 : n);
    return out;
}

// Slot i (0 hourly .. 4 yearly) up to its first NUL.
std::string slot_text(const std::string &file, int i) {
    return std::string(file.c_str() + 64 + 128 * i);
}

std::string values_of(kestro_callsite bytes_cs, uint64_t bytes, kestro_callsite cnt_cs,
                      uint32_t cnt) {
    char buf[128];
    snprintf(buf, sizeof buf, "\n%" PRIuPTR ", %" PRIu64 ", %" PRIuPTR ", %u, ", bytes_cs, bytes,
             cnt_cs, cnt);
    return buf;
}

TEST_F(HighWater, MarksAreTheLargestOutstandingFiguresOfOneRecord) {
    start_cs();
    const kestro_callsite A = 0xa, B = 0xb;
    void *a1 = alloc_at(A, 100), *a2 = alloc_at(A, 100), *a3 = alloc_at(A, 100);
    current_stats *m = kestro_stats_table[0];
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->max_cnt, 3u);
    EXPECT_EQ(m->max_bytes, 300u);
    __kestro_free(a1);
    __kestro_free(a2);
    void *a4 = alloc_at(A, 100);  // 2 outstanding, 200 bytes: no rise
    EXPECT_EQ(m->max_cnt, 3u);
    EXPECT_EQ(m->max_bytes, 300u);
    EXPECT_EQ(m->max_bytes_callsite, A);
    EXPECT_EQ(m->max_cnt_callsite, A);

    void *b = alloc_at(B, 1000);  // raises the byte mark only
    EXPECT_EQ(m->max_bytes, 1000u);
    EXPECT_EQ(m->max_bytes_callsite, B);
    EXPECT_EQ(m->max_cnt, 3u);
    EXPECT_EQ(m->max_cnt_callsite, A);
    for (void *p : {a3, a4, b}) __kestro_free(p);

    stop_clear_cs();  // a registration after a clear starts from 0
    start_cs();
    void *c = alloc_at(A, 10);
    m = kestro_stats_table[0];
    EXPECT_EQ(m->max_bytes, 10u);
    EXPECT_EQ(m->max_cnt, 1u);
    __kestro_free(c);
}

TEST_F(HighWater, MarksOfAThreadThatEndedStayReadable) {
    start_cs();  // on the main thread: the file is made now
    const kestro_callsite X = 0x77;
    void *p = nullptr;
    std::thread([&] { p = alloc_at(X, 500); }).join();
    ASSERT_EQ(load32(cs_thread_cnt_global), 0);
    current_stats *m = kestro_stats_table[0];
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->max_bytes, 500u);  // the thread's storage is gone; its record is not

    void *q = alloc_at(0x78, 5);  // the main thread's rise writes the first snapshot
    std::string f = stats_file();
    ASSERT_EQ(f.size(), (size_t)KESTRO_STATS_FILE_SIZE);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(slot_text(f, i).rfind(values_of(X, 500, X, 1), 0), 0u) << slot_text(f, i);
    __kestro_free(p);
    __kestro_free(q);
}

TEST_F(HighWater, SnapshotTakesEachMaximumTiesGoingToTheLowerSlot) {
    start_cs();
    thread_runner first, second;
    std::vector<void *> blocks;
    first.run([&] { blocks.push_back(alloc_at(0x100, 64)); });   // slot 0
    second.run([&] {                                              // slot 1
        blocks.push_back(alloc_at(0x200, 64));
        blocks.push_back(alloc_at(0x201, 8));
        blocks.push_back(alloc_at(0x201, 8));
    });
    blocks.push_back(alloc_at(0x300, 1));  // slot 2: the main thread writes
    std::string f = stats_file();
    EXPECT_EQ(slot_text(f, 0).rfind(values_of(0x100, 64, 0x201, 2), 0), 0u) << slot_text(f, 0);
    for (void *p : blocks) __kestro_free(p);
}

TEST_F(HighWater, OnlyTheMainThreadMakesTheFileOrWritesIt) {
    thread_runner worker;
    std::vector<void *> blocks;
    worker.run([&] {
        start_cs();  // not the main thread: no file
        for (int i = 0; i < 10; ++i) blocks.push_back(alloc_at(0x51, 10));
    });
    EXPECT_TRUE(stats_files_of(getpid()).empty());
    blocks.push_back(alloc_at(0x52, 1));  // a rise on the main thread makes it
    std::string f = stats_file();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(slot_text(f, 0).rfind(values_of(0x51, 100, 0x51, 10), 0), 0u) << slot_text(f, 0);
    for (void *p : blocks) __kestro_free(p);
}

TEST_F(HighWater, NoSnapshotWhileTheMainThreadRaisesNoMark) {
    start_cs();  // opens the file
    std::vector<void *> blocks;
    std::thread([&] {
        for (int i = 0; i < 50; ++i) blocks.push_back(alloc_at(0x61, 10));
    }).join();
    std::string f = stats_file();
    ASSERT_EQ(f.size(), (size_t)KESTRO_STATS_FILE_SIZE);
    EXPECT_EQ(f, std::string(KESTRO_STATS_FILE_SIZE, '\0'));
    for (void *p : blocks) __kestro_free(p);
}

}  // namespace
