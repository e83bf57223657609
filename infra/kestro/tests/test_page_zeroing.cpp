// Page-aware zeroing against the real kernel: what is given back, what is
// written, and that every byte of the region reads as zero in every case.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "zero_test_util.h"

namespace {

const size_t ps = page_sz();

// The region [off, off + len) of a mapping filled with 0x5a; bytes around it
// must keep their value.
void expect_zeroed_and_rest_kept(const char *base, size_t total, size_t off, size_t len,
                                 const std::string &what, unsigned char rest = 0x5a) {
    EXPECT_TRUE(all_bytes(base + off, len, 0)) << what;
    EXPECT_TRUE(all_bytes(base, off, rest)) << what << ": bytes before the region";
    EXPECT_TRUE(all_bytes(base + off + len, total - off - len, rest))
        << what << ": bytes after the region";
}

TEST(MemsetCr, NonZeroFillIsMemsetAndCountsNothing) {
    mapping m(ANON_PRIVATE, 4), ref(ANON_PRIVATE, 4);
    ASSERT_TRUE(m.p && ref.p);
    // 0x100 is not 0, so it is memset's, which fills with its low byte.
    for (int c : {1, 0x5a, 0xff, -1, 0x100}) {
        memset(m.p, 0x33, m.len);
        memset(ref.p, 0x33, ref.len);
        zero_stats_group before[2] = {stats_of(0), stats_of(1)};
        EXPECT_EQ(memset_cr(m.p + 7, c, 3 * ps), m.p + 7);
        memset(ref.p + 7, c, 3 * ps);
        EXPECT_EQ(memcmp(m.p, ref.p, m.len), 0) << c;
        for (int g : {0, 1}) {
            stats_delta d = delta(before[g], stats_of(g));
            EXPECT_EQ(d.calls | d.bytes | d.released_calls | d.released_bytes, 0u) << c;
        }
    }
}

TEST(ZeroRegion, WithoutAWholePageItWrites) {
    bool native = !under_qemu();
    mapping m(ANON_PRIVATE, 4);
    ASSERT_TRUE(m.p);
    struct { size_t off, len; const char *what; } cases[] = {
        {0, 0, "empty"},
        {5, 1, "one byte"},
        {0, ps - 1, "a page less one byte"},
        {1, ps - 1, "up to a page boundary"},
        {ps / 2, ps, "across a boundary"},
        {1, 2 * ps - 2, "just short of a whole page"},
    };
    for (int g : {0, 1})
        for (auto &c : cases) {
            std::string what = std::string(c.what) + (g ? " (bzero_cr)" : " (memset_cr)");
            memset(m.p, 0x5a, m.len);
            stats_delta d = zero_with(g, m.p + c.off, c.len);
            expect_zeroed_and_rest_kept(m.p, m.len, c.off, c.len, what);
            EXPECT_EQ(d.calls, 1u) << what;
            EXPECT_EQ(d.bytes, c.len) << what;
            EXPECT_EQ(d.released_calls, 0u) << what;
            EXPECT_EQ(d.released_bytes, 0u) << what;
            if (native) {
                EXPECT_EQ(resident(m.p, 4), std::vector<bool>(4, true)) << what;
            }
        }
}

TEST(ZeroRegion, WholeAnonymousPagesGoBackPartialOnesAreWritten) {
    bool native = !under_qemu();
    bool frames = kpageflags_readable();
    struct { size_t off, len; size_t first, pages; bool touched; const char *what; } cases[] = {
        {ps, 3 * ps, 1, 3, true, "three aligned pages"},
        {ps, 3 * ps, 1, 3, false, "three aligned pages never touched"},
        {ps / 2, 4 * ps, 1, 3, true, "mid page to mid page four later"},
        {ps, 3 * ps + 100, 1, 3, true, "aligned start, partial end"},
        {ps - 1, 3 * ps + 1, 1, 3, true, "partial start, aligned end"},
        {0, 6 * ps, 0, 6, false, "the whole mapping, never touched"},
    };
    for (int g : {0, 1})
        for (auto &c : cases) {
            std::string what = std::string(c.what) + (g ? " (bzero_cr)" : " (memset_cr)");
            mapping m(ANON_PRIVATE, 6);
            ASSERT_TRUE(m.p);
            if (c.touched) memset(m.p, 0x5a, m.len);
            stats_delta d = zero_with(g, m.p + c.off, c.len);
            // Before any read: reading maps the zero page, which counts as resident.
            std::vector<bool> res = resident(m.p, 6);
            expect_zeroed_and_rest_kept(m.p, m.len, c.off, c.len, what, c.touched ? 0x5a : 0);
            EXPECT_EQ(d.calls, 1u) << what;
            EXPECT_EQ(d.bytes, c.len) << what;
            if (!native || (c.touched && !frames)) continue;
            EXPECT_EQ(d.released_calls, 1u) << what;
            EXPECT_EQ(d.released_bytes, c.pages * ps) << what;
            for (size_t i = c.first; i < c.first + c.pages; ++i)
                EXPECT_FALSE(res[i]) << what << ": page " << i << " still resident";
            // Partial pages at the ends were written, so they are resident.
            if (c.off % ps) {
                EXPECT_TRUE(res[c.off / ps]) << what;
            }
            if ((c.off + c.len) % ps) {
                EXPECT_TRUE(res[(c.off + c.len) / ps]) << what;
            }
        }
    if (!native) GTEST_SKIP() << qemu_reason << "; zeroed bytes checked, page state not";
    if (!frames) GTEST_SKIP() << "no access to /proc/kpageflags; touched cases unchecked";
}

// Pages whose content is not the kernel's to drop: shared memory and files,
// present or not. A file must hold zeros where it was written.
TEST(ZeroRegion, SharedAndFileMappingsAreWrittenNeverGivenBack) {
    for (map_kind k : {ANON_SHARED, FILE_SHARED, FILE_PRIVATE})
        for (bool touched : {true, false}) {
            std::string what = std::string(kind_name(k)) + (touched ? ", touched" : ", untouched");
            mapping m(k, 5);
            ASSERT_TRUE(m.p) << what;
            if (touched) memset(m.p, 0x5a, m.len);
            unsigned char rest = touched ? 0x5a : k == ANON_SHARED ? 0 : 0x77;
            stats_delta d = zero_with(0, m.p + ps / 2, 4 * ps);
            expect_zeroed_and_rest_kept(m.p, m.len, ps / 2, 4 * ps, what, rest);
            EXPECT_EQ(d.released_calls, 0u) << what;
            EXPECT_EQ(d.released_bytes, 0u) << what;
            if (k == FILE_SHARED) {
                ASSERT_EQ(msync(m.p, m.len, MS_SYNC), 0);
                EXPECT_TRUE(file_bytes(m.fd, ps / 2, 4 * ps, 0)) << what;
            }
            if (k == FILE_PRIVATE) {
                EXPECT_TRUE(file_bytes(m.fd, 0, m.len, 0x77)) << what;
            }
        }
}

// A region whose first whole page is anonymous (and was never touched, so its
// pagemap entry says nothing but "absent") and which runs on into a mapping
// that must not be given back.
TEST(ZeroRegion, RegionFromAnonymousIntoAnotherKindIsWritten) {
    struct { map_kind first, second; const char *what; } cases[] = {
        {ANON_PRIVATE, FILE_SHARED, "anonymous into a shared file"},
        {ANON_PRIVATE, FILE_PRIVATE, "anonymous into a private file"},
        {ANON_PRIVATE, ANON_SHARED, "anonymous into shared memory"},
        {FILE_PRIVATE, ANON_PRIVATE, "a private file into anonymous"},
    };
    for (auto &c : cases) {
        mapping whole(ANON_PRIVATE, 6);
        ASSERT_TRUE(whole.p);
        char *base = whole.p;
        // Replace the halves in place: mappings of both kinds, side by side.
        mapping a(c.first, 3, base), b(c.second, 3, base + 3 * ps);
        ASSERT_EQ(a.p, base) << c.what;
        ASSERT_EQ(b.p, base + 3 * ps) << c.what;
        whole.p = nullptr;  // unmapped through a and b
        stats_delta d = zero_with(1, base + 10, 6 * ps - 20);
        EXPECT_TRUE(all_bytes(base + 10, 6 * ps - 20, 0)) << c.what;
        EXPECT_EQ(d.released_calls, 0u) << c.what;
        EXPECT_EQ(d.released_bytes, 0u) << c.what;
        for (mapping *m : {&a, &b}) {
            if (m->fd < 0) continue;
            bool shared = (m == &a ? c.first : c.second) == FILE_SHARED;
            if (shared) {
                ASSERT_EQ(msync(m->p, m->len, MS_SYNC), 0);
            }
            size_t from = m == &a ? 10 : 0, to = m == &a ? 3 * ps : 3 * ps - 10;
            EXPECT_TRUE(file_bytes(m->fd, from, to - from, shared ? 0 : 0x77)) << c.what;
        }
    }
}

// A locked page cannot be given back: madvise refuses it, or its frame says
// it is unevictable. Its bytes are zeroed all the same.
TEST(ZeroRegion, LockedPagesAreZeroedToo) {
    bool native = !under_qemu();
    for (size_t locked : {0, 2}) {
        mapping m(ANON_PRIVATE, 5);
        ASSERT_TRUE(m.p);
        memset(m.p, 0x5a, m.len);
        // The system call itself: sanitizer runtimes make mlock a no-op.
        if (syscall(SYS_mlock, m.p + locked * ps, ps) != 0)
            GTEST_SKIP() << "mlock refused (RLIMIT_MEMLOCK): " << strerror(errno);
        stats_delta d = zero_with(0, m.p, m.len);
        EXPECT_TRUE(all_bytes(m.p, m.len, 0)) << "locked page " << locked;
        if (native) {
            EXPECT_EQ(d.released_calls, 0u) << "locked page " << locked;
            EXPECT_TRUE(resident(m.p, 5)[locked]);
        }
        syscall(SYS_munlock, m.p + locked * ps, ps);
    }
    if (!native) GTEST_SKIP() << qemu_reason << "; zeroed bytes checked, page state not";
}

// An ordinary user cannot read /proc/kpageflags: a present first page is then
// written, a page never touched is still given back, and errno stays as it was.
TEST(ZeroRegion, UnprivilegedProcess) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    bool native = !under_qemu();
    enum { ZERO_FAILED = 1, PRESENT_RELEASED = 2, ABSENT_KEPT = 4, KPAGEFLAGS_OPEN = 8,
           DROP_FAILED = 16, ERRNO_CHANGED = 32 };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Dropping root makes the process non-dumpable and its /proc/self
        // root-only; dumpable again, it sees what an ordinary process sees.
        if (setgroups(0, nullptr) || setgid(65534) || setuid(65534) ||
            prctl(PR_SET_DUMPABLE, 1) != 0)
            _exit(DROP_FAILED);
        int r = kpageflags_readable() ? KPAGEFLAGS_OPEN : 0;
        for (int group : {0, 1}) {  // memset_cr, bzero_cr
            mapping present(ANON_PRIVATE, 4), absent(ANON_PRIVATE, 4);
            if (!present.p || !absent.p) _exit(DROP_FAILED);
            memset(present.p, 0x5a, present.len);
            errno = 12345;  // the refused open must not show through
            stats_delta dp = zero_with(group, present.p, present.len);
            stats_delta da = zero_with(group, absent.p, absent.len);
            if (errno != 12345) r |= ERRNO_CHANGED;
            if (!all_bytes(present.p, present.len, 0) || !all_bytes(absent.p, absent.len, 0))
                r |= ZERO_FAILED;
            if (dp.released_calls) r |= PRESENT_RELEASED;
            if (da.released_bytes != absent.len) r |= ABSENT_KEPT;
        }
        _exit(r);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int r = WEXITSTATUS(status);
    ASSERT_FALSE(r & DROP_FAILED);
    EXPECT_FALSE(r & ZERO_FAILED);
    EXPECT_FALSE(r & ERRNO_CHANGED) << "errno set by the zeroing";
    if (!native) GTEST_SKIP() << qemu_reason << "; zeroed bytes checked, page state not";
    ASSERT_FALSE(r & KPAGEFLAGS_OPEN) << "an ordinary user can read /proc/kpageflags here";
    EXPECT_FALSE(r & PRESENT_RELEASED);
    EXPECT_FALSE(r & ABSENT_KEPT);
}

