// kestro-run's command line: what it asks for, read whole before anything
// is opened or run.
#pragma once

#include <string>

#include "analyse/gate.h"
#include "name/debug_lookup.h"
#include "name/symbolize.h"

extern const char run_usage_text[];

// What kestro-run does: run a program, or one of the commands that run none.
enum class run_mode { run, help, version, debug_tree, diff, replay, name_frames };

struct run_options {
    run_mode mode = run_mode::run;
    const char *report = nullptr, *collapsed = nullptr, *html = nullptr, *pprof = nullptr;
    const char *diff[2] = {};  // --diff's reports
    const char *record = nullptr, *replay = nullptr;
    bool json = false, track = false, live = false, leak_kinds = false;
    bool children = false;  // the programs it runs accounted too
    double interval = 1;  // seconds between --live's refreshes
    long depth = 4;
    // --sample: the mean bytes between sampled allocations; 0 counts every
    // allocation.
    unsigned long long sample = 0;
    symbol_options sym_opt;
    leak_gate gate;  // with --suppress's patterns read
    const char *gen_suppressions = nullptr;
    const char *debug_tree = nullptr;
    lookup_dirs dirs;
    // After the options: the program and its arguments (argv's own, so
    // null-terminated), or --debug-tree's objects.
    char **args = nullptr;
    int arg_count = 0;
};

struct parsed_options {
    bool ok = false;
    run_options opt;
    // When refused: the message (without "kestro-run: "; none for the
    // usage alone), and whether the usage follows it.
    std::string error;
    bool usage = false;
};

// Reads argv (argv[0] is kestro-run's name); --suppress's files are read
// here. Nothing is written or exited.
parsed_options parse_run_options(int argc, char **argv);
