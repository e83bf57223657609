// kestro-run: names for the frames of a dump.
#pragma once

#include <map>
#include <vector>

#include "process_dump.h"

// Names every distinct frame address of the dump.
using symbol_map = std::map<uintptr_t, std::vector<frame_info>>;
struct lookup_dirs;
struct symbol_options {
    unsigned server_seconds = 0;  // for debug-information servers' lookups; 0: none
    // A replay's: the objects of d.maps found under these, each accepted
    // only with its build ID of d.build_ids; null: the paths as they are here.
    const lookup_dirs *dirs = nullptr;
};
symbol_map symbolize(const process_dump &d, const symbol_options &opt, const char **how);

