// kestro-run --record and --replay: a replay writes the reports the run
// that recorded wrote, however the program ended; a recording alone names
// nothing; what is not a whole recording is refused, never followed.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <functional>
#include <unistd.h>

#include "preload_run.h"
#include "read/shared_layout.h"

namespace {

// Each test runs kestro-run as a child process and judges it by exit status, standard error and
// the files it wrote. The recording tests make a recording from a fixture program and replay it.
// Where the recording run wrote reports too, the replay's must equal them byte for byte. The
// refusal tests hand over damaged recordings or options that clash, and expect status 2 with a
// message. A recording has to exist before its replay, so the steps within a test depend on their
// order.
bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// kestro-run's own lines on standard error, in order.
std::string notices(const std::string &err) {
    std::string out;
    // Each turn takes one line. A last line without a newline ends at err.size(), is still given a
    // newline in the result, and sets at to size + 1, which ends the loop. The 12 is the length of
    // "kestro-run: ".
    for (size_t at = 0; at < err.size();) {
        size_t nl = err.find('\n', at);
        if (nl == std::string::npos) nl = err.size();
        if (err.compare(at, 12, "kestro-run: ") == 0) out += err.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

TEST(kestro_run_record, a_replay_writes_the_reports_of_the_run_that_recorded) {
    struct {
        const char *name;
        std::vector<std::string> options, args;
        int status;
    } cases[] = {
        {"table", {}, {}, 0},
        {"json and collapsed stacks", {"--json"}, {}, 0},
        {"peaks", {"--track", "--json"}, {}, 0},
        {"one frame", {"--depth", "1"}, {}, 0},
        {"ended by SIGKILL", {}, {"kill"}, 137},
        {"ended by _exit", {"--json"}, {"exit", "5"}, 5},
        // A sampled run's mean, tallies and weights are in the recording.
        {"sampled", {"--sample=1"}, {}, 0},
        {"sampled json", {"--sample=1", "--json"}, {}, 0},
    };
    std::string rec = temp_path("rec"), direct = temp_path("direct"), replay = temp_path("replay");
    std::string fd = temp_path("direct.folded"), fr = temp_path("replay.folded");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {KESTRO_RUN, "--record", rec, "--report", direct, "--collapsed", fd};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", RECORD_FIXTURE});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result ran = run_program(argv, {}, false, 120);
        ASSERT_EQ(ran.status, c.status) << ran.err;
        std::vector<std::string> back = {KESTRO_RUN, "--replay", rec, "--report", replay, "--collapsed", fr};
        for (const std::string &o : c.options)
            if (o == "--json") back.push_back(o);
        run_result replayed = run_program(back, {}, false, 120);
        ASSERT_EQ(replayed.status, 0) << replayed.err;
        std::string report = read_file(direct);
        ASSERT_TRUE(has(report, "rf_helper")) << report;
        EXPECT_EQ(read_file(replay), report);
        EXPECT_EQ(read_file(fr), read_file(fd));
        EXPECT_FALSE(read_file(fd).empty());
        // What kestro-run said of the program's end is said again.
        EXPECT_EQ(notices(replayed.err), notices(ran.err));
        if (c.status) {
            EXPECT_TRUE(has(replayed.err, "the report is its heap as it was then")) << replayed.err;
        }
    }
    for (const std::string &f : {rec, direct, replay, fd, fr}) unlink(f.c_str());
}

#ifdef __arm__
const char unwind_flag[] = "-funwind-tables";
#else
const char unwind_flag[] = "-fasynchronous-unwind-tables";
#endif

// A program without unwind tables anywhere (on ARM the linker then merges
// its code's "cannot unwind" mark with that of the entry point): the
// helper's sites are cut, naming the program and the flag, in the report
// and in its replay.
TEST(kestro_run_record, a_program_without_unwind_tables_is_cut_in_the_report_and_its_replay) {
    std::string rec = temp_path("cut"), direct = temp_path("cut.json"), replay = temp_path("cut.replay");
    run_result ran = run_program(
        {KESTRO_RUN, "--record", rec, "--json", "--report", direct, "--", RECORD_FIXTURE_CUT}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    run_result replayed = run_program({KESTRO_RUN, "--replay", rec, "--json", "--report", replay}, {}, false, 120);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    std::string report = read_file(direct);
    EXPECT_EQ(read_file(replay), report);
    // The object and the flag are matched as one piece of JSON text, so the order of the two keys
    // and the blanks between them count. A change in how the report is laid out has to be made
    // here too.
    std::string mark = std::string("\"object\": \"") + RECORD_FIXTURE_CUT + "\", \"flag\": \"" + unwind_flag + "\"";
    size_t helper_sites = 0, cut = 0;
    // Every site record starts with this text and is read up to the end of its line, so the test
    // needs a site's frames and its mark on one line. The at++ steps past the match just handled;
    // without it find would return the same place again and the loop would not end.
    for (size_t at = 0; (at = report.find("{\"frames\": [", at)) != std::string::npos; at++) {
        std::string line = report.substr(at, report.find('\n', at) - at);
        if (!has(line, "\"function\": \"rf_helper\"")) continue;
        helper_sites++;
        cut += has(line, mark);
    }
    // Without this check a report with no rf_helper site at all would pass, as 0 cut sites would
    // equal 0 sites.
    EXPECT_GT(helper_sites, 0u) << report;
    EXPECT_EQ(cut, helper_sites) << report;
    for (const std::string &f : {rec, direct, replay}) unlink(f.c_str());
}

TEST(kestro_run_record, a_recording_alone_names_nothing_and_keeps_the_exit_status) {
    std::string rec = temp_path("alone");
    // No report is asked for here, so standard error must hold neither a report nor a function
    // name, and the fixture's 7 comes through as the exit status. Names appear first in the replay
    // below, which prints its report on standard error when no --report is given.
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", RECORD_FIXTURE, "exit", "7"}, {}, false, 120);
    EXPECT_EQ(ran.status, 7);
    EXPECT_FALSE(has(ran.err, "heap by call site")) << ran.err;
    EXPECT_FALSE(has(ran.err, "rf_helper")) << ran.err;
    std::string bytes = read_file(rec);
    EXPECT_EQ(bytes.compare(0, 8, "kestro-r"), 0);
    EXPECT_EQ(bytes.find("rf_helper"), std::string::npos) << "a function named in the recording";
    run_result replayed = run_program({KESTRO_RUN, "--replay", rec}, {}, false, 120);
    EXPECT_EQ(replayed.status, 0);
    EXPECT_TRUE(has(replayed.err, "rf_leaky")) << replayed.err;
    EXPECT_TRUE(has(replayed.err, "rf_thread")) << replayed.err;
    // A report written over the recording itself: read first, then written.
    run_result over = run_program({KESTRO_RUN, "--replay", rec, "--report", rec}, {}, false, 120);
    EXPECT_EQ(over.status, 0) << over.err;
    // From here on the file holds a report and no longer a recording, so this has to stay the last
    // use of rec.
    EXPECT_TRUE(has(read_file(rec), "rf_leaky")) << over.err;
    unlink(rec.c_str());
}

// Header 40 bytes, then sections of {kind, 0, offset, length}: the first is
// the mapping's first page.
void put64(std::string &s, size_t at, uint64_t v) { memcpy(&s[at], &v, sizeof v); }

TEST(kestro_run_record, what_is_no_whole_recording_is_refused) {
    std::string rec = temp_path("good"), bad = temp_path("bad");
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", RECORD_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string good = read_file(rec);
    ASSERT_GT(good.size(), 40u + 24u + 4096u);
    std::string wide = good, other = good;
    put64(wide, 40 + 16, (uint64_t)1 << 40);  // longer than the file
    other[40 + 24] = 'X';                    // the mapping's header of another kind
    // A run of two pages more, before the end section.
    uint64_t image_size;
    memcpy(&image_size, &good[16], 8);
    auto with_pages = [&](uint64_t offset) {
        std::string s = good.substr(0, good.size() - 24), head(24, '\0');
        head[0] = 1;
        put64(head, 8, offset);
        put64(head, 16, 8192);
        return s + head + std::string(8192, 'x') + good.substr(good.size() - 24);
    };
    std::string far = with_pages((uint64_t)1 << 40), past = with_pages(image_size - 4096);
    struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"empty", "", "is no kestro-run recording"},
        {"text", "not a recording at all, but long enough to hold a header\n", "is no kestro-run recording"},
        {"cut at its half", good.substr(0, good.size() / 2), "is cut short"},
        {"without its end", good.substr(0, good.size() - 24), "is cut short"},
        {"pages outside", far, "holds pages outside its image"},
        {"pages from inside the image past its end", past, "holds pages outside its image"},
        {"padded after its end", good + std::string(4096, '\0'), "holds bytes after its end"},
        {"a section past its end", wide, ""},
        {"another mapping", other, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(bad, c.bytes));
        run_result r = run_program({KESTRO_RUN, "--replay", bad}, {}, false, 60);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, "kestro-run: " + bad)) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.err, "heap by call site")) << r.err;
    }
    // Neither waited on nor read as a file.
    unlink(bad.c_str());
    ASSERT_EQ(mkfifo(bad.c_str(), 0600), 0);
    run_result fifo = run_program({KESTRO_RUN, "--replay", bad}, {}, false, 60);
    EXPECT_EQ(fifo.status, 2) << fifo.err;
    EXPECT_TRUE(has(fifo.err, "is not a file kestro-run can read")) << fifo.err;
    run_result missing = run_program({KESTRO_RUN, "--replay", bad + ".absent"}, {}, false, 60);
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "cannot open")) << missing.err;
    unlink(bad.c_str());
    unlink(rec.c_str());
}

