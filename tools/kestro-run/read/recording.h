// kestro-run --record and --replay (recording.cpp).
#pragma once

#include <string>
#include <vector>

#include "read/shared_read.h"

// How the run went, beyond the mapping: what a report says of it.
struct run_facts {
    std::string program;            // its path, as kestro-run found it
    std::vector<std::string> args;  // its command line, the program's name first
    int wait_status = 0;
    double cpu_seconds = 0;
};

// Writes to out the recording of the mapping fd the program took; false
// (and why) if that mapping breaks a bound or writing fails.
bool write_recording(int out, int mapping, const run_facts &run, std::string *why);
// The recording at path laid out as the mapping was: v reads as a mapping
// (free_recording releases it), run and d's build IDs from the file.
bool read_recording(const char *path, shared_view *v, run_facts *run, process_dump *d, std::string *why);
void free_recording(shared_view *v);
