// kestro-stats as a function, so tests can run it in-process.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Runs kestro-stats with argv, printing to out and err. now: the time
// against which ages are given; default_dir: what to list when no file or
// directory is named. Returns the exit status: 0, 1 if any file or
// directory was refused, 2 on a usage error.
int kestro_stats_main(int argc, char **argv, FILE *out, FILE *err, int64_t now,
                      const char *default_dir);