TEST(kestro_run_record, options_that_cannot_work_are_refused_before_the_program_runs) {
    struct {
        std::vector<std::string> argv;
        const char *message;
    } cases[] = {
        {{"--replay", "r", "--", RECORD_FIXTURE}, "--replay runs no program"},
        {{"--replay", "r", "--live"}, "--replay runs no program"},
        {{"--replay", "r", "--record", "s"}, "--replay runs no program"},
        {{"--replay", "r", "--fail-on-leak"}, "--replay runs no program"},
        {{"--record", "-", "--", RECORD_FIXTURE, "exit", "9"}, "--record needs a file"},
        {{"--record", "", "--", RECORD_FIXTURE, "exit", "9"}, "--record needs a file"},
        {{"--sysroot", "/", "--", RECORD_FIXTURE, "exit", "9"}, "--sysroot and --debug-dir need"},
        {{"--record", "/nonexistent/dir/rec", "--", RECORD_FIXTURE, "exit", "9"}, "cannot write the recording"},
        {{"--record", temp_path("one"), "--report", temp_path("one"), "--", RECORD_FIXTURE, "exit", "9"},
         "would be written over by a report"},
        {{"--record", temp_path("one"), "--collapsed", temp_path("one"), "--", RECORD_FIXTURE, "exit", "9"},
         "would be written over by a report"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        std::vector<std::string> argv = {KESTRO_RUN};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        run_result r = run_program(argv, {}, false, 60);
        EXPECT_EQ(r.status, 2) << "the program ran: " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    unlink(temp_path("one").c_str());
}

#ifdef HOST_KESTRO_RUN
// This 32-bit build's recording, replayed by the workstation's 64-bit
// kestro-run through the layout of the program's width: the reports the
// run itself wrote.
TEST(kestro_run_record, a_64_bit_kestro_run_replays_this_build_s_recording) {
    if (access(HOST_KESTRO_RUN, X_OK) != 0) GTEST_SKIP() << "no 64-bit kestro-run at " << HOST_KESTRO_RUN;
    std::string rec = temp_path("wide"), direct = temp_path("wide.json"), replay = temp_path("wide.replay");
    std::string fd = temp_path("wide.folded"), fr = temp_path("wide.replay.folded");
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--json", "--report", direct, "--collapsed", fd,
                                  "--", RECORD_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    run_result replayed = run_program({HOST_KESTRO_RUN, "--replay", rec, "--json", "--report", replay,
                                       "--collapsed", fr}, {}, false, 120);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    std::string report = read_file(direct);
    ASSERT_TRUE(has(report, "\"function\": \"rf_leaky\"")) << report;
    EXPECT_EQ(read_file(replay), report);
    EXPECT_EQ(read_file(fr), read_file(fd));
    for (const std::string &f : {rec, direct, replay, fd, fr}) unlink(f.c_str());
}
#endif

// A recording padded to 6 GiB (a sparse file): refused from the sizes its
// header and sections give, without reading the padding, in a small
// address space too.
TEST(kestro_run_record, a_recording_padded_far_past_its_end_is_refused_unread) {
    std::string rec = temp_path("padded");
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", RECORD_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_EQ(truncate(rec.c_str(), (off_t)6 << 30), 0) << strerror(errno);
    std::vector<std::vector<std::string>> runs = {{KESTRO_RUN, "--replay", rec}};
    if (emulator_words().empty())  // qemu-user takes its own address space
        runs.push_back({"/bin/sh", "-c", std::string("ulimit -v 3000000 && exec '") + KESTRO_RUN +
                                             "' --replay '" + rec + "'"});
    for (const auto &argv : runs) {
        SCOPED_TRACE(argv[0]);
        run_result r = run_program(argv, {}, false, 120);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, "kestro-run: " + rec + " holds bytes after its end")) << r.err;
    }
    unlink(rec.c_str());
}

