// High-water marks, the snapshot schedule, the automatic start and the
// always-on switch.
#include "internal.h"

extern "C" {
uint32_t kestro_always_on_disabled;

int kestro_always_on_stats_onoff(uint32_t on) {
    uint32_t v = on == 0 ? 1 : 0;
    kestro_store(kestro_always_on_disabled, v);
    return (int)v;
}
}

uint32_t always_on_started;
time_t always_on_clock_start;

// PLACEHOLDER until the tracking issue lands: no marks, no automatic start.
void update_high_water(cs_info *) {}
int format_high_water_snapshot(char *) { return -1; }
bool always_on_auto_start(void) { return false; }
