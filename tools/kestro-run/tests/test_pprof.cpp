// kestro-run --pprof read by the Go toolchain's pprof: the same sites with
// the same figures as kestro-run's own report, for a run, a replayed
// recording, and a recording replayed where its objects are not, which
// pprof names itself from the binary it finds by build ID.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "name/debug_lookup.h"
#include "go_pprof.h"
#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Each site of a --json report by the function pprof charges it to, with
// its figures: the innermost function of its first frame, or without
// inlined frames the function at that address itself (as pprof names what
// it names itself). Sites the report could not name are left out.
struct leaf {
    std::string function;
    unsigned long long live_bytes, requested, live_blocks, allocs;
};
std::vector<leaf> leaves(const std::string &json, bool inlined) {
    std::vector<leaf> out;
    for (const run_site_doc &s : parse_report(json).sites) {
        // The innermost named frame: the leaf as inlining shows it.
        auto named = std::find_if(s.frames.begin(), s.frames.end(), [](const run_frame_doc &f) { return f.named; });
        if (named == s.frames.end()) continue;
        std::string function = inlined ? named->function : s.function;
        out.push_back({function, s.live_bytes, s.requested_bytes, s.live_blocks, s.allocs});
    }
    return out;
}

struct sample_index {
    const char *name;
    unsigned long long leaf::*figure;
    bool ordered;  // the fixture's sites differ in it, so pprof's order is one order
};
const sample_index indexes[] = {
    {"inuse_space", &leaf::live_bytes, true},
    {"alloc_space", &leaf::requested, true},
    {"inuse_objects", &leaf::live_blocks, false},
    {"alloc_objects", &leaf::allocs, false},
};

// The fixture's own functions, which every case names.
bool fixture_function(const std::string &f) { return f.rfind("pf_", 0) == 0; }

// pprof's top of each sample type against the report's sites: the
// fixture's functions with the same figures, in the same order, and the
// same total.
void expect_same_top(const std::string &profile, const std::string &report, bool inlined = true,
                     const std::vector<std::string> &env = {}) {
    std::vector<leaf> ours = leaves(report, inlined);
    ASSERT_FALSE(ours.empty()) << report;
    for (const sample_index &ix : indexes) {
        SCOPED_TRACE(ix.name);
        go_top top = go_pprof_top(profile, ix.name, {}, env);
        ASSERT_TRUE(top.ok) << top.said;
        std::map<std::string, long long> want;
        long long total = 0;
        for (const leaf &l : ours) {
            total += (long long)(l.*ix.figure);
            if (fixture_function(l.function) && l.*ix.figure) want[l.function] += (long long)(l.*ix.figure);
        }
        EXPECT_EQ(top.total, total) << top.said;
        std::map<std::string, long long> seen;
        for (const auto &kv : top.flat())
            if (fixture_function(kv.first)) seen.insert(kv);
        EXPECT_EQ(seen, want) << top.said;
        if (ix.ordered) {
            std::vector<std::string> order, want_order;
            for (const auto &r : top.rows)
                if (fixture_function(r.first) && r.second) order.push_back(r.first);
            std::vector<std::pair<long long, std::string>> by;
            for (const auto &kv : want) by.emplace_back(-kv.second, kv.first);
            std::sort(by.begin(), by.end());
            for (const auto &b : by) want_order.push_back(b.second);
            EXPECT_EQ(order, want_order) << top.said;
        }
    }
    // The inlined function and the one it was inlined into are lines of
    // one location, the inlined one first.
    if (!inlined) return;
    go_result raw = go_pprof({"-raw", profile}, env);
    ASSERT_EQ(raw.status, 0) << raw.out;
    size_t inner = raw.out.find(" pf_inner ");
    ASSERT_NE(inner, std::string::npos) << raw.out;
    size_t nl = raw.out.find('\n', inner);
    std::string next = raw.out.substr(nl + 1, raw.out.find('\n', nl + 1) - nl - 1);
    EXPECT_TRUE(has(next, "pf_outer") && next.find(':') > next.find("pf_outer"))
        << "the line after pf_inner's: " << next;
}

std::string build_id(const std::string &path) { return elf_image(path).build_id(); }

