// Whether the process that made a stats file still runs.
#pragma once

#include "reader.h"

// The process is alive if /proc/PID/stat exists, is not a zombie, and the
// process started no later than the file was made (a second's slack for
// the boot time's whole seconds): a pid reused by a newer process started
// after the file. Unknown if the stat file cannot be read for another
// reason (a /proc mounted with hidepid), or the boot time is missing.
// proc: the proc file system's mount point ("/proc"; tests pass their own).
ks_liveness ks_judge_liveness(const char *proc, const ks_file &f);
