// Write-intercept registry and super handle.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Callbacks A..E record their order of calls and the words they were given.
struct call {
    int id;
    void *handle;
    uintptr_t first, second;
};
std::vector<call> calls;

// Each Id makes a function with an address of its own, which is what the registry tells callbacks
// apart by. The result names the callback too: 1000 + 'A' is 1065, so a test can see whose value a
// report returned.
template <int Id> uintptr_t cb(void *handle, uintptr_t first, uintptr_t second) {
    calls.push_back({Id, handle, first, second});
    return 1000 + Id;
}
constexpr kestro_write_intercept_fn A = cb<'A'>, B = cb<'B'>, C = cb<'C'>, D = cb<'D'>,
                                    E = cb<'E'>;

// Empties the log as it reads it, so the next report is compared from a clean start; checks that
// need the handles or words must come before this call.
std::vector<int> order() {
    std::vector<int> ids;
    for (auto &c : calls) ids.push_back(c.id);
    calls.clear();
    return ids;
}

// The framework has to be announced first, or the handle would be null. The handle stays held when
// the test ends, and taking a second one on the same thread stops the process, so tests that use
// this need a process each.
void *take_handle() {
    __vyl_init();
    void *h = __kestro_get_super_handle();
    EXPECT_NE(h, nullptr);
    return h;
}

TEST(SuperHandle, NoneBeforeTheFrameworkAnnouncesItself) {
    EXPECT_EQ(__kestro_get_super_handle(), nullptr);
    EXPECT_EQ(__CR__live_superh, nullptr);
    uint32_t *count = __vyl_init();
    EXPECT_EQ(*count, 1u);
    // The same counter comes back and goes up by one per call, so the value 1 has to be checked
    // before this line.
    EXPECT_EQ(__vyl_init(), count);
    EXPECT_EQ(*count, 2u);
    EXPECT_NE(__kestro_get_super_handle(), nullptr);
}

TEST(SuperHandle, EightBytesOfF0PresentedByEveryReport) {
    void *h = take_handle();
    EXPECT_EQ(__CR__live_superh, h);
    const unsigned char want[8] = {0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0};
    EXPECT_EQ(memcmp(h, want, 8), 0);
    EXPECT_EQ(__vyl_mem_interceptread(h), h);
    // With an empty registry the result of a write report is the handle itself.
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 1, 2), (uintptr_t)h);  // nothing registered
    EXPECT_TRUE(calls.empty());
}

TEST(SuperHandle, FreeThenTakeAgain) {
    __vyl_init();
    __kestro_free_super_handle();  // none held: nothing happens
    EXPECT_EQ(__CR__live_superh, nullptr);
    void *h = __kestro_get_super_handle();
    ASSERT_NE(h, nullptr);
    __kestro_free_super_handle();
    EXPECT_EQ(__CR__live_superh, nullptr);
    __kestro_free_super_handle();
    EXPECT_NE(__kestro_get_super_handle(), nullptr);
    EXPECT_NE(__CR__live_superh, nullptr);
}

TEST(SuperHandle, OnePerThread) {
    void *mine = take_handle();
    // seen_before starts as a non-null address, so finding null after the join proves that the
    // thread stored it.
    void *theirs = nullptr, *seen_before = &theirs;
    std::thread t([&] {
        seen_before = __CR__live_superh;
        // No __vyl_init is needed here: the announcement made by take_handle on the main thread
        // counts for the whole process, while the live handle belongs to the thread.
        theirs = __kestro_get_super_handle();
        EXPECT_EQ(__vyl_mem_interceptread(theirs), theirs);
        __kestro_free_super_handle();
    });
    t.join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_NE(theirs, nullptr);
    // The first handle is still held while the second is taken, so the two addresses can't be
    // equal through reuse.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(__CR__live_superh, mine);
}

TEST(SuperHandle, NullHandleWithoutALiveOnePasses) {
    ASSERT_EQ(__kestro_mem_intercept_write_register(A), 0);
    // The check compares the argument with the thread's live handle; with none held both are null
    // and pass, and the write below still reaches the callback.
    EXPECT_EQ(__vyl_mem_interceptread(nullptr), nullptr);
    EXPECT_EQ(__vyl_mem_interceptwrite(nullptr, 7, 8), 1000u + 'A');
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handle, nullptr);
}

// The C library's assertion report: file:line: function: Assertion `cond' failed.
std::string report(int line, const char *func, const char *cond) {
    // The text is a regular expression for EXPECT_DEATH, so the dots are escaped. Path, line and
    // condition must match the assertion exactly: moving the assertions in kestro_intercept.cpp
    // means changing the line numbers in the cases below.
    return std::string("infra/kestro/src/kestro_intercept\\.cpp:") + std::to_string(line) + ": " +
           func + ": Assertion `" + cond + "' failed\\.";
}

