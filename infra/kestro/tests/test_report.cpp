// report.h: each printed table read back and compared with what the fixture
// allocated, which threads did it, at which lines, through which stacks.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <kestro/instrument.h>
#include <kestro/report.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tracking_fixture.h"

namespace {

using lines_t = std::vector<std::string>;
using words_t = std::vector<std::string>;

// Runs a printing function into a temporary file and reads the text back as lines without their
// newlines. A line over 1023 characters would come back in pieces. Without a temporary file the
// failure is recorded and the list is empty: a function that returns a value cannot use ASSERT.
lines_t report_lines(int (*print)(FILE *)) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    EXPECT_EQ(print(f), 0);
    // Going back to the start is also what permits reading from a stream that was just written.
    rewind(f);
    lines_t lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') buf[n - 1] = 0;
        lines.emplace_back(buf);
    }
    fclose(f);
    return lines;
}

// Splits at runs of blanks, so the padding of columns does not matter to the comparisons. Only the
// blank separates: a tab or newline would stay inside a word.
words_t words(const std::string &line) {
    words_t w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        // j equals i only when blanks ran to the end of the line; no empty word is added then.
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// Fits the report to the one-argument shape report_lines takes. Null stands in for the callback
// that names threads and for its argument.
int callsites(FILE *f) { return kestro_report_callsites(f, nullptr, nullptr); }
int backtraces(FILE *f) { return kestro_report_backtraces(f, nullptr, nullptr); }

std::string hex(uintptr_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%" PRIxPTR, v);
    return b;
}

std::string dec(uint64_t v) { return std::to_string(v); }

// The kernel's thread id, which the tid column shows, not the pthread_t.
int32_t gettid_now() { return (int32_t)syscall(SYS_gettid); }

// "test_report+0x..." for an address in this executable, from the program
// headers rather than dladdr.
std::string exe_offset(uintptr_t addr) {
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            *(uintptr_t *)out = info->dlpi_addr;  // the executable comes first
            // Nonzero ends the walk after the first object, so base keeps the executable's load
            // address and no library overwrites it.
            return 1;
        },
        &base);
    // The offset does not change with where the executable was loaded: 0x5040 with base 0x5000
    // gives "+0x40".
    return std::string(program_invocation_short_name) + "+" + hex(addr - base);
}

// Builds a descriptor from file, function and line, the other members null or 0, and asks the
// library for its number. Tests compare it with the number printed for the real site, so function
// and line must be exactly those of the KESTRO_MALLOC call.
kestro_callsite number_of(const char *function, int line) {
    kestro_site_desc d = {__FILE__, function, nullptr, nullptr, (uint32_t)line, 0};
    return kestro_site_number_of(&d);
}

// A site as the reports print it, "file:line function". The blank makes words() split it in two,
// which the expected rows have to allow for.
std::string site_at(const char *function, int line) {
    return std::string(__FILE__) + ":" + std::to_string(line) + " " + function;
}

}  // namespace

// ---- frames the fixture's fake stack walker hands out ------------------------

volatile int report_sink;
// The volatile stores cannot be dropped, so the body reaches past the address INSIDE makes, 4
// bytes after the entry. Being noinline, the function has an address range of its own to be looked
// up.
extern "C" __attribute__((noinline)) void rt_leaf(void) {
    report_sink = 1;
    report_sink = 2;
    report_sink = 3;
}
extern "C" __attribute__((noinline)) void rt_outer(void) {
    report_sink = 4;
    report_sink = 5;
    report_sink = 6;
}
namespace rt {
// In a namespace, so its symbol is a mangled one; the reports must turn it back into "rt::mid",
// without the parameter list.
__attribute__((noinline)) void mid(int x) {
    report_sink = x;
    report_sink = x + 1;
    report_sink = x + 2;
}
}  // namespace rt
// Not exported: only the executable's symbol table names it.
static __attribute__((noinline)) void rt_hidden(void) {
    report_sink = 7;
    report_sink = 8;
    report_sink = 9;
}
// Copies the compiler makes of a function, under the names it gives them.
static __attribute__((noinline, used)) void rt_part(void) __asm__("rt_part.part.0");
// The asm label on the declaration sets the symbol's name. The reports are expected to drop the
// ".part.0" and print "rt_part".
static void rt_part(void) {
    report_sink = 10;
    report_sink = 11;
}
static __attribute__((noinline, used)) void rt_clone(int) __asm__("_ZL8rt_clonei.constprop.0");
// Its symbol is a mangled name with a suffix added. Both have to be undone for the "rt_clone" that
// ReportNames expects.
static void rt_clone(int x) {
    report_sink = x;
    report_sink = x + 1;
}
static uintptr_t inside_clone(void) { return (uintptr_t)(void (*)(int))rt_clone + 4; }

// A return address a few bytes into a function.
#define INSIDE(f) ((uintptr_t)(void (*)(void))(f) + 4)
static uintptr_t inside_mid(void) { return (uintptr_t)(void (*)(int))rt::mid + 4; }