// The descriptors of /proc/self files describe the process that opened them.
// A child whose memory differs from its parent's must not decide by them:
// here the child maps a file where the parent has anonymous memory.
TEST(ZeroRegion, ForkedChildJudgesItsOwnMemory) {
    mapping m(ANON_PRIVATE, 4);
    ASSERT_TRUE(m.p);
    memset(m.p, 0x5a, m.len);
    zero_with(0, m.p, m.len);  // opens what the zeroing keeps open
    ASSERT_TRUE(all_bytes(m.p, m.len, 0));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        mapping f(FILE_PRIVATE, 4, m.p);
        if (f.p != m.p) _exit(2);
        stats_delta d = zero_with(0, f.p, f.len);
        _exit(all_bytes(f.p, f.len, 0) && d.released_calls == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child gave back pages of its file mapping";
}

TEST(ZeroRegion, ConcurrentCallsOnManyThreads) {
    constexpr int threads = 4, rounds = 200;
    zero_stats_group before[2] = {stats_of(0), stats_of(1)};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            mapping m(t % 2 ? ANON_PRIVATE : ANON_SHARED, 4);
            if (!m.p) {
                ++bad;
                return;
            }
            for (int i = 0; i < rounds; ++i) {
                memset(m.p, 0x5a, m.len);
                if (t < 2) memset_cr(m.p + 1, 0, m.len - 1);
                else bzero_cr(m.p + 1, m.len - 1);
                if (!all_bytes(m.p + 1, m.len - 1, 0) || m.p[0] != 0x5a) ++bad;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (int g : {0, 1}) {
        stats_delta d = delta(before[g], stats_of(g));
        EXPECT_EQ(d.calls, 2u * rounds) << g;
        EXPECT_EQ(d.bytes, 2u * rounds * (4 * ps - 1)) << g;
    }
}

}  // namespace
