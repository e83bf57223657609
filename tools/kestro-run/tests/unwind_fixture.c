/* A program for the tests of the preload mode's cache of unwind steps, run
 * under kestro-run: stacks through inlined, recursive, frame-pointer,
 * signal-handler and loaded code, each walked many times, so that walks
 * from the cache meet the unwinder's own; and a library unloaded and
 * another loaded in its place. */
#include <alloca.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

typedef void *(*alloc_fn)(size_t);
typedef void *(*through_fn)(alloc_fn, size_t, uintptr_t);

static void *keep[8192];
static int nkeep;
static void hold(void *p) {
    if (nkeep < 8192) keep[nkeep++] = p;
    else free(p);
}

static inline __attribute__((always_inline)) void *uf_inlined(size_t n) { return malloc(n); }
__attribute__((noinline)) void uf_inline_a(void) { hold(uf_inlined(11)); }
__attribute__((noinline)) void uf_inline_b(void) { hold(uf_inlined(12)); }

__attribute__((noinline)) void uf_recurse(int n) {
    hold(malloc(20 + n));
    if (n > 0) uf_recurse(n - 1);
    __asm__ volatile("" ::: "memory");  /* not a tail call */
}

/* What a wrong step finds as a return address; never a caller. Not a
 * leaf, so that its own step is one the cache keeps. */
void *volatile uf_nothing;
__attribute__((noinline)) void uf_decoy(void) {
    free(uf_nothing);
    __asm__ volatile("" ::: "memory");
}

/* Its frame address is the frame pointer's; a step from the stack pointer
 * would find its words, the decoy's address, below. */
__attribute__((noinline)) void uf_alloca(size_t n) {
    uintptr_t *buf = alloca(n * sizeof *buf);
    for (size_t i = 0; i < n; i++) buf[i] = (uintptr_t)&uf_decoy + 1;
    __asm__ volatile("" ::"r"(buf) : "memory");
    hold(malloc(n));
}

static void uf_on_signal(int sig) {
    (void)sig;
    hold(malloc(33));
}
__attribute__((noinline)) void uf_raise(void) {
    raise(SIGUSR1);
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void *uf_from_lib(size_t n) { return malloc(n); }
__attribute__((noinline)) void uf_loaded(through_fn through) { hold(through(uf_from_lib, 44, 0)); }

__attribute__((noinline)) void uf_via(through_fn through) {
    hold(through(malloc, 24, (uintptr_t)&uf_decoy + 1));
}

typedef void *(*outer_fn)(through_fn, alloc_fn, size_t, uintptr_t);

/* In the program, where the library's outer frame calls fx_through. */
__attribute__((noinline)) void *uf_direct(alloc_fn f, size_t n, uintptr_t fill) {
    (void)fill;
    void *p = f(n);
    __asm__ volatile("" ::: "memory");  /* not a tail call */
    return p;
}
__attribute__((noinline)) void uf_outer(outer_fn outer, through_fn g) {
    hold(outer(g, malloc, 28, (uintptr_t)&uf_decoy + 1));
}

static through_fn open_through(const char *path, void **lib, uintptr_t *base) {
    *lib = dlopen(path, RTLD_NOW);
    through_fn t = *lib ? (through_fn)dlsym(*lib, "fx_through") : NULL;
    Dl_info di;
    if (!t || !dladdr((void *)t, &di)) {
        fprintf(stderr, "cannot load %s\n", path);
        exit(2);
    }
    *base = (uintptr_t)di.dli_fbase;
    return t;
}

static int mix(const char *lib_path) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = uf_on_signal;
    sigaction(SIGUSR1, &sa, NULL);
    void *lib;
    uintptr_t base;
    through_fn through = open_through(lib_path, &lib, &base);
    for (int i = 0; i < 50; i++) {
        uf_inline_a();
        uf_inline_b();
        uf_recurse(6);
        uf_alloca(64 + (i & 3) * 16);
        uf_raise();
        uf_loaded(through);
    }
    return 0;  /* the library stays loaded, so the report can name it */
}

/* Library a, unloaded; b, loaded where a was; a again, kept from its old
 * place by a page mapped there. */
static int reload(const char *a, const char *b) {
    void *lib;
    uintptr_t base_a, base;
    through_fn through = open_through(a, &lib, &base_a);
    for (int i = 0; i < 20; i++) uf_via(through);
    dlclose(lib);
    through = open_through(b, &lib, &base);
    printf("other library %s\n", base == base_a ? "at the old base" : "elsewhere");
    for (int i = 0; i < 20; i++) uf_via(through);
    dlclose(lib);
    void *page = mmap((void *)base_a, 4096, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    through = open_through(a, &lib, &base);
    printf("same library %s\n", page != MAP_FAILED && base != base_a ? "elsewhere" : "at the old base");
    for (int i = 0; i < 20; i++) uf_via(through);
    return 0;
}

/* Library a's outer frame walked (over the program's uf_direct), a
 * unloaded, and b loaded where a was: a stack through b's inner frame,
 * never walked before, and b's outer frame, whose return address a's step
 * is kept for. */
static int stale_outer(const char *a, const char *b) {
    void *lib;
    uintptr_t base_a, base;
    open_through(a, &lib, &base_a);
    outer_fn outer = (outer_fn)dlsym(lib, "fx_outer");
    for (int i = 0; i < 20; i++) uf_outer(outer, uf_direct);
    dlclose(lib);
    through_fn through = open_through(b, &lib, &base);
    outer = (outer_fn)dlsym(lib, "fx_outer");
    printf("other library %s\n", base == base_a ? "at the old base" : "elsewhere");
    for (int i = 0; i < 20; i++) uf_outer(outer, through);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 2 && !strcmp(argv[1], "mix")) return mix(argv[2]);
    if (argc > 3 && !strcmp(argv[1], "reload")) return reload(argv[2], argv[3]);
    if (argc > 3 && !strcmp(argv[1], "stale-outer")) return stale_outer(argv[2], argv[3]);
    fprintf(stderr, "usage: unwind_fixture mix LIB | reload LIB_A LIB_B | stale-outer LIB_A LIB_B\n");
    return 2;
}
