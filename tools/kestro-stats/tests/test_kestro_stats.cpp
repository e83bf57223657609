// kestro-stats on stats files made byte by byte: names, snapshot lines, the
// three outputs, and files that are not stats files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "liveness.h"
#include "reader.h"
#include "run_stats.h"

namespace {

// The reference time that run() hands to the command. Times in the fixtures are offsets from it
// and the expected tables spell out the results, so now - 45 must print as 2025-12-22T16:57:51Z
// with age 45s. Moving it means rewriting those texts too.
constexpr int64_t now = 1766422716;  // 2025-12-22T16:58:36Z

// "\n%u, %llu, %u, %zd, %lld\n", as the library writes a slot.
std::string line(uint64_t bytes_cs, uint64_t bytes, uint64_t blocks_cs, int64_t blocks,
                 int64_t time) {
    // Arguments follow the order in the file: call site of the byte mark, bytes, call site of the
    // block mark, blocks, time. line(1, 2, 3, 4, 5) gives "\n1, 2, 3, 4, 5\n", with the newline at
    // both ends that ks_parse_snapshot insists on.
    return "\n" + std::to_string(bytes_cs) + ", " + std::to_string(bytes) + ", " +
           std::to_string(blocks_cs) + ", " + std::to_string(blocks) + ", " +
           std::to_string(time) + "\n";
}

// The 1024 bytes of a file: key and NUL at 0, each slot's bytes at its
// offset, zeros elsewhere.
std::string content(const std::string &key, const std::array<std::string, 5> &slots) {
    // An empty slot string replaces nothing, so that slot stays zero and reads as never written.
    // The texts are not checked or cut here, which lets tests put malformed lines into a slot.
    std::string b(ks_file_size, '\0');
    b.replace(0, key.size(), key);
    for (int i = 0; i < 5; ++i) b.replace(ks_first_slot + i * ks_slot_size, slots[i].size(), slots[i]);
    // Replacing as many bytes as are inserted keeps the length. Only a text that runs past the end
    // of the file would make the string longer, and this check catches that mistake in a fixture.
    EXPECT_EQ(b.size(), ks_file_size);
    return b;
}

// Owns one new directory and removes it, contents included, when it goes out of scope. Pass it by
// reference: a copy would delete the directory while the first object still uses it.
struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/kestro-stats-test.XXXXXX";
        // mkdtemp overwrites the X characters in place, so t has to be a writable array and path
        // can be taken only afterwards. The check is an EXPECT because a fatal ASSERT cannot be
        // used in a constructor.
        EXPECT_NE(mkdtemp(t), nullptr);
        path = t;
    }
    ~temp_dir() {
        // The tests also leave subdirectories, a FIFO and symbolic links behind. rm -rf removes
        // all of these and deletes a link itself rather than what it points at.
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Creates name, or truncates what is there, and returns the full path. The name may contain a
    // subdirectory, such as "21/stat" in a fake_proc, but that directory must exist already. The
    // length comes from the string, so zero bytes are written like others.
    std::string write(const std::string &name, const std::string &bytes) const {
        std::string p = path + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        return p;
    }
};

using result = ks_result;

// Runs the command with the fixed time. With the default proc, a pid other than 1 has no entry
// while init's is visible, so processes count as ended and ALIVE reads "no" unless a test passes
// another proc directory.
result run(std::vector<std::string> args, const char *default_dir = "/nonexistent/kestro",
           const char *proc = init_only_proc(), FILE *out_to = nullptr) {
    return ks_run(std::move(args), now, default_dir, proc, out_to);
}

// ---- file names ---------------------------------------------------------------

TEST(StatsFileName, SplitsPidThenSlotAndFruFromTheEnd) {
    // Names are read from the end: pid, slot, FRU, and the rest is the process, so a_b_c_d_1 gives
    // process a_b, FRU c, slot d. The default slot SLOT_NUM holds an underscore and is taken whole
    // when a FRU field still precedes it. In app_SLOT_NUM_5 none would be left, so the slot is NUM
    // and the FRU is SLOT. Empty parts are allowed as long as their underscores are there.
    struct { const char *name, *process, *fru, *slot; int32_t pid; } cases[] = {
        {"my_app_FRU_SLOT_NUM_1234.kestro", "my_app", "FRU", "SLOT_NUM", 1234},  // defaults
        {"board_ctl_rack7_s3_42.kestro", "board_ctl", "rack7", "s3", 42},
        {"a_b_c_d_1.kestro", "a_b", "c", "d", 1},                // '_' in FRU or slot is ambiguous
        {"app__SLOT_NUM_5.kestro", "app", "", "SLOT_NUM", 5},    // PROCESS_FRU set but empty
        {"app_fru__5.kestro", "app", "fru", "", 5},              // PROCESS_SLOT set but empty
        {"app_SLOT_NUM_5.kestro", "app", "SLOT", "NUM", 5},      // too short for the default
        {"_FRU_SLOT_NUM_7.kestro", "", "FRU", "SLOT_NUM", 7},
        {"process_FRU_SLOT_NUM_2147483647.kestro", "process", "FRU", "SLOT_NUM", 2147483647},
    };
    for (auto &c : cases) {
        ks_file f;
        ASSERT_TRUE(ks_parse_name(c.name, &f)) << c.name;
        EXPECT_EQ(f.process, c.process) << c.name;
        EXPECT_EQ(f.fru, c.fru) << c.name;
        EXPECT_EQ(f.slot, c.slot) << c.name;
        EXPECT_EQ(f.pid, c.pid) << c.name;
    }
}

// The pid must be present, all digits and within 32 signed bits: 2147483647 is accepted above and
// 2147483648 is refused here. FRU_SLOT_1 fails because nothing separates a process from the FRU,
// while _FRU_SLOT_NUM_7 passes with an empty process.
TEST(StatsFileName, RefusesOtherShapes) {
    for (const char *name : {"app_FRU_SLOT_NUM_1.txt", "app_FRU_SLOT_NUM_1", "app_FRU_SLOT_.kestro",
                             "app_FRU_SLOT_12a.kestro", "app_FRU_SLOT_-1.kestro",
                             "app_FRU_SLOT_2147483648.kestro", "FRU_SLOT_1.kestro",
                             "app.kestro", ".kestro"}) {
        ks_file f;
        EXPECT_FALSE(ks_parse_name(name, &f)) << name;
    }
}

// ---- snapshot slots ---------------------------------------------------------

std::string slot_bytes(const std::string &text) {
    // The result is exactly one slot long whatever the text's length: shorter text is followed by
    // zeros, longer text is cut. A text of slot length or more therefore leaves no zero byte at
    // the end, which is the "line fills the slot" case.
    std::string s(ks_slot_size, '\0');
    s.replace(0, std::min(text.size(), ks_slot_size), text.substr(0, ks_slot_size));
    return s;
}

