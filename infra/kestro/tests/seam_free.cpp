/*
 * Interposes free to log the first 256 pointers a thread passes while armed, and releases them all
 * through __libc_free.
 */
#include "seam_free.h"

extern "C" void __libc_free(void *);

namespace {
constexpr int max_frees = 256;
struct free_state {
    bool on;
    int n;
    void *ptrs[max_frees];
};
__thread free_state fs __attribute__((tls_model("initial-exec")));
}  // namespace

void seam_free_begin() {
    fs.n = 0;
    fs.on = true;
}
void seam_free_end() { fs.on = false; }
int seam_free_count() { return fs.n; }
void *seam_free_at(int i) { return fs.ptrs[i]; }
bool seam_freed(const void *p) {
    for (int i = 0; i < fs.n; ++i)
        if (fs.ptrs[i] == p) return true;
    return false;
}

extern "C" void free(void *p) {
    // Null is logged like any other pointer. The log outlives seam_free_end, until the next begin.
    if (fs.on && fs.n < max_frees) fs.ptrs[fs.n++] = p;
    __libc_free(p);
}