// The stack that each capture receives until a test overwrites it; a zero entry ends it. All
// threads share it, so it must be set before a second thread allocates at the tracked site.
static uintptr_t fake_stack[KESTRO_BT_MAX_DEPTH];

// Copies fake_stack up to its first zero, the caller's size or the end of the array, whichever
// comes first, and returns the number of frames written. An all-zero array returns 0, which is how
// a test gets a stack without frames.
extern "C" int ruvo_get_traceback(void **buffer, int size) {
    int n = 0;
    while (n < size && n < KESTRO_BT_MAX_DEPTH && fake_stack[n]) {
        buffer[n] = (void *)fake_stack[n];
        ++n;
    }
    return n;
}

// Blocks a fixture leaves live, still referenced (no leak to a leak checker).
static void *kept[64];
// Atomic because worker threads call keep as well as the main thread.
static std::atomic<int> kept_count;
// The slots are used in a ring: block 65 takes the place of block 1, which is then no longer
// referenced. Tests that need more than 64 kept blocks in one process lose the oldest references.
static void keep(void *p) { kept[kept_count++ % 64] = p; }

// ---- sites --------------------------------------------------------------------

// Each site's line is the line after its constant.
// clang-format off
static const int main_site_line = __LINE__ + 1;
// All callers pass through this one line, so their blocks count under one callsite number wherever
// the test calls from. The same holds for the two sites below.
static void *alloc_main_site(size_t size) { return KESTRO_MALLOC("rt_site", "rt_cs", size); }
static const int worker_site_line = __LINE__ + 1;
static void *alloc_worker_site(size_t size) { return KESTRO_MALLOC("rt_work", "rt_cs", size); }
static const int bt_site_line = __LINE__ + 1;
static void *alloc_bt_site(size_t size) { return KESTRO_MALLOC("rt_bt", "rt_btg", size); }
// clang-format on

// ---- totals --------------------------------------------------------------------

TEST(ReportTotals, EachNameHasTheFiguresOfItsBlocksSortedByName) {
    // The allocated column counts a header for each live block on top of the requested bytes.
    const size_t h = sizeof(alloc_header);
    void *beta[3] = {KESTRO_MALLOC("rt_beta", "rt_group", 10),
                     KESTRO_MALLOC("rt_beta", "rt_group", 20),
                     KESTRO_MALLOC("rt_beta", "rt_group", 30)};
    // A block of size 0 still counts as live and still costs a header; it adds 0 to requested and
    // 1 to the zero column.
    void *alpha = KESTRO_MALLOC("rt_alpha", "rt_group", 0);
    // Leaves 10 + 30 = 40 requested bytes in two live blocks, so the row reads 3 allocs, 1 free, 2
    // live and 40 + 2 * h allocated.
    KESTRO_FREE(beta[1]);

    struct {
        uint32_t kind;
        const char *title;
        std::vector<words_t> rows;  // in the order printed
    } cases[] = {
        {KESTRO_TOTALS_BY_TYPE,
         "type",
         {{"rt_alpha", "1", "0", "1", "0", dec(h), "1"},
          {"rt_beta", "3", "1", "2", "40", dec(40 + 2 * h), "0"}}},
        {KESTRO_TOTALS_BY_GROUP,
         "group",
         {{"rt_group", "4", "1", "3", "40", dec(40 + 3 * h), "1"}}},
    };
    // The group's row is the sum of the two type rows: 3 + 1 allocs, 1 free, 2 + 1 live, 40 bytes
    // requested and three headers.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(kestro_report_totals(f, c.kind), 0);
        rewind(f);
        lines_t lines;
        char buf[512];
        while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf, strcspn(buf, "\n"));
        fclose(f);
        // One header line and the expected rows, so a row for any other name fails here.
        ASSERT_EQ(lines.size(), c.rows.size() + 1);
        EXPECT_EQ(words(lines[0]),
                  (words_t{c.title, "allocs", "frees", "live", "requested", "allocated", "zero"}));
        for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(words(lines[i + 1]), c.rows[i]);
    }
    KESTRO_FREE(alpha);
    KESTRO_FREE(beta[0]);
    KESTRO_FREE(beta[2]);
}

