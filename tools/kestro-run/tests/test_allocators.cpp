// Programs linked with another allocator than the C library's run under
// kestro-run as they run plain: every block from that allocator, every
// entry point answering for blocks of both kinds (ours and the allocator's
// own), operator new and delete counted whichever library defines them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "preload_run.h"

namespace {

struct counts {
    const char *function;
    unsigned long long allocs, frees, live_blocks, live_bytes;
};

// What allocator_fixture.cpp does in each function. A resize counts as an
// allocation of the resized block, its release of the old one as a free.
const counts c_functions[] = {
    {"fx_malloc", 3, 2, 1, 100},   {"fx_calloc", 2, 1, 1, 70},
    {"fx_realloc", 2, 1, 1, 5000}, {"fx_aligned", 4, 1, 3, 200 + 300 + 10},
    {"fx_foreign", 0, 0, 0, 0},  // the allocator's own interface: not counted
};
// Counted here only where the allocator defines operator new itself: the C
// library's own operator new is counted through malloc, its frame first.
const counts cxx_functions[] = {
    {"fx_new", 4, 3, 1, 24},
    {"fx_new_array", 3, 1, 2, 40 + 33},
    {"fx_new_aligned", 2, 1, 1, 100},
};

struct allocator_case {
    const char *name, *program;
    bool own_operator_new;
    const char *missing;  // why there is no program on this target
    std::vector<std::string> args = {};
};

TEST(preload_allocators, a_program_linked_with_another_allocator_runs_as_plain_with_exact_counts) {
    const allocator_case cases[] = {
        {"jemalloc", ALLOCATOR_FIXTURE_JEMALLOC, true,
         "Debian's libjemalloc-dev of another architecture cannot be installed beside the "
         "machine's own, so only the machine's own build links jemalloc"},
        {"tcmalloc", ALLOCATOR_FIXTURE_TCMALLOC, true,
         "libgoogle-perftools-dev for this target is not installed (scripts/setup)"},
        // Headers nowhere, and nothing readable in front of any block.
        {"guard pages", ALLOCATOR_FIXTURE_GUARD, false, ""},
        // The safe look in front of a page is refused by a sandbox.
        {"guard pages, process_vm_readv refused", ALLOCATOR_FIXTURE_GUARD, false, "",
         {"deny-vm-readv"}},
    };
    int ran = 0;
    for (const allocator_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!*c.program) {
            printf("skipped %s: %s\n", c.name, c.missing);
            continue;
        }
        ran++;
        std::vector<std::string> plain = emulator_words();
        plain.push_back(c.program);
        plain.insert(plain.end(), c.args.begin(), c.args.end());
        run_result p = run_program(plain, {}, false, 60);
        ASSERT_EQ(p.status, 0) << p.err;
        if (p.out == "no seccomp\n") {
            printf("skipped %s: seccomp filters cannot be set here\n", c.name);
            continue;
        }
        ASSERT_EQ(p.out, "ok\n");
        for (const char *depth : {"1", "4"}) {
            SCOPED_TRACE(std::string("depth ") + depth);
            std::string report = temp_path(std::string("allocators-") + depth + ".json");
            std::vector<std::string> argv = {KESTRO_RUN, "--json", "--depth",  depth,
                                             "--report",   report,   "--",       c.program};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            run_result r = run_program(argv, {}, false, 60);
            std::string json = read_file(report);
            unlink(report.c_str());
            EXPECT_EQ(r.status, p.status) << r.err;
            EXPECT_EQ(r.out, p.out) << r.err;
            run_report_doc rep = parse_report(json);
            std::vector<counts> expected(std::begin(c_functions), std::end(c_functions));
            if (c.own_operator_new)
                expected.insert(expected.end(), std::begin(cxx_functions), std::end(cxx_functions));
            for (const counts &e : expected) {
                SCOPED_TRACE(e.function);
                site_totals t = totals_of(rep, e.function);
                EXPECT_EQ(t.allocs, e.allocs);
                EXPECT_EQ(t.frees, e.frees);
                EXPECT_EQ(t.live_blocks, e.live_blocks);
                EXPECT_EQ(t.live_bytes, e.live_bytes);
            }
        }
    }
    if (!ran) GTEST_SKIP() << "no program linked with another allocator on this target";
}

#ifdef KESTRO_HOST_TARGET
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
#endif

// A real program linked with jemalloc: redis-server, on a unix socket in a
// directory of its own, answers PING, is shut down, and its heap is in the
// report.
TEST(preload_allocators, redis_server_answers_pong_under_kestro_run_with_its_heap_reported) {
#ifndef KESTRO_HOST_TARGET
    GTEST_SKIP() << "redis-server is the machine's own program, not of this build's target, so "
                    "this build's preload library cannot be loaded into it";
#else
    const char *server = "/usr/bin/redis-server", *cli = "/usr/bin/redis-cli";
    if (access(server, X_OK) || access(cli, X_OK))
        GTEST_SKIP() << "no redis-server or redis-cli (Debian packages redis-server, redis-tools)";
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-redis-XXXXXX";
    std::vector<char> dir_buf(pattern.begin(), pattern.end());
    dir_buf.push_back(0);
    ASSERT_TRUE(mkdtemp(dir_buf.data()));
    std::string dir = dir_buf.data(), sock = dir + "/redis.sock", report = dir + "/report.json";
    run_result server_run;
    std::thread t([&] {
        server_run = run_program({KESTRO_RUN, "--json", "--report", report, "--", server, "--port",
                                  "0", "--unixsocket", sock, "--unixsocketperm", "700", "--dir",
                                  dir, "--save", "", "--appendonly", "no", "--daemonize", "no",
                                  "--logfile", ""},
                                 {}, false, 120, true);
    });
    run_result ping;
    for (int i = 0; i < 600 && ping.out != "PONG\n"; i++) {
        if (exists(sock)) ping = run_program({cli, "-s", sock, "ping"}, {}, false, 10, true);
        if (ping.out != "PONG\n") usleep(50 * 1000);
    }
    run_program({cli, "-s", sock, "shutdown", "nosave"}, {}, false, 10, true);
    t.join();
    std::string json = read_file(report);
    unlink(report.c_str());
    unlink(sock.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(ping.out, "PONG\n") << ping.err << server_run.err;
    EXPECT_EQ(server_run.status, 0) << server_run.err;
    run_report_doc rep = parse_report(json);
    // Its own sites, from its own code, with blocks live at its end.
    unsigned long long own_live = 0;
    for (const run_site_doc &s : rep.sites)
        if (s.object.find("redis") != std::string::npos) own_live += s.live_bytes;
    EXPECT_GT(own_live, 0u) << json.substr(0, 2000);
#endif
}

}  // namespace
