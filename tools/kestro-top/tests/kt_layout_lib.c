/* A stand-in libkestro.so: the globals kestro-top reads, each as the
 * library defines it, but for the one named by KT_RESIZED (if any), which
 * is one element larger (1: the pool pointer, 2: the per-thread table). */
#ifdef KT_RESIZED
/* The header's declaration of that one moved out of the way. */
#define cs_info_block_pool kt_declared_cs_info_block_pool
#define cs_table kt_declared_cs_table
#endif
#include <kestro/kestro.h>
#ifdef KT_RESIZED
#undef cs_info_block_pool
#undef cs_table
#endif

uint32_t cs_track_st;
uint32_t cur_epoch;
int32_t cs_info_idx_global = -1;
int32_t cs_thread_cnt_global = -1;
current_stats *kestro_stats_table[KESTRO_CS_THREADS];
uint32_t bt_track_st;
kestro_callsite tracked_callsite;
uint32_t bt_max_depth;
int32_t bt_info_idx_global = -1;
int32_t bt_thread_cnt_global = -1;
uint32_t kestro_always_on_disabled;

#if defined(KT_RESIZED) && KT_RESIZED == 1
cs_info *cs_info_block_pool[2];
#else
cs_info *cs_info_block_pool;
#endif
#if defined(KT_RESIZED) && KT_RESIZED == 2
cs_info **cs_table[KESTRO_CS_THREADS + 1];
#else
cs_info **cs_table[KESTRO_CS_THREADS];
#endif
