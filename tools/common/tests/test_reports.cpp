// The typed reading of kestro-run's reports and kestro-stats' readings:
// every field read back where it is, what is required refused where it is
// missing or of another kind, and optional fields of another kind left
// at their defaults rather than taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports.h"

namespace {

// A report as kestro-run lays one out, every field given.
const char full_report[] = R"J({"pid": 42, "tracked": true, "depth": 4, "symbols": "the ELF symbol tables", "cpu_seconds": 0.125,
"live": {"bytes": 300, "blocks": 3},
"temporary": 7, "sizes": {"0": 1, "64": 9},
"peak": {"bytes": 900, "blocks": 8, "consumers": [{"site": 1, "bytes": 800, "blocks": 6}]},
"shared": {"site": 2, "calls": 5, "all_calls": 50, "sites_max": 16, "text": "the table was full"},
"leak_kinds": "known",
"sampled": {"mean_bytes": 65536, "calls": {"malloc": 11}, "releases": 7, "exact": ["live", "sampled.calls"],
 "estimates": ["sites.live_bytes", 3, "sites.allocs"], "text": "sampled: one allocation in 64K"},
"host_records": {"types": [{"name": "t\u00e9", "allocs": 4, "frees": 1, "live": 3, "requested_bytes": 40, "allocated_bytes": 48, "zero_size": 0}], "groups": []},
"interval_ms": 100,
"timeline": [[0, 0, 0], [100, 300, 3]],
"sites": [
{"frames": [{"address": "0x1234", "function": "fx_leak", "file": "/src/a.c", "line": 12, "object": "/bin/a", "offset": 16, "inlined": true},
 {"address": "0x1234", "function": null, "file": null, "line": 0, "object": "/bin/a", "offset": 52, "inlined": false}],
 "cut": {"address": "0x99", "object": "/lib/b.so", "flag": "-funwind-tables", "text": "stack cut"},
 "site": 1, "shards": 2, "entry": "malloc", "function": "fx_leak", "object": "/bin/a", "where": "fx_leak (/bin/a)",
 "summary_frame": 1, "live_blocks": 3, "live_bytes": 300, "allocs": 10, "frees": 7, "calls": 11, "requested_bytes": 1000,
 "grown_bytes": 5, "temporary": 7, "sizes": {"64": 9},
 "kinds": {"lost": {"bytes": 100, "blocks": 1}, "unscanned": {"bytes": 0, "blocks": 0}},
 "peak_bytes": 900, "peak_blocks": 8, "peak_exact": false, "at_peak_bytes": 800, "at_peak_blocks": 6}
],
"entry_points": [
{"name": "malloc", "live_blocks": 3, "live_bytes": 300, "allocs": 10, "frees": 7, "calls": 11, "requested_bytes": 1000, "grown_bytes": 5}
]}
)J";

