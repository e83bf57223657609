// Page-aware zeroing. Whole pages of private anonymous memory are given back
// to the kernel with MADV_DONTNEED: they read as zero afterwards and occupy
// nothing until written again. Everything else is written.
//
// Giving pages back is sound only where the kernel refills them with zeros:
// a file mapping (private or shared) refills from the file, shared memory
// keeps its pages for the other users. The pagemap entry of the first whole
// page cannot tell those apart when the page is absent, so every mapping the
// whole pages lie in is checked as well: with PROCMAP_QUERY where the kernel
// has it (one ioctl per mapping), else from the lines of /proc/self/maps.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "internal.h"

zero_stats_group zero_stats[2];

namespace {

bool pages_qualify(uintptr_t start, uintptr_t end, size_t ps);
KESTRO_COLD size_t query_page_size();

uint32_t cr_page_size;

inline size_t page_size() {
    size_t ps = kestro_load(cr_page_size);
    return KESTRO_LIKELY(ps) ? ps : query_page_size();
}

inline void count(uint32_t &counter, size_t n) {
    __atomic_add_fetch(&counter, (uint32_t)n, __ATOMIC_RELAXED);
}

inline void write_zeros(void *p, size_t n) {
    if (n) memset(p, 0, n);
}

}  // namespace

extern "C" {

void *memset_cr(void *dst, int c, size_t len) {
    if (c != 0) return memset(dst, c, len);
    zero_region_cr(dst, len, 0);
    return dst;
}

void bzero_cr(void *dst, size_t len) { zero_region_cr(dst, len, 1); }

}  // extern "C"

void zero_region_cr(void *dst, size_t len, int group) {
    zero_stats_group &st = zero_stats[group];
    count(st.calls, 1);
    count(st.bytes, len);
    size_t ps = page_size();
    // head: bytes up to the first page boundary; computed so that nothing
    // wraps, even for a region that ends at the top of the address space.
    size_t head = (size_t)(0 - (uintptr_t)dst) & (ps - 1);
    if (len <= head || len - head < ps) {  // no whole page
        write_zeros(dst, len);
        return;
    }
    // The kernel is asked about the pages, which a caller must not see in
    // errno (an ordinary user may not read /proc/kpageflags).
    errno_keeper keep;
    size_t whole = (len - head) & ~(ps - 1);
    char *start = (char *)dst + head, *end = start + whole;
    if (!pages_qualify((uintptr_t)start, (uintptr_t)end, ps)) {
        write_zeros(dst, len);
        return;
    }
    write_zeros(dst, head);
    if (madvise(start, whole, MADV_DONTNEED) == 0) {
        count(st.released_calls, 1);
        count(st.released_bytes, whole);
    } else {
        write_zeros(start, whole);  // a locked page, for instance: zeroed all the same
    }
    write_zeros(end, len - head - whole);
}

namespace {

constexpr uint64_t pm_present = 1ull << 63;
constexpr uint64_t pm_file_or_shared = 1ull << 61;
constexpr uint64_t pm_pfn_mask = (1ull << 55) - 1;
constexpr uint64_t kpf_anon = 1ull << 12;
constexpr uint64_t kpf_unevictable = 1ull << 18;
constexpr uint64_t kpf_ksm = 1ull << 21;
constexpr uint64_t kpf_zero_page = 1ull << 24;

size_t query_page_size() {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) ps = 4096;
    kestro_store(cr_page_size, (uint32_t)ps);
    return (size_t)ps;
}

// A /proc/self descriptor describes the process that opened it; after a fork
// that is the parent. Each is kept with its opener's pid (pid << 32 | fd), and
// a child opens its own. The inherited one is left open: by then the child
// may have closed it and the number may be someone else's.
uint64_t pagemap_fd;     // "/proc/self/pagemap"
uint64_t kpageflags_fd;  // "/proc/kpageflags"
uint64_t maps_fd;        // "/proc/self/maps", for PROCMAP_QUERY
uint32_t vma_query_unsupported;

