// kestro-run --sample: how close the sites' estimates come to the exact
// figures of the same work, that the process's figures are the exact
// run's, and that the sampled mode is the same guest as the exact one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "json_reader.h"
#include "preload_run.h"

namespace {

struct sampled_run {
    run_result run;
    std::string text;
    run_report_doc report;
};

sampled_run run_json(const std::vector<std::string> &options, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}) {
    std::string path = temp_path("sampled.report");
    unlink(path.c_str());
    std::vector<std::string> argv = {KESTRO_RUN, "--json", "--report", path};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(PRELOAD_FIXTURE);
    argv.insert(argv.end(), args.begin(), args.end());
    sampled_run r;
    r.run = run_program(argv, env);
    r.text = read_file(path);
    unlink(path.c_str());
    r.report = parse_report(r.text);
    return r;
}

// What both kinds of run count exactly for the whole process.
struct process_figures {
    std::map<std::string, unsigned long long> calls;  // by entry point
    unsigned long long releases = 0, requested = 0, live_blocks = 0;
};

process_figures exact_figures(const run_report_doc &r) {
    process_figures f;
    for (const run_entry_doc &e : r.entry_points) f.calls[e.name] = e.calls;
    for (const run_site_doc &s : r.sites) f.releases += s.frees, f.requested += s.requested_bytes;
    f.live_blocks = r.live_blocks;
    return f;
}

process_figures sampled_figures(const std::string &text, uint64_t *mean) {
    process_figures f;
    json_document d;
    json_value root = json_object_of(d, text);
    json_value s = root.get("sampled");
    EXPECT_EQ(s.kind(), json_value::object) << text.substr(0, 400);
    *mean = s.kind() == json_value::object ? json_count(s, "mean_bytes") : 0;
    if (s.kind() != json_value::object) return f;
    for (json_value c : s.get("calls")) f.calls[std::string(c.key())] = json_count(s.get("calls"), std::string(c.key()).c_str());
    f.releases = json_count(s, "releases");
    f.requested = json_count(s, "requested_bytes");
    f.live_blocks = json_count(root.get("live"), "blocks");
    // The entry points' calls are the exact ones too.
    for (json_value e : root.get("entry_points")) {
        std::string name(e.get("name").text());
        EXPECT_EQ(json_count(e, "calls"), f.calls[name]) << name;
    }
    return f;
}

const char *const site_names[5] = {"acc_site0", "acc_site1", "acc_site2", "acc_site3", "acc_site4"};

TEST(kestro_run_sampled, estimates_each_large_site_within_a_fifth_and_counts_the_process_exactly) {
    // 1 GiB in blocks of 16 B to 1 MiB, never written: about 11000 calls,
    // quick under an emulator as well.
    const std::vector<std::string> args = {"accuracy", "1024", "4"};
    sampled_run exact = run_json({}, args);
    ASSERT_EQ(exact.run.status, 0) << exact.run.err;
    ASSERT_FALSE(exact.report.sites.empty()) << exact.text << exact.run.err;
    unsigned long long all_requested = 0, all_live = 0;
    site_totals want[5];
    for (int k = 0; k < 5; k++) {
        want[k] = totals_of(exact.report, site_names[k]);
        ASSERT_EQ(want[k].rows, 1) << site_names[k];
        all_requested += want[k].requested, all_live += want[k].live_bytes;
    }
    // The shares the fixture means to allocate, near enough.
    EXPECT_NEAR((double)want[0].requested / (double)all_requested, 0.40, 0.02);
    EXPECT_NEAR((double)want[4].requested / (double)all_requested, 0.10, 0.02);
    process_figures exact_process = exact_figures(exact.report);

    for (int seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sampled_run s = run_json({"--sample"}, args, {"KESTRO_SAMPLE_SEED=" + std::to_string(seed)});
        ASSERT_EQ(s.run.status, 0) << s.run.err;
        ASSERT_EQ(s.run.out, exact.run.out) << "the two runs did different work";
        uint64_t mean = 0;
        process_figures got = sampled_figures(s.text, &mean);
        EXPECT_EQ(mean, 512u * 1024);
        EXPECT_EQ(got.calls, exact_process.calls);
        EXPECT_EQ(got.releases, exact_process.releases);
        EXPECT_EQ(got.requested, exact_process.requested);
        EXPECT_EQ(got.live_blocks, exact_process.live_blocks);
        // The timeline's last sample: the process's live figures as its
        // threads (the main one and 4 workers) folded them in.
        ASSERT_FALSE(s.report.timeline.empty());
        EXPECT_NEAR((double)s.report.timeline.back()[2], (double)got.live_blocks, 5.0 * 256);
        EXPECT_NEAR((double)s.report.timeline.back()[1], (double)s.report.live_bytes, 5.0 * 65536);
        unsigned long long sampled_allocs = 0;
        for (int k = 0; k < 5; k++) {
            SCOPED_TRACE(site_names[k]);
            site_totals est = totals_of(s.report, site_names[k]);
            sampled_allocs += est.allocs;
            if (want[k].requested * 10 >= all_requested) {
                EXPECT_NEAR((double)est.requested, (double)want[k].requested, 0.2 * (double)want[k].requested);
            }
            if (want[k].live_bytes * 10 >= all_live) {
                EXPECT_NEAR((double)est.live_bytes, (double)want[k].live_bytes, 0.2 * (double)want[k].live_bytes);
            }
        }
        // The runs differ: each seed draws its own sample.
        EXPECT_GT(sampled_allocs, 0u);
    }
}