// The fixture gives neighbouring figures different values (peak 900 bytes against 800 at the peak,
// 8 blocks against 6), so a field filled from its neighbour's key fails here. The document's own
// order is kept in the lists, which is why the checks can go by index.
TEST(Reports, EveryFieldOfAReportReadBack) {
    run_report_doc r;
    std::string why;
    // An ASSERT, because every check below reads what this call filled in; the reason streamed on
    // failure comes from the reader itself.
    ASSERT_TRUE(parse_run_report(full_report, &r, &why)) << why;
    EXPECT_EQ(r.pid, 42);
    EXPECT_TRUE(r.tracked);
    EXPECT_EQ(r.depth, 4u);
    EXPECT_EQ(r.symbols, "the ELF symbol tables");
    EXPECT_DOUBLE_EQ(r.cpu_seconds, 0.125);
    EXPECT_EQ(r.live_bytes, 300u);
    EXPECT_EQ(r.live_blocks, 3u);
    EXPECT_EQ(r.temporary, 7u);
    // The size is asserted before the list is indexed: sizes[1] of a shorter vector would be
    // undefined behaviour, not a failed check. The same holds for the other ASSERT_EQ lines on
    // sizes here.
    ASSERT_EQ(r.sizes.size(), 2u);
    // A bucket's low bound is the member's key turned from text into a number, its count the
    // member's value: "64": 9 gives low 64 and count 9.
    EXPECT_EQ(r.sizes[1].low, 64u);
    EXPECT_EQ(r.sizes[1].count, 9u);
    EXPECT_TRUE(r.peak.present);
    EXPECT_EQ(r.peak.bytes, 900u);
    ASSERT_EQ(r.consumers.size(), 1u);
    EXPECT_EQ(r.consumers[0].bytes, 800u);
    // An object under "shared" is what sets this flag; the next test has null there and expects
    // false.
    EXPECT_TRUE(r.shared);
    EXPECT_EQ(r.sites_max, 16u);
    EXPECT_EQ(r.shared_text, "the table was full");
    EXPECT_EQ(r.leak_kinds, "known");
    EXPECT_TRUE(r.sampled);
    EXPECT_EQ(r.sample_mean, 65536u);
    EXPECT_EQ(r.sampled_exact, (std::vector<std::string>{"live", "sampled.calls"}));
    // The list in the text has three entries, the middle one the number 3. Only that entry is
    // dropped, and the report as a whole is still accepted.
    EXPECT_EQ(r.sampled_estimates, (std::vector<std::string>{"sites.live_bytes", "sites.allocs"})) << "a name not text left out";
    EXPECT_EQ(r.sampled_text, "sampled: one allocation in 64K");
    // Known and empty are two different answers: the records object is there, so host_known is
    // true, while its "groups" list has nothing in it. A null object gives host_known false.
    EXPECT_TRUE(r.host_known);
    ASSERT_EQ(r.host_types.size(), 1u);
    EXPECT_EQ(r.host_types[0].name, "t\xc3\xa9");
    EXPECT_EQ(r.host_types[0].allocated_bytes, 48u);
    EXPECT_TRUE(r.host_groups.empty());
    EXPECT_EQ(r.interval_ms, 100u);
    EXPECT_EQ(r.timeline, (std::vector<std::vector<uint64_t>>{{0, 0, 0}, {100, 300, 3}}));
    ASSERT_EQ(r.sites.size(), 1u);
    const run_site_doc &s = r.sites[0];
    ASSERT_EQ(s.frames.size(), 2u);
    // A frame counts as named when its "function" is text. The second frame has null there, so
    // named is false, and its null file reads as empty text rather than as a refusal.
    EXPECT_TRUE(s.frames[0].named);
    EXPECT_EQ(s.frames[0].function, "fx_leak");
    EXPECT_EQ(s.frames[0].file, "/src/a.c");
    EXPECT_EQ(s.frames[0].line, 12u);
    EXPECT_TRUE(s.frames[0].inlined);
    // The address stays the text the report gave, while the offset is read as a number.
    EXPECT_EQ(s.frames[0].address, "0x1234");
    EXPECT_FALSE(s.frames[1].named);
    EXPECT_EQ(s.frames[1].file, "");
    EXPECT_EQ(s.frames[1].offset, 52u);
    EXPECT_TRUE(s.cut);
    EXPECT_EQ(s.cut_object, "/lib/b.so");
    EXPECT_EQ(s.cut_flag, "-funwind-tables");
    EXPECT_EQ(s.site, 1);
    EXPECT_EQ(s.shards, 2u);
    EXPECT_EQ(s.entry, "malloc");
    EXPECT_EQ(s.function, "fx_leak");
    EXPECT_EQ(s.where, "fx_leak (/bin/a)");
    EXPECT_EQ(s.summary_frame, 1);
    EXPECT_EQ(s.frees, 7u);
    EXPECT_EQ(s.calls, 11u);
    EXPECT_EQ(s.requested_bytes, 1000u);
    EXPECT_EQ(s.grown_bytes, 5u);
    // kind() looks a kind up by name and returns a pointer, null when the site has no such kind.
    // "unscanned" is there with zero bytes and zero blocks, so its pointer is not null: callers
    // can tell zero from not given.
    ASSERT_NE(s.kind("lost"), nullptr);
    EXPECT_EQ(s.kind("lost")->bytes, 100u);
    EXPECT_NE(s.kind("unscanned"), nullptr);
    EXPECT_EQ(s.kind("reachable"), nullptr);
    EXPECT_TRUE(s.peaks);
    EXPECT_FALSE(s.peak_exact);
    EXPECT_EQ(s.peak_blocks, 8u);
    EXPECT_EQ(s.at_peak_blocks, 6u);
    ASSERT_EQ(r.entry_points.size(), 1u);
    EXPECT_EQ(r.entry_points[0].name, "malloc");
    EXPECT_EQ(r.entry_points[0].grown_bytes, 5u);
}

