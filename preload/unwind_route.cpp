// 32-bit x86 only. The C library there keeps, for old programs, a copy of
// the compiler unwinder's _Unwind_Find_FDE, and since the C library comes
// first in lookup order the unwinder's own calls land in it. That copy walks
// the loaded objects under the loader's lock for every frame, so threads
// that unwind at once (every allocation at a depth above 1) queue on one
// lock (measured: 8 threads through one wrapper spent 25 s in the kernel for
// 800,000 allocations). The unwinder's own copy finds an object's tables
// without a lock: this definition, first in lookup order, sends the calls
// there.
#include <dlfcn.h>

#include "preload.h"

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
#else
void preload_unwind_route(void) {}
#endif