TEST(SuperHandleDeathTest, BrokenInvariantsStopTheProcess) {
    // Any address that isn't a handle will do.
    int other = 0;
    struct {
        const char *what;
        std::function<void()> run;
        int line;
        const char *func, *cond;
    } cases[] = {
        {"write with another pointer", [&] { take_handle(); __vyl_mem_interceptwrite(&other, 1, 2); },
         92, "__vyl_mem_interceptwrite", "rth == __CR__live_superh"},
        {"write while holding none", [&] { __vyl_mem_interceptwrite(&other, 1, 2); }, 92,
         "__vyl_mem_interceptwrite", "rth == __CR__live_superh"},
        {"write with null while holding one", [&] { take_handle(); __vyl_mem_interceptwrite(nullptr, 1, 2); },
         92, "__vyl_mem_interceptwrite", "rth == __CR__live_superh"},
        {"read with another pointer", [&] { take_handle(); __vyl_mem_interceptread(&other); },
         104, "__vyl_mem_interceptread", "rth == __CR__live_superh"},
        {"second handle", [&] { take_handle(); __kestro_get_super_handle(); }, 113,
         "__kestro_get_super_handle", "!__CR__live_superh"},
        {"a held handle is checked before the framework",
         [&] { __CR__live_superh = &other; __kestro_get_super_handle(); }, 113,
         "__kestro_get_super_handle", "!__CR__live_superh"},
    };
    // EXPECT_DEATH runs the statement in a child process, so a handle taken by one case is not
    // held in the next.
    for (auto &c : cases)
        EXPECT_DEATH(c.run(), report(c.line, c.func, c.cond)) << c.what;
}

TEST(Registry, FourSlotsAndReuseOfAFreedOne) {
    void *h = take_handle();
    for (auto f : {A, B, C, D}) EXPECT_EQ(__kestro_mem_intercept_write_register(f), 0);
    EXPECT_EQ(__kestro_mem_intercept_write_register(E), -1);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 1, 2), 1000u + 'A');
    // A new callback goes to the head of the list, so the newest runs first and the oldest, A,
    // runs last and gives the result.
    EXPECT_EQ(order(), (std::vector<int>{'D', 'C', 'B', 'A'}));

    EXPECT_EQ(__kestro_mem_intercept_write_unregister(B), 0);
    // E gets the slot that B left but still goes to the head: the order follows the time of
    // registration, not the slot.
    EXPECT_EQ(__kestro_mem_intercept_write_register(E), 0);
    EXPECT_EQ(__kestro_mem_intercept_write_register(B), -1);  // full again
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 3, 4), 1000u + 'A');
    EXPECT_EQ(order(), (std::vector<int>{'E', 'D', 'C', 'A'}));

    // Unlinking at the head, the middle and the tail keeps the rest in order.
    for (auto f : {E, C, A}) EXPECT_EQ(__kestro_mem_intercept_write_unregister(f), 0);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 5, 6), 1000u + 'D');
    EXPECT_EQ(order(), (std::vector<int>{'D'}));
    EXPECT_EQ(__kestro_mem_intercept_write_unregister(D), 0);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 7, 8), (uintptr_t)h);
    EXPECT_TRUE(order().empty());
    // Registered in the opposite order, the four slots now run B, C, D, E and the result is E's,
    // 1069. All of them can be used again after the list was empty.
    for (auto f : {E, D, C, B}) EXPECT_EQ(__kestro_mem_intercept_write_register(f), 0);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 9, 10), 1000u + 'E');
    EXPECT_EQ(order(), (std::vector<int>{'B', 'C', 'D', 'E'}));
}

TEST(Registry, TwiceIsOnceAndUnknownUnregisterIsHarmless) {
    void *h = take_handle();
    // Removing a callback that isn't there counts as success, and so does registering one twice;
    // -1 is what a full registry answers.
    EXPECT_EQ(__kestro_mem_intercept_write_unregister(A), 0);  // never registered
    EXPECT_EQ(__kestro_mem_intercept_write_register(A), 0);
    EXPECT_EQ(__kestro_mem_intercept_write_register(A), 0);
    EXPECT_EQ(__kestro_mem_intercept_write_unregister(B), 0);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 1, 2), 1000u + 'A');
    EXPECT_EQ(order(), (std::vector<int>{'A'}));
    // The second registration took no slot: three more fit.
    for (auto f : {B, C, D}) EXPECT_EQ(__kestro_mem_intercept_write_register(f), 0);
    EXPECT_EQ(__kestro_mem_intercept_write_register(E), -1);
}

