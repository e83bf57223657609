// The mapping shared with kestro-run, from the program's side: taken only
// from kestro-run itself, written only within the bounds this process set,
// and holding the program's figures whatever the program does to it
// (address space, libraries, forks).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "preload_run.h"
#include "read/shared_read.h"
#include "recorder/shared.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// A running fixture with the preload library, asking at socket, its
// standard input a pipe whose other end is in.
struct program {
    pid_t pid = -1;
    int in = -1;
};

program start(const std::vector<std::string> &args, const std::string &socket) {
    program p;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return p;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        setenv("KESTRO_RUN_SOCKET", socket.c_str(), 1);
        setenv("KESTRO_REPORT_PID", std::to_string(getpid()).c_str(), 1);
        std::vector<std::string> words = emulator_words();
        if (words.empty()) {
            setenv("LD_PRELOAD", PRELOAD_LIB, 1);
        } else {  // the emulator hands the library to the fixture alone
            words.push_back("-E");
            words.push_back(std::string("LD_PRELOAD=") + PRELOAD_LIB);
        }
        words.push_back(HANDOVER_FIXTURE);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    p.pid = pid, p.in = in[1];
    return p;
}

// Its exit status, 128+N for a signal N.
int finish(program &p) {
    if (p.in >= 0) close(p.in), p.in = -1;
    int st = 0;
    while (waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

int listen_on(const std::string &name) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());
    if (s < 0 || bind(s, (sockaddr *)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size())) ||
        listen(s, 4)) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

// Answers one request on s with a fresh mapping, as kestro-run does: the
// memfd, or -1 when none came within 20 seconds.
int serve_one(int s) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return -1;
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    int fd = memfd_create("handover-test", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)KESTRO_SHARED_SIZE) != 0) {
        close(c);
        return -1;
    }
    shared_send_fd(c, fd);  // refused or not, the program has the last word
    close(c);
    return fd;
}

// kestro-run as a shell runs it: through the emulator where this target
// needs one.
std::string kestro_run_command() {
    std::string c;
    for (const std::string &w : emulator_words()) c += w + " ";
    return c + "'" + KESTRO_RUN + "' ";
}

std::string name_for(pid_t pid, const char *tag) {
    return "kestro-run." + std::to_string(pid) + "." + std::to_string(geteuid()) + "." + tag +
           std::to_string(getpid());
}

// Once kestro-run has gone its socket's name is free: whoever binds it
// then is not kestro-run unless it is the process and user the name says,
// and the program takes nothing from it (it writes nothing in what is
// sent).
TEST(handover, a_mapping_is_taken_only_from_the_listener_the_name_says) {
    struct server_case {
        const char *name;
        bool other_user;      // the listener drops to nobody first
        bool named_elsewhere; // the name says another process (this test's)
        bool taken;
    } cases[] = {
        {"kestro-run as its name says", false, false, true},
        {"another process of kestro-run's user", false, true, false},
        {"another user at the process the name says", true, false, false},
    };
    for (const server_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && geteuid() != 0) {
            printf("skipped (%s): not root, so no other user to be\n", c.name);
            continue;
        }
        int named[2], done[2];
        ASSERT_EQ(pipe(named), 0);
        ASSERT_EQ(pipe(done), 0);
        pid_t server = fork();
        if (server == 0) {
            close(named[0]), close(done[1]);
            std::string name = name_for(c.named_elsewhere ? getppid() : getpid(), "t");
            if (c.other_user && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
            int s = listen_on(name);
            if (s < 0) _exit(91);
            if (write(named[1], name.data(), name.size()) != (ssize_t)name.size()) _exit(92);
            close(named[1]);
            int fd = serve_one(s);
            char end;
            while (read(done[0], &end, 1) > 0) {
            }
            char magic = 0;
            if (fd < 0 || pread(fd, &magic, 1, 0) != 1) _exit(93);
            _exit(magic ? 1 : 0);  // 1: the program wrote its header there
        }
        close(named[1]), close(done[0]);
        char buf[128];
        ssize_t n = read(named[0], buf, sizeof buf);
        close(named[0]);
        ASSERT_GT(n, 0);
        program p = start({"alloc"}, std::string(buf, (size_t)n));
        EXPECT_EQ(finish(p), 0);
        close(done[1]);
        int st = 0;
        ASSERT_EQ(waitpid(server, &st, 0), server);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.taken ? 1 : 0) << "90+: the listener failed itself";
    }
}

