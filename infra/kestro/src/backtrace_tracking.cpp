// Backtrace tracking: the bt_info pool, the capture hook and the control
// operations. Storage is used only inside a gate's section (track_gate.h), so a
// clear never frees what a late allocation or release still reaches.
#include <execinfo.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "fork_handlers.h"
#include "internal.h"
#include "track_gate.h"

extern "C" {
// Three states: 0 is cleared with no pool, 1 is stopped with the pool kept, 2 is running. Start
// moves 0 or 1 to 2, stop or a full pool moves 2 to 1, and clear sets 0.
uint32_t bt_track_st;
kestro_callsite tracked_callsite;
// Fixes the size of a record, so it must not change while a pool is in use; start writes it in
// state 0 alone.
uint32_t bt_max_depth;
bt_info *bt_info_block_pool;
// The last index drawn, so -1 means none yet and the first draw gives record 0.
int32_t bt_info_idx_global = -1;
int32_t bt_thread_cnt_global = -1;
bt_info **bt_table[KESTRO_BT_THREADS];

const char malloc_dbg_bt_err_str_on[] = "Backtrace tracking is active. Please stop and clear first.";
const char malloc_dbg_bt_err_str_invalid_depth[] = "Invalid backtrace depth.";
const char malloc_dbg_bt_err_str_nomem[] = "No memory to collect backtrace.";
const char malloc_dbg_bt_err_str_no_stop[] = "Please stop backtrace tracking first.";

// Weak, so a host can link in its own stack walker under this name; without one, execinfo's
// backtrace is used.
__attribute__((weak)) int ruvo_get_traceback(void **buffer, int size) {
    return backtrace(buffer, size);
}
}

// As for callsite tracking: the thread's bucket array and the clear
// generation it was registered in.
static __thread bt_info **bt_local_buckets KESTRO_TLS;
// A clear steps bt_generation, so a thread's cached array pointer is seen to be stale here without
// the clear having to reach into that thread's storage.
static __thread uint32_t bt_local_gen KESTRO_TLS;
static uint32_t bt_generation;

static pthread_mutex_t bt_control_lock = PTHREAD_MUTEX_INITIALIZER;

// Records are cut to the chosen depth. With 8-byte pointers, depth 16 takes 128 bytes after the
// fixed fields.
static inline size_t bt_stride(uint32_t depth) {
    return offsetof(bt_info, frames) + depth * sizeof(uintptr_t);
}

static bt_info *bt_register(uint32_t bucket, const uintptr_t *frames, uint32_t depth,
                            kestro_callsite callsite, size_t size);
static bt_info *bt_new_record(bt_info **buckets, uint32_t bucket, const uintptr_t *frames,
                              uint32_t depth, kestro_callsite callsite, size_t size);

// ---- hot paths -------------------------------------------------------------

// The capture runs before the section, so a host's stack walker never runs
// while a clear waits; depth is the one it was captured with.
static inline uint32_t bt_capture(uintptr_t frames[KESTRO_BT_MAX_DEPTH]) {
    uint32_t depth = kestro_load(bt_max_depth);
    if (depth > KESTRO_BT_MAX_DEPTH) depth = KESTRO_BT_MAX_DEPTH;
    // The walker's return value is dropped, so a stack shorter than depth must leave zeros behind:
    // stale words would change both the bucket sum and the comparison.
    memset(frames, 0, depth * sizeof(uintptr_t));
    if (depth) {
        // Counts this capture as under way, so that a fork in another thread waits for it to end.
        kestro_capture_begin();
        ruvo_get_traceback((void **)frames, (int)depth);
        kestro_capture_end();
    }
    return depth;
}

static inline bool bt_same_stack(const bt_info *r, const uintptr_t *frames, uint32_t depth) {
    for (uint32_t i = 2; i < depth; ++i)
        if (r->frames[i] != frames[i]) return false;
    return true;
}

