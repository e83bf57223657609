// kestro-run --html in a real browser: the flame graphs and the chart are
// drawn, the tables hold the report's figures, and names from the program
// are shown as text, never read as markup.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Debian's chromium, headless, on a page file: its DOM once the page's
// scripts have run, or a screenshot when shot is given.
run_result browse(const std::string &page, const std::string &shot = "") {
    std::string profile = temp_path("chromium-profile");
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "10", "120", CHROMIUM, "--headless",
                                     "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile, "--virtual-time-budget=15000",
                                     "--window-size=1280,2600", "--hide-scrollbars"};
    if (geteuid() == 0) argv.push_back("--no-sandbox");  // chromium refuses root without it
    argv.push_back(shot.empty() ? "--dump-dom" : "--screenshot=" + shot);
    argv.push_back("file://" + page);
    run_result r = run_program(argv);
    run_program({"/bin/rm", "-rf", profile});
    return r;
}

#define SKIP_WITHOUT_CHROMIUM()                                                            \
    if (!*CHROMIUM || access(CHROMIUM, X_OK) != 0)                                          \
    GTEST_SKIP() << "chromium is not installed here (scripts/setup installs it; a board has none)"

// Text between the first open (after from) and the next close.
std::string between(const std::string &s, const std::string &open, const std::string &close,
                    const std::string &from = "") {
    size_t at = from.empty() ? 0 : s.find(from);
    if (at == std::string::npos || (at = s.find(open, at)) == std::string::npos) return "";
    at += open.size();
    size_t end = s.find(close, at);
    return end == std::string::npos ? "" : s.substr(at, end - at);
}

// What the page recorded about its own drawing: {"key":n,...,"errors":[...],"done":1}.
std::string page_check(const std::string &dom) { return between(dom, ">", "</pre>", "<pre id=\"kestro-check\""); }

long long check_value(const std::string &check, const std::string &key) {
    size_t at = check.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : strtoll(check.c_str() + at + key.size() + 3, nullptr, 10);
}

// The first row of the table in the element with that id.
std::string first_row(const std::string &dom, const char *id) {
    return between(dom, "<td", "</tr>", std::string("id=\"") + id + "\"");
}

