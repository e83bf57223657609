// The three ways of printing the files read: a table, JSON, and the
// Prometheus text exposition format.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "escape.h"
#include "reader.h"
#include "sites.h"

// now: the time against which snapshot ages are given (seconds since the
// Epoch). sites: null, or the sites that name call-site numbers (and add
// their columns, fields and series).
void ks_print_table(FILE *out, const std::vector<ks_file> &files, int64_t now,
                    const ks_site_map *sites);
void ks_print_json(FILE *out, const std::vector<ks_file> &files, int64_t now,
                   const ks_site_map *sites);
void ks_print_prometheus(FILE *out, const std::vector<ks_file> &files, const ks_site_map *sites);
