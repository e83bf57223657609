// Starting the program with the preload library, passing it the terminal's
// and the session's signals, and serving its images' mappings until it ends.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "process_dump.h"
#include "run/options.h"

// The preload library's path, as LD_PRELOAD can hold it.
std::string find_preload();

// The program as execvp would find it.
std::string find_program(const char *name);

// With --children, each other process that ran a program image under the
// preload library, with its mappings as the program's; once it has gone
// (or the program has), its report is read from them and they are closed,
// so that any number of processes fits the descriptor limit.
struct other_process {
    pid_t pid = 0;
    std::vector<std::string> command;  // its newest image's command line
    std::vector<int> mappings;
    bool last_unserved = false;
    bool done = false;     // read and closed
    bool got = false;      // d holds its report
    std::string malformed;  // what its mapping was refused for, if it was
    process_dump d;        // no CPU time: kestro-run waits for the program alone
};

// How the program ended, and the mappings its images took (the newest
// last; earlier ones only if written to).
struct program_end {
    int status = 0;  // as wait gives it
    struct rusage usage = {};
    std::vector<int> mappings;
    bool last_unserved = false;  // its last image asked for a mapping and got none
    std::vector<other_process> others;  // with --children, in the order they first asked
};

// Runs o.args (path being the program found) and waits for it.
program_end run_program(const run_options &o, const std::string &preload, const std::string &path);
