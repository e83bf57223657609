// Naming frames after the program has gone, from the mappings it recorded:
// function, file and line from the objects' debug information (libdw, its
// inlined functions included) where this build has libdw, else the symbol
// table, else object+offset. Each distinct address is named once.
#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "name/debug_lookup.h"
#include "name/symbolize.h"
#include "elf_file.h"
#include "proc_maps.h"

#ifdef KESTRO_RUN_LIBDW
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#endif

namespace {

struct mapping {
    uintptr_t start, end, offset;
    std::string path;
};

// By start address, for a binary search per frame.
std::vector<mapping> read_maps(const std::string &maps) {
    std::vector<mapping> v;
    for (const proc_mapping &m : parse_proc_maps(maps, dump_maps_max))
        if (m.end <= UINTPTR_MAX)
            v.push_back({(uintptr_t)m.start, (uintptr_t)m.end, (uintptr_t)m.offset, m.path});
    std::stable_sort(v.begin(), v.end(), [](const mapping &a, const mapping &b) { return a.start < b.start; });
    return v;
}

const mapping *mapping_of(const std::vector<mapping> &maps, uintptr_t pc) {
    auto it = std::upper_bound(maps.begin(), maps.end(), pc,
                               [](uintptr_t p, const mapping &m) { return p < m.start; });
    if (it == maps.begin()) return nullptr;
    --it;
    return pc < it->end ? &*it : nullptr;
}

// Each object's load base: its lowest mapping, less that mapping's offset.
std::map<std::string, uintptr_t> object_bases(const std::vector<mapping> &maps) {
    std::map<std::string, uintptr_t> bases;
    for (const mapping &m : maps) {
        auto it = bases.emplace(m.path, UINTPTR_MAX).first;
        if (m.start - m.offset < it->second) it->second = m.start - m.offset;
    }
    return bases;
}

std::string demangle(const char *name) {
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = plain && status == 0 ? plain : name;
    free(plain);
    return s;
}

// Functions by address, indexed once per object, so a dump of many frames
// costs a search per frame, not a scan of a symbol table.
struct function_index {
    struct function {
        uint64_t lo, hi;
        size_t order;  // in the table: the first that holds an address names it
        const char *name;
    };
    std::vector<function> functions;  // by lo
    std::vector<uint64_t> reach;      // the highest hi up to each function

    void add(uint64_t lo, uint64_t size, const char *name) {
        uint64_t hi = lo + (size ? size : 1);
        functions.push_back({lo, hi < lo ? UINT64_MAX : hi, functions.size(), name});
    }
    void finish() {
        std::sort(functions.begin(), functions.end(), [](const function &a, const function &b) {
            return a.lo != b.lo ? a.lo < b.lo : a.order < b.order;
        });
        uint64_t r = 0;
        for (const function &x : functions) reach.push_back(r = std::max(r, x.hi));
    }
    const function *find(uint64_t addr) const {
        size_t i = (size_t)(std::upper_bound(functions.begin(), functions.end(), addr,
                                             [](uint64_t v, const function &x) { return v < x.lo; }) -
                            functions.begin());
        // Back while a function so far could still hold the address.
        const function *best = nullptr;
        while (i-- > 0 && reach[i] > addr)
            if (addr < functions[i].hi && (!best || functions[i].order < best->order)) best = &functions[i];
        return best;
    }
};

// Where a replay names an object from: the files of its build found here.
// The object itself, if found, is the one that was loaded and the one
// libdw opens as the module; else its debug file stands in.
struct object_source {
    std::string loaded;  // "" when only a debug file has its build
    std::string debug;   // "" when none but the object itself
};

object_source find_source(const lookup_dirs &dirs, const std::string &path, const std::string &build_id) {
    object_source s;
    std::vector<std::string> files = object_files(dirs, path, build_id);
    if (!files.empty() && files.back() == dirs.sysroot + path) s.loaded = files.back();
    if (files.size() > (s.loaded.empty() ? 0u : 1u)) s.debug = files.front();
    return s;
}

// The symbol tables of an ELF object of either class, from one or more
// files of one build, each file's .symtab and then its .dynsym: the
// function that holds a virtual address.
struct elf_symbols {
    std::vector<std::unique_ptr<mapped_elf_file>> files;
    bool opened = false;
    bool indexed = false;
    std::vector<function_index> tables;  // searched in order