TEST(ReportTotals, AnUnknownKindIsRefusedAndPrintsNothing) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Cleared first, so that the EINVAL below can only come from this call.
    errno = 0;
    EXPECT_EQ(kestro_report_totals(f, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    // The position includes text still in the stream's buffer, so 0 means that not even a header
    // was written.
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

// ---- callsite table ------------------------------------------------------------

// A start of callsite tracking makes the process's stats file: the fixture
// removes it.
using ReportCallsites = TrackingTest;
using ReportStreams = TrackingTest;

namespace {

// A thread that allocates at the worker site and can be held alive while a report is printed. Call
// start, then finish, once each; finish is needed even when the thread has already ended, because
// it closes the pipe. The tid is both the sign that the thread is ready and the id expected in the
// table.
struct worker {
    std::atomic<int32_t> tid{0};
    int release[2];
    std::thread thread;

    // Allocates blocks of size at its site; stays alive until released
    // when stay is set.
    void start(const char *name, int blocks, size_t size, bool stay) {
        ASSERT_EQ(pipe(release), 0);
        thread = std::thread([this, name, blocks, size, stay] {
            pthread_setname_np(pthread_self(), name);
            for (int i = 0; i < blocks; ++i) keep(alloc_worker_site(size));
            // Stored after the last allocation: once start sees a nonzero tid, all blocks of this
            // thread have been counted.
            tid = gettid_now();
            char c;
            // Blocks until finish writes its byte, so the thread still exists when the report
            // looks up its name.
            if (stay) (void)!read(release[0], &c, 1);
        });
        while (tid == 0) std::this_thread::yield();
        if (!stay) {
            thread.join();
            // The join can return before the thread's task is gone (qemu-user
            // clears the tid itself, then exits the host thread): its name
            // would still be read.
            char path[64];
            snprintf(path, sizeof path, "/proc/self/task/%d", (int)tid);
            // Stops waiting after 10000 sleeps of a millisecond, about ten seconds, so a task that
            // never disappears cannot hang the test.
            for (int i = 0; i < 10000 && access(path, F_OK) == 0; ++i) usleep(1000);
        }
    }
    void finish() {
        // A thread started without stay was joined in start; writing to it or joining it again
        // would be wrong, so only its pipe is left to close.
        if (thread.joinable()) {
            (void)!write(release[1], "x", 1);
            thread.join();
        }
        close(release[0]);
        close(release[1]);
    }
};

}  // namespace

// Sets up four kinds of row: a numbered site in this thread, a raw return address in this thread,
// a thread still running and one that has ended. The ended thread keeps its record, but its name
// can no longer be read and prints as "-".
TEST_F(ReportCallsites, EveryRecordNamesItsThreadSiteAndLiveFigures) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
    // Named after the start, which may make the stats file under the
    // process's own name.
    pthread_setname_np(pthread_self(), "rt_main");
    void *mine[3];
    for (auto &p : mine) p = alloc_main_site(100);
    // Two of the three blocks stay, so this row shows 200 live bytes.
    KESTRO_FREE(mine[1]);
    stats_record *ts = nullptr, *gs = nullptr;
    const uintptr_t ret = INSIDE(rt_leaf);  // a return address as a raw caller passes it
    // Passes an address where the macro passes a site. The row then has "-" for type/group, and an
    // offset into the executable in place of file and line.
    void *raw = __kestro_malloc(ret, &ts, "rt_raw", &gs, "rt_rawg", 7);

    worker alive, gone;
    // Must stay blocked until both tables are printed, which is why finish comes only after the
    // second one.
    alive.start("rt_worker", 2, 50, true);
    gone.start("rt_gone", 1, 30, false);

    lines_t lines = report_lines(callsites);
    // The host's own names where it has them, blanks made '_'.
    static int32_t named;
    // Static, so that the callback can read it without a capture; a lambda with captures would not
    // convert to a function pointer.
    named = alive.tid;
    // The callback names one thread and returns null for the others, which must then keep the
    // names of the plain table. The blank in the name has to become '_', or the row would split
    // into one word too many.
    lines_t host_named = report_lines([](FILE *f) {
        return kestro_report_callsites(
            f, [](int32_t tid, void *arg) { return tid == named ? (const char *)arg : nullptr; },
            (void *)"video out");
    });
    alive.finish();
    gone.finish();

    // A header, four records and the closing sum.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(words(lines[0]), (words_t{"tid", "thread", "callsite", "allocs", "frees", "live",
                                        "live_bytes", "type/group", "site"}));
    const std::string me = dec(gettid_now());
    const words_t want[] = {
        {me, "rt_main", hex(number_of("alloc_main_site", main_site_line)), "3", "1", "2", "200",
         "rt_site/rt_cs", __FILE__ ":" + dec(main_site_line), "alloc_main_site"},
        {me, "rt_main", hex(ret), "1", "0", "1", "7", "-", exe_offset(ret)},
        {dec(alive.tid), "rt_worker", hex(number_of("alloc_worker_site", worker_site_line)), "2",
         "0", "2", "100", "rt_work/rt_cs", __FILE__ ":" + dec(worker_site_line),
         "alloc_worker_site"},
        {dec(gone.tid), "-", hex(number_of("alloc_worker_site", worker_site_line)), "1", "0", "1",
         "30", "rt_work/rt_cs", __FILE__ ":" + dec(worker_site_line), "alloc_worker_site"},
    };
    // Threads by id; a thread's rows most live bytes first, as in want.
    lines_t rows(lines.begin() + 1, lines.end() - 1);
    std::vector<words_t> expected(std::begin(want), std::end(want));
    // Threads are started in one order but their ids need not rise in it, so the expected rows are
    // sorted by id. The sort must be stable: this thread's two rows share an id and have to keep
    // 200 bytes ahead of 7.
    std::stable_sort(expected.begin(), expected.end(), [](const words_t &a, const words_t &b) {
        // Compared as numbers, because as text "1000" would come before "999".
        return std::stol(a[0]) < std::stol(b[0]);
    });
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(words(rows[i]), expected[i]) << rows[i];
    // 2 + 1 + 2 + 1 = 6 blocks and 200 + 7 + 100 + 30 = 337 bytes.
    EXPECT_EQ(lines.back(), "4 records, 6 blocks live, 337 bytes live");

    ASSERT_EQ(host_named.size(), lines.size());
    // Nothing was allocated or released between the two printings, so apart from the one renamed
    // thread each record must be the same in both.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        words_t w = words(lines[i]);
        if (w[0] == dec(alive.tid)) w[1] = "video_out";
        EXPECT_EQ(words(host_named[i]), w);
    }

    KESTRO_FREE(mine[0]);
    KESTRO_FREE(mine[2]);
    KESTRO_FREE(raw);
}

