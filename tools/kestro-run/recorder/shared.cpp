// The preload library's side of the shared mapping: taking it over from
// kestro-run, the storage handed out of it (the site table's further
// chunks and index levels, the records of the sites' counts, the
// timeline), the copies of /proc/self/maps kestro-run names frames from,
// and a forked child's own copy, so that only the process kestro-run
// started writes there.
#include "shared.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "countdown.h"
#include "errno_keeper.h"
#include "preload.h"
#include "shared_handover.h"

namespace {

preload_site_table private_table;
preload_process private_totals;
uintptr_t base;  // the mapping, 0 when there is none (or a forked child has its own copy)
unsigned attach_state;  // 0 not tried, 1 trying, 2 done
// The mapping's bytes, and where the next copy of the mappings goes: kept
// here, never taken back from the mapping, so that whatever is written there
// cannot move this process's own writes.
uint64_t mapped_size, maps_next;
uint64_t maps_published;  // where the last copy published starts

// The memfd kestro-run hands over for this program image; -1 without one.
// The program's images ask, and with KESTRO_CHILDREN those of the programs
// it runs.
int receive_mapping() {
    const char *pid = getenv("KESTRO_REPORT_PID");
    const char *children = getenv("KESTRO_CHILDREN");
    if (!pid || (atol(pid) != (long)getpid() && !(children && *children && strcmp(children, "0")))) return -1;
    return shared_receive_from_env(20);
}

// The whole file where the address space allows, else a part of it (a
// limit such as ulimit -v): the table then holds fewer sites.
preload_shared *map_shared() {
    int fd = receive_mapping();
    if (fd < 0) return nullptr;
    uint64_t size = KESTRO_SHARED_SIZE;
    void *m = MAP_FAILED;
    for (; size >= shared_store_offset() + ((uint64_t)8 << 20); size /= 4) {
        m = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
        if (m != MAP_FAILED) break;
    }
    close(fd);
    if (m == MAP_FAILED) return nullptr;
    preload_shared *h = (preload_shared *)m;
    if (h->magic[0]) {  // not a fresh one: not ours to write
        munmap(m, (size_t)size);
        return nullptr;
    }
    h->version = KESTRO_SHARED_VERSION;
    h->pointer_bytes = sizeof(void *);
    h->base = (uintptr_t)m, h->size = size;
    h->maps = KESTRO_SHARED_HEADER, h->maps_size = KESTRO_SHARED_MAPS;
    h->table = shared_table_offset(), h->store = shared_store_offset();
    h->pid = (uint32_t)getpid();
    h->state = ps_running;
    mapped_size = size;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memcpy(h->magic, KESTRO_SHARED_MAGIC, sizeof h->magic);
    return h;
}

// The site table's further chunks and index levels: from the mapping, or
// mapped on their own in a process without one (a forked child's).
void *take_or_map(size_t bytes) {
    if (__atomic_load_n(&base, __ATOMIC_RELAXED)) return shared_take(bytes, 64);
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

}  // namespace

preload_site_table *preload_table;
preload_process *preload_totals = &private_totals;

preload_shared *shared_header() { return base ? (preload_shared *)base : nullptr; }
uint64_t shared_size() { return base ? mapped_size : 0; }

// Once, at the first allocation call or the start, whichever comes first;
// while busy, so that nothing it calls comes back here.
preload_site_table *preload_attach() {
    unsigned expected = 0;
    if (__atomic_compare_exchange_n(&attach_state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        errno_keeper keep;
        int was_busy = preload_busy;
        preload_busy = 1;
        preload_site_table *t = &private_table;
        if (preload_shared *h = map_shared()) {
            base = (uintptr_t)h;
            t = (preload_site_table *)(base + shared_table_offset());
            preload_totals = &h->totals;
            site_store = take_or_map;
            sampling_early(h);
            leak_early(h);
        }
        __atomic_store_n(&preload_table, t, __ATOMIC_RELEASE);
        __atomic_store_n(&attach_state, 2, __ATOMIC_RELEASE);
        preload_busy = was_busy;
        return t;
    }
    while (__atomic_load_n(&attach_state, __ATOMIC_ACQUIRE) != 2) sched_yield();
    return __atomic_load_n(&preload_table, __ATOMIC_ACQUIRE);
}

void *shared_take(size_t bytes, size_t align) {
    preload_shared *h = shared_header();
    if (!h) return nullptr;
    uint64_t room = mapped_size - shared_store_offset();
    uint64_t used = __atomic_load_n(&h->store_used, __ATOMIC_RELAXED), start;
    do {
        start = (used + align - 1) & ~(uint64_t)(align - 1);
        if (start > room || room - start < bytes) return nullptr;
    } while (!__atomic_compare_exchange_n(&h->store_used, &used, start + bytes, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return (void *)(base + shared_store_offset() + start);
}

uint64_t shared_offset(const void *p) { return (uintptr_t)p - base; }

// ---- the process's mappings -------------------------------------------------

namespace {

// The executable ranges of the last copy, to tell a frame in an object
// loaded since.
constexpr unsigned ranges_max = 1024;
uintptr_t range_start[ranges_max], range_end[ranges_max];
unsigned ranges;
unsigned copying;

uintptr_t hex(const char *&p, const char *end) {
    uintptr_t v = 0;
    for (; p < end; p++) {
        char c = *p;
        unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
        if (d > 15) break;
        v = v << 4 | d;
    }
    return v;
}

void note_ranges(const char *text, size_t len) {
    unsigned n = 0;
    for (const char *p = text, *end = text + len; p < end && n < ranges_max;) {
        const char *eol = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (!eol) eol = end;
        const char *q = p;
        uintptr_t s = hex(q, eol);
        if (q < eol && *q == '-') {
            q++;
            uintptr_t e = hex(q, eol);
            if (eol - q > 4 && q[3] == 'x') range_start[n] = s, range_end[n] = e, n++;
        }
        p = eol + 1;
    }
    __atomic_store_n(&ranges, n, __ATOMIC_RELEASE);
}

bool known(uintptr_t a) {
    unsigned n = __atomic_load_n(&ranges, __ATOMIC_ACQUIRE);
    for (unsigned i = 0; i < n; i++)
        if (a - range_start[i] < range_end[i] - range_start[i]) return true;
    return false;
}

// /proc/self/maps read whole into to, at most room bytes: its length, or 0
// when it could not be read or did not fit.
uint64_t read_maps(char *to, uint64_t room) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t len = 0;
    for (;;) {
        if (len == room) {
            len = 0;  // no room for the rest
            break;
        }
        uint64_t left = room - len;
        ssize_t n = read(fd, to + len, left > 65536 ? 65536 : (size_t)left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) len = 0;
        if (n <= 0) break;
        len += (uint64_t)n;
    }
    close(fd);
    return len;
}

}  // namespace

// A copy is published only once complete. The area is a ring: a copy that
// finds no room after the last one goes before it, so a program that loads
// objects without end still has them listed; the last copy is never
// written over.
void shared_copy_maps() {
    preload_shared *h = shared_header();
    if (!h || __atomic_exchange_n(&copying, 1, __ATOMIC_ACQUIRE)) return;
    errno_keeper keep;
    uint64_t at = maps_next;
    char *area = (char *)(base + KESTRO_SHARED_HEADER);
    uint64_t len = read_maps(area + at, KESTRO_SHARED_MAPS - at);
    if (!len && at) len = read_maps(area, maps_published), at = 0;
    if (len) {
        note_ranges(area + at, (size_t)len);
        maps_next = at + len, maps_published = at;
        __atomic_store_n(&h->maps_next, at + len, __ATOMIC_RELAXED);
        // A reader that sees the new offset sees its text.
        __atomic_store_n(&h->maps_len, len, __ATOMIC_RELEASE);
        __atomic_store_n(&h->maps_at, at, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&copying, 0, __ATOMIC_RELEASE);
}

void shared_frames_seen(const uintptr_t *frames, unsigned n) {
    if (!base) return;
    for (unsigned i = 0; i < n; i++)
        if (frames[i] && !known(frames[i])) {
            shared_copy_maps();
            return;
        }
}

// ---- a forked child ---------------------------------------------------------

namespace {
// A piece of the mapping on its way to the child's own memory: a child
// under an address-space limit gets its copy without mapping more.
alignas(65536) char bounce[65536];
}  // namespace

// The child keeps counting, as it did when the table was its own memory,
// but into a copy: each piece of the mapping in use that holds anything is
// copied out, replaced by private memory and copied back; the rest becomes
// private and empty.
void shared_fork_child() {
    preload_shared *h = shared_header();
    if (!h) return;
    size_t page = (size_t)sysconf(_SC_PAGESIZE), piece = sizeof bounce;
    if (page < 4096 || page > piece || piece % page) return;  // no target of ours has such pages
    uint64_t used = shared_store_offset() + __atomic_load_n(&h->store_used, __ATOMIC_RELAXED);
    size_t size = (size_t)mapped_size;
    size_t extent = (size_t)((used + piece - 1) / piece * piece);
    if (extent > size) extent = size;
    const int priv = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE;
    char *m = (char *)base;
    unsigned char vec[4096];  // a flag a page: 16 MiB of the mapping a call
    size_t empty = 0;         // from here up to the next piece copied, nothing to copy
    for (size_t w = 0; w < extent; w += sizeof vec * page) {
        size_t wn = extent - w < sizeof vec * page ? extent - w : sizeof vec * page;
        // Pages never touched are not copied; without the answer, all are.
        bool known = mincore(m + w, wn, vec) == 0;
        for (size_t at = w; at < w + wn; at += piece) {
            size_t n = w + wn - at < piece ? w + wn - at : piece;
            const unsigned char *flag = vec + (at - w) / page;
            bool touched = !known;
            for (size_t i = 0; i < n / page && !touched; i++) touched = flag[i] & 1;
            if (!touched) continue;
            if (at > empty) mmap(m + empty, at - empty, PROT_READ | PROT_WRITE, priv, -1, 0);
            for (size_t i = 0; i < n / page; i++)
                if (!known || flag[i] & 1) memcpy(bounce + i * page, m + at + i * page, page);
            if (mmap(m + at, n, PROT_READ | PROT_WRITE, priv, -1, 0) != MAP_FAILED)
                for (size_t i = 0; i < n / page; i++)
                    if (!known || flag[i] & 1) memcpy(m + at + i * page, bounce + i * page, page);
            empty = at + n;
        }
    }
    if (size > empty) mmap(m + empty, size - empty, PROT_READ | PROT_WRITE, priv, -1, 0);
    // Its own copy: no more mappings copied, nothing reported.
    __atomic_store_n(&base, 0, __ATOMIC_RELAXED);
}
