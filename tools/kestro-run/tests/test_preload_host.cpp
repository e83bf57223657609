// A host built with kestro, under kestro-run, that starts callsite tracking
// itself once the automatic start is due (preload_host.c). The start's pool
// and stats file are the library's own: they never pass through an entry
// point, which would count them, start tracking from inside the start and
// wait there for the start's own mutex.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "../../../infra/kestro/tests/tracking_fixture.h"
#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

TEST(preload_host, a_start_the_host_makes_itself_returns_0_and_counts_only_the_program) {
    for (const char *where : {"thread", "main"}) {
        SCOPED_TRACE(where);
        std::string path = temp_path(std::string("host-") + where + ".report");
        unlink(path.c_str());
        run_result r = run_program(
            {KESTRO_RUN, "--report", path, "--json", "--", PRELOAD_HOST, where}, {}, false, 120);
        std::string text = read_file(path);
        unlink(path.c_str());
        int pid = 0;
        if (sscanf(r.out.c_str(), "pid=%d", &pid) == 1) remove_stats_files(pid);
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        // The host's own site alone in its pool and its threads' marks.
        EXPECT_TRUE(has(r.out, "start rc=0 tracked=5 others=0 marks=0\n")) << r.out;
        // The program's own allocations, and nothing else, from its site.
        char function[64];
        unsigned long long allocs = 0, frees = 0, requested = 0, calls = 0;
        size_t at = r.out.find("expect ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + at,
                         "expect %63s allocs=%llu frees=%llu live_blocks=0 live_bytes=0 "
                         "requested=%llu calls=%llu",
                         function, &allocs, &frees, &requested, &calls),
                  5);
        site_totals t = totals_of(parse_report(text), function);
        EXPECT_EQ(t.allocs, allocs);
        EXPECT_EQ(t.frees, frees);
        EXPECT_EQ(t.requested, requested);
        EXPECT_EQ(t.calls, calls);
        // No frame of the library in any site: the pool, the stats file's
        // reading of the command name.
        EXPECT_FALSE(has(text, "/libkestro.so\"")) << text;
    }
}

// The automatic start is the host's: the preload mode's blocks, however
// long the program runs, neither start its tracking nor leave a stats file.
TEST(preload_host, the_preload_modes_blocks_never_start_the_hosts_tracking) {
    run_result r = run_program({KESTRO_RUN, "--report", "/dev/null", "--", PRELOAD_HOST, "plain"}, {}, false, 120);
    int pid = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "pid=%d", &pid), 1) << r.out;
    std::vector<std::string> files = stats_files_of(pid);
    remove_stats_files(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "cs_track_st=0\n")) << r.out;
    EXPECT_TRUE(files.empty()) << files[0];
}

}  // namespace
