// kestro-run on sites of a known shape: the suppressions --gen-suppressions
// writes, read back by --suppress, and the sites that make the most
// temporaries, in the table and the JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// The lines that are patterns, comments left out.
std::vector<std::string> patterns_of(const std::string &text) {
    std::vector<std::string> v;
    for (const std::string &l : lines_of(text))
        if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
}

run_result kr(const std::vector<std::string> &options, const std::string &mode) {
    std::vector<std::string> argv = {KESTRO_RUN, "--report", "/dev/null"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", PRELOAD_FIXTURE, mode});
    return run_program(argv);
}

TEST(kestro_run_sites, generated_suppressions_pass_the_same_run_and_fail_a_new_leak) {
    std::string supp = temp_path("generated.supp"), again = temp_path("again.supp");
    // fx_keep leaks from fx_from_a, and allocates from fx_from_b too: its
    // suppression needs the caller, or it would excuse fx_from_b's leak.
    run_result g = kr({"--fail-on-leak", "--gen-suppressions", supp}, "leaks");
    EXPECT_EQ(g.status, 100) << g.err;
    std::string written = read_file(supp);
    EXPECT_EQ(patterns_of(written),
              (std::vector<std::string>{"fun:fx_keep < fun:fx_from_a", "fun:fx_other"}))
        << written;
    std::vector<std::string> lines = lines_of(written);
    ASSERT_GE(lines.size(), 5u) << written;
    EXPECT_TRUE(has(lines[0], "2 sites at exit of pid ")) << lines[0];
    EXPECT_TRUE(has(lines[0], "holding 1300 bytes in 2 blocks")) << lines[0];
    EXPECT_TRUE(has(lines[1], "# 1000 bytes in 1 block: fx_keep+0x")) << lines[1];
    EXPECT_TRUE(has(lines[1], " < fx_from_a")) << lines[1];
    EXPECT_TRUE(has(lines[3], "# 300 bytes in 1 block: fx_other+0x")) << lines[3];

    struct gate_case {
        const char *name, *mode;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {"the same run passes", "leaks", {"--fail-on-leak", "--suppress", supp}, 0,
         {"leak check passed: 0 sites hold 0 bytes",
          "excused by suppressions: 2 sites, 1300 bytes in 2 blocks"}},
        {"a new leak at a site that shares the answering frame fails", "leaks+1",
         {"--fail-on-leak", "--suppress", supp}, 100,
         {"leak check failed: 1 site holds 200 bytes in 1 block",
          "excused by suppressions: 2 sites", " < fx_from_b"}},
        // What is already suppressed is left out of a new file.
        {"generated past a suppression file", "leaks+1",
         {"--suppress", supp, "--gen-suppressions", again}, 0, {}},
    };
    for (const gate_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = kr(c.options, c.mode);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string &s : c.said) EXPECT_TRUE(has(r.err, s)) << s << "\n" << r.err;
    }
    EXPECT_EQ(patterns_of(read_file(again)), (std::vector<std::string>{"fun:fx_keep < fun:fx_from_b"}))
        << read_file(again);
    unlink(supp.c_str());
    unlink(again.c_str());
}

// C++ functions by the name the report gives them, parameters and all, with
// a glob's special bytes escaped; the vector's two blocks, which differ only
// in the line of collect_samples, by one pattern.
TEST(kestro_run_sites, generated_patterns_name_cxx_functions_exactly) {
    struct cxx_case {
        const char *program, *mode;
        std::vector<std::string> patterns;
        const char *held;  // as the file's first line says
    } cases[] = {
        // Its bytes are as wide as its pointers.
        {CXX_FIXTURE, "vector", {"fun:collect_samples(unsigned int)"}, " bytes in 2 blocks"},
        {PRELOAD_FIXTURE, "operators", {"fun:Grid::operator\\[](unsigned long)", "fun:Grid::operator\\*()"},
         "holding 32 bytes in 2 blocks"},
    };
    std::string supp = temp_path("cxx.supp");
    for (const cxx_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_result g = run_program({KESTRO_RUN, "--report", "/dev/null", "--fail-on-leak",
                                    "--gen-suppressions", supp, "--", c.program, c.mode});
        EXPECT_EQ(g.status, 100) << g.err;
        EXPECT_EQ(patterns_of(read_file(supp)), c.patterns) << read_file(supp);
        EXPECT_TRUE(has(lines_of(read_file(supp))[0], c.held)) << read_file(supp);
        run_result r = run_program({KESTRO_RUN, "--report", "/dev/null", "--fail-on-leak", "--suppress",
                                    supp, "--", c.program, c.mode});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "leak check passed: 0 sites hold 0 bytes")) << r.err;
    }
    unlink(supp.c_str());
}