TEST(Registry, WordsPassedAsReceivedAndLastResultReturned) {
    void *h = take_handle();
    ASSERT_EQ(__kestro_mem_intercept_write_register(A), 0);
    ASSERT_EQ(__kestro_mem_intercept_write_register(B), 0);
    // All bits set and the top bit alone: a word cut short or passed through a narrower type would
    // arrive changed.
    const uintptr_t first = UINTPTR_MAX, second = (uintptr_t)1 << (8 * sizeof(uintptr_t) - 1);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, first, second), 1000u + 'A');
    ASSERT_EQ(calls.size(), 2u);
    // B runs first and returns 1066, yet A must get the same two words: results are not handed on
    // to the next callback. The loop comes before order(), which empties calls.
    for (auto &c : calls) {
        EXPECT_EQ(c.handle, h);
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.second, second);
    }
    EXPECT_EQ(order(), (std::vector<int>{'B', 'A'}));
}

// A callback may change the registry while a report runs; the report calls
// what was registered when it began, each callback once.
uintptr_t unregisters_others(void *, uintptr_t, uintptr_t) {
    // Runs first, as the newest of three, and leaves the list as A, U while B and A are still to
    // be called by the running report.
    calls.push_back({'U', nullptr, 0, 0});
    __kestro_mem_intercept_write_unregister(B);
    __kestro_mem_intercept_write_unregister(A);
    __kestro_mem_intercept_write_register(A);  // back at the head, reusing a slot
    return 1;
}

TEST(Registry, CallbackThatChangesTheRegistry) {
    void *h = take_handle();
    for (auto f : {A, B, unregisters_others}) ASSERT_EQ(__kestro_mem_intercept_write_register(f), 0);
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 1, 2), 1000u + 'A');
    EXPECT_EQ(order(), (std::vector<int>{'U', 'B', 'A'}));
    // The second report starts from the changed list: A runs at the head, then U, whose 1 is the
    // result. U removes A and adds it again, but A is not called a second time.
    EXPECT_EQ(__vyl_mem_interceptwrite(h, 1, 2), 1u);
    EXPECT_EQ(order(), (std::vector<int>{'A', 'U'}));
}

// Reports on several threads while another thread registers and unregisters:
// a report calls the callback registered throughout exactly once and no
// callback twice (and, under TSan, without a data race).
std::atomic<int> stable_calls[4], churn_calls[4][3];
// Picks the thread's own row of counters, so the callbacks must run on the thread that reports; -1
// is no valid row, and each reporter sets its number before its first report.
thread_local int reporter = -1;
template <int N> uintptr_t churn_cb(void *, uintptr_t, uintptr_t) {
    churn_calls[reporter][N].fetch_add(1, std::memory_order_relaxed);
    return N;
}
uintptr_t stable_cb(void *, uintptr_t, uintptr_t) {
    stable_calls[reporter].fetch_add(1, std::memory_order_relaxed);
    return 99;
}

TEST(Registry, ReportsRaceRegistrationSafely) {
    __vyl_init();
    // Takes one of the four slots for the whole test; the three churn callbacks fit in the others.
    ASSERT_EQ(__kestro_mem_intercept_write_register(stable_cb), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread churn([&] {
        kestro_write_intercept_fn fs[3] = {churn_cb<0>, churn_cb<1>, churn_cb<2>};
        // Registers one callback and removes the next in turn: with 1 and 2 in the list, i = 3
        // adds 0 and removes 1. The registry thus keeps swinging between three and four used
        // slots, and freed slots are soon taken again while reports run.
        for (int i = 0; !stop.load(); ++i) {
            __kestro_mem_intercept_write_register(fs[i % 3]);
            __kestro_mem_intercept_write_unregister(fs[(i + 1) % 3]);
        }
    });
    std::vector<std::thread> reporters;
    for (int r = 0; r < 4; ++r)
        reporters.emplace_back([&, r] {
            reporter = r;
            void *h = __kestro_get_super_handle();
            for (int i = 0; i < 20000; ++i) {
                // Cleared before each report, so the counts read afterwards belong to that report
                // alone.
                stable_calls[r] = 0;
                for (auto &c : churn_calls[r]) c = 0;
                __vyl_mem_interceptwrite(h, (uintptr_t)i, 0);
                if (stable_calls[r] != 1) ++bad;
                // 0 and 1 are both right for these, depending on whether the callback was
                // registered when the report began; 2 would mean the walk met it twice.
                for (auto &c : churn_calls[r])
                    if (c > 1) ++bad;
            }
            __kestro_free_super_handle();
        });
    for (auto &t : reporters) t.join();
    // Set after the reporters have finished, so that registration goes on during all of their
    // reports.
    stop = true;
    churn.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
