// Write-intercept registry and the per-thread super handle, for the host's
// write-tracking framework.
//
// Reports take no lock: they read the list through acquire loads, and every
// link is published with a release store, so a report racing a registration
// never sees a half-linked slot. Registrations are serialised among
// themselves by a mutex (they are rare). A report first copies the callbacks
// of at most four slots, then calls them, so a callback that registers or
// unregisters, or a concurrent change, cannot make a report call one callback
// twice or walk without end; a change made during a report may or may not be
// seen by it.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "fork_handlers.h"
#include "internal.h"

// Declared by <assert.h> only without NDEBUG; these checks stay in every build.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

namespace {

constexpr int intercept_slot_count = 4;

struct intercept_slot {
    uint32_t in_use;
    intercept_slot *next;
    intercept_slot **pprev;
    kestro_write_intercept_fn callback;
};

intercept_slot intercept_slots[intercept_slot_count];
intercept_slot *intercept_head;
uint32_t vyl_init_count;
pthread_mutex_t intercept_lock = PTHREAD_MUTEX_INITIALIZER;

inline intercept_slot *link_load(intercept_slot *const &p) {
    return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}
inline void link_store(intercept_slot *&p, intercept_slot *v) {
    __atomic_store_n(&p, v, __ATOMIC_RELEASE);
}

// The reports name fixed lines, the same in every build of this file.
[[noreturn]] KESTRO_COLD void intercept_assert_fail(const char *cond, unsigned line,
                                                    const char *func) {
    __assert_fail(cond, __FILE__, line, func);
}

// Registration, with intercept_lock held.
int register_locked(kestro_write_intercept_fn callback) {
    for (intercept_slot *p = intercept_head; p; p = p->next)
        if (p->callback == callback) return 0;  // registered at most once
    intercept_slot *s = intercept_slots;
    while (s < intercept_slots + intercept_slot_count && s->in_use) ++s;
    if (s == intercept_slots + intercept_slot_count) return -1;
    kestro_store(s->callback, callback);
    s->in_use = 1;
    s->pprev = &intercept_head;
    link_store(s->next, intercept_head);  // a report may be standing on s
    if (intercept_head) intercept_head->pprev = &s->next;
    link_store(intercept_head, s);
    return 0;
}

}  // namespace

void intercept_fork(kestro_fork_phase phase) {
    if (phase == kestro_fork_prepare) pthread_mutex_lock(&intercept_lock);
    else pthread_mutex_unlock(&intercept_lock);
}

extern "C" {

__thread void *__CR__live_superh KESTRO_TLS;

uintptr_t __vyl_mem_interceptwrite(void *rth, uintptr_t first, uintptr_t second) {
    if (KESTRO_UNLIKELY(rth != __CR__live_superh))
        intercept_assert_fail("rth == __CR__live_superh", 92, __func__);
    kestro_write_intercept_fn calls[intercept_slot_count];
    int n = 0;
    // Four steps reach every slot of an unchanging list; a few more let a
    // report outrun a slot that was taken again while it walked.
    int steps = 4 * intercept_slot_count;
    for (intercept_slot *s = link_load(intercept_head); s && n < intercept_slot_count && steps--;
         s = link_load(s->next)) {
        kestro_write_intercept_fn cb = kestro_load(s->callback);
        bool seen = !cb;
        for (int i = 0; i < n && !seen; ++i) seen = calls[i] == cb;
        if (!seen) calls[n++] = cb;
    }
    uintptr_t result = (uintptr_t)rth;
    for (int i = 0; i < n; ++i) result = calls[i](rth, first, second);
    return result;
}

void *__vyl_mem_interceptread(void *rth) {
    if (KESTRO_UNLIKELY(rth != __CR__live_superh))
        intercept_assert_fail("rth == __CR__live_superh", 104, __func__);
    return rth;
}

void *__kestro_get_super_handle(void) {
    if (KESTRO_UNLIKELY(__CR__live_superh != nullptr))
        intercept_assert_fail("!__CR__live_superh", 113, __func__);
    if (kestro_load(vyl_init_count) == 0) return nullptr;  // no framework, no handles
    void *h = malloc(8);
    if (!h) abort();
    __CR__live_superh = h;
    memset(h, 0xf0, 8);  // the content means nothing; only the address is compared
    return h;
}

void __kestro_free_super_handle(void) {
    void *h = __CR__live_superh;
    if (!h) return;
    free(h);
    __CR__live_superh = nullptr;
}

uint32_t *__vyl_init(void) {
    __atomic_add_fetch(&vyl_init_count, 1, __ATOMIC_RELAXED);
    return &vyl_init_count;
}

int __kestro_mem_intercept_write_register(kestro_write_intercept_fn callback) {
    kestro_lock(&intercept_lock);
    int rc = register_locked(callback);
    kestro_unlock(&intercept_lock);
    return rc;
}

int __kestro_mem_intercept_write_unregister(kestro_write_intercept_fn callback) {
    kestro_lock(&intercept_lock);
    for (intercept_slot *s = intercept_head; s; s = s->next) {
        if (s->callback != callback) continue;
        if (s->next) s->next->pprev = s->pprev;
        // s->next stays as it is: a report standing on s walks on from there.
        link_store(*s->pprev, s->next);
        s->in_use = 0;
        break;
    }
    kestro_unlock(&intercept_lock);
    return 0;
}

}  // extern "C"
