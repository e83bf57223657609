// kestro-run --diff: what changed between two reports kestro-run wrote with
// --json, or between two kestro-stats --json readings.
#pragma once

struct diff_options {
    bool json = false;
    const char *report = nullptr;  // null or "-": standard output
    const char *html = nullptr;
};

// The exit status: 0, or 2 with a message on standard error when a file
// cannot be read or is not such a report.
int run_diff(const char *before, const char *after, const diff_options &o);