// Inside a section, with tracking not cleared.
static inline bt_info *bt_count(const uintptr_t *frames, uint32_t depth, kestro_callsite callsite,
                                size_t size) {
    // A clear and a new start may fall between capture and section. Frames captured at depth 8
    // cannot fill or match records of a pool now cut for 16, so the allocation goes uncounted.
    if (KESTRO_UNLIKELY(depth == 0 || depth != kestro_load(bt_max_depth))) return nullptr;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < depth; ++i) sum += (uint32_t)frames[i];
    // The mask works as a modulo only while KESTRO_BT_BUCKETS is a power of two. Frames 0x1000 and
    // 0x2040 sum to 0x3040, which shifts to 0x608 before masking.
    uint32_t bucket = (sum >> 3) & (KESTRO_BT_BUCKETS - 1);
    bt_info **buckets = bt_local_buckets;
    if (KESTRO_UNLIKELY(!buckets || bt_local_gen != kestro_load(bt_generation)))
        return bt_register(bucket, frames, depth, callsite, size);
    for (bt_info *r = kestro_load(buckets[bucket]); r; r = kestro_load(r->next)) {
        if (bt_same_stack(r, frames, depth)) {
            // A load and a store are enough, with no atomic add: the record hangs in this thread's
            // own buckets, so no other thread counts allocations in it.
            kestro_store(r->alloc_cnt, r->alloc_cnt + 1);
            kestro_owner_add_u64(r->alloc_bytes, size);
            return r;
        }
    }
    return bt_new_record(buckets, bucket, frames, depth, callsite, size);
}

static inline bool bt_tracking_alive(void) {
    // Stopped (1) counts as alive too, so blocks released after a stop still reach their records
    // until the clear.
    return __atomic_load_n(&bt_track_st, __ATOMIC_ACQUIRE) != 0;
}

static bt_info *bt_capture_and_count(kestro_callsite callsite, size_t size, uintptr_t *epoch) {
    uintptr_t frames[KESTRO_BT_MAX_DEPTH];
    uint32_t depth = bt_capture(frames);
    track_gate *g = track_gate_open();
    bt_info *rec = bt_tracking_alive() ? bt_count(frames, depth, callsite, size) : nullptr;
    // Read before the gate closes, so the epoch belongs to the same pool as the record.
    if (epoch) *epoch = kestro_load(cur_epoch);
    track_gate_close(g);
    return rec;
}

// Callsite tracking must have filled in h->cs_rec and h->epoch before this runs, as both are read
// here.
void bt_track_allocation(alloc_header *h, kestro_callsite callsite, size_t size) {
    uintptr_t e;
    h->bt_rec = bt_capture_and_count(callsite, size, &e);
    // A counted block keeps the callsite half it was counted under.
    if (h->cs_rec) e = (e & ~(uintptr_t)0xffff) | (h->epoch & 0xffff);
    // With a callsite record, e = 0x00030005 and an old h->epoch of 0x00020004 give 0x00030004:
    // the new backtrace half over the kept callsite half.
    h->epoch = e;
}

bt_info *bt_record_allocation(kestro_callsite callsite, size_t size) {
    return bt_capture_and_count(callsite, size, nullptr);
}

static inline bool bt_in_pool(const bt_info *rec) {
    uintptr_t pool = (uintptr_t)kestro_load(bt_info_block_pool);
    size_t stride = bt_stride(kestro_load(bt_max_depth));
    // Unsigned on purpose: a rec below the pool wraps to a huge offset and fails the range test,
    // and one inside a record fails the remainder test.
    uintptr_t off = (uintptr_t)rec - pool;
    return pool && off < KESTRO_BT_POOL_RECORDS * stride && off % stride == 0;
}

// The shift leaves just the backtrace halves to compare: 0x00030004 matches a current 0x00030009
// but not 0x00040004, whose pool is a later one. The count is an atomic add because the releasing
// thread need not be the one that allocated.
void bt_record_release(bt_info *rec, uintptr_t epoch) {
    track_gate *g = track_gate_open();
    if (bt_tracking_alive() && (((uint32_t)epoch ^ kestro_load(cur_epoch)) >> 16) == 0 &&
        bt_in_pool(rec))
        kestro_add_seq_cst(rec->free_cnt, 1);
    track_gate_close(g);
}