// The nulls of a run without --track, --leak-kinds or the host's records,
// and optional fields of the wrong kind: absent, not misread.
TEST(Reports, NullsAndOptionalFieldsOfAnotherKindAreAbsent) {
    // Besides the nulls, this text has a timeline that is a string, frees written as "7", calls of
    // -3, a function that is a number, and a summary_frame of 0 where there are no frames. None of
    // them may make the parse fail.
    const char text[] = R"J({"pid": -1, "depth": 1, "live": {"bytes": 0, "blocks": 0}, "peak": null, "shared": null,
"leak_kinds": null, "sampled": null, "host_records": null, "cpu_seconds": null, "timeline": "x",
"sites": [{"frames": [], "entry": "(other)", "live_bytes": 0, "live_blocks": 0, "allocs": 1, "cut": null,
 "kinds": null, "peak_bytes": null, "peak_blocks": null, "frees": "7", "calls": -3, "summary_frame": 0,
 "function": 5}]})J";
    run_report_doc r;
    std::string why;
    ASSERT_TRUE(parse_run_report(text, &r, &why)) << why;
    // The pid is signed, and -1 is a value the reader accepts, not a missing pid.
    EXPECT_EQ(r.pid, -1);
    EXPECT_FALSE(r.peak.present);
    EXPECT_FALSE(r.shared);
    EXPECT_EQ(r.leak_kinds, "");
    EXPECT_FALSE(r.sampled);
    EXPECT_EQ(r.sample_mean, 0u);
    EXPECT_FALSE(r.host_known);
    EXPECT_TRUE(r.timeline.empty());
    // "entry_points" is not in the text at all, which leaves an empty list: a report may do
    // without it.
    EXPECT_TRUE(r.entry_points.empty());
    ASSERT_EQ(r.sites.size(), 1u);
    const run_site_doc &s = r.sites[0];
    EXPECT_FALSE(s.cut);
    EXPECT_TRUE(s.kinds.empty());
    EXPECT_FALSE(s.peaks);
    // The text "7" is not converted to the number 7; the count stays at its default of zero.
    EXPECT_EQ(s.frees, 0u);
    // A count of -3 is left at zero. Stored as unsigned it would have turned into a figure near
    // 2^64.
    EXPECT_EQ(s.calls, 0u);
    // Frame 0 of an empty list does not exist, so the index becomes -1. Code that tests for a
    // negative index before using it can then index the frames without a further check.
    EXPECT_EQ(s.summary_frame, -1) << "an index past the frames";
    EXPECT_EQ(s.function, "");
    // The site gave no number of its own, and -1 stands for that, as 0 could be a real number.
    EXPECT_EQ(s.site, -1);
}

