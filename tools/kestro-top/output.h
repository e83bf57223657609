// kestro-top's three formats.
#pragma once

#include <stdio.h>

#include <string>

#include "snapshot.h"

enum kt_by { KT_BY_ALL, KT_BY_TYPE, KT_BY_GROUP, KT_BY_SITE };

struct kt_view {
    const kt_target *target;
    kt_namer *namer;
    kt_by by = KT_BY_ALL;
    int rows = 0;  // a terminal's height: tables are cut to fit; 0 prints them whole
    unsigned view = 0;  // the view's number when refreshed, from 1; 0 for one view
    double interval = 0;
};

void kt_print_text(FILE *out, const kt_view &v, const kt_snapshot &s);
void kt_print_json(FILE *out, const kt_view &v, const kt_snapshot &s);
void kt_print_prometheus(FILE *out, const kt_view &v, const kt_snapshot &s);
// The type and group families, each series with labels (`name="value",...`)
// in front of its own.
void kt_print_totals(FILE *out, const std::string &labels, const kt_snapshot &s, bool types,
                     bool groups);

const char *kt_state_name(uint32_t state);
