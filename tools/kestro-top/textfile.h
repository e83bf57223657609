// kestro-top --textfile: every process of the machine that uses
// libkestro.so, read each interval into a file of its own for
// node_exporter's textfile collector.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "output.h"

// What names a process's series: labels that stay the same when it is
// restarted. copy numbers the second and later of several running
// processes of one name (by start), 0 for the first.
struct kt_process_labels {
    std::string process;
    unsigned copy = 0;
};

// The program's name, whole: the last component of argv[0] as
// /proc/PID/cmdline holds it, else of the executable's path; empty if
// neither reads.
std::string kt_program_name(const char *proc, pid_t pid);

// One process's exposition: per process, per type and group, the top
// sites by live bytes (named by file:line and function, sites of one name
// summed), the tracking states, and the pid on the info series only.
void kt_print_textfile(FILE *out, const kt_process_labels &labels, const kt_view &v,
                       const kt_snapshot &s, unsigned sites);

// The loop, until SIGINT or SIGTERM: writes DIR/kestro_top_PID.prom for
// each process read (a new file renamed over the old one), removes the
// file of a process no longer read, and at its end all of its files.
// Returns an exit status (3: DIR cannot be used).
int kt_textfile_run(const char *dir, double interval, unsigned sites, const char *proc, FILE *err);
