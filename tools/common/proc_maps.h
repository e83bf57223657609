// The tools' one reader of /proc/PID/maps text: a process's own, read from
// outside, or a recording's copy of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct proc_mapping {
    uint64_t start = 0, end = 0, offset = 0, inode = 0;
    std::string perms, path;
    uint64_t dev = 0;  // the mapped file's device, as st_dev holds it
};

// The mappings of text in its order, at most max of them; a line that is
// not a mapping's (start below end, every field up to the inode) is
// passed over.
std::vector<proc_mapping> parse_proc_maps(const std::string &text, size_t max = SIZE_MAX);
