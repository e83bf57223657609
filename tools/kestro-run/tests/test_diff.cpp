// kestro-run --diff: two builds of one fixture whose addresses all differ,
// identical runs, refused input, and two kestro-stats readings.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "output.h"
#include "preload_run.h"

namespace {

// Owns the names of a test's temporary files and unlinks them when it goes out of scope, so a test
// that returns early at a failed ASSERT still leaves none of them behind.
struct files_cleanup {
    std::vector<std::string> paths;
    ~files_cleanup() {
        // The result of unlink is ignored: a path that was recorded but not written, or already
        // removed by the test itself, is no error here.
        for (const std::string &p : paths) unlink(p.c_str());
    }
    // Call this before writing the file, so that the path is already recorded if a later step
    // fails. The returned string is a copy and stays valid as paths grows.
    std::string add(const std::string &name) {
        paths.push_back(temp_path(name));
        return paths.back();
    }
};

// The fixture's report, as --json writes it.
std::string report_of(const char *fixture, const std::string &path) {
    run_result r = run_program({KESTRO_RUN, "--json", "--report", path, "--", fixture});
    // A non-fatal check, since gtest's ASSERT macros need a function that returns void. After a
    // failed run the caller still gets whatever read_file gives for the path.
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(path);
}

// Runs the comparison with the options after both files and leaves the exit status unchecked, so
// the same helper serves the runs that must succeed and those that must be refused.
run_result diff(const std::string &before, const std::string &after,
                const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv = {KESTRO_RUN, "--diff", before, after};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_program(argv);
}

// Parses text into d: its root, none when it is not JSON.
json_value parsed(json_document &d, const std::string &text) {
    std::string why;
    // On text that does not parse, the failure is recorded with the text and the root is still
    // returned, so the caller goes on. Tests that pass one document several times finish reading
    // the earlier root before they parse again.
    EXPECT_TRUE(d.parse(text, &why)) << why << "\n" << text;
    return d.root();
}

int64_t num(json_value v, const char *key) {
    // INT64_MIN is none of the figures expected in this file, so if the conversion fails and
    // leaves n alone, the caller's own comparison fails too.
    int64_t n = INT64_MIN;
    EXPECT_TRUE(v.get(key).to_int(&n)) << key;
    return n;
}

// A member that is not a string reads as "(none)", so a comparison with an expected name fails
// with a readable value in its message.
std::string text(json_value v, const char *key) {
    json_value m = v.get(key);
    return m.kind() == json_value::string ? std::string(m.text()) : "(none)";
}

// The function of each site's first frame.
std::vector<std::string> first_frames(json_value report) {
    std::vector<std::string> v;
    for (json_value s : report.get("sites")) v.push_back(text(s.get("frames").at(0), "function"));
    return v;
}

// One row expected of the diff. The figures are signed changes, second run less first, except
// before_bytes, which is what the site held in the first run: bytes 1500 with before_bytes 1000
// means 2500 in the second.
struct expected_site {
    const char *function, *status;
    int64_t bytes, blocks, allocs;
    int64_t before_bytes;  // -1: no such site before
};

// Compares the sites by position, so the order of the rows is part of what is checked. It returns
// void because it uses ASSERT, and a failed ASSERT leaves this helper only; the calling test runs
// on.
void expect_sites(json_value d, const std::vector<expected_site> &want) {
    json_value sites = d.get("sites");
    // The count is fatal because the loop below indexes the sites by the expected list's length.
    ASSERT_EQ(sites.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].function);
        json_value s = sites.at(i);
        EXPECT_EQ(text(s.get("frames").at(0), "function"), want[i].function);
        EXPECT_EQ(text(s, "status"), want[i].status);
        EXPECT_EQ(num(s, "live_bytes"), want[i].bytes);
        EXPECT_EQ(num(s, "live_blocks"), want[i].blocks);
        EXPECT_EQ(num(s, "allocs"), want[i].allocs);
        if (want[i].before_bytes < 0) EXPECT_EQ(s.get("before").kind(), json_value::null);
        else EXPECT_EQ(num(s.get("before"), "live_bytes"), want[i].before_bytes);
    }
}

// A function's address in an executable, from its symbol table.
std::string symbol_value(const char *elf, const char *function) {
    run_result r = run_program({"/bin/sh", "-c", std::string("nm ") + elf});
    for (size_t at = 0; at < r.out.size();) {
        // A last line without a newline gives npos: substr then takes the rest of the output, and
        // at moves to the end, which stops the loop.
        size_t nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        // The space in front of the name makes this match a whole symbol: " main" matches
        // "0000000000001139 T main" but not a symbol that merely ends in main. The text before the
        // first space, 0000000000001139, is the value. An undefined symbol's line starts with
        // blanks and so gives an empty string, which the caller refuses.
        if (line.size() > strlen(function) && line.ends_with(std::string(" ") + function))
            return line.substr(0, line.find(' '));
    }
    return "";
}

