// Callsite tracking: the cs_info pool, per-thread bucket arrays, the control
// operations and the one-shot callsite tag; also the gates that keep late
// users of tracking storage away from what a clear frees.
#include <errno.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fork_handlers.h"
#include "internal.h"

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

// ---- gates -----------------------------------------------------------------
// One per thread that has used tracking, reused by later threads once its
// thread has ended, so they are bounded by the threads alive at once.

__thread track_gate *track_gate_mine KESTRO_TLS;
static __thread uint32_t track_gate_gone KESTRO_TLS;  // handed back at thread exit
track_gate track_gate_shared;
static track_gate *gate_list;
static pthread_once_t gate_once = PTHREAD_ONCE_INIT;
static pthread_key_t gate_key;
static bool gate_key_made;

static void gate_hand_back(void *p) {
    track_gate *g = (track_gate *)p;
    track_gate_mine = nullptr;
    track_gate_gone = 1;  // later destructors of this thread use the shared gate
    __atomic_store_n(&g->owned, 0u, __ATOMIC_RELEASE);
}

static void gate_key_make(void) { gate_key_made = pthread_key_create(&gate_key, gate_hand_back) == 0; }

// Gates are made a batch at a time, the first one claimed. A block the
// library keeps for good, made on whichever thread is using tracking for the
// first time, pins the top of that thread's C-library arena: a batch pins
// one arena for every gate_batch threads rather than one each.
static constexpr size_t gate_batch = 16;

static track_gate *gate_batch_make(void) {
    void *p;
    if (posix_memalign(&p, alignof(track_gate), gate_batch * sizeof(track_gate)) != 0)
        return nullptr;
    track_gate *b = (track_gate *)memset(p, 0, gate_batch * sizeof(track_gate));
    b[0].owned = 1;
    for (size_t i = 0; i + 1 < gate_batch; ++i) b[i].next = &b[i + 1];
    track_gate *last = &b[gate_batch - 1];
    last->next = __atomic_load_n(&gate_list, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&gate_list, &last->next, b, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
    }
    return b;
}