// Two seeds draw two samples; one seed twice draws the same.
TEST(kestro_run_sampled, the_seed_decides_the_sample) {
    const std::vector<std::string> args = {"accuracy", "64", "1"};
    auto sampled = [&](const char *seed) {
        sampled_run s = run_json({"--sample=64K"}, args, {std::string("KESTRO_SAMPLE_SEED=") + seed});
        EXPECT_EQ(s.run.status, 0) << s.run.err;
        std::vector<unsigned long long> v;
        for (const char *n : site_names) v.push_back(totals_of(s.report, n).requested);
        return v;
    };
    std::vector<unsigned long long> a = sampled("7"), b = sampled("7"), c = sampled("8");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// The fixture checks the C library's contract itself and exits 42 when
// every check held; the exact run is the baseline.
TEST(kestro_run_sampled, the_sampled_mode_is_as_quiet_a_guest_as_the_exact_one) {
    struct guest_case {
        const char *name;
        std::vector<std::string> options;
    } cases[] = {
        {"exact", {}},
        {"every block sampled", {"--sample=1"}},
        {"a few sampled", {"--sample=4K"}},
        {"the default mean", {"--sample"}},
        {"nearly none sampled", {"--sample=1024M"}},
    };
    for (const guest_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Under an emulator an exec'd image of the program's kind would not run.
        std::vector<std::string> args = {"kinds"};
        if (emulator_words().empty()) args.push_back("exec");
        sampled_run r = run_json(c.options, args);
        EXPECT_EQ(r.run.status, 42) << r.run.err;
        EXPECT_EQ(r.run.err.find("check failed"), std::string::npos) << r.run.err;
        EXPECT_FALSE(r.report.entry_points.empty()) << r.text;
    }
}

TEST(kestro_run_sampled, the_table_marks_the_estimates_and_gives_the_mean) {
    std::string path = temp_path("sampled.table");
    run_result r = run_program({KESTRO_RUN, "--sample=64K", "--report", path, "--", PRELOAD_FIXTURE, "accuracy", "16", "2"});
    std::string text = read_file(path);
    unlink(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(text.find("sampled: one allocation accounted in about every 64K bytes"), std::string::npos) << text;
    EXPECT_NE(text.find(" ~live bytes ~live blocks     ~allocs      ~frees     ~requested"), std::string::npos) << text;
    EXPECT_NE(text.find("held at exit by (estimates):"), std::string::npos) << text;
    // An exact run says none of it.
    run_result e = run_program({KESTRO_RUN, "--report", path, "--", PRELOAD_FIXTURE, "accuracy", "16", "2"});
    text = read_file(path);
    unlink(path.c_str());
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(text.find("sampled:"), std::string::npos) << text;
    EXPECT_EQ(text.find("~live"), std::string::npos) << text;
    EXPECT_EQ(text.find("(estimates)"), std::string::npos) << text;
}

}  // namespace

// The collapsed stacks stay the format a flame-graph tool reads, every line
// a stack and a count; a sampled run's counts are estimates, said once on
// standard error with the mean, and an exact run says nothing of it.
TEST(kestro_run_sampled, the_collapsed_stacks_stay_pure_and_stderr_says_they_are_estimates) {
    const std::string note = "kestro-run: the collapsed stacks' live bytes are estimates from a sample of one "
                             "block per 64K bytes on average\n";
    struct {
        const char *name;
        std::vector<std::string> options;
        size_t notes;
    } cases[] = {{"exact", {}, 0}, {"sampled", {"--sample=64K"}, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_path("sampled.collapsed");
        std::vector<std::string> argv = {KESTRO_RUN, "--report", "/dev/null", "--collapsed", path};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        for (const char *a : {"--", PRELOAD_FIXTURE, "accuracy", "16", "2"}) argv.push_back(a);
        run_result r = run_program(argv);
        std::string text = read_file(path);
        unlink(path.c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        size_t notes = 0;
        for (size_t at = 0; (at = r.err.find(note, at)) != std::string::npos; at += note.size()) notes++;
        EXPECT_EQ(notes, c.notes) << r.err;
        EXPECT_EQ(r.err.find("estimate") != std::string::npos, c.notes != 0) << r.err;
        // Each line "frame;frame;... COUNT", nothing else in the file.
        EXPECT_FALSE(text.empty());
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            ASSERT_NE(nl, std::string::npos) << "an unended line:\n" << text;
            std::string line = text.substr(at, nl - at);
            size_t sp = line.rfind(' ');
            ASSERT_NE(sp, std::string::npos) << line;
            EXPECT_NE(sp, 0u) << line;
            EXPECT_EQ(line.find_first_not_of("0123456789", sp + 1), std::string::npos) << line;
            EXPECT_LT(sp + 1, line.size()) << line;
            EXPECT_NE(line[0], '#') << line;
            at = nl + 1;
        }
    }
}