TEST(KestroRunDiff, TwoBuildsShowTheSitesThatChangedExactly) {
    // That every address moved is checked where binutils are (not on a board,
    // which runs the same two builds).
    const bool have_nm = run_program({"/bin/sh", "-c", "command -v nm"}).status == 0;
    // Were a function at the same address in both builds, a diff that matched sites by address
    // could pass the rest of this test, so each one has to have moved.
    for (const char *f : {"main", "df_keep", "df_grow", "df_churn"}) {
        if (!have_nm) break;
        std::string b = symbol_value(DIFF_BEFORE, f), a = symbol_value(DIFF_AFTER, f);
        ASSERT_FALSE(b.empty()) << f;
        EXPECT_NE(b, a) << f << " did not move";
    }
    files_cleanup tmp;
    std::string b = tmp.add("before.json"), a = tmp.add("after.json");
    // The returned text is dropped, as --diff reads the report from the file.
    report_of(DIFF_BEFORE, b);
    report_of(DIFF_AFTER, a);

    run_result r = diff(b, a, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json_document doc;
    json_value d = parsed(doc, r.out);
    // The whole list of rows: df_grow went from 1000 to 2500 live bytes in 3 more blocks with no
    // more allocation calls, and df_leak is not in the first run. Sites whose figures stayed the
    // same, such as those of df_keep and df_churn, must have no row.
    expect_sites(d, {{"df_leak", "new", 4096, 1, 1, -1}, {"df_grow", "changed", 1500, 3, 0, 1000}});
    // The totals are the sums of the two rows, 4096 + 1500 bytes and 1 + 3 blocks, since no other
    // site changed.
    EXPECT_EQ(num(d.get("live"), "bytes"), 4096 + 1500);
    EXPECT_EQ(num(d.get("live"), "blocks"), 4);

    // The other way round: shrinkage, the vanished site first, a change of
    // all it held.
    r = diff(a, b, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each change is the negative of the one above, and the first run's figures are now those of
    // the larger build: df_grow held 1000 + 1500 = 2500 bytes, and df_leak all of its 4096.
    expect_sites(parsed(doc, r.out), {{"df_leak", "gone", -4096, -1, -1, 4096},
                                      {"df_grow", "changed", -1500, -3, 0, 2500}});

    // The table, to standard output by default, to --report's file else.
    r = diff(b, a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 call sites changed, 1 new, 0 gone"), std::string::npos) << r.out;
    size_t leak = r.out.find("(new) df_leak ("), grow = r.out.find(" df_grow (");
    ASSERT_NE(leak, std::string::npos) << r.out;
    ASSERT_NE(grow, std::string::npos) << r.out;
    // The larger change comes first, 4096 bytes before 1500.
    EXPECT_LT(leak, grow);
    // One row with its exact column widths: the change in bytes, blocks and allocation calls, then
    // the live bytes of the first run and of the second, 1000 + 1500 = 2500.
    EXPECT_NE(r.out.find("       +1500          +3           0           1000           2500  df_grow"),
              std::string::npos) << r.out;
    std::string table = tmp.add("diff.txt");
    r = diff(b, a, {"--report", table});
    EXPECT_EQ(r.status, 0);
    // With --report the table goes to the file alone, so standard output has to stay empty.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(read_file(table).find("(new) df_leak"), std::string::npos);
}

// The report with every line of the fixture's file moved down by two, as an
// edit above the sites would.
std::string lines_moved(std::string report) {
    // Matches the end of the file name together with the line key, so lines of frames in other
    // source files keep their numbers. In a report without lines the key does not occur and the
    // text comes back unchanged, which a test below uses to skip itself.
    const std::string key = "diff_fixture.c\", \"line\": ";
    for (size_t at = report.find(key); at != std::string::npos; at = report.find(key, at + 1)) {
        size_t n = at + key.size(), end = report.find(',', n);
        // The digits run up to the next comma, so "line": 98, becomes "line": 100,. The text may
        // grow by a digit, but only behind the match, so the search can resume at at + 1.
        report.replace(n, end - n, std::to_string(std::stoul(report.substr(n, end - n)) + 2));
    }
    return report;
}

// The page once its scripts have run, in Debian's chromium, headless.
run_result browse(const std::string &page) {
    // The profile is a directory of this run's own, so the browser neither reads nor changes the
    // settings of whoever runs the tests.
    std::string profile = temp_path("chromium-profile");
    // timeout ends a browser that hangs after 120 seconds and kills it 10 seconds later if it has
    // not gone. The virtual time budget lets the page's timers run ahead of the clock, and
    // --dump-dom then prints the document as the scripts left it.
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "10", "120", CHROMIUM, "--headless",
                                     "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile, "--virtual-time-budget=15000",
                                     "--window-size=1280,2600"};
    // Chromium refuses to start as root while its sandbox is on, and tests in a container often
    // run as root.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("--dump-dom");
    argv.push_back("file://" + page);
    run_result r = run_program(argv);
    // The profile is a directory, which the unlink in files_cleanup could not remove.
    run_program({"/bin/rm", "-rf", profile});
    return r;
}

TEST(KestroRunDiff, PageDrawsTheGrowth) {
    if (!*CHROMIUM || access(CHROMIUM, X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed here (scripts/setup installs it; a board has none)";
    files_cleanup tmp;
    std::string b = tmp.add("before.json"), a = tmp.add("after.json"), page = tmp.add("diff.html");
    report_of(DIFF_BEFORE, b);
    report_of(DIFF_AFTER, a);
    run_result r = diff(a, b, {"--html", page});  // shrinkage alone: nothing to draw
    ASSERT_EQ(r.status, 0) << r.err;
    // Read before the next diff, which writes the page of the growth over this one at the same
    // path.
    run_result shrunk = browse(page);
    r = diff(b, a, {"--html", page});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result grown = browse(page);
    ASSERT_EQ(grown.status, 0) << grown.err;
    const std::string &dom = grown.out;
    size_t check = dom.find("<pre id=\"kestro-check\"");
    ASSERT_NE(check, std::string::npos) << dom;
    // Cuts out the check element, so that the searches in c cannot be satisfied by the same words
    // in a script or elsewhere on the page.
    std::string c = dom.substr(check, dom.find("</pre>", check) - check);
    EXPECT_NE(c.find("\"errors\":[]"), std::string::npos) << c;
    EXPECT_NE(c.find("\"done\":1"), std::string::npos) << c;
    // Having no errors is not enough, as a page that drew nothing could report that too. The count
    // of frames in the flame graph must not be zero.
    EXPECT_EQ(c.find("\"flame_bytes_frames\":0"), std::string::npos) << c;
    EXPECT_NE(dom.find("growth from "), std::string::npos);
    EXPECT_NE(dom.find("5,596 live bytes"), std::string::npos) << "the growth, 4096 + 1500";
    // The flame graph's frames: the sites that grew, none of those that did not.
    for (const char *fn : {"df_leak", "df_grow"})
        EXPECT_NE(dom.find(std::string("name=\"") + fn + "\" class=\"frame\""), std::string::npos) << fn;
    // The search is for the bare name in the whole document, which is stricter than for a drawn
    // frame: sites that did not grow may not appear in the tables either.
    for (const char *fn : {"df_keep", "df_churn"}) EXPECT_EQ(dom.find(fn), std::string::npos) << fn;
    // Blocks that grew without more allocations are shown as they grew.
    size_t row = dom.find("<td class=\"num\">1,500</td>");
    ASSERT_NE(row, std::string::npos) << dom;
    // 92 is the length of the expected text: 26 characters for the first cell and 22 for each of
    // the other three. The row reads 1,500 bytes, 3 blocks and 0 allocations, so a site must be
    // shown even when its count of allocations stood still.
    EXPECT_EQ(dom.compare(row, 92, "<td class=\"num\">1,500</td><td class=\"num\">3</td><td class=\"num\">0</td><td class=\"num\">-</td>"), 0)
        << dom.substr(row, 200);
    // In this direction both changes are negative, -4096 and -1500 bytes, so neither site's name
    // may occur anywhere and the page has to say that it is empty.
    EXPECT_EQ(shrunk.out.find("df_"), std::string::npos);
    EXPECT_NE(shrunk.out.find("nothing to show"), std::string::npos);
}

// The report as a build without debug information names it: functions
// from symbol tables, no files or lines.
std::string without_lines(std::string report) {
    // Rewrites each quoted file name and the line after it, up to the object key. The search can
    // resume at the same offset because the new text has null where the pattern wants an opening
    // quote, so it does not match again.
    for (size_t at = report.find("\"file\": \""); at != std::string::npos; at = report.find("\"file\": \"", at)) {
        size_t end = report.find(", \"object\"", at);
        report.replace(at, end - at, "\"file\": null, \"line\": 0");
    }
    return report;
}

// Without lines a frame is its offset in the function: the same build
// matches exactly; the second build, whose main differs, by functions alone.
TEST(KestroRunDiff, FramesWithoutLinesMatchByOffsetThenByFunction) {
    files_cleanup tmp;
    json_document doc;
    std::string b = tmp.add("before.json"), again = tmp.add("again.json"), a = tmp.add("after.json");
    // report_of has run the fixture and read the file back before write_file is called, so the
    // stripped text replaces the full report at the same path.
    ASSERT_TRUE(write_file(b, without_lines(report_of(DIFF_BEFORE, b))));
    ASSERT_TRUE(write_file(again, without_lines(report_of(DIFF_BEFORE, again))));
    ASSERT_TRUE(write_file(a, without_lines(report_of(DIFF_AFTER, a))));
    // Makes sure that the stripping worked: with lines left in, the sites would match by them and
    // the rest of the test would prove nothing about offsets.
    ASSERT_EQ(read_file(a).find("diff_fixture.c\", \"line\""), std::string::npos);
    run_result r = diff(b, again, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two runs of one build have the same offsets, so the frames match exactly and equal figures
    // leave no row.
    EXPECT_EQ(parsed(doc, r.out).get("sites").size(), 0u) << r.out;
    r = diff(b, a, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The figures are those found with lines. Only the status differs: df_grow's stack goes
    // through main, whose offsets are not the same in the two builds, so it is matched by its
    // functions and labelled moved.
    expect_sites(parsed(doc, r.out), {{"df_leak", "new", 4096, 1, 1, -1}, {"df_grow", "moved", 1500, 3, 0, 1000}});
    r = diff(b, a);
    // A frame that has no line is shown as its function and a hexadecimal offset.
    EXPECT_NE(r.out.find("  (moved) df_grow+0x"), std::string::npos) << r.out;
}

TEST(KestroRunDiff, SitesWhoseLinesMovedMatchByFunction) {
    files_cleanup tmp;
    json_document doc;
    std::string b = tmp.add("before.json"), a = tmp.add("after.json"), moved = tmp.add("moved.json");
    std::string before = report_of(DIFF_BEFORE, b);
    report_of(DIFF_AFTER, a);
    // If moving the lines changes nothing, the report has none to move, and the comparisons below
    // would not test what they are for.
    if (lines_moved(before) == before) GTEST_SKIP() << "this build names frames without lines";
    ASSERT_TRUE(write_file(moved, lines_moved(before)));
    run_result r = diff(b, moved, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every line differs by two but the figures do not, so a site that has only moved must not be
    // listed.
    EXPECT_EQ(parsed(doc, r.out).get("sites").size(), 0u) << r.out;
    // Now the figures differ as well as the lines, so the site that grew is listed, with the label
    // that says how it was matched.
    ASSERT_TRUE(write_file(moved, lines_moved(read_file(a))));
    r = diff(b, moved, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_sites(parsed(doc, r.out), {{"df_leak", "new", 4096, 1, 1, -1}, {"df_grow", "moved", 1500, 3, 0, 1000}});
}

TEST(KestroRunDiff, IdenticalRunsDiffEmpty) {
    files_cleanup tmp;
    std::string b = tmp.add("one.json"), a = tmp.add("two.json");
    json_document doc;
    // The sites are counted before the second report is parsed into the same document. Without at
    // least three of them, an empty diff could come from two empty reports.
    json_value first = parsed(doc, report_of(DIFF_BEFORE, b));
    // The runs have sites, all of them the same.
    ASSERT_GE(first_frames(first).size(), 3u);
    parsed(doc, report_of(DIFF_BEFORE, a));
    run_result r = diff(b, a, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json_value d = parsed(doc, r.out);
    EXPECT_EQ(d.get("sites").size(), 0u) << r.out;
    EXPECT_EQ(num(d.get("live"), "bytes"), 0);
    r = diff(b, a);
    EXPECT_NE(r.out.find("0 call sites changed"), std::string::npos) << r.out;
    // With no rows the header is left out too, so the output holds no line that ends in "call
    // site".
    EXPECT_EQ(r.out.find("call site\n"), std::string::npos) << "a table header without rows";
}

TEST(KestroRunDiff, RefusesWhatIsNotAReport) {
    files_cleanup tmp;
    std::string good_report = tmp.add("good.json");
    std::string report = report_of(DIFF_BEFORE, good_report);
    // The cases cut this text short, one at half its length and one four characters into the first
    // "function" key, which leaves an open string; a near-empty report would make those cuts
    // meaningless.
    ASSERT_GT(report.size(), 100u);
    // A report with a single site, in which % stands where the value of live_bytes goes.
    std::string one_site = "{\"pid\": 1, \"depth\": 4, \"live\": {\"bytes\": 1, \"blocks\": 1}, \"sites\": [{\"frames\": [], "
                           "\"entry\": \"malloc\", \"live_bytes\": %, \"live_blocks\": 1, \"allocs\": 1}]}";
    // Puts v in place of the % as raw text, so a case can supply a malformed number or add members
    // after it: "1, \"allocs\": 2" gives the site a second allocs key, since the template has one
    // already.
    auto with = [&](const char *v) {
        std::string s = one_site;
        return s.replace(s.find('%'), 1, v);
    };
    // A text to refuse and a piece of the message that must say why. The two large counts test
    // different limits: 99999999999999999999 does not fit in 64 bits at all, while
    // 9223372036854775808 is 2^63, one more than a signed difference can hold.
    struct refused {
        const char *name;
        std::string text;
        const char *why;
        bool stats = false;  // compared with a kestro-stats reading
    } cases[] = {
        {"empty", "", "the text ends where a value should be"},
        {"cut short", report.substr(0, report.size() / 2), ": not JSON: line "},
        {"cut inside a string", report.substr(0, report.find("\"function\"") + 4), "a string cut short"},
        {"more after the value", report + "}", "more after the value"},
        {"nested too deep", std::string(100000, '['), "nested too deep"},
        {"leading zero", with("01"), "not closed"},
        {"count below zero", with("-5"), "not a count"},
        {"count as a string", with("\"5\""), "not a count"},
        {"count beyond range", with("99999999999999999999"), "not a count"},
        {"count past what a difference holds", with("9223372036854775808"), "not a count"},
        {"fraction", with("1.5"), "not a count"},
        {"lone surrogate", with("1, \"x\": \"\\ud800\""), "lone surrogate"},
        {"high surrogate before a plain escape", with("1, \"x\": \"\\ud800\\u0041\""), "lone surrogate"},
        {"control byte in a string", with("1, \"x\": \"a\tb\""), "control character"},
        {"key twice", with("1, \"allocs\": 2"), "twice"},
        {"bare word", "nul", "not a JSON value"},
        {"not a report", "{\"sites\": 3}", "not a report of kestro-run"},
        {"neither kind", "{\"pid\": 3}", "neither a report"},
        {"stats reading without its figures", "[{\"process\": \"a\"}]", "not a reading of kestro-stats", true},
        {"a reading against a report", "[]", "one file is a kestro-run report"},
    };
    // An empty array is accepted as a reading without processes. It is the good partner for the
    // malformed reading, so that the refusal is for the bad file and not for two files of
    // different kinds.
    std::string empty_reading = tmp.add("reading.json");
    ASSERT_TRUE(write_file(empty_reading, "[]"));
    for (const refused &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &good = c.stats ? empty_reading : good_report;
        std::string bad = tmp.add("bad.json");
        ASSERT_TRUE(write_file(bad, c.text));
        // The bad file is tried in both places, since a check made on the first file only would
        // miss it in the second.
        for (bool bad_first : {true, false}) {
            run_result r = bad_first ? diff(bad, good) : diff(good, bad);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(r.err.rfind("kestro-run: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
            // The first newline has to be the last character, so the message is one complete line
            // even where the offending text is long or holds odd bytes.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
        unlink(bad.c_str());
    }
    // This path is not given to tmp, as nothing creates it. A file that cannot be opened gets the
    // same exit status as one that cannot be read as a report.
    run_result r = diff(good_report, temp_path("missing.json"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    r = run_program({KESTRO_RUN, "--diff", good_report});
    EXPECT_EQ(r.status, 2);
}

// Readings as kestro-stats --json prints them.
std::string reading(const std::vector<ks_file> &files, const ks_site_map *sites) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    ks_print_json(m, files, 1700000000, sites);
    // The stream has to be closed before buf and len are used, since open_memstream brings them up
    // to date on a flush or close. The buffer then belongs to the caller, hence the free after the
    // copy.
    fclose(m);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Builds the path and the separate fields from the same values, so they agree: app and 4242 give
// the name app_1_2_4242.kestro, with fru 1 and slot 2. The caller fills in the snapshots it wants.
ks_file stats_file(const char *process, int32_t pid) {
    ks_file f{};
    f.path = std::string("/tmp/kestro_stats/") + process + "_1_2_" + std::to_string(pid) + ".kestro";
    f.name = f.path.substr(f.path.rfind('/') + 1);
    f.process = process, f.fru = "1", f.slot = "2", f.pid = pid, f.key = "k";
    return f;
}

TEST(KestroRunDiff, StatsReadingsBySnapshot) {
    ks_site_map sites;
    // Only 0x33 can be turned into a name. The other call sites used below are not in the map and
    // have to be shown as bare addresses.
    sites[0x33] = ks_site{"app.c", "parse", "", "", false, false, 12, "app"};
    ks_file b = stats_file("app", 4242), other = stats_file("other", 7);
    // The values after the flag are the call site holding the most bytes with its bytes, the one
    // holding the most blocks with its blocks, and the time; the rows checked below show this
    // order.
    b.snapshots[0] = {true, 0x11, 1000, 0x11, 10, 1699990000};   // hourly
    b.snapshots[1] = {true, 0x22, 5000, 0x22, 50, 1699900000};   // daily
    b.snapshots[3] = {true, 0x22, 9000, 0x22, 90, 1690000000};   // monthly
    other.snapshots[0] = {true, 0x44, 64, 0x44, 1, 1699990000};
    // Starts as a copy, so the monthly snapshot, which is not touched again, is equal in both
    // readings and must give no row.
    ks_file a = b;
    a.snapshots[0] = {true, 0x33, 1800, 0x11, 12, 1699999000};   // grew, another site holds it
    // Only the bytes move to another call site, 0x33; the blocks stay with 0x11. The row must take
    // its call site from the bytes.
    a.snapshots[1].time = 1699999999;                            // written again, the same figures
    a.snapshots[2] = {true, 0x22, 700, 0x22, 7, 1699999999};     // weekly: the first
    files_cleanup tmp;
    std::string bp = tmp.add("stats-before.json"), ap = tmp.add("stats-after.json");
    ASSERT_TRUE(write_file(bp, reading({b, other}, &sites)));
    // The two processes are written in the other order than in the first reading, so they have to
    // be paired by who they are and not by their place in the array.
    ASSERT_TRUE(write_file(ap, reading({other, a}, &sites)));

    run_result r = diff(bp, ap, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json_document doc;
    json_value rows = parsed(doc, r.out).get("snapshots");
    // Hourly changed by 1800 - 1000 = 800 bytes and 12 - 10 = 2 blocks, and weekly is new with all
    // of its 700 bytes and 7 blocks. The daily snapshot with only a later time, the monthly one
    // and the whole other process are left out.
    ASSERT_EQ(rows.size(), 2u) << r.out;
    struct row {
        const char *snapshot, *status;
        int64_t bytes, blocks, callsite_after;
    } want[] = {{"hourly", "changed", 800, 2, 0x33}, {"weekly", "new", 700, 7, 0x22}};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(want[i].snapshot);
        json_value row = rows.at(i);
        EXPECT_EQ(text(row, "process"), "app");
        EXPECT_EQ(num(row, "pid"), 4242);
        EXPECT_EQ(text(row, "snapshot"), want[i].snapshot);
        EXPECT_EQ(text(row, "status"), want[i].status);
        EXPECT_EQ(num(row, "bytes"), want[i].bytes);
        EXPECT_EQ(num(row, "blocks"), want[i].blocks);
        EXPECT_EQ(num(row.get("after"), "bytes_callsite"), want[i].callsite_after);
    }
    EXPECT_EQ(rows.at(1).get("before").kind(), json_value::null);

    r = diff(bp, ap);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 snapshots changed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("+800"), std::string::npos) << r.out;
    // The new holder is shown with the name from the site map, and the old one as an address,
    // since the map has no entry for 0x11.
    EXPECT_NE(r.out.find("app (fru 1, slot 2, pid 4242): 0x33 app.c:12 parse, was 0x11"),
              std::string::npos) << r.out;
    // Pages are drawn for run reports alone. The name is still recorded in tmp, in case a page
    // should get written after all.
    EXPECT_NE(diff(bp, ap, {"--html", tmp.add("page.html")}).err.find("--html draws kestro-run reports"),
              std::string::npos);

    r = diff(bp, bp, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(doc, r.out).get("snapshots").size(), 0u) << r.out;
}

// A string as a JSON literal: control bytes escaped, every other byte as it
// is (the reader takes bytes that are not UTF-8, as a hostile file has them).
std::string literal(const std::string &t) {
    std::string o = "\"";
    // Taken as unsigned so that bytes from 0x80 up are not negative; as plain char they could fall
    // under the test for control bytes below.
    for (unsigned char c : t) {
        char b[8];
        if (c < 0x20) snprintf(b, sizeof b, "\\u%04x", c), o += b;
        else if (c == '"' || c == '\\') o += '\\', o += (char)c;
        else o += (char)c;
    }
    return o + "\"";
}

// The offset of the first byte that is not valid UTF-8, or npos.
size_t invalid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The length that the lead byte announces, or 0 for a byte that cannot lead: 0x80 to 0xbf
        // are continuation bytes, 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 and up
        // lie beyond Unicode's range.
        size_t n = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
        if (!n || i + n > s.size()) return i;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] & 0xc0) != 0x80) return i;
        // The second byte, or for a character that ends the string after one byte that byte
        // itself, so nothing is read past the end. It matters only for the four lead bytes tested
        // next.
        unsigned char d = (unsigned char)s[i + 1 < s.size() ? i + 1 : i];
        // Sequences of the right shape that are still invalid: overlong forms after 0xe0 and 0xf0,
        // surrogates after 0xed, and values above U+10FFFF after 0xf4. For example, ed a0 80 would
        // encode U+D800 and is refused here.
        if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90))
            return i;
        i += n;
    }
    return std::string::npos;
}

// The offset of the first byte a terminal would act on (a control other
// than a line's end, DEL, a C1 control, a byte that is not UTF-8), or npos.
size_t unsafe_for_a_terminal(const std::string &s) {
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
        // In UTF-8 the C1 controls U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f. So c2 9b,
        // which some terminals take as the start of a control sequence, is reported, while c2 a0,
        // a no-break space, is not.
        if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] < 0xa0) return i;
    }
    return invalid_utf8(s);
}

// Every string --diff shows from its files, in the table and in JSON: a
// name holding a terminal's title and clear-screen sequences, a C1 control,
// a byte that is not UTF-8 and a line of its own.
TEST(KestroRunDiff, NamesFromTheFilesAreEscaped) {
    // The literal is split after \x9b because a hexadecimal escape takes as many digits as follow
    // it, and would swallow the 3 and 1 of "31m".
    const std::string hostile = "h\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m\xff\nforged row";
    // The same name as it must be shown: each control byte, both bytes of the C1 control, the
    // stray 0xff and the newline become \x and two digits, and printable text stays as it is. With
    // the newline escaped, the name cannot start a row of its own.
    const std::string shown = "h\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b31m\\xff\\x0aforged row";
    const std::string h = literal(hostile);
    const std::string frame = "{\"function\": " + h + ", \"file\": " + h + ", \"line\": 3, \"object\": " + h +
                              ", \"offset\": 0, \"inlined\": %}";
    auto frame_inlined = [&](const char *inlined) {
        std::string f = frame;
        return f.replace(f.find('%'), 1, inlined);
    };
    auto run_report = [&](const std::string &sites) {
        return "{\"pid\": 1, \"depth\": 4, \"live\": {\"bytes\": 10, \"blocks\": 1}, \"sites\": [" + sites + "]}";
    };
    // Hides the function of the same name above within this test. The text is put together by hand
    // so that the hostile name can stand in every string of the reading, the snapshot's key
    // included.
    auto reading = [&](const std::string &snapshots) {
        return "[{\"process\": " + h + ", \"fru\": " + h + ", \"slot\": " + h + ", \"pid\": 7, \"snapshots\": {" +
               snapshots + "}}]";
    };
    // The first file of each pair holds no sites or snapshots, so what is in the second counts as
    // new and its names have to be shown.
    struct names_case {
        const char *kind;
        std::string before, after;
        unsigned fields;  // the hostile strings the table shows, at least
        std::vector<std::vector<const char *>> json_paths;  // to each hostile string in the JSON
    } cases[] = {
        {"kestro-run reports", run_report(""),
         run_report("{\"frames\": [" + frame_inlined("true") + ", " + frame_inlined("false") + "], \"entry\": " + h +
                    ", \"live_bytes\": 10, \"live_blocks\": 1, \"allocs\": 1}"),
         6,
         {{"sites", "0", "entry"}, {"sites", "0", "frames", "0", "function"}, {"sites", "0", "frames", "1", "file"},
          {"sites", "0", "frames", "1", "object"}}},
        {"kestro-stats readings", reading(""),
         reading(h + ": {\"bytes\": 10, \"blocks\": 1, \"time\": 5, \"bytes_callsite\": 17, \"blocks_callsite\": 17, "
                     "\"bytes_site\": {\"file\": " + h + ", \"line\": 3, \"function\": " + h + "}}"),
         6,
         {{"snapshots", "0", "snapshot"}, {"snapshots", "0", "process"}, {"snapshots", "0", "fru"},
          {"snapshots", "0", "slot"}}},
    };
    files_cleanup tmp;
    // The files' own names too.
    std::string bp = tmp.add("before\x1b[2J\xff\n.json"), ap = tmp.add("after\x1b]0;t\x07.json");
    for (const names_case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(write_file(bp, c.before));
        ASSERT_TRUE(write_file(ap, c.after));
        run_result r = diff(bp, ap);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t bad = unsafe_for_a_terminal(r.out);
        EXPECT_EQ(bad, std::string::npos) << r.out.substr(bad == std::string::npos ? 0 : bad);
        size_t seen = 0;
        // Counts every place where the full escaped name appears. A name that was cut or escaped
        // in another way is not counted and leaves the total below c.fields.
        for (size_t at = r.out.find(shown); at != std::string::npos; at = r.out.find(shown, at + 1)) seen++;
        EXPECT_GE(seen, c.fields) << r.out;
        EXPECT_NE(r.out.find("before\\x1b[2J\\xff\\x0a.json"), std::string::npos) << r.out;

        r = diff(bp, ap, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The input held a raw 0xff, so a name copied through as it came would make the output
        // invalid as JSON text.
        EXPECT_EQ(invalid_utf8(r.out), std::string::npos) << r.out;
        json_document doc;
        json_value d = parsed(doc, r.out);
        for (const std::vector<const char *> &path : c.json_paths) {
            json_value v = d;
            // A step that begins with a digit is an index into an array, and any other step is a
            // key: sites, 0, entry reads the entry of the first site.
            for (const char *step : path) v = isdigit((unsigned char)*step) ? v.at((size_t)atoi(step)) : v.get(step);
            EXPECT_EQ(v.text(), shown) << path.back();  // JSON carries the text as the table shows it
        }
        EXPECT_NE(d.get("before").get("file").text().find("before\\x1b[2J\\xff\\x0a.json"), std::string::npos);
    }
}

// A report of hand-made sites, each frame a function at file:line in one object.
struct made_frame {
    const char *function, *file;
    unsigned line;
};
struct made_site {
    std::vector<made_frame> frames;
    long long bytes, blocks, allocs;
};
// Writes the sites as a report that --diff accepts. Names go through literal, so they may hold
// quotes or backslashes, and all frames share one object and one offset, which leaves function,
// file and line to tell them apart.
std::string made_report(const std::vector<made_site> &sites) {
    std::string list;
    long long bytes = 0, blocks = 0;
    for (const made_site &s : sites) {
        std::string frames;
        for (const made_frame &f : s.frames)
            frames += std::string(frames.empty() ? "" : ", ") + "{\"function\": " + literal(f.function) +
                      ", \"file\": " + literal(f.file) + ", \"line\": " + std::to_string(f.line) +
                      ", \"object\": \"/src/app\", \"offset\": 16, \"inlined\": false}";
        list += std::string(list.empty() ? "" : ",\n") + "{\"frames\": [" + frames +
                "], \"entry\": \"malloc\", \"live_bytes\": " + std::to_string(s.bytes) +
                ", \"live_blocks\": " + std::to_string(s.blocks) + ", \"allocs\": " + std::to_string(s.allocs) + "}";
        // The totals are summed from the sites, so the report's live figures agree with its rows.
        bytes += s.bytes, blocks += s.blocks;
    }
    return "{\"pid\": 1, \"depth\": 4, \"live\": {\"bytes\": " + std::to_string(bytes) + ", \"blocks\": " +
           std::to_string(blocks) + "}, \"sites\": [\n" + list + "]}";
}

// The table for a reader: the largest change first (a removed site's is all
// it held), each site headed by the frame past the allocation machinery
// with template arguments shortened, and a line saying what its labels mean.
TEST(KestroRunDiff, TheTableReadsLargestChangeFirstByTheAnsweringFrame) {
    // The outermost frame of most of the stacks, the same before and after, so that a site's match
    // depends on its inner frame.
    const made_frame main_at = {"main", "app.c", 40};
    const made_site fixed_leak = {{{"fx_fixed_leak", "app.c", 20}, main_at}, 5000, 1, 1};
    const made_site grow_before = {{{"fx_grow", "app.c", 30}, main_at}, 1000, 2, 2};
    // 500 more bytes at the same line: a plain change, which gets no label. It is small enough to
    // come after the 5000 bytes of the removed site.
    const made_site grow_after = {{{"fx_grow", "app.c", 30}, main_at}, 1500, 3, 3};
    const made_site moved_before = {{{"fx_mv", "app.c", 60}, main_at}, 100, 1, 1};
    // The line goes from 60 to 62, so the site can be matched by function only and is labelled
    // moved. Its growth of 200 bytes puts it before the new site's 10.
    const made_site moved_after = {{{"fx_mv", "app.c", 62}, main_at}, 300, 3, 3};
    const made_site added = {{{"fx_new", "app.c", 50}, main_at}, 10, 1, 1};
    // The full name, as the JSON must still give it; the table shortens it to
    // Pool<...>::grow(unsigned long).
    const char *pool = "Pool<Item, std::allocator<Item> >::grow(unsigned long)";
    // The first two frames, operator new and the vector's growth, belong to the library, so the
    // frame that answers for the site is the third, index 2. The table must still mention that the
    // call went through operator new.
    const made_site cxx = {{{"operator new(unsigned long)", "new_op.cc", 50},
                            {"std::vector<Item, std::allocator<Item> >::_M_realloc_insert<Item const&>"
                             "(__gnu_cxx::__normal_iterator<Item*, std::vector<Item, std::allocator<Item> > >, "
                             "Item const&)", "stl_vector.h", 100},
                            {pool, "pool.cpp", 12},
                            {"main", "pool.cpp", 30}},
                           4096, 1, 1};
    const std::string gone = "(gone): only in the first, its change all it held";
    const std::string fresh = "(new): only in the second run";
    const std::string moved = "(moved): matched by function names alone, its lines changed (code moved within its file)";
    struct reader_case {
        const char *name;
        std::vector<made_site> before, after;
        std::vector<std::string> heads;   // in the table, in this order
        std::string legend;               // its last line, "" for none
        std::vector<std::string> not_said;
        std::vector<std::string> answers; // the JSON's sites' answering functions, in order
    } cases[] = {
        {"a removed site leads the growth of a smaller one", {fixed_leak, grow_before}, {grow_after},
         {"(gone) fx_fixed_leak (/src/app) at app.c:20", "  fx_grow (/src/app) at app.c:30"}, "kestro: " + gone,
         {fresh, moved}, {"fx_fixed_leak", "fx_grow"}},
        {"moved and new, each label said once", {moved_before}, {moved_after, added},
         {"(moved) fx_mv (", "(new) fx_new ("}, "kestro: " + fresh + "; " + moved, {gone},
         {"fx_mv", "fx_new"}},
        {"C++ growth headed past operator new and the vector", {}, {cxx},
         {"(new) Pool<...>::grow(unsigned long) (/src/app) at pool.cpp:12  (through operator new(unsigned long))",
          "by main (/src/app) at pool.cpp:30"},
         "kestro: " + fresh, {"std::vector<Item", "Pool<Item", "_M_realloc_insert"}, {pool}},
        {"changes alone need no word", {grow_before}, {grow_after}, {"  fx_grow ("}, "", {"kestro: ("},
         {"fx_grow"}},
    };
    files_cleanup tmp;
    std::string bp = tmp.add("reader-before.json"), ap = tmp.add("reader-after.json");
    for (const reader_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(bp, made_report(c.before)));
        ASSERT_TRUE(write_file(ap, made_report(c.after)));
        run_result r = diff(bp, ap);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t at = 0;
        for (const std::string &h : c.heads) {
            size_t found = r.out.find(h, at);
            EXPECT_NE(found, std::string::npos) << h << "\n" << r.out;
            // The next heading is searched for only behind this one, which is how the order is
            // checked. After a miss the position stays, so the later headings still get a fair
            // search.
            if (found != std::string::npos) at = found + h.size();
        }
        // The output ends in a newline, so the search starts one character before it and finds the
        // end of the line above: in "a\nb\n" it starts at 2, finds 1 and leaves "b\n". If there is
        // only one line, npos + 1 wraps to 0 and the whole text is taken.
        std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        if (c.legend.empty()) EXPECT_EQ(last.rfind("kestro: (", 0), std::string::npos) << r.out;
        else EXPECT_EQ(last, c.legend + "\n") << r.out;
        for (const std::string &s : c.not_said) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;

        r = diff(bp, ap, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        json_document doc;
        json_value sites = parsed(doc, r.out).get("sites");
        ASSERT_EQ(sites.size(), c.answers.size()) << r.out;
        for (size_t i = 0; i < c.answers.size(); i++) {
            int64_t k = num(sites.at(i), "summary_frame");
            // num gives INT64_MIN when the member is missing, and the cast below would turn a
            // negative number into a huge index.
            ASSERT_GE(k, 0);
            EXPECT_EQ(text(sites.at(i).get("frames").at((size_t)k), "function"), c.answers[i]) << r.out;
        }
    }
}

// Either run sampled: the table says which, with its mean, and marks the
// sites' columns; the JSON carries the mean by run and lists the estimates.
// Two exact runs say none of it.
TEST(KestroRunDiff, ASampledRunMarksTheChangesAsEstimates) {
    const made_site before = {{{"fx_grow", "app.c", 30}, {"main", "app.c", 40}}, 1000, 2, 2};
    const made_site after = {{{"fx_grow", "app.c", 30}, {"main", "app.c", 40}}, 1500, 3, 3};
    // Turns a report into that of a sampled run by adding a member right after the opening brace;
    // its trailing comma joins it to the members already there. A mean of 0 stands for an exact
    // run and leaves the report as it is.
    auto sampled = [](std::string report, uint64_t mean) {
        if (mean)
            report.insert(1, "\"sampled\": {\"mean_bytes\": " + std::to_string(mean) +
                                 ", \"estimates\": [\"sites.live_bytes\"], \"text\": \"sampled\"}, ");
        return report;
    };
    // The mean of 65536 bytes has to be printed as 64K, and the 1 << 20 of the second run as 1M.
    const std::string first = "kestro: the first run is sampled: its sites' figures are estimates from a sample "
                              "of one block per 64K bytes on average";
    const std::string second = "kestro: the second run is sampled: its sites' figures are estimates from a sample "
                               "of one block per 1M bytes on average";
    // A mean of 0 is an exact run. The change in live bytes is marked with ~ if either run is
    // sampled, since it is computed from both, while the columns before and after are marked only
    // for their own run.
    struct sampled_case {
        const char *name;
        uint64_t before_mean, after_mean;
        std::vector<std::string> said, not_said;
    } cases[] = {
        {"both exact", 0, 0, {"  live bytes ", " bytes before ", " bytes after "}, {"sampled", "~", "estimate"}},
        {"the first sampled", 65536, 0, {first, " ~live bytes ", "~bytes before ", " bytes after "},
         {"second run is sampled", "~bytes after"}},
        {"the second sampled", 0, 1 << 20, {second, " ~live bytes ", " bytes before ", "~bytes after"},
         {"first run is sampled", "~bytes before"}},
        {"both sampled", 65536, 1 << 20, {first, second, "~bytes before", "~bytes after"}, {}},
    };
    files_cleanup tmp;
    std::string bp = tmp.add("mean-before.json"), ap = tmp.add("mean-after.json");
    for (const sampled_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(bp, sampled(made_report({before}), c.before_mean)));
        ASSERT_TRUE(write_file(ap, sampled(made_report({after}), c.after_mean)));
        run_result r = diff(bp, ap);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &s : c.said) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        for (const std::string &s : c.not_said) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;

        r = diff(bp, ap, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        json_document doc;
        json_value root = parsed(doc, r.out);
        for (auto run : {std::make_pair("before", c.before_mean), std::make_pair("after", c.after_mean)}) {
            json_value s = root.get(run.first).get("sampled");
            if (!run.second) {
                // An exact run has to lack the member altogether; a mean of 0 in it would not do.
                EXPECT_FALSE(s) << run.first << "\n" << r.out;
                continue;
            }
            EXPECT_EQ(num(s, "mean_bytes"), (int64_t)run.second) << r.out;
            // The made reports carry only the word "sampled" as their text, so this sentence has
            // to come from --diff itself and cannot be copied from the input.
            EXPECT_NE(text(s, "text").find("estimates from a sample of one block per"), std::string::npos) << r.out;
        }
        json_value est = root.get("estimates");
        // The list of estimated figures belongs to the comparison as a whole, so one sampled run
        // is enough for it to be there.
        if (!c.before_mean && !c.after_mean) {
            EXPECT_FALSE(est) << r.out;
        } else {
            ASSERT_EQ(est.kind(), json_value::array) << r.out;
            EXPECT_EQ(est.at(0).text(), "sites.live_bytes") << r.out;
        }
    }
}

// The reports and the options around them in any order; what cannot work
// is refused by what it is.
TEST(KestroRunDiff, OptionsInAnyOrder) {
    files_cleanup tmp;
    std::string b = tmp.add("before.json"), a = tmp.add("after.json"), out = tmp.add("out.json");
    report_of(DIFF_BEFORE, b);
    report_of(DIFF_AFTER, a);
    // Each entry wraps a single argument list, which the loop reads as w[0]. The last one ends the
    // options with --, after which both names must still be taken as reports.
    const std::vector<std::vector<std::string>> works[] = {
        {{"--diff", b, a, "--json"}},
        {{"--diff", "--json", b, a}},
        {{"--json", "--diff", b, a}},
        {{"--diff", b, "--json", a}},
        {{"--diff", "--json", "--", b, a}},
    };
    for (const auto &w : works) {
        std::vector<std::string> argv = {KESTRO_RUN};
        argv.insert(argv.end(), w[0].begin(), w[0].end());
        SCOPED_TRACE(argv[1] + " " + argv[2]);
        run_result r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        json_document doc;
        // Two sites are what these builds differ by, so this shows that both files were found and
        // read wherever they stood among the options.
        EXPECT_EQ(parsed(doc, r.out).get("sites").size(), 2u) << r.out;
    }
    // Options stand before, between and after the reports, and --report takes its own argument, so
    // out must not be counted as one of the two files.
    run_result r = run_program({KESTRO_RUN, "--diff", "--report", out, b, "--json", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(out).find("\"kind\": \"kestro-run\""), std::string::npos);
    // Arguments to refuse and how the message must begin after the program's name. The first case
    // has one report and an option, and the option must not pass for the second report.
    struct refused {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"--diff", "--json", b}, "--diff takes two reports"},
        {{"--diff", b, a, "/bin/true"}, "--diff compares two reports and runs no program, not /bin/true"},
        {{"--diff", b, a, "--", "/bin/true"}, "--diff compares two reports and runs no program, not /bin/true"},
        {{"--diff", b, a, "--collapsed", out}, "--diff writes no collapsed stacks"},
        {{"--diff", b, a, "--fail-on-leak"}, "--diff takes --report, --json and --html"},
        {{"--diff", "--record", out, b, a}, "--diff takes --report, --json and --html"},
    };
    for (const refused &c : cases) {
        std::vector<std::string> argv = {KESTRO_RUN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.why);
        r = run_program(argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string("kestro-run: ") + c.why, 0), 0u) << r.err;
    }
}

// kestro-run --diff reads 64 MiB of `[[],[],...]` in an address space of
// 640 MiB, where a value of 88 bytes took 4 GB.
TEST(KestroRunDiff, HostileJsonFitsInAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit here";
#endif
    if (!emulator_words().empty()) GTEST_SKIP() << "the emulator's own address space is not the program's";
    files_cleanup tmp;
    std::string big = tmp.add("big.json"), empty = tmp.add("empty.json");
    std::string t = "[";
    // Reserved at once so that building the text does not copy tens of megabytes again and again
    // as it grows.
    t.reserve((64 << 20) + 4);
    while (t.size() < (64 << 20)) t += "[],";
    // The opening bracket and 22,369,621 elements of three bytes make exactly 64 MiB. Each of
    // those ends in a comma, so the text needs one more element before the closing bracket to be
    // valid JSON.
    ASSERT_TRUE(write_file(big, t + "[]]"));
    // clear alone keeps the buffer, so shrink_to_fit is called to give the 64 MiB back before the
    // child is started.
    t.clear(), t.shrink_to_fit();
    ASSERT_TRUE(write_file(empty, "[]"));
    // ulimit -v counts in KiB, and 640 * 1024 is 655360. The first word after the script becomes
    // $0, here kestro-run, and the rest are its arguments. exec replaces the shell, so kestro-run
    // inherits the limit and the status is its own; && keeps it from running if the limit could
    // not be set.
    run_result r = run_program({"/bin/sh", "-c", "ulimit -v 655360 && exec \"$0\" \"$@\"", KESTRO_RUN, "--diff", big, empty});
    // The status of an ordinary refusal: running out of memory and ending by a signal would not
    // give it together with the message below.
    EXPECT_EQ(r.status, 2) << r.err;
    // Read whole, then refused for what it holds.
    EXPECT_NE(r.err.find("file 1: not a reading of kestro-stats"), std::string::npos) << r.err;
}

}  // namespace
