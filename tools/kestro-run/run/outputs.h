// Where a run's reports, recording and suppressions go: opened before the
// program starts, so that a refused one refuses the run, and written after.
#pragma once

#include <string>

#include "analyse/gate.h"
#include "name/symbolize.h"
#include "output_file.h"
#include "process_dump.h"
#include "read/recording.h"
#include "run/launch.h"
#include "run/options.h"

// The report's destination, opened before the program starts. A file that
// is our standard output or error is written through that descriptor after
// the program's own output, never over it.
using destination = output_file;

destination open_destination(const char *path, const char *what);

// Where the reports go, opened before the program starts.
struct report_outputs {
    bool table = true, json = false;  // the report itself, to out
    const char *collapsed = nullptr, *html = nullptr, *pprof = nullptr;
    destination out, flame, page, profile;
    bool failed = false;  // one of them could not be written
    bool wanted() const { return table || collapsed || html || pprof; }
};

report_outputs open_outputs(const char *report, bool json, const char *collapsed, const char *html,
                            bool table, const char *pprof);

// Names the frames and writes each report asked for; the names, for the gate.
symbol_map write_reports(const process_dump &d, const symbol_options &sym_opt, report_outputs &o,
                         char *const *command);

// A run's outputs: its reports, and the recording and suppressions asked for.
struct run_outputs {
    report_outputs reports;
    destination recording, suppressions;
};

run_outputs open_run_outputs(const run_options &o);

// The recording of the mapping that holds the report; a failure is said,
// and fails the run.
void write_run_recording(run_outputs &out, const char *file, const run_facts &facts, int mapping);

// --gen-suppressions' file; a failure is said, and fails the run.
void write_run_suppressions(run_outputs &out, const char *file, const process_dump &d,
                            const symbol_map &syms, const leak_gate &gate);

// With --children: each other process's report, in the report's file and
// the other files asked for with ".PID" after their names, or after the
// program's on standard error; a report that could not be read is said.
// A file that cannot be written is said, and fails the run.
void write_other_reports(const run_options &o, const std::vector<other_process> &others,
                         report_outputs &program);

// With no report: the recording and the suppressions left empty (one reads
// as no recording, the other excuses nothing).
void close_unwritten(run_outputs &out);

// A run with an output that could not be written fails: a failing status
// of the program's own stands (the run fails either way), else 2. Said
// with the program's own status.
int output_failed(int code, int program_code);
