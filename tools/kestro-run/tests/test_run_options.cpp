// kestro-run's command line read in-process: what each accepted one asks
// for, and the message of each refused one (with the usage after it or not).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "run/options.h"

namespace {

// argv as main gets it: kestro-run's name first, null at the end.
struct command_line {
    // Owns the characters that argv points to. A copy of this struct would have an argv still
    // pointing into the first one's words, so it is used where it is made.
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit command_line(std::vector<std::string> args) : words(std::move(args)) {
        // Inserted before any pointer is taken, since the insertion can move the strings and leave
        // earlier pointers dangling.
        words.insert(words.begin(), "kestro-run");
        // A string's characters end in a null, so &w[0] is a writable C string even for an empty
        // word, which then points at the null itself.
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
    }
    // The count leaves out the null at the end, as main's argc does: {"--json", "prog"} gives 3
    // words and 4 entries in argv.
    parsed_options parse() { return parse_run_options((int)words.size(), argv.data()); }
};

// Names the failing row in a trace. The quotes make empty words and blanks visible: {"--interval",
// " 1"} reads '--interval' ' 1'.
std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + ("'" + a + "'");
    return s;
}

// Copies the words left after the options into strings, so that they compare by content and not by
// pointer. A count of 0 gives an empty vector.
std::vector<std::string> rest(const run_options &o) {
    return std::vector<std::string>(o.args, o.args + o.arg_count);
}

