// Callsite tracking: the cs_info pool, per-thread bucket arrays, the control
// operations and the one-shot callsite tag. The gates that keep late users
// of tracking storage away from what a clear frees are in track_gate.cpp.
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fork_handlers.h"
#include "internal.h"
#include "track_gate.h"

extern "C" {
uint32_t cs_track_st;
cs_info *cs_info_block_pool;
int32_t cs_info_idx_global = -1;
int32_t cs_thread_cnt_global = -1;
cs_info **cs_table[KESTRO_CS_THREADS];
uint32_t cur_epoch;
current_stats *kestro_stats_table[KESTRO_CS_THREADS];

const char malloc_dbg_cs_err_str_on[] = "Callsite tracking is alreay in progress.";
const char malloc_dbg_cs_err_str_nomem[] = "No memory to track callsite.";
const char malloc_dbg_cs_err_str_no_stop[] = "Please stop callsite tracking first.";
}

__thread kestro_callsite TLS_callsite_info KESTRO_TLS;
__thread uint32_t __kestro_guest_call KESTRO_TLS;

// The thread's registration: the bucket array it put into its cs_table slot
// and the clear generation it did so in. A clear bumps the generation, so a
// slot reused since (even with an array at the same address) is not ours.
static __thread cs_info **cs_local_buckets KESTRO_TLS;
static __thread uint32_t cs_local_gen KESTRO_TLS;
static uint32_t cs_generation;

static pthread_mutex_t cs_control_lock = PTHREAD_MUTEX_INITIALIZER;

static cs_info *cs_register(uint32_t bucket, kestro_callsite callsite, size_t size);
static cs_info *cs_new_record(cs_info **buckets, uint32_t bucket, kestro_callsite callsite,
                              size_t size);

// ---- hot paths -------------------------------------------------------------

// Inside a section, with tracking not cleared.
static inline cs_info *cs_count(kestro_callsite callsite, size_t size) {
    uint32_t bucket = ((uint32_t)callsite * 20077u) & (KESTRO_CS_BUCKETS - 1);
    cs_info **buckets = cs_local_buckets;
    if (KESTRO_UNLIKELY(!buckets || cs_local_gen != kestro_load(cs_generation)))
        return cs_register(bucket, callsite, size);
    for (cs_info *r = kestro_load(buckets[bucket]); r; r = kestro_load(r->next)) {
        if (r->callsite == callsite) {
            kestro_store(r->alloc_cnt, r->alloc_cnt + 1);
            kestro_owner_add_u64(r->alloc_bytes, size);
            return r;
        }
    }
    return cs_new_record(buckets, bucket, callsite, size);
}

static inline bool cs_tracking_alive(void) {
    return __atomic_load_n(&cs_track_st, __ATOMIC_ACQUIRE) != 0;
}

void cs_track_allocation(alloc_header *h, kestro_callsite callsite, size_t size) {
    track_gate *g = track_gate_open();
    cs_info *rec = nullptr;
    bool rose = false;
    if (KESTRO_LIKELY(cs_tracking_alive())) {
        rec = cs_count(callsite, size);
        rose = high_water_raise(rec);
    }
    h->cs_rec = rec;
    h->epoch = kestro_load(cur_epoch);
    track_gate_close(g);
    if (KESTRO_UNLIKELY(rose)) high_water_publish();  // may open the file: outside the section
}

cs_info *cs_record_allocation(kestro_callsite callsite, size_t size) {
    track_gate *g = track_gate_open();
    cs_info *rec = cs_tracking_alive() ? cs_count(callsite, size) : nullptr;
    track_gate_close(g);
    return rec;
}

// A record of the current pool, at a record boundary: a stale pointer whose
// epoch half matched again after a wrap still never leads outside it.
static inline bool cs_in_pool(const cs_info *rec) {
    uintptr_t pool = (uintptr_t)kestro_load(cs_info_block_pool);
    uintptr_t off = (uintptr_t)rec - pool;
    return pool && off < KESTRO_CS_POOL_RECORDS * sizeof(cs_info) && off % sizeof(cs_info) == 0;
}

void cs_record_release(cs_info *rec, uintptr_t epoch, size_t size) {
    track_gate *g = track_gate_open();
    if (cs_tracking_alive() && (((uint32_t)epoch ^ kestro_load(cur_epoch)) & 0xffffu) == 0 &&
        cs_in_pool(rec)) {
        kestro_add_seq_cst(rec->free_cnt, 1);
        kestro_add_seq_cst(rec->free_bytes, size);
    }
    track_gate_close(g);
}

// ---- slow paths ------------------------------------------------------------

KESTRO_COLD static cs_info *cs_register(uint32_t bucket, kestro_callsite callsite, size_t size) {
    errno_keeper keep;  // a refused bucket array is no failure of the allocation
    int32_t slot = kestro_draw(cs_thread_cnt_global, KESTRO_CS_THREADS - 1);
    if (slot < 0) return nullptr;
    cs_info **buckets = (cs_info **)track_buckets_make(KESTRO_CS_BUCKETS * sizeof(cs_info *));
    if (!buckets) return nullptr;  // the slot stays unused
    kestro_store(cs_table[slot], buckets);
    cs_local_buckets = buckets;
    cs_local_gen = kestro_load(cs_generation);
    high_water_register((uint32_t)slot);
    return cs_new_record(buckets, bucket, callsite, size);
}

