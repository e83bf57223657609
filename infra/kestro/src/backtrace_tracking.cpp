// Backtrace tracking: the bt_info pool, the capture hook and the control
// operations.
#include "internal.h"

extern "C" {
uint32_t bt_track_st;
kestro_callsite tracked_callsite;
uint32_t bt_max_depth;
bt_info *bt_info_block_pool;
int32_t bt_info_idx_global = -1;
int32_t bt_thread_cnt_global = -1;
bt_info **bt_table[KESTRO_BT_THREADS];
}

// PLACEHOLDER until the tracking issue lands: nothing is captured yet.
bt_info *bt_record_allocation(kestro_callsite, size_t) { return nullptr; }
void bt_record_release(bt_info *, uintptr_t) {}
void bt_track_allocation(alloc_header *h, kestro_callsite, size_t) {
    h->bt_rec = nullptr;
    h->epoch = kestro_load(cur_epoch);
}
