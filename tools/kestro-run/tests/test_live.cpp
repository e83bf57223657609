// kestro-run --live away from a terminal: its options are checked before the
// program runs, and without a terminal it adds nothing to what kestro-run
// writes. Its screen is tested in tmux (live_view.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Each refusal must come with status 2, its own message and the usage text. Values such as "1e3",
// "0x10", "inf" and "nan" are listed because strtod would accept them, and 86401 because there is
// an upper limit too.
TEST(kestro_run_live, bad_options_are_refused_before_the_program_runs) {
    struct {
        std::vector<std::string> options;
        const char *message;
    } cases[] = {
        {{"--live", "--interval", "0"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "0.0"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "-1"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "abc"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", ""}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "."}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "1e3"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "0x10"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "inf"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "nan"}, "--interval takes seconds above 0"},
        {{"--live", "--interval", "1.5s"}, "--interval takes seconds above 0"},
        {{"--live", "--interval=86401"}, "--interval takes seconds above 0"},
        {{"--interval", "1"}, "--interval needs --live"},
    };
    // Nothing creates this file. A fixture that did start would print its first line before
    // waiting for it, and so fail the check for empty output.
    std::string go = temp_path("never");
    for (const auto &c : cases) {
        std::string shown;
        // The brackets keep an empty value visible in the trace, as [].
        for (const std::string &o : c.options) shown += "[" + o + "] ";
        SCOPED_TRACE(shown);
        std::vector<std::string> argv = {KESTRO_RUN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", LIVE_FIXTURE, go});
        run_result r = run_program(argv, {}, false, 60);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, std::string("kestro-run: ") + c.message)) << r.err;
        EXPECT_TRUE(has(r.err, "usage: kestro-run")) << r.err;
        EXPECT_EQ(r.out, "") << "the program ran";
    }
    run_result missing = run_program({KESTRO_RUN, "--live", "--interval"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "missing value for --interval")) << missing.err;
    run_result diff = run_program({KESTRO_RUN, "--live", "--diff", "a.json", "b.json"});
    EXPECT_EQ(diff.status, 2);
    EXPECT_TRUE(has(diff.err, "--live needs a program to run")) << diff.err;
}

// The table names the pid, which differs from run to run.
std::string without_pid(const std::string &s) {
    // Only the number is replaced, so the rest of the two reports is still compared character by
    // character.
    return std::regex_replace(s, std::regex("at exit of pid [0-9]+"), "at exit of pid N");
}

// The program runs a while (the test lets it end after a few of --live's
// intervals), with the report to a pipe and to a file.
TEST(kestro_run_live, without_a_terminal_it_writes_nothing_more) {
    struct outcome {
        run_result run;
        std::string file;
    };
    auto run = [](const std::vector<std::string> &options, bool to_file) {
        std::string go = temp_path("go"), report = temp_path("report");
        // A file left at this path would let the fixture end at once, before --live had an
        // interval to draw in.
        unlink(go.c_str());
        // run_program returns only when the fixture has ended, and the fixture waits for this
        // file, so another thread has to create it. 400 ms leave room for about eight intervals of
        // 0.05 s.
        std::thread later([&] {
            usleep(400 * 1000);  // many views of 0.05 s, were any drawn
            write_file(go, "");
        });
        std::vector<std::string> argv = {KESTRO_RUN};
        if (to_file) argv.insert(argv.end(), {"--report", report});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", LIVE_FIXTURE, go});
        outcome o{run_program(argv, {}, false, 120), ""};
        // The thread holds go by reference, and destroying a thread that was not joined would
        // terminate the test program, so it is joined before the lambda returns.
        later.join();
        if (to_file) o.file = read_file(report);
        unlink(go.c_str()), unlink(report.c_str());
        return o;
    };
    for (bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "report to a file" : "report to standard error, a pipe");
        // The run without --live is the yardstick: apart from the pid, both must write the same to
        // standard error and to the report file. With to_file false, file is empty in both
        // outcomes.
        outcome plain = run({}, to_file), live = run({"--live", "--interval", "0.05"}, to_file);
        ASSERT_EQ(plain.run.status, 0) << plain.run.err;
        EXPECT_EQ(live.run.status, 0) << live.run.err;
        EXPECT_EQ(live.run.out, "fixture holds its pattern\nfixture ends\n");
        EXPECT_EQ(without_pid(live.run.err), without_pid(plain.run.err));
        EXPECT_EQ(without_pid(live.file), without_pid(plain.file));
        const std::string &report = to_file ? live.file : live.run.err;
        // Three blocks of 1000 from one site and one of 5000 from another make 4 blocks and 8000
        // bytes. This also rules out two reports that agree only because both are empty.
        EXPECT_TRUE(has(report, "2 call sites, 4 live blocks, 8000 live bytes")) << report;
    }
}

}  // namespace
