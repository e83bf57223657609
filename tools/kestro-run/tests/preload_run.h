// Running a program under kestro-run from a test, and reading its report.
#pragma once

#include <string>
#include <vector>

#include "reports.h"

struct run_result {
    int status = -1;  // exit status, or -1 if it did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    bool hung = false;  // still running at the bound (limit_s), and ended
    std::string out;  // standard output, read to its end (children included)
    std::string err;  // standard error
};

// Runs argv (argv[0] a path) with extra environment entries "NAME=value";
// env_clear starts from an empty environment instead of this process's.
// With limit_s, a run still going after that many seconds is ended, with
// every process it started, and did not exit normally. stdin_null gives it
// /dev/null for its standard input instead of ours.
run_result run_program(const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {}, bool env_clear = false,
                       int limit_s = 0, bool stdin_null = false);

// The emulator this target's programs need on this machine, split into
// words: empty natively and on a board of the target's own kind.
std::vector<std::string> emulator_words();

std::string read_file(const std::string &path);
// Writes bytes to a new file at path; false if that failed.
bool write_file(const std::string &path, const std::string &bytes);
// kestro-run's command line for the preload fixture: the report to report,
// then options, "--", the fixture and its args.
std::vector<std::string> fixture_argv(const std::string &report,
                                      const std::vector<std::string> &options,
                                      const std::vector<std::string> &args);
std::string temp_path(const std::string &name);

// A report of kestro-run --json read back typed; one that does not read
// fails the test that asked, and gives an empty report.
run_report_doc parse_report(const std::string &json);

// Sum of the site rows whose function is name.
struct site_totals {
    int rows = 0;
    unsigned long long allocs = 0, frees = 0, live_blocks = 0, live_bytes = 0, requested = 0;
    unsigned long long calls = 0, grown = 0;
    unsigned long long peak_bytes = 0, peak_blocks = 0;
    std::string object;
};
site_totals totals_of(const run_report_doc &r, const std::string &function);

// One JSON object of a report's text on its own (a site's line, its
// trailing comma left out), read by the tools' reader; a text that does
// not read fails the test that asked. A count by key: ~0 (and a failure)
// where it is not one.
json_value json_object_of(json_document &d, const std::string &text);
unsigned long long json_count(json_value v, const char *key);
