// kestro-run itself: stacks, names with file and line, peaks, and a report
// that is never lost without a word and never lands in the program's files.
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <errno.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "preload_run.h"

namespace {

struct kr_run {
    run_result run;
    std::string report;
};

// The fixture under kestro-run, its report in a file of its own.
kr_run run_kr(const std::vector<std::string> &options, const std::vector<std::string> &args,
              const std::vector<std::string> &env = {}) {
    std::string path = temp_path("kr.report");
    unlink(path.c_str());
    kr_run r;
    r.run = run_program(fixture_argv(path, options, args), env);
    r.report = read_file(path);
    unlink(path.c_str());
    return r;
}

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    for (size_t at = 0; at < s.size();) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        v.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// The JSON site lines whose frames name every function given.
std::vector<std::string> sites_with(const std::string &json, const std::vector<std::string> &fns) {
    std::vector<std::string> v;
    for (const std::string &l : lines_of(json)) {
        if (l.rfind("{\"frames\"", 0) != 0) continue;
        bool all = true;
        for (const std::string &f : fns) all = all && has(l, "\"function\": \"" + f + "\"");
        if (all) v.push_back(l);
    }
    return v;
}

unsigned long long num(const std::string &line, const std::string &key) {
    json_document d;
    json_value site = json_object_of(d, line);
    EXPECT_TRUE(site.get(key.c_str())) << key << " in " << line;
    return json_count(site, key.c_str());
}

// A text member of a JSON object ("" where it is not one).
std::string text_of(json_value v, const char *key) { return std::string(v.get(key).text()); }

unsigned long long field(const std::string &text, const std::string &prefix, const char *key) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) return ~0ull;
    size_t k = text.find(std::string(" ") + key + "=", at);
    size_t nl = text.find('\n', at);
    if (k == std::string::npos || k > nl) return ~0ull;
    return strtoull(text.c_str() + k + strlen(key) + 2, nullptr, 10);
}

