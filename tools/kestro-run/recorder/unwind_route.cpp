// Where the unwinder finds an object's unwind tables. The C library's
// lookups, which the unwinder calls first, walk the loaded objects under the
// loader's lock for every frame, so threads that unwind at once (every
// allocation at a depth above 1) queue on one lock (measured on 32-bit x86:
// 8 threads through one wrapper spent 25 s in the kernel for 800,000
// allocations), and a fork while one of them holds it leaves the child's
// loader locked. The definitions here, first in lookup order, find the
// tables without a lock:
// - 32-bit x86: the C library keeps, for old programs, a copy of the
//   unwinder's _Unwind_Find_FDE; the unwinder's own copy needs no lock, so
//   the calls go there;
// - 32-bit ARM: __gnu_Unwind_Find_exidx answered from _dl_find_object.
// On x86_64 the walk is the compiler's unwinder linked into this library:
// the C library's backtrace opens libgcc_s at the start, and that load (its
// allocations, and the loader's tables it grows) is then missing from a
// program that loads libgcc_s itself later, whose counts would differ from
// a plain run's.
#include <dlfcn.h>
#include <execinfo.h>
#include <stdint.h>
#include <sys/auxv.h>
#ifdef KESTRO_PRELOAD_OWN_UNWINDER
#include <unwind.h>
#endif

#include "preload.h"

#ifdef KESTRO_PRELOAD_OWN_UNWINDER
namespace {
struct walk_state {
    void **frames;
    int n, max;
    uintptr_t last_cfa;
};

// As the C library's backtrace: the walker's own frame is left out, and a
// frame that repeats the last one ends the walk.
_Unwind_Reason_Code walk_step(_Unwind_Context *ctx, void *arg) {
    walk_state &w = *(walk_state *)arg;
    void *ip = (void *)_Unwind_GetIP(ctx);
    uintptr_t cfa = _Unwind_GetCFA(ctx);
    if (w.n >= 0) {
        if (w.n > 0 && w.frames[w.n - 1] == ip && cfa == w.last_cfa) return _URC_END_OF_STACK;
        w.frames[w.n] = ip;
    }
    w.last_cfa = cfa;
    return ++w.n >= w.max ? _URC_END_OF_STACK : _URC_NO_REASON;
}
struct from_state {
    uintptr_t ret, *frames;
    unsigned depth, k, skipped;
    uintptr_t last_ip, last_cfa;
};

_Unwind_Reason_Code from_step(_Unwind_Context *ctx, void *arg) {
    from_state &w = *(from_state *)arg;
    uintptr_t ip = _Unwind_GetIP(ctx), cfa = _Unwind_GetCFA(ctx);
    if (!ip || (ip == w.last_ip && cfa == w.last_cfa)) return _URC_END_OF_STACK;
    w.last_ip = ip, w.last_cfa = cfa;
    // Ours come first: this function's caller, the site lookup, the entry
    // point and what it went through.
    if (!w.k && ip != w.ret) return ++w.skipped > 6 ? _URC_END_OF_STACK : _URC_NO_REASON;
    w.frames[w.k++] = ip;
    return w.k == w.depth ? _URC_END_OF_STACK : _URC_NO_REASON;
}
}  // namespace

unsigned preload_frames_from(uintptr_t ret, uintptr_t *frames, unsigned depth) {
    from_state w = {ret, frames, depth, 0, 0, 0, 0};
    if (depth) _Unwind_Backtrace(from_step, &w);
    return w.k;
}

__attribute__((noinline)) int preload_backtrace(void **frames, int max) {
    if (max <= 0) return 0;
    walk_state w = {frames, -1, max, 0};
    _Unwind_Backtrace(walk_step, &w);
    int n = w.n < 0 ? 0 : w.n;
    // The outermost frame can carry a null return address.
    if (n > 0 && !frames[n - 1]) n--;
    __asm__ volatile("" ::: "memory");  // not a tail call: our frame is the one skipped
    return n;
}
#else
__attribute__((noinline)) int preload_backtrace(void **frames, int max) {
    int n = backtrace(frames, max);
    __asm__ volatile("" ::: "memory");
    return n;
}
#endif

#if defined(__i386__)
namespace {
using find_fde_fn = const void *(*)(void *pc, void *bases);
find_fde_fn find_fde;
}  // namespace

extern "C" __attribute__((visibility("default"))) const void *_Unwind_Find_FDE(void *pc,
                                                                                void *bases) {
    find_fde_fn f = __atomic_load_n(&find_fde, __ATOMIC_ACQUIRE);
    if (__builtin_expect(!f, 0)) {
        // Before the start (another library's constructor unwinding): the
        // definition that would have been found without us.
        f = (find_fde_fn)dlsym(RTLD_NEXT, "_Unwind_Find_FDE");
        if (!f) return nullptr;
    }
    return f(pc, bases);
}