// The cases reach the ends of the fields: the largest 32-bit call site, UINT64_MAX bytes, and both
// signs of the 64-bit blocks and time. A line of zeros is a written snapshot, unlike a slot of
// zero bytes.
TEST(StatsFileSlot, ParsesTheSnapshotLine) {
    struct { std::string text; ks_snapshot want; } cases[] = {
        {line(4660, 1000, 4661, 3, now), {true, 4660, 1000, 4661, 3, now}},
        {line(4294967295u, UINT64_MAX, 4294967295u, -1, -5),
         {true, 4294967295u, UINT64_MAX, 4294967295u, -1, -5}},
        {"\n0, 0, 0, 0, 1766400000\n", {true, 0, 0, 0, 0, 1766400000}},  // no thread registered
        {"\n1, 2, 3, -9223372036854775808, 9223372036854775807\n",
         {true, 1, 2, 3, INT64_MIN, INT64_MAX}},
        {"", {false, 0, 0, 0, 0, 0}},  // never written
    };
    for (auto &c : cases) {
        std::string b = slot_bytes(c.text);
        ks_snapshot s;
        // A null return means no error, and that includes a slot never written. A caller has to
        // look at present as well before it uses the numbers.
        ASSERT_EQ(ks_parse_snapshot((const unsigned char *)b.data(), &s), nullptr) << c.text;
        EXPECT_EQ(s.present, c.want.present) << c.text;
        EXPECT_EQ(s.bytes_callsite, c.want.bytes_callsite) << c.text;
        EXPECT_EQ(s.bytes, c.want.bytes) << c.text;
        EXPECT_EQ(s.blocks_callsite, c.want.blocks_callsite) << c.text;
        EXPECT_EQ(s.blocks, c.want.blocks) << c.text;
        EXPECT_EQ(s.time, c.want.time) << c.text;
    }
}

// The reasons also fix which check wins. A slot full of '7' has no leading newline either, yet it
// is reported as filling the slot. A slot that starts with zeros but has a later 'x' is damaged,
// not unwritten. The range cases are one past UINT64_MAX for bytes and one past INT64_MAX for the
// time.
TEST(StatsFileSlot, RefusesAnythingElse) {
    struct { std::string text; const char *why; } cases[] = {
        {"1, 2, 3, 4, 5\n", "line does not begin with a newline"},
        {"\n1, 2, 3, 4, 5", "line does not end with a newline"},
        {std::string(ks_slot_size, '7'), "line fills the slot"},
        {"\n" + std::string(ks_slot_size - 2, '1') + "\n", "line fills the slot"},
        {line(1, 2, 3, 4, 5) + std::string(1, '\0') + "x", "bytes after the line are not zero"},
        {std::string(100, '\0') + "x", "bytes after the line are not zero"},
        {"\n1,2, 3, 4, 5\n", "fields are not separated by \", \""},
        {"\n1, 2, 3, 4\n", "fields are not separated by \", \""},
        {"\n1, 2, 3, 4, 5, 6\n", "text after the fifth field"},
        {"\n1, 2, 3, 4, 5\n\n", "text after the fifth field"},
        {"\n1, 18446744073709551616, 3, 4, 5\n", "a field is out of range"},
        {"\n1, 2, 3, 4, 9223372036854775808\n", "a field is out of range"},
        {"\n-1, 2, 3, 4, 5\n", "a field is not a decimal number"},
        {"\n1, 2, 3, x, 5\n", "a field is not a decimal number"},
        {"\n1, 2, 3, +4, 5\n", "a field is not a decimal number"},
        {"\n 1, 2, 3, 4, 5\n", "a field is not a decimal number"},
    };
    for (auto &c : cases) {
        std::string b = slot_bytes(c.text);
        ks_snapshot s;
        // The reason is compared word for word, because the command prints it after the slot's
        // name. A refused slot must also leave present false, so that a half-parsed line cannot
        // pass for a snapshot.
        const char *why = ks_parse_snapshot((const unsigned char *)b.data(), &s);
        EXPECT_STREQ(why, c.why) << c.text;
        EXPECT_FALSE(s.present) << c.text;
    }
}

// ---- whole files through the command ------------------------------------------

// One file with every slot written (ages of each display form, a mark of
// zeros, the largest values) and one with only the hourly slot.
void write_two_files(const temp_dir &d) {
    // The ages cover each display form: 45 is 45s, 725 is 12m05s, 10920 is 3h02m, 187200 is two
    // days and four hours or 2d04h, and a time after now gives -5s. Call sites are written in
    // decimal and shown in hexadecimal in the table, so 305419896 appears as 0x12345678.
    d.write("board_ctl_rack7_s3_4242.kestro",
            content("fw-1.2", {line(4660, 1000, 4660, 3, now - 45),
                               line(305419896, 5000000, 3735928559u, 1200, now - 725),
                               line(0, 0, 0, 0, now - 10920),
                               line(1, UINT64_MAX, 2, -1, now - 187200),
                               line(7, 7, 7, 7, now + 5)}));
    // The empty key and four empty slots exercise the other side of each output: blank cells in
    // the table, null in JSON. The name sorts after board_ctl, which fixes the order of the rows.
    d.write("logger_FRU_SLOT_NUM_17.kestro",
            content("", {line(4096, 64, 4096, 2, now - 3600), "", "", "", ""}));
}

