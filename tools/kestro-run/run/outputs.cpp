/*
 * Opens the files that a run's results go to, then writes and closes them. open_run_outputs opens
 * the program's destinations, write_reports names the frames once and feeds each report wanted,
 * and write_other_reports repeats that for other processes with files of their own. A destination
 * carries a descriptor and whether it is ours to close, so standard error can serve as one and
 * stay open. Opening the program's files ends in fail when it cannot be done, while many later
 * errors are printed and noted in failed, which lets the remaining outputs still be written.
 */
#include "run/outputs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escape.h"
#include "report/page/page.h"
#include "report/pprof_report.h"
#include "report/render.h"
#include "run/say.h"

namespace {

// Compares device and inode of open descriptors, so two spellings of a path or two hard links to a
// file count as the same. If either fstat fails the answer is false.
bool same_file(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

// fail must not return here: the refused case has no break, and the function ends without a return
// value.
destination open_destination(const char *path, const char *what) {
    destination d;
    std::string why;
    switch (open_output_file(path, &d, &why)) {
    case output_opened: return d;
    case output_refused: fail(std::string("refused to write the ") + what + " to " + path + ": it is " + why);
    case output_cannot: break;
    }
    fail(std::string("cannot write the ") + what + " to " + path + ": " + why);
}

// json only picks the form of the table's output and opens nothing itself. A null path means that
// output is not wanted, and its destination keeps its default value.
report_outputs open_outputs(const char *report, bool json, const char *collapsed, const char *html,
                            bool table, const char *pprof) {
    report_outputs o;
    o.table = table, o.json = json, o.collapsed = collapsed, o.html = html, o.pprof = pprof;
    if (pprof) o.profile = open_destination(pprof, "profile");
    if (table) o.out = open_destination(report, "report");
    if (collapsed) o.flame = open_destination(collapsed, "collapsed stacks");
    // Tested before the page's file is opened, so that file is not touched by a build that cannot
    // write a page.
    if (html && !page_built_in())
        fail("this kestro-run was built without --html: its page's libraries were not installed "
             "(scripts/setup)");
    if (html) o.page = open_destination(html, "page");
    return o;
}

// Expects the destinations already open and closes those that are ours, so each report_outputs can
// be written once. The symbol map is returned so that the caller can use the same names again, as
// write_run_suppressions does, without a second look-up.
symbol_map write_reports(const process_dump &d, const symbol_options &sym_opt, report_outputs &o,
                         char *const *command) {
    const char *how = "";
    symbol_map syms = symbolize(d, sym_opt, &how);
    if (o.table) {
        // The stream gets a duplicate because fclose closes its descriptor. Without dup, a report
        // on standard error would close descriptor 2 and lose the messages that follow.
        FILE *f = fdopen(dup(o.out.fd), "w");
        if (!f) fail(std::string("cannot write the report: ") + strerror(errno));
        if (o.json) write_json(f, d, syms, how);
        else write_table(f, d, syms);
        // Buffered text may reach the file only at fclose, so a full disk can first show up here.
        if (fclose(f) != 0) {
            fprintf(stderr, "kestro-run: writing the report failed: %s\n", strerror(errno));
            o.failed = true;
        }
        if (o.out.ours) close(o.out.fd);
        if (o.json || o.out.fd != 2) write_other_notice(stderr, d);  // a table on stderr says it itself
    }
    if (o.collapsed) {
        FILE *c = fdopen(dup(o.flame.fd), "w");
        if (c) write_collapsed(c, d, syms);
        if (!c || fclose(c) != 0) {
            fprintf(stderr, "kestro-run: writing the collapsed stacks failed: %s\n", strerror(errno));
            o.failed = true;
        } else if (d.sampled()) {
            // The format has no room for a note: the counts stay bare.
            fprintf(stderr, "kestro-run: the collapsed stacks' live bytes are %s\n",
                    sample_note(d.sample_mean).c_str());
        }
        if (o.flame.ours) close(o.flame.fd);
    }
    if (o.html) {
        FILE *p = fdopen(dup(o.page.fd), "w");
        bool ok = p && write_page(p, d, syms, how, command);
        // fclose comes first in the condition so that the stream is closed even when write_page
        // has failed.
        if ((p && fclose(p) != 0) || !ok) {
            fprintf(stderr, "kestro-run: writing the page failed: %s\n", strerror(errno));
            o.failed = true;
        }
        if (o.page.ours) close(o.page.fd);
    }
    if (o.pprof) {
        std::string why;
        bool ok = write_pprof(o.profile.fd, d, syms, &why);
        if (o.profile.ours && close(o.profile.fd) != 0 && ok) ok = false, why = strerror(errno);
        if (!ok) fprintf(stderr, "kestro-run: writing the profile failed: %s\n", why.c_str());
    }
    return syms;
}

namespace {

// Another process's file beside the program's: its name with ".PID" after
// it. Standard error stays standard error, and what is no file (/dev/null,
// a pipe) the same. False, said, when it cannot be.
bool open_beside(const char *path, pid_t pid, const char *what, destination *d,
                 std::string *name = nullptr) {
    // For process 42, "out.json" becomes "out.json.42". A null path or "-" ends as "-", and the
    // null test has to come before stat. A path that does not exist yet fails stat and keeps the
    // suffix.
    std::string p = path ? std::string(path) + "." + std::to_string(pid) : std::string();
    std::string why;
    struct stat st;
    if (!path || !strcmp(path, "-")) p = "-";
    else if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) p = path;
    if (name) *name = p;
    if (open_output_file(p.c_str(), d, &why) == output_opened) return true;
    fprintf(stderr, "kestro-run: cannot write the %s of process %d to %s: %s\n", what, (int)pid,
            kestro_printable(p).c_str(), why.c_str());
    return false;
}

}  // namespace

// o gives the paths and program tells which outputs are wanted. A process without data gets one
// line with the reason, and the loop goes on to the next.
void write_other_reports(const run_options &o, const std::vector<other_process> &others,
                         report_outputs &program) {
    for (const other_process &p : others) {
        std::string command;
        for (const std::string &w : p.command) command += (command.empty() ? "" : " ") + w;
        std::string who = "process " + std::to_string(p.pid) + " (" + kestro_printable(command) + ")";
        if (!p.got) {
            std::string why = !p.malformed.empty()
                                  ? "what it left in the mapping shared with it holds " + p.malformed +
                                        ", and was refused"
                              : p.last_unserved ? "it asked for a mapping and kestro-run could not make one"
                                                : "it could not map the memory kestro-run handed over";
            fprintf(stderr, "kestro-run: no report from %s: %s\n", who.c_str(), why.c_str());
            continue;
        }
        // A fresh set for each process: the program's own descriptors must not be written to or
        // closed from here.
        report_outputs r;
        r.json = program.json;
        std::string name;
        r.table = program.table && open_beside(o.report, p.pid, "report", &r.out, &name);
        r.collapsed = program.collapsed && open_beside(o.collapsed, p.pid, "collapsed stacks", &r.flame)
                          ? program.collapsed : nullptr;
        r.html = program.html && open_beside(o.html, p.pid, "page", &r.page) ? program.html : nullptr;
        r.pprof = program.pprof && open_beside(o.pprof, p.pid, "profile", &r.profile) ? program.pprof : nullptr;
        // An output that could not be opened is dropped for this process while its others are
        // still written. The ! turns the pointers into yes or no, so only wanted against opened is
        // compared.
        if (r.table != program.table || !r.collapsed != !program.collapsed || !r.html != !program.html ||
            !r.pprof != !program.pprof)
            program.failed = true;
        // Reports that share standard error need a heading to tell them apart. In a file, the name
        // is printed only when it differs from the one asked for, so /dev/null gives no line.
        if (r.table && r.out.fd == 2) fprintf(stderr, "kestro-run: the report of %s:\n", who.c_str());
        else if (r.table && name != o.report)
            fprintf(stderr, "kestro-run: the report of %s is in %s\n", who.c_str(),
                    kestro_printable(name).c_str());
        // The pointers borrow from p.command, which stays unchanged until write_reports returns.
        // The closing null marks the end, as in a real argv.
        std::vector<char *> argv;
        for (const std::string &w : p.command) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        write_reports(p.d, o.sym_opt, r, argv.data());
        if (r.failed) program.failed = true;
    }
}

run_outputs open_run_outputs(const run_options &o) {
    run_outputs r;
    // A recording names nothing where it is made, unless a report is asked for too.
    r.reports = open_outputs(o.report, o.json, o.collapsed, o.html, !o.record || o.report || o.json, o.pprof);
    if (o.record) r.recording = open_destination(o.record, "recording");
    if (o.gen_suppressions) r.suppressions = open_destination(o.gen_suppressions, "suppressions");
    struct stat rec_st;
    // Runs once everything is open, since it compares descriptors. Outputs not asked for have a
    // negative one and are passed over. Only a regular file counts, because a recording sent to a
    // device or pipe has no contents to write over.
    for (const destination *d : {&r.reports.out, &r.reports.flame, &r.reports.page, &r.reports.profile})
        if (o.record && d->fd >= 0 && fstat(r.recording.fd, &rec_st) == 0 && S_ISREG(rec_st.st_mode) &&
            same_file(d->fd, r.recording.fd))
            fail(std::string("the recording ") + o.record + " would be written over by a report");
    return r;
}

void write_run_recording(run_outputs &out, const char *file, const run_facts &facts, int mapping) {
    std::string why;
    bool ok = write_recording(out.recording.fd, mapping, facts, &why);
    // close runs even after a failed write, but its error is taken only when the write succeeded,
    // so the first reason is the one printed.
    if (out.recording.ours && close(out.recording.fd) != 0 && ok) ok = false, why = strerror(errno);
    if (!ok) {
        fprintf(stderr, "kestro-run: writing the recording to %s failed: %s\n", kestro_printable(file).c_str(),
                why.c_str());
        out.reports.failed = true;
    }
}

void write_run_suppressions(run_outputs &out, const char *file, const process_dump &d,
                            const symbol_map &syms, const leak_gate &gate) {
    FILE *f = fdopen(dup(out.suppressions.fd), "w");
    bool ok = f && write_suppressions(f, d, syms, gate);
    // A failed fdopen leaves f null, which makes ok false and skips fclose.
    if ((f && fclose(f) != 0) || !ok) {
        const char *why = strerror(errno);
        fprintf(stderr, "kestro-run: writing the suppressions to %s failed: %s\n",
                kestro_printable(file).c_str(), why);
        out.reports.failed = true;
    }
    if (out.suppressions.ours) close(out.suppressions.fd);
}

// For use in place of write_run_recording and write_run_suppressions, not after them: they close
// the same descriptors and leave ours set, so a second close could hit a descriptor reused since.
void close_unwritten(run_outputs &out) {
    if (out.recording.ours) close(out.recording.fd);  // left empty: it reads as no recording
    if (out.suppressions.ours) close(out.suppressions.fd);  // empty: it excuses nothing
}

// A code already chosen is kept, so 100 stays 100, and 0 becomes 2 so that a lost output does not
// look like success. If the program itself ended with that status, the message says so, as the
// number alone could not tell the two apart.
int output_failed(int code, int program_code) {
    int status = code ? code : 2;
    if (status == program_code)
        fprintf(stderr, "kestro-run: exit status %d, the program's own; an output above could not be "
                "written\n", status);
    else
        fprintf(stderr, "kestro-run: exit status %d, as an output above could not be written; the "
                "program's own status was %d\n", status, program_code);
    return status;
}