// A suppression's callers, after " < ", match the answering frame's callers
// outward, one frame each. In leaks+1, fx_keep leaks 1000 bytes for
// fx_from_a and 200 for fx_from_b, fx_other 300.
TEST(kestro_run_sites, callers_in_a_suppression_narrow_it) {
    struct caller_case {
        const char *pattern;
        int status;
        const char *said;
    } cases[] = {
        {"fun:fx_keep", 100, "1 site holds 300 bytes"},
        {"fx_keep < fx_from_b", 100, "2 sites hold 1300 bytes"},
        {"fx_keep < fx_from_a < main", 100, "2 sites hold 500 bytes"},
        {"object:sites_fixture < fun:fx_from_a", 100, "2 sites hold 500 bytes"},
        {"fx_keep < main", 100, "3 sites hold 1500 bytes"},  // main is no caller of fx_keep
        {"fx_keep < fx_from_a < main < * < * < * < *", 100, "3 sites hold 1500 bytes"},  // past the stack
        {"fx_keep < fx_from_* < main\nfx_other", 0, "0 sites hold 0 bytes"},
        {"fx_keep <  < main", 2, "an empty pattern"},
    };
    std::string supp = temp_path("callers.supp");
    for (const caller_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        ASSERT_TRUE(write_file(supp, std::string(c.pattern) + "\n"));
        run_result r = kr({"--fail-on-leak", "--suppress", supp}, "leaks+1");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
    }
    unlink(supp.c_str());
}

TEST(kestro_run_sites, suppressions_that_cannot_be_written_are_refused_before_the_program_runs) {
    std::string supp = temp_path("refused.supp");
    const std::vector<std::string> refused[] = {
        {"--gen-suppressions", "/nonexistent/dir/leaks.supp"},
        {"--gen-suppressions", "-"},
        {"--gen-suppressions", supp, "--error-exitcode=7"},  // no gate to give it
    };
    for (const std::vector<std::string> &o : refused) {
        SCOPED_TRACE(o[1]);
        run_result r = kr(o, "leaks");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, "kestro-run: ")) << r.err;
        EXPECT_FALSE(has(r.err, "leak check passed") || has(r.err, "leak check failed")) << r.err;
    }
    unlink(supp.c_str());
}

// On a full file system the file cannot be written: said, and the run's
// status stays the leak check's.
TEST(kestro_run_sites, suppressions_on_a_full_file_system_are_said_to_have_failed) {
    std::string emulator;
    for (const std::string &w : emulator_words()) emulator += w + " ";
    std::string inner = "mount -t tmpfs -o size=16k tmpfs /tmp || exit 99; "
                        "cat /dev/zero > /tmp/fill 2>/dev/null; exec " + emulator + "'" + KESTRO_RUN +
                        "' --report /dev/null --fail-on-leak --gen-suppressions /tmp/leaks.supp -- '" +
                        PRELOAD_FIXTURE + "' leaks";
    run_result r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", inner});
    if (r.status == 99 || (r.status != 100 && has(r.err, "unshare")))
        GTEST_SKIP() << "no mount namespace of its own here: " << r.err;
    EXPECT_EQ(r.status, 100) << r.err;
    EXPECT_TRUE(has(r.err, "leak check failed: 2 sites hold 1300 bytes")) << r.err;
    EXPECT_TRUE(has(r.err, "kestro-run: writing the suppressions to /tmp/leaks.supp failed: No space left "
                           "on device")) << r.err;
}

// Freed by their own thread before it allocated again: 300 at tp_most, 200
// of tp_some's 250 (50 outlived a block of tp_held), 100 at tp_few.
TEST(kestro_run_sites, the_sites_that_make_the_most_temporaries_lead_their_section) {
    struct expected {
        const char *function;
        unsigned long long temporary, allocs;
    } want[] = {{"tp_most", 300, 300}, {"tp_some", 200, 250}, {"tp_few", 100, 100}};

    std::string json = temp_path("temporaries.json");
    run_result j = run_program({KESTRO_RUN, "--json", "--report", json, "--", PRELOAD_FIXTURE,
                                "temporaries"});
    ASSERT_EQ(j.status, 0) << j.err;
    run_report_doc rep = parse_report(read_file(json));
    unlink(json.c_str());
    for (const expected &w : want) {
        SCOPED_TRACE(w.function);
        site_totals t = totals_of(rep, w.function);
        ASSERT_EQ(t.rows, 1);
        for (const run_site_doc &s : rep.sites)
            if (s.function == w.function) {
                EXPECT_EQ(s.temporary, w.temporary);
                EXPECT_EQ(s.allocs, w.allocs);
            }
    }
    site_totals held = totals_of(rep, "tp_held");
    EXPECT_EQ(held.live_blocks, 50u);

    run_result t = run_program({KESTRO_RUN, "--", PRELOAD_FIXTURE, "temporaries"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> lines = lines_of(t.err);
    size_t at = 0;
    while (at < lines.size() && !has(lines[at], "kestro: most temporary allocations")) at++;
    ASSERT_LT(at, lines.size()) << t.err;
    // Before the table of every site: on its first screen.
    EXPECT_LT(at, 20u) << t.err;
    for (size_t i = 0; i < sizeof want / sizeof *want; i++) {
        SCOPED_TRACE(want[i].function);
        ASSERT_LT(at + 1 + i, lines.size());
        char figures[64];
        snprintf(figures, sizeof figures, "%12llu %11llu  %s+0x", want[i].temporary, want[i].allocs,
                 want[i].function);
        EXPECT_EQ(lines[at + 1 + i].rfind(figures, 0), 0u) << lines[at + 1 + i];
        EXPECT_TRUE(has(lines[at + 1 + i], " < main")) << lines[at + 1 + i];
    }
    for (size_t i = at + 1; i < lines.size() && lines[i].rfind("kestro:", 0) != 0 &&
                            !has(lines[i], "live bytes live blocks");
         i++)
        EXPECT_FALSE(has(lines[i], "tp_held")) << "no temporary of its own:\n" << lines[i];
}

}  // namespace