KESTRO_COLD static cs_info *cs_new_record(cs_info **buckets, uint32_t bucket,
                                          kestro_callsite callsite, size_t size) {
    cs_info *pool = kestro_load(cs_info_block_pool);
    if (!pool) return nullptr;
    int32_t idx = kestro_draw(cs_info_idx_global, KESTRO_CS_POOL_RECORDS - 1);
    if (idx < 0) return nullptr;
    cs_info *r = pool + idx;
    kestro_store(r->callsite, callsite);
    kestro_store(r->tid, kestro_gettid());
    kestro_store(r->next, buckets[bucket]);
    kestro_store(r->alloc_cnt, 1u);
    kestro_owner_add_u64(r->alloc_bytes, size);
    kestro_store(buckets[bucket], r);
    return r;
}

void cs_fork(kestro_fork_phase phase) {
    if (phase == kestro_fork_prepare) {
        pthread_mutex_lock(&cs_control_lock);
        return;
    }
    if (phase == kestro_fork_child) track_gates_after_fork();
    pthread_mutex_unlock(&cs_control_lock);
}

// ---- control operations -----------------------------------------------------

// The low half of cur_epoch counts callsite starts and wraps within itself;
// the high half is backtrace tracking's, stepped under that tracking's own
// lock. So the step is one exchange: a plain load and store could undo a
// backtrace start made in between.
static void cs_epoch_step(void) {
    uint32_t e = kestro_load(cur_epoch);
    while (!__atomic_compare_exchange_n(&cur_epoch, &e, (e & 0xffff0000u) | ((e + 1) & 0xffffu),
                                        true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

int32_t kestro_gettid(void) { return (int32_t)syscall(SYS_gettid); }

static inline void set_err(const char **err_str, const char *text) {
    if (err_str) *err_str = text;
}

extern "C" {

// Control operations are serialised among themselves: the automatic start
// may run on any allocating thread at the moment the host clears.
int kestro_malloc_cs_start(const char **err_str) {
    if (kestro_load(kestro_always_on_disabled)) return 0;
    if (kestro_load(cs_track_st) == 0) open_stats_file();
    kestro_lock(&cs_control_lock);
    int rc = 0;
    switch (kestro_load(cs_track_st)) {
    case 0: {
        cs_info *pool = (cs_info *)calloc(KESTRO_CS_POOL_RECORDS, sizeof(cs_info));
        if (!pool) {
            set_err(err_str, malloc_dbg_cs_err_str_nomem);
            rc = -1;
            break;
        }
        kestro_store(cs_info_block_pool, pool);
        cs_epoch_step();
        __atomic_store_n(&cs_track_st, 2u, __ATOMIC_SEQ_CST);
        break;
    }
    case 2:
        set_err(err_str, malloc_dbg_cs_err_str_on);
        rc = -1;
        break;
    default:
        __atomic_store_n(&cs_track_st, 2u, __ATOMIC_SEQ_CST);
        break;
    }
    kestro_unlock(&cs_control_lock);
    return rc;
}

int kestro_malloc_cs_stop(void) {
    kestro_lock(&cs_control_lock);
    if (kestro_load(cs_track_st) == 2) __atomic_store_n(&cs_track_st, 1u, __ATOMIC_SEQ_CST);
    kestro_unlock(&cs_control_lock);
    return 0;
}

int kestro_malloc_cs_clear(const char **err_str) {
    kestro_lock(&cs_control_lock);
    if (kestro_load(cs_track_st) == 2) {
        kestro_unlock(&cs_control_lock);
        set_err(err_str, malloc_dbg_cs_err_str_no_stop);
        return -1;
    }
    __atomic_store_n(&cs_track_st, 0u, __ATOMIC_SEQ_CST);
    bool unused = track_gate_wait_all();
    for (cs_info **&slot : cs_table) {
        cs_info **buckets = kestro_load(slot);
        kestro_store(slot, (cs_info **)nullptr);
        track_buckets_release(buckets, KESTRO_CS_BUCKETS * sizeof(cs_info *), unused);
    }
    cs_info *pool = kestro_load(cs_info_block_pool);
    kestro_store(cs_info_block_pool, (cs_info *)nullptr);
    track_gate_release(pool, unused);
    kestro_store(cs_info_idx_global, -1);
    kestro_store(cs_thread_cnt_global, -1);
    kestro_store(cs_generation, cs_generation + 1);
    kestro_unlock(&cs_control_lock);
    return 0;
}

int kestro_malloc_cs_show(cs_info **pool_out) {
    if (pool_out) *pool_out = nullptr;
    int32_t idx = kestro_load(cs_info_idx_global);
    if (idx < 0) return 0;
    if (pool_out) *pool_out = kestro_load(cs_info_block_pool);
    return idx >= KESTRO_CS_POOL_RECORDS ? KESTRO_CS_POOL_RECORDS : idx + 1;
}

void kestro_set_callsite_tag(kestro_callsite tag) { TLS_callsite_info = tag; }

kestro_callsite kestro_fetch_callsite_tag(void) {
    kestro_callsite tag = TLS_callsite_info;
    TLS_callsite_info = 0;
    return tag;
}

}  // extern "C"