// Suppression files for --suppress, removed when the test ends.
struct suppression_files {
    std::string dir;
    // Makes one file that parses, one with an error on its second line, and a directory, which can
    // be opened for reading but not read. The rows use a fourth name, "missing", that is not made
    // here.
    suppression_files() {
        char tmpl[] = "/tmp/kestro_run_options_XXXXXX";
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Holds two patterns: the comment and the empty line give none, the blanks around
        // fx_malloc are to be trimmed, and the last line has an object pattern with one caller
        // after "<".
        write("good", "# comment\n\n  fx_malloc  \nobject:libc.so*:fun:g < fun:caller\n");
        write("empty_caller", "ok\nmain <  < caller\n");
        EXPECT_EQ(mkdir((dir + "/a_directory").c_str(), 0755), 0);
    }
    ~suppression_files() {
        // rmdir removes only empty directories, so a file added in the constructor has to be added
        // to this list too, or the directory stays behind.
        for (const char *f : {"good", "empty_caller"}) unlink((dir + "/" + f).c_str());
        rmdir((dir + "/a_directory").c_str());
        rmdir(dir.c_str());
    }
    void write(const char *name, const char *text) {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    // Builds the path without looking at the disk, so it also serves for names that do not exist.
    std::string operator()(const char *name) const { return dir + "/" + name; }
};

// Each row is parsed on its own and checked in three steps: the mode, the words left over, then
// the fields the row cares about.
TEST(kestro_run_options, accepted_command_lines_give_what_they_ask_for) {
    suppression_files sup;
    // The kinds are bit positions, so a set of them is an OR of these masks. The rows' lambdas
    // that need them capture them by value.
    const unsigned lost = 1u << lk_lost, indirect = 1u << lk_indirect, reachable = 1u << lk_reachable;
    using check = std::function<void(const run_options &)>;
    // Limits are tried at their edges. 1024M is 2^30, the largest --sample. For --fail-on-leak
    // 17179869183G is the largest count of G that fits 64 bits, since one more G makes 2^34 times
    // 2^30, which is 2^64; the table of refusals has that one.
    struct {
        std::vector<std::string> args;
        run_mode mode;
        // Stays empty for the modes that take no such words. Options end at the first word that is
        // none, so in "--debug-tree dir f1 --json" the last word counts as an object and o.json
        // stays false.
        std::vector<std::string> rest;  // the program and its arguments, or --debug-tree's objects
        // May be null when the mode and the remaining words say all there is to check.
        check expect;
    } cases[] = {
        // What a plain run is given.
        {{"prog"}, run_mode::run, {"prog"}, [](const run_options &o) {
             // Options left out must give these defaults. Later rows rely on them, such as depth
             // still 4 when --depth stands after the program's name.
             EXPECT_EQ(o.depth, 4);
             EXPECT_FALSE(o.json || o.track || o.live || o.leak_kinds || o.gate.on || o.children);
             EXPECT_EQ(o.report, nullptr);
             EXPECT_EQ(o.record, nullptr);
             // 0 means that --debuginfod was not given; the bare option gives 30.
             EXPECT_EQ(o.sym_opt.server_seconds, 0u);
             EXPECT_EQ(o.interval, 1);
         }},
        // The first word that is no option is the program; what follows is its own.
        {{"--json", "prog", "--depth", "0", "--jsn"}, run_mode::run, {"prog", "--depth", "0", "--jsn"},
         [](const run_options &o) { EXPECT_TRUE(o.json); EXPECT_EQ(o.depth, 4); }},
        {{"--", "--json", "x"}, run_mode::run, {"--json", "x"}, [](const run_options &o) { EXPECT_FALSE(o.json); }},
        {{"-", "x"}, run_mode::run, {"-", "x"}, nullptr},
        {{"a.json", "--diff", "b.json"}, run_mode::run, {"a.json", "--diff", "b.json"}, nullptr},
        // Each value as the next word or after '='; the last one given stands.
        {{"--report", "r1", "--report=r2", "--collapsed=c", "--html", "h", "--pprof", "p", "--track", "prog"},
         run_mode::run, {"prog"}, [](const run_options &o) {
             // r2 comes from the "=" form and replaces r1 from the next-word form, so both forms
             // set the same field.
             EXPECT_STREQ(o.report, "r2");
             EXPECT_STREQ(o.collapsed, "c");
             EXPECT_STREQ(o.html, "h");
             EXPECT_STREQ(o.pprof, "p");
             EXPECT_TRUE(o.track);
         }},
        // A value may itself look like an option.
        {{"--report", "--json", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_STREQ(o.report, "--json"); EXPECT_FALSE(o.json); }},
        {{"--report=", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_STREQ(o.report, ""); }},
        {{"--children", "prog", "--children"}, run_mode::run, {"prog", "--children"},
         [](const run_options &o) { EXPECT_TRUE(o.children); }},
        {{"--depth", "1", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.depth, 1); }},
        {{"--depth=16", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.depth, 16); }},
        {{"--debuginfod", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.sym_opt.server_seconds, 30u); }},
        // --sample's mean follows "=" only: a word after the bare option is the program.
        {{"--sample", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.sample, 512u * 1024); }},
        {{"--sample", "1K", "prog"}, run_mode::run, {"1K", "prog"},
         [](const run_options &o) { EXPECT_EQ(o.sample, 512u * 1024); }},
        {{"prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.sample, 0u); }},
        {{"--sample=1", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.sample, 1u); }},
        {{"--sample=64K", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.sample, 65536u); }},
        {{"--sample=3m", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.sample, 3u << 20); }},
        {{"--sample=1024M", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) { EXPECT_EQ(o.sample, 1u << 30); }},
        {{"--sample=1073741824", "--json", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.sample, 1u << 30); EXPECT_TRUE(o.json); }},
        {{"--sample=4K", "--record", "r", "--depth", "2", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.sample, 4096u); EXPECT_STREQ(o.record, "r"); }},
        // Its seconds only after '=': the next word is the program.
        {{"--debuginfod", "60", "prog"}, run_mode::run, {"60", "prog"},
         [](const run_options &o) { EXPECT_EQ(o.sym_opt.server_seconds, 30u); }},
        {{"--debuginfod=1", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.sym_opt.server_seconds, 1u); }},
        {{"--debuginfod=3600", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.sym_opt.server_seconds, 3600u); }},
        // The leak check: bytes alone count every live block; kinds imply --leak-kinds.
        {{"--fail-on-leak", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) {
             EXPECT_TRUE(o.gate.on);
             EXPECT_EQ(o.gate.allowed, 0u);
             // No kind bits means that every live block counts, as opposed to a choice of kinds,
             // and so the bare option leaves leak_kinds off.
             EXPECT_EQ(o.gate.kinds, 0u);
             EXPECT_EQ(o.gate.status, leak_status_default);
             EXPECT_FALSE(o.leak_kinds);
         }},
        {{"--fail-on-leak=1K", "prog"}, run_mode::run, {"prog"}, [](const run_options &o) {
             // K is 1024 bytes. A number alone changes how much is allowed and leaves the kinds at
             // 0.
             EXPECT_EQ(o.gate.allowed, 1024u);
             EXPECT_EQ(o.gate.kinds, 0u);
             EXPECT_FALSE(o.leak_kinds);
         }},
        {{"--fail-on-leak=lost", "prog"}, run_mode::run, {"prog"}, [=](const run_options &o) {
             // Naming a kind turns leak_kinds on by itself, because blocks must be sorted into
             // kinds before they can be counted by kind.
             EXPECT_EQ(o.gate.kinds, lost);
             EXPECT_EQ(o.gate.allowed, 0u);
             EXPECT_TRUE(o.leak_kinds);
         }},
        {{"--fail-on-leak=indirect,reachable,3M", "prog"}, run_mode::run, {"prog"}, [=](const run_options &o) {
             // Kinds and bytes share one comma-separated list with the bytes last: two kinds give
             // two bits, and 3M gives 3 << 20, which is 3145728.
             EXPECT_EQ(o.gate.kinds, indirect | reachable);
             EXPECT_EQ(o.gate.allowed, 3u << 20);
         }},
        {{"--fail-on-leak=all,0", "prog"}, run_mode::run, {"prog"},
         [=](const run_options &o) { EXPECT_EQ(o.gate.kinds, lost | indirect | reachable); }},
        // Past 32 bits: 4G and more are bytes, not wrapped to a small number.
        {{"--fail-on-leak=4G", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.allowed, 4ull << 30); }},
        {{"--fail-on-leak=4294967297", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.allowed, 4294967297ull); }},
        {{"--fail-on-leak=17179869183G", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.allowed, 17179869183ull << 30); }},
        {{"--fail-on-leak=18446744073709551615", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.allowed, UINT64_MAX); }},
        // --leak-kinds with the check, before or after it: lost and indirect.
        {{"--leak-kinds", "--fail-on-leak", "prog"}, run_mode::run, {"prog"},
         [=](const run_options &o) { EXPECT_EQ(o.gate.kinds, lost | indirect); }},
        {{"--fail-on-leak=2K", "--leak-kinds", "prog"}, run_mode::run, {"prog"}, [=](const run_options &o) {
             // The option order must not matter: --leak-kinds comes after the check here and
             // before it in the row above, and both end with the same two kinds.
             EXPECT_EQ(o.gate.kinds, lost | indirect);
             EXPECT_EQ(o.gate.allowed, 2048u);
         }},
        {{"--leak-kinds", "--fail-on-leak=reachable", "prog"}, run_mode::run, {"prog"},
         [=](const run_options &o) { EXPECT_EQ(o.gate.kinds, reachable); }},
        {{"--leak-kinds", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_TRUE(o.leak_kinds); EXPECT_FALSE(o.gate.on); EXPECT_EQ(o.gate.kinds, 0u); }},
        {{"--fail-on-leak", "--error-exitcode=1", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.status, 1); }},
        {{"--fail-on-leak", "--error-exitcode", "255", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.status, 255); }},
        // Suppression files, read as they are named; blank lines and comments skipped.
        {{"--fail-on-leak", "--suppress", sup("good"), "--suppress=" + sup("good"), "prog"}, run_mode::run,
         {"prog"}, [](const run_options &o) {
             // Each reading of the file gives two patterns and the file is named twice. Duplicates
             // are kept, so entries 0 and 1 come from the first reading and 2 and 3 from the
             // second.
             ASSERT_EQ(o.gate.patterns.size(), 4u);
             EXPECT_FALSE(o.gate.patterns[0].object);
             EXPECT_EQ(o.gate.patterns[0].glob, "fx_malloc");
             EXPECT_TRUE(o.gate.patterns[1].object);
             // Only the leading "object:" is taken as a prefix. The ":fun:" further on is part of
             // the glob and stays.
             EXPECT_EQ(o.gate.patterns[1].glob, "libc.so*:fun:g");
             ASSERT_EQ(o.gate.patterns[1].callers.size(), 1u);
             // The caller was written "fun:caller"; its prefix is dropped, and a pattern with no
             // prefix, like fx_malloc, is a function's too.
             EXPECT_EQ(o.gate.patterns[1].callers[0].glob, "caller");
             // The second reading starts over at the file's first pattern, which shows that the
             // readings follow each other in the order given.
             EXPECT_EQ(o.gate.patterns[2].glob, "fx_malloc");
         }},
        // --gen-suppressions leaves out what --suppress excuses, without the check too.
        {{"--gen-suppressions", "g", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_STREQ(o.gen_suppressions, "g"); EXPECT_FALSE(o.gate.on); }},
        {{"--suppress", sup("good"), "--gen-suppressions=g", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.gate.patterns.size(), 2u); EXPECT_FALSE(o.gate.on); }},
        {{"--live", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_TRUE(o.live); EXPECT_EQ(o.interval, 1); }},
        {{"--interval", "0.25", "--live", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.interval, 0.25); }},
        {{"--live", "--interval=.5", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.interval, 0.5); }},
        {{"--live", "--interval", "86400", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.interval, 86400); }},
        {{"--live", "--interval", "2.", "prog"}, run_mode::run, {"prog"},
         [](const run_options &o) { EXPECT_EQ(o.interval, 2); }},
        {{"--record", "rec", "--json", "prog", "a"}, run_mode::run, {"prog", "a"},
         [](const run_options &o) { EXPECT_STREQ(o.record, "rec"); EXPECT_TRUE(o.json); }},
        // The commands that run no program.
        {{"--replay", "rec", "--sysroot", "/s", "--debug-dir", "/d1", "--debug-dir=/d2", "--json",
          "--report", "r", "--html", "h", "--collapsed", "c", "--pprof", "p", "--debuginfod=5"},
         run_mode::replay, {}, [](const run_options &o) {
             EXPECT_STREQ(o.replay, "rec");
             EXPECT_EQ(o.dirs.sysroot, "/s");
             // This option adds up where others let the last one stand: both directories are kept,
             // in the order given, whether the value came as the next word or after "=".
             EXPECT_EQ(o.dirs.debug_dirs, (std::vector<std::string>{"/d1", "/d2"}));
             EXPECT_TRUE(o.json);
             EXPECT_STREQ(o.pprof, "p");
             EXPECT_EQ(o.sym_opt.server_seconds, 5u);
         }},
        {{"--name-frames", "--debug-dir", "/d"}, run_mode::name_frames, {},
         [](const run_options &o) { EXPECT_EQ(o.dirs.debug_dirs, (std::vector<std::string>{"/d"})); }},
        {{"--diff", "a.json", "b.json"}, run_mode::diff, {},
         [](const run_options &o) { EXPECT_STREQ(o.diff[0], "a.json"); EXPECT_STREQ(o.diff[1], "b.json"); }},
        // --diff's reports stand anywhere among its options, and after "--".
        {{"--diff", "a", "--json", "b", "--report", "r"}, run_mode::diff, {}, [](const run_options &o) {
             // The two reports are picked out from among the options, so --json between them does
             // not end the reading as it would after a program's name.
             EXPECT_STREQ(o.diff[0], "a");
             EXPECT_STREQ(o.diff[1], "b");
             EXPECT_TRUE(o.json);
             EXPECT_STREQ(o.report, "r");
         }},
        {{"--diff", "a", "--", "-b"}, run_mode::diff, {},
         [](const run_options &o) { EXPECT_STREQ(o.diff[0], "a"); EXPECT_STREQ(o.diff[1], "-b"); }},
        {{"--diff", "--", "-a", "-b"}, run_mode::diff, {},
         [](const run_options &o) { EXPECT_STREQ(o.diff[0], "-a"); EXPECT_STREQ(o.diff[1], "-b"); }},
        {{"--debug-tree", "dir", "f1", "--json"}, run_mode::debug_tree, {"f1", "--json"},
         [](const run_options &o) { EXPECT_STREQ(o.debug_tree, "dir"); EXPECT_FALSE(o.json); }},
        {{"--debug-tree=dir", "--", "-f"}, run_mode::debug_tree, {"-f"}, nullptr},
        // --help and --version end the reading, whatever follows.
        {{"--help", "--jsn"}, run_mode::help, {}, nullptr},
        {{"--json", "-h"}, run_mode::help, {}, nullptr},
        {{"--version", "--depth", "0"}, run_mode::version, {}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Kept in a variable until the row's checks are done, because the options hold char
        // pointers that may lead into its words.
        command_line cl(c.args);
        parsed_options p = cl.parse();
        // ASSERT, since the fields of a refused command line have nothing to check. It ends the
        // whole test at the first such row, with the refusal's message printed.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.opt.mode, c.mode);
        // These two end the reading at once, so the remaining words are not looked at and nothing
        // is promised about args.
        if (c.mode != run_mode::help && c.mode != run_mode::version) {
            EXPECT_EQ(rest(p.opt), c.rest);
            // Holds for a count of 0 as well: with no words left, args must still point at a null
            // and not be null itself.
            EXPECT_EQ(p.opt.args[p.opt.arg_count], nullptr);  // execv's argument list as it is
        }
        // An empty std::function tests false, and calling it would throw, so rows with nullptr
        // stop here.
        if (c.expect) c.expect(p.opt);
    }
}