// The header in the mapping says where the storage and the copies of the
// mappings are; rewritten under the program (as a party with the memfd
// could), it moves none of the program's writes: 9000 sites claimed, a
// chunk of the table handed out and the last mappings and sample written
// at exit all land where the program put them.
TEST(handover, a_forged_header_moves_no_write_of_the_program) {
    std::string name = name_for(getpid(), "forge");
    int s = listen_on(name);
    ASSERT_GE(s, 0);
    program p = start({"wait-sites"}, name);
    int fd = serve_one(s);
    close(s);
    ASSERT_GE(fd, 0);
    char *m = (char *)mmap(nullptr, (size_t)KESTRO_SHARED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    preload_shared *h = (preload_shared *)m;
    for (int i = 0; i < 2000 && !__atomic_load_n(&h->timeline, __ATOMIC_ACQUIRE); i++) usleep(5000);
    ASSERT_TRUE(h->timeline && !memcmp(h->magic, KESTRO_SHARED_MAGIC, 8)) << "the program never started";
    uint64_t base = h->base, size = h->size, timeline = h->timeline;
    uint64_t wild = (uint64_t)0x41414141 << (sizeof(void *) > 4 ? 12 : 0);
    h->store = wild, h->size = ~(uint64_t)0 >> 1;
    h->table = wild, h->maps = wild, h->maps_size = ~(uint64_t)0 >> 1;
    h->maps_next = KESTRO_SHARED_MAPS * 4;
    preload_timeline *l = (preload_timeline *)(m + timeline);
    __atomic_store_n(&l->count, 1u << 30, __ATOMIC_RELEASE);
    ASSERT_EQ(write(p.in, "x", 1), 1);
    EXPECT_EQ(finish(p), 0) << "the program wrote where the header said";
    preload_site_table *t = (preload_site_table *)(m + shared_table_offset());
    uint64_t chunk = (uintptr_t)t->chunks[1];
    EXPECT_GE(chunk, base + shared_store_offset());
    EXPECT_LE(chunk + sizeof(preload_site_chunk), base + size);
    EXPECT_LE(h->maps_at + h->maps_len, KESTRO_SHARED_MAPS);
    EXPECT_GT(h->maps_len, 0u);
    EXPECT_LE(l->count, KESTRO_TIMELINE_CAPACITY);
    munmap(m, (size_t)KESTRO_SHARED_SIZE);
    close(fd);
}

// --fail-on-leak never passes a program whose last image it may not have
// seen: one that could not reach kestro-run (sockets denied, a network
// namespace of its own), one that could not map what it was handed, one
// that may have been followed by such an image (an end without exit
// handlers). Any number of images fits kestro-run's descriptors.
TEST(handover, the_gate_fails_when_the_last_image_may_have_no_mapping) {
    struct blind_case {
        const char *name;
        std::string before;  // shell commands before kestro-run
        std::vector<std::string> args;
        int status;
        const char *said;
        bool execs = true;
    } cases[] = {
        {"an image denied sockets", "", {"no-socket", "leak"}, 101,
         "leak check failed: it ended without its exit handlers, by _exit or by an exec of an "
         "image that took no mapping"},
        {"an image in a network namespace of its own", "", {"netns", "leak"}, 101,
         "by an exec of an image that took no mapping"},
        {"an image that could not map what it was handed", "", {"tight", "leak"}, 101,
         "is an earlier image's: its last image could not map the memory"},
        {"an end by _exit, nothing left", "", {"clean-_exit"}, 101, "exit status 101", false},
        // More images than descriptors: none may stay open per image (an
        // emulated board execs slowly, so the limit is small).
        {"200 images under a limit of 64 descriptors", "ulimit -n 64 && ", {"exec-self", "200"},
         100, "leak check failed: 1 site holds 1000 bytes in 1 block"},
        {"the last of 3 images leaks", "", {"exec-self", "3"}, 100, "fx_leaked+0x"},
    };
    for (const blind_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.execs && !emulator_words().empty()) {
            printf("skipped (%s): under the emulator an exec leaves it\n", c.name);
            continue;
        }
        std::string cmd = c.before + "exec " + kestro_run_command() + "--fail-on-leak --report /dev/null -- '" +
                          HANDOVER_FIXTURE + "' ";
        for (const std::string &a : c.args) cmd += "'" + a + "' ";
        run_result r = run_program({"/bin/sh", "-c", cmd}, {}, false, 120);
        if (r.status == 113) {
            printf("skipped (%s): no network namespace may be made here\n", c.name);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
        EXPECT_FALSE(has(r.err, "leak check passed")) << r.err;
    }
}

// A limit of the address space that leaves the program only its smallest
// mapping (a sixteenth of the whole on 64-bit, a quarter on 32-bit), in
// KiB for ulimit -v.
const char *tight_limit = sizeof(void *) > 4 ? "400000" : "150000";
// One that fails the first, whole mapping only.
const char *whole_fails = sizeof(void *) > 4 ? "3000000" : "150000";

std::string shell_word(const std::string &w) { return "'" + w + "' "; }

// kestro-run's JSON report of the fixture run with args after the shell's
// before; the run itself in *r.
std::string report_of(const std::string &before, const std::vector<std::string> &args, run_result *r,
                      const std::vector<std::string> &env = {}) {
    std::string path = temp_path("handover.json");
    unlink(path.c_str());
    std::string cmd = before + "exec " + kestro_run_command() + "--json --report " + shell_word(path) +
                      "-- " + shell_word(HANDOVER_FIXTURE);
    for (const std::string &a : args) cmd += shell_word(a);
    *r = run_program({"/bin/sh", "-c", cmd}, env, false, 300);
    std::string json = read_file(path);
    unlink(path.c_str());
    return json;
}

// Eight threads claim 18000 sites in a mapping whose storage holds the
// records of far fewer: the program runs on, the sites it has no room for
// share the row "(other)", and the report is whole.
TEST(handover, a_program_short_of_address_space_runs_on_when_the_storage_runs_out) {
    if (!emulator_words().empty()) GTEST_SKIP() << "the emulator needs the address space itself";
    run_result r;
    std::string json = report_of(std::string("ulimit -v ") + tight_limit + " && ", {"threads-sites", "8"}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "done\n")) << r.out;
    EXPECT_FALSE(has(r.err, "no report")) << r.err;
    run_report_doc rep = parse_report(json);
    unsigned long long other_calls = 0;
    for (const run_site_doc &row : rep.sites)
        if (row.entry == "(other)") other_calls += row.calls;
    EXPECT_GT(other_calls, 0u) << r.err;
    site_totals many = totals_of(rep, "fx_many");
    EXPECT_GT(many.rows, 0) << r.err;
    EXPECT_EQ(many.live_blocks, 0u);
}

