// The totals report as a table, sorted by name.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "report_internal.h"

// Prints a header and one row per entry of a totals list, in strcmp order of the names. The list
// is walked once to size the name column and again to fill an array of pointers, which is sorted
// in its place; hence the comparison dereferences twice.
static int by_name(const void *a, const void *b) {
    return strcmp((*(const total_stats_data *const *)a)->name,
                  (*(const total_stats_data *const *)b)->name);
}

// The widths here must match the header's. Live is derived: 5 allocations and 3 frees print 2.
static void print_row(FILE *out, int width, const total_stats_data *d) {
    fprintf(out,
            "%-*s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %14" PRIu64 " %14" PRIu64 " %10" PRIu64
            "\n",
            width, d->name, (uint64_t)d->alloc_count, (uint64_t)d->free_count,
            (uint64_t)(d->alloc_count - d->free_count), (uint64_t)d->requested_bytes,
            (uint64_t)d->allocated_bytes, (uint64_t)d->zero_size_count);
}

extern "C" int kestro_report_totals(FILE *out, uint32_t kind) {
    if (!out || (kind != KESTRO_TOTALS_BY_TYPE && kind != KESTRO_TOTALS_BY_GROUP))
        return report_invalid();
    const char *title = kind == KESTRO_TOTALS_BY_TYPE ? "type" : "group";
    total_stats_data_list *list = get_total_stats_data_list(kind);
    size_t n = 0;
    // Starting from the title keeps the header aligned when names are shorter: "ab" under "group"
    // still gives 5.
    int width = (int)strlen(title);
    for (total_stats_data_list *e = list; e; e = e->next, ++n) {
        int len = (int)strnlen(e->data->name, KESTRO_NAME_MAX);
        if (len > width) width = len;
    }
    fprintf(out, "%-*s %10s %10s %10s %14s %14s %10s\n", width, title, "allocs", "frees", "live",
            "requested", "allocated", "zero");
    // The list comes in hash order; without memory for sorting it is
    // printed in that order.
    const total_stats_data **rows = (const total_stats_data **)malloc(n * sizeof *rows + 1);
    if (rows) {
        size_t i = 0;
        for (total_stats_data_list *e = list; e; e = e->next) rows[i++] = e->data;
        qsort(rows, n, sizeof *rows, by_name);
        for (i = 0; i < n; ++i) print_row(out, width, rows[i]);
        free(rows);
    } else {
        for (total_stats_data_list *e = list; e; e = e->next) print_row(out, width, e->data);
    }
    // The rows point at the entries' data, so the list is released only after printing.
    release_total_stats_data_list(list);
    // Failed prints above surface here, through the stream's error flag.
    return report_done(out);
}
