#include "seam_mmap.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>

namespace {
thread_local bool armed;
thread_local size_t refused;
}  // namespace

void seam_mmap_fail_next() {
    armed = true;
    refused = 0;
}

size_t seam_mmap_refused_length() { return refused; }

// With a 64-bit off_t on 32-bit targets this defines mmap64, the name the
// library calls there.
extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW {
    if (armed && (flags & MAP_ANONYMOUS)) {
        armed = false;
        refused = len;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
    static mmap_fn next;
    if (!next) next = (mmap_fn)dlsym(RTLD_NEXT, sizeof(void *) < sizeof(off_t) ? "mmap64" : "mmap");
    return next(addr, len, prot, flags, fd, off);
}
