// One consistent look at a process's accounting, read in place.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "attach.h"

struct kt_totals {  // what get_total_stats_data_list gives for one name
    uint64_t alloc_count = 0, free_count = 0, allocated_bytes = 0, requested_bytes = 0,
             zero_size_count = 0;
};

struct kt_site {  // one callsite, summed over threads
    uint64_t callsite = 0;
    uint32_t threads = 0;
    uint64_t alloc_count = 0, free_count = 0, alloc_bytes = 0, free_bytes = 0;
    std::string name;  // "file:line function", a symbol, or empty
};

struct kt_thread_marks {  // one callsite-tracking slot's high-water marks
    uint32_t slot = 0;
    int32_t tid = 0;  // 0 when the slot holds no record yet
    uint64_t max_bytes = 0;
    uint32_t max_blocks = 0;
    uint64_t max_bytes_callsite = 0, max_blocks_callsite = 0;
};

struct kt_snapshot {
    uint32_t cs_state = 0, bt_state = 0, epoch = 0, always_on_disabled = 0, bt_depth = 0;
    int32_t cs_records = 0, cs_threads = 0, bt_records = 0, bt_threads = 0;
    uint64_t tracked_callsite = 0;
    bool have_totals = false;  // false: the library's local symbols are missing
    std::map<std::string, kt_totals> types, groups;
    std::vector<kt_site> sites;  // by live bytes, largest first
    std::vector<kt_thread_marks> threads;
    unsigned retries = 0;        // tracking reads taken again because a clear or start met them
    bool tracking_settled = true;  // false: tracking changed under every try; left out
    std::string problem;         // a part that could not be read, or empty
};

// Reads everything. False only if the process could no longer be read at
// all (it ended); a structure that does not read back is reported in problem.
bool kt_take(const kt_target &t, kt_snapshot *s);

// Names a callsite: the site registry of the process, the kestro_sites
// sections of its mapped files, or a symbol of the object it lies in.
struct kt_namer;
kt_namer *kt_namer_make(const kt_target &t);
void kt_namer_free(kt_namer *n);
// The next view begins: the registry may be read again for a number it did
// not name.
void kt_namer_new_view(kt_namer *n);
std::string kt_name(kt_namer *n, const kt_target &t, uint64_t callsite);
