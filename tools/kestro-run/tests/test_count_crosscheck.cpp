// Counts on real programs: for deterministic programs already on the
// machine, the allocation calls and bytes that kestro-run reports per entry
// point equal what glibc's memusage reports for the same run.
//
// What memusage counts, and so what is compared: malloc calls and bytes,
// calloc calls and bytes (members times size), realloc calls (resizes to 0
// included) and the bytes by which resizes grew their blocks. It does not
// see the aligned entry points or reallocarray, and neither side counts
// them here. Both runs get the same fixed environment (or an empty one, as
// `env -i` gives), /dev/null for standard input and pipes for standard
// output and error, since programs size their buffers by both.
//
// A program that loads a library at run time which the preload library
// had brought into the process already (liblzma under libunwind, libgcc_s
// under the C library's backtrace) leaves the loader less to allocate than
// it does plain: Python's lzma module shows it.
//
// sort, xz and mawk are left out: they close their standard error before
// exit, which takes memusage's summary with it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "preload_run.h"

namespace {

struct entry_counts {
    unsigned long long calls = 0, bytes = 0;
};

struct counts {
    entry_counts malloc_, calloc_, realloc_;
};

// memusage's summary: "<name>| total-calls total-memory failed-calls", in
// colour.
bool parse_memusage(const std::string &err, counts *c) {
    std::string plain;
    for (size_t i = 0; i < err.size(); i++) {
        if (err[i] == '\x1b') {
            while (i < err.size() && err[i] != 'm') i++;
            continue;
        }
        plain += err[i];
    }
    int found = 0;
    for (size_t start = 0; start < plain.size();) {
        size_t end = plain.find('\n', start);
        if (end == std::string::npos) end = plain.size();
        std::string line = plain.substr(start, end - start);
        start = end + 1;
        char name[16];
        unsigned long long calls, bytes, failed;
        if (sscanf(line.c_str(), " %15[a-z]| %llu %llu %llu", name, &calls, &bytes, &failed) != 4)
            continue;
        entry_counts *e = !strcmp(name, "malloc")    ? &c->malloc_
                          : !strcmp(name, "calloc")  ? &c->calloc_
                          : !strcmp(name, "realloc") ? &c->realloc_
                                                     : nullptr;
        if (!e) continue;
        // Failed calls are in the totals, with their sizes; a program that
        // fails no allocation keeps the comparison exact.
        EXPECT_EQ(failed, 0u) << line;
        e->calls = calls, e->bytes = bytes;
        found++;
    }
    return found == 3;
}

counts from_report(const run_report_doc &r) {
    counts c;
    for (const run_entry_doc &row : r.entry_points) {
        const std::string &name = row.name;
        if (name == "malloc") c.malloc_ = {row.calls, row.requested_bytes};
        if (name == "calloc") c.calloc_ = {row.calls, row.requested_bytes};
        if (name == "realloc") c.realloc_ = {row.calls, row.grown_bytes};
    }
    return c;
}

struct program {
    const char *name;
    std::vector<std::string> argv;  // argv[0] an absolute path
    const char *input;              // written to a file whose path replaces "@FILE"
    bool empty_env = false;         // as `env -i` runs it
};

void PrintTo(const program &p, std::ostream *os) { *os << p.name; }

const char *const memusage = "/usr/bin/memusage";

class count_crosscheck : public ::testing::TestWithParam<program> {};

TEST_P(count_crosscheck, kestro_run_counts_what_memusage_counts) {
#ifndef KESTRO_HOST_TARGET
    GTEST_SKIP() << "the machine's programs are not of this build's target, so its preload "
                    "library cannot be loaded into them";
#endif
    if (access(memusage, X_OK)) GTEST_SKIP() << "no memusage (Debian package libc-devtools)";
    const program &p = GetParam();
    if (access(p.argv[0].c_str(), X_OK)) GTEST_SKIP() << "no " << p.argv[0];

    std::vector<std::string> argv = p.argv;
    std::string input = temp_path(std::string(p.name) + ".in");
    if (p.input) {
        FILE *f = fopen(input.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(p.input, f);
        fclose(f);
        for (auto &a : argv)
            if (a == "@FILE") a = input;
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/nonexistent",
                                    "PYTHONHASHSEED=0"};
    if (p.empty_env) env.clear();

    std::vector<std::string> under_memusage = {memusage};
    under_memusage.insert(under_memusage.end(), argv.begin(), argv.end());
    run_result m = run_program(under_memusage, env, true, 0, true);

    std::string report = temp_path(std::string(p.name) + ".json");
    std::vector<std::string> under_kestro = {KESTRO_RUN, "--json", "--report", report, "--"};
    under_kestro.insert(under_kestro.end(), argv.begin(), argv.end());
    run_result k = run_program(under_kestro, env, true, 0, true);
    std::string json = read_file(report);
    unlink(report.c_str());
    unlink(input.c_str());

    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(k.status, 0) << k.err;
    ASSERT_EQ(m.out, k.out) << "the two runs did different work";
    counts want;
    ASSERT_TRUE(parse_memusage(m.err, &want)) << m.err;
    ASSERT_GT(want.malloc_.calls, 0u) << m.err;
    counts got = from_report(parse_report(json));
    EXPECT_EQ(got.malloc_.calls, want.malloc_.calls) << "malloc calls";
    EXPECT_EQ(got.malloc_.bytes, want.malloc_.bytes) << "malloc bytes";
    EXPECT_EQ(got.calloc_.calls, want.calloc_.calls) << "calloc calls";
    EXPECT_EQ(got.calloc_.bytes, want.calloc_.bytes) << "calloc bytes";
    EXPECT_EQ(got.realloc_.calls, want.realloc_.calls) << "realloc calls";
    // Each tool adds variables of its own to an empty environment (memusage's
    // shell PWD, SHLVL and _), and Python's copy of it grows by theirs.
    if (!p.empty_env) {
        EXPECT_EQ(got.realloc_.bytes, want.realloc_.bytes) << "realloc growth";
    }
}

INSTANTIATE_TEST_SUITE_P(
    programs, count_crosscheck,
    ::testing::Values(
        program{"python3",
                {"/usr/bin/python3", "-S", "-c",
                 "d = {}\n"
                 "for i in range(20000):\n"
                 "    d[str(i) * 7] = [i] * (i % 50)\n"
                 "s = sorted(d, key=len)\n"
                 "print(len(s), sum(len(v) for v in d.values()))\n"},
                nullptr},
        program{"python3_pass", {"/usr/bin/python3", "-c", "pass"}, nullptr, true},
        program{"python3_lzma", {"/usr/bin/python3", "-S", "-c", "import lzma"}, nullptr},
        program{"sqlite3",
                {"/usr/bin/sqlite3", ":memory:",
                 "create table t(a, b);"
                 "with recursive c(x) as (select 1 union all select x + 1 from c where x < 3000)"
                 " insert into t select x, printf('%08d-%s', x * 7919 % 10007, x) from c;"
                 "create index i on t(b);"
                 "select count(*), sum(length(b)), min(b), max(b) from t;"},
                nullptr},
        program{"jq",
                {"/usr/bin/jq", "-n", "-f", "@FILE"},
                "[range(0; 3000)] | map({a: ., b: (. * 3 | tostring)}) | group_by(.a % 7)"
                " | map(length)\n"},
        program{"bc", {"/usr/bin/bc", "-l", "-q", "@FILE"},
                "scale = 200\nx = 4 * a(1)\nfor (i = 0; i < 50; i++) y = sqrt(x + i)\ny\nquit\n"}),
    [](const ::testing::TestParamInfo<program> &i) { return std::string(i.param.name); });

}  // namespace