// ---- slow paths ------------------------------------------------------------

KESTRO_COLD static bt_info *bt_register(uint32_t bucket, const uintptr_t *frames, uint32_t depth,
                                        kestro_callsite callsite, size_t size) {
    errno_keeper keep;  // a refused bucket array is no failure of the allocation
    // Slots are not handed back when a thread ends; the counter starts over at a clear. A thread
    // that gets none stays unregistered and tries again at its next tracked allocation.
    int32_t slot = kestro_draw(bt_thread_cnt_global, KESTRO_BT_THREADS - 1);
    if (slot < 0) return nullptr;
    bt_info **buckets = (bt_info **)track_buckets_make(KESTRO_BT_BUCKETS * sizeof(bt_info *));
    if (!buckets) return nullptr;  // the slot stays unused
    // The clear finds bucket arrays through this table, so an array left out of it would never be
    // released.
    kestro_store(bt_table[slot], buckets);
    bt_local_buckets = buckets;
    bt_local_gen = kestro_load(bt_generation);
    return bt_new_record(buckets, bucket, frames, depth, callsite, size);
}

KESTRO_COLD static bt_info *bt_new_record(bt_info **buckets, uint32_t bucket,
                                          const uintptr_t *frames, uint32_t depth,
                                          kestro_callsite callsite, size_t size) {
    bt_info *pool = kestro_load(bt_info_block_pool);
    if (!pool) return nullptr;
    int32_t idx = kestro_draw(bt_info_idx_global, KESTRO_BT_POOL_RECORDS - 1);
    if (idx < 0) {
        // Full: stop, unless a clear or the host changed the state meanwhile.
        uint32_t running = 2;
        // Exchanged rather than stored: a plain 1 written over a clear's 0 would mark tracking as
        // alive with no pool behind it.
        __atomic_compare_exchange_n(&bt_track_st, &running, 1u, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED);
        return nullptr;
    }
    // Goes through the accessor because pool + idx would step by sizeof(bt_info), not by the
    // stride for this depth.
    bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, (uint32_t)idx);
    kestro_store(r->callsite, callsite);
    kestro_store(r->tid, kestro_gettid());
    for (uint32_t i = 0; i < depth; ++i) kestro_store(r->frames[i], frames[i]);
    kestro_store(r->depth, depth);
    kestro_store(r->alloc_cnt, 1u);
    // Adding instead of storing relies on the pool's zero fill and on an index being drawn once
    // per pool.
    kestro_owner_add_u64(r->alloc_bytes, size);
    kestro_store(r->next, buckets[bucket]);
    // Linked last, so a record reached through its bucket is already filled in.
    kestro_store(buckets[bucket], r);
    return r;
}

// ---- control operations -----------------------------------------------------

void bt_fork(kestro_fork_phase phase) {
    // The forking thread takes the lock in prepare; parent and child each release their own copy
    // afterwards.
    if (phase == kestro_fork_prepare) pthread_mutex_lock(&bt_control_lock);
    else pthread_mutex_unlock(&bt_control_lock);
}

static inline void set_err(const char **err_str, const char *text) {
    if (err_str) *err_str = text;
}