    // Maps p as the next file; false if it is no regular file.
    bool open_file(const std::string &p) {
        opened = true;
        auto f = std::make_unique<mapped_elf_file>();
        if (!f->map(p, sizeof(Elf32_Ehdr))) return false;
        bool elf = f->elf.open(f->data, f->size);
        files.push_back(std::move(f));
        return elf;
    }
    void close_files() { files.clear(); }

    // A file offset becomes an address by the segments of the file that
    // was loaded (a debug file's keep their addresses, but not their file
    // offsets and sizes). Without that file, an address is the mapping's
    // own less the object's load bias: the first segment's address,
    // aligned as the loader maps it, lies at the object's base.
    struct segment {
        uint64_t offset, filesz, vaddr;
    };
    int segments_of = 0;  // the loaded file's place in files; -1: none
    std::vector<segment> segments;
    bool has_first = false;
    uint64_t first_vaddr = 0;

    void index_file(const elf_file &f, bool loaded) {
        GElf_Phdr ph;
        for (size_t i = 0; i < f.segment_count(); i++) {
            if (!f.segment(i, &ph) || ph.p_type != PT_LOAD) continue;
            if (loaded) segments.push_back({ph.p_offset, ph.p_filesz, ph.p_vaddr});
            if (!has_first) {
                uint64_t align = ph.p_align;
                has_first = true;
                bool pow2 = align > 1 && !(align & (align - 1));
                first_vaddr = pow2 ? ph.p_vaddr & ~(align - 1) : ph.p_vaddr;
            }
        }
        for (int pass = 0; pass < 2; pass++) {
            function_index &ix = tables.emplace_back();
            GElf_Shdr sh;
            for (size_t i = 0; i < f.section_count(); i++) {
                if (!f.section(i, &sh) || sh.sh_type != (pass ? SHT_DYNSYM : SHT_SYMTAB)) continue;
                f.each_symbol(sh, [&](const GElf_Sym &s) {
                    if (GELF_ST_TYPE(s.st_info) != STT_FUNC || !s.st_value) return;
                    bool terminated;
                    std::string_view nm = f.string_at(sh.sh_link, s.st_name, nullptr, &terminated);
                    // Names point into the mapped file, kept while the object is.
                    if (terminated) ix.add(s.st_value & ~(uint64_t)1, s.st_size, nm.data());  // Thumb: bit 0
                });
            }
        }
    }

    void index() {
        indexed = true;
        for (size_t i = 0; i < files.size(); i++)
            if (files[i]->elf.ok()) index_file(files[i]->elf, (int)i == segments_of);
        for (function_index &ix : tables) ix.finish();
    }

    // The address in the object of pc, in mapping m of an object based at base.
    bool vaddr_of(uintptr_t pc, const mapping &m, uintptr_t base, uint64_t *vaddr) {
        if (!indexed) index();
        if (segments_of < 0) {
            if (!has_first) return false;
            *vaddr = (uint64_t)(pc - base) + first_vaddr;
            return true;
        }
        uintptr_t fileoff = pc - m.start + m.offset;
        for (const segment &g : segments)
            if (fileoff >= g.offset && fileoff < g.offset + g.filesz) {
                *vaddr = fileoff - g.offset + g.vaddr;
                return true;
            }
        return false;
    }

    bool lookup(uint64_t vaddr, std::string *name, uintptr_t *off) {
        if (!indexed) index();
        for (const function_index &ix : tables) {
            if (const function_index::function *best = ix.find(vaddr)) {
                *name = demangle(best->name);
                *off = (uintptr_t)(vaddr - best->lo);
                return true;
            }
        }
        return false;
    }
};

// An object's files: for a run here the file at its path; for a replay
// those of its build, the loaded one first, as a run here would name it,
// placing file offsets; then its debug file for what that does not name.
void open_symbols(elf_symbols &obj, const std::string &path, const object_source *src) {
    if (!src) {
        obj.open_file(path);
        return;
    }
    obj.opened = true;
    obj.segments_of = -1;
    if (!src->loaded.empty() && obj.open_file(src->loaded)) obj.segments_of = 0;
    if (!src->debug.empty()) obj.open_file(src->debug);
}

#ifdef KESTRO_RUN_LIBDW
// A function's name as its demangled linkage name would give it, for the
// functions that have none (those of internal linkage, as a static inline
// function in a namespace): the name of its declaration, qualified by the
// namespaces and classes around that. Each unit's scopes are walked once.
struct scope_names {
    // By unit: the scopes' names before each function declared in them.
    std::map<std::pair<Dwarf *, Dwarf_Off>, std::map<Dwarf_Off, std::string>> units;

