/*
 * Interposes syscall to count membarrier commands and, depending on the mode, refuse them;
 * whatever is not refused is passed on to the next definition of syscall. The mode and counters
 * are shared by all threads and accessed with relaxed atomics, so they order nothing else between
 * threads.
 */
#include "seam_membarrier.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/membarrier.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
int seam_mode = membarrier_forward;
membarrier_seam_calls seam_calls;

void count(int &n) { __atomic_add_fetch(&n, 1, __ATOMIC_RELAXED); }
}  // namespace

void set_membarrier_mode(membarrier_seam_mode mode) {
    __atomic_store_n(&seam_mode, (int)mode, __ATOMIC_RELAXED);
}

membarrier_seam_calls membarrier_calls() {
    // Three separate loads, not one snapshot: commands issued meanwhile may show in one counter
    // and not in another.
    membarrier_seam_calls c;
    c.query = __atomic_load_n(&seam_calls.query, __ATOMIC_RELAXED);
    c.register_private_expedited =
        __atomic_load_n(&seam_calls.register_private_expedited, __ATOMIC_RELAXED);
    c.private_expedited = __atomic_load_n(&seam_calls.private_expedited, __ATOMIC_RELAXED);
    return c;
}

// Up to six word-sized arguments, as every Linux system call takes.
extern "C" long syscall(long number, ...) __THROW {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_membarrier) {
        int cmd = (int)a[0], mode = __atomic_load_n(&seam_mode, __ATOMIC_RELAXED);
        // Counting comes before the mode is applied, so refused commands are included.
        if (cmd == MEMBARRIER_CMD_QUERY) count(seam_calls.query);
        if (cmd == MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED)
            count(seam_calls.register_private_expedited);
        if (cmd == MEMBARRIER_CMD_PRIVATE_EXPEDITED) count(seam_calls.private_expedited);
        if (mode == membarrier_refused ||
            (mode == membarrier_barrier_fails && cmd == MEMBARRIER_CMD_PRIVATE_EXPEDITED)) {
            errno = mode == membarrier_refused ? ENOSYS : EPERM;
            return -1;
        }
    }
    using syscall_fn = long (*)(long, ...);
    // RTLD_NEXT skips this definition; a lookup that found it again would recurse without end. The
    // static keeps the result, so the lookup succeeds once for later calls too.
    static syscall_fn next = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