// Starts no tracking itself, so it relies on the fixture to leave no records of earlier tests
// behind.
TEST_F(ReportCallsites, ClearedTrackingPrintsAnEmptyTable) {
    lines_t lines = report_lines(callsites);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(words(lines[0])[0], "tid");
    EXPECT_EQ(lines[1], "0 records, 0 blocks live, 0 bytes live");
    EXPECT_EQ(report_lines(kestro_report_callsite_sums)[1], "0 sites, 0 blocks live, 0 bytes live");
}

// Three threads at two sites: each site's row is the sum of its threads'
// rows of the per-thread table, the heavier site first.
TEST_F(ReportCallsites, SumsPerSiteAreThoseOfTheThreadsRows) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
    struct {
        int main_blocks, main_frees, worker_blocks;
    } const threads[] = {{1, 0, 2}, {2, 1, 0}, {4, 1, 3}};
    // Each thread is joined before the next one starts, so the order is fixed. Their records have
    // to outlive them, since the tables are printed after the last has ended.
    for (const auto &t : threads)
        std::thread([&t] {
            std::vector<void *> mine;
            for (int i = 0; i < t.main_blocks; ++i) mine.push_back(alloc_main_site(100));
            for (int i = 0; i < t.main_frees; ++i) KESTRO_FREE(mine[i]);
            for (int i = t.main_frees; i < t.main_blocks; ++i) keep(mine[i]);
            for (int i = 0; i < t.worker_blocks; ++i) keep(alloc_worker_site(30));
        }).join();

    // The per-thread rows summed here, by callsite.
    std::map<std::string, std::vector<uint64_t>> summed;  // threads allocs frees live bytes
    lines_t rows = report_lines(callsites);
    // A header, a sum and five records: the first and third threads allocate at both sites, the
    // second only at the main site.
    ASSERT_EQ(rows.size(), 2u + 5u);
    for (size_t i = 1; i + 1 < rows.size(); ++i) {
        words_t w = words(rows[i]);
        std::vector<uint64_t> &s = summed[w[2]];
        s.resize(5);
        s[0] += 1;
        // Words 3 to 6 are allocs, frees, live and live_bytes; they go into slots 1 to 4, after
        // the count of threads in slot 0.
        for (int k = 0; k < 4; ++k) s[1 + k] += std::stoull(w[3 + k]);
    }
    const std::string main_cs = hex(number_of("alloc_main_site", main_site_line)),
                      worker_cs = hex(number_of("alloc_worker_site", worker_site_line));
    // 1 + 2 + 4 = 7 allocs less 0 + 1 + 1 = 2 frees leaves 5 blocks of 100 bytes. Checking the
    // summed rows against known figures first keeps the comparison below from passing on two
    // equally wrong tables.
    ASSERT_EQ(summed[main_cs], (std::vector<uint64_t>{3, 7, 2, 5, 500}));
    // 2 + 3 = 5 blocks of 30 bytes from two threads, none released.
    ASSERT_EQ(summed[worker_cs], (std::vector<uint64_t>{2, 5, 0, 5, 150}));

    lines_t sums = report_lines(kestro_report_callsite_sums);
    ASSERT_EQ(sums.size(), 4u);
    EXPECT_EQ(words(sums[0]), (words_t{"callsite", "threads", "allocs", "frees", "live",
                                       "live_bytes", "type/group", "site"}));
    const struct {
        std::string cs, names, site;
    } order[] = {{main_cs, "rt_site/rt_cs", site_at("alloc_main_site", main_site_line)},
                 {worker_cs, "rt_work/rt_cs", site_at("alloc_worker_site", worker_site_line)}};
    // The expected row is built from the per-thread figures, so the two reports are held against
    // each other. The site with 500 live bytes has to precede the one with 150.
    for (size_t i = 0; i < 2; ++i) {
        words_t want = {order[i].cs};
        for (uint64_t v : summed[order[i].cs]) want.push_back(dec(v));
        want.push_back(order[i].names);
        for (const std::string &w : words(order[i].site)) want.push_back(w);
        EXPECT_EQ(words(sums[1 + i]), want) << sums[1 + i];
    }
    EXPECT_EQ(sums[3], "2 sites, 10 blocks live, 650 bytes live");
    // Both tables describe the same blocks, so their closing lines may differ only in what they
    // count, records or sites.
    EXPECT_EQ(rows.back(), "5 records, 10 blocks live, 650 bytes live");
}