// Each load of a library at an address of its own copies the mappings
// again, until the area that holds the copies has been filled many times
// over: a frame in the object loaded last is still named.
TEST(handover, frames_in_an_object_loaded_after_the_maps_area_filled_are_named) {
    run_result r;
    std::string loads = std::to_string(KESTRO_SHARED_MAPS / 1024);
    std::string json = report_of("", {"dl-cycle", HANDOVER_FIXTURE_LIB, loads}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    site_totals lib = totals_of(parse_report(json), "fx_lib_alloc");
    EXPECT_EQ(lib.live_bytes, 4321u) << r.err;
    EXPECT_EQ(lib.live_blocks, 1u);
}

// A forked child claims 9000 sites on pages its parent never touched; the
// parent then claims the same ones itself: its report holds its own counts
// exactly, none of the child's.
TEST(handover, a_forked_child_s_pages_leave_no_trace_in_the_parent_s_report) {
    run_result r;
    run_report_doc rep = parse_report(report_of("", {"fork-sites"}, &r));
    EXPECT_EQ(r.status, 0) << r.err;
    site_totals many = totals_of(rep, "fx_many"), parent = totals_of(rep, "fx_parent");
    EXPECT_EQ(many.allocs, 9000u);
    EXPECT_EQ(many.frees, 0u);
    EXPECT_EQ(many.live_bytes, 9000u * 16);
    EXPECT_EQ(parent.live_bytes, 123u);
}

// The first, whole mapping fails with ENOMEM: errno is as a program's
// start leaves it (0) in the program, and as it was across the first
// allocation call, which takes the mapping over, in a library that starts
// before the preload library does.
TEST(handover, errno_is_kept_when_the_first_mapping_fails) {
    if (!emulator_words().empty()) GTEST_SKIP() << "the emulator needs the address space itself";
    struct errno_case {
        const char *name;
        std::vector<std::string> env;
        const char *said;
    } cases[] = {
        {"the program's start", {}, "start errno 0\n"},
        {"a first allocation before the preload library's start",
         {std::string("LD_PRELOAD=") + ERRNO_PROBE}, "probe errno 12345\n"},
    };
    for (const errno_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r;
        std::string json = report_of(std::string("ulimit -v ") + whole_fails + " && ", {"errno"}, &r, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, c.said)) << r.out;
        EXPECT_TRUE(has(json, "\"sites\"")) << r.err;  // it took the mapping all the same
    }
}

}  // namespace
