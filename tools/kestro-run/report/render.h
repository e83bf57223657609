// kestro-run: the table, the JSON and the collapsed stacks.
#pragma once

#include <stdio.h>

#include <string>


#include "name/symbolize.h"
#include "process_dump.h"

struct report_options {
    bool json = false;
    const char *symbolizer = "";
};

// The row that sites found no room for share, if there is one.
const site_info *other_row(const process_dump &d);
// One line on err when sites share a row: the report is coarser than asked.
void write_other_notice(FILE *err, const process_dump &d);
// What a sampled run's (mean bytes between sampled allocations) per-site
// figures are, for the outputs that carry no more of it: "estimates from a
// sample of one block per 64K bytes on average".
std::string sample_note(uint64_t mean);
void write_table(FILE *out, const process_dump &d, const symbol_map &syms);
void write_json(FILE *out, const process_dump &d, const symbol_map &syms, const char *how);
void write_collapsed(FILE *out, const process_dump &d, const symbol_map &syms);
