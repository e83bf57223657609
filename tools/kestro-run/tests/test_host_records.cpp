// A host built with kestro under kestro-run (host_records_fixture.c): the
// report, its JSON and a recording's replay carry the host's own type and
// group records as its own totals report gives them, without the records
// the preload mode charges the program's calls to, even where a name is
// one of theirs; after an end without exit handlers they are unknown.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include "preload_run.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// "type NAME ALLOCS FREES LIVE REQUESTED ALLOCATED ZERO", one per record.
using rows = std::multiset<std::string>;

// A name the preload mode's own records carry, types and groups alike: an
// entry point's. The fixture plants one of each kind.
bool preload_like(const std::string &, const std::string &name) {
    static const std::set<std::string> entries = {"malloc", "calloc", "realloc", "reallocarray",
                                                  "memalign", "posix_memalign", "aligned_alloc",
                                                  "valloc", "pvalloc", "(other)"};
    return entries.count(name) > 0;
}

// The tables of a totals report (the host's, or the report's section of
// the same layout), from the line after `from` up to `until` or the end.
rows table_rows(const std::string &text, const std::string &from, const std::string &until) {
    rows out;
    size_t at = text.find(from);
    if (at == std::string::npos) return out;
    std::istringstream in(text.substr(at + from.size()));
    std::string line, kind;
    while (std::getline(in, line) && line != until) {
        std::istringstream words(line);
        std::string first, rest, w;
        words >> first;
        if (first.empty()) continue;
        if ((first == "type" || first == "group") && has(line, " allocs ")) {
            kind = first;
            continue;
        }
        while (words >> w) rest += " " + w;
        out.insert(kind + " " + first + rest);
    }
    return out;
}

// The JSON's host_records line.
rows json_rows(const std::string &json, bool *null_out) {
    rows out;
    size_t at = json.find("\n\"host_records\": ");
    *null_out = at != std::string::npos && json.compare(at + 17, 5, "null,") == 0;
    if (at == std::string::npos || *null_out) return out;
    std::string line = json.substr(at + 1, json.find('\n', at + 1) - at - 1);
    size_t groups = line.find("\"groups\": [");
    static const std::regex row(
        "\\{\"name\": \"([^\"\\\\]*)\", \"allocs\": (\\d+), \"frees\": (\\d+), \"live\": (\\d+), "
        "\"requested_bytes\": (\\d+), \"allocated_bytes\": (\\d+), \"zero_size\": (\\d+)\\}");
    for (std::sregex_iterator i(line.begin(), line.end(), row), end; i != end; ++i) {
        const std::smatch &m = *i;
        std::string r = (size_t)m.position(0) > groups ? "group" : "type";
        for (size_t k = 1; k < m.size(); k++) r += " " + m[k].str();
        out.insert(r);
    }
    return out;
}

std::string kind_of(const std::string &row) { return row.substr(0, row.find(' ')); }
std::string name_of(const std::string &row) {
    size_t a = row.find(' ') + 1;
    return row.substr(a, row.find(' ', a) - a);
}

// Split into the host's rows and those with a preload-like name.
void split(const rows &all, rows *plain, rows *like) {
    for (const std::string &r : all) (preload_like(kind_of(r), name_of(r)) ? like : plain)->insert(r);
}

std::string text_of(const rows &r) {
    std::string o;
    for (const std::string &s : r) o += s + "\n";
    return o;
}

struct reports {
    run_result run;
    std::string json, table, replay_json, replay_table;
};

reports run_fixture(const std::string &how) {
    reports r;
    std::string rec = temp_path("host-records-" + how + ".rec"), json = temp_path("host-records.json"),
                table = temp_path("host-records.txt");
    unlink(rec.c_str());
    r.run = run_program({KESTRO_RUN, "--record", rec, "--json", "--report", json, "--", HOST_RECORDS_FIXTURE, how},
                        {}, false, 120);
    r.json = read_file(json);
    run_result t = run_program({KESTRO_RUN, "--replay", rec, "--report", table}, {}, false, 120);
    EXPECT_EQ(t.status, 0) << t.err;
    r.replay_table = read_file(table);
    t = run_program({KESTRO_RUN, "--replay", rec, "--json", "--report", json}, {}, false, 120);
    EXPECT_EQ(t.status, 0) << t.err;
    r.replay_json = read_file(json);
    unlink(rec.c_str()), unlink(json.c_str()), unlink(table.c_str());
    return r;
}