extern "C" {

bt_info *kestro_malloc_get_bt_info_by_idx(bt_info *pool, uint32_t index) {
    return (bt_info *)((char *)pool + (size_t)index * bt_stride(kestro_load(bt_max_depth)));
}

// Whether a pool exists is decided by the state, not by tracked_callsite
// being non-zero: a start for callsite 0 is tracking like any other, and a
// later start never replaces a pool still in use.
int kestro_malloc_bt_start(kestro_callsite callsite, uint32_t depth, const char **err_str) {
    // Reports success although nothing is started and err_str is left alone.
    if (kestro_load(kestro_always_on_disabled)) return 0;
    kestro_lock(&bt_control_lock);
    int rc = 0;
    if (kestro_load(bt_track_st) != 0) {
        // Resumes with the existing pool and ignores depth: started at 16, stopped and started
        // again with 32, it still records 16 frames. Another callsite is refused until a clear.
        if (kestro_load(tracked_callsite) == callsite) {
            __atomic_store_n(&bt_track_st, 2u, __ATOMIC_SEQ_CST);
        } else {
            set_err(err_str, malloc_dbg_bt_err_str_on);
            rc = -1;
        }
    } else if (depth == 0 || depth > KESTRO_BT_MAX_DEPTH) {
        set_err(err_str, malloc_dbg_bt_err_str_invalid_depth);
        rc = -1;
    } else {
        kestro_store(bt_max_depth, depth);
        // The zero fill matters: the counters and byte totals of a new record are expected to
        // begin at 0.
        bt_info *pool = (bt_info *)calloc(KESTRO_BT_POOL_RECORDS, bt_stride(depth));
        if (!pool) {
            set_err(err_str, malloc_dbg_bt_err_str_nomem);
            rc = -1;
        } else {
            kestro_store(bt_info_block_pool, pool);
            // The high half; the low one is callsite tracking's, stepped
            // under its own lock. Carries out of the word are dropped.
            __atomic_fetch_add(&cur_epoch, 0x10000u, __ATOMIC_SEQ_CST);
            kestro_store(tracked_callsite, callsite);
            // Set last, as a section that sees a non-zero state goes on to use the depth, pool and
            // epoch stored above.
            __atomic_store_n(&bt_track_st, 2u, __ATOMIC_SEQ_CST);
        }
    }
    kestro_unlock(&bt_control_lock);
    return rc;
}

// Frees nothing, so the records can still be shown. In state 0 or 1 it changes nothing and still
// returns 0.
int kestro_malloc_bt_stop(void) {
    kestro_lock(&bt_control_lock);
    uint32_t running = 2;
    __atomic_compare_exchange_n(&bt_track_st, &running, 1u, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_RELAXED);
    kestro_unlock(&bt_control_lock);
    return 0;
}

int kestro_malloc_bt_clear(const char **err_str) {
    kestro_lock(&bt_control_lock);
    if (kestro_load(bt_track_st) == 2) {
        kestro_unlock(&bt_control_lock);
        set_err(err_str, malloc_dbg_bt_err_str_no_stop);
        return -1;
    }
    // Must come before the wait: sections opened from here on see 0 and leave the storage alone,
    // so the wait concerns just the earlier ones.
    __atomic_store_n(&bt_track_st, 0u, __ATOMIC_SEQ_CST);
    kestro_store(tracked_callsite, (kestro_callsite)0);
    bool unused = track_gate_wait_all();
    for (bt_info **&slot : bt_table) {
        bt_info **buckets = kestro_load(slot);
        kestro_store(slot, (bt_info **)nullptr);
        track_buckets_release(buckets, KESTRO_BT_BUCKETS * sizeof(bt_info *), unused);
    }
    bt_info *pool = kestro_load(bt_info_block_pool);
    kestro_store(bt_info_block_pool, (bt_info *)nullptr);
    track_gate_release(pool, unused);
    kestro_store(bt_info_idx_global, -1);
    kestro_store(bt_thread_cnt_global, -1);
    // Makes threads register again, even where a new bucket array lands at an old address.
    kestro_store(bt_generation, bt_generation + 1);
    kestro_unlock(&bt_control_lock);
    return 0;
}

// The pool handed out still belongs to the library and lasts until the next clear; walk it with
// kestro_malloc_get_bt_info_by_idx.
int kestro_malloc_bt_show(bt_info **pool_out) {
    if (pool_out) *pool_out = nullptr;
    int32_t idx = kestro_load(bt_info_idx_global);
    if (idx < 0) return 0;
    if (pool_out) *pool_out = kestro_load(bt_info_block_pool);
    // Turns the last index into a count, so 4 gives 5 records, and caps it at the pool's size.
    return idx >= KESTRO_BT_POOL_RECORDS ? KESTRO_BT_POOL_RECORDS : idx + 1;
}

}  // extern "C"
