// The report the program left: the mapping that holds it, whether it may
// be an earlier image's than the last, and the leak check on it.
#pragma once

#include <stddef.h>

#include <string>

#include "analyse/gate.h"
#include "process_dump.h"
#include "read/shared_read.h"
#include "run/launch.h"

struct program_report {
    process_dump d;
    shared_result got = shared_empty;
    std::string malformed;  // what got == shared_malformed refused
    size_t taken = 0;       // the mapping of end.mappings that holds it
    // Why the report may not be the last image's, if it may not be: a gate
    // never passes a program it did not see whole.
    std::string unseen;
    bool earlier = false;   // it is an earlier image's
};

// The newest mapping that holds a report, with the program's CPU time.
program_report take_report(const program_end &end);

// The gate's status. A check that would pass a program the report may not
// hold whole (unseen says why) fails with unseen_status instead.
const int unseen_status = 101;

int gate_status(const process_dump &d, const symbol_map &syms, const leak_gate &gate, int code,
                const std::string &unseen);
