// Addresses named: the function a dynamic symbol covers, else the function
// of the object's symbol table, else the object and the offset into it; and
// where libkestro.so is, so that frames of the capture itself can be left
// out.
#include <cxxabi.h>
#include <dlfcn.h>
#include <inttypes.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include "report_internal.h"

const void *report_kestro_base(void) {
    // &__kestro_malloc may be a host's own definition or a non-PIE
    // executable's PLT entry; the library's own symbol is found through it.
    void *fn = (void *)&__kestro_malloc;
    if (void *h = dlopen("libkestro.so", RTLD_LAZY | RTLD_NOLOAD)) {
        if (void *own = dlsym(h, "__kestro_malloc")) fn = own;
        dlclose(h);
    }
    Dl_info info;
    return dladdr(fn, &info) ? info.dli_fbase : nullptr;
}

bool report_in_object(uintptr_t pc, const void *base) {
    Dl_info info;
    return base && pc && dladdr((void *)(pc - 1), &info) && info.dli_fbase == base;
}

static const char *object_name(const char *path) {
    if (!path || !*path) return "?";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char *report_object_offset(uintptr_t addr, char *buf, size_t size) {
    Dl_info info;
    if (addr && dladdr((void *)addr, &info) && info.dli_fbase)
        snprintf(buf, size, "%s+0x%" PRIxPTR, object_name(info.dli_fname),
                 addr - (uintptr_t)info.dli_fbase);
    else
        snprintf(buf, size, "0x%" PRIxPTR, addr);
    return buf;
}

// "ns::f(int) const" reads as "ns::f".
static void drop_parameters(char *name) {
    size_t n = strlen(name);
    if (n > 6 && strcmp(name + n - 6, " const") == 0) n -= 6;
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

// The copies the compiler makes of a function (a part split off, one with
// constants put in) are that function: "f(int) [clone .constprop.0]" and a
// C function's "f.part.0" read as f. C names hold no '.' of their own.
static void drop_clones(char *name) {
    size_t n = strlen(name);
    while (n > 0 && name[n - 1] == ']') {
        char *clone = nullptr;
        for (char *at = strstr(name, " [clone "); at; at = strstr(at + 1, " [clone ")) clone = at;
        if (!clone) break;
        *clone = 0;
        n = (size_t)(clone - name);
    }
    static const char *const suffixes[] = {".constprop.", ".isra.", ".part.", ".cold",
                                           ".lto_priv.", ".localalias"};
    for (const char *s : suffixes)
        if (char *at = strstr(name, s); at && at > name) *at = 0;
}

// A symbol's name as a frame shows it: demangled, without parameters; made
// whole before it is cut to the buffer.
static const char *function_name(const char *symbol, char *buf, size_t size) {
    int status = -1;
    char *plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status != 0 || !plain) {
        free(plain);
        plain = strdup(symbol);
    }
    if (plain) {
        drop_clones(plain);
        drop_parameters(plain);
    }
    snprintf(buf, size, "%s", plain ? plain : symbol);
    free(plain);
    return buf;
}

extern "C" const char *kestro_report_frame_name(uintptr_t pc, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    if (!pc) return report_object_offset(pc, buf, size);
    void *at = (void *)(pc - 1);  // a return address: the call lies just before it
    Dl_info info;
    const ElfW(Sym) *sym = nullptr;
    // An exported function by its dynamic symbol, as the loader binds it.
    if (dladdr1(at, &info, (void **)&sym, RTLD_DL_SYMENT) && info.dli_sname && sym) {
        uintptr_t start = (uintptr_t)info.dli_saddr;
        if ((uintptr_t)at >= start && (uintptr_t)at < start + sym->st_size)
            return function_name(info.dli_sname, buf, size);
    }
    if (char *name = report_symtab_name((uintptr_t)at)) {
        function_name(name, buf, size);
        free(name);
        return buf;
    }
    return report_object_offset(pc, buf, size);
}