// Threads allocate and release at one site while the table is printed: a
// record read in the middle of a release never shows more released than
// allocated.
TEST_F(ReportCallsites, RecordsReadWhileThreadsCountStayConsistent) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&stop] {
            // Eight blocks are taken and then released in each pass, so the counters move both
            // ways while the main thread reads them.
            while (!stop) {
                void *p[8];
                for (auto &b : p) b = alloc_main_site(24);
                for (auto &b : p) KESTRO_FREE(b);
            }
        });
    for (int round = 0; round < 100; ++round) {
        lines_t lines = report_lines(callsites);
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            words_t w = words(lines[i]);
            // The figures below are taken from words 3 to 6, so a shorter row must stop the test
            // before they are read.
            ASSERT_GE(w.size(), 7u) << lines[i];
            uint64_t allocs = std::stoull(w[3]), frees = std::stoull(w[4]);
            uint64_t live = std::stoull(w[5]), bytes = std::stoull(w[6]);
            ASSERT_LE(frees, allocs) << lines[i];
            // Holds only if the printed live count is derived from the same reading of allocs and
            // frees as the other two columns.
            ASSERT_EQ(live, allocs - frees) << lines[i];
            // The blocks all have 24 bytes, so a remainder would mean that the bytes were read
            // between two halves of an update.
            ASSERT_EQ(bytes % 24, 0u) << lines[i];
            // A thread holds at most 8 * 24 = 192 bytes here. A difference below zero in unsigned
            // arithmetic would come out near 2^64, far above this limit.
            ASSERT_LT(bytes, (uint64_t)1 << 40) << lines[i];  // never a wrapped difference
        }
    }
    stop = true;
    for (auto &t : threads) t.join();
}

// ---- backtraces ------------------------------------------------------------------

namespace {

// Stacks as the fake walker gives them, innermost first: two frames inside
// the library (the capture), then the host's.
struct fake {
    std::vector<uintptr_t> frames;
    // The number of blocks allocated through this stack, and how many of them, counted from the
    // first, are released again.
    int allocs, frees;
    size_t size;
};

// Together with the next function, gives addresses inside two functions of the library; the report
// should leave such frames out when a host frame follows.
uintptr_t in_kestro_a() { return (uintptr_t)&kestro_malloc_bt_show + 4; }
uintptr_t in_kestro_b() { return (uintptr_t)&__kestro_malloc + 4; }

// Starts backtrace tracking of the alloc_bt_site callsite, then allocates and releases as each
// stack says. Tracking is still on when it returns and fake_stack still holds the last stack, so a
// test can go on allocating through it.
void run_stacks(const std::vector<fake> &stacks, uint32_t depth) {
    const char *err = nullptr;
    // The number is worked out from the source position, so tracking can start before the site has
    // made its first allocation.
    ASSERT_EQ(kestro_malloc_bt_start(number_of("alloc_bt_site", bt_site_line), depth, &err), 0)
        << (err ? err : "");
    for (const auto &s : stacks) {
        // Without this a short stack would keep the tail of a longer one before it, since the
        // walker reads on to the first zero.
        memset(fake_stack, 0, sizeof fake_stack);
        std::copy(s.frames.begin(), s.frames.end(), fake_stack);
        std::vector<void *> held;
        // All blocks of a stack are allocated before the first is released, so each of them is
        // captured with the same frames.
        for (int i = 0; i < s.allocs; ++i) held.push_back(alloc_bt_site(s.size));
        for (int i = 0; i < s.allocs; ++i)
            if (i < s.frees) KESTRO_FREE(held[i]);
            else keep(held[i]);
    }
}

}  // namespace

