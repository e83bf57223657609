// Naming frames after the program has gone, from the mappings it recorded:
// function, file and line from the objects' debug information (libdw, its
// inlined functions included) where this build has libdw, else the symbol
// table, else object+offset. Each distinct address is named once.
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run.h"

#ifdef KESTRO_RUN_LIBDW
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#endif

namespace {

// One line of the recorded maps text. The range is half open, [start, end), and offset is where in
// the file start lies.
struct mapping {
    uintptr_t start, end, offset;
    std::string path;
};

std::vector<mapping> read_maps(const std::string &maps) {
    std::vector<mapping> v;
    size_t at = 0;
    while (at < maps.size()) {
        size_t nl = maps.find('\n', at);
        // A last line with no newline still counts, and at then passes the end and stops the loop.
        if (nl == std::string::npos) nl = maps.size();
        std::string line = maps.substr(at, nl - at);
        at = nl + 1;
        unsigned long long s, e, off;
        int path_at = 0;
        char perms[8];
        // Only s, e, perms and off count towards the result: the starred fields and %n don't. %n
        // gives where the path begins, so a path with spaces is kept whole, and an anonymous
        // mapping gets an empty one.
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &s, &e, perms, &off, &path_at) < 4)
            continue;
        mapping m = {(uintptr_t)s, (uintptr_t)e, (uintptr_t)off,
                     path_at > 0 ? line.substr((size_t)path_at) : std::string()};
        v.push_back(m);
    }
    return v;
}

// The object's load base: its lowest mapping, less that mapping's offset.
uintptr_t object_base(const std::vector<mapping> &maps, const std::string &path) {
    // The caller passes a path taken from these same maps, so at least one mapping matches. A file
    // mapped at 0x10000 from offset 0 and at 0x11000 from offset 0x1000 gives 0x10000 both times.
    uintptr_t base = UINTPTR_MAX;
    for (const mapping &m : maps)
        if (m.path == path && m.start - m.offset < base) base = m.start - m.offset;
    return base;
}

std::string demangle(const char *name) {
    int status = 0;
    // A name that isn't mangled, such as a C function's, gives null here and is returned as it
    // stands. The result comes from malloc, hence the free.
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = plain && status == 0 ? plain : name;
    free(plain);
    return s;
}

// The symbol table of an ELF object of either class: the function that
// holds a virtual address.
struct elf_symbols {
    // Empty until open_file has been called, which is how symbolize knows whether to call it.
    std::string path;
    // The whole file, mapped read-only. There is no destructor: symbolize unmaps it once all
    // frames are named.
    const unsigned char *data = nullptr;
    size_t size = 0;

    bool open_file(const std::string &p) {
        // Stored before anything can fail, so that an object that can't be opened is tried once
        // and not again for each address.
        path = p;
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        // Only the smaller, 32-bit header is sure to fit after this; lookup checks the size again
        // for the 64-bit one.
        if (fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size < (off_t)sizeof(Elf32_Ehdr)) {
            close(fd);
            return false;
        }
        void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        if (m == MAP_FAILED) return false;
        data = (const unsigned char *)m, size = (size_t)st.st_size;
        return !memcmp(data, ELFMAG, SELFMAG);
    }

