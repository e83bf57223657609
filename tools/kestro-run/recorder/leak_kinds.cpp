// Leak kinds at exit (kestro-run --leak-kinds): which live blocks the
// program can still reach, which only lost blocks reach, which nothing
// does. Only in this mode the entry points keep an index of the live
// blocks (address and site), sharded by address under small locks; at the
// end (the library's destructor, which runs after the program's exit
// handlers and the destructors of the objects loaded after it) the scan
// takes every shard's lock, so that no block it reads is freed under it,
// and marks what an aligned word of the roots points into, anywhere inside
// a block's bytes, and what those blocks point into in turn.
//
// The roots:
// - the writable segments of every loaded object but this one;
// - the exiting thread: its stack from its stack pointer up (its registers
//   spilled there first), its thread-local blocks and its thread
//   descriptor;
// - every other thread that allocated through us and has not ended: its
//   stack from its stack pointer up where it is blocked in a system call
//   (the kernel says where), else the whole mapping its stack lies in (the
//   dead part below its stack pointer too, which may keep a block reachable
//   that its live frames no longer hold); its registers are not read. Its
//   thread descriptor and static thread-local blocks too; of a thread that
//   ended, its descriptor, which the C library keeps with the stack for
//   the next thread.
// - the program's private anonymous mappings (its own arenas, the loader's
//   thread-local storage, the stacks of threads that never allocated
//   through us, whole), but for the pieces that hold a block (the heap's:
//   its free chunks are no roots), the known threads' stacks and our own.
// Where the index could not keep up (no memory for it, more threads than
// the registry holds) nothing is written and the kinds stay unknown.
#include <link.h>
#include <stdlib.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <string.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "preload.h"

bool preload_leak_on;

namespace {

struct entry {
    uintptr_t p;  // 0 free
    preload_site *site;
};

constexpr unsigned shard_count = 64;
struct alignas(64) shard {
    int lock;
    entry *slots;
    size_t cap, live;
};
shard shards[shard_count];
bool missed;  // a block or a thread the index could not hold

inline uint64_t mix(uintptr_t p) { return ((uint64_t)p >> 4) * 0x9e3779b97f4a7c15ull; }
inline shard &shard_of(uint64_t h) { return shards[h >> 58]; }

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) && __ARM_ARCH >= 7
    __asm__ volatile("yield");
#endif
}

// Held for a few loads and stores: spun on, then yielded (one CPU, or
// the holder preempted).
void lock(shard &s) {
    for (unsigned spins = 0; __atomic_exchange_n(&s.lock, 1, __ATOMIC_ACQUIRE);)
        while (__atomic_load_n(&s.lock, __ATOMIC_RELAXED))
            if (++spins < 200) relax();
            else sched_yield();
}
void unlock(shard &s) { __atomic_store_n(&s.lock, 0, __ATOMIC_RELEASE); }

void *map(size_t bytes) {
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

inline size_t home(uint64_t h, size_t cap) { return (size_t)(h >> 20) & (cap - 1); }

void put(entry *slots, size_t cap, uint64_t h, uintptr_t p, preload_site *site) {
    for (size_t i = home(h, cap);; i = (i + 1) & (cap - 1))
        if (!slots[i].p) {
            slots[i] = {p, site};
            return;
        }
}

// Room for one more: a table twice as big, at most half full. Removal
// leaves no marks (the entries after move back), so a table of a steady
// number of blocks never grows or is copied.
bool make_room(shard &s) {
    if ((s.live + 1) * 2 <= s.cap) return true;
    size_t cap = s.cap ? 2 * s.cap : 1024;
    entry *n = (entry *)map(cap * sizeof(entry));
    if (!n) return false;
    for (size_t i = 0; i < s.cap; i++)
        if (s.slots[i].p) put(n, cap, mix(s.slots[i].p), s.slots[i].p, s.slots[i].site);
    if (s.slots) munmap(s.slots, s.cap * sizeof(entry));
    s.slots = n, s.cap = cap;
    return true;
}

// ---- threads -----------------------------------------------------------

struct thread_slot {
    uintptr_t stack;      // a word of its stack
    uintptr_t self;       // its descriptor
    uintptr_t last_word;  // where it keeps its last block (not a root: ours)
    int alive;
    int tid;
    uintptr_t stack_lo, stack_hi;  // its stack as the C library made it; 0 for the main thread's
};
constexpr unsigned threads_max = 4096;
thread_slot threads[threads_max];
unsigned threads_used;
pthread_key_t thread_key;

void thread_ended(void *slot) {
    __atomic_store_n(&threads[(uintptr_t)slot - 1].alive, 0, __ATOMIC_RELEASE);
}

}  // namespace

