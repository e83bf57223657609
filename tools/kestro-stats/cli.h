// kestro-stats as a function, so tests can run it in-process.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct ks_env {
    FILE *out, *err;
    int64_t now;              // the time against which ages are given
    const char *default_dir;  // what to list when no file or directory is named
    const char *proc;         // where the proc file system is mounted
};

// Exit statuses: 0; 1 if any file or directory was refused (the rest are
// still printed); 2 on a usage error; 3 if the output could not be written
// whole (a full disk, a closed descriptor), so nothing should publish it; 4
// if --find found no site at one of its lines.
enum { KS_EXIT_OK = 0, KS_EXIT_REFUSED = 1, KS_EXIT_USAGE = 2, KS_EXIT_WRITE = 3,
       KS_EXIT_NOT_FOUND = 4 };

// Runs kestro-stats with argv under env and returns the exit status.
int kestro_stats_run(int argc, char **argv, const ks_env &env);

// The same with the proc file system at /proc.
int kestro_stats_main(int argc, char **argv, FILE *out, FILE *err, int64_t now,
                      const char *default_dir);