    // Turns the file offset into a virtual address through the PT_LOAD segments, then scans the
    // function symbols for one that covers it. The file's tables are bounds-checked before they
    // are read, since their offsets and sizes come from the file itself.
    template <class Ehdr, class Phdr, class Shdr, class Sym>
    bool lookup_class(uintptr_t fileoff, std::string *name, uintptr_t *off) const {
        const Ehdr *eh = (const Ehdr *)data;
        // Written as a subtraction so that a huge at or len can't wrap around and pass: size - at
        // is computed only once at <= size holds.
        auto in = [&](uint64_t at, uint64_t len) { return at <= size && len <= size - at; };
        if (!in(eh->e_phoff, (uint64_t)eh->e_phnum * sizeof(Phdr)) ||
            !in(eh->e_shoff, (uint64_t)eh->e_shnum * sizeof(Shdr)))
            return false;
        const Phdr *ph = (const Phdr *)(data + eh->e_phoff);
        uint64_t vaddr = 0;
        bool found = false;
        // A segment with p_offset 0x1000 and p_vaddr 0x2000 takes file offset 0x1234 to 0x2234.
        // p_filesz is the limit, as memory beyond it has no bytes in the file.
        for (unsigned i = 0; i < eh->e_phnum && !found; i++)
            if (ph[i].p_type == PT_LOAD && fileoff >= ph[i].p_offset &&
                fileoff < ph[i].p_offset + ph[i].p_filesz)
                vaddr = fileoff - ph[i].p_offset + ph[i].p_vaddr, found = true;
        if (!found) return false;
        const Shdr *sh = (const Shdr *)(data + eh->e_shoff);
        // .symtab also has the local functions, but stripping removes it; .dynsym remains for the
        // exported ones.
        for (int pass = 0; pass < 2; pass++) {  // .symtab first, then .dynsym
            for (unsigned i = 0; i < eh->e_shnum; i++) {
                if (sh[i].sh_type != (pass ? SHT_DYNSYM : SHT_SYMTAB)) continue;
                if (sh[i].sh_link >= eh->e_shnum || !in(sh[i].sh_offset, sh[i].sh_size)) continue;
                // sh_link is the index of the string table that holds this symbol table's names.
                const Shdr &str = sh[sh[i].sh_link];
                if (!in(str.sh_offset, str.sh_size)) continue;
                const Sym *syms = (const Sym *)(data + sh[i].sh_offset);
                size_t n = sh[i].sh_size / sizeof(Sym);
                for (size_t k = 0; k < n; k++) {
                    const Sym &s = syms[k];
                    if ((s.st_info & 0xf) != STT_FUNC || !s.st_value || s.st_name >= str.sh_size)
                        continue;
                    uint64_t lo = s.st_value & ~(uint64_t)1;  // Thumb functions: bit 0
                    // A symbol of size 0 covers only its first byte, so it can't claim the code
                    // that follows it.
                    if (vaddr < lo || vaddr >= lo + (s.st_size ? s.st_size : 1)) continue;
                    const char *nm = (const char *)data + str.sh_offset + s.st_name;
                    // The name must end inside its string table, or demangle would read past it.
                    if (!memchr(nm, 0, str.sh_size - s.st_name)) continue;
                    *name = demangle(nm);
                    *off = (uintptr_t)(vaddr - lo);
                    return true;
                }
            }
        }
        return false;
    }

    // False when the file couldn't be mapped or its class is neither 32 nor 64 bit; the caller
    // then keeps object and offset.
    bool lookup(uintptr_t fileoff, std::string *name, uintptr_t *off) const {
        if (!data) return false;
        if (data[EI_CLASS] == ELFCLASS64 && size >= sizeof(Elf64_Ehdr))
            return lookup_class<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(fileoff, name, off);
        if (data[EI_CLASS] == ELFCLASS32)
            return lookup_class<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(fileoff, name, off);
        return false;
    }
};

#ifdef KESTRO_RUN_LIBDW
// Function, file and line at pc from the debug information, with the
// functions inlined there first. False when the object has none.
bool dwarf_frames(Dwfl_Module *mod, uintptr_t pc, frame_info base,
                  std::vector<frame_info> *out) {
    Dwarf_Addr bias = 0;
    // bias is the difference between addresses in the process and those in the debug information,
    // so it is taken off pc before the scopes are looked up.
    Dwarf_Die *cu = dwfl_module_addrdie(mod, pc, &bias);
    if (!cu) return false;
    const char *file = nullptr;
    int line = 0;
    if (Dwfl_Line *l = dwfl_module_getsrc(mod, pc)) file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    Dwarf_Die *scopes = nullptr;
    int n = dwarf_getscopes(cu, pc - bias, &scopes);
    Dwarf_Files *files = nullptr;
    size_t nfiles = 0;
    dwarf_getsrcfiles(cu, &files, &nfiles);
    bool done = false;
    for (int i = 0; i < n && !done; i++) {
        int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
        frame_info f = base;
        f.file = file ? file : "";
        f.line = line > 0 ? (unsigned)line : 0;
        f.inlined = tag == DW_TAG_inlined_subroutine;
        Dwarf_Attribute attr;
        const char *nm = nullptr;
        // The linkage name is preferred because it demangles to the qualified name with its
        // parameters; the plain name is the fallback.
        if (dwarf_attr_integrate(&scopes[i], DW_AT_linkage_name, &attr)) nm = dwarf_formstring(&attr);
        if (!nm) nm = dwarf_diename(&scopes[i]);
        if (!nm && dwarf_attr_integrate(&scopes[i], DW_AT_name, &attr)) nm = dwarf_formstring(&attr);
        if (f.inlined) {
            // base's offset counts from the enclosing symbol, so it would be wrong beside an
            // inlined function's name.
            if (nm) f.function = demangle(nm), f.named = true, f.offset = 0;
            Dwarf_Word cf = 0, cl = 0;
            if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &cf) == 0 && files)
                file = dwarf_filesrc(files, cf, nullptr, nullptr);
            if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &cl) == 0)
                line = (int)cl;
        } else {
            done = true;  // the symbol table's name and offset stay (base)
            if (!f.named && nm) f.function = demangle(nm), f.named = true;
        }
        out->push_back(f);
    }
    free(scopes);
    // The scopes of an inlined function lead to where it was defined, not
    // to the function it was inlined into: that one is the symbol's.
    if (!done && !out->empty()) {
        frame_info f = base;
        f.file = file ? file : "";
        f.line = line > 0 ? (unsigned)line : 0;
        out->push_back(f);
    }
    // Counts whatever is in out, so the caller must pass it empty for false to mean that nothing
    // was found.
    return !out->empty();
}
#endif

}  // namespace