    static void walk(Dwarf_Die *parent, const std::string &prefix, unsigned depth,
                     std::map<Dwarf_Off, std::string> *out) {
        Dwarf_Die child;
        if (depth > 64 || dwarf_child(parent, &child) != 0) return;
        do {
            int tag = dwarf_tag(&child);
            const char *name = dwarf_diename(&child);
            if (tag == DW_TAG_subprogram) {
                if (!prefix.empty()) (*out)[dwarf_dieoffset(&child)] = prefix;
            } else if (tag == DW_TAG_namespace) {
                walk(&child, prefix + (name ? name : "(anonymous namespace)") + "::", depth + 1, out);
            } else if ((tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type) &&
                       name) {
                walk(&child, prefix + name + "::", depth + 1, out);
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // "" when the function has no name at all.
    std::string of(Dwarf_Die *die) {
        // From an inlined instance to the function, from a definition to
        // its declaration, where the function stands among its scopes.
        Dwarf_Die d = *die;
        for (int hops = 0; hops < 8; hops++) {
            Dwarf_Attribute attr;
            Dwarf_Die next;
            if (!dwarf_attr(&d, DW_AT_abstract_origin, &attr) && !dwarf_attr(&d, DW_AT_specification, &attr))
                break;
            if (!dwarf_formref_die(&attr, &next)) break;
            d = next;
        }
        const char *name = dwarf_diename(&d);
        if (!name) return "";
        Dwarf_Die unit;
        if (!dwarf_diecu(&d, &unit, nullptr, nullptr)) return name;
        auto key = std::make_pair(dwarf_cu_getdwarf(unit.cu), dwarf_dieoffset(&unit));
        auto it = units.find(key);
        if (it == units.end()) {
            it = units.emplace(key, std::map<Dwarf_Off, std::string>()).first;
            walk(&unit, "", 0, &it->second);
        }
        auto p = it->second.find(dwarf_dieoffset(&d));
        return p == it->second.end() ? name : p->second + name;
    }
};

// Function, file and line at pc from the debug information, with the
// functions inlined there first, each at its own line and the function
// they were inlined into at the line of the call. False when the object
// has none.
bool dwarf_frames(Dwfl_Module *mod, uintptr_t pc, const frame_info &base, scope_names &names,
                  std::vector<frame_info> *out) {
    Dwarf_Addr bias = 0;
    Dwarf_Die *cu = dwfl_module_addrdie(mod, pc, &bias);
    if (!cu) return false;
    const char *file = nullptr;
    int line = 0;
    if (Dwfl_Line *l = dwfl_module_getsrc(mod, pc)) file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    Dwarf_Die *scopes = nullptr;
    int n = dwarf_getscopes(cu, pc - bias, &scopes);
    // Past an inlined function dwarf_getscopes climbs the scopes of its
    // definition; those of the code it was inlined into are the innermost
    // scope's own parents (a second walk of the unit, so only then).
    bool inlined = false;
    for (int i = 0; i < n && !inlined; i++) inlined = dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine;
    if (inlined) {
        Dwarf_Die innermost = scopes[0];
        free(scopes);
        scopes = nullptr;
        n = dwarf_getscopes_die(&innermost, &scopes);
    }
    Dwarf_Files *files = nullptr;
    size_t nfiles = 0;
    if (dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
    // A file compiled by a relative name is named from the unit's
    // directory where that is absolute, as addr2line names it. A relative
    // one that does not start with "." is a prefix map's to nothing
    // (-ffile-prefix-map=SRC/= in SRC/build gives "build"): the names of
    // files compiled by their absolute paths are then from the source root
    // already, and libdw's joining of the unit's directory to a file of
    // directory 0 ("build/main.c" for main.c) is undone. (A map to "."
    // gives "./dir", under which files compiled by relative names, as the
    // C library's, are named from that directory: those stay joined.) The
    // compiler gives directory 0 both to a file named without one and to a
    // file in a directory spelt as the unit's, so a name is kept whole
    // where the unit's own name says so, or where the directory table
    // holds that directory again (as a directory of the source tree).
    Dwarf_Attribute dir_attr, name_attr;
    const char *comp_dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &dir_attr));
    const char *unit_name = dwarf_formstring(dwarf_attr(cu, DW_AT_name, &name_attr));
    bool mapped_dir = comp_dir && comp_dir[0] && comp_dir[0] != '/' && comp_dir[0] != '.';
    if (mapped_dir && files) {
        const char *const *dirs = nullptr;
        size_t ndirs = 0;
        if (dwarf_getsrcdirs(files, &dirs, &ndirs) == 0)
            for (size_t d = 1; d < ndirs && mapped_dir; d++) mapped_dir = !dirs[d] || strcmp(dirs[d], comp_dir) != 0;
    }
    auto full = [&](const char *name) -> std::string {
        if (!name) return "";
        if (mapped_dir) {
            size_t k = strlen(comp_dir);
            while (k > 1 && comp_dir[k - 1] == '/') k--;
            if (strncmp(name, comp_dir, k) == 0 && name[k] == '/' && name[k + 1] &&
                !(unit_name && strcmp(unit_name, name) == 0))
                return name + k + 1;
            return name;
        }
        if (name[0] == '/' || !comp_dir || comp_dir[0] != '/') return name;
        return std::string(comp_dir) + (comp_dir[strlen(comp_dir) - 1] == '/' ? "" : "/") + name;
    };
    bool done = false;
    for (int i = 0; i < n && !done; i++) {
        int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
        frame_info f = base;
        f.file = full(file);
        f.line = line > 0 ? (unsigned)line : 0;
        f.inlined = tag == DW_TAG_inlined_subroutine;
        Dwarf_Attribute attr;
        const char *nm = nullptr;
        if (dwarf_attr_integrate(&scopes[i], DW_AT_linkage_name, &attr)) nm = dwarf_formstring(&attr);
        std::string name = nm ? demangle(nm) : names.of(&scopes[i]);
        if (f.inlined) {
            f.function = name.empty() ? "?" : name, f.named = true, f.offset = 0;
            // The enclosing function's line is that of this call.
            Dwarf_Word cf = 0, cl = 0;
            file = nullptr, line = 0;
            if (files && dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &cf) == 0)
                file = dwarf_filesrc(files, cf, nullptr, nullptr);
            if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &cl) == 0)
                line = (int)cl;
        } else {
            done = true;  // the symbol table's name and offset stay (base)
            if (!f.named && !name.empty()) f.function = name, f.named = true;
        }
        out->push_back(f);
    }
    free(scopes);
    // Inlined code whose enclosing function has no scope of its own: that
    // function is the symbol's.
    if (!done && !out->empty()) {
        frame_info f = base;
        f.file = full(file);
        f.line = line > 0 ? (unsigned)line : 0;
        out->push_back(f);
    }
    return !out->empty();
}

