// kestro-run --fail-on-leak: the exit status of a run that leaves more
// than it may, the sites that do, and what suppressions excuse.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "name/symbolize.h"

// A run that passes exits with the program's status; one that fails, with
// this one, unless the program failed itself.
const int leak_status_default = 100;

struct leak_gate {
    bool on = false;
    uint64_t allowed = 0;  // live bytes at exit that still pass
    // The leak kinds counted (bits of 1 << leak_kind); 0: every live block,
    // as without --leak-kinds.
    unsigned kinds = 0;
    int status = leak_status_default;
    struct pattern {
        bool object;  // a glob over the frame's object, else over its function
        std::string glob;
        std::vector<pattern> callers;  // for the answering frame's callers, outward
    };
    std::vector<pattern> patterns;  // the suppression files', besides the built-in ones
};

// BYTES of --fail-on-leak=BYTES: decimal, with K, M or G for powers of 1024.
bool parse_leak_bytes(const char *text, uint64_t *bytes);

// The value of --fail-on-leak=: BYTES, or kinds (lost, indirect,
// reachable, all) separated by commas, BYTES as the last item if any.
bool parse_leak_value(const char *text, leak_gate *g);
const unsigned leak_kinds_default = 1u << lk_lost | 1u << lk_indirect;

// Adds the patterns of a suppression file (one a line; "A < B" matches a
// site whose answering frame matches A and its caller B); false, with why, when it cannot
// be read or holds a pattern that is empty.
bool read_suppressions(const char *path, leak_gate *g, std::string *why);

// After the report: says on err what the sites still hold and returns the
// exit status, the program's own status when that is not 0.
int check_leaks(FILE *err, const process_dump &d, const symbol_map &syms, const leak_gate &g,
                int status);

// --gen-suppressions: a suppression for each site the check counts, the
// shortest run of frames from the one that answers for it that no other
// site of the report shares, under a comment of what it holds.
bool write_suppressions(FILE *out, const process_dump &d, const symbol_map &syms,
                        const leak_gate &g);

// When no report arrived: nothing could be checked, which fails a run the
// program itself passed.
int check_without_report(FILE *err, const leak_gate &g, int status);
