// Helpers for the zeroing tests: mappings of every kind, their bytes, and
// the page state the kernel reports for them.
#pragma once
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "internal.h"

inline size_t page_sz() { return (size_t)sysconf(_SC_PAGESIZE); }

// Under qemu-user the process's pagemap and kpageflags describe host
// addresses, not the guest's.
inline bool under_qemu() { return under_qemu_user(); }
inline const char *qemu_reason =
    "qemu-user: the host's pagemap and kpageflags do not describe guest addresses";

inline bool kpageflags_readable() {
    int fd = open("/proc/kpageflags", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

inline bool all_bytes(const void *p, size_t n, unsigned char v) {
    const unsigned char *c = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i)
        if (c[i] != v) return false;
    return true;
}

// Resident flag of each page from p (page-aligned), as mincore reports it.
inline std::vector<bool> resident(const void *p, size_t pages) {
    std::vector<unsigned char> v(pages);
    std::vector<bool> out(pages);
    if (mincore((void *)p, pages * page_sz(), v.data()) != 0) return out;
    for (size_t i = 0; i < pages; ++i) out[i] = v[i] & 1;
    return out;
}

// A file of `pages` pages filled with `fill`, unlinked at once.
inline int temp_file(size_t pages, unsigned char fill) {
    char path[] = "/tmp/kestro_zero_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    unlink(path);
    std::vector<unsigned char> buf(pages * page_sz(), fill);
    if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool file_bytes(int fd, size_t off, size_t n, unsigned char v) {
    std::vector<unsigned char> buf(n);
    return pread(fd, buf.data(), n, (off_t)off) == (ssize_t)n && all_bytes(buf.data(), n, v);
}

enum map_kind { ANON_PRIVATE, ANON_SHARED, FILE_SHARED, FILE_PRIVATE };
inline const char *kind_name(map_kind k) {
    static const char *names[] = {"private anonymous", "shared anonymous", "shared file",
                                  "private file"};
    return names[k];
}

// `pages` pages of one kind at `at` (or anywhere when null); files hold 0x77.
struct mapping {
    char *p = nullptr;
    size_t len = 0;
    int fd = -1;
    mapping() = default;
    mapping(map_kind k, size_t pages, void *at = nullptr) : len(pages * page_sz()) {
        int flags = at ? MAP_FIXED : 0;
        if (k == FILE_SHARED || k == FILE_PRIVATE) fd = temp_file(pages, 0x77);
        flags |= k == ANON_PRIVATE || k == FILE_PRIVATE ? MAP_PRIVATE : MAP_SHARED;
        if (k == ANON_PRIVATE || k == ANON_SHARED) flags |= MAP_ANONYMOUS;
        void *m = mmap(at, len, PROT_READ | PROT_WRITE, flags, fd, 0);
        p = m == MAP_FAILED ? nullptr : (char *)m;
    }
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping() {
        if (p) munmap(p, len);
        if (fd >= 0) close(fd);
    }
};

inline zero_stats_group stats_of(int group) {
    zero_stats_group g;
    g.calls = __atomic_load_n(&zero_stats[group].calls, __ATOMIC_RELAXED);
    g.bytes = __atomic_load_n(&zero_stats[group].bytes, __ATOMIC_RELAXED);
    g.released_calls = __atomic_load_n(&zero_stats[group].released_calls, __ATOMIC_RELAXED);
    g.released_bytes = __atomic_load_n(&zero_stats[group].released_bytes, __ATOMIC_RELAXED);
    return g;
}

// What one zeroing call added to a group's counters.
struct stats_delta {
    uint32_t calls, bytes, released_calls, released_bytes;
};
inline stats_delta delta(const zero_stats_group &a, const zero_stats_group &b) {
    return {b.calls - a.calls, b.bytes - a.bytes, b.released_calls - a.released_calls,
            b.released_bytes - a.released_bytes};
}

// Zeroes through group 0 (memset_cr) or 1 (bzero_cr) and returns the change.
inline stats_delta zero_with(int group, void *p, size_t n) {
    zero_stats_group before = stats_of(group);
    if (group == 0) {
        void *r = memset_cr(p, 0, n);
        if (r != p) abort();
    } else {
        bzero_cr(p, n);
    }
    return delta(before, stats_of(group));
}
