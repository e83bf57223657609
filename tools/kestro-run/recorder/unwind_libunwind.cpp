// libunwind's cached stack walk, when KESTRO_UNWINDER=libunwind asks for it
// (several times faster than the C library's). It is opened at the start, not
// linked: loaded, it brings liblzma along, and a program that loads liblzma
// itself later (Python's lzma module) then leaves the loader less to allocate
// than it does plain, so its counts differ from a plain run's.
//
// libunwind checks that an address can be read before it reads there (every
// address it reads, in Debian's build) by writing a byte from it into a pipe.
// It opens that pipe at its start on the lowest free descriptors, 3 and 4 in
// a fresh process, and when a read from the pipe fails (the program closed
// it) it closes those numbers and opens another pair: inside a program that
// has its own files there, it reads from one and writes into the other. Its
// own imports of pipe, pipe2, write and syscall are pointed here instead, so
// no other code sees the change: it gets no pipe, and the byte it would write
// from an address is read through process_vm_readv, which answers EFAULT for
// an address that cannot be read and needs no descriptor.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "preload.h"

#ifdef KESTRO_PRELOAD_LIBUNWIND
#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace {

// What libunwind's pipe holds once opening it failed.
constexpr int no_fd = -1;

bool readable(const void *addr) {
    char byte;
    struct iovec local = {&byte, 1}, remote = {const_cast<void *>(addr), 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1) return true;
    if (errno == EFAULT) return false;
    // Refused here (seccomp, a kernel without it): the kernel copies a new
    // signal mask in before it checks `how`, so an invalid one changes
    // nothing and the answer tells EFAULT from a readable word.
    uintptr_t word = (uintptr_t)addr & ~(uintptr_t)7;
    return syscall(SYS_rt_sigprocmask, -1, word, 0, _NSIG / 8) != 0 && errno != EFAULT;
}

// libunwind's check writes one byte from addr to its pipe.
ssize_t check_write(const void *addr, size_t n) {
    if (n && readable(addr)) return 1;
    errno = EFAULT;
    return -1;
}

int no_pipe2(int *, int) {
    errno = EMFILE;
    return -1;
}
int no_pipe(int *) {
    errno = EMFILE;
    return -1;
}
ssize_t unwinder_write(int fd, const void *buf, size_t n) {
    return fd == no_fd ? check_write(buf, n) : write(fd, buf, n);
}
// syscall is variadic; its arguments are passed as these words on every
// target here, an int one with whatever the upper half of its register held.
long unwinder_syscall(long nr, long a, long b, long c, long d, long e, long f) {
    if (nr == SYS_write && (int)a == no_fd) return check_write((const void *)b, (size_t)c);
    return syscall(nr, a, b, c, d, e, f);
}

struct hook {
    const char *name;
    void *to;
    bool done;
};

#if defined(__x86_64__)
constexpr unsigned jump_slot = R_X86_64_JUMP_SLOT, glob_dat = R_X86_64_GLOB_DAT;
#elif defined(__i386__)
constexpr unsigned jump_slot = R_386_JMP_SLOT, glob_dat = R_386_GLOB_DAT;
#elif defined(__arm__)
constexpr unsigned jump_slot = R_ARM_JUMP_SLOT, glob_dat = R_ARM_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned jump_slot = R_AARCH64_JUMP_SLOT, glob_dat = R_AARCH64_GLOB_DAT;
#endif

#if UINTPTR_MAX > 0xffffffffu
inline unsigned rel_type(ElfW(Xword) info) { return ELF64_R_TYPE(info); }
inline unsigned rel_sym(ElfW(Xword) info) { return ELF64_R_SYM(info); }
#else
inline unsigned rel_type(ElfW(Word) info) { return ELF32_R_TYPE(info); }
inline unsigned rel_sym(ElfW(Word) info) { return ELF32_R_SYM(info); }
#endif

struct object {
    uintptr_t inside;  // an address in the object's code
    const dl_phdr_info *info;
    uintptr_t relro_start, relro_end;
};

struct imports {
    uintptr_t base;
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    uintptr_t rel[2] = {}, relsz[2] = {};  // DT_JMPREL, then DT_RELA or DT_REL
    bool rela[2] = {};
};

// The loader has already added the load address to these on most targets.
inline uintptr_t dyn_addr(uintptr_t base, uintptr_t v) { return v < base ? v + base : v; }

bool set_slot(const object &o, uintptr_t slot, void *to) {
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t start = slot & ~(uintptr_t)(page - 1);
    bool relro = slot >= o.relro_start && slot < o.relro_end;
    if (relro && mprotect((void *)start, (size_t)page, PROT_READ | PROT_WRITE)) return false;
    __atomic_store_n((void **)slot, to, __ATOMIC_RELEASE);
    if (relro) mprotect((void *)start, (size_t)page, PROT_READ);
    return true;
}

