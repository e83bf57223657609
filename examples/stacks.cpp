// Frames named with dladdr: the function when the address lies inside a
// dynamic symbol (the executable exports its own), else module+offset.
#include <cxxabi.h>
#include <dlfcn.h>
#include <inttypes.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"

bool frame_in_kestro(uintptr_t pc) {
    Dl_info self, at;
    return dladdr((void *)&__kestro_malloc, &self) && dladdr((void *)(pc - 1), &at) &&
           at.dli_fbase == self.dli_fbase;
}

// Drops a demangled name's parameter list: "f(int)" reads as "f".
static void drop_parameters(char *name) {
    size_t n = strlen(name);
    if (n == 0 || name[n - 1] != ')') return;
    int depth = 0;
    for (size_t i = n; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            if (i > 0) name[i] = 0;
            return;
        }
    }
}

const char *frame_text(uintptr_t pc, char *buf, size_t size) {
    // A return address: the call lies just before it.
    void *at = (void *)(pc - 1);
    Dl_info info;
    const ElfW(Sym) *sym = nullptr;
    if (!dladdr1(at, &info, (void **)&sym, RTLD_DL_SYMENT)) {
        snprintf(buf, size, "0x%" PRIxPTR, pc);
        return buf;
    }
    uintptr_t start = (uintptr_t)info.dli_saddr;
    if (info.dli_sname && sym && (uintptr_t)at >= start && (uintptr_t)at < start + sym->st_size) {
        int status = -1;
        char *plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        snprintf(buf, size, "%s", status == 0 && plain ? plain : info.dli_sname);
        free(plain);
        drop_parameters(buf);
        return buf;
    }
    const char *module = info.dli_fname ? strrchr(info.dli_fname, '/') : nullptr;
    module = module ? module + 1 : (info.dli_fname && *info.dli_fname ? info.dli_fname : "?");
    snprintf(buf, size, "%s+0x%" PRIxPTR, module, pc - (uintptr_t)info.dli_fbase);
    return buf;
}