const char *const section = "kestro: the program's own records at exit (libkestro.so's types and groups):\n";

TEST(host_records, the_hosts_types_and_groups_are_its_totals_report_without_the_preload_modes) {
    reports r = run_fixture("exit");
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    rows own, own_like;
    split(table_rows(r.run.out, "totals\n", "end"), &own, &own_like);
    ASSERT_FALSE(own.empty()) << r.run.out;
    // Each place the report carries them: the JSON of the run, its
    // recording's replay as JSON and as a table.
    bool is_null = true;
    struct place {
        const char *what;
        rows got;
    } places[] = {
        {"json", json_rows(r.json, &is_null)},
        {"replayed json", json_rows(r.replay_json, &is_null)},
        {"replayed table", table_rows(r.replay_table, section, "")},
    };
    unsigned allocs = 0, requested = 0;
    ASSERT_EQ(sscanf(r.run.out.c_str(), "planted allocs=%u frees=0 requested=%u", &allocs, &requested), 2);
    for (const place &p : places) {
        SCOPED_TRACE(p.what);
        rows plain, like;
        split(p.got, &plain, &like);
        EXPECT_EQ(text_of(plain), text_of(own)) << r.json;
        // Of the preload-like names only the two planted ones, with what
        // the host charged them (its totals report adds the preload
        // mode's records of those names).
        char want[160];
        snprintf(want, sizeof want, "group malloc %u 0 %u %u", allocs, allocs, requested);
        std::string group = want;
        snprintf(want, sizeof want, "type malloc %u 0 %u %u", allocs, allocs, requested);
        std::string type = want;
        ASSERT_EQ(like.size(), 2u) << text_of(like);
        EXPECT_EQ(like.begin()->rfind(group, 0), 0u) << text_of(like);
        EXPECT_EQ(std::next(like.begin())->rfind(type, 0), 0u) << text_of(like);
    }
    EXPECT_FALSE(is_null);
}

TEST(host_records, an_end_without_exit_handlers_leaves_them_unknown) {
    reports r = run_fixture("kill");
    EXPECT_TRUE(has(r.run.out, "\nend\n")) << r.run.out;
    for (const std::string *json : {&r.json, &r.replay_json}) {
        bool is_null = false;
        EXPECT_TRUE(json_rows(*json, &is_null).empty());
        EXPECT_TRUE(is_null) << *json;
    }
    EXPECT_TRUE(has(r.replay_table, "kestro: the program's own records (libkestro.so's types and groups) unknown: "
                                    "the program ended without its exit handlers\n"))
        << r.replay_table;
    EXPECT_FALSE(has(r.replay_table, section));
}

#ifdef HOST_KESTRO_RUN
// This 32-bit build's recording, replayed by the workstation's 64-bit
// kestro-run: the same records as the run's own report.
TEST(host_records, a_64_bit_kestro_run_replays_them_from_this_build_s_recording) {
    if (access(HOST_KESTRO_RUN, X_OK) != 0) GTEST_SKIP() << "no 64-bit kestro-run at " << HOST_KESTRO_RUN;
    std::string rec = temp_path("host-records-wide.rec"), json = temp_path("host-records-wide.json"),
                wide = temp_path("host-records-wide.replay");
    unlink(rec.c_str());
    run_result r = run_program({KESTRO_RUN, "--record", rec, "--json", "--report", json, "--", HOST_RECORDS_FIXTURE, "exit"},
                               {}, false, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    run_result w = run_program({HOST_KESTRO_RUN, "--replay", rec, "--json", "--report", wide}, {}, false, 120);
    EXPECT_EQ(w.status, 0) << w.err;
    bool is_null = true;
    rows own = json_rows(read_file(json), &is_null);
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(text_of(json_rows(read_file(wide), &is_null)), text_of(own));
    EXPECT_FALSE(is_null);
    for (const std::string &f : {rec, json, wide}) unlink(f.c_str());
}
#endif

}  // namespace
