// kestro-run naming frames after the program has gone: inlined calls each
// with its own function and line, no debug-information server asked unless
// told, and the objects a dump names opened only when that cannot block.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

struct frame {
    std::string function, file;
    unsigned line = 0;
    bool inlined = false;
    unsigned long long address = 0;
};

std::string string_at(const std::string &s, const std::string &key) {
    size_t at = s.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    if (s[at] != '"') return "";
    return s.substr(at + 1, s.find('"', at + 1) - at - 1);
}

// The frames of a JSON site line, innermost first.
std::vector<frame> frames_of(const std::string &site) {
    std::vector<frame> v;
    size_t end = site.find("], \"site\": ");
    for (size_t at = site.find("{\"address\""); at < end; at = site.find("{\"address\"", at + 1)) {
        std::string f = site.substr(at, site.find('}', at) - at);
        frame x;
        x.function = string_at(f, "function");
        x.file = string_at(f, "file");
        size_t l = f.find("\"line\": ");
        x.line = l == std::string::npos ? 0 : (unsigned)atoi(f.c_str() + l + 8);
        x.inlined = has(f, "\"inlined\": true");
        x.address = strtoull(string_at(f, "address").c_str(), nullptr, 16);
        v.push_back(x);
    }
    return v;
}

std::string base_name(const std::string &p) { return p.substr(p.rfind('/') + 1); }

// addr2line's names for an address of the executable, innermost first.
std::vector<frame> addr2line_frames(const char *exe, unsigned long long address) {
    std::vector<frame> v;
    char addr[32];
    snprintf(addr, sizeof addr, "0x%llx", address - 1);  // the call, not the return address
    run_result r = run_program({ADDR2LINE, "-i", "-f", "-C", "-e", exe, addr});
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.out.size();) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        frame f;
        f.function = lines[i];
        size_t colon = lines[i + 1].rfind(':');
        f.file = lines[i + 1].substr(0, colon);
        f.line = (unsigned)atoi(lines[i + 1].c_str() + colon + 1);
        v.push_back(f);
    }
    return v;
}

