// kestro-top --pprof: one view's call sites as a heap profile in the pprof format.
#pragma once

#include <string>

#include "output.h"

// Writes s's call sites, named as the view names them, to path as a
// gzip-compressed profile (objects read under proc for their build IDs);
// false (and why) on failure.
bool kt_write_pprof(const char *path, const char *proc, const kt_view &v, const kt_snapshot &s,
                    std::string *why);
