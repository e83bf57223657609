// kestro-run --pprof: the report as a heap profile in the pprof format.
#pragma once

#include <string>

#include "name/symbolize.h"

// Writes the dump's call sites, named as syms names them, to fd as a
// gzip-compressed profile; false (and why) on failure.
bool write_pprof(int fd, const process_dump &d, const symbol_map &syms, std::string *why);