void leak_add(void *p, preload_site *site) {
    uint64_t h = mix((uintptr_t)p);
    shard &s = shard_of(h);
    int was_busy = preload_busy;
    preload_busy = 1;
    lock(s);
    if (make_room(s)) {
        put(s.slots, s.cap, h, (uintptr_t)p, site);
        s.live++;
    } else {
        __atomic_store_n(&missed, true, __ATOMIC_RELAXED);
    }
    unlock(s);
    preload_busy = was_busy;
}

preload_site *leak_remove(void *p) {
    uint64_t h = mix((uintptr_t)p);
    shard &s = shard_of(h);
    preload_site *site = nullptr;
    lock(s);
    size_t mask = s.cap - 1;
    if (s.cap)
        for (size_t i = home(h, s.cap); s.slots[i].p; i = (i + 1) & mask)
            if (s.slots[i].p == (uintptr_t)p) {
                site = s.slots[i].site;
                s.live--;
                // Each entry after it in the run moves into the hole unless
                // its home lies cyclically in (hole, its place].
                for (size_t j = (i + 1) & mask; s.slots[j].p; j = (j + 1) & mask) {
                    size_t k = home(mix(s.slots[j].p), s.cap);
                    if (((j - k) & mask) >= ((j - i) & mask)) {
                        s.slots[i] = s.slots[j];
                        i = j;
                    }
                }
                s.slots[i].p = 0;
                break;
            }
    unlock(s);
    return site;
}