// What a comparison needs, each missing or of another kind in turn.
TEST(Reports, ARunReportWithoutWhatIsRequiredIsRefused) {
    // %F is a mark that the helper below replaces with a frame, not a printf format. Leaving it in
    // place lets a case put in a bad frame, or replace the whole "[%F]".
    const std::string site = "{\"frames\": [%F], \"entry\": \"malloc\", \"live_bytes\": 1, \"live_blocks\": 1, \"allocs\": 1}";
    const std::string frame = "{\"function\": \"f\", \"file\": null, \"line\": 1, \"object\": \"/o\", \"offset\": 0, \"inlined\": false}";
    // The head is joined straight to "sites", so it has to end in a comma, as the one below does.
    auto report = [](const std::string &head, const std::string &sites) {
        return "{" + head + "\"sites\": [" + sites + "]}";
    };
    const std::string head = "\"pid\": 1, \"depth\": 4, \"live\": {\"bytes\": 1, \"blocks\": 1}, ";
    // Replaces the first occurrence only, so the order of fields in the templates matters: "1," in
    // the head hits the pid and not a later figure. It also checks that the text sought is there;
    // otherwise a changed template would leave a good document and the case would test nothing.
    auto with = [&](std::string s, const std::string &from, const std::string &to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    const std::string good_site = with(site, "%F", frame);
    // The unaltered document must parse first. Without this, a mistake in the templates would have
    // each case below refused for the wrong reason and still pass.
    ASSERT_TRUE([&] {
        run_report_doc r;
        std::string why;
        return parse_run_report(report(head, good_site), &r, &why);
    }());
    // Each case spoils one thing and names a part of the reason expected. Sites are counted from
    // 1, so a bad second site must give "site 2". A figure written 1.0 is refused although its
    // value is whole, and 9223372036854775808, one past INT64_MAX, although it fits 64 unsigned
    // bits.
    const struct {
        const char *name;
        std::string text, why;
    } cases[] = {
        {"not JSON", "{", "not JSON: "},
        {"an array", "[]", "not a report of kestro-run"},
        {"no pid", report(with(head, "\"pid\": 1, ", ""), good_site), "not a report of kestro-run"},
        {"a pid of text", report(with(head, "1,", "\"1\","), good_site), "not a report of kestro-run"},
        {"no depth", report(with(head, "\"depth\": 4, ", ""), good_site), "not a report of kestro-run"},
        {"live bytes past INT64_MAX", report(with(head, "\"bytes\": 1", "\"bytes\": 9223372036854775808"), good_site),
         "not a report of kestro-run"},
        {"sites not an array", "{" + head + "\"sites\": {}}", "not a report of kestro-run"},
        {"no entry", report(head, with(good_site, "\"entry\": \"malloc\", ", "")), "site 1: no entry or frames"},
        {"frames not an array", report(head, with(site, "[%F]", "null")), "site 1: no entry or frames"},
        {"allocs negative", report(head, with(good_site, "\"allocs\": 1", "\"allocs\": -1")), "site 1: live_bytes"},
        {"live_blocks a fraction", report(head, good_site + ", " + with(good_site, "\"live_blocks\": 1", "\"live_blocks\": 1.0")),
         "site 2: live_bytes"},
        {"a frame without inlined", report(head, with(site, "%F", with(frame, ", \"inlined\": false", ""))),
         "site 1: a frame without"},
        {"a frame's function a number", report(head, with(site, "%F", with(frame, "\"f\"", "3"))), "site 1: a frame without"},
        {"a frame's file true", report(head, with(site, "%F", with(frame, "null", "true"))), "site 1: a frame without"},
        {"a frame's line negative", report(head, with(site, "%F", with(frame, "\"line\": 1", "\"line\": -1"))),
         "site 1: a frame without"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_report_doc r;
        std::string why;
        EXPECT_FALSE(parse_run_report(c.text, &r, &why)) << c.text;
        // A search for a part, not equality: the reason may go on after these words, for example
        // with what the JSON reader said.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// One file with two snapshot slots: one with figures, and one that is null. Between them they show
// which absences are accepted.
TEST(Reports, AStatsReadingReadBack) {
    const char text[] = R"J([
  {"file": "/tmp/kestro_stats/a", "process": "p", "fru": "f", "slot": "1", "pid": 7, "alive": "yes", "key": "k",
   "snapshots": {
    "now": {"bytes_callsite": 17, "bytes": 100, "blocks_callsite": 18, "blocks": -2, "time": 5, "age": 3,
      "bytes_site": {"file": "a.c", "line": 9, "function": "f"},
      "blocks_site": null},
    "boot": null}}
])J";
    std::vector<stats_file_doc> files;
    std::string why;
    ASSERT_TRUE(parse_stats_reading(text, &files, &why)) << why;
    ASSERT_EQ(files.size(), 1u);
    const stats_file_doc &f = files[0];
    EXPECT_EQ(f.file, "/tmp/kestro_stats/a");
    EXPECT_EQ(f.process, "p");
    EXPECT_EQ(f.slot, "1");
    EXPECT_EQ(f.pid, 7);
    EXPECT_EQ(f.alive, "yes");
    EXPECT_EQ(f.key, "k");
    // Both slots are listed, in the document's order, the null one too.
    ASSERT_EQ(f.snapshots.size(), 2u);
    const stats_snapshot_doc &now = f.snapshots[0];
    EXPECT_EQ(now.name, "now");
    EXPECT_TRUE(now.present);
    EXPECT_EQ(now.bytes, 100u);
    // A snapshot's block figure is signed, and -2 must come back as it is, where a run report's
    // counts may not be negative.
    EXPECT_EQ(now.blocks, -2);
    EXPECT_EQ(now.bytes_callsite, 17u);
    EXPECT_EQ(now.blocks_callsite, 18u);
    EXPECT_EQ(now.time, 5);
    EXPECT_TRUE(now.has_age);
    EXPECT_EQ(now.age, 3);
    EXPECT_TRUE(now.bytes_site.has_line);
    EXPECT_EQ(now.bytes_site.file, "a.c");
    EXPECT_EQ(now.bytes_site.line, 9u);
    EXPECT_EQ(now.bytes_site.function, "f");
    // A null site leaves has_line false, which is how the code that prints a site knows to show
    // its number alone.
    EXPECT_FALSE(now.blocks_site.has_line);
    EXPECT_EQ(f.snapshots[1].name, "boot");
    // The slot keeps its name with present false, so a comparison of two readings can tell an
    // empty slot from one never listed.
    EXPECT_FALSE(f.snapshots[1].present);
}

TEST(Reports, AStatsReadingWithoutWhatIsRequiredIsRefused) {
    // %S stands for the snapshots. Cases about other fields put nothing there, which leaves a
    // valid empty object, so the refusal can only come from the field they spoil.
    const std::string file = "{\"process\": \"p\", \"fru\": \"f\", \"slot\": \"1\", \"pid\": 7, \"snapshots\": {%S}}";
    const std::string snap = "\"now\": {\"bytes_callsite\": 1, \"bytes\": 1, \"blocks_callsite\": 1, \"blocks\": 1, \"time\": 1}";
    auto with = [](std::string s, const std::string &from, const std::string &to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // Files are counted from 1 in the reasons. In the last case the first file has no snapshots
    // and is accepted, so the refusal has to name file 2; its figure is one past INT64_MAX.
    const struct {
        const char *name;
        std::string text, why;
    } cases[] = {
        {"an object", "{}", "not a reading of kestro-stats"},
        {"no process", "[" + with(with(file, "%S", ""), "\"process\": \"p\", ", "") + "]", "file 1: not a reading"},
        {"a pid of text", "[" + with(with(file, "%S", ""), "7", "\"7\"") + "]", "file 1: not a reading"},
        {"snapshots an array", "[" + with(file, "{%S}", "[]") + "]", "file 1: not a reading"},
        {"a snapshot without its time", "[" + with(file, "%S", with(snap, ", \"time\": 1", "")) + "]",
         "file 1: the snapshot now lacks its figures"},
        {"bytes past INT64_MAX", "[" + with(file, "%S", "") + ", " +
                                     with(file, "%S", with(snap, "\"bytes\": 1", "\"bytes\": 9223372036854775808")) + "]",
         "file 2: the snapshot now lacks its figures"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<stats_file_doc> files;
        std::string why;
        EXPECT_FALSE(parse_stats_reading(c.text, &files, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The kind is told from the outermost shape alone: an array is a stats reading, and an object with
// a "sites" member is a run report even when that member is null. Whether the contents are usable
// is for the loaders to decide.
TEST(Reports, TheKindOfADocument) {
    const struct {
        const char *text;
        report_kind kind;
    } cases[] = {{"[]", report_of_stats}, {"{\"sites\": []}", report_of_run}, {"{\"sites\": null}", report_of_run},
                 {"{\"pid\": 3}", report_neither}, {"3", report_neither}};
    for (const auto &c : cases) {
        // The document is declared in the loop and outlives the root value taken from it, which
        // reads out of the document.
        json_document d;
        std::string why;
        ASSERT_TRUE(d.parse(c.text, &why)) << why;
        EXPECT_EQ(kind_of_report(d.root()), c.kind) << c.text;
    }
}

}  // namespace