// A module's own symbols (its debug file's too), indexed once: libdw's
// lookup by address scans them all at every call.
struct module_symbols {
    std::map<Dwfl_Module *, function_index> modules;

    const function_index::function *find(Dwfl_Module *mod, uintptr_t pc) {
        auto it = modules.find(mod);
        if (it == modules.end()) {
            function_index &ix = modules[mod];
            int n = dwfl_module_getsymtab(mod);
            for (int i = 1; i < n; i++) {
                GElf_Sym sym;
                GElf_Addr addr;
                const char *nm = dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
                if (nm && *nm && GELF_ST_TYPE(sym.st_info) == STT_FUNC && addr) ix.add(addr, sym.st_size, nm);
            }
            ix.finish();
            it = modules.find(mod);
        }
        return it->second.find(pc);
    }
};

int open_named(const std::string &path, char **file_name) {
    int fd = open_regular_file(path.c_str());
    if (fd >= 0) *file_name = strdup(path.c_str());
    return fd;
}

// Objects as the dump names them, opened only if they are regular files;
// a replay's (the module's userdata is its object_source) only from the
// files of their build, the debug file standing in for an object not found.
int find_elf(Dwfl_Module *, void **userdata, const char *modname, Dwarf_Addr, char **file_name, Elf **) {
    if (const object_source *src = (const object_source *)*userdata) {
        const std::string &main = src->loaded.empty() ? src->debug : src->loaded;
        return main.empty() ? -1 : open_named(main, file_name);
    }
    if (modname[0] != '/') return -1;
    return open_named(modname, file_name);
}

