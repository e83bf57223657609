// Reading what the preload library wrote at the program's exit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "run.h"

const char *const entry_names[] = {"malloc",         "calloc",        "realloc",
                                   "reallocarray",   "memalign",      "posix_memalign",
                                   "aligned_alloc",  "valloc",        "pvalloc"};
const unsigned entry_count = sizeof entry_names / sizeof entry_names[0];

namespace {

bool read_site(const char *p, site_info *s) {
    char *end;
    unsigned long long v[14];
    for (int i = 0; i < 14; i++) {
        v[i] = i == 1 ? (unsigned long long)strtoll(p, &end, 10) : strtoull(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    s->index = (unsigned)v[0], s->entry = (int)(long long)v[1], s->shards = (unsigned)v[2];
    s->allocs = v[3], s->frees = v[4], s->live_bytes = v[5], s->requested = v[6];
    s->grown = v[7], s->other = v[8], s->peak_bytes = v[9], s->peak_blocks = v[10];
    s->at_peak_bytes = v[11], s->at_peak_blocks = v[12];
    if (v[13] > dump_depth_max || s->entry >= (int)entry_count || s->entry < -1) return false;
    for (unsigned i = 0; i < v[13]; i++) {
        unsigned long long f = strtoull(p, &end, 16);
        if (end == p) return false;
        s->frames.push_back((uintptr_t)f);
        p = end;
    }
    return *p == 0;
}

// "sizes INDEX TEMPORARY BUCKET:COUNT...", after the site line it belongs to.
bool read_sizes(const char *p, site_info *s) {
    char *end;
    unsigned long long index = strtoull(p, &end, 10);
    if (end == p || index != s->index) return false;
    p = end;
    s->temporary = strtoull(p, &end, 10);
    if (end == p) return false;
    p = end;
    while (*p == ' ') {
        unsigned long long b = strtoull(p, &end, 10), n;
        if (end == p || *end != ':' || b >= size_buckets) return false;
        p = end + 1;
        n = strtoull(p, &end, 10);
        if (end == p) return false;
        s->sizes[b] = n;
        p = end;
    }
    return *p == 0;
}

}  // namespace

size_t dump_bytes_max() {
    const char *v = getenv("KESTRO_RUN_DUMP_MAX");
    char *end;
    unsigned long long mib = v && *v ? strtoull(v, &end, 10) : 0;
    if (!mib || *end || mib > (dump_bytes_default >> 20)) return dump_bytes_default;
    return (size_t)mib << 20;
}

bool parse_dump(const std::string &text, process_dump *d) {
    size_t start = 0, maps = 0;
    bool header = false;
    auto malformed = [&](const char *why) {
        d->malformed = why;
        return header;
    };
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > dump_line_max) return malformed("a line longer than any it writes");
        if (end == text.size()) break;  // a line cut short: not complete
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const char *l = line.c_str();
        unsigned long long a, b, c, e;
        if (!header) {
            if (line != "kestro-dump 1") return false;
            header = true;
        } else if (!strncmp(l, "map ", 4)) {
            if (++maps > dump_maps_max) return malformed("more mappings than a process can have");
            d->maps.append(line, 4, std::string::npos).append("\n");
        } else if (!strncmp(l, "site ", 5)) {
            site_info s;
            if (!read_site(l + 5, &s)) return malformed("a call site it cannot read");
            if (d->sites.size() >= dump_sites_max)
                return malformed("more call sites than the preload library holds");
            d->sites.push_back(s);
        } else if (!strncmp(l, "sizes ", 6)) {
            if (d->sites.empty() || !read_sizes(l + 6, &d->sites.back()))
                return malformed("sizes it cannot read");
        } else if (sscanf(l, "sample %llu %llu %llu", &a, &b, &c) == 3) {
            if (d->samples.size() >= dump_samples_max) return malformed("more samples than it takes");
            d->samples.push_back({a, b, c});
        } else if (sscanf(l, "process %llu %llu %llu %llu", &a, &b, &c, &e) == 4) {
            d->live_bytes = a, d->live_blocks = b, d->peak_bytes = c, d->peak_blocks = e;
        } else if (sscanf(l, "pid %llu", &a) == 1) {
            d->pid = (int)a;
        } else if (sscanf(l, "depth %llu", &a) == 1) {
            if (a < 1 || a > dump_depth_max) return malformed("a stack depth it never takes");
            d->depth = (unsigned)a;
        } else if (sscanf(l, "peaks %llu", &a) == 1) {
            d->peaks = a != 0;
        } else if (sscanf(l, "table %llu %llu", &a, &b) == 2) {
            d->table_sites = (unsigned)a, d->table_room = (unsigned)b;
        } else if (sscanf(l, "interval %llu", &a) == 1) {
            d->interval_ms = a > UINT32_MAX ? UINT32_MAX : (unsigned)a;
        } else if (line == "end") {
            d->complete = true;
            break;
        }
    }
    if (!d->peaks) {  // the live totals are the sites' sums
        d->live_bytes = d->live_blocks = 0;
        for (const site_info &s : d->sites) d->live_bytes += s.live_bytes, d->live_blocks += s.live_blocks();
    }
    return header;
}
