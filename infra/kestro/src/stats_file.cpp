// Making and mapping the per-process stats file; the key hook.
#include "internal.h"

uint32_t stats_file_ready;
char *stats_file_map;

// PLACEHOLDER until the tracking issue lands.
void open_stats_file(void) {}
