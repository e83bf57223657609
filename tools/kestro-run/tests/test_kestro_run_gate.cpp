// kestro-run --fail-on-leak: the status, the sites named, suppressions and
// the C library's own buffers; and C++ summaries that name the function
// that grew a container, not operator new.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "preload_run.h"

namespace {

// A plain substring search, so the words that tests look for need no escaping, and an empty part
// is found in whatever text it is given.
bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Writes a suppression file and returns its path; the caller removes it. The write is checked with
// EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a function
// that returns a string.
std::string suppressions(const std::string &name, const std::string &text) {
    std::string path = temp_path(name);
    EXPECT_TRUE(write_file(path, text));
    return path;
}

// Builds a command line: kestro-run, the options, "--", then the program and its arguments. The
// report goes to /dev/null, so what a test reads on standard error is the check's own words and a
// site named there was named by the check, not by the report's table.
std::vector<std::string> kr(const std::vector<std::string> &options, const char *program,
                            const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KESTRO_RUN, "--report", "/dev/null"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// One run and what must come of it. The strings in said and not_said are matched as substrings,
// each on its own, so their order in the output is not tested.
struct gate_case {
    const char *name;
    std::vector<std::string> options, args;
    int status;
    std::vector<std::string> said, not_said;  // on standard error
    // Stands last with a default, so a case names a program only when it needs another fixture.
    const char *program = PRELOAD_FIXTURE;
};

TEST(kestro_run_gate, the_status_and_the_sites_said_follow_what_is_left_at_exit) {
    // The comment, the blank line and the spaces around the name are part of the test: the case
    // using this file passes only if the pattern still reads as fx_leak.
    std::string own = suppressions("own.supp", "# the fixture's own leak\n\n  fx_leak  \n");
    std::string by_object = suppressions("object.supp", "object:preload_fixture\n");
    // Two ways to go wrong in one file: main is only a caller of the leaking function, and fx_leak
    // is commented out. If either took effect, the leak would be excused and the status would be 0
    // instead of 100.
    std::string outer = suppressions("outer.supp", "main\n# fx_leak\n");
    // Stops short of the allowance, so that cases can add their own ending, such as ", 0 allowed"
    // or ", 999 allowed".
    const std::string failed_1000 = "leak check failed: 1 site holds 1000 bytes in 1 block at exit";
    // The fixture's mode, the bytes it leaves and its own exit status.
    const std::vector<std::string> leak_1000 = {"leak", "1000", "0"};
    // The statuses follow an order. A program's own failure wins: 1000 bytes leaked with exit
    // status 3 gives 3, though the leak is still said. A program that passed gives 100 for a leak
    // over the allowance, or the --error-exitcode value, and 101 when no report came. The
    // allowance is inclusive: 1000 bytes pass with 1000 allowed and fail with 999, and 1K is 1024,
    // so 1025 fails.
    const gate_case cases[] = {
        {"a leak", {"--fail-on-leak"}, leak_1000, 100,
         {failed_1000 + ", 0 allowed; exit status 100", "         1000           1  fx_leak+0x",
          "preload_fixture.c:", " < leak"}, {}},
        {"nothing left", {"--fail-on-leak"}, {"leak", "0", "0"}, 0,
         {"leak check passed: 0 sites hold 0 bytes in 0 blocks at exit, 0 allowed; exit status 0"},
         {"fx_leak"}},
        {"below the allowed bytes", {"--fail-on-leak=1000"}, leak_1000, 0,
         {"leak check passed: 1 site holds 1000 bytes"}, {"fx_leak"}},
        {"above the allowed bytes", {"--fail-on-leak=999"}, leak_1000, 100,
         {failed_1000 + ", 999 allowed"}, {}},
        {"allowed in K", {"--fail-on-leak=1K"}, {"leak", "1024", "0"}, 0, {"1024 allowed"}, {}},
        {"past K", {"--fail-on-leak=1K"}, {"leak", "1025", "0"}, 100, {"1025 bytes"}, {}},
        {"a status of one's own", {"--fail-on-leak", "--error-exitcode=7"}, leak_1000, 7,
         {"exit status 7"}, {}},
        {"the program failed and leaked", {"--fail-on-leak"}, {"leak", "1000", "3"}, 3,
         {failed_1000, "exit status 3, the program's own", "fx_leak+0x"}, {}},
        {"the program failed, no leak", {"--fail-on-leak"}, {"leak", "0", "3"}, 3,
         {"leak check passed", "exit status 3, the program's own"}, {}},
        {"suppressed by function", {"--fail-on-leak", "--suppress", own}, leak_1000, 0,
         {"excused by suppressions: 1 site, 1000 bytes in 1 block"}, {}},
        {"suppressed by object", {"--fail-on-leak", "--suppress", by_object}, leak_1000, 0,
         {"excused by suppressions: 1 site, 1000 bytes in 1 block"}, {}},
        // Only the frame that answers for a site is matched, never its callers.
        {"a pattern of a caller", {"--fail-on-leak", "--suppress", outer}, leak_1000, 100,
         {failed_1000}, {"excused"}},
        {"stdout's buffer", {"--fail-on-leak"}, {"stdio"}, 0,
         {"leak check passed: 0 sites hold 0 bytes in 0 blocks",
          "excused by suppressions: 1 site"}, {}},
        // The FILE is the program's; its buffer is the C library's.
        {"a stream left open", {"--fail-on-leak"}, {"open-file", PRELOAD_FIXTURE}, 100,
         {"leak check failed: 1 site holds", "excused by suppressions: 1 site"}, {}},
        // A named function of the C++ library answers for the block: it is
        // no block the library keeps for itself.
        {"a stream's buffer left by the C++ library", {"--fail-on-leak"}, {"ofstream"}, 100,
         {"leak check failed: 2 sites hold",  // the buffer, and the FILE under it
          "8192           1  std::basic_filebuf<...>::_M_allocate_internal_buffer()+0x"}, {}, CXX_FIXTURE},
        // Whatever ended the program, what it left is checked.
        {"a leak left by _exit", {"--fail-on-leak"}, {"_exit", "0"}, 100,
         {"leak check failed: 1 site holds 10 bytes in 1 block at exit", "fx_malloc+0x"}, {}},
        {"a leak and a signal", {"--fail-on-leak"}, {"segv"}, 128 + 11,
         {"leak check failed: 1 site holds 10 bytes in 1 block at exit",
          "exit status 139, the program's own"}, {}},
        {"no report from a program that passed", {"--fail-on-leak"}, {"0"}, 101,
         {"leak check failed: no report arrived, so nothing was checked; exit status 101"}, {},
         PRELOAD_STATIC},
        {"no report from a program that failed", {"--fail-on-leak"}, {"7"}, 7,
         {"leak check not made: no report arrived, so nothing was checked; exit status 7, the "
          "program's own"}, {}, PRELOAD_STATIC},
    };
    for (const gate_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_program(kr(c.options, c.program, c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        // EXPECT rather than ASSERT, so one missing string does not hide the others, nor end the
        // loop before the files below are removed.
        for (const std::string &s : c.said) EXPECT_TRUE(has(r.err, s)) << s << "\n" << r.err;
        for (const std::string &s : c.not_said) EXPECT_FALSE(has(r.err, s)) << s << "\n" << r.err;
    }
    // Several cases share these files, so they can go only after the last run.
    for (const std::string &p : {own, by_object, outer}) unlink(p.c_str());
}

// The stdout buffer the check excused is in the report: the built-in
// suppression, not an empty report, let the run pass.
TEST(kestro_run_gate, the_c_library_s_buffer_is_reported_yet_excused) {
    std::string report = temp_path("stdio.json");
    run_result r = run_program(
        {KESTRO_RUN, "--json", "--report", report, "--fail-on-leak", "--", PRELOAD_FIXTURE,
         "stdio"});
    // Read and removed before the first check, so a failure leaves no file behind.
    std::string json = read_file(report);
    unlink(report.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    run_report_doc rep = parse_report(json);
    // Blocks are summed over the sites of glibc's function that allocates a stream's buffer. A sum
    // of 0 would mean the buffer had been dropped from the report instead of excused in the check.
    unsigned long long held = 0;
    for (const run_site_doc &s : rep.sites)
        if (s.function == "_IO_file_doallocate") held += s.live_blocks;
    EXPECT_EQ(held, 1u) << json;
}

TEST(kestro_run_gate, options_that_cannot_work_are_refused_before_the_program_runs) {
    // The first pattern is good and the second names no object, so one bad line must be enough to
    // refuse the whole file.
    std::string empty = suppressions("empty.supp", "fx_leak\nobject:\n");
    std::string good = suppressions("good.supp", "fx_leak\n");
    // Bad values come first: an unknown suffix, a negative size, a failure status of 0 that would
    // read as success, and 256, which does not fit the eight bits of an exit status. The last two
    // sets are well formed but lack the --fail-on-leak they depend on.
    const std::vector<std::string> refused[] = {
        {"--fail-on-leak=12X"},
        {"--fail-on-leak=-1"},
        {"--fail-on-leak", "--error-exitcode=0"},
        {"--fail-on-leak", "--error-exitcode=256"},
        {"--fail-on-leak", "--suppress", "/nonexistent/leaks.supp"},
        {"--fail-on-leak", "--suppress", empty},
        {"--suppress", good},
        {"--error-exitcode=7"},
    };
    for (const std::vector<std::string> &o : refused) {
        // The last element is the value at fault or the lone option, which tells the cases apart
        // better than the first, so often a bare --fail-on-leak.
        SCOPED_TRACE(o.back());
        run_result r = run_program(kr(o, PRELOAD_FIXTURE, {"stdio"}));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, "kestro-run: ")) << r.err;
        // In this mode the fixture prints "buffered", as the run below shows, so empty output
        // proves that it was not started.
        EXPECT_EQ(r.out, "") << "the program ran";
    }
    // The same options where they can work: the program runs.
    run_result r = run_program(kr({"--fail-on-leak=1K", "--error-exitcode=7", "--suppress", good},
                                  PRELOAD_FIXTURE, {"stdio"}));
    // The leftover stdout buffer is excused, so neither the allowance nor the status 7 comes into
    // play.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "buffered\n");
    unlink(empty.c_str());
    unlink(good.c_str());
}

// The functions named, in order, by a JSON site line's frames.
std::vector<std::string> frame_functions(const std::string &line) {
    std::vector<std::string> v;
    // Bounds the search to the frames array, so a function named later on the line is not taken
    // for a frame. When no frame is left, find gives npos, which is not below end, and the loop
    // stops.
    size_t end = line.find("], \"site\": ");
    const std::string frame = "{\"address\": ";
    for (size_t at = line.find(frame); at < end; at = line.find(frame, at + 1)) {
        // The key with its quotes, colon and space is 12 characters long, so f lands on the value:
        // null or an opening quote.
        size_t f = line.find("\"function\": ", at) + 12;
        if (line.compare(f, 4, "null") == 0) {
            // An unnamed frame still takes a place, or the indexes after it would no longer agree
            // with summary_frame.
            v.push_back("");
            continue;
        }
        std::string name;
        for (size_t i = f + 1; i < line.size() && line[i] != '"'; i++) name += line[i];
        v.push_back(name);
    }
    return v;
}

// The type spelled in full, as the JSON must give it; the table must shorten it to
// std::vector<...>.
const char vector_type[] = "std::vector<sample, std::allocator<sample> >";

TEST(kestro_run_gate, cxx_summaries_name_the_function_that_grew_the_vector) {
    // JSON: every frame whole, and the index of the one the summaries name.
    std::string report = temp_path("cxx.json");
    run_result j =
        run_program({KESTRO_RUN, "--json", "--report", report, "--", CXX_FIXTURE, "vector"});
    std::string json = read_file(report);
    unlink(report.c_str());
    ASSERT_EQ(j.status, 0) << j.err;
    std::string grown;
    for (size_t at = 0, nl; at < json.size(); at = nl + 1) {
        // A last line without a newline ends at the end of the text; at then moves past the size
        // and the loop is over.
        nl = json.find('\n', at);
        if (nl == std::string::npos) nl = json.size();
        std::string line = json.substr(at, nl - at);
        // The growth function goes by either name in libstdc++, depending on its release, so both
        // are accepted.
        if (has(line, "_M_realloc_insert") || has(line, "_M_realloc_append")) grown = line;
    }
    ASSERT_FALSE(grown.empty()) << json;
    EXPECT_TRUE(has(grown, std::string("\"function\": \"operator new(")) ) << grown;
    EXPECT_TRUE(has(grown, vector_type)) << grown;
    std::vector<std::string> fns = frame_functions(grown);
    size_t k = grown.find("\"summary_frame\": ");
    ASSERT_NE(k, std::string::npos) << grown;
    // The key is 17 characters long and strtoul stops at the first character that is no digit. The
    // index is checked against the number of frames before it is used.
    size_t index = strtoul(grown.c_str() + k + 17, nullptr, 10);
    ASSERT_LT(index, fns.size()) << grown;
    EXPECT_EQ(fns[index], "collect_samples(unsigned int)") << grown;

    // The table: the summary names the function, template arguments short.
    run_result t = run_program({KESTRO_RUN, "--track", "--", CXX_FIXTURE, "vector"});
    ASSERT_EQ(t.status, 0) << t.err;
    for (const char *title : {"held at the peak bytes by:\n", "kestro: held at exit by:\n"}) {
        SCOPED_TRACE(title);
        size_t at = t.err.find(title);
        ASSERT_NE(at, std::string::npos) << t.err;
        // The summary's lines: bytes, blocks, then the frame.
        std::vector<std::string> lines;
        // Summary lines begin with a space, so the first line that does not ends the summary.
        for (at += strlen(title); at < t.err.size() && t.err[at] == ' ';) {
            size_t nl = t.err.find('\n', at);
            lines.push_back(t.err.substr(at, nl - at));
            // The table's head is indented too and would pass for a summary line, so it is taken
            // out again.
            if (has(lines.back(), "live bytes")) {  // the table's head
                lines.pop_back();
                break;
            }
            at = nl + 1;
        }
        int named = 0;
        for (const std::string &l : lines) {
            // The two spaces tie the match to the column where the naming frame starts; the same
            // names further along, after " < ", are not counted against the line.
            EXPECT_FALSE(has(l, "  operator new") || has(l, "  std::")) << l;
            named += has(l, "  collect_samples(unsigned int)+0x") && has(l, " < main");
        }
        // The vector's block and the vector itself.
        EXPECT_EQ(named, 2) << t.err;
    }
    EXPECT_TRUE(has(t.err, "std::vector<...>::_M_realloc_")) << t.err;
    EXPECT_FALSE(has(t.err, "std::allocator<sample>")) << t.err;

    // The leak check names it too.
    run_result g = run_program(kr({"--fail-on-leak"}, CXX_FIXTURE, {"vector"}));
    EXPECT_EQ(g.status, 100) << g.err;
    // The same two blocks as in the summaries: the vector's storage and the vector object.
    EXPECT_TRUE(has(g.err, "leak check failed: 2 sites hold")) << g.err;
    EXPECT_TRUE(has(g.err, "  collect_samples(unsigned int)+0x")) << g.err;
}

// What a C++ program that frees its own blocks still holds is the C++
// runtime's and the C library's: the check passes.
TEST(kestro_run_gate, a_cxx_program_that_frees_its_blocks_passes) {
    run_result r = run_program(kr({"--fail-on-leak"}, CXX_FIXTURE, {"clean"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "leak check passed: 0 sites hold 0 bytes in 0 blocks")) << r.err;
}

}  // namespace
