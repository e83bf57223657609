// Whether the process that made a stats file still runs.
#pragma once

#include "reader.h"

// Ended only when that is certain, else unknown. The process is alive if
// /proc/PID/stat exists, is not a zombie, and the process started no later
// than the file was made (a second's slack for the boot time's whole
// seconds), or started later but has the file open or mapped: a process of
// the same name given the same pid writes into the old file. A newer
// process without it, a zombie, or a pid missing where /proc shows every
// process (pid 1 visible) is ended. Unknown if the stat file cannot be read
// for another reason, pid 1 is hidden (hidepid), a newer process's
// descriptors and mappings cannot be read, or the boot time is missing.
// proc: the proc file system's mount point ("/proc"; tests pass their own).
ks_liveness ks_judge_liveness(const char *proc, const ks_file &f);

// Whether the process with f's pid runs as the user who owns f (its
// effective or file-system uid), as a file the library made for it does.
// False if that cannot be read.
bool ks_owned_by_process(const char *proc, const ks_file &f);
