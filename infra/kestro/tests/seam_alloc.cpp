/*
 * Replaces the executable's allocation functions with wrappers that log calls and inject failures.
 * Each wrapper first asks seam_should_fail, which records the call and decides its fate; the
 * wrapper then either reports failure or forwards to a __libc_ function and passes the block
 * through delivered, which completes the record. The state is per thread, so other threads'
 * allocations neither appear in the log nor use up an armed failure. seam_begin has to come before
 * any arming, because it wipes the whole state.
 */
#include "seam_alloc.h"

#include <errno.h>
#include <stdint.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
// In fail_nth and fail_any_nth, 0 means not armed; other values are absolute positions compared
// with seen and seen_any.
struct seam_state {
    bool on;
    int n;
    seam_call calls[seam_max_calls];
    int fail_nth[SEAM_KINDS];
    int seen[SEAM_KINDS];
    bool fail_all[SEAM_KINDS];
    int fail_any_nth;
    int seen_any;
};
// Static TLS, no constructor: safe inside malloc.
__thread seam_state st __attribute__((tls_model("initial-exec")));

// The call being recorded on this thread, or null (not recording, or full).
__thread seam_call *current __attribute__((tls_model("initial-exec")));

bool seam_should_fail(seam_kind k, size_t a, size_t b, const void *ptr = nullptr) {
    // Cleared even when recording is off, so that delivered cannot write into the record of an
    // earlier call that never reached it.
    current = nullptr;
    if (!st.on) return false;
    bool fail = st.fail_all[k];
    ++st.seen[k];
    ++st.seen_any;
    if (st.fail_nth[k] && st.seen[k] == st.fail_nth[k]) fail = true;
    if (st.fail_any_nth && st.seen_any == st.fail_any_nth) fail = true;
    // Past the limit a call is no longer logged, but it is still counted and can still be failed.
    if (st.n < seam_max_calls) {
        current = &st.calls[st.n++];
        *current = seam_call{k, a, b, fail, ptr, nullptr};
    }
    return fail;
}

void *delivered(void *p) {
    if (current) current->result = p;
    current = nullptr;
    return p;
}

// An injected failure reports ENOMEM, as the C library's own does.
void *refused() {
    errno = ENOMEM;
    return nullptr;
}
}  // namespace

void seam_begin() {
    st = seam_state{};
    st.on = true;
}
void seam_end() { st.on = false; }
// Turns a relative position into an absolute one: with 2 calls already seen, nth = 1 stores 3, and
// the next call fails.
void seam_fail_nth(seam_kind k, int nth) { st.fail_nth[k] = st.seen[k] + nth; }
void seam_fail_nth_any(int nth) { st.fail_any_nth = st.seen_any + nth; }
void seam_fail_all(seam_kind k) { st.fail_all[k] = true; }
int seam_count() { return st.n; }
int seam_count(seam_kind k) {
    int c = 0;
    for (int i = 0; i < st.n; ++i) c += st.calls[i].kind == k;
    return c;
}
const seam_call &seam_at(int i) { return st.calls[i]; }

extern "C" {
void *malloc(size_t size) {
    if (seam_should_fail(SEAM_MALLOC, size, 0)) return refused();
    return delivered(__libc_malloc(size));
}
void *calloc(size_t nmemb, size_t size) {
    if (seam_should_fail(SEAM_CALLOC, nmemb, size)) return refused();
    return delivered(__libc_calloc(nmemb, size));
}
void *realloc(void *p, size_t size) {
    if (seam_should_fail(SEAM_REALLOC, size, 0, p)) return refused();
    return delivered(__libc_realloc(p, size));
}
void *memalign(size_t align, size_t size) {
    if (seam_should_fail(SEAM_MEMALIGN, align, size)) return refused();
    return delivered(__libc_memalign(align, size));
}
int posix_memalign(void **out, size_t align, size_t size) {
    if (seam_should_fail(SEAM_POSIX_MEMALIGN, align, size)) return ENOMEM;
    // Checked after recording, so a rejected alignment still counts as a call. For example, 24 is
    // refused because 24 & 23 is 16, not 0.
    if (align == 0 || (align & (align - 1)) || align % sizeof(void *)) return EINVAL;
    void *p = delivered(__libc_memalign(align, size));
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
