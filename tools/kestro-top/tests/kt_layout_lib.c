/* A stand-in libkestro.so: the globals kestro-top reads, each as the
 * library defines it, but for the one named by KT_RESIZED (if any), which
 * is one element larger (1: the pool pointer, 2: the per-thread table); and
 * the descriptor of the private layout, as the library's but for what
 * KT_DESC names (1: none at all, 2: another version, 3: another size of the
 * registry's node, 4: addresses outside the library). */
#ifdef KT_RESIZED
/* The header's declaration of that one moved out of the way. */
#define cs_info_block_pool kt_declared_cs_info_block_pool
#define cs_table kt_declared_cs_table
#endif
/* So is the descriptor's, which is const there: here it is changed. */
#define kestro_outside_layout kt_declared_outside_layout
#include "outside_layout.h"
#undef kestro_outside_layout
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

#if !defined(KT_DESC) || KT_DESC != 1
static hash_table_node *ti_head, *head;
static kestro_site_node *chains[KESTRO_SITE_BUCKETS];
kestro_outside_desc kestro_outside_layout = KESTRO_OUTSIDE_DESC_INIT(&ti_head, &head, chains);

__attribute__((constructor)) static void kt_change_layout(void) {
#if defined(KT_DESC) && KT_DESC == 2
    kestro_outside_layout.version += 1;
#elif defined(KT_DESC) && KT_DESC == 3
    kestro_outside_layout.size_of_kestro_site_node += 8;
#elif defined(KT_DESC) && KT_DESC == 4
    kestro_outside_layout.site_chains = (kestro_site_node *const *)(uintptr_t)4096;
#endif
}
#endif
