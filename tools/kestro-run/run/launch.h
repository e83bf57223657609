// Starting the program with the preload library, passing it the terminal's
// and the session's signals, and serving its images' mappings until it ends.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "run/options.h"

// The preload library's path, as LD_PRELOAD can hold it.
std::string find_preload();

// The program as execvp would find it.
std::string find_program(const char *name);

// How the program ended, and the mappings its images took (the newest
// last; earlier ones only if written to).
struct program_end {
    int status = 0;  // as wait gives it
    struct rusage usage = {};
    std::vector<int> mappings;
    bool last_unserved = false;  // its last image asked for a mapping and got none
};

// Runs o.args (path being the program found) and waits for it.
program_end run_program(const run_options &o, const std::string &preload, const std::string &path);