// Each inlined function with its own line, the function it was inlined
// into at the line of the call; the frames as addr2line -i gives them.
TEST(kestro_run_symbols, inlined_calls_are_frames_of_their_own_each_at_its_own_line) {
    struct expected_frame {
        const char *function;  // a part of the name: the C++ names carry their types
        unsigned line;         // 0: in a header, any line
        bool inlined;
    };
    struct inline_case {
        const char *program, *source;
        std::vector<expected_frame> frames;  // from the call of the allocator outwards
    } cases[] = {
        {INLINE_FIXTURE,
         "inline_fixture.c",
         {{"inner", 4, true},
          {"middle", 7, true},
          {"outer", 10, true},
          {"holder", 13, false},
          {"main", 20, false}}},
        {INLINE_FIXTURE_CPP,
         "inline_fixture_cpp.cpp",
         {{"::reserve(", 0, true}, {"Catalog::rebuild_index(", 8, false}, {"main", 15, false}}},
    };
    for (const inline_case &c : cases) {
        SCOPED_TRACE(c.source);
        std::string report = temp_path("inline.json");
        run_result r = run_program(
            {KESTRO_RUN, "--json", "--depth", "8", "--report", report, "--", c.program});
        std::string json = read_file(report);
        unlink(report.c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        if (!has(json, "\"symbols\": \"debug information\""))
            GTEST_SKIP() << "this build names frames from symbol tables only (no libdw)";
        std::string site;
        for (size_t at = json.find("{\"frames\""); at != std::string::npos;
             at = json.find("{\"frames\"", at + 1)) {
            std::string line = json.substr(at, json.find('\n', at) - at);
            if (has(line, c.frames.front().function)) site = line;
        }
        ASSERT_FALSE(site.empty()) << json;
        std::vector<frame> got = frames_of(site);
        // Frames of our own outside the program (operator new) come first.
        size_t first = 0;
        while (first < got.size() && !has(got[first].function, c.frames.front().function)) first++;
        ASSERT_GE(got.size(), first + c.frames.size()) << site;
        for (size_t i = 0; i < c.frames.size(); i++) {
            const frame &g = got[first + i];
            const expected_frame &e = c.frames[i];
            SCOPED_TRACE(e.function);
            EXPECT_TRUE(has(g.function, e.function)) << g.function;
            EXPECT_EQ(g.inlined, e.inlined);
            if (e.line) {
                EXPECT_EQ(base_name(g.file), c.source);
                EXPECT_EQ(g.line, e.line);
            }
        }
        // One address, several frames: all of them are the frames of the
        // innermost one's address, down to the function that holds it.
        for (size_t i = first; i < first + c.frames.size() && c.frames[i - first].inlined; i++)
            EXPECT_EQ(got[i].address, got[i + 1].address);
        if (!*ADDR2LINE) continue;
        // All the frames of that address, those inlined into it included.
        size_t from = first, n = 0;
        while (from > 0 && got[from - 1].address == got[first].address) from--;
        while (from + n < got.size() && got[from + n].address == got[first].address) n++;
        std::vector<frame> want = addr2line_frames(c.program, got[first].address);
        ASSERT_EQ(n, want.size()) << site;
        for (size_t i = 0; i < n; i++) {
            const frame &g = got[from + i];
            EXPECT_EQ(g.function.substr(0, g.function.find('(')),
                      want[i].function.substr(0, want[i].function.find('(')));
            EXPECT_EQ(g.line, want[i].line) << want[i].function;
            EXPECT_EQ(base_name(g.file), base_name(want[i].file));
        }
    }
}

// A function of internal linkage has no linkage name: inlined, it is named
// with the namespaces and classes it was declared in, as its caller is, and
// a suppression matches it by that name.
TEST(kestro_run_symbols, inlined_functions_without_a_linkage_name_carry_their_scopes) {
    std::string report = temp_path("inline-ns.json");
    run_result r = run_program(
        {KESTRO_RUN, "--json", "--depth", "8", "--report", report, "--", INLINE_FIXTURE_NS});
    std::string json = read_file(report);
    unlink(report.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    if (!has(json, "\"symbols\": \"debug information\""))
        GTEST_SKIP() << "this build names frames from symbol tables only (no libdw)";
    struct inlined_case {
        const char *function, *caller;  // the caller's name up to its parameters
    } cases[] = {
        {"ledger::intern", "ledger::open_book("},
        {"ledger::(anonymous namespace)::journal::page", "ledger::open_journal("},
    };
    for (const inlined_case &c : cases) {
        SCOPED_TRACE(c.function);
        bool found = false;
        for (size_t at = json.find("{\"frames\""); at != std::string::npos && !found;
             at = json.find("{\"frames\"", at + 1)) {
            std::vector<frame> got = frames_of(json.substr(at, json.find('\n', at) - at));
            for (size_t i = 0; i + 1 < got.size() && !found; i++) {
                if (got[i].function != c.function) continue;
                found = true;
                EXPECT_TRUE(got[i].inlined);
                EXPECT_EQ(got[i + 1].function.rfind(c.caller, 0), 0u) << got[i + 1].function;
            }
        }
        EXPECT_TRUE(found) << json;
    }
    std::string supp = temp_path("inline-ns.supp");
    ASSERT_TRUE(write_file(supp, "fun:ledger::intern*\nledger::(anonymous namespace)::journal::page*\n"));
    std::vector<std::string> gate = {KESTRO_RUN, "--report", "/dev/null", "--fail-on-leak"};
    run_result plain = run_program({gate[0], gate[1], gate[2], gate[3], "--", INLINE_FIXTURE_NS});
    gate.insert(gate.end(), {"--suppress", supp, "--", INLINE_FIXTURE_NS});
    run_result excused = run_program(gate);
    unlink(supp.c_str());
    EXPECT_EQ(plain.status, 100) << plain.err;
    EXPECT_TRUE(has(plain.err, "leak check failed: 2 sites hold 69 bytes")) << plain.err;
    EXPECT_EQ(excused.status, 0) << excused.err;
    EXPECT_TRUE(has(excused.err, "excused by suppressions: 2 sites, 69 bytes")) << excused.err;
}

// A listener that completes connections and never answers them: the
// kernel queues each one until accepted, so the count is exact afterwards.
struct silent_server {
    int fd = -1;
    int port = 0;
    silent_server() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 128) ||
            getsockname(fd, (sockaddr *)&a, &len))
            return;
        port = ntohs(a.sin_port);
    }
    ~silent_server() {
        if (fd >= 0) close(fd);
    }
    int connections() {
        int n = 0;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; n++) close(c);
        return n;
    }
};

