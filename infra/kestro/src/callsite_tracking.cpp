// Callsite tracking: the cs_info pool, per-thread bucket arrays, the control
// operations and the one-shot callsite tag.
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

extern "C" {
uint32_t cs_track_st;
cs_info *cs_info_block_pool;
int32_t cs_info_idx_global = -1;
int32_t cs_thread_cnt_global = -1;
cs_info **cs_table[KESTRO_CS_THREADS];
uint32_t cur_epoch;
current_stats *kestro_stats_table[KESTRO_CS_THREADS];
}

__thread kestro_callsite TLS_callsite_info KESTRO_TLS;

int32_t kestro_gettid(void) { return (int32_t)syscall(SYS_gettid); }

extern "C" {

void kestro_set_callsite_tag(kestro_callsite tag) { TLS_callsite_info = tag; }

kestro_callsite kestro_fetch_callsite_tag(void) {
    kestro_callsite tag = TLS_callsite_info;
    TLS_callsite_info = 0;
    return tag;
}

}  // extern "C"

// PLACEHOLDER until the tracking issue lands: nothing is counted yet.
cs_info *cs_record_allocation(kestro_callsite, size_t) { return nullptr; }
void cs_record_release(cs_info *, uintptr_t, size_t) {}
void cs_track_allocation(alloc_header *h, kestro_callsite, size_t) {
    h->cs_rec = nullptr;
    h->epoch = kestro_load(cur_epoch);
}