// The errors the page recorded, in order.
std::vector<std::string> page_errors(const std::string &check) {
    std::vector<std::string> v;
    std::string list = between(check, "\"errors\":[", "],\"done\"");
    for (size_t at = 0; (at = list.find('"', at)) != std::string::npos;) {
        size_t end = list.find('"', at + 1);
        if (end == std::string::npos) break;
        v.push_back(list.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return v;
}

// Drawn, with no error recorded but those given (in any order).
void expect_drawn(const std::string &dom, std::vector<std::string> errors = {}) {
    std::string check = page_check(dom);
    ASSERT_EQ(check_value(check, "done"), 1) << "the page never finished its check:\n" << check;
    std::vector<std::string> seen = page_errors(check);
    std::sort(seen.begin(), seen.end());
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(seen, errors) << check;
    for (const char *graph : {"flame_bytes", "flame_allocs"}) {
        SCOPED_TRACE(graph);
        std::string g = graph;
        EXPECT_GT(check_value(check, g + "_width"), 0) << check;
        EXPECT_GT(check_value(check, g + "_height"), 0) << check;
        EXPECT_GT(check_value(check, g + "_frames"), 0) << check;
        EXPECT_GT(check_value(check, g + "_labels"), 0) << check;
    }
    EXPECT_GT(check_value(check, "chart_width"), 0) << check;
    EXPECT_GT(check_value(check, "chart_height"), 0) << check;
    EXPECT_GT(check_value(check, "chart_painted"), 0) << "nothing drawn on the chart: " << check;
}

unsigned be32(const std::string &s, size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | (unsigned char)s[at + i];
    return v;
}

TEST(kestro_run_page, draws_both_flame_graphs_the_chart_and_the_report_s_figures) {
    SKIP_WITHOUT_CHROMIUM();
    std::string page = temp_path("page.html"), report = temp_path("page.json");
    run_result r = run_program({KESTRO_RUN, "--track", "--json", "--report", report, "--html", page,
                                "--", PAGE_FIXTURE},
                               {"KESTRO_SAMPLE_MS=10"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string json = read_file(report), html = read_file(page);
    unlink(report.c_str());
    ASSERT_FALSE(json.empty());
    // The page carries the report exactly, '<' aside (the fixture has none).
    EXPECT_TRUE(has(between(html, ">", "</script>", "id=\"kestro-report\""), json));

    run_result b = browse(page);
    ASSERT_EQ(b.status, 0) << b.err;
    expect_drawn(b.out);
    std::string check = page_check(b.out);
    // With --track the live bytes' graph opens at the peak.
    EXPECT_TRUE(has(check, "\"flame_bytes_at\":\"peak\"")) << check;
    std::string timeline = between(json, "\"timeline\": [", "]]");
    long long samples = std::count(timeline.begin(), timeline.end(), '[');
    EXPECT_GE(samples, 10) << "a timeline of about 45 samples was expected:\n" << timeline;
    EXPECT_EQ(check_value(check, "chart_points"), samples);
    // The flame graphs' labels name the fixture's functions.
    for (const char *fn : {"pf_block", "pf_hold", "pf_rise_and_fall", "pf_churn"})
        EXPECT_TRUE(has(b.out, std::string(">") + fn + "</div>")) << fn;

    // Each table's first row is the site the fixture made to lead it.
    struct {
        const char *table, *figure, *site;
    } leaders[] = {
        {"top-live", ">300,000<", "pf_hold"},
        {"top-allocs", ">3,000<", "pf_churn"},
        {"top-peak", ">2,000,000<", "pf_rise_and_fall"},
    };
    for (const auto &l : leaders) {
        SCOPED_TRACE(l.table);
        std::string row = first_row(b.out, l.table);
        EXPECT_TRUE(has(row, l.figure)) << row;
        EXPECT_TRUE(has(row, l.site)) << row;
    }
    // pf_churn's row: its 3,000 temporaries of 24 bytes, drawn as one bar.
    std::string churn = first_row(b.out, "top-allocs");
    EXPECT_TRUE(has(churn, "title=\"[16, 32) bytes: 3,000\"")) << churn;
    EXPECT_GT(check_value(check, "size_hists"), 1) << check;
    EXPECT_GT(check_value(check, "size_bars"), 1) << check;

    unlink(PAGE_SHOT);
    run_result s = browse(page, PAGE_SHOT);
    EXPECT_EQ(s.status, 0) << s.err;
    std::string png = read_file(PAGE_SHOT);
    ASSERT_GT(png.size(), 24u) << "no screenshot at " PAGE_SHOT;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(be32(png, 16), 1280u);
    EXPECT_EQ(be32(png, 20), 2600u);
    unlink(page.c_str());
}

// The rows of the table in the element with that id, each from its first
// cell to its end.
std::vector<std::string> rows_of(const std::string &dom, const char *id) {
    std::vector<std::string> v;
    std::string table = between(dom, "<table>", "</table>", std::string("id=\"") + id + "\"");
    for (size_t at = table.find("<tr>"); at != std::string::npos; at = table.find("<tr>", at + 1)) {
        size_t end = table.find("</tr>", at);
        std::string row = table.substr(at, end == std::string::npos ? end : end - at);
        if (has(row, "<td")) v.push_back(row);
    }
    return v;
}

// Its own section ranks the sites by their temporaries: 300 at tp_most, 200
// of tp_some's 250, 100 at tp_few; tp_held, whose blocks outlive others,
// none.
TEST(kestro_run_page, ranks_the_sites_that_make_the_most_temporaries) {
    SKIP_WITHOUT_CHROMIUM();
    std::string page = temp_path("temporaries.html");
    run_result r = run_program({KESTRO_RUN, "--report", "/dev/null", "--html", page, "--",
                                SITES_FIXTURE, "temporaries"});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result b = browse(page);
    unlink(page.c_str());
    ASSERT_EQ(b.status, 0) << b.err;
    expect_drawn(b.out);
    struct {
        const char *figures, *site;
    } want[] = {{"<td class=\"num\">300</td><td class=\"num\">300</td>", ">tp_most+0x"},
                {"<td class=\"num\">200</td><td class=\"num\">250</td>", ">tp_some+0x"},
                {"<td class=\"num\">100</td><td class=\"num\">100</td>", ">tp_few+0x"}};
    std::vector<std::string> rows = rows_of(b.out, "top-temporary");
    ASSERT_EQ(rows.size(), sizeof want / sizeof *want) << b.out;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(want[i].site);
        EXPECT_TRUE(has(rows[i], want[i].figures)) << rows[i];
        EXPECT_TRUE(has(rows[i], want[i].site)) << rows[i];
    }
}

// An object path with the end of a script element, a script element, an
// element with a handler, an escape byte and bytes that are not UTF-8 (its
// slashes are directories). Without --track, so the page also says where
// its peak went.
TEST(kestro_run_page, names_from_the_program_are_shown_as_text_never_as_markup) {
    SKIP_WITHOUT_CHROMIUM();
    std::string dir = temp_path("page<"), inner = dir + "/script><script>document.title='pwned'<";
    mkdir(dir.c_str(), 0755);
    mkdir(inner.c_str(), 0755);
    std::string lib = inner + "/script><img src=x onerror=document.title='pwned'>\x1b\x80\xfe.so";
    std::string bytes = read_file(PRELOAD_FIXTURE_DL);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(write_file(lib, bytes));
    std::string page = temp_path("hostile.html"), report = temp_path("hostile.txt");
    run_result r = run_program({KESTRO_RUN, "--report", report, "--html", page, "--", PRELOAD_FIXTURE,
                                "dlopen", lib});
    unlink(lib.c_str());
    rmdir(inner.c_str());
    rmdir(dir.c_str());
    unlink(report.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string html = read_file(page);
    EXPECT_FALSE(has(html, "</script><script>")) << "the name ends the script element";
    EXPECT_FALSE(has(html, "</script><img")) << "the name ends the script element";
    EXPECT_TRUE(has(html, "\\u003c/script>\\u003cscript>document.title='pwned'\\u003c/script>"
                          "\\u003cimg src=x onerror=document.title='pwned'>\\\\x1b\\\\x80\\\\xfe.so"));

    run_result b = browse(page);
    ASSERT_EQ(b.status, 0) << b.err;
    expect_drawn(b.out);
    EXPECT_FALSE(has(b.out, "<img")) << "the name became an element";
    EXPECT_TRUE(has(b.out, "<title>kestro-run: preload_fixture (pid ")) << between(b.out, "<title>", "</title>");
    // As text, with the escape byte, the C1 byte and the byte that is not
    // UTF-8 shown, as in the table.
    EXPECT_TRUE(has(b.out, "&lt;/script&gt;&lt;script&gt;document.title='pwned'&lt;/script&gt;"
                           "&lt;img src=x onerror=document.title='pwned'&gt;\\x1b\\x80\\xfe.so"));
    EXPECT_EQ(between(b.out, "<p class=\"empty\">", "</p>", "id=\"top-peak\""),
              "the peak was not measured: run kestro-run with --track");
    EXPECT_TRUE(has(page_check(b.out), "\"flame_bytes_at\":\"exit\""));
    unlink(page.c_str());
}

// Markup that got into the page past the escaping, where a name from the
// program would land: the page's policy runs none of it, and the page's own
// scripts and styles still draw it.
TEST(kestro_run_page, the_page_s_policy_runs_no_script_but_its_own) {
    SKIP_WITHOUT_CHROMIUM();
    std::string page = temp_path("policy.html");
    run_result r = run_program({KESTRO_RUN, "--report", "/dev/null", "--html", page, "--", PAGE_FIXTURE});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string html = read_file(page);
    const std::string data_end = "</script>";
    size_t at = html.find(data_end, html.find("id=\"kestro-report\""));
    ASSERT_NE(at, std::string::npos);
    // Each with what the page records of it: the policy's refusal, and the
    // error event of an element that came to nothing.
    // A script element, an event handler, a style element.
    struct {
        const char *markup;
        std::vector<std::string> errors;
    } injected[] = {
        {"<script>document.documentElement.setAttribute('data-ran-script', '1')</script>",
         {"blocked by the page policy: script-src-elem inline"}},
        {"<img src=\"data:,\" onerror=\"document.documentElement.setAttribute('data-ran-handler', '1')\">",
         {"blocked by the page policy: script-src-attr inline", "could not load IMG"}},
        {"<style>#title { display: none }</style>",
         {"blocked by the page policy: style-src-elem inline", "could not load STYLE"}},
    };
    std::string markup;
    std::vector<std::string> errors;
    for (const auto &i : injected) {
        markup += i.markup;
        errors.insert(errors.end(), i.errors.begin(), i.errors.end());
    }
    html.insert(at + data_end.size(), markup);
    ASSERT_TRUE(write_file(page, html));

    run_result b = browse(page);
    ASSERT_EQ(b.status, 0) << b.err;
    std::string root = between(b.out, "<html", ">");
    EXPECT_FALSE(has(root, "data-ran-")) << "an injected script ran: <html" << root << ">";
    expect_drawn(b.out, errors);
    unlink(page.c_str());
}

// Refused with a message before the program runs, or said when writing fails.
// A table held small: the page says that sites share a row, in the words
// the report uses.
TEST(kestro_run_page, says_when_sites_share_a_row) {
    SKIP_WITHOUT_CHROMIUM();
    std::string page = temp_path("shared.html");
    run_result r = run_program({KESTRO_RUN, "--depth", "2", "--report", "/dev/null", "--html", page,
                                "--", PRELOAD_FIXTURE, "many-sites"},
                               {"KESTRO_SITES_MAX=16"});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result b = browse(page);
    unlink(page.c_str());
    ASSERT_EQ(b.status, 0) << b.err;
    std::string check = page_check(b.out);
    ASSERT_EQ(check_value(check, "done"), 1) << check;
    EXPECT_EQ(check_value(check, "shared_shown"), 1) << check;
    EXPECT_TRUE(has(b.out, "the site table was full at 16 sites: the sites beyond share the row"))
        << b.out.substr(0, 3000);
}

// A sampled run's page says near its totals that the sites' figures are
// estimates, with the mean, and marks the estimated columns ~; an exact
// run's page shows neither.
TEST(kestro_run_page, a_sampled_run_s_page_marks_its_estimates) {
    SKIP_WITHOUT_CHROMIUM();
    const std::string note = "estimates from a sample of one block per 1K bytes on average";
    struct {
        const char *name;
        std::vector<std::string> options;
        bool sampled;
    } cases[] = {{"exact", {}, false}, {"sampled", {"--sample=1K"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string page = temp_path("sampled.html");
        std::vector<std::string> argv = {KESTRO_RUN, "--report", "/dev/null", "--html", page};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("--"), argv.push_back(PAGE_FIXTURE);
        run_result r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        run_result b = browse(page);
        unlink(page.c_str());
        ASSERT_EQ(b.status, 0) << b.err;
        std::string check = page_check(b.out);
        ASSERT_EQ(check_value(check, "done"), 1) << check;
        EXPECT_TRUE(page_errors(check).empty()) << check;
        EXPECT_EQ(check_value(check, "sampled_shown"), c.sampled ? 1 : 0) << check;
        EXPECT_EQ(has(b.out, note), c.sampled) << b.out.substr(0, 3000);
        // The live, allocation and request columns of the sites' tables and
        // the entry points'; never the temporaries, nor the calls.
        if (c.sampled) EXPECT_GE(check_value(check, "marked_columns"), 10) << check;
        else EXPECT_EQ(check_value(check, "marked_columns"), 0) << check;
        EXPECT_EQ(has(b.out, "<th>~live bytes</th>"), c.sampled);
        EXPECT_FALSE(has(b.out, "<th>~temporary</th>") || has(b.out, "<th>~calls</th>"));
    }
}

TEST(kestro_run_page, shows_each_site_s_leak_kinds) {
    SKIP_WITHOUT_CHROMIUM();
    struct kinds_case {
        const char *how;
        std::vector<std::string> said;
    };
    const kinds_case cases[] = {
        {"exit", {"<dt>leak kinds at exit</dt><dd>lost ", "<span>lost 200 bytes in 1 block</span>",
                  "<span>indirect 300 bytes in 1 block</span>", "<span>reachable 400 bytes in 1 block</span>",
                  ">kind at exit<"}},
        {"_exit", {"<dd>unknown: the program ended without its exit handlers</dd>"}},
    };
    for (const kinds_case &c : cases) {
        std::string page = temp_path("kinds.html");
        run_result r = run_program({KESTRO_RUN, "--leak-kinds", "--report", "/dev/null", "--html", page,
                                    "--", LEAK_FIXTURE, c.how});
        ASSERT_EQ(r.status, 0) << r.err;
        run_result b = browse(page);
        unlink(page.c_str());
        ASSERT_EQ(b.status, 0) << b.err;
        ASSERT_EQ(check_value(page_check(b.out), "done"), 1) << page_check(b.out);
        for (const std::string &s : c.said) EXPECT_TRUE(has(b.out, s)) << c.how << ": " << s;
    }
}

// The page kestro-run writes for a program at a depth, as the browser
// drew it, its own check finished.
void drawn_page(const char *name, const char *depth, const std::vector<std::string> &program,
                std::string *dom) {
    std::string page = temp_path(name);
    std::vector<std::string> argv = {KESTRO_RUN, "--depth", depth, "--report", "/dev/null", "--html",
                                     page, "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    run_result r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    run_result b = browse(page);
    unlink(page.c_str());
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(check_value(page_check(b.out), "done"), 1) << page_check(b.out);
    *dom = b.out;
}

// A stack cut by code without unwind tables: the site's cell says so in
// the report's words.
TEST(kestro_run_page, marks_a_stack_cut_by_code_without_unwind_tables) {
    SKIP_WITHOUT_CHROMIUM();
    std::string dom;
    ASSERT_NO_FATAL_FAILURE(drawn_page("cut.html", "4", {PRELOAD_FIXTURE, "cut"}, &dom));
    std::string check = page_check(dom);
    EXPECT_GE(check_value(check, "cut_shown"), 1) << check;
    EXPECT_TRUE(has(dom, "<p class=\"cut\">stack cut: ")) << dom.substr(0, 3000);
    EXPECT_TRUE(has(dom, "/preload_fixture has no unwind tables here; build it with -f"))
        << dom.substr(0, 3000);
}

// A C++ site is headed by the function that grew the vector, not by
// operator new, as the report's summaries are.
TEST(kestro_run_page, a_cxx_site_is_headed_by_the_frame_past_the_allocator) {
    SKIP_WITHOUT_CHROMIUM();
    std::string dom;
    ASSERT_NO_FATAL_FAILURE(drawn_page("cxx.html", "8", {CXX_FIXTURE, "vector"}, &dom));
    std::string check = page_check(dom);
    EXPECT_GE(check_value(check, "answer_shown"), 1) << check;
    std::string head = between(dom, ">", "</summary>", "<summary class=\"answer\"");
    EXPECT_EQ(head.rfind("collect_samples(unsigned int)", 0), 0u) << head;
    EXPECT_TRUE(has(head, "(through operator new(")) << head;
}

// The boxes of the texts the chart drew, as the page recorded them.
struct text_box {
    std::string text;
    double x0, y0, x1, y1;
};
std::vector<text_box> chart_texts(const std::string &check) {
    std::vector<text_box> v;
    size_t at = check.find("\"chart_texts\":[");
    if (at == std::string::npos) return v;
    at += 15;
    while (at < check.size() && check[at] == '[') {
        size_t open = at + 1, close = check.find('"', open + 1);
        if (check[open] != '"' || close == std::string::npos) break;
        text_box b;
        b.text = check.substr(open + 1, close - open - 1);
        const char *p = check.c_str() + close + 1;
        char *end;
        double *fields[] = {&b.x0, &b.y0, &b.x1, &b.y1};
        for (double *f : fields) {
            *f = strtod(p + 1, &end);  // past the comma
            p = end;
        }
        if (*p != ']') break;
        v.push_back(b);
        at = (size_t)(p - check.c_str()) + 1;
        if (at < check.size() && check[at] == ',') at++;
    }
    return v;
}

// A timeline that rises to the blocks and bytes given, in place of the
// recorded one in the page's copy of the report.
std::string with_timeline(std::string html, unsigned long long blocks, unsigned long long bytes) {
    size_t at = html.find("\"timeline\": [[");
    size_t end = at == std::string::npos ? at : html.find("]]", at);
    if (end == std::string::npos) return "";
    std::string t = "\"timeline\": [";
    for (unsigned i = 0; i <= 20; i++)
        t += std::string(i ? ", " : "") + "[" + std::to_string(i * 100) + ", " + std::to_string(bytes / 20 * i) +
             ", " + std::to_string(blocks / 20 * i) + "]";
    return html.replace(at, end + 2 - at, t + "]");
}

// Counts of seven digits and more on the chart's axes: no text it draws
// lies over another, the axes' titles beside their widest tick labels.
TEST(kestro_run_page, the_chart_s_axis_titles_clear_their_tick_labels) {
    SKIP_WITHOUT_CHROMIUM();
    struct {
        const char *what;
        unsigned long long blocks, bytes;
        size_t digits;  // of the blocks' axis's longest label
    } cases[] = {
        {"seven-digit blocks", 9000000, 3ull << 30, 7},
        {"ten-digit blocks", 4000000000ull, 900ull << 40, 10},
        {"few blocks", 40, 4000, 2},
    };
    std::string page = temp_path("chart.html");
    run_result r = run_program({KESTRO_RUN, "--report", "/dev/null", "--html", page, "--", PAGE_FIXTURE});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string html = read_file(page);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(page, with_timeline(html, c.blocks, c.bytes)));
        run_result b = browse(page);
        ASSERT_EQ(b.status, 0) << b.err;
        std::string check = page_check(b.out);
        ASSERT_EQ(check_value(check, "done"), 1) << check;
        std::vector<text_box> boxes = chart_texts(check);
        for (const char *text : {"live bytes", "live blocks", "seconds since the start"})
            EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(), [&](const text_box &t) { return t.text == text; }))
                << "the chart drew no \"" << text << "\": " << check;
        size_t longest = 0;
        for (const text_box &t : boxes) {
            std::string d = t.text;
            d.erase(std::remove(d.begin(), d.end(), ','), d.end());
            if (!d.empty() && d.find_first_not_of("0123456789") == std::string::npos) longest = std::max(longest, d.size());
        }
        EXPECT_EQ(longest, c.digits) << check;
        // Within the canvas too (the browser draws at one pixel a CSS pixel).
        long long width = check_value(check, "chart_width"), height = check_value(check, "chart_height");
        for (const text_box &t : boxes)
            EXPECT_TRUE(t.x0 >= 0 && t.y0 >= 0 && t.x1 <= width && t.y1 <= height)
                << "\"" << t.text << "\" (" << t.x0 << ", " << t.y0 << ")-(" << t.x1 << ", " << t.y1
                << ") leaves the chart of " << width << "x" << height;
        for (size_t i = 0; i < boxes.size(); i++)
            for (size_t j = i + 1; j < boxes.size(); j++) {
                const text_box &p = boxes[i], &q = boxes[j];
                EXPECT_FALSE(p.x0 < q.x1 && q.x0 < p.x1 && p.y0 < q.y1 && q.y0 < p.y1)
                    << "\"" << p.text << "\" (" << p.x0 << ", " << p.y0 << ")-(" << p.x1 << ", " << p.y1
                    << ") lies over \"" << q.text << "\" (" << q.x0 << ", " << q.y0 << ")-(" << q.x1 << ", "
                    << q.y1 << ")";
            }
    }
    unlink(page.c_str());
}

TEST(kestro_run_page, a_page_that_cannot_be_written_is_refused_or_reported) {
    struct {
        const char *what;
        std::string path;
        int status;
        const char *message;
        const char *out;
    } cases[] = {
        {"a missing directory", temp_path("no-such-dir") + "/page.html", 2, "cannot write the page to", ""},
        {"a directory", "/tmp", 2, "cannot write the page to", ""},
        {"a full device", "/dev/full", 2, "writing the page failed", "page fixture\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run_program({KESTRO_RUN, "--report", "/dev/null", "--html", c.path, "--", PAGE_FIXTURE});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
