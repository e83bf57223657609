// The three ways of printing the files read: a table, JSON, and the
// Prometheus text exposition format.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "reader.h"

// s with every byte outside printable ASCII, and the backslash, written as
// \xHH: file names and keys come from a world-writable directory and must
// not drive a terminal or break a line-based format.
std::string ks_printable(std::string_view s);

// now: the time against which snapshot ages are given (seconds since the
// Epoch).
void ks_print_table(FILE *out, const std::vector<ks_file> &files, int64_t now);
void ks_print_json(FILE *out, const std::vector<ks_file> &files, int64_t now);
void ks_print_prometheus(FILE *out, const std::vector<ks_file> &files);