TEST(kestro_run, a_wrapper_s_callers_are_sites_of_their_own_at_depth_2) {
    kr_run r = run_kr({"--json", "--depth", "2"}, {"wrapper"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    for (const char *caller : {"fx_caller_a", "fx_caller_b"}) {
        SCOPED_TRACE(caller);
        std::vector<std::string> rows = sites_with(r.report, {"fx_wrapper", caller});
        ASSERT_EQ(rows.size(), 1u) << r.report;
        std::string prefix = std::string("stack ") + caller;
        EXPECT_EQ(num(rows[0], "allocs"), field(r.run.out, prefix, "allocs"));
        EXPECT_EQ(num(rows[0], "frees"), field(r.run.out, prefix, "frees"));
        EXPECT_EQ(num(rows[0], "live_bytes"), field(r.run.out, prefix, "live_bytes"));
    }
    // At depth 1 the wrapper is one site: both callers' allocations in it.
    kr_run one = run_kr({"--json", "--depth", "1"}, {"wrapper"});
    std::vector<std::string> rows = sites_with(one.report, {"fx_wrapper"});
    ASSERT_EQ(rows.size(), 1u) << one.report;
    EXPECT_EQ(num(rows[0], "allocs"), 8u);
    EXPECT_FALSE(has(one.report, "fx_caller_a"));
}

// The flag that gives code unwind tables on the target.
#ifdef __arm__
const char unwind_flag[] = "-funwind-tables";
#else
const char unwind_flag[] = "-fasynchronous-unwind-tables";
#endif

// The "cut" value of a JSON site line: null, or its object.
std::string cut_of(const std::string &line) {
    size_t at = line.find("\"cut\": ");
    if (at == std::string::npos) return "(missing)";
    at += 7;
    if (line.compare(at, 4, "null") == 0) return "null";
    size_t end = line.find('}', at);
    return end == std::string::npos ? "(unclosed)" : line.substr(at, end + 1 - at);
}

// A walk stopped by code without unwind tables is said so, naming the
// object and the flag; stacks that end at the program's or a thread's
// start are whole, also when the walk had room for more.
TEST(kestro_run, a_stack_cut_by_code_without_unwind_tables_names_its_object_and_the_flag) {
    const struct {
        const char *depth, *unwinder;  // libunwind guesses on past such code
    } cases[] = {{"4", ""}, {"16", ""}, {"4", "libunwind"}, {"16", "libunwind"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.depth) + " " + k.unwinder);
        const char *depth = k.depth;
        std::vector<std::string> env = {std::string("KESTRO_UNWINDER=") + k.unwinder};
        kr_run r = run_kr({"--json", "--depth", depth}, {"cut"}, env);
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        std::vector<std::string> cut = sites_with(r.report, {"fx_tabled_alloc"});
        ASSERT_EQ(cut.size(), 1u) << r.report;
        std::string c = cut_of(cut[0]);
        ASSERT_EQ(c[0], '{') << cut[0];
        json_document cd;
        json_value row = json_object_of(cd, c);
        EXPECT_EQ(text_of(row, "flag"), unwind_flag) << c;
        const std::string object = text_of(row, "object");
        EXPECT_TRUE(object.size() > 16 && object.compare(object.size() - 16, 16, "/preload_fixture") == 0)
            << c;
        EXPECT_TRUE(has(text_of(row, "text"), object + " has no unwind tables")) << c;
        std::vector<std::string> whole = sites_with(r.report, {"fx_malloc"});
        ASSERT_EQ(whole.size(), 2u) << r.report;  // main's and the thread's
        for (const std::string &w : whole) EXPECT_EQ(cut_of(w), "null") << w;
        // strdup, in the main thread and another: its callers, or where the
        // C library's code without tables stopped the walk (ARM's).
        unsigned long long dups = 0;
        for (const std::string &l : lines_of(r.report)) {
            if (l.rfind("{\"frames\"", 0) != 0 || !has(l, "strdup\"")) continue;
            dups += num(l, "allocs");
            if (has(l, "\"fx_dup_main\"") || has(l, "\"fx_dup_thread\"")) continue;
            std::string c = cut_of(l);
            ASSERT_EQ(c[0], '{') << "neither callers nor a cut: " << l;
            json_document ld;
            EXPECT_TRUE(has(text_of(json_object_of(ld, c), "object"), "/libc.so.6")) << c;
        }
        EXPECT_EQ(dups, 2u) << r.report;

        kr_run t = run_kr({"--depth", depth}, {"cut"}, env);
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        // Once: the fixture's own whole stacks are not marked (the loader's
        // may be: on ARM it has tables for a few functions only).
        std::string said = "stack cut: " + object + " has no unwind tables here; build it with " +
                           unwind_flag + " for the whole stack\n";
        EXPECT_TRUE(has(t.report, said)) << t.report;
        EXPECT_EQ(t.report.find(said), t.report.rfind(said)) << t.report;
    }
}

TEST(kestro_run, frames_inside_the_preload_library_never_appear) {
    kr_run r = run_kr({"--json", "--depth", "8"}, {"wrapper"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_FALSE(has(r.report, "libkestro_preload.so")) << r.report;
    EXPECT_FALSE(has(r.report, "/libkestro.so\"")) << r.report;
    // Innermost first: the wrapper, then its caller, then main.
    std::vector<std::string> rows = sites_with(r.report, {"fx_wrapper", "fx_caller_a", "main"});
    ASSERT_EQ(rows.size(), 1u) << r.report;
    size_t w = rows[0].find("\"fx_wrapper\""), c = rows[0].find("\"fx_caller_a\""),
           m = rows[0].find("\"main\"");
    EXPECT_LT(w, c);
    EXPECT_LT(c, m);
}

TEST(kestro_run, names_a_known_call_by_file_and_line_inlined_frames_included) {
    kr_run r = run_kr({"--json"}, {"lines"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    // Every target's build has libdw: one without it names no line.
    ASSERT_TRUE(has(r.report, "\"symbols\": \"debug information\"")) << r.report;
    auto line_of = [&](const char *fn) { return field(r.run.out, std::string("line ") + fn, fn); };
    std::vector<std::string> lined = sites_with(r.report, {"fx_lined"});
    ASSERT_EQ(lined.size(), 1u) << r.report;
    EXPECT_TRUE(has(lined[0], "\"file\": \"") && has(lined[0], "preload_fixture.c\", \"line\": " +
                                                                   std::to_string(line_of("fx_lined"))))
        << lined[0];
    std::vector<std::string> inl = sites_with(r.report, {"fx_inl", "fx_outer"});
    ASSERT_EQ(inl.size(), 1u) << r.report;
    EXPECT_TRUE(has(inl[0], "\"function\": \"fx_inl\", \"file\": ") &&
                has(inl[0], "preload_fixture.c\", \"line\": " + std::to_string(line_of("fx_inl")) +
                                ", \"object\": "))
        << inl[0];
    EXPECT_TRUE(has(inl[0], "preload_fixture.c\", \"line\": " + std::to_string(line_of("fx_outer"))))
        << inl[0];
    size_t at = inl[0].find("\"function\": \"fx_inl\"");
    EXPECT_TRUE(has(inl[0].substr(at, inl[0].find('}', at) - at), "\"inlined\": true")) << inl[0];
    // The executable is named by its path.
    EXPECT_TRUE(has(lined[0], std::string("\"object\": \"") + PRELOAD_FIXTURE + "\"")) << lined[0];
}

TEST(kestro_run, peaks_of_a_known_pattern_are_exact) {
    kr_run r = run_kr({"--json", "--track", "--depth", "2"}, {"peaks"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const std::string &out = r.run.out;
    // What else the process holds (its output buffer) was live before the
    // pattern and after it.
    size_t live_at = r.report.find("\"live\": {\"bytes\": ");
    ASSERT_NE(live_at, std::string::npos) << r.report;
    unsigned long long live_bytes = 0, live_blocks = 0, peak_bytes = 0, peak_blocks = 0;
    ASSERT_EQ(sscanf(r.report.c_str() + live_at, "\"live\": {\"bytes\": %llu, \"blocks\": %llu}",
                     &live_bytes, &live_blocks), 2);
    size_t peak_at = r.report.find("\"peak\": {\"bytes\": ");
    ASSERT_NE(peak_at, std::string::npos) << r.report;
    ASSERT_EQ(sscanf(r.report.c_str() + peak_at, "\"peak\": {\"bytes\": %llu, \"blocks\": %llu",
                     &peak_bytes, &peak_blocks), 2);
    unsigned long long other_bytes = live_bytes - field(out, "peak process", "live_bytes");
    unsigned long long other_blocks = live_blocks - field(out, "peak process", "live_blocks");
    EXPECT_EQ(peak_bytes, field(out, "peak process", "bytes") + other_bytes);
    EXPECT_EQ(peak_blocks, field(out, "peak process", "blocks") + other_blocks);
    for (const char *fn : {"fx_peak_a", "fx_peak_b"}) {
        SCOPED_TRACE(fn);
        std::vector<std::string> rows = sites_with(r.report, {fn});
        ASSERT_EQ(rows.size(), 1u) << r.report;
        std::string prefix = std::string("peak ") + fn;
        for (const char *k : {"peak_bytes", "peak_blocks", "at_peak_bytes", "at_peak_blocks"})
            EXPECT_EQ(num(rows[0], k), field(out, prefix, k)) << k;
        EXPECT_GE(num(rows[0], "peak_bytes"), num(rows[0], "live_bytes"));
        // The two are the heaviest at the peak, b first.
        unsigned long long site = num(rows[0], "site");
        std::string consumer = "{\"site\": " + std::to_string(site) + ", \"bytes\": " +
                               std::to_string(field(out, prefix, "at_peak_bytes")) + ",";
        EXPECT_TRUE(has(r.report, consumer)) << consumer;
    }
    std::string consumers = r.report.substr(r.report.find("\"consumers\": ["));
    std::string b = "\"bytes\": 15000,", a = "\"bytes\": 10000,";
    EXPECT_LT(consumers.find(b), consumers.find(a));
}

// A row's "sizes" object, bucket by bucket.
std::map<std::string, unsigned long long> sizes_of(const std::string &line) {
    std::map<std::string, unsigned long long> m;
    size_t at = line.find("\"sizes\": {");
    if (at == std::string::npos) return m;
    size_t end = line.find('}', at);
    for (at = line.find('"', at + 9); at < end; at = line.find('"', at)) {
        size_t k = line.find('"', at + 1);
        m[line.substr(at + 1, k - at - 1)] += strtoull(line.c_str() + k + 2, nullptr, 10);
        at = line.find_first_of(",}", k);
    }
    return m;
}

TEST(kestro_run, sizes_and_temporaries_of_a_known_pattern_are_exact) {
    kr_run r = run_kr({"--json"}, {"sizes"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    using histogram = std::map<std::string, unsigned long long>;
    struct {
        const char *function;
        unsigned long long temporary;
        histogram sizes;  // by each bucket's smallest size
    } cases[] = {
        // 0, 1, 2, 3, 2^12-1, 2^12 and 2^24 bytes, all kept
        {"fx_size", 0, {{"0", 1}, {"1", 1}, {"2", 2}, {"2048", 1}, {"4096", 1}, {"16777216", 1}}},
        {"fx_temp", 3, {{"64", 3}}},    // three of malloc then free
        {"fx_pair", 0, {{"32", 2}}},    // a, b, free a, free b
        {"fx_handed", 0, {{"32", 1}}},  // freed by another thread
        {"fx_grow", 0, {{"8", 2}}},     // each resized, once to 0
        {"fx_resized", 1, {{"16", 1}, {"1024", 1}}},  // the last resize's block freed next
    };
    histogram all;
    unsigned long long all_temporary = 0;
    for (const std::string &l : lines_of(r.report)) {
        if (l.rfind("{\"frames\"", 0) != 0) continue;
        for (auto &b : sizes_of(l)) all[b.first] += b.second;
        all_temporary += num(l, "temporary");
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.function);
        std::vector<std::string> rows = sites_with(r.report, {c.function});
        ASSERT_FALSE(rows.empty()) << r.report;
        histogram h;
        unsigned long long temporary = 0;
        for (const std::string &row : rows) {
            for (auto &b : sizes_of(row)) h[b.first] += b.second;
            temporary += num(row, "temporary");
        }
        EXPECT_EQ(temporary, c.temporary);
        EXPECT_EQ(h, c.sizes);
    }
    // The process's figures are the sites' sums.
    size_t at = r.report.find("\n\"temporary\": ");
    ASSERT_NE(at, std::string::npos) << r.report.substr(0, 600);
    std::string line = r.report.substr(at + 1, r.report.find('\n', at + 1) - at - 1);
    EXPECT_EQ(strtoull(line.c_str() + 13, nullptr, 10), all_temporary) << line;
    EXPECT_EQ(sizes_of(line), all) << line;
}

TEST(kestro_run, the_table_shows_temporaries_and_the_commonest_size) {
    kr_run r = run_kr({}, {"sizes"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    std::vector<std::string> lines = lines_of(r.report);
    auto head = std::find_if(lines.begin(), lines.end(),
                             [](const std::string &l) { return has(l, "  call site") && !has(l, "sites"); });
    ASSERT_NE(head, lines.end()) << r.report;
    EXPECT_TRUE(has(*head, " temporary ") && has(*head, " sizes ")) << *head;
    auto row = std::find_if(head, lines.end(),
                            [](const std::string &l) { return has(l, "  fx_temp+0x"); });
    ASSERT_NE(row, lines.end()) << r.report;
    // requested, temporary, sizes: 300 bytes, 3 temporaries, all in [64,128)
    EXPECT_TRUE(has(*row, " 300           3  [64,128) 100% ")) << *row;
    EXPECT_TRUE(has(r.report, "kestro: 4 temporary allocations; sizes requested: ")) << r.report;
}

TEST(kestro_run, two_threads_at_one_site_bind_records_of_their_own_merged_exactly) {
    kr_run r = run_kr({"--json"}, {"shards"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    std::vector<std::string> rows = sites_with(r.report, {"fx_shared"});
    ASSERT_EQ(rows.size(), 1u) << r.report;
    EXPECT_EQ(num(rows[0], "shards"), 2u);
    const char *prefix = "expect fx_shared";
    EXPECT_EQ(num(rows[0], "allocs"), field(r.run.out, prefix, "allocs"));
    EXPECT_EQ(num(rows[0], "frees"), field(r.run.out, prefix, "frees"));
    EXPECT_EQ(num(rows[0], "live_bytes"), field(r.run.out, prefix, "live_bytes"));
    EXPECT_EQ(num(rows[0], "requested_bytes"), field(r.run.out, prefix, "requested"));
    // The entry point's figures include both shards.
    run_report_doc rep = parse_report(r.report);
    unsigned long long malloc_allocs = 0, sites_allocs = 0;
    for (auto &e : rep.entry_points)
        if (e.name == "malloc") malloc_allocs = e.allocs;
    for (auto &s : rep.sites)
        if (s.entry == "malloc") sites_allocs += s.allocs;
    EXPECT_EQ(malloc_allocs, sites_allocs);
    EXPECT_GE(malloc_allocs, 1000u);
}

// A site over several shards is shown with their peaks added, which is its
// own peak when they held their blocks at once, and never more than the
// process's peak when they did not.
TEST(kestro_run, a_site_over_shards_shows_their_peaks_added_at_most_the_process_s) {
    kr_run r = run_kr({"--json", "--track", "--depth", "2"}, {"shard-peaks"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const std::string &out = r.run.out;
    unsigned long long peak_bytes = 0, peak_blocks = 0;
    size_t peak_at = r.report.find("\"peak\": {\"bytes\": ");
    ASSERT_NE(peak_at, std::string::npos) << r.report;
    ASSERT_EQ(sscanf(r.report.c_str() + peak_at, "\"peak\": {\"bytes\": %llu, \"blocks\": %llu",
                     &peak_bytes, &peak_blocks), 2);
    struct {
        const char *function;
        unsigned shards;
    } exact[] = {{"fx_split", 2}, {"fx_bulk", 1}};
    for (const auto &e : exact) {
        SCOPED_TRACE(e.function);
        std::vector<std::string> rows = sites_with(r.report, {e.function});
        ASSERT_EQ(rows.size(), 1u) << r.report;
        EXPECT_EQ(num(rows[0], "shards"), e.shards);
        std::string prefix = std::string("peak ") + e.function;
        for (const char *k : {"peak_bytes", "peak_blocks", "at_peak_bytes", "at_peak_blocks"})
            EXPECT_EQ(num(rows[0], k), field(out, prefix, k)) << k;
    }
    // fx_split_apart's shards' peaks add up to more than the process held.
    const char *prefix = "peak fx_split_apart";
    ASSERT_LT(peak_bytes, field(out, prefix, "shards_bytes"));
    ASSERT_LT(peak_blocks, field(out, prefix, "shards_blocks"));
    std::vector<std::string> rows = sites_with(r.report, {"fx_split_apart"});
    ASSERT_EQ(rows.size(), 1u) << r.report;
    EXPECT_EQ(num(rows[0], "shards"), 2u);
    EXPECT_EQ(num(rows[0], "peak_bytes"), peak_bytes);
    EXPECT_EQ(num(rows[0], "peak_blocks"), peak_blocks);
    EXPECT_EQ(num(rows[0], "at_peak_bytes"), 0u);
}

TEST(kestro_run, errno_survives_successful_calls) {
    kr_run r = run_kr({"--json"}, {"errno"});
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_FALSE(has(r.run.err, "check failed")) << r.run.err;
}

// Whatever ends the program, the report holds what it left: the known leak
// at fx_end_leak with its peak, none of what its forked child did, and
// kestro-run exits with the program's status. Also in a program that
// closes every descriptor it did not open and puts another over standard
// input.
TEST(kestro_run, every_end_of_the_program_leaves_its_report) {
    struct end {
        const char *how;
        int status;
        const char *said;  // on kestro-run's standard error
    } ends[] = {
        {"return", 0, nullptr},
        {"exit", 4, nullptr},
        {"_exit", 5, "ended by exit status 5 without its exit handlers"},
        {"abort", 128 + SIGABRT, "ended by signal 6"},
        {"segv", 128 + SIGSEGV, "ended by signal 11"},
        {"kill", 128 + SIGKILL, "ended by signal 9"},
        {"raise-kill", 128 + SIGKILL, "ended by signal 9"},
        {"exec", 6, "ended by exit status 6 without its exit handlers"},
    };
    for (const char *hostile : {"", "hostile"})
    for (const end &e : ends) {
        SCOPED_TRACE(std::string(e.how) + " " + hostile);
        std::vector<std::string> args = {"end", e.how};
        if (*hostile) args.push_back(hostile);
        kr_run r = run_kr({"--json", "--track"}, args);
        EXPECT_EQ(r.run.status, e.status) << r.run.err;
        run_report_doc rep = parse_report(r.report);
        site_totals t = totals_of(rep, "fx_end_leak");
        EXPECT_EQ(t.live_blocks, 5u) << r.report;
        EXPECT_EQ(t.live_bytes, 3048u) << r.report;
        EXPECT_EQ(t.allocs, 9u);
        EXPECT_EQ(t.frees, 4u);
        // Each row's peak, however the compiler spread the calls over rows.
        unsigned long long peak_bytes = 0, peak_blocks = 0;
        for (const run_site_doc &row : rep.sites)
            if (row.function == "fx_end_leak") {
                EXPECT_TRUE(row.peaks) << r.report;
                peak_bytes += row.peak_bytes, peak_blocks += row.peak_blocks;
            }
        EXPECT_EQ(peak_bytes, 3448u);
        EXPECT_EQ(peak_blocks, 9u);
        if (e.said) EXPECT_TRUE(has(r.run.err, e.said)) << r.run.err;
        else EXPECT_FALSE(has(r.run.err, "ended by")) << r.run.err;
    }
}

// The kernel's OOM killer, in a memory cgroup of the test's own: the report
// holds the known leak and every block the program got before it was
// killed.
TEST(kestro_run, an_end_by_the_oom_killer_leaves_its_report) {
    // cgroup v2 where it is mounted, else v1's memory hierarchy; a group
    // is real when the kernel made its limit file.
    std::string name = "kestro-oom-" + std::to_string(getpid());
    std::string dir, limit, swap;
    if (access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
        dir = "/sys/fs/cgroup/" + name, limit = dir + "/memory.max";
    } else {
        dir = "/sys/fs/cgroup/memory/" + name, limit = dir + "/memory.limit_in_bytes";
        swap = dir + "/memory.memsw.limit_in_bytes";
    }
    if (mkdir(dir.c_str(), 0755) != 0)
        GTEST_SKIP() << "no memory cgroup can be made here (" << strerror(errno)
                     << "), so no OOM killer can be set on the program";
    const char *bytes = "100000000";
    bool limited = access(limit.c_str(), F_OK) == 0 && write_file(limit, bytes);
    if (limited && !swap.empty() && access(swap.c_str(), F_OK) == 0) limited = write_file(swap, bytes);
    if (!limited) {
        rmdir(dir.c_str());
        GTEST_SKIP() << "the memory cgroup's limit cannot be set here";
    }
    std::string report = temp_path("oom.json");
    std::string emulator;
    for (const std::string &w : emulator_words()) emulator += w + " ";
    std::string cmd = "echo $$ > '" + dir + "/cgroup.procs' && exec " + emulator + "'" + KESTRO_RUN +
                      "' --json --report '" + report + "' -- '" + PRELOAD_FIXTURE + "' end oom";
    run_result r = run_program({"/bin/sh", "-c", cmd});
    for (int i = 0; i < 100 && rmdir(dir.c_str()) != 0; i++) usleep(20000);
    std::string json = read_file(report);
    unlink(report.c_str());
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_TRUE(has(r.err, "ended by signal 9")) << r.err;
    // The last line says how far it got: a block asked for may have been
    // counted or not when the kill came.
    unsigned asked = 0, got = 0;
    for (const std::string &l : lines_of(r.out)) {
        sscanf(l.c_str(), "asking %u", &asked);
        sscanf(l.c_str(), "got %u", &got);
    }
    ASSERT_GT(got, 0u) << r.out;
    run_report_doc rep = parse_report(json);
    site_totals leak = totals_of(rep, "fx_end_leak"), grown = totals_of(rep, "fx_end_grow");
    EXPECT_EQ(leak.live_blocks, 5u) << json;
    EXPECT_EQ(leak.live_bytes, 3048u);
    EXPECT_GE(grown.live_blocks, got);
    EXPECT_LE(grown.live_blocks, asked);
    EXPECT_EQ(grown.live_bytes, grown.live_blocks << 20);
}

// An exec of a program that runs with the preload library too: the report
// is the new image's, which takes a mapping of its own.
TEST(kestro_run, the_report_follows_the_program_across_its_exec) {
    if (!emulator_words().empty()) GTEST_SKIP() << "under the emulator an exec leaves it";
    kr_run r = run_kr({"--json"}, {"end", "exec-self"});
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    run_report_doc rep = parse_report(r.report);
    EXPECT_EQ(totals_of(rep, "fx_leak").live_bytes, 1000u) << r.report;
    EXPECT_EQ(totals_of(rep, "fx_end_leak").rows, 0) << r.report;
    EXPECT_FALSE(has(r.run.err, "ended by")) << r.run.err;
}

// A program the program runs (another process's exec image, and the images
// it execs in turn) passes its calls straight to the allocator: its blocks
// carry no header and it leaves no report. With --children it is accounted
// and reports as the program does, in the report's file with its pid after
// the name, its last image's. Either way it keeps errno and its exit
// status, and the program's report is its own, whole.
TEST(kestro_run, the_programs_it_runs_pass_their_calls_on_unless_asked) {
    if (!emulator_words().empty()) GTEST_SKIP() << "under the emulator an exec leaves it";
    struct {
        const char *name;
        std::vector<std::string> options;
        int levels;
        bool accounted;
    } cases[] = {
        {"a child program", {}, 1, false},
        {"a child program that execs again", {}, 2, false},
        {"with --children", {"--children"}, 1, true},
        {"with --children, one that execs again", {"--children"}, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_path("children.report");
        std::vector<std::string> options = c.options;
        options.push_back("--json");
        run_result r = run_program(fixture_argv(path, options, {"spawn", std::to_string(c.levels)}));
        std::string report = read_file(path);
        unlink(path.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "kid status 7\n")) << r.out;
        std::string kid_pid;
        for (int level = c.levels; level >= 1; level--) {
            std::string said = "kid " + std::to_string(level) + " pid ";
            size_t at = r.out.find(said);
            ASSERT_NE(at, std::string::npos) << r.out;
            std::string rest = r.out.substr(at + said.size());
            std::string pid = rest.substr(0, rest.find(' '));
            if (!kid_pid.empty()) EXPECT_EQ(pid, kid_pid) << "an exec keeps the process";
            kid_pid = pid;
            std::string counted = std::string(" headed ") + (c.accounted ? "12000" : "0") +
                                  " of 12000 errno-lost 0\n";
            EXPECT_EQ(rest.compare(pid.size(), counted.size(), counted), 0) << r.out;
        }
        run_report_doc rep = parse_report(report);
        EXPECT_EQ(totals_of(rep, "fx_parent").live_bytes, 123u) << report;
        EXPECT_EQ(totals_of(rep, "fx_kid").rows, 0) << report;
        std::string kid_path = path + "." + kid_pid;
        std::string kid_report = read_file(kid_path);
        unlink(kid_path.c_str());
        if (!c.accounted) {
            EXPECT_EQ(kid_report, "");
            continue;
        }
        run_report_doc kid = parse_report(kid_report);
        EXPECT_EQ(totals_of(kid, "fx_kid").allocs, 4000u) << kid_report;  // the last image's alone
        EXPECT_EQ(totals_of(kid, "fx_kid").live_bytes, 0u) << kid_report;
        EXPECT_EQ(totals_of(kid, "fx_parent").rows, 0) << kid_report;
        EXPECT_TRUE(has(r.err, "the report of process " + kid_pid + " (preload_fixture kid 1) is in")) << r.err;
    }
}

// With --children a table on standard error: the program's, then each
// other process's after a line that names it, down to its grandchildren.
TEST(kestro_run, children_of_children_report_after_the_program) {
    if (!emulator_words().empty()) GTEST_SKIP() << "under the emulator an exec leaves it";
    run_result r = run_program({KESTRO_RUN, "--children", "--depth", "1", "--", PRELOAD_FIXTURE, "relay"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "kid status 7\n")) << r.out;
    size_t program = r.err.find("kestro: heap by call site");
    size_t spawner = r.err.find(" (preload_fixture spawn 1):\n");
    size_t kid = r.err.find(" (preload_fixture kid 1):\n");
    ASSERT_NE(program, std::string::npos) << r.err;
    ASSERT_NE(spawner, std::string::npos) << r.err;
    ASSERT_NE(kid, std::string::npos) << r.err;
    EXPECT_LT(program, spawner) << r.err;
    EXPECT_LT(spawner, kid) << "in the order they first asked: " << r.err;
    EXPECT_TRUE(has(r.err.substr(spawner, kid - spawner), "fx_parent")) << r.err;
    EXPECT_FALSE(has(r.err.substr(spawner, kid - spawner), "fx_kid")) << r.err;
    EXPECT_TRUE(has(r.err.substr(kid), "fx_kid")) << r.err;
    EXPECT_FALSE(has(r.err.substr(0, spawner), "fx_parent")) << r.err;
}

// Each other process's mappings are closed once it has gone: 60 children
// one after another under a limit of 40 descriptors all report, those that
// end through their exit handlers and those that _exit.
TEST(kestro_run, children_one_after_another_fit_the_descriptor_limit) {
    if (!emulator_words().empty()) GTEST_SKIP() << "under the emulator an exec leaves it";
    for (const char *how : {"exit", "_exit"}) {
        SCOPED_TRACE(how);
        std::string path = temp_path("many.report");
        std::string cmd = "ulimit -n 40 && exec '" + std::string(KESTRO_RUN) + "' --children --depth 1 --report '" +
                          path + "' -- '" + PRELOAD_FIXTURE + "' spawn-many 60 " + how;
        run_result r = run_program({"/bin/sh", "-c", cmd});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has(r.err, "no report from process")) << r.err;
        glob_t g;
        int found = glob((path + ".*").c_str(), 0, nullptr, &g) == 0 ? (int)g.gl_pathc : 0;
        for (int i = 0; i < found; i++) {
            EXPECT_TRUE(has(read_file(g.gl_pathv[i]), "kestro: heap by call site")) << g.gl_pathv[i];
            unlink(g.gl_pathv[i]);
        }
        if (found) globfree(&g);
        unlink(path.c_str());
        EXPECT_EQ(found, 60) << r.err;
    }
}

// Under a limit of its address space too small for the whole mapping, the
// program maps a part of it, and the report is whole.
TEST(kestro_run, a_limited_address_space_still_leaves_the_report) {
    if (sizeof(void *) < 8 || !emulator_words().empty())
        GTEST_SKIP() << "only a 64-bit mapping is larger than such a limit";
    std::string cmd = std::string("ulimit -v 3000000 && exec '") + KESTRO_RUN +
                      "' -- '" + PRELOAD_FIXTURE + "' end _exit";
    run_result r = run_program({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(has(r.err, "kestro: heap by call site")) << r.err;
    EXPECT_TRUE(has(r.err, "fx_end_leak")) << r.err;
}

// Nothing of the report goes through /tmp: with it full, the report is
// whole.
TEST(kestro_run, a_full_tmp_changes_nothing) {
    std::string emulator;
    for (const std::string &w : emulator_words()) emulator += w + " ";
    std::string inner = "mount -t tmpfs -o size=16k tmpfs /tmp || exit 99; "
                        "cat /dev/zero > /tmp/fill 2>/dev/null; exec " + emulator + "'" + KESTRO_RUN +
                        "' -- '" + PRELOAD_FIXTURE + "' end _exit";
    run_result r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", inner});
    if (r.status == 99 || (r.status != 5 && has(r.err, "unshare")))
        GTEST_SKIP() << "no mount namespace of its own here: " << r.err;
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(has(r.err, "fx_end_leak")) << r.err;
}

// No report: the reason and the program's own status.
TEST(kestro_run, says_why_no_report_arrived_and_exits_with_the_program_s_status) {
    run_result r = run_program({KESTRO_RUN, "--", PRELOAD_STATIC});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(has(r.err, "kestro-run: no report from ")) << r.err;
    EXPECT_TRUE(has(r.err, "statically linked")) << r.err;
}

// A copy of the fixture that its exec makes another user's or group's: the
// loader ignores LD_PRELOAD, and kestro-run says so rather than guess.
TEST(kestro_run, says_the_loader_ignored_the_preload_library_in_secure_execution) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    if (!emulator_words().empty()) GTEST_SKIP() << "run through the emulator, no exec changes the user";
    // nobody and nogroup, or their usual ids where no database names them (a board)
    struct passwd *pw = getpwnam("nobody");
    struct group *gr = getgrnam("nogroup");
    uid_t nobody = pw ? pw->pw_uid : 65534;
    gid_t nogroup = gr ? gr->gr_gid : 65534;
    // Beside the fixture, in the build tree: /tmp may be mounted nosuid.
    std::string copy = std::string(PRELOAD_FIXTURE) + "-secure-" + std::to_string(getpid());
    ASSERT_TRUE(write_file(copy, read_file(PRELOAD_FIXTURE)));
    struct removed_at_end {
        std::string path;
        ~removed_at_end() { unlink(path.c_str()); }
    } removed{copy};
    struct statvfs fs;
    if (statvfs(copy.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID))
        GTEST_SKIP() << "the build tree is on a nosuid mount";
    struct {
        const char *what;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } cases[] = {
        {"set-user-ID", nobody, 0, 04755},
        {"set-group-ID", 0, nogroup, 02755},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(copy.c_str(), c.owner, c.group), 0) << strerror(errno);
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0) << strerror(errno);
        run_result r = run_program({KESTRO_RUN, "--", copy, "exit", "7"});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_TRUE(has(r.err, std::string("kestro-run: no report from ") + copy + ": it is " + c.what +
                                   ", so the loader ran it in secure-execution mode, which ignores "
                                   "LD_PRELOAD; exit status 7"))
            << r.err;
    }
    // Without the bits the same file reports.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    run_result plain = run_program({KESTRO_RUN, "--report", "/dev/null", "--", copy, "exit", "7"});
    EXPECT_EQ(plain.status, 7);
    EXPECT_EQ(plain.err, "");
}

TEST(kestro_run, an_unwritable_report_is_refused_before_the_program_starts) {
    for (const char *path : {"/nonexistent-dir/report", "/etc/passwd/report", "/"}) {
        SCOPED_TRACE(path);
        run_result r = run_program({KESTRO_RUN, "--report", path, "--", PRELOAD_FIXTURE, "basic"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, "kestro-run: cannot write the report to")) << r.err;
        EXPECT_EQ(r.out, "") << "the program ran";
    }
}

// A report that cannot be written in the end (a full disk) is said so,
// while the status stays the program's.
TEST(kestro_run, a_report_that_fails_to_be_written_is_said_so) {
    if (access("/dev/full", W_OK)) GTEST_SKIP() << "no /dev/full";
    run_result r = run_program({KESTRO_RUN, "--report", "/dev/full", "--", PRELOAD_FIXTURE, "exit", "3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "kestro-run: writing the report failed: No space left on device")) << r.err;
}

// The program takes descriptor 2 (or every descriptor, or the report's own
// number) for its data file: the file holds only what the program wrote.
TEST(kestro_run, the_report_never_lands_in_a_file_the_program_opened) {
    for (const char *how : {"steal-2", "steal-all"}) {
        SCOPED_TRACE(how);
        std::string data = temp_path("data");
        unlink(data.c_str());
        run_result r = run_program({KESTRO_RUN, "--", PRELOAD_FIXTURE, how, data});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(data), "data\n");
        EXPECT_TRUE(has(r.err, "kestro: heap by call site")) << r.err;
        unlink(data.c_str());
    }
}

// Both stack walks: the compiler's unwinder, and libunwind where this
// target has it (elsewhere the variable changes nothing).
const char *const unwinders[] = {"KESTRO_UNWINDER=", "KESTRO_UNWINDER=libunwind"};

// The program's files on 3 and 4, by dup2 or opened there after closing
// every descriptor, and allocations from code without unwind tables on the
// way: whatever the unwinder checks, the input reaches the program whole
// and the output holds just what the program wrote.
TEST(kestro_run, the_program_s_own_descriptors_are_left_to_it) {
    struct {
        const char *how, *depth;
    } cases[] = {{"dup", "4"}, {"dup", "1"}, {"dup", "16"}, {"close-all", "4"}, {"close-all", "1"}};
    std::string in = temp_path("own.in"), out = temp_path("own.out");
    ASSERT_TRUE(write_file(in, "ABCDEFGHIJ"));
    for (const char *unwinder : unwinders)
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(unwinder) + " " + c.how + " at depth " + c.depth);
        unlink(out.c_str());
        run_result r = run_program({KESTRO_RUN, "--depth", c.depth, "--report", "/dev/null", "--",
                                    PRELOAD_FIXTURE, "own-files", in, out, c.how},
                                   {unwinder});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "read ABCDEFGHIJ\n");
        EXPECT_EQ(read_file(out), "written\n");
    }
    unlink(in.c_str()), unlink(out.c_str());
}

// The fixture's "fds" listing: "who fd N" -> close-on-exec.
std::map<std::string, int> listed(const std::string &out) {
    std::map<std::string, int> fds;
    for (const std::string &l : lines_of(out)) {
        char who[16];
        int fd, cloexec;
        if (sscanf(l.c_str(), "%15s fd %d cloexec %d", who, &fd, &cloexec) == 3)
            fds[std::string(who) + " fd " + std::to_string(fd)] = cloexec;
    }
    return fds;
}

// The descriptors the preload mode holds in the program, beyond what the
// program inherits plain: none, in the program or its forked child, at any
// depth, with either unwinder, under a low limit too; the report arrives
// all the same.
TEST(kestro_run, the_preload_mode_holds_no_descriptor) {
    if (!emulator_words().empty()) GTEST_SKIP() << "the emulator's own descriptors are listed too";
    run_result plain = run_program({PRELOAD_FIXTURE, "fds"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::map<std::string, int> inherited = listed(plain.out);
    for (const char *limit : {"", "ulimit -n 64 && "})
    for (const char *unwinder : unwinders)
    for (const char *depth : {"1", "4", "16"}) {
        SCOPED_TRACE(std::string(limit) + unwinder + " depth " + depth);
        std::string cmd = std::string(limit) + "exec '" + KESTRO_RUN + "' --depth " + depth +
                          " -- '" + PRELOAD_FIXTURE + "' fds";
        run_result r = run_program({"/bin/sh", "-c", cmd}, {unwinder});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, int> ours;
        for (const auto &[name, cloexec] : listed(r.out))
            if (!inherited.count(name)) ours[name] = cloexec;
        EXPECT_TRUE(ours.empty()) << r.out;
        EXPECT_TRUE(has(r.err, "kestro: heap by call site")) << r.err;
    }
}

TEST(kestro_run, a_report_to_standard_output_comes_after_the_program_s_output) {
    // A pipe, and a file through the shell's redirection.
    run_result r = run_program({KESTRO_RUN, "--report", "/dev/stdout", "--", PRELOAD_FIXTURE, "basic"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t report = r.out.find("kestro: heap by call site");
    ASSERT_NE(report, std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("expect "), r.out.rfind("expect ", report));
    EXPECT_EQ(r.out.find("expect "), 0u);

    std::string file = temp_path("stdout");
    std::string emulator;
    for (const std::string &w : emulator_words()) emulator += w + " ";
    std::string cmd = emulator + "'" + KESTRO_RUN + "' --report /dev/stdout -- '" + PRELOAD_FIXTURE +
                      "' basic > '" + file + "'";
    run_result sh = run_program({"/bin/sh", "-c", cmd});
    EXPECT_EQ(sh.status, 0) << sh.err;
    std::string text = read_file(file);
    unlink(file.c_str());
    size_t at = text.find("kestro: heap by call site");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("expect fx_malloc"), 0u) << text;
    EXPECT_LT(text.rfind("expect "), at);
}

// A library path with every byte from 0x80 to 0xff and an escape byte:
// the JSON parses and keeps it as the table shows it, every such byte as
// the text \xHH.
TEST(kestro_run, odd_bytes_in_a_path_keep_json_valid_and_the_table_clean) {
    std::string dir = temp_path("odd");
    mkdir(dir.c_str(), 0755);
    std::string name = "lib\x1b";
    for (int c = 0x80; c <= 0xff; c++) name += (char)c;
    std::string lib = dir + "/" + name + ".so";
    std::string bytes = read_file(PRELOAD_FIXTURE_DL);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(write_file(lib, bytes));
    kr_run json = run_kr({"--json"}, {"dlopen", lib});
    kr_run table = run_kr({}, {"dlopen", lib});
    EXPECT_EQ(json.run.status, 0) << json.run.err;
    EXPECT_EQ(table.run.status, 0) << table.run.err;
    EXPECT_FALSE(has(table.report, "\x1b")) << "raw escape byte in the table";
    EXPECT_TRUE(has(table.report, "lib\\x1b\\x80\\x81")) << table.report;
    if (access("/usr/bin/python3", X_OK) == 0) {
        std::string path = temp_path("odd.json");
        FILE *j = fopen(path.c_str(), "w");
        ASSERT_TRUE(j);
        fwrite(json.report.data(), 1, json.report.size(), j);
        fclose(j);
        run_result check = run_program(
            {"/usr/bin/python3", "-c",
             "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
             "want=''.join(chr(b) if 0x20<=b<0x7f and b!=0x5c else '\\\\x%02x'%b "
             "for b in sys.argv[2].encode('utf-8','surrogateescape')); "
             "assert any(s['object']==want for s in d['sites']), want",
             path, lib});
        unlink(path.c_str());
        EXPECT_EQ(check.status, 0) << check.err;
    }
    unlink(lib.c_str());
    rmdir(dir.c_str());
}

TEST(kestro_run, refuses_a_preload_path_the_loader_would_split) {
    for (const char *dirname : {"with space", "with:colon"}) {
        SCOPED_TRACE(dirname);
        std::string dir = temp_path(dirname);
        mkdir(dir.c_str(), 0755);
        std::string lib = dir + "/libkestro_preload.so";
        std::string bytes = read_file(std::string(KESTRO_RUN).substr(0, std::string(KESTRO_RUN).rfind('/')) +
                                      "/libkestro_preload.so");
        ASSERT_FALSE(bytes.empty());
        FILE *f = fopen(lib.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        run_result r = run_program({KESTRO_RUN, "--", PRELOAD_FIXTURE, "basic"},
                                   {"KESTRO_PRELOAD=" + lib});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, "the loader would split")) << r.err;
        EXPECT_EQ(r.out, "");
        unlink(lib.c_str());
        rmdir(dir.c_str());
    }
}

TEST(kestro_run, collapsed_stacks_are_outermost_first_with_live_bytes) {
    std::string path = temp_path("collapsed");
    kr_run r = run_kr({"--depth", "2", "--collapsed", path}, {"wrapper"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    std::string c = read_file(path);
    unlink(path.c_str());
    EXPECT_TRUE(has(c, "fx_caller_a;fx_wrapper 300\n")) << c;
    EXPECT_TRUE(has(c, "fx_caller_b;fx_wrapper 600\n")) << c;
    for (const std::string &l : lines_of(c))
        EXPECT_NE(l.rfind(' '), std::string::npos) << l;
}

TEST(kestro_run, prints_its_version) {
    run_result r = run_program({KESTRO_RUN, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("kestro-run ", 0), 0u) << r.out;
}

}  // namespace

namespace {

void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    std::string bytes = read_file(from);
    ASSERT_FALSE(bytes.empty()) << from;
    FILE *f = fopen(to.c_str(), "wb");
    ASSERT_TRUE(f) << to;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    chmod(to.c_str(), mode);
}

// An installed tree: kestro-run finds the preload library in ../lib beside
// itself, and says so when it is not there, whatever the build tree holds.
TEST(kestro_run, an_installed_kestro_run_finds_its_preload_library_beside_itself) {
    std::string root = temp_path("tree");
    std::string bin = root + "/bin", lib = root + "/lib";
    mkdir(root.c_str(), 0755), mkdir(bin.c_str(), 0755), mkdir(lib.c_str(), 0755);
    std::string here = std::string(KESTRO_RUN).substr(0, std::string(KESTRO_RUN).rfind('/'));
    copy_file(KESTRO_RUN, bin + "/kestro-run", 0755);
    run_result missing = run_program({bin + "/kestro-run", "--", PRELOAD_FIXTURE, "basic"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "libkestro_preload.so not found")) << missing.err;
    EXPECT_EQ(missing.out, "");
    copy_file(here + "/libkestro_preload.so", lib + "/libkestro_preload.so", 0644);
    run_result r = run_program({bin + "/kestro-run", "--", PRELOAD_FIXTURE, "basic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "kestro: heap by call site")) << r.err;
    unlink((lib + "/libkestro_preload.so").c_str()), unlink((bin + "/kestro-run").c_str());
    rmdir(lib.c_str()), rmdir(bin.c_str()), rmdir(root.c_str());
}

}  // namespace

namespace {

// Terminated from outside, kestro-run passes the signal on and reports the
// program's end by it.
// A program that needs to be single-threaded (a new user namespace, a
// change of user, which the C library broadcasts to every thread) runs as
// it does plain: the preload mode adds no thread to it.
struct single_case {
    const char *name;
    std::vector<std::string> argv;
    bool system_program;  // the machine's own: only this machine's build can enter it
};

void PrintTo(const single_case &c, std::ostream *os) { *os << c.name; }

class single_threaded : public ::testing::TestWithParam<single_case> {};

TEST_P(single_threaded, exits_as_it_does_plain) {
    const single_case &c = GetParam();
    if (c.system_program) {
#ifndef KESTRO_HOST_TARGET
        GTEST_SKIP() << "the machine's programs are not of this build's target";
#endif
        if (access(c.argv[0].c_str(), X_OK))
            GTEST_SKIP() << "no " << c.argv[0] << " (util-linux) here";
    }
    run_result plain = run_program(c.argv);
    if (c.system_program && plain.status != 0)
        GTEST_SKIP() << c.name << " fails here even plain (" << plain.status << "): " << plain.err;
    std::vector<std::string> argv = {KESTRO_RUN, "--report", "/dev/null", "--"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    run_result r = run_program(argv);
    EXPECT_EQ(r.status, plain.status) << r.err << r.out;
    EXPECT_EQ(r.out, plain.out);
}

INSTANTIATE_TEST_SUITE_P(
    kestro_run, single_threaded,
    ::testing::Values(
        single_case{"unshare", {"/usr/bin/unshare", "-U", "/bin/true"}, true},
        single_case{"setpriv", {"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup",
                                "--clear-groups", "/bin/true"}, true},
        single_case{"threads", {PRELOAD_FIXTURE, "single"}, false}),
    [](const ::testing::TestParamInfo<single_case> &i) { return std::string(i.param.name); });

// [ms, bytes, blocks] rows of a JSON report's timeline.
std::vector<std::vector<unsigned long long>> timeline_of(const std::string &json) {
    std::vector<std::vector<unsigned long long>> v;
    size_t at = json.find("\"timeline\": [");
    if (at == std::string::npos) return v;
    at += strlen("\"timeline\": [");
    unsigned long long a, b, c;
    int used = 0;
    while (sscanf(json.c_str() + at, "[%llu, %llu, %llu]%n", &a, &b, &c, &used) == 3) {
        v.push_back({a, b, c});
        at += (size_t)used;
        if (json.compare(at, 2, ", ") != 0) break;
        at += 2;
    }
    return v;
}

// Sampled by the program's own calls: a run that allocates for more than
// three intervals has samples between its first and its last, at rising
// times, and the last, at exit, comes after everything the program did.
TEST(kestro_run, the_timeline_has_its_samples_up_to_the_exit) {
    kr_run r = run_kr({"--json"}, {"intervals"}, {"KESTRO_SAMPLE_MS=20"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_TRUE(has(r.report, "\"interval_ms\": 20,")) << r.report.substr(0, 400);
    std::vector<std::vector<unsigned long long>> tl = timeline_of(r.report);
    ASSERT_GE(tl.size(), 3u) << r.report.substr(0, 600);
    EXPECT_EQ(tl[0][0], 0u);
    for (size_t i = 1; i < tl.size(); i++) EXPECT_GE(tl[i][0], tl[i - 1][0]) << i;
    EXPECT_GT(tl[tl.size() - 2][0], tl[0][0]);
    size_t at = r.run.out.find("elapsed_ms ");
    ASSERT_NE(at, std::string::npos) << r.run.out;
    unsigned long long elapsed = strtoull(r.run.out.c_str() + at + 11, nullptr, 10);
    EXPECT_GE(tl.back()[0], elapsed);
}

size_t count_of(const std::string &s, const std::string &part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

// 16,384 stacks of two frames, twice what the first chunk of the table
// holds: every one a row of its own, none shared.
TEST(kestro_run, more_sites_than_the_first_table_holds_each_get_a_row) {
    kr_run r = run_kr({"--json", "--depth", "2"}, {"many-sites"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(count_of(r.report, "{\"frames\": [{\"address\": \"0x"), count_of(r.report, "\"site\": "))
        << "every site has frames";
    std::vector<std::string> rows = sites_with(r.report, {"fx_many_sites"});
    EXPECT_EQ(rows.size(), 16384u);
    for (const std::string &row : rows) {
        EXPECT_EQ(num(row, "allocs"), 1u) << row;
        if (num(row, "allocs") != 1u) break;
    }
    EXPECT_FALSE(has(r.report, "(other)"));
    EXPECT_TRUE(has(r.report, "\"shared\": null,"));
    EXPECT_FALSE(has(r.run.err, "site table")) << r.run.err;
}

// With the table held small, the sites beyond its limit share one row, and
// every form of the report says so: stderr, the table, the JSON.
TEST(kestro_run, a_full_site_table_says_its_row_is_shared) {
    kr_run json = run_kr({"--json", "--depth", "2"}, {"many-sites"}, {"KESTRO_SITES_MAX=64"});
    ASSERT_EQ(json.run.status, 0) << json.run.err;
    const char *notice = "the site table was full at 64 sites: the sites beyond share the row \"(other)\"";
    EXPECT_TRUE(has(json.run.err, std::string("kestro-run: ") + notice)) << json.run.err;
    std::vector<std::string> shared;
    for (const std::string &l : lines_of(json.report))
        if (has(l, "\"entry\": \"(other)\"")) shared.push_back(l);
    ASSERT_EQ(shared.size(), 1u) << json.report.substr(0, 2000);
    unsigned long long calls = num(shared[0], "calls");
    EXPECT_GT(calls, 16384u - 64u);
    size_t at = json.report.find("\"shared\": {\"site\": ");
    ASSERT_NE(at, std::string::npos) << json.report.substr(0, 600);
    unsigned long long site = 0, shared_calls = 0, all = 0, max = 0;
    ASSERT_EQ(sscanf(json.report.c_str() + at,
                     "\"shared\": {\"site\": %llu, \"calls\": %llu, \"all_calls\": %llu, \"sites_max\": %llu",
                     &site, &shared_calls, &all, &max), 4);
    EXPECT_EQ(site, num(shared[0], "site"));
    EXPECT_EQ(shared_calls, calls);
    EXPECT_GT(all, calls);
    EXPECT_EQ(max, 64u);

    kr_run table = run_kr({"--depth", "2"}, {"many-sites"}, {"KESTRO_SITES_MAX=64"});
    ASSERT_EQ(table.run.status, 0) << table.run.err;
    EXPECT_TRUE(has(table.report, std::string("kestro: ") + notice)) << table.report.substr(0, 600);
    EXPECT_TRUE(has(table.run.err, std::string("kestro-run: ") + notice)) << table.run.err;
}

TEST(kestro_run, passes_a_termination_on_to_the_program) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1), dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        std::vector<std::string> argv = {KESTRO_RUN, "--", PRELOAD_FIXTURE, "linger"};
        std::vector<std::string> emu = emulator_words();
        argv.insert(argv.begin(), emu.begin(), emu.end());
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]), close(err[1]);
    char buf[64] = {};
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);  // the program runs
    EXPECT_STREQ(buf, "ready\n");
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string e;
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) e.append(buf, (size_t)n);
    close(out[0]), close(err[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << e;
    EXPECT_TRUE(has(e, "signal 15")) << e;
}

}  // namespace