KESTRO_COLD int open_proc_fd(uint64_t &slot, uint64_t seen, const char *path, uint32_t me) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;  // tried again next time
    uint64_t mine = (uint64_t)me << 32 | (uint32_t)fd;
    if (__atomic_compare_exchange_n(&slot, &seen, mine, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return fd;
    close(fd);  // another thread was first; keep its descriptor
    return (uint32_t)(seen >> 32) == me ? (int)(uint32_t)seen : -1;
}

inline int proc_fd(uint64_t &slot, const char *path, uint32_t me) {
    uint64_t w = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (KESTRO_LIKELY((uint32_t)(w >> 32) == me)) return (int)(uint32_t)w;
    return open_proc_fd(slot, w, path, me);
}

inline bool read_u64(int fd, uint64_t index, uint64_t &out) {
    // 64-bit offsets: page indices and frame numbers of every address space.
    return pread(fd, &out, 8, (off_t)(index * 8)) == 8;
}

// The first whole page: not a file or shared page, and if present an
// ordinary anonymous page (not locked, not merged) or the zero page.
bool first_page_qualifies(uintptr_t start, size_t ps, uint32_t me) {
    int pm = proc_fd(pagemap_fd, "/proc/self/pagemap", me);
    uint64_t e;
    if (pm < 0 || !read_u64(pm, (uint64_t)(start / ps), e) || (e & pm_file_or_shared))
        return false;
    if (!(e & pm_present)) return true;
    int kf = proc_fd(kpageflags_fd, "/proc/kpageflags", me);
    uint64_t f;
    if (kf < 0 || !read_u64(kf, e & pm_pfn_mask, f)) return false;
    if (f & kpf_zero_page) return true;
    return (f & kpf_anon) && !(f & (kpf_unevictable | kpf_ksm));
}

// ---- the mappings of [start, end) ---------------------------------------
// A mapping qualifies when it is private, writable and has no file behind
// it (device and inode 0): anonymous memory, heap and stacks.

// PROCMAP_QUERY on /proc/self/maps (Linux 6.11), as <linux/fs.h> defines it.
struct vma_query {
    uint64_t size, query_flags, query_addr;
    uint64_t vma_start, vma_end, vma_flags, vma_page_size, vma_offset, inode;
    uint32_t dev_major, dev_minor, vma_name_size, build_id_size;
    uint64_t vma_name_addr, build_id_addr;
};
constexpr unsigned long vma_query_ioctl = _IOWR('f', 17, vma_query);
constexpr uint64_t vma_writable = 2, vma_shared = 8;

// 1: all qualify, 0: not, -1: the kernel cannot answer this way.
int vmas_by_query(uint64_t cur, uint64_t end, uint32_t me) {
    int fd = proc_fd(maps_fd, "/proc/self/maps", me);
    if (fd < 0) return -1;
    while (cur < end) {
        vma_query q;
        memset(&q, 0, sizeof q);
        q.size = sizeof q;
        q.query_addr = cur;
        if (ioctl(fd, vma_query_ioctl, &q) != 0) {
            if (errno == ENOENT) return 0;  // a hole
            kestro_store(vma_query_unsupported, 1u);
            return -1;
        }
        if ((q.vma_flags & (vma_writable | vma_shared)) != vma_writable || q.inode ||
            q.dev_major || q.dev_minor || q.vma_end <= cur)
            return 0;
        cur = q.vma_end;
    }
    return 1;
}

// A line "lo-hi perms offset major:minor inode [name]", fed one byte at a time
// so that lines may cross reads.
struct maps_parser {
    uint64_t cur, end;  // the part of the region not yet covered
    uint64_t lo, hi;
    char perms[4];
    int field, nperms;
    bool file, bad;
};

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1: the region is covered by qualifying lines, 0: it cannot be, -1: go on.
int maps_line_done(maps_parser &p) {
    int verdict = -1;
    if (p.bad || p.field < 5) verdict = 0;
    else if (p.hi <= p.cur) verdict = -1;  // below the region
    else if (p.lo > p.cur) verdict = 0;    // a hole
    else if (p.file || p.nperms != 4 || p.perms[1] != 'w' || p.perms[3] != 'p') verdict = 0;
    else {
        p.cur = p.hi;
        verdict = p.cur >= p.end ? 1 : -1;
    }
    uint64_t cur = p.cur, end = p.end;
    p = maps_parser{};
    p.cur = cur;
    p.end = end;
    return verdict;
}

int maps_feed(maps_parser &p, char c) {
    if (c == '\n') return maps_line_done(p);
    if (p.field >= 6) return -1;  // the name
    if (c == ' ' || (p.field == 0 && c == '-')) {
        ++p.field;
        return -1;
    }
    int d = hex_digit(c);
    switch (p.field) {
    case 0:
    case 1: {
        uint64_t &v = p.field ? p.hi : p.lo;
        if (d < 0 || v >> 60) p.bad = true;
        v = v << 4 | (uint64_t)(d & 15);
        break;
    }
    case 2:
        if (p.nperms < 4) p.perms[p.nperms++] = c;
        break;
    case 4:  // device
    case 5:  // inode
        if (c != '0' && c != ':') p.file = true;
        break;
    }
    return -1;
}

bool vmas_by_maps_text(uint64_t start, uint64_t end) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    maps_parser p{};
    p.cur = start;
    p.end = end;
    int verdict = -1;
    char buf[1024];
    ssize_t n;
    while (verdict < 0 && (n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n && verdict < 0; ++i) verdict = maps_feed(p, buf[i]);
    close(fd);
    return verdict == 1;
}

bool pages_qualify(uintptr_t start, uintptr_t end, size_t ps) {
    uint32_t me = (uint32_t)getpid();
    if (!first_page_qualifies(start, ps, me)) return false;
    if (!kestro_load(vma_query_unsupported)) {
        int r = vmas_by_query(start, end, me);
        if (r >= 0) return r == 1;
    }
    return vmas_by_maps_text(start, end);
}

}  // namespace