template <typename R>
void patch(const object &o, const imports &im, uintptr_t at, uintptr_t size, hook *hooks,
           size_t n) {
    for (const R *r = (const R *)at; (uintptr_t)(r + 1) <= at + size; r++) {
        unsigned type = rel_type(r->r_info);
        if (type != jump_slot && type != glob_dat) continue;
        const char *name = im.strtab + im.symtab[rel_sym(r->r_info)].st_name;
        for (size_t i = 0; i < n; i++)
            if (!strcmp(name, hooks[i].name) && set_slot(o, im.base + r->r_offset, hooks[i].to))
                hooks[i].done = true;
    }
}

void patch_object(const object &o, hook *hooks, size_t n) {
    imports im;
    im.base = o.info->dlpi_addr;
    const ElfW(Dyn) *dyn = nullptr;
    for (int i = 0; i < o.info->dlpi_phnum; i++) {
        const ElfW(Phdr) &p = o.info->dlpi_phdr[i];
        if (p.p_type == PT_DYNAMIC) dyn = (const ElfW(Dyn) *)(im.base + p.p_vaddr);
    }
    if (!dyn) return;
    long pltrel = 0;
    for (; dyn->d_tag != DT_NULL; dyn++) {
        uintptr_t v = dyn->d_un.d_ptr;
        switch (dyn->d_tag) {
        case DT_SYMTAB: im.symtab = (const ElfW(Sym) *)dyn_addr(im.base, v); break;
        case DT_STRTAB: im.strtab = (const char *)dyn_addr(im.base, v); break;
        case DT_JMPREL: im.rel[0] = dyn_addr(im.base, v); break;
        case DT_PLTRELSZ: im.relsz[0] = dyn->d_un.d_val; break;
        case DT_PLTREL: pltrel = (long)dyn->d_un.d_val; break;
        case DT_RELA: im.rel[1] = dyn_addr(im.base, v), im.rela[1] = true; break;
        case DT_RELASZ: im.relsz[1] = dyn->d_un.d_val; break;
        case DT_REL: im.rel[1] = dyn_addr(im.base, v); break;
        case DT_RELSZ: im.relsz[1] = dyn->d_un.d_val; break;
        }
    }
    im.rela[0] = pltrel == DT_RELA;
    if (!im.symtab || !im.strtab) return;
    for (int k = 0; k < 2; k++) {
        if (!im.rel[k]) continue;
        if (im.rela[k])
            patch<ElfW(Rela)>(o, im, im.rel[k], im.relsz[k], hooks, n);
        else
            patch<ElfW(Rel)>(o, im, im.rel[k], im.relsz[k], hooks, n);
    }
}

int find_unwinder(dl_phdr_info *info, size_t, void *data) {
    object &o = *(object *)data;
    bool found = false;
    uintptr_t relro_start = 0, relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &p = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + p.p_vaddr;
        if (p.p_type == PT_LOAD && o.inside >= start && o.inside < start + p.p_memsz) found = true;
        if (p.p_type == PT_GNU_RELRO) relro_start = start, relro_end = start + p.p_memsz;
    }
    if (!found) return 0;
    o.info = info, o.relro_start = relro_start, o.relro_end = relro_end;
    return 1;
}

struct patch_request {
    object o;
    hook *hooks;
    size_t n;
};

int patch_unwinder(dl_phdr_info *info, size_t size, void *data) {
    patch_request &r = *(patch_request *)data;
    if (!find_unwinder(info, size, &r.o)) return 0;
    patch_object(r.o, r.hooks, r.n);
    return 1;
}

bool guard(uintptr_t inside) {
    hook hooks[] = {{"pipe2", (void *)&no_pipe2, false},
                    {"pipe", (void *)&no_pipe, false},
                    {"write", (void *)&unwinder_write, false},
                    {"syscall", (void *)&unwinder_syscall, false}};
    patch_request r = {{inside, nullptr, 0, 0}, hooks, sizeof hooks / sizeof hooks[0]};
    dl_iterate_phdr(patch_unwinder, &r);
    // It must find no pipe, and its check must still work.
    return (hooks[0].done || hooks[1].done) && (hooks[2].done || hooks[3].done);
}

#define NAME_OF(x) NAME_OF_(x)
#define NAME_OF_(x) #x

}  // namespace

preload_backtrace_fn preload_unw_backtrace;

bool preload_libunwind_open(void) {
    // Its soname since 1.0; the unversioned name may be LLVM's unwinder.
    void *lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto walk = (preload_backtrace_fn)dlsym(lib, "unw_backtrace");
    auto policy = (int (*)(unw_addr_space_t, unw_caching_policy_t))dlsym(
        lib, NAME_OF(unw_set_caching_policy));
    auto space = (unw_addr_space_t *)dlsym(lib, NAME_OF(unw_local_addr_space));
    // Nothing of it has run yet, so nothing is open.
    if (!walk || !policy || !space || !guard((uintptr_t)walk)) {
        dlclose(lib);
        return false;
    }
    policy(*space, UNW_CACHE_PER_THREAD);
    void *frames[2];
    walk(frames, 2);
    preload_unw_backtrace = walk;
    return true;
}
#else
preload_backtrace_fn preload_unw_backtrace;
bool preload_libunwind_open(void) { return false; }
#endif