TEST(kestro_run_pprof, pprof_reads_the_sites_of_the_report) {
    std::string go = go_tool();
    if (go.empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    std::string json = temp_path("pprof.json"), prof = temp_path("pprof.pb.gz"), rec = temp_path("pprof.rec");
    std::string replay_json = temp_path("pprof-replay.json");

    {
        SCOPED_TRACE("a run");
        run_result r = run_program({KESTRO_RUN, "--json", "--report", json, "--pprof", prof, "--",
                                    PPROF_FIXTURE}, {}, false, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same_top(prof, read_file(json));
        // Each mapping by its file and build ID.
        go_result raw = go_pprof({"-raw", prof});
        std::string id = build_id(PPROF_FIXTURE);
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(has(raw.out, std::string(PPROF_FIXTURE) + " " + id)) << raw.out;
    }
    {
        SCOPED_TRACE("a replayed recording");
        unlink(prof.c_str());
        run_result r = run_program({KESTRO_RUN, "--record", rec, "--", PPROF_FIXTURE}, {}, false, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        run_result back = run_program({KESTRO_RUN, "--replay", rec, "--json", "--report", replay_json,
                                       "--pprof", prof}, {}, false, 120);
        ASSERT_EQ(back.status, 0) << back.err;
        expect_same_top(prof, read_file(replay_json));
    }
    unlink(json.c_str()), unlink(prof.c_str()), unlink(rec.c_str()), unlink(replay_json.c_str());
}

// A recording replayed where its objects are not (an empty sysroot): the
// report names none of the fixture's frames, and pprof names them itself
// from the object at each mapping's path, by the mapping's addresses and
// offset. (The toolchain's pprof has no build-ID lookup: it ignores every
// file of PPROF_BINARY_PATH for a mapping with a build ID; the standalone
// pprof finds them by it.)
TEST(kestro_run_pprof, pprof_names_what_a_replay_could_not) {
    if (go_tool().empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    std::string empty = temp_path("pprof-sysroot"), json = temp_path("pprof-board.json"),
                replay_json = temp_path("pprof-unnamed.json"), rec = temp_path("pprof-board.rec"),
                prof = temp_path("pprof-board.pb.gz");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    run_result r = run_program({KESTRO_RUN, "--record", rec, "--json", "--report", json, "--",
                                PPROF_FIXTURE}, {}, false, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    run_result back = run_program({KESTRO_RUN, "--replay", rec, "--sysroot", empty, "--json",
                                   "--report", replay_json, "--pprof", prof}, {}, false, 120);
    ASSERT_EQ(back.status, 0) << back.err;
    for (const leaf &l : leaves(read_file(replay_json), true))
        EXPECT_FALSE(fixture_function(l.function)) << l.function;
    expect_same_top(prof, read_file(json), false, {"PPROF_BINARY_PATH=" + empty});
    rmdir(empty.c_str());
    unlink(json.c_str()), unlink(replay_json.c_str()), unlink(rec.c_str()), unlink(prof.c_str());
}

// A sampled run's profile carries the sites' estimates, the report's own,
// and a comment that says they are estimates and gives the mean; an exact
// run's carries no comment.
TEST(kestro_run_pprof, a_sampled_profile_says_its_figures_are_estimates) {
    if (go_tool().empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    const std::string note = "kestro-run --sample=1024: the figures are estimates from a sample of one block "
                             "per 1K bytes on average";
    struct {
        const char *name;
        std::vector<std::string> options;
        bool sampled;
    } cases[] = {{"exact", {}, false}, {"sampled", {"--sample=1K"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string json = temp_path("pprof-sampled.json"), prof = temp_path("pprof-sampled.pb.gz");
        std::vector<std::string> argv = {KESTRO_RUN, "--json", "--report", json, "--pprof", prof};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("--"), argv.push_back(PPROF_FIXTURE);
        run_result r = run_program(argv, {}, false, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string report = read_file(json);
        run_report_doc doc = parse_report(report);
        EXPECT_EQ(doc.sampled, c.sampled) << report.substr(0, 400);
        go_result comments = go_pprof({"-comments", prof});
        EXPECT_EQ(comments.status, 0) << comments.out;
        EXPECT_EQ(has(comments.out, note), c.sampled) << comments.out;
        EXPECT_EQ(has(comments.out, "estimate"), c.sampled) << comments.out;
        // The figures are the report's, estimates or not.
        long long live = 0, requested = 0;
        for (const run_site_doc &s : doc.sites) live += (long long)s.live_bytes, requested += (long long)s.requested_bytes;
        EXPECT_GT(live, 0) << report.substr(0, 400);
        go_top top = go_pprof_top(prof, "inuse_space");
        ASSERT_TRUE(top.ok) << top.said;
        EXPECT_EQ(top.total, live) << top.said;
        top = go_pprof_top(prof, "alloc_space");
        ASSERT_TRUE(top.ok) << top.said;
        EXPECT_EQ(top.total, requested) << top.said;
        unlink(json.c_str()), unlink(prof.c_str());
    }
}

// A profile that cannot be written (a full device) is told on standard
// error; the program's exit status stays its own, as with every report.
TEST(kestro_run_pprof, a_profile_that_cannot_be_written_is_told) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    std::string json = temp_path("pprof-full.json");
    run_result r = run_program({KESTRO_RUN, "--json", "--report", json, "--pprof", "/dev/full", "--",
                                PPROF_FIXTURE}, {}, false, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "kestro-run: writing the profile failed: No space left on device")) << r.err;
    EXPECT_TRUE(has(read_file(json), "pf_large")) << "the other reports are written";
    unlink(json.c_str());
}

TEST(kestro_run_pprof, usage) {
    struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"no file", {"--pprof", "", "--", PPROF_FIXTURE}},
        {"standard error", {"--pprof", "-", "--", PPROF_FIXTURE}},
        {"with --diff", {"--diff", "a.json", "b.json", "--pprof", "x"}},
        {"with --name-frames", {"--name-frames", "--pprof", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {KESTRO_RUN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_program(argv, {}, false, 60, true);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, "--pprof")) << r.err;
    }
    EXPECT_NE(access("x", F_OK), 0);
}

}  // namespace
