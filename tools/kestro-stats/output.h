// The three ways of printing the files read: a table, JSON, and the
// Prometheus text exposition format.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "reader.h"
#include "sites.h"

// s with every byte that is not part of a printable character (ASCII or
// valid UTF-8), and the backslash, written as \xHH: file names and keys come
// from a world-writable directory and must not drive a terminal or break a
// line-based format.
std::string ks_printable(std::string_view s);

// now: the time against which snapshot ages are given (seconds since the
// Epoch). sites: null, or the sites that name call-site numbers (and add
// their columns, fields and series).
void ks_print_table(FILE *out, const std::vector<ks_file> &files, int64_t now,
                    const ks_site_map *sites);
void ks_print_json(FILE *out, const std::vector<ks_file> &files, int64_t now,
                   const ks_site_map *sites);
void ks_print_prometheus(FILE *out, const std::vector<ks_file> &files, const ks_site_map *sites);
