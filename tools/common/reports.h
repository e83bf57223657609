// The tools' JSON reports read back typed, through the one JSON reader: a
// report of kestro-run --json and a reading of kestro-stats --json. What a
// comparison of two needs is required, and a file without it is refused
// with why; every other field is read where it is there and of its kind,
// and left at its default (0, "", absent) else, so that a hand-made or
// older file is read as far as it goes. Counts are whole numbers up to
// INT64_MAX, the most a difference of two carries exactly.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "json_reader.h"

// ---- kestro-run --json

struct run_frame_doc {
    std::string address;  // "0x..." as written, "" where not given
    bool named = false;   // function was a name, not null
    std::string function, file, object;  // file "" for null
    uint64_t line = 0, offset = 0;
    bool inlined = false;
};

// Bytes and blocks of one kind, one peak, one consumer...
struct run_figures {
    bool present = false;
    uint64_t bytes = 0, blocks = 0;
};

// A power-of-two bucket of sizes, by its smallest size, and its count.
struct run_size_count {
    uint64_t low = 0, count = 0;
};

struct run_site_doc {
    std::vector<run_frame_doc> frames;  // required, each frame whole
    std::string entry;                  // required
    uint64_t live_bytes = 0, live_blocks = 0, allocs = 0;  // required
    int64_t site = -1;  // its index; -1 where not given
    uint64_t shards = 0;
    std::string function, object, where;
    int summary_frame = -1;  // the frame the summaries name; -1 for null
    // A stack cut short: where, in which object, the flag that gives it
    // whole, and the text that says so.
    bool cut = false;
    std::string cut_address, cut_object, cut_flag, cut_text;
    uint64_t frees = 0, calls = 0, requested_bytes = 0, grown_bytes = 0, temporary = 0;
    std::vector<run_size_count> sizes;
    // Live blocks by leak kind (with "unscanned"), in the report's order;
    // empty where the kinds are null.
    std::vector<std::pair<std::string, run_figures>> kinds;
    // The peak figures: absent where they are null (no peaks tracked).
    bool peaks = false, peak_exact = false;
    uint64_t peak_bytes = 0, peak_blocks = 0, at_peak_bytes = 0, at_peak_blocks = 0;
    const run_figures *kind(const std::string &name) const;
};

struct run_entry_doc {
    std::string name;
    uint64_t live_blocks = 0, live_bytes = 0, allocs = 0, frees = 0, calls = 0, requested_bytes = 0,
             grown_bytes = 0;
};

struct run_host_record_doc {
    std::string name;
    uint64_t allocs = 0, frees = 0, live = 0, requested_bytes = 0, allocated_bytes = 0, zero_size = 0;
};

struct run_consumer_doc {
    uint64_t site = 0, bytes = 0, blocks = 0;
};

struct run_report_doc {
    int64_t pid = 0;                                // required
    uint64_t depth = 0;                             // required
    uint64_t live_bytes = 0, live_blocks = 0;       // required
    std::vector<run_site_doc> sites;                // required
    bool tracked = false;
    std::string symbols;
    double cpu_seconds = 0;
    uint64_t temporary = 0;
    std::vector<run_size_count> sizes;
    run_figures peak;  // absent for null
    std::vector<run_consumer_doc> consumers;
    // The row the sites beyond a full table share: absent for null.
    bool shared = false;
    uint64_t shared_site = 0, shared_calls = 0, all_calls = 0, sites_max = 0;
    std::string shared_text;
    std::string leak_kinds;  // "known", "unknown", or "" for null
    // A sampled run's (--sample): its mean bytes between sampled
    // allocations, the figures that are exact and those that are
    // estimates, and the text that says so; sampled false for null.
    bool sampled = false;
    uint64_t sample_mean = 0;
    std::vector<std::string> sampled_exact, sampled_estimates;
    std::string sampled_text;
    // The program's own records: host_known false for null.
    bool host_known = false;
    std::vector<run_host_record_doc> host_types, host_groups;
    uint64_t interval_ms = 0;
    std::vector<std::vector<uint64_t>> timeline;  // [ms, bytes, blocks] each
    std::vector<run_entry_doc> entry_points;
};

// ---- kestro-stats --json

// A site as --sites names it; empty where the reading did not.
struct stats_site_doc {
    bool has_line = false;  // file and line both given
    std::string file, function;
    uint64_t line = 0;
};

struct stats_snapshot_doc {
    std::string name;
    bool present = false;  // false for null
    uint64_t bytes = 0, bytes_callsite = 0, blocks_callsite = 0;
    int64_t blocks = 0, time = 0;
    bool has_age = false;
    int64_t age = 0;
    stats_site_doc bytes_site, blocks_site;
};

struct stats_file_doc {
    std::string file, process, fru, slot, key, alive;
    int64_t pid = 0;
    std::vector<stats_snapshot_doc> snapshots;  // in the reading's order
};

// ---- reading them

enum report_kind { report_neither, report_of_run, report_of_stats };
// Which of the two a parsed document looks like: an array is a reading,
// an object with sites a report.
report_kind kind_of_report(json_value root);

// false with *why (no file name in it) if root lacks what is required.
bool load_run_report(json_value root, run_report_doc *r, std::string *why);
bool load_stats_reading(json_value root, std::vector<stats_file_doc> *files, std::string *why);

// The text parsed and loaded: false with *why, "not JSON: ..." included.
bool parse_run_report(std::string text, run_report_doc *r, std::string *why);
bool parse_stats_reading(std::string text, std::vector<stats_file_doc> *files, std::string *why);