// The text is compared whole, so widths, alignment and the absence of trailing blanks are part of
// the contract. BYTES is widened by the 20 digits of the largest value, and a row without a
// snapshot ends right after the slot's name.
TEST(KestroStats, TableHasARowPerSnapshotAndLeavesEmptySlotsEmpty) {
    temp_dir d;
    write_two_files(d);
    result r = run({d.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
R"(PROCESS    FRU    SLOT       PID  ALIVE  SNAPSHOT  BYTES_CALLSITE                 BYTES  BLOCKS_CALLSITE  BLOCKS  TIME                     AGE  KEY
board_ctl  rack7  s3        4242  no     hourly    0x1234                          1000  0x1234                3  2025-12-22T16:57:51Z     45s  fw-1.2
board_ctl  rack7  s3        4242  no     daily     0x12345678                   5000000  0xdeadbeef         1200  2025-12-22T16:46:31Z  12m05s  fw-1.2
board_ctl  rack7  s3        4242  no     weekly    0x0                                0  0x0                   0  2025-12-22T13:56:36Z   3h02m  fw-1.2
board_ctl  rack7  s3        4242  no     monthly   0x1             18446744073709551615  0x2                  -1  2025-12-20T12:58:36Z   2d04h  fw-1.2
board_ctl  rack7  s3        4242  no     yearly    0x7                                7  0x7                   7  2025-12-22T16:58:41Z     -5s  fw-1.2
logger     FRU    SLOT_NUM    17  no     hourly    0x1000                            64  0x1000                2  2025-12-22T15:58:36Z   1h00m
logger     FRU    SLOT_NUM    17  no     daily
logger     FRU    SLOT_NUM    17  no     weekly
logger     FRU    SLOT_NUM    17  no     monthly
logger     FRU    SLOT_NUM    17  no     yearly
)");
}

TEST(KestroStats, JsonGivesTheSameWithNullForEmptySlots) {
    temp_dir d;
    write_two_files(d);
    // The directory is given with a trailing slash, and the expected file paths hold just one, so
    // the join must not double it. Call sites are decimal numbers here, where the table and
    // Prometheus use hexadecimal.
    result r = run({"--json", d.path + "/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string dir = d.path + "/";
    EXPECT_EQ(r.out, R"([
  {"file": ")" + dir + R"(board_ctl_rack7_s3_4242.kestro", "process": "board_ctl", "fru": "rack7", "slot": "s3", "pid": 4242, "alive": false, "key": "fw-1.2",
   "snapshots": {
    "hourly": {"bytes_callsite": 4660, "bytes": 1000, "blocks_callsite": 4660, "blocks": 3, "time": 1766422671, "age": 45},
    "daily": {"bytes_callsite": 305419896, "bytes": 5000000, "blocks_callsite": 3735928559, "blocks": 1200, "time": 1766421991, "age": 725},
    "weekly": {"bytes_callsite": 0, "bytes": 0, "blocks_callsite": 0, "blocks": 0, "time": 1766411796, "age": 10920},
    "monthly": {"bytes_callsite": 1, "bytes": 18446744073709551615, "blocks_callsite": 2, "blocks": -1, "time": 1766235516, "age": 187200},
    "yearly": {"bytes_callsite": 7, "bytes": 7, "blocks_callsite": 7, "blocks": 7, "time": 1766422721, "age": -5}}},
  {"file": ")" + dir + R"(logger_FRU_SLOT_NUM_17.kestro", "process": "logger", "fru": "FRU", "slot": "SLOT_NUM", "pid": 17, "alive": false, "key": "",
   "snapshots": {
    "hourly": {"bytes_callsite": 4096, "bytes": 64, "blocks_callsite": 4096, "blocks": 2, "time": 1766419116, "age": 3600},
    "daily": null,
    "weekly": null,
    "monthly": null,
    "yearly": null}}
]
)");
}

// A slot never written yields no sample at all rather than a zero. Samples are grouped by metric,
// not by file, as the format wants one HELP and TYPE heading per metric. Each mark carries its own
// call site: 4096 is 0x1000 for bytes and 4097 is 0x1001 for blocks.
TEST(KestroStats, PrometheusHasASamplePerWrittenSlot) {
    temp_dir d;
    d.write("logger_FRU_SLOT_NUM_17.kestro",
            content("k", {line(4096, 64, 4097, 2, now - 3600), "", line(1, 2, 3, 4, 5), "", ""}));
    // The option comes after the path on purpose: options are accepted on either side of file
    // arguments.
    result r = run({d.path, "--prometheus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"(# HELP kestro_high_water_bytes Outstanding bytes of the heaviest call site of any thread at the snapshot.
# TYPE kestro_high_water_bytes gauge
kestro_high_water_bytes{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",snapshot="hourly",callsite="0x1000"} 64
kestro_high_water_bytes{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",snapshot="weekly",callsite="0x1"} 2
# HELP kestro_high_water_blocks Outstanding blocks of the heaviest call site of any thread at the snapshot.
# TYPE kestro_high_water_blocks gauge
kestro_high_water_blocks{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",snapshot="hourly",callsite="0x1001"} 2
kestro_high_water_blocks{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",snapshot="weekly",callsite="0x3"} 4
# HELP kestro_snapshot_timestamp_seconds Time of the most recent allocation when the snapshot was written.
# TYPE kestro_snapshot_timestamp_seconds gauge
kestro_snapshot_timestamp_seconds{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",snapshot="hourly"} 1766419116
kestro_snapshot_timestamp_seconds{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",snapshot="weekly"} 5
# HELP kestro_stats_file_info The key of each stats file, and whether its process still runs.
# TYPE kestro_stats_file_info gauge
kestro_stats_file_info{process="logger",fru="FRU",slot="SLOT_NUM",pid="17",key="k",alive="false"} 1
)");
}

TEST(KestroStats, TextFromTheFileIsEscapedInEveryOutput) {
    temp_dir d;
    // A key with a control byte, a quote and a backslash; a process name
    // with a newline and a byte above ASCII.
    d.write("a\nb\xc3_FRU_SLOT_NUM_9.kestro", content("t\t\"q\\", {"", "", "", "", ""}));
    // An escaped byte becomes a backslash, an x and two digits, so a newline in a name cannot
    // break a table row. JSON and Prometheus then escape that backslash once more, giving two in
    // their output. The quote stays as it is in the table and gets a backslash in the other two.
    result table = run({d.path}), json = run({"--json", d.path}),
           prom = run({"--prometheus", d.path});
    EXPECT_NE(table.out.find("\na\\x0ab\\xc3  FRU  SLOT_NUM    9  no     hourly"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("t\\x09\"q\\x5c\n"), std::string::npos) << table.out;
    EXPECT_NE(json.out.find(R"("process": "a\\x0ab\\xc3")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("key": "t\\x09\"q\\x5c")"), std::string::npos) << json.out;
    EXPECT_NE(prom.out.find(R"({process="a\\x0ab\\xc3",fru="FRU",slot="SLOT_NUM",pid="9",key="t\\x09\"q\\x5c",alive="false"} 1)"),
              std::string::npos) << prom.out;
}

TEST(KestroStats, KeyWithoutItsNulIsTheWholeField) {
    // What the library leaves when its key hook's text does not fit.
    temp_dir d;
    // The key field is 64 bytes long, so this key leaves no room for a terminating zero. Its end
    // has to come from the size of the field, and neither a cut nor a refusal is right.
    d.write("app_FRU_SLOT_NUM_3.kestro", content(std::string(64, 'k'), {"", "", "", "", ""}));
    result r = run({"--json", d.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"key\": \"" + std::string(64, 'k') + "\""), std::string::npos) << r.out;
}

// ---- files that are not stats files -----------------------------------------

std::string random_bytes(size_t n) {
    // The seed is fixed because the expected reason for the random file depends on these very
    // bytes. The standard defines the output of mt19937, so they are the same on every machine,
    // whereas another seed could lead to another reason.
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (char &c : s) c = (char)gen();
    return s;
}

// One bad file costs one line of error text and an exit status of 1, but must not stop the others
// from being listed. The reason names the first fault found: the size is checked before the slots,
// and a slot fault is prefixed with the slot's name.
TEST(KestroStats, RefusesEachDamagedFileAndListsTheRest) {
    temp_dir d;
    const std::string good = content("", {line(1, 2, 3, 4, now), "", "", "", ""});
    struct { const char *name; std::function<void(const std::string &)> make; const char *why; } cases[] = {
        {"a_FRU_SLOT_NUM_1.kestro", [&](const std::string &p) { d.write(p, good.substr(0, 700)); },
         "size is 700 bytes, not 1024"},
        {"b_FRU_SLOT_NUM_1.kestro", [&](const std::string &p) { d.write(p, ""); },
         "size is 0 bytes, not 1024"},
        {"c_FRU_SLOT_NUM_1.kestro", [&](const std::string &p) { d.write(p, good + "x"); },
         "size is 1025 bytes, not 1024"},
        {"d_FRU_SLOT_NUM_1.kestro", [&](const std::string &p) { d.write(p, random_bytes(1024)); },
         "hourly slot: bytes after the line are not zero"},
        {"e_FRU_SLOT_NUM_1.kestro",
         [&](const std::string &p) {
             d.write(p, content("", {line(1, 2, 3, 4, 5), line(1, 2, 3, 4, 5),
                                     "\n1, 2, 3, 4, " + std::string(130, '5') + "\n", "", ""}));
         },
         "weekly slot: line fills the slot"},
        {"f_FRU_SLOT_NUM_1.kestro",
         [&](const std::string &p) { d.write(p, content("", {"", "\n1, 2, 3, 4, 5", "", "", ""})); },
         "daily slot: line does not end with a newline"},
        {"g_FRU_SLOT_NUM_1.kestro",
         [&](const std::string &p) { d.write(p, content("", {"", "", "", "", "\n1, 2, 3, 4\n"})); },
         "yearly slot: fields are not separated by \", \""},
        {"h_FRU_SLOT_NUM_1.kestro",
         [&](const std::string &p) { ASSERT_EQ(mkfifo((d.path + "/" + p).c_str(), 0600), 0); },
         "not a regular file"},
        {"i_FRU_SLOT_NUM_1.kestro",
         [&](const std::string &p) { ASSERT_EQ(mkdir((d.path + "/" + p).c_str(), 0700), 0); },
         "not a regular file"},
        {"j_FRU_SLOT_NUM_1.kestro",
         [&](const std::string &p) {
             ASSERT_EQ(symlink("z_FRU_SLOT_NUM_1.kestro", (d.path + "/" + p).c_str()), 0);
         },
         "is a symbolic link"},
        {"not-a-stats-file.txt", [&](const std::string &p) { d.write(p, good); },
         "name is not <process>_<FRU>_<slot>_<pid>.kestro"},
    };
    d.write("z_FRU_SLOT_NUM_1.kestro", good);
    std::string want_err;
    for (auto &c : cases) {
        // The cases stand in the sort order of their names, since the expected text is joined in
        // this order and the command goes through a directory by name. A new case must keep to
        // that. The FIFO has no writer, so a plain blocking open for reading would hang the run
        // here.
        c.make(c.name);
        want_err += "kestro-stats: " + d.path + "/" + c.name + ": " + c.why + "\n";
    }
    result r = run({d.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want_err);
    // Only the good file is listed: the header and its five rows.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
    EXPECT_NE(r.out.find("\nz        FRU  SLOT_NUM    1  no     hourly    0x1                 2  0x3"),
              std::string::npos) << r.out;

    // Named on the command line, a symbolic link is followed.
    result named = run({"--json", d.path + "/j_FRU_SLOT_NUM_1.kestro"});
    // The same link was refused when found in a directory. Given by name it is read, and the
    // process is "j", from the link's own name and not from its target's.
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("\"process\": \"j\""), std::string::npos) << named.out;
}

TEST(KestroStats, NamedFilesDirectoriesAndTheDefault) {
    temp_dir d, other;
    write_two_files(d);
    std::string one = other.write("solo_FRU_SLOT_NUM_5.kestro", content("", {"", "", "", "", ""}));

    // The missing file makes the status 1, yet the arguments before it are still printed. Its
    // message says "cannot open", while a missing default directory further down says "cannot open
    // directory".
    result r = run({"--json", one, d.path, other.path + "/missing_FRU_SLOT_NUM_6.kestro"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestro-stats: " + other.path +
                         "/missing_FRU_SLOT_NUM_6.kestro: cannot open: No such file or directory\n");
    size_t solo = r.out.find("\"process\": \"solo\""), board = r.out.find("\"process\": \"board_ctl\""),
           logger = r.out.find("\"process\": \"logger\"");
    // These must be fatal: npos is the largest size_t, so a missing logger entry would otherwise
    // satisfy the order check below.
    ASSERT_NE(solo, std::string::npos);
    ASSERT_NE(board, std::string::npos);
    ASSERT_NE(logger, std::string::npos);
    EXPECT_LT(solo, board);  // argument order, then name order within a directory
    EXPECT_LT(board, logger);

    // The default directory is read when no path is given. A missing one is an error with status
    // 1, not an empty listing.
    result dflt = run({"--json"}, other.path.c_str());
    EXPECT_EQ(dflt.status, 0);
    EXPECT_NE(dflt.out.find("\"process\": \"solo\""), std::string::npos) << dflt.out;

    result none = run({}, "/nonexistent/kestro_stats");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "kestro-stats: /nonexistent/kestro_stats: cannot open directory: "
                        "No such file or directory\n");

    // solo was the one file in this directory. An empty directory still has to give a complete
    // JSON document, hence "[]" and not empty output.
    ASSERT_EQ(unlink(one.c_str()), 0);
    EXPECT_EQ(run({"--json", other.path}).out, "[]\n");
}

TEST(KestroStats, Options) {
    // Usage errors exit with 2, apart from the 1 used for files that cannot be read. Only the
    // start of the error text is compared, so the usage text can change freely. Giving --json
    // twice counts as a clash of formats like giving both.
    struct { std::vector<std::string> args; int status; const char *err_start; } cases[] = {
        {{"--help"}, 0, ""},
        {{"--jsn"}, 2, "kestro-stats: unknown option --jsn\nusage: kestro-stats"},
        {{"--json", "--prometheus"}, 2, "kestro-stats: --json and --prometheus exclude each other\n"},
        {{"--json", "--json"}, 2, "kestro-stats: --json and --prometheus exclude each other\n"},
    };
    for (auto &c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err.substr(0, strlen(c.err_start)), c.err_start) << r.err;
    }
    result help = run({"--help"});
    // The 19 characters are the length of "usage: kestro-stats". The help also has to show the
    // default directory it was started with, which comes from ks_env.
    EXPECT_EQ(help.out.substr(0, 19), "usage: kestro-stats");
    EXPECT_NE(help.out.find("/nonexistent/kestro"), std::string::npos);

    // After "--", a name that looks like an option is a file; missing, it
    // is reported as missing whatever its name.
    result dashed = run({"--", "--json"});
    EXPECT_EQ(dashed.status, 1);
    EXPECT_EQ(dashed.err, "kestro-stats: --json: cannot open: No such file or directory\n");
}

// ---- a fleet: liveness, pruning, duplicates, write errors -------------------

// A proc file system of our own: a boot time, init, and per pid a stat
// line whose state and start (in clock ticks after boot) are chosen.
struct fake_proc {
    // Holds the tree that is passed as proc. Times are given in seconds since the epoch and turned
    // into what the kernel shows: a btime line in stat and a start in ticks after it.
    temp_dir root;
    int64_t btime;
    explicit fake_proc(int64_t boot) : btime(boot) {
        // btime stands between other lines, so a reader has to look for it by name and not by
        // position.
        root.write("stat", "cpu  1 2 3\nbtime " + std::to_string(boot) + "\nprocesses 9\n");
        // The entry for init tells the reader that other users' processes are visible. Without it
        // a missing pid proves nothing and is judged unknown.
        EXPECT_EQ(mkdir((root.path + "/1").c_str(), 0755), 0);
    }
    // started must not lie before btime, or the ticks turn negative. A pid can be added once per
    // tree, since its directory must not exist yet.
    void process(int32_t pid, char state, int64_t started) {
        std::string dir = root.path + "/" + std::to_string(pid);
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        // The start is field 22 of the line and is counted in ticks. At 100 ticks a second, a
        // process started 82800 seconds after boot gets 8280000. Fields are counted from the last
        // ')', which is why the name holds one of its own.
        long hz = sysconf(_SC_CLK_TCK);
        // A command name with a space and a ')' must not shift the fields.
        std::string line = std::to_string(pid) + " (a) b) " + state + " 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                           std::to_string((started - btime) * hz) + " 1000 100\n";
        root.write(std::to_string(pid) + "/stat", line);
    }
};

TEST(Liveness, PidMustExistRunAndHaveStartedBeforeTheFileWasMadeOrHoldIt) {
    const int64_t made = 1766400000;
    fake_proc proc(made - 86400), hiding(made - 86400);
    ASSERT_EQ(rmdir((hiding.root.path + "/1").c_str()), 0);  // init hidden: hidepid
    temp_dir files;
    std::string file = files.write("taken_FRU_SLOT_NUM_16.kestro", content("", {"", "", "", "", ""}));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // A newer process's descriptors and mappings: none, one descriptor of the
    // file, only a mapping of it (a host that closed every descriptor), or a
    // descriptor of a file on another device with the same inode number.
    struct stat other;
    ASSERT_EQ(stat("/dev/null", &other), 0);
    // The other-device case is worth something only if /dev/null really lies on a different device
    // from the temporary file, so this is required before the cases run.
    ASSERT_NE(other.st_dev, st.st_dev);
    // NOTHING_SHOWN makes neither fd nor maps for the pid. The others make both: NOTHING_HELD has
    // an empty fd directory and a maps file that names an unrelated program.
    enum holding { NOTHING_SHOWN, NOTHING_HELD, DESCRIPTOR, MAPPING, OTHER_DEVICE };
    // Boot time is known in whole seconds, so a computed start may be off by one. A process that
    // starts at made + 1 therefore still counts as older than the file, while made + 2 is newer
    // and must hold the file to be its writer. State 0 marks a pid for which no entry is made.
    struct { int32_t pid; char state; int64_t started; holding holds; ks_liveness want; const char *why; } cases[] = {
        {10, 'S', made - 3600, NOTHING_SHOWN, KS_ALIVE, "started an hour before the file"},
        {11, 'R', made + 1, NOTHING_SHOWN, KS_ALIVE, "the boot time's whole seconds"},
        {12, 'S', made + 2, NOTHING_HELD, KS_ENDED, "pid reused by a newer process"},
        {13, 'Z', made - 3600, NOTHING_SHOWN, KS_ENDED, "zombie"},
        {14, 0, 0, NOTHING_SHOWN, KS_ENDED, "no such pid"},
        {16, 'S', made + 60, DESCRIPTOR, KS_ALIVE, "a newer process of that pid writes the old file"},
        {17, 'S', made + 60, MAPPING, KS_ALIVE, "the same, its descriptors closed"},
        {18, 'S', made + 60, OTHER_DEVICE, KS_ENDED, "another device's file of that inode number"},
    };
    for (auto &c : cases) {
        if (!c.state) continue;
        proc.process(c.pid, c.state, c.started);
        std::string dir = proc.root.path + "/" + std::to_string(c.pid);
        if (c.holds != NOTHING_SHOWN) {
            ASSERT_EQ(mkdir((dir + "/fd").c_str(), 0755), 0);
        }
        if (c.holds == DESCRIPTOR || c.holds == OTHER_DEVICE) {
            // An entry in fd is a link, as in the real /proc. Following it leads to a device and
            // inode number that can be compared with the dev and ino of the ks_file, whatever name
            // the file has by then.
            ASSERT_EQ(symlink(c.holds == DESCRIPTOR ? file.c_str() : "/dev/null",
                              (dir + "/fd/3").c_str()),
                      0);
        }
        // The first line maps another file and must not count as a match. In the added line the
        // inode and path are the real file's, but the device 00:2a is a fixed text not taken from
        // st, so the expected match must not depend on it.
        std::string maps = "5581a000-5581b000 r--p 00000000 fe:01 4242 /usr/bin/host\n";
        if (c.holds == MAPPING)
            maps += "7f00e000-7f00f000 rw-s 00000000 00:2a " + std::to_string(st.st_ino) + " " + file + "\n";
        if (c.holds != NOTHING_SHOWN) proc.root.write(std::to_string(c.pid) + "/maps", maps);
    }
    // A stat that cannot be read says nothing either way.
    ASSERT_EQ(mkdir((proc.root.path + "/15").c_str(), 0755), 0);
    // A directory in place of the stat file can be opened but not read. This fails for root as
    // well, which taking away read permission would not achieve.
    ASSERT_EQ(mkdir((proc.root.path + "/15/stat").c_str(), 0755), 0);
    for (auto &c : cases) {
        ks_file f;
        f.pid = c.pid;
        f.made = made;
        f.dev = st.st_dev;
        // For the other-device case f gets the inode number of /dev/null but keeps the temporary
        // file's device. The descriptor then agrees in inode and differs in device alone, so a
        // comparison by inode only would wrongly say alive.
        f.ino = c.holds == OTHER_DEVICE ? other.st_ino : st.st_ino;
        EXPECT_EQ(ks_judge_liveness(proc.root.path.c_str(), f), c.want) << c.why;
        // Where init is hidden, a missing pid may be another user's.
        if (c.want == KS_ENDED && !c.state) {
            EXPECT_EQ(ks_judge_liveness(hiding.root.path.c_str(), f), KS_UNKNOWN) << c.why;
        }
    }
    ks_file unreadable;
    unreadable.pid = 15;
    unreadable.made = made;
    EXPECT_EQ(ks_judge_liveness(proc.root.path.c_str(), unreadable), KS_UNKNOWN);

    // This process, through the real /proc, made a file just now.
    temp_dir d;
    std::string name = "me_FRU_SLOT_NUM_" + std::to_string(getpid()) + ".kestro";
    // The test process started before this file was made and is still running, so the pid in the
    // name and the start time both agree.
    d.write(name, content("", {"", "", "", "", ""}));
    result r = run({"--json", d.path}, "/nonexistent", "/proc");
    EXPECT_NE(r.out.find("\"alive\": true"), std::string::npos) << r.out;
}

// The names in dir, sorted.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    // The check above does not end the function, so a null d has to skip the loop. Names that
    // begin with a dot are left out, which covers "." and ".." but hidden files too. Sorting is
    // needed because readdir promises no order.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') v.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// One file per reason to keep or remove. Pid 20 has no entry and its file goes. The file of 21
// stays as its process runs, 22 because its stat cannot be read, 23 because of its owner, and 24
// because its content is not a stats file, although its process has ended too.
TEST(KestroStats, PruneRemovesOnlyOurFilesOfEndedProcesses) {
    temp_dir d, elsewhere;
    const int64_t boot = now - 86400;
    fake_proc proc(boot);
    std::string empty = content("", {"", "", "", "", ""});
    d.write("ended_FRU_SLOT_NUM_20.kestro", empty);
    d.write("alive_FRU_SLOT_NUM_21.kestro", empty);
    d.write("unknown_FRU_SLOT_NUM_22.kestro", empty);
    d.write("theirs_FRU_SLOT_NUM_23.kestro", empty);
    d.write("broken_FRU_SLOT_NUM_24.kestro", "short");
    proc.process(21, 'S', boot);  // up since boot
    ASSERT_EQ(mkdir((proc.root.path + "/22").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc.root.path + "/22/stat").c_str(), 0755), 0);
    bool root = geteuid() == 0;
    // Only root can give a file away. Without root the file stays the test's own, its process has
    // ended and it is removed like pid 20's, so the expected list drops it below.
    if (root) {
        ASSERT_EQ(chown((d.path + "/theirs_FRU_SLOT_NUM_23.kestro").c_str(), 65534, 65534), 0);
    }
    // Links to an ended process's file, listed and named: never removed,
    // nor is what they point at.
    std::string target = elsewhere.write("target_FRU_SLOT_NUM_25.kestro", empty);
    ASSERT_EQ(symlink(target.c_str(), (d.path + "/link_FRU_SLOT_NUM_26.kestro").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (elsewhere.path + "/named_FRU_SLOT_NUM_27.kestro").c_str()), 0);

    // The two links take different paths: the one in the directory is refused as a link, the one
    // named here is followed and read. Neither the links nor their common target may be unlinked.
    result r = run({"--prune", d.path, elsewhere.path + "/named_FRU_SLOT_NUM_27.kestro"},
                   "/nonexistent", proc.root.path.c_str());
    EXPECT_EQ(r.status, 1);  // the short file and the listed link are refused
    EXPECT_NE(r.err.find(d.path + "/ended_FRU_SLOT_NUM_20.kestro: removed, its process has ended\n"),
              std::string::npos) << r.err;
    std::vector<std::string> left = {"alive_FRU_SLOT_NUM_21.kestro", "broken_FRU_SLOT_NUM_24.kestro",
                                     "link_FRU_SLOT_NUM_26.kestro", "theirs_FRU_SLOT_NUM_23.kestro",
                                     "unknown_FRU_SLOT_NUM_22.kestro"};
    // Index 3 is "theirs" in the sorted list. Adding a name to the list means checking this index
    // again.
    if (!root) left.erase(left.begin() + 3);  // not root: cannot give "theirs" away
    EXPECT_EQ(names_in(d.path), left);
    EXPECT_EQ(names_in(elsewhere.path),
              (std::vector<std::string>{"named_FRU_SLOT_NUM_27.kestro", "target_FRU_SLOT_NUM_25.kestro"}));
    // What was removed is not listed; what is left is, with its liveness.
    EXPECT_EQ(r.out.find("ended "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nalive    FRU  SLOT_NUM   21  yes    hourly"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nunknown  FRU  SLOT_NUM   22  ?      hourly"), std::string::npos) << r.out;

    // Without --prune nothing is removed.
    d.write("ended_FRU_SLOT_NUM_20.kestro", empty);
    // The same file, pid and proc as before, so --prune is the one difference between removal and
    // survival.
    run({d.path}, "/nonexistent", proc.root.path.c_str());
    EXPECT_EQ(access((d.path + "/ended_FRU_SLOT_NUM_20.kestro").c_str(), F_OK), 0);
}

// A pid above the kernel's pid_max: no process can hold it.
int32_t pid_no_process_holds() {
    FILE *f = fopen("/proc/sys/kernel/pid_max", "r");
    // The fallback is 2^22, the highest pid_max Linux allows, for when the file cannot be opened
    // or parsed. The kernel hands out pids below pid_max, so one above it is free for certain and
    // still fits in 32 bits.
    long max = 4194304;
    if (f) {
        if (fscanf(f, "%ld", &max) != 1) max = 4194304;
        fclose(f);
    }
    return (int32_t)max + 1;
}

// A child that, started after the file at from was made, plays a newer
// process given that file's name and pid: it renames the file to its own
// pid's name and, if it takes it over, opens it without truncation, maps it
// and writes its key, as the library does; then it may close the
// descriptor, as a host that closes every one does. It lives until killed.
struct newer_process {
    // Owns the child process: the destructor kills it. A copy would kill it when the first of the
    // two goes, so the test keeps these objects behind unique_ptr.
    pid_t pid = -1;
    newer_process(const std::string &from, const std::string &dir, bool takes_over, bool closes) {
        // The child sends one byte when it is set up. The constructor waits for it, so the rename
        // and the mapping are finished before the caller looks at the directory.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "host");
            std::string to = dir + "/host_FRU_SLOT_NUM_" + std::to_string(getpid()) + ".kestro";
            // Only the child knows its pid, which the new name must contain, so it does the rename
            // itself. Renaming keeps the inode and the time the file was made, which leaves the
            // file older than the process named in it.
            char ok = rename(from.c_str(), to.c_str()) == 0;
            if (ok && takes_over) {
                // No O_CREAT and no O_TRUNC: the point is that the old file lives on under a new
                // writer. A failed open is turned into MAP_FAILED so that one test covers both
                // failures.
                int fd = open(to.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
                void *map = fd < 0 ? MAP_FAILED
                                   : mmap(nullptr, ks_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                ok = map != MAP_FAILED;
                // The four bytes are "new" and its terminating zero. After the close that may
                // follow, the mapping alone still ties the process to the file.
                if (ok) memcpy(map, "new", 4);
                if (closes) close(fd);
            }
            (void)!write(ready[1], &ok, 1);
            // The child must not leave this branch. Returning would run the test's code a second
            // time and remove the temporary directory under the parent.
            for (;;) pause();
        }
        // Closing the write end first matters: if the child dies before it writes, read returns 0
        // and the check fails, instead of waiting for ever.
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_TRUE(ok);
        close(ready[0]);
    }
    ~newer_process() {
        // Killing alone would leave a zombie, so the child is also waited for.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(KestroStats, APidTakenOverByANewerProcessIsAliveAndKept) {
    temp_dir d;
    std::string empty = content("", {"", "", "", "", ""});
    struct {
        const char *what;
        bool takes_over, closes;
        bool alive;
    } cases[] = {
        {"a newer process of the name and pid writes into the old file", true, false, true},
        {"the same, its descriptors closed, the mapping kept", true, true, true},
        {"a newer process of the pid that has not opened the file", false, false, false},
    };
    std::vector<std::string> pending;
    // The files get neutral names because the final ones need the pids of children not started
    // yet.
    for (size_t i = 0; i < std::size(cases); ++i) pending.push_back(d.write("pending" + std::to_string(i), empty));
    // The processes start two whole seconds after the files were made, so
    // that their start is past the boot time's slack.
    struct statx sx;
    ASSERT_EQ(statx(AT_FDCWD, pending[0].c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
    int64_t made = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    // Times are cut to whole seconds, hence 3 and not 2. A file made at 100.9 has made = 100, and
    // the loop ends at 103.0, more than two seconds later. The birth time is used where the file
    // system records one, else the modification time.
    while (time(nullptr) < made + 3) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Pointers, since a growing vector would copy the objects and destroy the old ones, killing
    // their children. Declared after d, the list goes first, so the children are dead before the
    // directory is removed.
    std::vector<std::unique_ptr<newer_process>> processes;
    for (size_t i = 0; i < std::size(cases); ++i)
        processes.push_back(std::make_unique<newer_process>(pending[i], d.path, cases[i].takes_over,
                                                            cases[i].closes));
    // And a pid no process can hold: ended, certainly.
    std::string gone = "host_FRU_SLOT_NUM_" + std::to_string(pid_no_process_holds()) + ".kestro";
    d.write(gone, empty);

    // A removal is reported in the error text but does not make the run fail, so the status is 0.
    // The third process is alive under the pid in the name, yet its file goes, as it started later
    // and does not hold it.
    result r = run({"--prune", "--json", d.path}, "/nonexistent", "/proc");
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string name = "host_FRU_SLOT_NUM_" + std::to_string(processes[i]->pid) + ".kestro";
        bool kept = access((d.path + "/" + name).c_str(), F_OK) == 0;
        EXPECT_EQ(kept, cases[i].alive) << cases[i].what << "\n" << r.err;
        if (cases[i].alive)
            EXPECT_NE(r.out.find("\"pid\": " + std::to_string(processes[i]->pid) + ", \"alive\": true"),
                      std::string::npos) << cases[i].what << "\n" << r.out;
        else
            EXPECT_NE(r.err.find(name + ": removed, its process has ended\n"), std::string::npos)
                << cases[i].what << "\n" << r.err;
    }
    EXPECT_NE(r.err.find(gone + ": removed, its process has ended\n"), std::string::npos) << r.err;
}

// /proc mounted hidepid=invisible, in a mount namespace of the test's own:
// root sees every process; an unprivileged reader sees only its own, so
// neither a live root daemon's file nor one whose pid no process holds can
// be told ended, and --prune keeps both although that user owns them.
TEST(KestroStats, ProcessesHiddenByProcAreUnknownAndNeverPruned) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount proc and give the files away";
    temp_dir d, mnt;
    // mkdtemp makes the directory accessible to its owner alone. The unprivileged run must be able
    // to read it and to delete from it, or the files would survive for lack of permission and not
    // because of the judgement under test.
    ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
    std::string empty = content("", {"", "", "", "", ""});
    std::string live = "daemon_FRU_SLOT_NUM_" + std::to_string(getpid()) + ".kestro",
                gone = "gone_FRU_SLOT_NUM_" + std::to_string(pid_no_process_holds()) + ".kestro";
    for (const std::string &n : {live, gone}) {
        d.write(n, empty);
        ASSERT_EQ(chown((d.path + "/" + n).c_str(), 65534, 65534), 0);
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The mount and the change of user happen in a child, so neither touches the test process or
    // the tests after this one.
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // Mounts are made private first, so that the new proc does not spread back to the parent's
        // namespace. Exit code 77 stands for a mount that was not allowed and skips the test,
        // while 78, a failed change of user, makes it fail.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", mnt.path.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0)
            _exit(77);
        std::string all;
        // The run as root has to come first, since dropping the user cannot be undone. Groups are
        // dropped before the user, because afterwards the right to change them is gone.
        for (bool drop : {false, true}) {
            if (drop && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                         setresuid(65534, 65534, 65534) != 0))
                _exit(78);
            std::vector<std::string> args = {"--json", d.path};
            // Root's run lists without pruning. With --prune it would remove the "gone" file
            // before the second run could show that it is kept.
            if (drop) args.insert(args.begin(), "--prune");
            result r = run(args, "/nonexistent", mnt.path.c_str());
            // A run adds status, output and error text, each ended by a zero byte. The two runs
            // give six parts: 0 to 2 are root's and 3 to 5 the unprivileged user's.
            all += std::to_string(r.status) + '\0' + r.out + '\0' + r.err + '\0';
        }
        (void)!write(out[1], all.data(), all.size());
        // _exit skips the destructors, which in the child would delete directories the parent
        // still uses.
        _exit(0);
    }
    // As long as the parent kept its own write end open, the read loop would never see the end of
    // the data.
    close(out[1]);
    std::string all;
    char buf[4096];
    // The output is drained before waitpid. The other way round, a child blocked on a full pipe
    // and a parent waiting for its exit would hold each other up.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, (size_t)n);
    close(out[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount proc here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> parts;
    for (size_t at = 0, z; (z = all.find('\0', at)) != std::string::npos; at = z + 1)
        parts.push_back(all.substr(at, z - at));
    ASSERT_EQ(parts.size(), 6u);
    // Finds the file by name and takes the value of the next "alive" up to its comma. The 9 is the
    // length of the text "alive" with its quotes, colon and space.
    auto alive = [&](const std::string &json, const std::string &name) {
        size_t at = json.find(name);
        size_t a = at == std::string::npos ? at : json.find("\"alive\": ", at);
        return a == std::string::npos ? std::string("(not listed)") : json.substr(a + 9, json.find(',', a) - a - 9);
    };
    // root: the daemon lives, the pid no one holds has ended.
    EXPECT_EQ(alive(parts[1], live), "true") << parts[1];
    EXPECT_EQ(alive(parts[1], gone), "false") << parts[1];
    // nobody: neither can be told, and both stay.
    EXPECT_EQ(parts[3], "0") << parts[5];
    EXPECT_EQ(alive(parts[4], live), "null") << parts[4];
    EXPECT_EQ(alive(parts[4], gone), "null") << parts[4];
    EXPECT_EQ(parts[5], "");
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{live, gone}));
}

// Four runs list the same 300 files and race to remove them. A file that another run removed after
// the listing must count as done, not as an error, or some of the runs would exit with 1.
TEST(KestroStats, ConcurrentPrunesRemoveEachFileOnceAndAllSucceed) {
    temp_dir d;
    std::string empty = content("", {"", "", "", "", ""});
    // Pid 1 is included. The default proc has a directory for it but no stat file in it, so that
    // process counts as ended as well.
    for (int pid = 1; pid <= 300; ++pid) d.write("p_FRU_SLOT_NUM_" + std::to_string(pid) + ".kestro", empty);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            FILE *null = fopen("/dev/null", "w");
            std::vector<std::string> args = {"--prune", d.path};
            std::vector<char *> argv = {(char *)"kestro-stats", args[0].data(), args[1].data()};
            // Called directly, not through run(), so that both streams go to /dev/null and the
            // child needs no captured text. Its status becomes the exit code the parent checks.
            int status = kestro_stats_run(3, argv.data(),
                                          ks_env{null, null, now, "/nonexistent", init_only_proc()});
            _exit(status);
        }
        children.push_back(c);
    }
    for (pid_t c : children) {
        int status = -1;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a prune failed: " << status;
    }
    EXPECT_EQ(names_in(d.path), std::vector<std::string>{});
}

// Two kinds of duplicate are folded here. The same file reached by another path or a hard link is
// known by its identity, and a second file for the same process is known by its parsed name, in
// which 0042 and 42 are the same pid.
TEST(KestroStats, OneEntryPerFileAndPerProcess) {
    temp_dir d;
    std::string a = d.write("app_FRU_SLOT_NUM_42.kestro", content("one", {line(1, 2, 3, 4, now), "", "", "", ""}));
    d.write("app_FRU_SLOT_NUM_0042.kestro", content("two", {line(1, 2, 3, 4, now), "", "", "", ""}));
    ASSERT_EQ(link(a.c_str(), (d.path + "/zlink_FRU_SLOT_NUM_5.kestro").c_str()), 0);
    d.write(".hidden_FRU_SLOT_NUM_6.kestro", content("", {"", "", "", "", ""}));
    // The directory, one file in it twice more and the same directory again.
    result r = run({"--prometheus", d.path, a, d.path + "/./app_FRU_SLOT_NUM_42.kestro", d.path + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto count = [&](const std::string &needle) {
        size_t n = 0;
        for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("kestro_stats_file_info{process=\"app\""), 1u) << r.out;
    EXPECT_EQ(count("pid=\"42\",snapshot=\"hourly\",callsite=\"0x1\"} 2\n"), 1u) << r.out;
    EXPECT_EQ(count("pid=\"0042\""), 0u) << r.out;
    // Hidden files are listed; a hard link is the same file as app's.
    EXPECT_EQ(count("kestro_stats_file_info{process=\".hidden\""), 1u) << r.out;
    EXPECT_EQ(count("process=\"zlink\""), 0u) << r.out;
    // The zero-padded name sorts first, but the library never writes one.
    EXPECT_EQ(count("key=\"one\""), 1u) << r.out;
    // The text is compared whole: only the second file of the same process is reported. Repeated
    // paths and the hard link are passed over silently, and none of this changes the exit status.
    EXPECT_EQ(r.err, "kestro-stats: " + d.path + "/app_FRU_SLOT_NUM_0042.kestro: left out, same process as " +
                         d.path + "/app_FRU_SLOT_NUM_42.kestro\n");
}

// Anyone may write in the directory: another user's file claiming a live
// root process (this test) must not hide the real one, whatever its name
// and wherever it is listed.
TEST(KestroStats, AForgedFileOfALiveProcessDoesNotHideTheRealOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the forged file away";
    std::string pid = std::to_string(getpid()), real_name = "daemon_FRU_SLOT_NUM_" + pid + ".kestro";
    // The byte counts 5000 and 7 and the two keys show which file was printed, as the labels of
    // both would otherwise be the same.
    std::string real = content("real", {line(1, 5000, 2, 12, now), "", "", "", ""}),
                forged = content("forged", {line(1, 7, 2, 1, now), "", "", "", ""});
    struct {
        // In both cases the forged file comes first, so keeping the first one seen would pick the
        // wrong file. Zeros sort before the pid's first digit in one case, and the directory order
        // decides in the other, where even the file names are equal.
        const char *what, *forged_name;
        bool forged_dir_first;
    } cases[] = {
        {"a pid written with leading zeros, sorting first", "daemon_FRU_SLOT_NUM_000", false},
        {"the library's name in another directory listed first", "daemon_FRU_SLOT_NUM_", true},
    };
    for (auto &c : cases) {
        temp_dir d, other;
        std::string real_path = d.write(real_name, real);
        const temp_dir &fd = c.forged_dir_first ? other : d;
        std::string forged_path = fd.write(c.forged_name + pid + ".kestro", forged);
        // The process named in the file is this test, running as root. The real file belongs to
        // root too, while this one now has another owner.
        ASSERT_EQ(chown(forged_path.c_str(), 65534, 65534), 0);
        std::vector<std::string> dirs = {d.path};
        if (c.forged_dir_first) dirs.insert(dirs.begin(), other.path);
        std::vector<std::string> args = {"--prometheus"};
        args.insert(args.end(), dirs.begin(), dirs.end());
        result r = run(args, "/nonexistent", "/proc");
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find("pid=\"" + pid + "\",snapshot=\"hourly\",callsite=\"0x1\"} 5000\n"), std::string::npos)
            << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("key=\"real\",alive=\"true\"} 1\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("forged"), std::string::npos) << c.what << ": " << r.out;
        // The message has to name the forged file as the one left out and the real one as kept,
        // although the forged one was met first.
        EXPECT_EQ(r.err, "kestro-stats: " + forged_path + ": left out, same process as " + real_path + "\n")
            << c.what;
    }
}

TEST(KestroStats, ValidUtf8IsKeptAndColumnsAlignByCharacter) {
    temp_dir d;
    // The literal is split after \xa4 because a hexadecimal escape runs on over hexadecimal digits
    // and would take the following 'c' into it.
    d.write("caf\xc3\xa9_r\xc3\xa4" "ck_\xc5\x82_1.kestro", content("\xf0\x9f\x93\xa6", {"", "", "", "", ""}));
    d.write("plain_FRU_s_2.kestro", content("\xc0\xaf|\xed\xa0\x80|\xc2\x85|\xe2\x80\xae|\xe2\x80\xa8",
                                            {"", "", "", "", ""}));
    result table = run({d.path}), json = run({"--json", d.path});
    // "café" is four characters in five bytes. The column is as wide as its heading PROCESS,
    // seven, plus a gap of two, so five blanks follow. Padding by bytes would give four and shift
    // the rest of the row.
    EXPECT_NE(table.out.find("\ncaf\xc3\xa9     r\xc3\xa4" "ck  \xc5\x82       1  no     hourly"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("\nplain    FRU   s       2  no     hourly"), std::string::npos) << table.out;
    EXPECT_NE(json.out.find("\"key\": \"\xf0\x9f\x93\xa6\""), std::string::npos) << json.out;
    // Overlong, surrogate, C1 control, right-to-left override and line
    // separator: escaped byte by byte.
    EXPECT_NE(json.out.find(R"("key": "\\xc0\\xaf|\\xed\\xa0\\x80|\\xc2\\x85|\\xe2\\x80\\xae|\\xe2\\x80\\xa8")"),
              std::string::npos) << json.out;
}

TEST(KestroStats, AWriteErrorFailsTheRun) {
    temp_dir d;
    write_two_files(d);
    // Writes to /dev/full fail with "No space left on device". Short output may sit in the
    // stream's buffer until it is flushed, so the command has to flush and check before it settles
    // on its status.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // The stream replaces the captured output only; the error text is still captured. ks_run does
    // not close a stream passed in, so that stays with the test.
    result r = run({"--prometheus", d.path}, "/nonexistent", init_only_proc(), full);
    fclose(full);
    EXPECT_EQ(r.status, KS_EXIT_WRITE);
    EXPECT_EQ(r.err, "kestro-stats: cannot write the output: No space left on device\n");

    FILE *read_only = fopen("/dev/null", "r");  // what a closed stdout becomes
    ASSERT_NE(read_only, nullptr);
    // Even the help text, which reads no stats files, must report a stream that cannot be written.
    // Writing to a stream opened for reading fails at once.
    r = run({"--help"}, "/nonexistent", init_only_proc(), read_only);
    fclose(read_only);
    EXPECT_EQ(r.status, KS_EXIT_WRITE);
}

TEST(KestroStats, Version) {
    result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the start only, so this tests the prefix. The number
    // itself is not fixed, so a new version needs no change here; the last check just wants a
    // digit.
    EXPECT_EQ(r.out.rfind("kestro-stats ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << r.out;
}

}  // namespace
