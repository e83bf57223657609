// Source files named as the build made them: a program built in its
// tree's build/ under the tree's prefix map (-ffile-prefix-map=TREE/=) has
// its files named from the tree's root, in a run and in a replay whose
// debug directory --debug-tree made, the board's copy stripped by the
// command it printed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "preload_run.h"

namespace {

// The file:line the report gives the frame of function, "" if none.
std::string where_of(const std::string &json, const std::string &function) {
    std::string key = "\"function\": \"" + function + "\", \"file\": ";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (json.compare(at, 1, "\"") != 0) return "(no file)";
    size_t end = json.find('"', at + 1);
    std::string file = json.substr(at + 1, end - at - 1);
    size_t line = json.find("\"line\": ", end);
    return file + ":" + std::to_string(atoi(json.c_str() + line + 8));
}

struct named_case {
    const char *function, *where;
};
// The root's file, not build/pumpd.c; the subdirectory's, not build/lib/....
const named_case expected[] = {
    {"pd_keep", "pumpd.c:7"},
    {"main", "pumpd.c:10"},
    {"pd_part", "lib/part.c:3"},
};

TEST(kestro_run_source_names, files_under_a_prefix_map_are_named_from_the_source_root) {
    std::string report = temp_path("names.json");
    run_result ran = run_program({KESTRO_RUN, "--json", "--report", report, "--", SOURCE_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string json = read_file(report);
    for (const named_case &c : expected) EXPECT_EQ(where_of(json, c.function), c.where) << c.function << json;
    unlink(report.c_str());
}

std::string shq(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool has_debug_info(const std::string &path) {
    std::string sections = read_file(path);
    return sections.find(".debug_info") != std::string::npos;
}

TEST(kestro_run_source_names, a_replay_names_them_from_the_debug_tree_of_the_stripped_copy) {
    // The debug tree is made with the workstation's binutils, which a board has not.
    if (access(OBJCOPY, X_OK) != 0) GTEST_SKIP() << OBJCOPY " is not here (the workstation makes the tree)";
    char t[] = "/tmp/kestro-debug-tree.XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    const std::string tmp = t, rec = tmp + "/pumpd.rec", sysroot = tmp + "/board", debug = tmp + "/debug";
    const std::string copy = sysroot + SOURCE_FIXTURE;
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", SOURCE_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_EQ(system(("mkdir -p " + shq(copy.substr(0, copy.rfind('/'))) + " && cp " + shq(SOURCE_FIXTURE) + " " +
                      shq(copy)).c_str()),
              0);

    run_result tree = run_program({KESTRO_RUN, "--debug-tree", debug, copy}, {}, false, 120);
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.err.find(debug + "/.build-id/"), std::string::npos) << tree.err;
    // Its standard output is the strip command alone, for a shell.
    ASSERT_NE(tree.out.find(" --strip-debug "), std::string::npos) << tree.out;
    ASSERT_TRUE(has_debug_info(copy));
    ASSERT_EQ(system(tree.out.c_str()), 0) << tree.out;
    EXPECT_FALSE(has_debug_info(copy)) << "the command did not strip " << copy;

    struct {
        const char *what;
        std::vector<std::string> dirs;
        bool named;
    } cases[] = {
        {"the tree as --debug-dir", {"--debug-dir", debug}, true},
        {"no debug directory: the stripped copy names no file", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {KESTRO_RUN, "--replay", rec, "--sysroot", sysroot, "--json",
                                         "--report", tmp + "/replay.json"};
        argv.insert(argv.end(), c.dirs.begin(), c.dirs.end());
        run_result replayed = run_program(argv, {}, false, 120);
        ASSERT_EQ(replayed.status, 0) << replayed.err;
        std::string json = read_file(tmp + "/replay.json");
        for (const named_case &n : expected)
            if (c.named) EXPECT_EQ(where_of(json, n.function), n.where) << n.function << json;
            else EXPECT_EQ(json.find(n.where), std::string::npos) << n.where << json;
    }
    // The tree made again from the stripped copy keeps the debug file it
    // has, and gives no command: the copy has nothing left to strip.
    size_t in = tree.err.find(" debug part in ");
    ASSERT_NE(in, std::string::npos);
    const std::string kept = tree.err.substr(in + 15, tree.err.find('\n', in) - in - 15);
    run_result again = run_program({KESTRO_RUN, "--debug-tree", debug, copy}, {}, false, 120);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(has_debug_info(kept)) << kept << " was replaced by the stripped copy's symbol table";
    // Not an ELF file, and a tree where a file stands in the way: status 1, no command.
    ASSERT_TRUE(write_file(tmp + "/plain", "not ELF"));
    ASSERT_TRUE(write_file(tmp + "/blocked", ""));
    struct {
        const char *what;
        std::string dir, file;
        std::vector<std::string> env;
    } refused[] = {
        {"not an ELF file", debug, tmp + "/plain", {}},
        {"a file where the tree's directory goes", tmp + "/blocked", SOURCE_FIXTURE, {}},
        {"a missing object", debug, tmp + "/missing", {}},
        {"an objcopy that fails", tmp + "/failed", SOURCE_FIXTURE, {"KESTRO_OBJCOPY=false"}},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        run_result no = run_program({KESTRO_RUN, "--debug-tree", r.dir, r.file}, r.env, false, 120);
        EXPECT_EQ(no.status, 1) << no.err;
        EXPECT_EQ(no.out, "");
        EXPECT_NE(no.err.find("kestro-run: --debug-tree: " + r.file + ": "), std::string::npos) << no.err;
    }
    // The failed objcopy's tree holds no file, whole or partial.
    EXPECT_NE(system(("find " + shq(tmp + "/failed") + " -type f | grep -q .").c_str()), 0);
    ASSERT_EQ(system(("rm -rf " + shq(tmp)).c_str()), 0);
}

}  // namespace