TEST(kestro_run_symbols,
     a_debug_information_server_is_asked_only_when_told_and_then_for_a_bounded_time) {
    silent_server server;
    ASSERT_GT(server.port, 0) << strerror(errno);
    std::string cache = temp_path("debuginfod-cache");
    std::vector<std::string> env = {
        "DEBUGINFOD_URLS=http://127.0.0.1:" + std::to_string(server.port),
        "DEBUGINFOD_CACHE_PATH=" + cache, "DEBUGINFOD_TIMEOUT=1"};
    run_result plain =
        run_program({KESTRO_RUN, "--json", "--depth", "8", "--", FORGE_FIXTURE, "alloc"}, env, false, 120);
    ASSERT_FALSE(plain.hung);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(has(plain.err, "\"sites\"")) << plain.err;
    EXPECT_EQ(server.connections(), 0) << "a server was asked without --debuginfod";

    run_result asked = run_program(
        {KESTRO_RUN, "--json", "--depth", "8", "--debuginfod=2", "--", FORGE_FIXTURE, "alloc"},
        env, false, 120);
    system(("rm -rf '" + cache + "'").c_str());
    ASSERT_FALSE(asked.hung) << "the lookups had no bound";
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(has(asked.err, "\"sites\"")) << asked.err;
    if (!has(asked.err, "\"symbols\": \"debug information\""))
        GTEST_SKIP() << "this build names frames from symbol tables only (no libdw)";
    // libdw asks a server through the client library it loads, if it can.
    void *client = dlopen("libdebuginfod.so.1", RTLD_LAZY);
    if (!client) GTEST_SKIP() << "no debuginfod client library for this target";
    dlclose(client);
    EXPECT_GT(server.connections(), 0) << "--debuginfod asked no server";
}

// Forged dumps: kestro-run ends, with a report or a word on why none, and
// never blocks on what a dump names nor takes more than it bounds.
TEST(kestro_run_symbols, a_forged_mapping_never_blocks_nor_breaks_kestro_run) {
    std::string fifo = temp_path("forged.fifo"), dir = temp_path("forged.dir");
    unlink(fifo.c_str()), rmdir(dir.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string refused = "and was refused";
    struct forged {
        const char *name, *forgery;
        std::string object;
        std::string says;  // in kestro-run's standard error
    } cases[] = {
        {"a FIFO", "none", fifo, fifo},
        {"a directory", "none", dir, dir},
        {"a device that reads without end", "none", "/dev/zero", "/dev/zero"},
        {"a terminal", "none", "/dev/tty", "/dev/tty"},
        {"a pseudo-terminal's master, which blocks a read", "none", "/dev/ptmx", "/dev/ptmx"},
        {"more frames than a stack keeps", "deep-site", "/dev/null", refused},
        {"a huge depth", "deep-header", "/dev/null", refused},
        {"a chunk of sites outside the mapping", "wild-chunk", "/dev/null", refused},
        {"a record outside the mapping", "wild-record", "/dev/null", refused},
        {"counters outside the mapping", "wild-counters", "/dev/null", refused},
        {"mappings past their area", "wild-maps", "/dev/null", refused},
        {"a timeline outside the mapping", "wild-timeline", "/dev/null", refused},
        {"more samples than a timeline holds", "many-samples", "/dev/null", refused},
        {"the program's records outside the mapping", "wild-host-records", "/dev/null", refused},
        {"more of the program's records than the mapping holds", "many-host-records", "/dev/null", refused},
        {"a record of the program of no kind", "kindless-host-record", "/dev/null", refused},
        {"a site of no entry point", "no-entry", "/dev/null", refused},
        {"pointers of another width", "other-width", "/dev/null", "16-bit pointers"},
        {"another version", "other-version", "/dev/null", "another version"},
        {"another kind of header", "other-kind", "/dev/null", "another kind"},
    };
    for (const forged &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_program({KESTRO_RUN, "--", FORGE_FIXTURE, c.forgery, c.object}, {}, false, 120);
        EXPECT_FALSE(r.hung) << "kestro-run blocked";
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err.substr(0, 2000);
    }
    unlink(fifo.c_str()), rmdir(dir.c_str());
}

}  // namespace