void leak_thread_start(void *last_word) {
    volatile char here = 0;
    unsigned n = __atomic_load_n(&threads_used, __ATOMIC_ACQUIRE), i = 0;
    for (; i < n; i++) {
        int dead = 0;
        if (__atomic_compare_exchange_n(&threads[i].alive, &dead, 2, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
    }
    if (i == n) {
        i = __atomic_fetch_add(&threads_used, 1, __ATOMIC_ACQ_REL);
        if (i >= threads_max) {
            __atomic_store_n(&threads_used, threads_max, __ATOMIC_RELAXED);
            __atomic_store_n(&missed, true, __ATOMIC_RELAXED);
            return;
        }
    }
    threads[i].stack = (uintptr_t)&here;
    threads[i].self = (uintptr_t)pthread_self();
    threads[i].last_word = (uintptr_t)last_word;
    threads[i].tid = (int)syscall(SYS_gettid);
    threads[i].stack_lo = threads[i].stack_hi = 0;
    int was_busy = preload_busy;
    preload_busy = 1;
    // Its bounds, apart from an anonymous mapping the kernel merged it with.
    pthread_attr_t a;
    if (threads[i].tid != getpid() && pthread_getattr_np(pthread_self(), &a) == 0) {
        void *addr;
        size_t size;
        if (pthread_attr_getstack(&a, &addr, &size) == 0)
            threads[i].stack_lo = (uintptr_t)addr, threads[i].stack_hi = (uintptr_t)addr + size;
        pthread_attr_destroy(&a);
    }
    pthread_setspecific(thread_key, (void *)(uintptr_t)(i + 1));
    preload_busy = was_busy;
    __atomic_store_n(&threads[i].alive, 1, __ATOMIC_RELEASE);
}

namespace {
// The child is reported by nobody: its index is dropped, never used again
// (another thread may have held a lock at the fork).
void leak_fork_child() {
    __atomic_store_n(&preload_leak_on, false, __ATOMIC_RELAXED);
    for (shard &s : shards) s.lock = 0;
}
}  // namespace

// At the first allocation call, once the mapping is ours: the index from
// the first block on (the loader's and the libraries' start code's), if
// kestro-run asked for it.
void leak_early(preload_shared *h) {
    const char *v = getenv("KESTRO_LEAK_KINDS");
    if (!v || !*v || !strcmp(v, "0")) return;
    h->leak_state = leak_asked;
    __atomic_store_n(&preload_leak_on, true, __ATOMIC_RELEASE);
}

// At the start: the threads from now on. Without them the index is of no
// use: the kinds stay unknown.
void leak_start() {
    preload_shared *h = shared_header();
    if (!h || !__atomic_load_n(&preload_leak_on, __ATOMIC_ACQUIRE)) return;
    if (pthread_key_create(&thread_key, thread_ended) != 0) {
        __atomic_store_n(&missed, true, __ATOMIC_RELAXED);
        return;
    }
    pthread_atfork(nullptr, nullptr, leak_fork_child);
    leak_thread_start(preload_last_word());
}

// ---- the scan ------------------------------------------------------------

namespace {

enum : uint8_t { unseen, reachable, lost, indirect };

struct block {
    uintptr_t start, end;
    preload_site *site;
    uint8_t kind;
};

struct scan {
    block *blocks;
    size_t n;
    uint32_t *work;
    size_t top;
    uintptr_t skip[2];  // words that are ours, not the program's
    char *buf;          // another thread's memory, copied here first
    size_t buf_size;

    // The block whose bytes w points into (its start, for a block of size 0).
    // The blocks' starts alone, in order, and every stride-th of them: the
    // search goes through the small array (in the cache) first, then
    // through one stride of the large one.
    uintptr_t *starts, *ends, *tops, low, high;
    uint8_t *kinds;  // by block, in address order
    size_t top_n;
    static constexpr size_t stride = 32;

    // The last of a[0..len) at or below w, given a[0] is: without branches,
    // which a search of random addresses would mispredict half the time.
    static size_t last_at_or_below(const uintptr_t *a, size_t len, uintptr_t w) {
        const uintptr_t *at = a;
        while (len > 1) {
            size_t half = len / 2;
            at += (size_t)(at[half] <= w) * half;
            len -= half;
        }
        return (size_t)(at - a);
    }

    // The block whose bytes w points into (its start, for a block of size 0).
    long find(uintptr_t w) const {
        if (!n || w < starts[0]) return -1;
        size_t from = last_at_or_below(tops, top_n, w) * stride;
        size_t j = from + last_at_or_below(starts + from, from + stride < n ? stride : n - from, w);
        return w < ends[j] || w == starts[j] ? (long)j : -1;
    }

    // Marks what the words of [a, b) point into as kind: with a leader
    // (>= 0), the blocks only lost ones reach.
    void words(uintptr_t a, uintptr_t b, uintptr_t at, uint8_t kind, long leader) {
        a = (a + sizeof(uintptr_t) - 1) & ~(uintptr_t)(sizeof(uintptr_t) - 1);
        for (; a + sizeof(uintptr_t) <= b; a += sizeof(uintptr_t), at += sizeof(uintptr_t)) {
            if (at == skip[0] || at == skip[1]) continue;
            uintptr_t w = *(const uintptr_t *)a;
            if (w < low || w > high) continue;
            long j = find(w);
            if (j < 0 || j == leader) continue;
            uint8_t &x = kinds[j];
            if (x == unseen) {
                x = kind;
                work[top++] = (uint32_t)j;
            } else if (leader >= 0 && x == lost) {
                x = indirect;  // a leader an earlier one was reached from
            }
        }
    }
    void drain(uint8_t kind, long leader) {
        while (top) {
            uint32_t j = work[--top];
            words(starts[j], ends[j], starts[j], kind, leader);
        }
    }
    void root(uintptr_t a, uintptr_t b) {
        if (a < b && n) words(a, b, a, reachable, -1), drain(reachable, -1);
    }
    struct range {
        uintptr_t lo, hi;
    };
    range *except;  // ranges no anonymous mapping is read in
    size_t except_max;
    // A piece of anonymous memory: a root unless it holds a block (then it
    // is the heap's, its free chunks no root).
    void anonymous_root(uintptr_t lo, uintptr_t hi) {
        if (!holds_block(lo, hi)) copied_root(lo, hi);
    }
    uintptr_t own_lo, own_hi;  // the scan's own mapping
    bool holds_block(uintptr_t lo, uintptr_t hi) const {
        long j = find(lo);
        if (j >= 0) return true;
        size_t a = 0, b = n;  // the first block starting at lo or above
        while (a < b) {
            size_t mid = (a + b) / 2;
            if (starts[mid] < lo) a = mid + 1;
            else b = mid;
        }
        return a < n && starts[a] < hi;
    }
    bool ours(uintptr_t lo, uintptr_t hi) const {
        if (own_lo < hi && lo < own_hi) return true;
        for (const shard &x : shards)
            if (x.slots && (uintptr_t)x.slots < hi && lo < (uintptr_t)(x.slots + x.cap)) return true;
        return false;
    }
    bool copies;  // the kernel copies this process's memory as we see it
    // Memory that may go away meanwhile (another thread's): copied, so a
    // range unmapped under us is skipped, not a fault. Where the kernel
    // cannot copy it (a filter refuses the call; under an emulator, whose
    // addresses are not the kernel's) it is read in place.
    void copied_root(uintptr_t a, uintptr_t b) {
        if (!copies) return root(a, b);
        a &= ~(uintptr_t)(sizeof(uintptr_t) - 1);
        while (a < b && n) {
            size_t len = b - a < buf_size ? b - a : buf_size;
            iovec local{buf, len}, remote{(void *)a, len};
            ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (got <= 0) break;
            words((uintptr_t)buf, (uintptr_t)buf + (size_t)got, a, reachable, -1);
            drain(reachable, -1);
            a += (size_t)got;
        }
    }
};

// Each mapping of the last copy of /proc/self/maps: f(lo, hi, writable,
// anonymous), until f says enough.
template <class F> void each_mapping(F f) {
    preload_shared *h = shared_header();
    const char *p = (const char *)h + h->maps + h->maps_at, *end = p + h->maps_len;
    auto hex = [&](const char *&q) {
        uintptr_t v = 0;
        for (; q < end; q++) {
            char c = *q;
            unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
            if (d > 15) break;
            v = v << 4 | d;
        }
        return v;
    };
    while (p < end) {
        const char *eol = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (!eol) eol = end;
        const char *q = p;
        uintptr_t lo = hex(q);
        if (q < eol && *q == '-') {
            q++;
            uintptr_t hi = hex(q);
            // "rw-p OFFSET DEV INODE" and no path: memory of nobody's file.
            bool rw = eol - q > 3 && q[1] == 'r' && q[2] == 'w';
            const char *r = q, *inode = q;
            for (unsigned fields = 0; r < eol && fields < 4; fields++) {
                while (r < eol && *r == ' ') r++;
                inode = r;
                while (r < eol && *r != ' ') r++;
            }
            bool zero = r - inode == 1 && *inode == '0';
            while (r < eol && *r == ' ') r++;
            bool anonymous = rw && q[4] == 'p' && zero && r == eol;
            if (!f(lo, hi, rw, anonymous)) return;
        }
        p = eol + 1;
    }
}

// The rw mapping holding a.
bool mapping_of(uintptr_t a, uintptr_t *lo, uintptr_t *hi) {
    bool found = false;
    each_mapping([&](uintptr_t l, uintptr_t h, bool rw, bool) {
        if (a - l < h - l && rw) *lo = l, *hi = h, found = true;
        return !found;
    });
    return found;
}

uintptr_t own_address() { return (uintptr_t)&preload_leak_on; }

struct tls_module {
    intptr_t offset;  // from the thread's descriptor
    size_t size;
};
constexpr unsigned tls_max = 256;

struct object_walk {
    scan *s;
    uintptr_t self;
    tls_module tls[tls_max];
    unsigned tls_n;
};

bool is_own(dl_phdr_info *info) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && own_address() - start < ph.p_memsz) return true;
    }
    return false;
}

