// A program linked with an allocator other than the C library's: each
// entry point in a function of its own, with known sizes, every block
// checked through malloc_usable_size (written to its end), and blocks made
// by the allocator's own interface, which no one counts, handed to free,
// realloc and malloc_usable_size. Prints "ok" when every check held.
// "deny-vm-readv": first a seccomp filter refuses process_vm_readv (EPERM),
// as a sandbox might; "no seccomp" where filters cannot be set.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

#if defined(FX_JEMALLOC)
extern "C" void *mallocx(size_t size, int flags);
#define FOREIGN(size) mallocx(size, 0)
#define FOREIGN_ALIGNED(alignment, size) mallocx(size, __builtin_ctz(alignment))
#elif defined(FX_TCMALLOC)
extern "C" void *tc_malloc(size_t size);
extern "C" void *tc_memalign(size_t alignment, size_t size);
#define FOREIGN(size) tc_malloc(size)
#define FOREIGN_ALIGNED(alignment, size) tc_memalign(alignment, size)
#else
extern "C" void *guard_alloc(size_t size);
extern "C" void *guard_memalign(size_t alignment, size_t size);
#define FOREIGN(size) guard_alloc(size)
#define FOREIGN_ALIGNED(alignment, size) guard_memalign(alignment, size)
#endif

#define NOINLINE extern "C" __attribute__((noinline))
#define CHECK(c)                                                                  \
    do {                                                                          \
        if (!(c)) {                                                               \
            fprintf(stderr, "allocator_fixture: %s failed at line %d\n", #c, __LINE__); \
            exit(1);                                                              \
        }                                                                         \
    } while (0)

namespace {

void *volatile kept[32];
int nkept;
void keep(void *p) { kept[nkept++] = p; }

// What malloc_usable_size says can be written, and the block is at least n.
void fill(void *p, size_t n, size_t alignment = 1) {
    CHECK(p);
    CHECK((uintptr_t)p % alignment == 0);
    size_t usable = malloc_usable_size(p);
    CHECK(usable >= n);
    memset(p, 0x5a, usable);
}

}  // namespace

NOINLINE void fx_malloc() {
    for (int i = 0; i < 3; i++) {
        void *p = malloc(100);
        fill(p, 100);
        if (i < 2) free(p);
        else keep(p);
    }
}

NOINLINE void fx_calloc() {
    unsigned char *a = (unsigned char *)calloc(10, 7), *b = (unsigned char *)calloc(10, 7);
    CHECK(a && b);
    for (int i = 0; i < 70; i++) CHECK(a[i] == 0 && b[i] == 0);
    fill(a, 70);
    free(a);
    keep(b);
}

NOINLINE void fx_realloc() {
    char *p = (char *)realloc(nullptr, 50);
    fill(p, 50);
    p = (char *)realloc(p, 5000);
    CHECK(p);
    for (int i = 0; i < 50; i++) CHECK(p[i] == 0x5a);
    fill(p, 5000);
    keep(p);
}

NOINLINE void fx_aligned() {
    void *m = memalign(64, 200), *pm = nullptr;
    fill(m, 200, 64);
    keep(m);
    CHECK(posix_memalign(&pm, 4096, 300) == 0);
    fill(pm, 300, 4096);
    keep(pm);
    void *a = aligned_alloc(256, 512);
    fill(a, 512, 256);
    free(a);
    void *v = valloc(10);
    fill(v, 10, 4096);
    keep(v);
}

NOINLINE void fx_new() {
    void *p[4];
    for (void *&q : p) {
        q = ::operator new(24);
        fill(q, 24);
    }
    ::operator delete(p[0]);
    ::operator delete(p[1], 24);
    ::operator delete(p[2], std::nothrow);
    keep(p[3]);
}

NOINLINE void fx_new_array() {
    int *a = new int[10], *b = new int[10];
    fill(a, 40, alignof(int));
    fill(b, 40, alignof(int));
    delete[] a;
    keep(b);
    char *c = new (std::nothrow) char[33];
    fill(c, 33);
    keep(c);
}

NOINLINE void fx_new_aligned() {
    void *a = ::operator new(100, std::align_val_t(256));
    void *b = ::operator new[](100, std::align_val_t(256), std::nothrow);
    fill(a, 100, 256);
    fill(b, 100, 256);
    ::operator delete(a, 100, std::align_val_t(256));
    keep(b);
}

// Blocks of the allocator's own interface: small, large (a page of its own
// or more), page-aligned; resized, measured and freed through the standard
// functions, as the program does plain.
NOINLINE void fx_foreign() {
    void *small = FOREIGN(100), *large = FOREIGN(1 << 20), *paged = FOREIGN_ALIGNED(4096, 4096);
    fill(small, 100);
    fill(large, 1 << 20);
    fill(paged, 4096, 4096);
    char *grown = (char *)realloc(small, 3000);
    CHECK(grown && grown[99] == 0x5a);
    fill(grown, 3000);
    free(grown);
    free(large);
    free(paged);
}

namespace {

bool deny_vm_readv() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
        return false;
    long word = 0, mine = 1;
    iovec local{&word, sizeof word}, remote{&mine, sizeof mine};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0 && errno == EPERM;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && !strcmp(argv[1], "deny-vm-readv") && !deny_vm_readv()) {
        puts("no seccomp");
        return 0;
    }
    fx_malloc();
    fx_calloc();
    fx_realloc();
    fx_aligned();
    fx_new();
    fx_new_array();
    fx_new_aligned();
    fx_foreign();
    puts("ok");
    return 0;
}
