// Page-aware zeroing through C-library seams: the advice it gives, a failing
// madvise, and a kernel without PROCMAP_QUERY (the lines of /proc/self/maps
// decide then).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <iterator>
#include <memory>

#include "zero_test_util.h"

namespace {

struct advice {
    uintptr_t addr;
    size_t len;
    int advice;
};
__thread bool recording, fail_dontneed;
__thread int n_advice;
__thread advice advices[16];
int denied_queries;  // only the test's thread zeroes
bool deny_queries;

constexpr unsigned long procmap_query = _IOWR('f', 17, char[104]);

}  // namespace

extern "C" {
int madvise(void *addr, size_t len, int adv) {
    if (recording) {
        if (n_advice < 16) advices[n_advice++] = {(uintptr_t)addr, len, adv};
        if (fail_dontneed && adv == MADV_DONTNEED) {
            errno = EINVAL;
            return -1;
        }
    }
    return (int)syscall(SYS_madvise, addr, len, adv);
}

// <sys/ioctl.h> names this the way the library's build calls it (__ioctl_time64
// on 32-bit targets with a 64-bit time_t).
int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (deny_queries && request == procmap_query) {
        ++denied_queries;
        errno = ENOTTY;
        return -1;
    }
    return (int)syscall(SYS_ioctl, fd, request, arg);
}
}

namespace {

const size_t ps = page_sz();

void record(bool fail = false) {
    recording = true;
    fail_dontneed = fail;
    n_advice = 0;
}
void stop_recording() { recording = false; }

TEST(ZeroRegionSeams, OneAdviceOverTheWholePagesOnly) {
    struct { size_t off, len; const char *what; } cases[] = {
        {0, 3 * ps, "three aligned pages"},
        {ps / 2, 4 * ps, "mid page to mid page four later"},
    };
    for (auto &c : cases) {
        mapping m(ANON_PRIVATE, 5);
        ASSERT_TRUE(m.p);
        memset(m.p, 0x5a, m.len);
        record();
        stats_delta d = zero_with(0, m.p + c.off, c.len);
        stop_recording();
        std::vector<bool> res = resident(m.p, 5);
        EXPECT_TRUE(all_bytes(m.p + c.off, c.len, 0)) << c.what;
        if (under_qemu() || !kpageflags_readable()) continue;
        uintptr_t start = ((uintptr_t)m.p + c.off + ps - 1) & ~(uintptr_t)(ps - 1);
        ASSERT_EQ(n_advice, 1) << c.what;
        EXPECT_EQ(advices[0].addr, start) << c.what;
        EXPECT_EQ(advices[0].len, 3 * ps) << c.what;
        EXPECT_EQ(advices[0].advice, MADV_DONTNEED) << c.what;
        EXPECT_EQ(d.released_bytes, 3 * ps) << c.what;
        // Not written: the pages given back are not resident.
        size_t first = (start - (uintptr_t)m.p) / ps;
        for (size_t i = first; i < first + 3; ++i) EXPECT_FALSE(res[i]) << c.what << " " << i;
    }
    if (under_qemu()) GTEST_SKIP() << qemu_reason << "; zeroed bytes checked, advice not";
    if (!kpageflags_readable()) GTEST_SKIP() << "no access to /proc/kpageflags";
}

TEST(ZeroRegionSeams, RefusedAdviceIsReplacedByWrites) {
    mapping m(ANON_PRIVATE, 4);
    ASSERT_TRUE(m.p);
    memset(m.p, 0x5a, m.len);
    record(true);
    stats_delta d = zero_with(1, m.p + 1, m.len - 1);
    stop_recording();
    EXPECT_TRUE(all_bytes(m.p + 1, m.len - 1, 0));
    EXPECT_EQ(m.p[0], 0x5a);
    EXPECT_EQ(d.calls, 1u);
    EXPECT_EQ(d.released_calls, 0u);  // nothing was given back
    EXPECT_EQ(d.released_bytes, 0u);
    if (under_qemu() || !kpageflags_readable()) return;
    EXPECT_EQ(n_advice, 1);  // it was asked, and refused
}

// Enough mappings that /proc/self/maps takes several reads, below the
// region's so that its lines come late; alternate protections keep them
// from merging.
struct crowd {
    std::vector<std::unique_ptr<mapping>> maps;
    crowd() {
        for (int i = 0; i < 200; ++i) {
            maps.push_back(std::make_unique<mapping>(ANON_PRIVATE, 1));
            if (i % 2) mprotect(maps.back()->p, ps, PROT_READ);
        }
    }
};

size_t maps_size() {
    int fd = open("/proc/self/maps", O_RDONLY);
    char buf[4096];
    size_t n = 0;
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) n += (size_t)k;
    close(fd);
    return n;
}

TEST(ZeroRegionSeams, WithoutProcmapQueryTheLinesOfMapsDecide) {
    struct { map_kind first, second; bool split, released; const char *what; } cases[] = {
        {ANON_PRIVATE, ANON_PRIVATE, false, true, "one anonymous mapping"},
        {ANON_PRIVATE, ANON_PRIVATE, true, true, "two anonymous mappings side by side"},
        {ANON_PRIVATE, FILE_SHARED, true, false, "anonymous into a shared file"},
        {ANON_PRIVATE, FILE_PRIVATE, true, false, "anonymous into a private file"},
        {FILE_PRIVATE, ANON_PRIVATE, true, false, "a private file into anonymous"},
        {ANON_SHARED, ANON_SHARED, false, false, "shared memory"},
    };
    constexpr size_t stride = 8;  // pages per case, two left between cases
    mapping arena(ANON_PRIVATE, stride * std::size(cases));
    ASSERT_TRUE(arena.p);
    crowd many;  // mmap hands out addresses downwards: below the arena
    ASSERT_LT((uintptr_t)many.maps.back()->p, (uintptr_t)arena.p);
    ASSERT_GT(maps_size(), 4096u);
    deny_queries = true;
    bool native = !under_qemu();
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto &c = cases[i];
        char *base = arena.p + i * stride * ps;
        mapping first(c.first, 6, base);
        ASSERT_EQ(first.p, base) << c.what;
        std::unique_ptr<mapping> second;
        if (c.split && c.second == ANON_PRIVATE && c.first == ANON_PRIVATE) {
            // Anonymous halves would merge: a flag of its own keeps one apart.
            ASSERT_EQ(madvise(base + 3 * ps, 3 * ps, MADV_DONTFORK), 0);
        } else if (c.split) {
            second = std::make_unique<mapping>(c.second, 3, base + 3 * ps);
            ASSERT_EQ(second->p, base + 3 * ps) << c.what;
        }
        stats_delta d = zero_with(0, base + 10, 6 * ps - 20);
        EXPECT_TRUE(all_bytes(base + 10, 6 * ps - 20, 0)) << c.what;
        if (!c.released) {
            EXPECT_EQ(d.released_calls, 0u) << c.what;
        } else if (native) {
            EXPECT_EQ(d.released_calls, 1u) << c.what;
            EXPECT_EQ(d.released_bytes, 4 * ps) << c.what;
        }
    }
    EXPECT_EQ(denied_queries, 1);  // asked once, then remembered
    if (!native) GTEST_SKIP() << qemu_reason << "; written cases checked, given back not";
}

}  // namespace