int visit_object(dl_phdr_info *info, size_t size, void *arg) {
    object_walk *w = (object_walk *)arg;
    if (is_own(info)) return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
            uintptr_t a = info->dlpi_addr + ph.p_vaddr;
            w->s->root(a, a + ph.p_memsz);
        }
        // This thread's block of the object's thread-local storage; its
        // offset from the descriptor is every thread's if the block is in
        // the static area (next to the descriptor).
        if (ph.p_type == PT_TLS && size >= offsetof(dl_phdr_info, dlpi_tls_data) + sizeof(void *) &&
            info->dlpi_tls_data) {
            uintptr_t a = (uintptr_t)info->dlpi_tls_data;
            w->s->root(a, a + ph.p_memsz);
            intptr_t off = (intptr_t)(a - w->self);
            if (off > -(intptr_t)(1 << 20) && off < (intptr_t)(1 << 20) && w->tls_n < tls_max)
                w->tls[w->tls_n++] = {off, ph.p_memsz};
        }
    }
    return 0;
}

// A thread descriptor: thread-specific values, the vector of its
// thread-local blocks. Its size is the C library's own; a page at most.
void descriptor_root(scan &s, uintptr_t self, bool copied) {
    uintptr_t lo, hi;
    if (!mapping_of(self, &lo, &hi)) return;
    uintptr_t end = hi - self > 4096 ? self + 4096 : hi;
    copied ? s.copied_root(self, end) : s.root(self, end);
}