static track_gate *gate_claim(void) {
    errno_keeper keep;  // a failed batch or key is no error of the allocation
    kestro_fork_guard();  // the child must get the gates of threads it lacks back
    if (pthread_once(&gate_once, gate_key_make) != 0 || !gate_key_made) return nullptr;
    track_gate *g = __atomic_load_n(&gate_list, __ATOMIC_ACQUIRE);
    for (; g; g = g->next) {
        uint32_t free_ = 0;
        if (kestro_load(g->owned) == 0 &&
            __atomic_compare_exchange_n(&g->owned, &free_, 1u, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
    }
    if (!g) g = gate_batch_make();
    if (!g) return nullptr;
    if (pthread_setspecific(gate_key, g) != 0) {
        __atomic_store_n(&g->owned, 0u, __ATOMIC_RELEASE);
        return nullptr;
    }
    return g;
}

// How sections order their gate store (internal.h): settled once, by the
// first thread to make a gate or the first clear, before any section relies
// on it; a membarrier that fails later turns it to fences for good.
uint32_t track_gate_order;

static long gate_membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

static bool gate_membarrier_register(void) {
#if defined(__SANITIZE_THREAD__)
    return false;  // TSan cannot see the order membarrier gives: sections keep their fences
#else
    int saved = errno;
    long cmds = gate_membarrier(MEMBARRIER_CMD_QUERY);
    const long need = MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED;
    bool ok = cmds > 0 && (cmds & need) == need &&
              gate_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    errno = saved;
    return ok;
#endif
}

static uint32_t gate_order_settle(void) {
    uint32_t order = kestro_load(track_gate_order);
    if (KESTRO_LIKELY(order != gate_order_unknown)) return order;
    uint32_t found = gate_membarrier_register() ? gate_order_membarrier : gate_order_fence;
    // Registration is idempotent: racing threads find the same; a failure
    // recorded meanwhile stays.
    __atomic_compare_exchange_n(&track_gate_order, &order, found, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_RELAXED);
    return kestro_load(track_gate_order);
}

// Forces, on every running thread of the process, a full barrier between
// what it did before and after. False (and fences from now on) if refused.
static bool gate_barrier_all(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int saved = errno;
    bool ok = gate_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
    errno = saved;
    if (!ok) __atomic_store_n(&track_gate_order, (uint32_t)gate_order_fence, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return ok;
}

track_gate *track_gate_open_slow(void) {
    gate_order_settle();
    track_gate *g = track_gate_gone ? nullptr : gate_claim();
    if (!g) {
        kestro_add_seq_cst(track_gate_shared.depth, 1);
        return &track_gate_shared;
    }
    track_gate_mine = g;
    __atomic_store_n(&g->depth, 1u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return g;
}

static void gate_wait(track_gate *g) {
    while (__atomic_load_n(&g->depth, __ATOMIC_ACQUIRE) != 0) sched_yield();
}

static void gate_wait_others(void) {
    gate_wait(&track_gate_shared);
    track_gate *self = track_gate_mine;
    for (track_gate *g = __atomic_load_n(&gate_list, __ATOMIC_ACQUIRE); g; g = g->next)
        if (g != self) gate_wait(g);
}

// Without fences in the sections, a barrier on every thread makes each
// opening store visible before the gates are read, and a second one after
// they read closed completes every access the sections made before closing.
// The caller's own gate is skipped.
bool track_gate_wait_all(void) {
    if (KESTRO_UNLIKELY(kestro_fork_child_early())) track_gates_after_fork();
    if (gate_order_settle() != gate_order_membarrier) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        gate_wait_others();
        return true;
    }
    if (!gate_barrier_all()) {  // sections may have opened unseen: wait for those we see
        gate_wait_others();
        return false;
    }
    gate_wait_others();
    return gate_barrier_all();
}

// Storage a clear could not prove unused: kept, still reachable, for the
// life of the process. Only clears that began before the switch to fences
// get here, at most one of each kind: a pool and its bucket arrays each.
static void *gate_kept[2 * (1 + (KESTRO_CS_THREADS > KESTRO_BT_THREADS ? KESTRO_CS_THREADS
                                                                        : KESTRO_BT_THREADS))];
static uint32_t gate_kept_count;

void track_gate_keep(void *storage) {
    if (!storage) return;
    uint32_t i = __atomic_fetch_add(&gate_kept_count, 1u, __ATOMIC_RELAXED);
    if (i < sizeof gate_kept / sizeof gate_kept[0]) kestro_store(gate_kept[i], storage);
}

void *track_buckets_make(size_t bytes) {
    errno_keeper keep;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void track_buckets_release(void *buckets, size_t bytes, bool unused) {
    if (!buckets) return;
    if (!unused) return track_gate_keep(buckets);
    errno_keeper keep;
    munmap(buckets, bytes);
}

// In a child of fork only the forking thread is left, and it is in no
// section: every other gate's sections died with their threads. The child
// is a new process to membarrier: registered again, or fences from now on.
// Done by the child's fork handler, or earlier by a clear in a host's child
// handler that runs before it; not twice, as a thread the child has started
// meanwhile may hold a gate.
static pid_t gates_reset_pid;

void track_gates_after_fork(void) {
    pid_t me = getpid();
    if (gates_reset_pid == me) return;
    gates_reset_pid = me;
    kestro_store(track_gate_shared.depth, 0u);
    for (track_gate *g = __atomic_load_n(&gate_list, __ATOMIC_ACQUIRE); g; g = g->next) {
        if (g == track_gate_mine) continue;
        kestro_store(g->depth, 0u);
        kestro_store(g->owned, 0u);
    }
    if (kestro_load(track_gate_order) == gate_order_membarrier && !gate_membarrier_register())
        kestro_store(track_gate_order, (uint32_t)gate_order_fence);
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