// The sections of a recording: where the image's byte at offset lies in
// the file, or npos when no run of pages holds it.
size_t file_offset_of(const std::string &rec, uint64_t offset) {
    for (size_t at = 40; at + 24 <= rec.size();) {
        uint32_t kind;
        uint64_t start, length;
        memcpy(&kind, &rec[at], 4);
        memcpy(&start, &rec[at + 8], 8);
        memcpy(&length, &rec[at + 16], 8);
        at += 24;
        if (kind == 1 && offset >= start && offset - start < length) return at + (size_t)(offset - start);
        if (!kind || length > rec.size() - at) break;
        at += (size_t)length;
    }
    return std::string::npos;
}

// A site table whose count of claimed entries says far more than its
// room: read within the room, the report as it was.
TEST(kestro_run_record, a_table_that_claims_past_its_room_is_read_within_it) {
    std::string rec = temp_path("next"), forged = temp_path("next.forged");
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", RECORD_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string bytes = read_file(rec);
    using L = shared_layout<uintptr_t>;
    size_t next = file_offset_of(bytes, L::table_offset + offsetof(L::table, next));
    ASSERT_NE(next, std::string::npos);
    run_result plain = run_program({KESTRO_RUN, "--replay", rec, "--json"}, {}, false, 120);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (uint32_t n : {(uint32_t)L::chunk * L::chunks + 1, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(n);
        std::string f = bytes;
        memcpy(&f[next], &n, 4);
        ASSERT_TRUE(write_file(forged, f));
        run_result r = run_program({KESTRO_RUN, "--replay", forged, "--json"}, {}, false, 120);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, plain.err);
    }
    unlink(rec.c_str());
    unlink(forged.c_str());
}