// The stack pointer of a thread blocked in a system call, as the kernel
// tells it (the next to last word of its "syscall" file); 0 while it runs.
uintptr_t blocked_sp(int tid) {
    char path[48] = "/proc/self/task/", text[256];
    char *p = path + strlen(path);
    char digits[12];
    int n = 0;
    for (unsigned v = (unsigned)tid; n == 0 || v; v /= 10) digits[n++] = (char)('0' + v % 10);
    while (n) *p++ = digits[--n];
    memcpy(p, "/syscall", sizeof "/syscall");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t len = read(fd, text, sizeof text - 1);
    close(fd);
    if (len <= 0 || text[0] < '-' || text[0] > '9') return 0;  // "running"
    text[len] = 0;
    const char *words[9];
    unsigned count = 0;
    for (char *q = text; *q && count < 9;) {
        while (*q == ' ' || *q == '\n') q++;
        if (!*q) break;
        words[count++] = q;
        while (*q && *q != ' ' && *q != '\n') q++;
    }
    if (count < 3 || words[count - 2][0] != '0' || words[count - 2][1] != 'x') return 0;
    uintptr_t v = 0;
    for (const char *q = words[count - 2] + 2; (*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f'); q++)
        v = v << 4 | (uintptr_t)(*q <= '9' ? *q - '0' : *q - 'a' + 10);
    return v;
}

__attribute__((noinline)) void scan_roots(scan &s, uintptr_t exiting_last, uintptr_t sp) {
    uintptr_t lo, hi, own_lo = 0, own_hi = 0;
    object_walk w;
    w.s = &s, w.self = (uintptr_t)pthread_self(), w.tls_n = 0;
    s.skip[0] = exiting_last;
    if (mapping_of(sp, &lo, &hi)) {
        own_lo = lo, own_hi = hi;
        s.root(sp, hi);
    }
    dl_iterate_phdr(visit_object, &w);
    descriptor_root(s, w.self, false);
    unsigned n = __atomic_load_n(&threads_used, __ATOMIC_ACQUIRE);
    if (n > threads_max) n = threads_max;
    for (unsigned i = 0; i < n; i++) {
        const thread_slot &t = threads[i];
        int alive = __atomic_load_n(&t.alive, __ATOMIC_ACQUIRE);
        if (t.self == w.self) continue;
        s.skip[0] = t.last_word;
        // An ended thread's descriptor stays where the C library keeps
        // stacks for reuse, with its vector of thread-local blocks.
        if (alive == 0 && t.self) descriptor_root(s, t.self, true);
        if (alive != 1) continue;
        // From its stack pointer where it is blocked; else (running, or a
        // kernel that does not say) the whole mapping.
        if (mapping_of(t.stack, &lo, &hi) && !(lo == own_lo && hi == own_hi)) {
            if (t.stack_hi && t.stack_lo < hi && lo < t.stack_hi) {
                if (t.stack_lo > lo) lo = t.stack_lo;
                if (t.stack_hi < hi) hi = t.stack_hi;
            }
            uintptr_t tsp = blocked_sp(t.tid);
            s.copied_root(tsp - lo < hi - lo ? tsp : lo, hi);
        }
        descriptor_root(s, t.self, true);
        for (unsigned k = 0; k < w.tls_n; k++) {
            uintptr_t a = t.self + (uintptr_t)w.tls[k].offset;
            s.copied_root(a, a + w.tls[k].size);
        }
    }
    s.skip[0] = 0;
    // The program's own anonymous memory (its arenas, a thread that never
    // allocated through us, the loader's thread-local storage): every
    // private anonymous mapping but the heap's (any that holds a block),
    // the threads' stacks read above, and ours.
    // Apart from those, in address order.
    size_t ex = 0;
    auto except = [&](uintptr_t lo, uintptr_t hi) {
        if (lo < hi && ex < s.except_max) s.except[ex++] = {lo, hi};
    };
    except(s.own_lo, s.own_hi);
    for (const shard &x : shards)
        if (x.slots) except((uintptr_t)x.slots, (uintptr_t)(x.slots + x.cap));
    if (own_hi) except(own_lo, own_hi);
    for (unsigned i = 0; i < n; i++) {
        const thread_slot &t = threads[i];
        if (t.stack_hi) except(t.stack_lo, t.stack_hi);
        else if (mapping_of(t.stack, &lo, &hi)) except(lo, hi);  // the main thread's, or one unknown
        if (t.self == w.self && mapping_of(t.stack, &lo, &hi)) except(lo, hi);
    }
    std::sort(s.except, s.except + ex, [](const scan::range &a, const scan::range &b) { return a.lo < b.lo; });
    each_mapping([&](uintptr_t lo, uintptr_t hi, bool, bool anonymous) {
        if (!anonymous) return true;
        uintptr_t at = lo;
        for (size_t i = 0; i < ex && at < hi; i++) {
            const scan::range &e = s.except[i];
            if (e.hi <= at || e.lo >= hi) continue;
            if (e.lo > at) s.anonymous_root(at, e.lo);
            if (e.hi > at) at = e.hi;
        }
        if (at < hi) s.anonymous_root(at, hi);
        return true;
    });
}

}  // namespace

namespace {
void scan_from(void *exiting_last, uintptr_t sp);
}

// This thread's stack is a root from here up: the registers as the program
// left them (spilled into this frame first), and its frames; not the
// frames of the scan below, whose registers and locals hold the blocks'
// addresses.
__attribute__((noinline)) void leak_scan(void *exiting_last) {
    if (!shared_header() || !__atomic_load_n(&preload_leak_on, __ATOMIC_ACQUIRE)) return;
    jmp_buf regs;
    memset(&regs, 0, sizeof regs);  // setjmp leaves the signal mask's words as they were
    __builtin_unwind_init();
    setjmp(regs);
    scan_from(exiting_last, (uintptr_t)&regs);
    __asm__ volatile("" : : "r"(&regs) : "memory");
}

namespace {
__attribute__((noinline)) void scan_from(void *exiting_last, uintptr_t sp) {
    preload_shared *h = shared_header();
    for (shard &s : shards) lock(s);
    size_t n = 0;
    for (shard &s : shards) n += s.live;
    scan s = {};
    // One mapping: the blocks, the work stack, the copy buffer, the ranges
    // left out of the anonymous memory, each 64-aligned.
    auto up = [](size_t v) { return (v + 63) & ~(size_t)63; };
    size_t except_max = 2 * threads_max + shard_count + 4;
    size_t work_at = up(n * sizeof(block)), buf_at = work_at + up(n * sizeof(uint32_t));
    size_t buf_bytes = 1 << 16, except_at = buf_at + buf_bytes;
    size_t starts_at = except_at + up(except_max * sizeof(scan::range));
    size_t ends_at = starts_at + up(n * sizeof(uintptr_t)), kinds_at = ends_at + up(n * sizeof(uintptr_t));
    size_t tops_at = kinds_at + up(n);
    size_t total = tops_at + up((n / scan::stride + 1) * sizeof(uintptr_t));
    void *m = __atomic_load_n(&missed, __ATOMIC_RELAXED) || n >= 0xffffffffu ? nullptr : map(total);
    if (m) {
        char *c = (char *)m;
        s.blocks = (block *)c;
        s.work = (uint32_t *)(c + work_at);
        s.buf = c + buf_at;
        s.buf_size = buf_bytes;
        s.except = (scan::range *)(c + except_at);
        s.except_max = except_max;
        s.starts = (uintptr_t *)(c + starts_at);
        s.ends = (uintptr_t *)(c + ends_at);
        s.kinds = (uint8_t *)(c + kinds_at);
        s.tops = (uintptr_t *)(c + tops_at);
        s.own_lo = (uintptr_t)m, s.own_hi = (uintptr_t)m + total;
        for (shard &x : shards)
            for (size_t i = 0; i < x.cap; i++)
                if (x.slots[i].p) {
                    uintptr_t p = x.slots[i].p;
                    s.blocks[s.n++] = {p, p + ((const alloc_header *)p - 1)->size, x.slots[i].site, unseen};
                }
        std::sort(s.blocks, s.blocks + s.n,
                  [](const block &a, const block &b) { return a.start < b.start; });
        for (size_t i = 0; i < s.n; i++)
            s.starts[i] = s.blocks[i].start, s.ends[i] = s.blocks[i].end, s.kinds[i] = unseen;
        s.top_n = (s.n + scan::stride - 1) / scan::stride;
        for (size_t k = 0; k < s.top_n; k++) s.tops[k] = s.starts[k * scan::stride];
        if (s.n) s.low = s.starts[0], s.high = s.ends[s.n - 1];
        {
            uintptr_t probe[2] = {0x6b657374u, (uintptr_t)&probe}, seen[2] = {0, 0};
            iovec local{seen, sizeof seen}, remote{probe, sizeof probe};
            s.copies = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof seen &&
                       !memcmp(seen, probe, sizeof seen);
        }
        scan_roots(s, (uintptr_t)exiting_last, sp);
        // In address order, each block nothing reached leads the ones only
        // it reaches: those are indirectly lost, it is lost (unless a later
        // leader reaches it).
        for (size_t i = 0; i < s.n; i++) {
            if (s.kinds[i] != unseen) continue;
            s.kinds[i] = lost;
            s.work[s.top++] = (uint32_t)i;
            s.drain(indirect, (long)i);
        }
        for (size_t i = 0; i < s.n; i++) s.blocks[i].kind = s.kinds[i];
        // One row per site, in the order of the blocks' sites.
        std::sort(s.blocks, s.blocks + s.n,
                  [](const block &a, const block &b) { return a.site < b.site; });
        preload_site_table *t = sites();
        size_t rows = 0;
        for (size_t i = 0; i < s.n; i++) rows += !i || s.blocks[i].site != s.blocks[i - 1].site;
        preload_leak_kinds *out =
            rows ? (preload_leak_kinds *)shared_take(rows * sizeof(preload_leak_kinds), 8) : nullptr;
        if (out || !rows) {
            size_t r = (size_t)-1;
            for (size_t i = 0; i < s.n; i++) {
                const block &b = s.blocks[i];
                if (!i || b.site != s.blocks[i - 1].site) {
                    r++;
                    memset(&out[r], 0, sizeof out[r]);
                    out[r].site = site_index(t, b.site);
                }
                unsigned k = b.kind == lost ? 0 : b.kind == indirect ? 1 : 2;
                out[r].bytes[k] += b.end - b.start;
                out[r].blocks[k]++;
            }
            h->leak_kinds = out ? shared_offset(out) : 0;
            h->leak_count = rows;
            __atomic_store_n(&h->leak_state, (uint32_t)leak_done, __ATOMIC_RELEASE);
        }
        munmap(m, total);
    }
    for (shard &x : shards) unlock(x);
}
}  // namespace
