// Heap profiles in the pprof format (a gzip-compressed protocol buffer), as
// the Go toolchain's pprof and continuous-profiling servers read them. The
// tools hand over call sites as stacks of frames with their four figures;
// functions, locations and the string table are built here.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// One function at a frame's address: a frame where functions were inlined
// has several, the innermost first and the function they were inlined into
// last. An empty function is a frame not named.
struct pprof_line {
    std::string function, file;
    int64_t line = 0;
};

struct pprof_mapping {
    uint64_t start = 0, limit = 0, offset = 0;  // the mapping in memory; its offset in the file
    std::string file, build_id;                 // build_id as lowercase hex, "" if none
};

struct pprof_frame {
    uint64_t address = 0;  // 0: a site known by its source line only
    size_t mapping = 0;    // its index in the profile's mappings, plus 1; 0: none
    std::vector<pprof_line> lines;
};

enum pprof_value { pprof_alloc_objects, pprof_alloc_space, pprof_inuse_objects, pprof_inuse_space,
                   pprof_values };

struct pprof_site {
    std::vector<pprof_frame> frames;  // innermost first
    int64_t values[pprof_values] = {};
};

struct pprof_profile {
    std::vector<pprof_mapping> mappings;
    std::vector<pprof_site> sites;
    int64_t time_nanos = 0;
    std::vector<std::string> comments;
};

// The profile as the protocol buffer, uncompressed.
std::string pprof_encode(const pprof_profile &p);
// The same, gzip-compressed, written whole to fd; false (and why) on failure.
bool pprof_write(int fd, const pprof_profile &p, std::string *why);
