// Programs run under kestro-run, checked against what they say they did:
// each scenario of preload_fixture prints its own account of every call
// site, and the report must agree with it field by field.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "preload_run.h"

namespace {

// One line of the fixture's account: what a single function says it allocated, freed and still
// holds. The figures are compared with the totals of the report's rows for that function.
struct expectation {
    std::string function;
    unsigned long long allocs, frees, live_blocks, live_bytes, requested, calls, grown;
};

// Lines that are not accounts, such as the program's other output, are skipped. One record is
// reused for the whole loop: a line that matches halfway may overwrite some of its fields, but it
// is pushed only once a full match has set them all.
std::vector<expectation> expectations(const std::string &out) {
    std::vector<expectation> v;
    char fn[128];
    expectation e;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        // The count is 8 for the name and seven numbers, so a line cut short is not taken. The
        // width 127 leaves room in fn for the terminating zero.
        if (sscanf(line.c_str(),
                   "expect %127s allocs=%llu frees=%llu live_blocks=%llu live_bytes=%llu "
                   "requested=%llu calls=%llu grown=%llu",
                   fn, &e.allocs, &e.frees, &e.live_blocks, &e.live_bytes, &e.requested,
                   &e.calls, &e.grown) == 8) {
            e.function = fn;
            v.push_back(e);
        }
    }
    return v;
}

struct report_run {
    run_result run;
    std::string text;
    run_report_doc report;
};