void preload_unwind_route(void) {
    void *unwinder = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_GLOBAL);
    void *own = unwinder ? dlsym(unwinder, "_Unwind_Find_FDE") : nullptr;
    if (!own || own == (void *)&_Unwind_Find_FDE) own = dlsym(RTLD_NEXT, "_Unwind_Find_FDE");
    __atomic_store_n(&find_fde, (find_fde_fn)own, __ATOMIC_RELEASE);
}
#elif defined(__arm__)
namespace {
// While set (the walk that finds why a stack is short): where each lookup
// was for.
__thread uintptr_t *exidx_probe KESTRO_PRELOAD_TLS;
}  // namespace
extern "C" __attribute__((visibility("default"))) uintptr_t __gnu_Unwind_Find_exidx(uintptr_t pc,
                                                                                     int *count) {
    if (__builtin_expect(exidx_probe != nullptr, 0)) *exidx_probe = pc;
    dl_find_object found;
    if (_dl_find_object((void *)pc, &found) != 0) return 0;
    *count = found.dlfo_eh_count;
    return (uintptr_t)found.dlfo_eh_frame;
}
#endif
#if !defined(__i386__)
void preload_unwind_route(void) {}
#endif

// Why a walk stopped short. The unwinder stops where it finds no unwind
// information for a frame; the true ends of a stack (the program's and a
// thread's start code) carry information that says they are the end.
#if defined(__arm__)
namespace {
constexpr uint32_t exidx_cantunwind = 1;

// Whether the call that returns to ret went through a register, as a
// thread's start calls the thread's function (and clone's child code the
// function it was given); the C library's code without tables calls
// malloc directly, through its PLT.
bool called_through_register(uintptr_t ret) {
    if (ret & 1)  // Thumb: blx Rm
        return (*(const uint16_t *)(ret - 3) & 0xff87) == 0x4780;
    const uint32_t *w = (const uint32_t *)(ret - 8);  // ARM: blx Rm, or mov lr, pc before it
    return (w[1] & 0x0ffffff0) == 0x012fff30 || (w[0] & 0x0fffffff) == 0x01a0e00f;
}
}  // namespace

uintptr_t preload_cut_address(const uintptr_t *frames, unsigned k, unsigned depth) {
    // libunwind guesses on past such code by the frame pointers, and may
    // still fill the depth.
    if (k >= depth && !preload_unw_backtrace) return 0;
    // The frame the unwinder could not step into is not among the frames
    // it gives: walk again and keep the last address it looked up.
    uintptr_t pc = 0;
    exidx_probe = &pc;
    void *buf[KESTRO_PRELOAD_DEPTH_MAX + 8];
    preload_backtrace(buf, (int)(sizeof buf / sizeof buf[0]));
    exidx_probe = nullptr;
    if (!pc) return 0;
    uintptr_t ret = pc + 2;  // it looks up the return address less 2
    dl_find_object o;
    if (_dl_find_object((void *)pc, &o) != 0) return ret;
    const uint32_t *table = (const uint32_t *)o.dlfo_eh_frame;
    const uint32_t *e = table ? exidx_entry(table, o.dlfo_eh_count, pc) : nullptr;
    if (!e) return ret;
    if (e[1] != exidx_cantunwind) return 0;  // unwound, and its unwinding said the stack ends
    // Marked as the end: the C library's start and thread start code, and
    // the program's entry point, are; code the linker found no tables for
    // is marked the same way (in the C library too: its string functions,
    // strdup's call of malloc among them).
    dl_find_object libc;
    if (_dl_find_object((void *)&__libc_malloc, &libc) != 0) return 0;
    if (libc.dlfo_link_map == o.dlfo_link_map) return called_through_register(ret) ? 0 : ret;
    // The linker merges the entry point's mark with that of the code
    // without tables after it: the walk ended at the entry point only if
    // it came there from the C library's start.
    uintptr_t entry = (uintptr_t)getauxval(AT_ENTRY) & ~(uintptr_t)1;
    if (entry && exidx_entry(table, o.dlfo_eh_count, entry) == e) {
        dl_find_object callee;
        if (k && _dl_find_object((void *)frames[k - 1], &callee) == 0 &&
            callee.dlfo_link_map == libc.dlfo_link_map)
            return 0;
    }
    return ret;
}
#else
extern "C" const void *_Unwind_Find_FDE(void *pc, void *bases);

namespace {
bool has_fde(uintptr_t ret) {
    void *bases[3];  // the unwinder's text, data and function bases
    // A return address: the call is the byte before it.
    return _Unwind_Find_FDE((void *)(ret - 1), bases) != nullptr;
}
}  // namespace

uintptr_t preload_cut_address(const uintptr_t *frames, unsigned k, unsigned depth) {
    // The C library's walk on 32-bit x86, and libunwind's, go on past such
    // a frame by the frame pointers, which code without tables seldom
    // keeps: the frames after it are guesses, and may fill the depth. The
    // compiler's unwinder stops there.
#if !defined(__i386__)
    if (!preload_unw_backtrace) return k < depth && !has_fde(frames[k - 1]) ? frames[k - 1] : 0;
#endif
    (void)depth;
    for (unsigned i = 0; i < k; i++)
        if (!has_fde(frames[i])) return frames[i];
    return 0;
}
#endif