TEST(ReportBacktraces, StacksShowTheHostsFramesNamedInnermostFirst) {
    const std::string hidden = "rt_hidden";
    run_stacks({{{in_kestro_a(), in_kestro_b(), INSIDE(rt_leaf), inside_mid(), INSIDE(rt_outer),
                  INSIDE(rt_hidden)},
                 3,
                 1,
                 64},
                {{in_kestro_a(), in_kestro_b(), INSIDE(rt_leaf), INSIDE(rt_outer)}, 1, 0, 32}},
               8);

    lines_t lines = report_lines(backtraces);
    const std::string me = dec(gettid_now());
    char thread[32] = "-";
    // Asked for rather than assumed, since another test renames this thread.
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    // One heading, a stack line with four frames, and a stack line with two: 1 + 5 + 3 = 9. The
    // two library frames at the top of each stack have no line.
    ASSERT_EQ(lines.size(), 9u);  // no line of the library's frames, no note
    EXPECT_EQ(lines[0], "backtrace tracking of callsite " +
                            hex(number_of("alloc_bt_site", bt_site_line)) + " " +
                            site_at("alloc_bt_site", bt_site_line) + ", depth 8, 2 stacks");
    // 3 allocated and 1 released leaves 2 blocks of 64 bytes, 128 live.
    EXPECT_EQ(words(lines[1]), (words_t{"stack", "1", "tid", me, thread, "allocs", "3", "frees",
                                        "1", "live", "2", "live_bytes", "128"}));
    const std::pair<uintptr_t, std::string> first[] = {{INSIDE(rt_leaf), "rt_leaf"},
                                                       {inside_mid(), "rt::mid"},
                                                       {INSIDE(rt_outer), "rt_outer"},
                                                       {INSIDE(rt_hidden), hidden}};
    // Numbering starts at the first host frame, so rt_leaf is #0 although it was the third frame
    // captured.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(words(lines[2 + i]),
                  (words_t{"#" + dec(i), hex(first[i].first), first[i].second}));
    EXPECT_EQ(words(lines[6]), (words_t{"stack", "2", "tid", me, thread, "allocs", "1", "frees",
                                        "0", "live", "1", "live_bytes", "32"}));
    EXPECT_EQ(words(lines[7]), (words_t{"#0", hex(INSIDE(rt_leaf)), "rt_leaf"}));
    EXPECT_EQ(words(lines[8]), (words_t{"#1", hex(INSIDE(rt_outer)), "rt_outer"}));

    // The collapsed form runs from the outermost frame to the innermost, the reverse of the
    // listing above, and ends in the live bytes.
    EXPECT_EQ(report_lines(kestro_report_collapsed),
              (lines_t{hidden + ";rt_outer;rt::mid;rt_leaf 128", "rt_outer;rt_leaf 32"}));
}

