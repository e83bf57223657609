/*
 * Turns /proc/PID/maps text into proc_mapping records, one line at a time, until the text ends or
 * max records are held.
 */
#include "proc_maps.h"

#include <stdio.h>
#include <sys/sysmacros.h>

std::vector<proc_mapping> parse_proc_maps(const std::string &text, size_t max) {
    std::vector<proc_mapping> maps;
    size_t at = 0;
    while (at < text.size() && maps.size() < max) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        unsigned long long s, e, off, ino;
        unsigned major, minor;
        char perms[8];
        int path_at = -1;
        // %n is not counted in the result, hence seven. The blank before it passes the padding, so
        // path_at is where the path starts, and any spaces in the path are kept.
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &s, &e, perms, &off, &major,
                   &minor, &ino, &path_at) < 7 ||
            s >= e)
            continue;
        proc_mapping m;
        m.start = s, m.end = e, m.offset = off, m.inode = ino, m.perms = perms;
        m.dev = (uint64_t)makedev(major, minor);
        if (path_at > 0 && (size_t)path_at <= line.size()) m.path = line.substr((size_t)path_at);
        maps.push_back(std::move(m));
    }
    return maps;
}
