// kestro-run --name-frames: the frames a board printed as
// PATH+0xADDR@BUILDID (the instrumented library's build-ID frames) named
// on the host from the objects' symbol tables, the debug file's first.
// Text that is not such a frame, or that no file of that build names,
// passes through as it was.
#include "name/name_frames.h"

#include <ctype.h>
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

namespace {

struct function {
    uint64_t lo, hi;
    int rank;  // of aliases at one address the first by rank names it, as the library's report
    std::string name;
};

// The functions of one object, from each of its files, in the order the
// library's own report looks: the dynamic symbols, then the symbol tables
// (a debug file's before the object's).
struct object_symbols {
    std::vector<std::vector<function>> dynamic, tables;

    void add_file(const std::string &path) {
        elf_image img(path);
        const elf_file &f = img.elf;
        if (!f.ok()) return;
        for (unsigned type : {SHT_DYNSYM, SHT_SYMTAB}) {
            std::vector<function> t;
            GElf_Shdr sh, str;
            for (size_t i = 0; i < f.section_count(); ++i) {
                if (!f.section(i, &sh) || sh.sh_type != type || sh.sh_link >= f.section_count() ||
                    !f.section(sh.sh_link, &str) || str.sh_type != SHT_STRTAB)
                    continue;
                f.each_symbol(sh, [&](const GElf_Sym &s) {
                    if (GELF_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || !s.st_size || !s.st_name)
                        return;
                    bool in;
                    std::string_view nm = f.string_at(sh.sh_link, s.st_name, &in);
                    if (!in) return;
                    uint64_t lo = s.st_value;
                    if (f.header().e_machine == EM_ARM) lo &= ~(uint64_t)1;  // Thumb functions: bit 0
                    unsigned bind = GELF_ST_BIND(s.st_info);
                    t.push_back({lo, lo + s.st_size, bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2,
                                 std::string(nm)});
                });
            }
            if (!t.empty()) (type == SHT_DYNSYM ? dynamic : tables).push_back(std::move(t));
        }
    }

    // The innermost function that holds addr: the latest start, then the rank.
    static const function *in(const std::vector<function> &t, uint64_t addr) {
        const function *best = nullptr;
        for (const function &fn : t)
            if (addr >= fn.lo && addr < fn.hi &&
                (!best || fn.lo > best->lo || (fn.lo == best->lo && fn.rank < best->rank)))
                best = &fn;
        return best;
    }
    const std::string *find(uint64_t addr) const {
        for (const auto *group : {&dynamic, &tables})
            for (const std::vector<function> &t : *group)
                if (const function *fn = in(t, addr)) return &fn->name;
        return nullptr;
    }
};

// The frame a token holds: PATH (%XX decoded), ADDR and BUILDID.
bool parse_frame(const std::string &tok, std::string *path, uint64_t *addr, std::string *id) {
    size_t at = tok.rfind('@');
    if (at == std::string::npos || at + 1 >= tok.size()) return false;
    *id = tok.substr(at + 1);
    if (id->size() % 2 || id->find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    size_t plus = tok.rfind("+0x", at);
    if (plus == std::string::npos || plus == 0 || plus + 3 >= at) return false;
    std::string hex = tok.substr(plus + 3, at - plus - 3);
    if (hex.size() > 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    *addr = strtoull(hex.c_str(), nullptr, 16);
    path->clear();
    for (size_t i = 0; i < plus; ++i) {
        if (tok[i] != '%') {
            *path += tok[i];
            continue;
        }
        if (i + 2 >= plus) return false;
        char two[3] = {tok[i + 1], tok[i + 2], 0};
        char *end;
        long c = strtol(two, &end, 16);
        if (*end || !isxdigit((unsigned char)two[0])) return false;
        *path += (char)c;
        i += 2;
    }
    return (*path)[0] == '/';
}

// "ns::f(int) const" reads as "ns::f", as the library's report names it.
void drop_parameters(std::string &name) {
    size_t n = name.size();
    if (n > 6 && name.compare(n - 6, 6, " const") == 0) n -= 6;
    if (n == 0 || name[n - 1] != ')') return;
    int depth = 0;
    for (size_t i = n; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            if (i > 0) name.resize(i);
            return;
        }
    }
}

// A compiler's copy of a function is that function: "f [clone .part.0]",
// a C function's "f.part.0".
void drop_clones(std::string &name) {
    while (!name.empty() && name.back() == ']') {
        size_t clone = name.rfind(" [clone ");
        if (clone == std::string::npos) break;
        name.resize(clone);
    }
    for (const char *s : {".constprop.", ".isra.", ".part.", ".cold", ".lto_priv.", ".localalias"})
        if (size_t at = name.find(s); at != std::string::npos && at > 0) name.resize(at);
}

std::string shown_name(const std::string &symbol) {
    int status = -1;
    char *plain = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string s = status == 0 && plain ? plain : symbol;
    free(plain);
    drop_clones(s);
    drop_parameters(s);
    for (char &c : s)
        if (c == ';' || (unsigned char)c < ' ' || c == 0x7f) c = '_';  // keep collapsed lines whole
    return s;
}

struct namer {
    const lookup_dirs &dirs;
    std::map<std::string, std::unique_ptr<object_symbols>> objects;  // by path@build id

    const std::string *name(const std::string &tok) {
        std::string path, id;
        uint64_t addr;
        if (!parse_frame(tok, &path, &addr, &id) || addr == 0) return nullptr;
        std::unique_ptr<object_symbols> &o = objects[path + '@' + id];
        if (!o) {
            o = std::make_unique<object_symbols>();
            for (const std::string &f : object_files(dirs, path, id)) o->add_file(f);
        }
        return o->find(addr - 1);  // a return address: the call lies before it
    }
};

}  // namespace

int run_name_frames(const lookup_dirs &dirs, FILE *in, FILE *out) {
    namer n{dirs, {}};
    std::map<std::string, std::string> named;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, in)) > 0) {
        std::string text(line, (size_t)len), done;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find_first_of(" \t;\r\n", at);
            if (end == at) {
                done += text[at++];
                continue;
            }
            if (end == std::string::npos) end = text.size();
            std::string tok = text.substr(at, end - at);
            auto it = named.find(tok);
            if (it == named.end()) {
                const std::string *name = tok.find('@') != std::string::npos ? n.name(tok) : nullptr;
                it = named.emplace(tok, name ? shown_name(*name) : tok).first;
            }
            done += it->second;
            at = end;
        }
        fwrite(done.data(), 1, done.size(), out);
    }
    free(line);
    bool failed = ferror(in) != 0;
    if (fflush(out) || ferror(out)) failed = true;
    return failed ? 1 : 0;
}
