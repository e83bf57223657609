// kestro-run: runs a program with the preload library, waits for it, and
// writes the report from the mapping it shares with the program, however
// the program ended, or says why there is nothing in it. It exits with the program's status (128+signal
// when a signal ended it, as shells do).
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "escape.h"
#include "analyse/diff.h"
#include "analyse/gate.h"
#include "name/debug_tree.h"
#include "name/name_frames.h"
#include "report/render.h"
#include "run/launch.h"
#include "run/no_report.h"
#include "run/options.h"
#include "run/outputs.h"
#include "run/program_report.h"
#include "run/replay.h"
#include "run/say.h"

// Modes that need no program return from the switch; only a plain run goes on. From there the exit
// status starts as the program's own, and a gate or a failed output may replace it.
int main(int argc, char **argv) {
    parsed_options parsed = parse_run_options(argc, argv);
    if (!parsed.ok) {
        if (!parsed.error.empty()) fprintf(stderr, "kestro-run: %s\n", parsed.error.c_str());
        if (parsed.usage) fputs(run_usage_text, stderr);
        return 2;
    }
    const run_options &o = parsed.opt;
    switch (o.mode) {
    case run_mode::help: fputs(run_usage_text, stdout); return 0;
    case run_mode::version: printf("kestro-run %s\n", KESTRO_VERSION); return 0;
    case run_mode::debug_tree:
        return run_debug_tree(o.debug_tree, std::vector<std::string>(o.args, o.args + o.arg_count), stdout);
    case run_mode::diff: return run_diff(o.diff[0], o.diff[1], {o.json, o.report, o.html});
    case run_mode::replay: return run_replay(o);
    case run_mode::name_frames: return run_name_frames(o.dirs, stdin, stdout);
    case run_mode::run: break;
    }

    // Looked up before the outputs are opened and the program is started, so a missing library is
    // reported before either happens.
    std::string preload = find_preload();
    run_outputs out = open_run_outputs(o);
    std::string path = find_program(o.args[0]);
    program_end end = run_program(o, preload, path);
    int code = exit_code(end.status);
    program_report r = take_report(end);
    if (r.got != shared_read) {
        say_no_report(path, r, end);
        write_other_reports(o, end.others, out.reports);
        // run_program hands its own program's mappings back open, so each path out of here closes
        // them; those of the other processes were closed as they were settled.
        for (int fd : end.mappings) close(fd);
        close_unwritten(out);
        if (!o.gate.on) return code;
        // A copy, since the parsed options are const: with no report to judge, the gate answers
        // with unseen_status in place of its configured status.
        leak_gate blind = o.gate;
        blind.status = unseen_status;
        return check_without_report(stderr, blind, code);
    }
    std::string name = kestro_printable(path);
    say_how_it_ended(name, r.d, end.status);
    if (r.earlier)
        fprintf(stderr, "kestro-run: the report of %s is an earlier image's: %s\n", name.c_str(),
                r.unseen.c_str());
    // Kept apart because the gate may overwrite code below, and output_failed is given both.
    int program_code = code;
    if (o.record) {
        run_facts facts{path, std::vector<std::string>(o.args, o.args + o.arg_count), end.status,
                        r.d.cpu_seconds};
        // Must come before the loop that closes the mappings: r.taken is an index into
        // end.mappings, and the recording is written from that open descriptor.
        write_run_recording(out, o.record, facts, end.mappings[r.taken]);
    }
    for (int fd : end.mappings) close(fd);
    // Symbols are wanted by the reports, the gate and the suppressions alike, so one map serves
    // all three, and a run that asks for none of them skips the work.
    if (out.reports.wanted() || o.gate.on || o.gen_suppressions) {
        symbol_map syms = write_reports(r.d, o.sym_opt, out.reports, o.args);
        if (o.gate.on) code = gate_status(r.d, syms, o.gate, code, r.unseen);
        if (o.gen_suppressions) write_run_suppressions(out, o.gen_suppressions, r.d, syms, o.gate);
    }
    write_other_reports(o, end.others, out.reports);
    return out.reports.failed ? output_failed(code, program_code) : code;
}