// Compares the whole message and not a part of it, so a change of wording in the parser has to be
// made here too.
TEST(kestro_run_options, refused_command_lines_say_why_with_the_usage_or_not) {
    suppression_files sup;
    // The refused value is added after "not " exactly as it was typed. An empty value adds
    // nothing, so the message then ends in that blank.
    const std::string fail_on_leak_takes =
        "--fail-on-leak takes kinds (lost, indirect, reachable, all) and bytes (a number, K, M or G "
        "after it), separated by commas, not ";
    // Decimals with digits on one side of the point are fine, as ".5" and "2." in the accepted
    // rows show. A lone ".", an exponent, a sign or a leading blank is refused with this text.
    const std::string interval_takes =
        "--interval takes seconds above 0, at most 86400, as a decimal such as 0.5, not ";
    // Several numbers are chosen to look valid if cut to 32 bits: 4294967326 is 2^32 + 30 and
    // would pass as 30 seconds, and 4194304M is 2^42 bytes and would become 0. The message must
    // repeat them in full, which shows that they were not cut.
    struct {
        // With more than one thing wrong the order matters: "--depth 0" before a missing
        // suppression file reports the depth, and the other way round the file, since the file is
        // read as soon as it is named.
        std::vector<std::string> args;
        // Empty when no program was given at all: there the usage alone is the answer. Names from
        // outside are expected escaped, so a newline in a file name appears as the four characters
        // \x0a and the message stays on one line.
        std::string error;
        // True when the command line itself is wrong. False for suppression files that cannot be
        // read or parsed, where the words were right and the usage would not help.
        bool usage;
    } cases[] = {
        {{}, "", true},
        {{"--json"}, "", true},
        {{"--"}, "", true},
        {{"--jsn", "prog"}, "unknown option --jsn", true},
        {{"-x", "prog"}, "unknown option -x", true},
        {{"--report=r", "--reports", "prog"}, "unknown option --reports", true},
        {{"--depth", "0", "prog"}, "--depth takes 1 to 16, not 0", true},
        {{"--depth=17", "prog"}, "--depth takes 1 to 16, not 17", true},
        {{"--depth", "4x", "prog"}, "--depth takes 1 to 16, not 4x", true},
        {{"--depth", "-1", "prog"}, "--depth takes 1 to 16, not -1", true},
        {{"--depth=", "prog"}, "--depth takes 1 to 16, not ", true},
        // 2^32 + 1 and + 16: a 32-bit truncation would read 1 and 16.
        {{"--depth", "4294967297", "prog"}, "--depth takes 1 to 16, not 4294967297", true},
        {{"--depth", "4294967312", "prog"}, "--depth takes 1 to 16, not 4294967312", true},
        {{"--depth", "99999999999999999999", "prog"}, "--depth takes 1 to 16, not 99999999999999999999", true},
        {{"--debuginfod=0", "prog"}, "--debuginfod takes 1 to 3600 seconds, not 0", true},
        // 1 GiB + 1 and above; 2^32 and 2^64 + 1: a truncation would read 0 and 1.
        {{"--sample=0", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 0", true},
        {{"--sample=0K", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 0K", true},
        {{"--sample=1073741825", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 1073741825", true},
        {{"--sample=1025M", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 1025M", true},
        {{"--sample=1048577K", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 1048577K", true},
        {{"--sample=4294967296", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 4294967296", true},
        {{"--sample=18446744073709551617", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 18446744073709551617", true},
        {{"--sample=4194304M", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 4194304M", true},
        {{"--sample=", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not ", true},
        {{"--sample=K", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not K", true},
        {{"--sample=1G", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 1G", true},
        {{"--sample=1KB", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 1KB", true},
        {{"--sample=-1", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not -1", true},
        {{"--sample=1.5K", "prog"}, "--sample takes a mean of 1 byte to 1024M (a number, K or M after it), not 1.5K", true},
        {{"--sample", "--fail-on-leak", "prog"}, "--sample gives estimates, which --fail-on-leak, --leak-kinds, --gen-suppressions and --track do not take", true},
        {{"--fail-on-leak=lost", "--sample=1M", "prog"}, "--sample gives estimates, which --fail-on-leak, --leak-kinds, --gen-suppressions and --track do not take", true},
        {{"--sample", "--leak-kinds", "prog"}, "--sample gives estimates, which --fail-on-leak, --leak-kinds, --gen-suppressions and --track do not take", true},
        {{"--sample", "--track", "prog"}, "--sample gives estimates, which --fail-on-leak, --leak-kinds, --gen-suppressions and --track do not take", true},
        {{"--sample", "--gen-suppressions", "g", "prog"}, "--sample gives estimates, which --fail-on-leak, --leak-kinds, --gen-suppressions and --track do not take", true},
        {{"--replay", "r", "--sample"}, "--replay runs no program: it takes --sysroot, --debug-dir and report options", true},
        {{"--name-frames", "--sample"}, "--name-frames runs no program to sample", true},
        {{"--debuginfod=3601", "prog"}, "--debuginfod takes 1 to 3600 seconds, not 3601", true},
        {{"--debuginfod=", "prog"}, "--debuginfod takes 1 to 3600 seconds, not ", true},
        {{"--debuginfod=30s", "prog"}, "--debuginfod takes 1 to 3600 seconds, not 30s", true},
        {{"--debuginfod=4294967326", "prog"}, "--debuginfod takes 1 to 3600 seconds, not 4294967326", true},
        {{"--pprof", "-", "prog"}, "--pprof needs a file", true},
        {{"--pprof=", "prog"}, "--pprof needs a file", true},
        {{"--record", "", "prog"}, "--record needs a file", true},
        {{"--record=-", "prog"}, "--record needs a file", true},
        {{"--gen-suppressions", "-", "prog"}, "--gen-suppressions needs a file", true},
        {{"--fail-on-leak=lots", "prog"}, fail_on_leak_takes + "lots", true},
        {{"--fail-on-leak=", "prog"}, fail_on_leak_takes, true},
        {{"--fail-on-leak=lost,", "prog"}, fail_on_leak_takes + "lost,", true},
        {{"--fail-on-leak=1K,lost", "prog"}, fail_on_leak_takes + "1K,lost", true},
        {{"--fail-on-leak=lost,,indirect", "prog"}, fail_on_leak_takes + "lost,,indirect", true},
        {{"--fail-on-leak=-1", "prog"}, fail_on_leak_takes + "-1", true},
        {{"--fail-on-leak=12X", "prog"}, fail_on_leak_takes + "12X", true},
        {{"--fail-on-leak=1k", "prog"}, fail_on_leak_takes + "1k", true},
        {{"--fail-on-leak=Lost", "prog"}, fail_on_leak_takes + "Lost", true},
        {{"--fail-on-leak=18446744073709551616", "prog"}, fail_on_leak_takes + "18446744073709551616", true},
        {{"--fail-on-leak=17179869184G", "prog"}, fail_on_leak_takes + "17179869184G", true},
        {{"--fail-on-leak", "--error-exitcode=0", "prog"}, "--error-exitcode takes 1 to 255, not 0", true},
        {{"--fail-on-leak", "--error-exitcode=256", "prog"}, "--error-exitcode takes 1 to 255, not 256", true},
        {{"--fail-on-leak", "--error-exitcode=", "prog"}, "--error-exitcode takes 1 to 255, not ", true},
        {{"--fail-on-leak", "--error-exitcode=4294967297", "prog"},
         "--error-exitcode takes 1 to 255, not 4294967297", true},
        {{"--error-exitcode=7", "prog"}, "--suppress and --error-exitcode need --fail-on-leak", true},
        {{"--suppress", sup("good"), "prog"}, "--suppress and --error-exitcode need --fail-on-leak", true},
        {{"--gen-suppressions", "g", "--error-exitcode=7", "prog"},
         "--suppress and --error-exitcode need --fail-on-leak", true},
        // A suppression file that cannot be read, said without the usage.
        {{"--fail-on-leak", "--suppress", sup("missing"), "prog"},
         "cannot read the suppressions " + sup("missing") + ": No such file or directory", false},
        {{"--fail-on-leak", "--suppress", sup("a_directory"), "prog"},
         "cannot read the suppressions " + sup("a_directory") + ": Is a directory", false},
        {{"--fail-on-leak", "--suppress", sup("empty_caller"), "prog"}, sup("empty_caller") + ":2: an empty pattern",
         false},
        // Its name printed escaped, as every name from outside is.
        {{"--fail-on-leak", "--suppress", sup("new\nline\x1b[2J"), "prog"},
         "cannot read the suppressions " + sup("new\\x0aline\\x1b[2J") + ": No such file or directory", false},
        // The first refusal in the order given.
        {{"--depth", "0", "--suppress", sup("missing")}, "--depth takes 1 to 16, not 0", true},
        {{"--suppress", sup("missing"), "--depth", "0"},
         "cannot read the suppressions " + sup("missing") + ": No such file or directory", false},
        {{"--interval", "1", "prog"}, "--interval needs --live", true},
        {{"--live", "--interval", "0", "prog"}, interval_takes + "0", true},
        {{"--live", "--interval", "0.0", "prog"}, interval_takes + "0.0", true},
        {{"--live", "--interval", "86400.5", "prog"}, interval_takes + "86400.5", true},
        {{"--live", "--interval", ".", "prog"}, interval_takes + ".", true},
        {{"--live", "--interval", "1e3", "prog"}, interval_takes + "1e3", true},
        {{"--live", "--interval", "-1", "prog"}, interval_takes + "-1", true},
        {{"--live", "--interval", " 1", "prog"}, interval_takes + " 1", true},
        {{"--live", "--interval=", "prog"}, interval_takes, true},
        {{"--live", "--diff", "a", "b"}, "--live needs a program to run", true},
        {{"--live", "--name-frames"}, "--live needs a program to run", true},
        {{"--children", "--diff", "a", "b"}, "--children needs a program to run", true},
        {{"--children", "--name-frames"}, "--children needs a program to run", true},
        {{"--children", "--replay", "r"}, "--children needs a program to run", true},
        {{"--sysroot", "/s", "prog"}, "--sysroot and --debug-dir need --name-frames or --replay", true},
        {{"--debug-dir=/d", "prog"}, "--sysroot and --debug-dir need --name-frames or --replay", true},
        {{"--diff"}, "--diff takes two reports, BEFORE.json and AFTER.json", true},
        {{"--diff", "a"}, "--diff takes two reports, BEFORE.json and AFTER.json", true},
        {{"--diff", "a", "b", "c"}, "--diff compares two reports and runs no program, not c", true},
        {{"--diff", "a", "b", "--collapsed", "c"},
         "--diff writes no collapsed stacks and no profile: --collapsed and --pprof are for a run", true},
        {{"--pprof", "p", "--diff", "a", "b"},
         "--diff writes no collapsed stacks and no profile: --collapsed and --pprof are for a run", true},
        {{"--diff", "a", "b", "--track"},
         "--diff takes --report, --json and --html, not --record, --replay, --name-frames, --track, "
         "--leak-kinds or the leak check's options", true},
        {{"--diff", "a", "b", "--fail-on-leak"},
         "--diff takes --report, --json and --html, not --record, --replay, --name-frames, --track, "
         "--leak-kinds or the leak check's options", true},
        {{"--diff", "a", "b", "--record", "r"},
         "--diff takes --report, --json and --html, not --record, --replay, --name-frames, --track, "
         "--leak-kinds or the leak check's options", true},
        {{"--replay", "rec", "prog"}, "--replay runs no program: it takes --sysroot, --debug-dir and report options",
         true},
        {{"--replay", "rec", "--track"},
         "--replay runs no program: it takes --sysroot, --debug-dir and report options", true},
        {{"--replay", "rec", "--record", "r2"},
         "--replay runs no program: it takes --sysroot, --debug-dir and report options", true},
        {{"--replay", "rec", "--fail-on-leak=1K"},
         "--replay runs no program: it takes --sysroot, --debug-dir and report options", true},
        {{"--name-frames", "prog"}, "--name-frames runs no program", true},
        {{"--name-frames", "--pprof", "p"}, "--name-frames writes no profile", true},
        {{"--debug-tree="}, "--debug-tree needs a directory", true},
        {{"--debug-tree", "dir"}, "--debug-tree needs the objects whose debug parts it keeps", true},
        {{"--debug-tree", "dir", "--json", "f"}, "--debug-tree takes a directory and the objects, and no other option",
         true},
        {{"--sysroot", "/", "--debug-tree", "dir", "f"},
         "--debug-tree takes a directory and the objects, and no other option", true},
        {{"--debug-tree", "dir", "--diff", "a", "b"},
         "--debug-tree takes a directory and the objects, and no other option", true},
        {{"--jsn", "--version"}, "unknown option --jsn", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        command_line cl(c.args);
        parsed_options p = cl.parse();
        // EXPECT throughout, unlike the test above: a row that is wrongly accepted is reported and
        // the remaining rows are still tried, as error and usage can be compared either way.
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.usage, c.usage);
    }
}

// Every option with a value, given last without it.
TEST(kestro_run_options, a_value_missing_at_the_end_is_named) {
    // An option with a required value belongs in this list. --sample, --debuginfod and
    // --fail-on-leak do not, because they are valid without one.
    for (const char *opt : {"--report", "--collapsed", "--html", "--pprof", "--depth", "--record", "--replay",
                            "--debug-tree", "--sysroot", "--debug-dir", "--error-exitcode", "--suppress",
                            "--gen-suppressions", "--interval"}) {
        SCOPED_TRACE(opt);
        // Tried alone and after other options, so that the lack is seen at the end of the words
        // wherever that is. --live is there because --interval needs it, and the missing value
        // must still be what is reported.
        for (std::vector<std::string> args :
             {std::vector<std::string>{opt}, std::vector<std::string>{"--json", "--live", opt}}) {
            command_line cl(args);
            parsed_options p = cl.parse();
            EXPECT_FALSE(p.ok);
            // The option is named as typed, and this comes before any complaint that no program
            // was given, which is also true of these command lines.
            EXPECT_EQ(p.error, std::string("missing value for ") + opt);
            EXPECT_TRUE(p.usage);
        }
    }
}

}  // namespace