// The first argument names both the scenario and the temporary report file, so args must not be
// empty. Options given by a caller replace the default, so a caller that wants JSON along with
// others has to repeat --json.
report_run run_fixture(const std::vector<std::string> &args,
                       const std::vector<std::string> &options = {"--json"}) {
    std::string path = temp_path(args[0] + ".report");
    // A report left by an earlier run must not pass for the one this run should write.
    unlink(path.c_str());
    report_run r;
    r.run = run_program(fixture_argv(path, options, args));
    r.text = read_file(path);
    // The table form is left as text: without --json, r.report stays empty and only r.text is of
    // use.
    if (std::find(options.begin(), options.end(), "--json") != options.end()) r.report = parse_report(r.text);
    unlink(path.c_str());
    return r;
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The sizes are compared first because the subtraction is unsigned and would wrap for a tail
    // longer than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every allocation charges one site (type) record and one entry-point
// (group) record, so the two sides of the report add up alike.
void expect_sides_agree(const run_report_doc &r) {
    // Pointers to members let one loop add up the same figure over two unrelated row types.
    const struct {
        const char *name;
        uint64_t run_site_doc::*site;
        uint64_t run_entry_doc::*entry;
    } keys[] = {{"allocs", &run_site_doc::allocs, &run_entry_doc::allocs},
                {"frees", &run_site_doc::frees, &run_entry_doc::frees},
                {"live_bytes", &run_site_doc::live_bytes, &run_entry_doc::live_bytes},
                {"calls", &run_site_doc::calls, &run_entry_doc::calls},
                {"requested_bytes", &run_site_doc::requested_bytes, &run_entry_doc::requested_bytes},
                {"grown_bytes", &run_site_doc::grown_bytes, &run_entry_doc::grown_bytes}};
    for (const auto &k : keys) {
        unsigned long long s = 0, g = 0;
        for (auto &row : r.sites) s += row.*k.site;
        for (auto &row : r.entry_points) g += row.*k.entry;
        EXPECT_EQ(s, g) << k.name;
    }
}

struct scenario {
    const char *name;
    std::vector<std::string> args;
};

// Found by googletest through the argument's namespace; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

class preload_scenario : public ::testing::TestWithParam<scenario> {};

TEST_P(preload_scenario, report_matches_the_program_account) {
    report_run r = run_fixture(GetParam().args);
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_FALSE(r.report.sites.empty()) << "no report:\n" << r.text << r.run.err;
    std::vector<expectation> want = expectations(r.run.out);
    // With no account to compare, the loop below would pass without checking anything.
    ASSERT_FALSE(want.empty()) << r.run.out;
    for (const expectation &e : want) {
        SCOPED_TRACE(e.function);
        site_totals t = totals_of(r.report, e.function);
        // A function that says it allocated nothing must be absent from the report, not listed
        // with zeros.
        if (!e.allocs) {
            EXPECT_EQ(t.rows, 0);
            continue;
        }
        // One function may own several rows, as when it is reached by different stacks, so the
        // number of rows is open while the totals must match exactly.
        EXPECT_GE(t.rows, 1);
        EXPECT_EQ(t.allocs, e.allocs);
        EXPECT_EQ(t.frees, e.frees);
        EXPECT_EQ(t.live_blocks, e.live_blocks);
        EXPECT_EQ(t.live_bytes, e.live_bytes);
        EXPECT_EQ(t.requested, e.requested);
        EXPECT_EQ(t.calls, e.calls);
        EXPECT_EQ(t.grown, e.grown);
    }
    // The library's own structures and the report's are never charged.
    for (auto &row : r.report.sites) {
        // The leading slash makes the whole file name match, whatever directory the library was
        // loaded from.
        EXPECT_FALSE(ends_with(row.object, "/libkestro.so")) << row.where;
        EXPECT_FALSE(ends_with(row.object, "/libkestro_preload.so")) << row.where;
    }
    expect_sides_agree(r.report);
}

// The name is kept apart from the arguments because googletest takes only letters, digits and
// underscores in a test name: "fork-first" is passed to the program, "fork_first" names the case.
INSTANTIATE_TEST_SUITE_P(
    fixture, preload_scenario,
    ::testing::Values(scenario{"basic", {"basic"}}, scenario{"aligned", {"aligned"}},
                      scenario{"foreign", {"foreign"}}, scenario{"threads", {"threads"}},
                      scenario{"dlopen", {"dlopen", PRELOAD_FIXTURE_DL}},
                      scenario{"fork", {"fork"}}, scenario{"fork_first", {"fork-first"}},
                      scenario{"fork_tight", {"fork-tight"}},
                      scenario{"shards", {"shards"}}),
    [](const ::testing::TestParamInfo<scenario> &i) { return std::string(i.param.name); });

TEST(preload_mode, sites_of_a_loaded_library_name_it) {
    report_run r = run_fixture({"dlopen", PRELOAD_FIXTURE_DL});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    site_totals t = totals_of(r.report, "fx_dl_alloc");
    // Exactly one row, so that the object checked next is certainly that row's.
    ASSERT_EQ(t.rows, 1);
    EXPECT_TRUE(ends_with(t.object, "libpreload_fixture_dl.so")) << t.object;
}

TEST(preload_mode, tracking_gives_the_peak_of_the_heaviest_site) {
    report_run r = run_fixture({"peak"}, {"--json", "--track"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    unsigned long long bytes = 0, blocks = 0;
    ASSERT_EQ(sscanf(r.run.out.c_str() + r.run.out.find("peak fx_peak"),
                     "peak fx_peak bytes=%llu blocks=%llu", &bytes, &blocks),
              2);
    site_totals t = totals_of(r.report, "fx_peak");
    // Everything is freed by the end, so the peak cannot be had from the live figures and must
    // have been kept while the program ran.
    EXPECT_EQ(t.live_bytes, 0u);
    EXPECT_EQ(t.peak_bytes, bytes);
    EXPECT_EQ(t.peak_blocks, blocks);
    EXPECT_NE(r.text.find("\"tracked\": true"), std::string::npos);
}

TEST(preload_mode, without_tracking_there_is_no_peak) {
    report_run r = run_fixture({"peak"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_NE(r.text.find("\"tracked\": false"), std::string::npos);
    // An untracked peak is null rather than 0, which would read as a measured value.
    EXPECT_NE(r.text.find("\"peak_bytes\": null"), std::string::npos);
    EXPECT_EQ(r.text.find("\"peak_bytes\": 1"), std::string::npos);
}

// The table carries the same figures as the JSON.
TEST(preload_mode, table_report_lists_the_sites) {
    report_run table = run_fixture({"basic"}, {"--depth", "1"});  // one row per return address
    ASSERT_EQ(table.run.status, 0) << table.run.err;
    std::vector<expectation> want = expectations(table.run.out);
    EXPECT_NE(table.text.find("call site"), std::string::npos) << table.text;
    for (const char *fn : {"fx_malloc", "fx_calloc"}) {
        // The site's row, past the summary of what is held at exit.
        size_t row = table.text.find("  call site\n");
        // The space before and "+0x" after keep the name from matching inside a longer one. If the
        // heading is missing, row is npos, this search finds nothing either, and the assertion
        // below stops the test.
        size_t at = table.text.find(std::string(" ") + fn + "+0x", row);
        ASSERT_NE(at, std::string::npos) << fn << "\n" << table.text;
        // Back from the name to the start of its line, where the row's five numbers stand ahead of
        // the call site.
        size_t line = table.text.rfind('\n', at) + 1;
        unsigned long long live_bytes, live_blocks, allocs, frees, requested;
        ASSERT_EQ(sscanf(table.text.c_str() + line, "%llu %llu %llu %llu %llu", &live_bytes,
                         &live_blocks, &allocs, &frees, &requested),
                  5);
        for (const expectation &e : want)
            if (e.function == fn) {
                EXPECT_EQ(live_bytes, e.live_bytes) << fn;
                EXPECT_EQ(live_blocks, e.live_blocks) << fn;
                EXPECT_EQ(allocs, e.allocs) << fn;
                EXPECT_EQ(frees, e.frees) << fn;
                EXPECT_EQ(requested, e.requested) << fn;
            }
    }
    EXPECT_NE(table.text.find("entry point"), std::string::npos);
}

// Without --report the report goes to the standard error the program was
// started with, even if the program closed its own on the way out.
TEST(preload_mode, report_reaches_stderr_the_program_closed) {
    // "basic" leaves its standard error open and serves as the plain case beside the one that
    // closes it.
    for (const char *scenario : {"basic", "closed-stderr"}) {
        run_result r = run_program({KESTRO_RUN, "--", PRELOAD_FIXTURE, scenario});
        EXPECT_EQ(r.status, 0) << scenario;
        EXPECT_NE(r.err.find("kestro: heap by call site"), std::string::npos) << scenario;
    }
}

TEST(preload_mode, exit_status_is_the_program_s) {
    // A status other than 0 is expected here, and the report must be written even so.
    report_run r = run_fixture({"exit", "3"});
    EXPECT_EQ(r.run.status, 3);
    EXPECT_NE(r.text.find("\"entry_points\""), std::string::npos) << "report written all the same";
}

// Python's parser is a judge independent of the text searches and of parse_report used by the
// other tests.
TEST(preload_mode, report_is_json) {
    if (access("/usr/bin/python3", X_OK)) GTEST_SKIP() << "no /usr/bin/python3 to read JSON";
    std::string path = temp_path("valid.json");
    run_result r = run_program({KESTRO_RUN, "--json", "--report", path, "--", PRELOAD_FIXTURE,
                                "threads"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With -c, the path that follows the code is sys.argv[1]. A parse error or a failed assert
    // ends Python with a nonzero status and its traceback on standard error, which the last check
    // prints.
    run_result check = run_program(
        {"/usr/bin/python3", "-c",
         "import json,sys; d=json.load(open(sys.argv[1])); "
         "assert d['sites'] and d['entry_points']; "
         "assert all(s['allocs'] - s['frees'] == s['live_blocks'] for s in d['sites'])",
         path});
    unlink(path.c_str());
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST(kestro_run, refuses_a_missing_program_or_unknown_option) {
    // No arguments at all, a "--" with no program after it, and an unknown option ahead of a valid
    // program, so that the option alone can be the cause of the refusal.
    for (std::vector<std::string> argv : {std::vector<std::string>{KESTRO_RUN},
                                          std::vector<std::string>{KESTRO_RUN, "--"},
                                          std::vector<std::string>{KESTRO_RUN, "--bogus", "--",
                                                                   PRELOAD_FIXTURE, "basic"}}) {
        run_result r = run_program(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: kestro-run"), std::string::npos);
    }
}

}  // namespace