// Walks every frame of every site and builds a chain of frames for each distinct address,
// innermost inlined function first. The symbol table supplies name and offset, and debug
// information, where available, adds file, line and inlined calls.
symbol_map symbolize(const process_dump &d, const char **how) {
    symbol_map syms;
    std::vector<mapping> maps = read_maps(d.maps);
    std::map<std::string, elf_symbols> objects;
#ifdef KESTRO_RUN_LIBDW
    *how = "debug information";
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                             nullptr, nullptr};
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (dwfl) {
        dwfl_report_begin(dwfl);
        // libdwfl reads the recorded text as it would a live process's maps file. If that fails,
        // dwfl becomes null and the symbol tables alone name the frames.
        FILE *f = fmemopen((void *)d.maps.data(), d.maps.size(), "r");
        if (!f || dwfl_linux_proc_maps_report(dwfl, f) != 0) {
            dwfl_end(dwfl);
            dwfl = nullptr;
        } else {
            dwfl_report_end(dwfl, nullptr, nullptr);
        }
        if (f) fclose(f);
    }
#else
    *how = "symbol tables";
#endif
    for (const site_info &s : d.sites)
        for (uintptr_t addr : s.frames) {
            if (syms.count(addr)) continue;
            // Creates the entry at once, so the next site with this address skips it.
            std::vector<frame_info> &chain = syms[addr];
            frame_info f;
            f.address = addr;
            // A return address: the call is the instruction before it,
            // which matters when a call ends its function.
            uintptr_t pc = addr - 1;
            const mapping *m = nullptr;
            for (const mapping &x : maps)
                if (pc >= x.start && pc < x.end) m = &x;
            if (!m || m->path.empty() || m->path[0] != '/') {
                f.object = m && !m->path.empty() ? m->path : "?";
                // With no mapping at all the offset is the address itself.
                f.offset = addr - (m ? m->start : 0);
                chain.push_back(f);
                continue;
            }
            f.object = m->path;
            uintptr_t base = object_base(maps, m->path);
            // Counted from the load base, and replaced below by the offset into the function if a
            // symbol is found.
            f.offset = addr - base;
            elf_symbols &obj = objects[m->path];
            if (obj.path.empty()) obj.open_file(m->path);
            std::string name;
            uintptr_t off;
            // The argument is pc's offset in the file: with 10000-20000 mapped from offset 0,
            // address 0x10010 gives pc 0x1000f and file offset 0xf. off is measured from pc, so 1
            // is added to count from the return address again.
            if (obj.lookup(pc - m->start + m->offset, &name, &off))
                f.function = name, f.offset = off + 1, f.named = true;
#ifdef KESTRO_RUN_LIBDW
            if (dwfl) {
                if (Dwfl_Module *mod = dwfl_addrmodule(dwfl, pc)) {
                    if (!f.named) {
                        GElf_Off o = 0;
                        GElf_Sym sym;
                        if (const char *nm = dwfl_module_addrinfo(mod, pc, &o, &sym, nullptr, nullptr, nullptr))
                            f.function = demangle(nm), f.offset = (uintptr_t)o + 1, f.named = true;
                    }
                    // On success the chain already has its frames, f's details included; otherwise
                    // it is still empty and f is added below.
                    if (dwarf_frames(mod, pc, f, &chain)) continue;
                }
            }
#endif
            chain.push_back(f);
        }
#ifdef KESTRO_RUN_LIBDW
    if (dwfl) dwfl_end(dwfl);
#endif
    // demangle returned copies of the names, so none of them points into these mappings.
    for (auto &o : objects)
        if (o.second.data) munmap((void *)o.second.data, o.second.size);
    return syms;
}