// What the report does with stacks the walker could not take out of the
// library, and with empty ones.
TEST(ReportBacktraces, StacksWithoutHostFramesAreShownAsCaptured) {
    struct {
        const char *what;
        std::vector<uintptr_t> frames;
        lines_t frame_lines;
        std::string collapsed;
        bool note;
    } cases[] = {
        {"library frames only",
         {in_kestro_a(), in_kestro_b()},
         {"#0 " + hex(in_kestro_a()) + " kestro_malloc_bt_show",
          "#1 " + hex(in_kestro_b()) + " __kestro_malloc"},
         "__kestro_malloc;kestro_malloc_bt_show 16",
         true},
        {"no frames", {}, {"(no frames)"}, "[no frames] 16", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_stacks({{c.frames, 1, 0, 16}}, 4);
        lines_t lines = report_lines(backtraces);
        // The heading, the stack line, the frame lines and the note about library frames.
        ASSERT_EQ(lines.size(), 2 + c.frame_lines.size() + (c.note ? 1 : 0));
        for (size_t i = 0; i < c.frame_lines.size(); ++i)
            EXPECT_EQ(words(lines[2 + i]), words(c.frame_lines[i]));
        // Searching backwards from position 0 can only match there, so this tests for a prefix.
        EXPECT_EQ(lines.back().rfind("(only frames inside libkestro were captured", 0), 0u);
        EXPECT_EQ(report_lines(kestro_report_collapsed), lines_t{c.collapsed});

        uintptr_t out[KESTRO_BT_MAX_DEPTH];
        // Starts at 1, so the 0 expected below must have been written by the call.
        int walked = 1;
        bt_info *pool = nullptr;
        ASSERT_EQ(kestro_malloc_bt_show(&pool), 1);
        // With no frame outside the library the call returns the capture as it is, two frames or
        // none, and clears walked to say so.
        EXPECT_EQ(kestro_report_host_frames(pool, out, KESTRO_BT_MAX_DEPTH, &walked),
                  c.frames.size());
        EXPECT_EQ(walked, 0);

        const char *err = nullptr;
        kestro_malloc_bt_stop();
        // Clearing after each case keeps its stack out of the next one, and leaves the empty state
        // that is checked after the loop.
        ASSERT_EQ(kestro_malloc_bt_clear(&err), 0);
    }
    EXPECT_EQ(report_lines(backtraces), lines_t{"backtrace tracking cleared: no stacks"});
    EXPECT_EQ(report_lines(kestro_report_collapsed), lines_t{});
}

// A thread allocates and releases at the tracked site while its stacks are
// printed: every stack line is one a record could have shown.
TEST(ReportBacktraces, StacksReadWhileTheirThreadCountsStayConsistent) {
    // Makes the record and leaves both the tracking and fake_stack set, so the worker's blocks are
    // captured with this same stack.
    run_stacks({{{in_kestro_a(), in_kestro_b(), INSIDE(rt_leaf)}, 1, 1, 16}}, 4);
    std::atomic<bool> stop{false};
    std::thread worker([&stop] {
        while (!stop) {
            void *p[4];
            for (auto &b : p) b = alloc_bt_site(16);
            for (auto &b : p) KESTRO_FREE(b);
        }
    });
    for (int round = 0; round < 100; ++round)
        for (const std::string &line : report_lines(backtraces)) {
            words_t w = words(line);
            if (w[0] != "stack") continue;
            // "stack", its number, "tid", the id and the name make 5 words, and four labelled
            // figures make 8 more. A blank in the thread's name would shift the indexes used
            // below.
            ASSERT_EQ(w.size(), 13u) << line;
            uint64_t allocs = std::stoull(w[6]), frees = std::stoull(w[8]);
            ASSERT_LE(frees, allocs) << line;
            ASSERT_EQ(std::stoull(w[10]), allocs - frees) << line;
        }
    stop = true;
    worker.join();
}

// A site that has allocated more than 2^64 / live bytes in its life: live
// bytes are still its live share of them, not a wrapped product.
TEST(ReportBacktraces, LiveBytesOfAHugeByteTotalDoNotWrap) {
    // Three of four blocks stay live, so the report has to show three quarters of the bytes
    // allocated.
    run_stacks({{{INSIDE(rt_leaf)}, 4, 1, 16}}, 2);
    bt_info *pool = nullptr;
    // The pointer leads to the library's own record, so the total written through it below is what
    // the reports then read.
    ASSERT_EQ(kestro_malloc_bt_show(&pool), 1);
    const uint64_t total = ((uint64_t)1 << 63) + 8;  // as if from 4 huge blocks
    memcpy((void *)&pool->alloc_bytes, &total, sizeof total);  // may be only 4-aligned
    // Dividing first stays in range: (2^61 + 2) * 3 = 3 * 2^61 + 6, while total * 3 would pass
    // 2^64. The total is a multiple of 4, so the division loses nothing.
    const std::string live = dec(total / 4 * 3);
    lines_t lines = report_lines(backtraces);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(words(lines[1]).back(), live) << lines[1];
    EXPECT_EQ(report_lines(kestro_report_collapsed), lines_t{"rt_leaf " + live});
}

TEST(ReportBacktraces, HostFramesStopAtTheFirstZeroAndAtMax) {
    // Four frames in a record of depth 6 leave slots unused; of the four, the two library frames
    // are skipped, which leaves 2.
    run_stacks({{{in_kestro_a(), in_kestro_b(), INSIDE(rt_leaf), INSIDE(rt_outer)}, 1, 0, 8}}, 6);
    bt_info *pool = nullptr;
    ASSERT_EQ(kestro_malloc_bt_show(&pool), 1);
    uintptr_t out[KESTRO_BT_MAX_DEPTH] = {};
    int walked = 0;
    EXPECT_EQ(kestro_report_host_frames(pool, out, KESTRO_BT_MAX_DEPTH, &walked), 2u);
    EXPECT_EQ(walked, 1);
    EXPECT_EQ(out[0], INSIDE(rt_leaf));
    EXPECT_EQ(out[1], INSIDE(rt_outer));
    // The second slot is there to show that a limit of 1 leaves it alone. The same call shows that
    // walked may be null.
    uintptr_t one[2] = {0, 0};
    EXPECT_EQ(kestro_report_host_frames(pool, one, 1, nullptr), 1u);
    EXPECT_EQ(one[0], INSIDE(rt_leaf));
    EXPECT_EQ(one[1], 0u);
    // No record gives no frames. walked still holds 1 from the first call, so the 0 below shows
    // that it is set in this case too.
    EXPECT_EQ(kestro_report_host_frames(nullptr, out, KESTRO_BT_MAX_DEPTH, &walked), 0u);
    EXPECT_EQ(walked, 0);
}

// ---- names ---------------------------------------------------------------------

TEST(ReportNames, SitesAndFramesNamedBySourceLineSymbolOrObject) {
    void *p = alloc_main_site(1);  // registers the site for the lookup
    const kestro_callsite site = number_of("alloc_main_site", main_site_line);
    // Pairs a naming function with an address and the full text expected. An address that belongs
    // to no known site or function falls back to an offset in its object, and one outside every
    // object to plain hex.
    struct {
        const char *what;
        const char *(*name)(uintptr_t, char *, size_t);
        uintptr_t at;
        std::string want;
    } cases[] = {
        {"site number", kestro_report_site_name, site, site_at("alloc_main_site", main_site_line)},
        {"return address as callsite", kestro_report_site_name, INSIDE(rt_leaf),
         exe_offset(INSIDE(rt_leaf))},
        {"callsite 0", kestro_report_site_name, 0, "0x0"},
        {"callsite outside every object", kestro_report_site_name, 0x10, "0x10"},
        {"exported C function", kestro_report_frame_name, INSIDE(rt_leaf), "rt_leaf"},
        {"C++ function, demangled", kestro_report_frame_name, inside_mid(), "rt::mid"},
        {"static function, from the symbol table", kestro_report_frame_name, INSIDE(rt_hidden),
         "rt_hidden"},
        {"a part of a C function split off", kestro_report_frame_name, INSIDE(rt_part),
         "rt_part"},
        {"a C++ function's clone", kestro_report_frame_name, inside_clone(), "rt_clone"},
        {"an address no function holds", kestro_report_frame_name, (uintptr_t)&fake_stack[1],
         exe_offset((uintptr_t)&fake_stack[1])},
        {"frame 0", kestro_report_frame_name, 0, "0x0"},
    };
    for (const auto &c : cases) {
        char buf[256];
        // The functions return the buffer they were given, so a call can be used directly as an
        // argument.
        EXPECT_EQ(c.name(c.at, buf, sizeof buf), buf) << c.what;
        EXPECT_EQ(std::string(buf), c.want) << c.what;
        // Room for 5 characters and the terminator: "rt::mid" is cut to "rt::m", while "0x0" fits
        // whole.
        char small[6];
        c.name(c.at, small, sizeof small);
        EXPECT_EQ(std::string(small), c.want.substr(0, 5)) << c.what << ": cut to its buffer";
        // With size 0 there is no room even for a terminator, so the byte must not change.
        char untouched = 'x';
        c.name(c.at, &untouched, 0);
        EXPECT_EQ(untouched, 'x') << c.what << ": a buffer of size 0";
    }
    KESTRO_FREE(p);
}

TEST(ReportCollisions, EachPairOfLinesSharingANumberIsListed) {
    // Expects a process in which no two sites have collided yet, so the pair below is the first.
    EXPECT_EQ(report_lines(kestro_report_collisions), lines_t{"site number collisions: 0"});
    // Two lines that hash alike.
    static const kestro_site_desc a = {"collide.c", "f", nullptr, nullptr, 241043, 0},
                                  b = {"collide.c", "f", nullptr, nullptr, 1123090, 0};
    // Static, so that the descriptors remain valid for a later report in this process that lists
    // the pair again.
    static kestro_site sa = {0, &a, {}}, sb = {0, &b, {}};
    // Asking for the number is what makes a site known; the pair can be listed only once both have
    // been asked for.
    kestro_callsite first = __kestro_site_number(&sa);
    ASSERT_EQ(__kestro_site_number(&sb), first);
    EXPECT_EQ(report_lines(kestro_report_collisions),
              (lines_t{"site number collisions: 1",
                       "0x8a0ccbe2  collide.c:241043 f  collide.c:1123090 f"}));
}

// ---- streams ---------------------------------------------------------------------

// A report that did not reach its stream says so: a full device, a stream
// whose descriptor was closed, no stream at all.
TEST_F(ReportStreams, WriteErrorsAreReportedByEveryPrintingFunction) {
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_cs_start(&err), 0);
    void *p = alloc_main_site(5);
    // Gives the two backtrace reports something to print. The collapsed one writes nothing at all
    // when there are no stacks, and would then have no write that could fail.
    run_stacks({{{INSIDE(rt_leaf)}, 1, 0, 8}}, 2);
    struct {
        const char *what;
        int (*print)(FILE *);
    } printers[] = {
        {"totals", [](FILE *f) { return kestro_report_totals(f, KESTRO_TOTALS_BY_GROUP); }},
        {"callsites", callsites},
        {"callsite sums", kestro_report_callsite_sums},
        {"backtraces", backtraces},
        {"collapsed", kestro_report_collapsed},
        {"collisions", kestro_report_collisions},
    };
    for (const auto &pr : printers) {
        SCOPED_TRACE(pr.what);
        // Every write to this device fails with ENOSPC. Output this short would stay in the
        // stream's buffer, so a printing function has to flush before it returns in order to see
        // the error.
        FILE *full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        errno = 0;
        EXPECT_EQ(pr.print(full), -1);
        EXPECT_EQ(errno, ENOSPC);
        fclose(full);

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        FILE *closed = fdopen(fds[1], "w");
        ASSERT_NE(closed, nullptr);
        // Closes the descriptor beneath the stream, which still looks open to stdio; the failure
        // appears as EBADF when the buffer is written out.
        close(fds[1]);
        errno = 0;
        EXPECT_EQ(pr.print(closed), -1);
        EXPECT_EQ(errno, EBADF);
        fclose(closed);
        close(fds[0]);

        errno = 0;
        EXPECT_EQ(pr.print(nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    KESTRO_FREE(p);
}