// Where the standard search looks for a debug link beside the object
// itself (the system's directories are root's): it opens what it finds
// there without a look at its type, so such a name that is not a regular
// file ends the search.
bool debuglink_safe(const char *file_name, const char *debuglink) {
    if (!file_name) return true;
    std::string dir = file_name, base = dir;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return true;
    base = dir.substr(slash + 1), dir.resize(slash + 1);
    std::string link = debuglink ? debuglink : base + ".debug";
    std::vector<std::string> candidates = {file_name};
    if (link[0] == '/') candidates.push_back(link);
    else candidates.push_back(dir + link), candidates.push_back(dir + ".debug/" + link);
    for (const std::string &c : candidates) {
        struct stat st;
        if (stat(c.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    }
    return true;
}

// A debug-information server is asked only when the user said so, and
// within a time for all its lookups: each one is given what remains of it,
// shared among the client's own attempts.
struct server_lookups {
    bool allowed = false;
    unsigned seconds = 0;
    std::string urls;
    struct timespec began = {};
    long timeout = 0, maxtime = 0, retries = 2;  // the user's own; 0: unset
} lookups;

long env_number(const char *name, long unset) {
    const char *v = getenv(name);
    char *end;
    long n = v && *v ? strtol(v, &end, 10) : unset;
    return v && *v && !*end && n >= 0 ? n : unset;
}

void allow_server(bool yes) {
    unsetenv("DEBUGINFOD_URLS");
    if (!yes || lookups.urls.empty()) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double spent = (double)(now.tv_sec - lookups.began.tv_sec) +
                   (double)(now.tv_nsec - lookups.began.tv_nsec) / 1e9;
    double left = (double)lookups.seconds - spent;
    if (left <= 0) return;  // the time is up: local files only
    long attempts = lookups.retries + 1;
    if (left < (double)attempts) attempts = left < 1 ? 1 : (long)left;
    long each = (long)(left / (double)attempts);
    if (each < 1) each = 1;
    setenv("DEBUGINFOD_RETRY_LIMIT", std::to_string(attempts - 1).c_str(), 1);
    auto bounded = [&](const char *name, long own) {
        setenv(name, std::to_string(own > 0 && own < each ? own : each).c_str(), 1);
    };
    bounded("DEBUGINFOD_TIMEOUT", lookups.timeout);
    bounded("DEBUGINFOD_MAXTIME", lookups.maxtime);
    setenv("DEBUGINFOD_URLS", lookups.urls.c_str(), 1);
}

// A replay's debug file is the one found for its build; a server is asked
// for one only when the user allowed it and the object itself was found,
// whose build ID the answer is checked against.
int find_debuginfo(Dwfl_Module *mod, void **userdata, const char *modname, Dwarf_Addr base,
                   const char *file_name, const char *debuglink, GElf_Word crc, char **debuginfo) {
    if (const object_source *src = (const object_source *)*userdata) {
        if (!src->debug.empty() && !src->loaded.empty()) return open_named(src->debug, debuginfo);
        if (!lookups.allowed || src->loaded.empty()) return -1;
    }
    if (!debuglink_safe(file_name, debuglink)) return -1;
    allow_server(lookups.allowed);
    int fd = dwfl_standard_find_debuginfo(mod, userdata, modname, base, file_name, debuglink, crc,
                                          debuginfo);
    allow_server(false);
    return fd;
}
#endif

}  // namespace

symbol_map symbolize(const process_dump &d, const symbol_options &opt, const char **how) {
    symbol_map syms;
    std::vector<mapping> maps = read_maps(d.maps);
    std::map<std::string, uintptr_t> bases = object_bases(maps);
    std::map<std::string, elf_symbols> objects;
    // A replay's objects, by the path they were loaded from there.
    std::map<std::string, object_source> sources;
    if (opt.dirs)
        for (const auto &b : bases) {
            auto id = d.build_ids.find(b.first);
            sources[b.first] = find_source(*opt.dirs, b.first, id == d.build_ids.end() ? "" : id->second);
        }
#ifdef KESTRO_RUN_LIBDW
    *how = "debug information";
    const char *urls = getenv("DEBUGINFOD_URLS");
    lookups.urls = urls ? urls : "";
    lookups.allowed = opt.server_seconds > 0;
    lookups.seconds = opt.server_seconds;
    lookups.timeout = env_number("DEBUGINFOD_TIMEOUT", 0);
    lookups.maxtime = env_number("DEBUGINFOD_MAXTIME", 0);
    lookups.retries = env_number("DEBUGINFOD_RETRY_LIMIT", 2);
    clock_gettime(CLOCK_MONOTONIC, &lookups.began);
    allow_server(false);
    static const Dwfl_Callbacks callbacks = {find_elf, find_debuginfo, nullptr, nullptr};
    module_symbols module_syms;
    scope_names scopes;
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (dwfl) {
        dwfl_report_begin(dwfl);
        FILE *f = fmemopen((void *)d.maps.data(), d.maps.size(), "r");
        if (!f || dwfl_linux_proc_maps_report(dwfl, f) != 0) {
            dwfl_end(dwfl);
            dwfl = nullptr;
        } else {
            dwfl_report_end(dwfl, nullptr, nullptr);
        }
        if (f) fclose(f);
    }
    if (dwfl && opt.dirs) {
        // Each module's files for the callbacks; a path of no object here gets none.
        auto give = [](Dwfl_Module *, void **userdata, const char *name, Dwarf_Addr, void *arg) {
            *userdata = &(*(std::map<std::string, object_source> *)arg)[name];
            return (int)DWARF_CB_OK;
        };
        dwfl_getmodules(dwfl, give, &sources, 0);
    }
#else
    *how = "symbol tables";
#endif
    std::vector<uintptr_t> addrs;
    for (const site_info &s : d.sites) {
        addrs.insert(addrs.end(), s.frames.begin(), s.frames.end());
        if (s.cut) addrs.push_back(s.cut);  // its object is named, though it is no frame
    }
    for (uintptr_t addr : addrs) {
        if (syms.count(addr)) continue;
        std::vector<frame_info> &chain = syms[addr];
        frame_info f;
        f.address = addr;
        // A return address: the call is the instruction before it,
        // which matters when a call ends its function.
        uintptr_t pc = addr - 1;
        const mapping *m = mapping_of(maps, pc);
        if (!m || m->path.empty() || m->path[0] != '/') {
            f.object = m && !m->path.empty() ? m->path : "?";
            f.offset = addr - (m ? m->start : 0);
            chain.push_back(f);
            continue;
        }
        f.object = m->path;
        f.offset = addr - bases[m->path];
        elf_symbols &obj = objects[m->path];
        if (!obj.opened) open_symbols(obj, m->path, opt.dirs ? &sources[m->path] : nullptr);
        std::string name;
        uintptr_t off;
        uint64_t vaddr;
        if (obj.vaddr_of(pc, *m, bases[m->path], &vaddr) && obj.lookup(vaddr, &name, &off))
            f.function = name, f.offset = off + 1, f.named = true;
#ifdef KESTRO_RUN_LIBDW
        // Debug information only for objects that are regular files.
        if (dwfl && !obj.files.empty()) {
            if (Dwfl_Module *mod = dwfl_addrmodule(dwfl, pc)) {
                if (!f.named)
                    if (const function_index::function *fn = module_syms.find(mod, pc))
                        f.function = demangle(fn->name), f.offset = (uintptr_t)(pc - fn->lo) + 1, f.named = true;
                if (dwarf_frames(mod, pc, f, scopes, &chain)) continue;
            }
        }
#endif
        chain.push_back(f);
    }
#ifdef KESTRO_RUN_LIBDW
    if (dwfl) dwfl_end(dwfl);
#endif
    for (auto &o : objects) o.second.close_files();
    return syms;
}
