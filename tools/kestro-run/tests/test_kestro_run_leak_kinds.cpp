// kestro-run --leak-kinds: each live block at exit told reachable, indirectly
// lost or lost, the same as valgrind's memcheck tells them; the leak check
// counting only the kinds asked for; and no kinds at all where the program
// ended without its exit handlers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>

#include "preload_run.h"

namespace {

// Reports and recordings of these tests, removed when the test's process
// ends, however it ends a test.
struct scratch_files {
    // Names are added before the files exist, so a path may be listed for a file that was never
    // made; unlink then merely fails.
    std::vector<std::string> paths;
    ~scratch_files() {
        for (const std::string &p : paths) unlink(p.c_str());
    }
} scratch_list;

// Registers the path for removal and returns a copy of it, which stays good when the list grows.
std::string scratch(const std::string &name) {
    scratch_list.paths.push_back(temp_path(name));
    return scratch_list.paths.back();
}

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Unlike the gate tests' helper this one sets no --report, since most tests here read the report
// from a file of their own. The last argument tells the fixture how to end: exit, _exit or kill.
std::vector<std::string> kr(const std::vector<std::string> &options, const std::string &how) {
    std::vector<std::string> argv = {KESTRO_RUN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", LEAK_FIXTURE, how});
    return argv;
}

// The fixture's blocks: the function that allocated them, their bytes and
// blocks at the site, and the kind each must be.
struct block_case {
    // The first is for failure messages only; the function is matched against the site's name in
    // the report.
    const char *what, *function;
    unsigned bytes, blocks;  // the table's: eight pointers
    const char *kind;
};
// No two entries may have the same bytes: the comparison with memcheck finds its records by that
// number alone. The gate cases rest on these figures too: seven sites in all, of which the lost
// 200 and the indirect 300 make 500 bytes in 2 blocks.
const block_case blocks[] = {
    {"the table kept until exit", "main", 8 * sizeof(void *), 1, "reachable"},
    {"the blocks the table holds", "main", 800, 8, "reachable"},
    {"a block pointed into, not at its start", "main", 500, 1, "reachable"},
    {"a block held only by a blocked thread's stack", "holder", 400, 1, "reachable"},
    {"a block held only in the program's own mapping", "main", 600, 1, "reachable"},
    {"a block nothing points to", "lose", 200, 1, "lost"},
    {"a block only a lost one points to", "lose", 300, 1, "indirect"},
};

// The wording of the report, singular included: "lost 200 bytes in 1 block" but "reachable 800
// bytes in 8 blocks".
std::string kind_text(const block_case &b) {
    return std::string(b.kind) + " " + std::to_string(b.bytes) + " bytes in " +
           std::to_string(b.blocks) + (b.blocks == 1 ? " block" : " blocks");
}

// The report's line of a site's kinds: "kestro:   KINDS   FUNCTION+0x...".
bool kinds_line(const std::string &report, const block_case &b) {
    // The padding between the columns may be of any width, and the "+0x" after the name keeps a
    // longer name with the same beginning from matching.
    std::regex line("kestro:   " + kind_text(b) + " +" + b.function + "\\+0x");
    return std::regex_search(report, line);
}

TEST(kestro_run_leak_kinds, each_block_is_told_by_what_still_reaches_it) {
    std::string report = scratch("kinds.txt"), json = scratch("kinds.json");
    run_result r = run_program(kr({"--leak-kinds", "--report", report}, "exit"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_file(report);
    for (const block_case &b : blocks) EXPECT_TRUE(kinds_line(text, b)) << b.what << "\n" << text;
    EXPECT_TRUE(has(text, "kestro: leak kinds at exit: lost ")) << text;
    r = run_program(kr({"--leak-kinds", "--json", "--report", json}, "exit"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string j = read_file(json);
    EXPECT_TRUE(has(j, "\"leak_kinds\": \"known\"")) << j;
    // The whole object is matched, zeros included, so the lost site must count nothing under
    // another kind. Its 200 bytes must not take in the 300 it points to, which belong to a site of
    // their own below.
    EXPECT_TRUE(has(j, "\"kinds\": {\"lost\": {\"bytes\": 200, \"blocks\": 1}, \"indirect\": "
                       "{\"bytes\": 0, \"blocks\": 0}, \"reachable\": {\"bytes\": 0, \"blocks\": 0}, "
                       "\"unscanned\": {\"bytes\": 0, \"blocks\": 0}}"))
        << j;
    EXPECT_TRUE(has(j, "\"kinds\": {\"lost\": {\"bytes\": 0, \"blocks\": 0}, \"indirect\": "
                       "{\"bytes\": 300, \"blocks\": 1}"))
        << j;
    // Not asked for: nothing said of kinds.
    r = run_program(kr({"--json", "--report", json}, "exit"));
    ASSERT_EQ(r.status, 0) << r.err;
    j = read_file(json);
    // Null means the kinds were not asked for, as distinct from "unknown", where they were asked
    // for but could not be told.
    EXPECT_TRUE(has(j, "\"leak_kinds\": null")) << j;
    EXPECT_FALSE(has(j, "\"kinds\": {")) << j;
}

// memcheck's loss records by their bytes ("N bytes in M blocks are KIND",
// a definitely lost one as "N (D direct, I indirect) bytes"), in our words:
// a block reached only through a pointer into it is "possibly lost" there,
// reachable here.
TEST(kestro_run_leak_kinds, the_kinds_are_memchecks) {
    // An empty VALGRIND means there is no memcheck to compare with.
    if (!*VALGRIND) GTEST_SKIP() << "valgrind's memcheck is run as the peer on x86_64 only";
    run_result v = run_program({VALGRIND, "--leak-check=full", "--show-leak-kinds=all",
                                LEAK_FIXTURE, "exit"});
    ASSERT_EQ(v.status, 0) << v.err;
    std::map<unsigned, std::string> peer;
    // Group 1 is the total, groups 2 and 3 the direct and indirect parts where memcheck gives
    // them, and group 4 the kind.
    std::regex record("== ([0-9,]+)(?: \\(([0-9,]+) direct, ([0-9,]+) indirect\\))? bytes in "
                      "[0-9,]+ blocks? (?:are|is) (still reachable|possibly lost|indirectly lost|"
                      "definitely lost)");
    auto number = [](std::string s) {
        // Memcheck writes thousands with commas, and stoul would stop at the first: "1,024" would
        // read as 1.
        s.erase(std::remove(s.begin(), s.end(), ','), s.end());
        return (unsigned)std::stoul(s);
    };
    for (std::sregex_iterator it(v.err.begin(), v.err.end(), record), end; it != end; ++it) {
        std::string kind = (*it)[4];
        // The direct part is the block's own size. The lost block of 200 that leads to one of 300
        // has a total of 500, which would be taken for the 500-byte block the program still
        // reaches.
        unsigned bytes = (*it)[2].matched ? number((*it)[2]) : number((*it)[1]);
        peer[bytes] = kind == "definitely lost" ? "lost"
                      : kind == "indirectly lost" ? "indirect"
                                                  : "reachable";
    }
    std::string report = scratch("peer.txt");
    run_result r = run_program(kr({"--leak-kinds", "--report", report}, "exit"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_file(report);
    for (const block_case &b : blocks) {
        // Checked first because looking up a missing key with [] would add an empty kind to the
        // map.
        ASSERT_TRUE(peer.count(b.bytes)) << b.what << "\n" << v.err;
        EXPECT_EQ(peer[b.bytes], b.kind) << b.what;
        // The same entry with memcheck's kind put in, so the report is held to the peer's answer
        // and not just to the table above.
        EXPECT_TRUE(kinds_line(text, {b.what, b.function, b.bytes, b.blocks, peer[b.bytes].c_str()}))
            << b.what << "\n" << text;
    }
}

// The index of live blocks through many blocks made and freed in a
// scrambled order: every live block of the site found, each once.
TEST(kestro_run_leak_kinds, many_blocks_made_and_freed_are_each_found_once) {
    std::string json = scratch("churn.json");
    run_result r = run_program({KESTRO_RUN, "--leak-kinds", "--json", "--report", json, "--",
                                LEAK_FIXTURE, "exit", "churn"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string j = read_file(json);
    // A dot does not match a newline here, so all the numbers come from one site's line. The zeros
    // are spelled out: a block told as indirect or unscanned makes the match fail.
    std::regex row("\"function\": \"churn\".*\"live_blocks\": ([0-9]+), \"live_bytes\": ([0-9]+).*"
                   "\"kinds\": \\{\"lost\": \\{\"bytes\": ([0-9]+), \"blocks\": ([0-9]+)\\}, "
                   "\"indirect\": \\{\"bytes\": 0, \"blocks\": 0\\}, \"reachable\": \\{\"bytes\": "
                   "([0-9]+), \"blocks\": ([0-9]+)\\}, \"unscanned\": \\{\"bytes\": 0, \"blocks\": 0\\}\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(j, m, row)) << j.substr(0, 4000);
    unsigned long live = std::stoul(m[1]), lost = std::stoul(m[4]), reachable = std::stoul(m[6]);
    EXPECT_EQ(lost, 50u);
    EXPECT_EQ(std::stoul(m[3]), 50u * 24);
    // A live block missed by the scan, or one counted twice, would upset this sum. The byte counts
    // are held to the same blocks at 24 bytes each, so 50 lost ones make 1200.
    EXPECT_EQ(lost + reachable, live);
    EXPECT_EQ(std::stoul(m[5]), reachable * 24);
    // Guards against a pass on a handful of blocks, which would say little about the index.
    EXPECT_GT(reachable, 1000u);
}

struct gate_case {
    const char *name;
    std::vector<std::string> options;
    const char *how;
    int status;
    std::vector<std::string> said, not_said;
};

TEST(kestro_run_leak_kinds, the_leak_check_counts_the_kinds_asked_for) {
    // A list of kinds may end in the bytes allowed: "lost,200" passes with exactly 200 lost. After
    // _exit or SIGKILL the kinds are unknown, so "lost,1000" is held against all seven sites, over
    // 2800 bytes, and fails where the 200 lost alone would have passed. SIGKILL gives 128 + 9 =
    // 137, the program's own status, not 100.
    const gate_case cases[] = {
        {"lost and indirect by default", {"--leak-kinds", "--fail-on-leak"}, "exit", 100,
         {"leak check failed: 2 sites hold 500 bytes in 2 blocks lost, indirect at exit",
          "          300           1  lose+0x", "          200           1  lose+0x"},
         {"holder+0x", "main+0x"}},
        {"kinds imply --leak-kinds", {"--fail-on-leak=lost"}, "exit", 100,
         {"leak check failed: 1 site holds 200 bytes in 1 block lost at exit"}, {"300"}},
        {"lost within the bytes allowed", {"--fail-on-leak=lost,200"}, "exit", 0,
         {"leak check passed: 1 site holds 200 bytes in 1 block lost at exit, 200 allowed"}, {}},
        {"reachable only", {"--fail-on-leak=reachable"}, "exit", 100,
         {"holder+0x", "main+0x"}, {"lose+0x"}},
        {"all kinds", {"--fail-on-leak=all,1M"}, "exit", 0, {"lost, indirect, reachable at exit"}, {}},
        {"bytes alone, as before", {"--fail-on-leak=1M"}, "exit", 0,
         {"leak check passed: 7 sites hold"}, {"lost"}},
        // No exit handlers ran: nothing was scanned, every live block counts.
        {"after _exit", {"--fail-on-leak=lost,1000"}, "_exit", 100,
         {"leak kinds unknown", "leak check failed: 7 sites hold"}, {"lost at exit"}},
        {"after SIGKILL", {"--fail-on-leak=lost,1000"}, "kill", 137,
         {"leak kinds unknown", "leak check failed: 7 sites hold"}, {}},
    };
    for (const gate_case &c : cases) {
        // With the report sent away, a name such as main+0x on standard error can only come from
        // the check, which the not_said strings depend on.
        std::vector<std::string> options = {"--report", "/dev/null"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        run_result r = run_program(kr(options, c.how));
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        for (const std::string &s : c.said) EXPECT_TRUE(has(r.err, s)) << c.name << ": " << s << "\n" << r.err;
        for (const std::string &s : c.not_said) EXPECT_FALSE(has(r.err, s)) << c.name << ": " << s << "\n" << r.err;
    }
}

// A recording carries the kinds: its replay says them as the run did.
TEST(kestro_run_leak_kinds, a_recording_s_replay_tells_the_kinds) {
    std::string rec = scratch("kinds.rec"), report = scratch("replayed.txt");
    // Whatever lies at that path goes first, so the replay cannot read an older recording in place
    // of this run's.
    unlink(rec.c_str());
    run_result r = run_program(kr({"--leak-kinds", "--record", rec}, "exit"));
    ASSERT_EQ(r.status, 0) << r.err;
    // No program is given: the kinds have to come from the recording alone, since there is no
    // memory left to scan.
    r = run_program({KESTRO_RUN, "--replay", rec, "--report", report});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_file(report);
    unlink(rec.c_str());
    for (const block_case &b : blocks) EXPECT_TRUE(kinds_line(text, b)) << b.what << "\n" << text;
}

TEST(kestro_run_leak_kinds, an_end_without_exit_handlers_leaves_the_kinds_unknown) {
    for (const char *how : {"_exit", "kill"}) {
        std::string report = scratch("unknown.txt"), json = scratch("unknown.json");
        // The status is not looked at, as only the report matters here; the gate cases above hold
        // the statuses of both endings.
        run_program(kr({"--leak-kinds", "--report", report}, how));
        std::string text = read_file(report);
        EXPECT_TRUE(has(text, "kestro: leak kinds unknown")) << how << "\n" << text;
        // These are the words a run that ended by exit would have for the lost block, so finding
        // them would mean a kind was claimed without a scan.
        EXPECT_FALSE(has(text, "lost 200")) << how;
        run_program(kr({"--leak-kinds", "--json", "--report", json}, how));
        std::string j = read_file(json);
        EXPECT_TRUE(has(j, "\"leak_kinds\": \"unknown\"")) << how << "\n" << j;
        EXPECT_FALSE(has(j, "\"kinds\": {")) << how;
    }
}

TEST(kestro_run_leak_kinds, a_bad_list_of_kinds_is_refused) {
    // An unknown word, an empty last kind, bytes ahead of the kinds and an empty kind in the
    // middle. Bytes may only follow the kinds, as in "lost,200".
    for (const char *v : {"--fail-on-leak=lots", "--fail-on-leak=lost,", "--fail-on-leak=1K,lost",
                          "--fail-on-leak=lost,,indirect"}) {
        run_result r = run_program({KESTRO_RUN, v, "--", LEAK_FIXTURE});
        // Status 2 is the refusal of bad options, apart from the 100 of a failed check, so a
        // mistyped list cannot pass for a leak.
        EXPECT_EQ(r.status, 2) << v << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "--fail-on-leak takes kinds")) << v << "\n" << r.err;
    }
}

}  // namespace