// The command line as the program had it, an empty last argument too.
TEST(kestro_run_record, a_replay_keeps_the_command_line_to_its_last_empty_argument) {
    std::string rec = temp_path("args"), page = temp_path("args.html");
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", RECORD_FIXTURE, "a b", ""}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    run_result r = run_program({KESTRO_RUN, "--replay", rec, "--report", "/dev/null", "--html", page}, {}, false, 120);
    if (has(r.err, "built without --html")) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(read_file(page), std::string("{\"command\": [\"") + RECORD_FIXTURE + "\", \"a b\", \"\"],"))
        << read_file(page).substr(0, 200);
    unlink(rec.c_str());
    unlink(page.c_str());
}

// Object paths that climb out of the sysroot with "..": no file outside it
// is read, though one of the recorded build waits there (through a link
// at a short path, so that the forged path is as long as the real one).
TEST(kestro_run_record, a_replay_reads_no_object_outside_the_sysroot) {
    std::string rec = temp_path("climb"), forged = temp_path("climb.forged"), sysroot = temp_path("sysroot");
    std::string host = "/tmp/kr" + std::to_string(getpid());
    ASSERT_EQ(mkdir(sysroot.c_str(), 0755), 0);
    unlink(host.c_str());
    ASSERT_EQ(symlink(RECORD_FIXTURE, host.c_str()), 0);
    run_result ran = run_program({KESTRO_RUN, "--record", rec, "--", RECORD_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string real = RECORD_FIXTURE, climb = "/../../../../../../..";
    ASSERT_GT(real.size(), climb.size() + host.size());
    climb += std::string(real.size() - climb.size() - host.size(), '/') + host;
    std::string bytes = read_file(rec);
    size_t replaced = 0;
    for (size_t at = 0; (at = bytes.find(real, at)) != std::string::npos; at += real.size(), replaced++)
        bytes.replace(at, real.size(), climb);
    ASSERT_GT(replaced, 1u);
    ASSERT_TRUE(write_file(forged, bytes));
    run_result r = run_program({KESTRO_RUN, "--replay", forged, "--sysroot", sysroot}, {}, false, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "heap by call site")) << r.err;
    EXPECT_FALSE(has(r.err, "rf_helper")) << r.err;
    // The same read without a sysroot names it: the build is the one recorded.
    run_result plain = run_program({KESTRO_RUN, "--replay", rec, "--sysroot", "/"}, {}, false, 120);
    EXPECT_TRUE(has(plain.err, "rf_helper")) << plain.err;
    for (const std::string &f : {rec, forged, host}) unlink(f.c_str());
    rmdir(sysroot.c_str());
}

// A recording that could not be written fails the run: a failing status
// of the program's own stands, else 2, and the program's own is said.
TEST(kestro_run_record, a_recording_that_cannot_be_written_fails_the_run) {
    std::string emulator;
    for (const std::string &w : emulator_words()) emulator += w + " ";
    struct stat st;
    bool full = stat("/dev/full", &st) == 0;
    // A file system of 16 KB, of a mount namespace of its own.
    auto small_tmpfs = [&](const char *code) -> std::vector<std::string> {
        std::string inner = "mount -t tmpfs -o size=16k tmpfs /tmp || exit 99; exec " + emulator + "'" +
                            KESTRO_RUN + "' --record /tmp/rec -- '" + RECORD_FIXTURE + "' exit " + code;
        return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", inner};
    };
    struct {
        const char *name;
        std::vector<std::string> argv;
        int status;
        const char *failure, *said;
    } cases[] = {
        {"a full device", {KESTRO_RUN, "--record", "/dev/full", "--", RECORD_FIXTURE, "exit", "0"}, 2,
         "writing the recording to /dev/full failed: No space left on device",
         "kestro-run: exit status 2, as an output above could not be written; the program's own status was 0"},
        {"a full device, the program failing", {KESTRO_RUN, "--record", "/dev/full", "--", RECORD_FIXTURE, "exit", "4"},
         4, "writing the recording to /dev/full failed: No space left on device",
         "kestro-run: exit status 4, the program's own; an output above could not be written"},
        {"a full file system", small_tmpfs("0"), 2,
         "writing the recording to /tmp/rec failed: No space left on device",
         "the program's own status was 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.argv[1] == "--record" && !full) continue;  // no /dev/full here
        run_result r = run_program(c.argv, {}, false, 120);
        if (c.argv[0] == "/usr/bin/unshare" && (r.status == 99 || (r.status != c.status && has(r.err, "unshare")))) {
            printf("skipped %s: no mount namespace of its own here: %s\n", c.name, r.err.c_str());
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.failure)) << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
    }
}

// An output is never written through what was put at its path: a link (to
// a file another user may not write), a FIFO, a device where other users
// can make names, a hard link to another file. Each is refused before the
// program runs (it would end with status 9), and the file it leads to is
// left as it was.
TEST(kestro_run_record, an_output_is_never_written_through_what_was_planted_at_its_path) {
    char tmpl[] = "/tmp/kestro-outputs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl, victim = dir + "/victim", shared = dir + "/shared";
    ASSERT_TRUE(write_file(victim, "precious\n"));
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    struct {
        const char *name;
        std::function<bool(const std::string &)> plant;
        const char *message;
    } kinds[] = {
        {"a symbolic link", [&](const std::string &p) { return symlink(victim.c_str(), p.c_str()) == 0; },
         "it is a symbolic link"},
        {"a dangling symbolic link", [&](const std::string &p) {
             return symlink((dir + "/made").c_str(), p.c_str()) == 0;
         }, "it is a symbolic link"},
        {"a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0666) == 0; }, "it is a FIFO"},
        {"a hard link", [&](const std::string &p) { return link(victim.c_str(), p.c_str()) == 0; },
         "hard links"},
        {"a device where others make names", [&](const std::string &p) {
             return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         }, "a device in a directory other users can write"},
        {"a block device", [](const std::string &p) {
             return mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
         }, "it is a block device"},
    };
    const char *options[][2] = {
        {"--record", "recording"}, {"--report", "report"}, {"--collapsed", "collapsed stacks"},
        {"--html", "page"}, {"--gen-suppressions", "suppressions"},
    };
    for (const auto &k : kinds) {
        for (const auto &o : options) {
            SCOPED_TRACE(std::string(k.name) + " at " + o[0]);
            std::string at = shared + "/out";
            unlink(at.c_str());
            if (!k.plant(at)) {
                ADD_FAILURE() << "cannot make " << k.name << ": " << strerror(errno);
                continue;
            }
            std::vector<std::string> argv = {KESTRO_RUN, o[0], at};
            if (!strcmp(o[0], "--record")) argv.insert(argv.end(), {"--report", dir + "/report"});
            argv.insert(argv.end(), {"--", RECORD_FIXTURE, "exit", "9"});
            run_result r = run_program(argv, {}, false, 120);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(has(r.err, std::string("kestro-run: refused to write the ") + o[1] + " to " + at))
                << r.err;
            EXPECT_TRUE(has(r.err, k.message)) << r.err;
            EXPECT_EQ(read_file(victim), "precious\n");
            EXPECT_NE(access((dir + "/made").c_str(), F_OK), 0) << "made through the dangling link";
        }
    }
    // Where only root makes names, a device is written (the program runs),
    // and a new file is made.
    for (const char *dest : {"/dev/null", "new"}) {
        SCOPED_TRACE(dest);
        std::string at = strcmp(dest, "new") ? dest : shared + "/new";
        run_result r = run_program({KESTRO_RUN, "--report", at, "--", RECORD_FIXTURE, "exit", "9"}, {}, false, 120);
        EXPECT_EQ(r.status, 9) << r.err;
    }
    EXPECT_TRUE(has(read_file(shared + "/new"), "rf_leaky"));
    for (const char *f : {"/shared/out", "/shared/new", "/victim", "/report"}) unlink((dir + f).c_str());
    rmdir(shared.c_str());
    rmdir(dir.c_str());
}

}  // namespace
