/*
 * Stands in for stat and madvise so that a test can script what the KSM code sees and inspect the
 * advice it gives. The file state, the probe count and the injected errno are shared by all
 * threads, while the advice log belongs to the thread that called seam_advice_begin. Beginning
 * again empties that log but keeps the injected errno, which lasts until it is set to 0.
 */
#include "seam_ksm.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr int max_advice = 64;
ksm_file file_state = KSM_ABSENT;
int probes;
int advice_errno;
__thread bool recording __attribute__((tls_model("initial-exec")));
__thread int n_advice __attribute__((tls_model("initial-exec")));
__thread advice_call calls[max_advice] __attribute__((tls_model("initial-exec")));
}  // namespace

void seam_ksm_file(ksm_file f) { file_state = f; }
int seam_ksm_probes() { return __atomic_load_n(&probes, __ATOMIC_RELAXED); }
void seam_advice_begin() {
    n_advice = 0;
    recording = true;
}
void seam_advice_end() { recording = false; }
void seam_advice_fail(int err) { advice_errno = err; }
int seam_advice_count() { return n_advice; }
const advice_call &seam_advice_at(int i) { return calls[i]; }

extern "C" {
// The headers may rename stat (a 64-bit time_t on 32-bit targets); this
// definition takes whichever name the library links against.
int stat(const char *path, struct stat *st) {
    if (strcmp(path, "/lib/systemd/system/ksm.service") != 0)
        return fstatat(AT_FDCWD, path, st, 0);
    __atomic_add_fetch(&probes, 1, __ATOMIC_RELAXED);
    if (file_state == KSM_ABSENT) {
        errno = ENOENT;
        return -1;
    }
    memset(st, 0, sizeof *st);
    st->st_mode = (file_state == KSM_REGULAR ? S_IFREG : S_IFDIR) | 0644;
    return 0;
}

int madvise(void *addr, size_t len, int advice) {
    // Goes straight to the kernel, since calling madvise by name would re-enter this function.
    if (!recording) return (int)syscall(SYS_madvise, addr, len, advice);
    // Advice beyond the 64th is dropped from the log but answered the same way.
    if (n_advice < max_advice) calls[n_advice++] = advice_call{(uintptr_t)addr, len, advice};
    if (advice_errno) {
        errno = advice_errno;
        return -1;
    }
    return 0;
}
}
