// Helpers for the tracking tests: allocations at a chosen call site, the
// pools as the host reads them, and a fixture that gives each test's stats
// files a name of their own and removes them afterwards.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

inline alloc_header *header_of(void *p) { return (alloc_header *)p - 1; }

inline int32_t thread_id() { return (int32_t)syscall(SYS_gettid); }

// Every tracking test allocates through these two slots.
inline void *alloc_at(kestro_callsite callsite, size_t size) {
    static stats_record *type_slot, *group_slot;
    return __kestro_malloc(callsite, &type_slot, "tracking", &group_slot, "tracking", size);
}

inline std::vector<cs_info *> cs_records() {
    cs_info *pool;
    int n = kestro_malloc_cs_show(&pool);
    std::vector<cs_info *> out;
    for (int i = 0; i < n; ++i) out.push_back(pool + i);
    return out;
}

inline cs_info *cs_find(int32_t tid, kestro_callsite callsite) {
    for (cs_info *r : cs_records())
        if (r->tid == tid && r->callsite == callsite) return r;
    return nullptr;
}

inline std::vector<bt_info *> bt_records() {
    bt_info *pool;
    int n = kestro_malloc_bt_show(&pool);
    std::vector<bt_info *> out;
    for (int i = 0; i < n; ++i) out.push_back(kestro_malloc_get_bt_info_by_idx(pool, i));
    return out;
}

inline uint32_t load32(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
inline int32_t load32(const int32_t &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }

inline std::vector<std::string> stats_files_of(pid_t pid) {
    std::vector<std::string> out;
    std::string tail = "_" + std::to_string(pid) + ".kestro";
    if (DIR *d = opendir(KESTRO_STATS_DIR)) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(std::string(KESTRO_STATS_DIR) + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// The bytes of the one stats file of a process; empty unless it has exactly one.
inline std::string stats_file_bytes(pid_t pid) {
    std::vector<std::string> files = stats_files_of(pid);
    if (files.size() != 1) return "";
    std::string out(KESTRO_STATS_FILE_SIZE, '\0');
    int fd = open(files[0].c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : pread(fd, &out[0], out.size(), 0);
    if (fd >= 0) close(fd);
    out.resize(n < 0 ? 0 : n);
    return out;
}

inline void remove_stats_files(pid_t pid) {
    for (const std::string &f : stats_files_of(pid)) unlink(f.c_str());
}

class TrackingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PROCESS_FRU", "kestro-test", 1);
        setenv("PROCESS_SLOT", ::testing::UnitTest::GetInstance()->current_test_info()->name(), 1);
        // pids come round again: a file with this pid is an ended process's
        remove_stats_files(getpid());
    }
    void TearDown() override { remove_stats_files(getpid()); }

    static void start_cs() {
        const char *err = nullptr;
        ASSERT_EQ(kestro_malloc_cs_start(&err), 0) << (err ? err : "");
    }
    static void stop_clear_cs() {
        const char *err = nullptr;
        kestro_malloc_cs_stop();
        ASSERT_EQ(kestro_malloc_cs_clear(&err), 0) << (err ? err : "");
    }
    static void start_bt(kestro_callsite callsite, uint32_t depth) {
        const char *err = nullptr;
        ASSERT_EQ(kestro_malloc_bt_start(callsite, depth, &err), 0) << (err ? err : "");
    }
    static void stop_clear_bt() {
        const char *err = nullptr;
        kestro_malloc_bt_stop();
        ASSERT_EQ(kestro_malloc_bt_clear(&err), 0) << (err ? err : "");
    }
};
