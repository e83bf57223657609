// The tracking gates' out-of-line parts: making and handing back gates, how
// sections order their store, the clear's wait, kept storage and bucket
// arrays, and the reset in a child of fork.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fork_handlers.h"
#include "track_gate.h"

// A gate for each thread that has used tracking, reused by later threads
// once its thread has ended, so they are bounded by the threads alive at once.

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

// How sections order their gate store (track_gate.h): settled once, by the
// first thread to make a gate or the first clear, before any section relies
// on it; a membarrier that fails later turns it to fences for good.
uint32_t track_gate_order;

static long gate_membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

static bool gate_membarrier_register(void) {
#if defined(__SANITIZE_THREAD__)
    return false;  // TSan cannot see the order membarrier gives: sections keep their fences
#else
    errno_keeper keep;
    long cmds = gate_membarrier(MEMBARRIER_CMD_QUERY);
    const long need = MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED;
    return cmds > 0 && (cmds & need) == need &&
           gate_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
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
    errno_keeper keep;
    bool ok = gate_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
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
