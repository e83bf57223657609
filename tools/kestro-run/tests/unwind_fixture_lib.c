/* Loaded by unwind_fixture: a frame that calls back into the program.
 * Built twice with frames of two sizes and otherwise the same code, so that
 * one loaded where the other was unloaded has its return addresses at the
 * same places with other steps to its callers. Its frame is filled with
 * the caller's word, so that a step for the other build finds a return
 * address there. */
#include <stddef.h>
#include <stdint.h>

#ifndef FX_PAD
#define FX_PAD 33
#endif

__attribute__((noipa)) void fx_fill(volatile uintptr_t *p, int n, uintptr_t v) {
    for (int i = 0; i < n; i++) p[i] = v;
}

__attribute__((noipa)) void *fx_through(void *(*f)(size_t), size_t n, uintptr_t fill) {
    volatile uintptr_t pad[FX_PAD];
    fx_fill(pad, FX_PAD, fill);
    void *p = f(n);
    __asm__ volatile("" ::"m"(pad));
    return p;
}

/* A second frame of the library over the first: it calls what it is given
 * (fx_through, or a function of the program) from one place. */
typedef void *(*fx_through_fn)(void *(*)(size_t), size_t, uintptr_t);
__attribute__((noipa)) void *fx_outer(fx_through_fn g, void *(*f)(size_t), size_t n, uintptr_t fill) {
    volatile uintptr_t pad[FX_PAD];
    fx_fill(pad, FX_PAD, fill);
    void *p = g(f, n, fill);
    __asm__ volatile("" ::"m"(pad));
    return p;
}
