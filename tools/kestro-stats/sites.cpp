// The ELF reading needs only the section headers (to find kestro_sites and
// the relocation tables), the program headers (to turn link-time addresses
// into file offsets) and the strings. Pointers in the section are resolved
// as the loader would: a RELATIVE relocation's addend where the table has
// one (RELA), else the word in place (REL, and a non-PIE executable).
#include "sites.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

namespace {

constexpr uint64_t max_elf_size = 1ull << 30;  // a bound, not a limit anyone meets

struct elf {
    const unsigned char *data;
    uint64_t size;
    bool is64, big;
    uint16_t machine;

    // Reads an n-byte word at off, in the file's byte order; false if out
    // of bounds.
    bool word(uint64_t off, int n, uint64_t *v) const {
        uint64_t r = 0;
        *v = 0;
        if (off > size || size - off < (uint64_t)n) return false;
        for (int i = 0; i < n; ++i) r |= (uint64_t)data[off + i] << (8 * (big ? n - 1 - i : i));
        *v = r;
        return true;
    }
    int ptr() const { return is64 ? 8 : 4; }
};

struct section {
    uint32_t name, type;
    uint64_t addr, offset, size, entsize;
};

struct segment {
    uint64_t vaddr, offset, filesz;
};

bool relative_type(uint16_t machine, uint32_t type) {
    switch (machine) {
    case 3: return type == 8;      // EM_386: R_386_RELATIVE
    case 62: return type == 8;     // EM_X86_64: R_X86_64_RELATIVE
    case 40: return type == 23;    // EM_ARM: R_ARM_RELATIVE
    case 183: return type == 1027; // EM_AARCH64: R_AARCH64_RELATIVE
    case 243: return type == 3;    // EM_RISCV: R_RISCV_RELATIVE
    default: return false;
    }
}

std::string read_whole(const std::string &path, std::unique_ptr<unsigned char[]> *buf,
                       uint64_t *size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string("cannot open: ") + strerror(errno);
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot stat: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if ((uint64_t)st.st_size > max_elf_size) {
        why = "larger than 1 GiB";
    } else {
        *size = (uint64_t)st.st_size;
        buf->reset(new unsigned char[*size ? *size : 1]);
        uint64_t done = 0;
        while (done < *size) {
            ssize_t n = pread(fd, buf->get() + done, *size - done, (off_t)done);
            if (n <= 0) {
                why = n < 0 ? std::string("cannot read: ") + strerror(errno) : "shrank while read";
                break;
            }
            done += (uint64_t)n;
        }
    }
    close(fd);
    return why;
}

}  // namespace

uint32_t ks_site_number(const std::string &file, const std::string &function, uint32_t line) {
    uint32_t h = 2166136261u;
    auto mix = [&h](const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ (unsigned char)p[i]) * 16777619u;
    };
    std::string digits = std::to_string(line);
    mix(file.data(), file.size());
    mix("", 1);
    mix(function.data(), function.size());
    mix("", 1);
    mix(digits.data(), digits.size());
    return h ? h : 1;
}

std::string ks_site_name(const ks_site_map &sites, uint64_t number) {
    auto it = number <= UINT32_MAX ? sites.find((uint32_t)number) : sites.end();
    if (it == sites.end()) return {};
    return it->second.file + ":" + std::to_string(it->second.line) + " " + it->second.function;
}

std::string ks_read_sites(const std::string &path, ks_site_map *sites,
                          std::vector<std::string> *collisions) {
    std::unique_ptr<unsigned char[]> buf;
    uint64_t size = 0;
    std::string why = read_whole(path, &buf, &size);
    if (!why.empty()) return why;
    const unsigned char *d = buf.get();
    if (size < 52 || memcmp(d, "\x7f" "ELF", 4) != 0) return "not an ELF file";
    if ((d[4] != 1 && d[4] != 2) || (d[5] != 1 && d[5] != 2)) return "unknown ELF class or byte order";
    elf e{d, size, d[4] == 2, d[5] == 2, 0};
    if (e.is64 && size < 64) return "truncated ELF header";
    uint64_t v = 0;
    e.word(18, 2, &v);
    e.machine = (uint16_t)v;
    int p = e.ptr();
    // Header fields after e_version, at the class's offsets.
    uint64_t phoff = 0, shoff = 0, phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    uint64_t h = 24 + (uint64_t)p;  // e_phoff
    e.word(h, p, &phoff);
    e.word(h + p, p, &shoff);
    uint64_t h2 = h + 2 * (uint64_t)p + 4;  // after e_flags
    e.word(h2 + 2, 2, &phentsize);
    e.word(h2 + 4, 2, &phnum);
    e.word(h2 + 6, 2, &shentsize);
    e.word(h2 + 8, 2, &shnum);
    e.word(h2 + 10, 2, &shstrndx);
    if (shentsize != (e.is64 ? 64u : 40u) || shnum == 0 || shstrndx >= shnum)
        return "no section headers";

    std::vector<section> secs;
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t o = shoff + i * shentsize, name, type, addr, offset, sz, entsize;
        bool ok = e.word(o, 4, &name) && e.word(o + 4, 4, &type) &&
                  e.word(o + 8 + p, p, &addr) && e.word(o + 8 + 2 * p, p, &offset) &&
                  e.word(o + 8 + 3 * p, p, &sz) && e.word(o + 16 + 5 * p, p, &entsize);
        if (!ok) return "section header outside the file";
        secs.push_back({(uint32_t)name, (uint32_t)type, addr, offset, sz, entsize});
    }
    std::vector<segment> segs;
    if (phentsize == (e.is64 ? 56u : 32u)) {
        for (uint64_t i = 0; i < phnum; ++i) {
            uint64_t o = phoff + i * phentsize, type, vaddr, offset, filesz;
            bool ok = e.is64 ? e.word(o, 4, &type) && e.word(o + 8, 8, &offset) &&
                                   e.word(o + 16, 8, &vaddr) && e.word(o + 32, 8, &filesz)
                             : e.word(o, 4, &type) && e.word(o + 4, 4, &offset) &&
                                   e.word(o + 8, 4, &vaddr) && e.word(o + 16, 4, &filesz);
            if (!ok) return "program header outside the file";
            if (type == 1) segs.push_back({vaddr, offset, filesz});  // PT_LOAD
        }
    }
    if (segs.empty()) return "no loadable segments (an object file? name the linked program or library)";

    const section &names = secs[shstrndx];
    auto section_name = [&](const section &s) -> std::string {
        if (s.name >= names.size || names.offset > size || names.size > size - names.offset) return {};
        const char *b = (const char *)d + names.offset + s.name;
        return std::string(b, strnlen(b, names.size - s.name));
    };

    // Link-time address -> where its text lies in the file, up to the end of
    // its segment's file image.
    auto text_at = [&](uint64_t addr, std::string *out) {
        for (const segment &s : segs) {
            if (addr < s.vaddr || addr - s.vaddr >= s.filesz) continue;
            uint64_t off = s.offset + (addr - s.vaddr);
            if (off >= size) return false;
            uint64_t room = std::min<uint64_t>(s.filesz - (addr - s.vaddr), size - off);
            size_t n = strnlen((const char *)d + off, room);
            if (n == room) return false;  // no terminating NUL inside the segment
            out->assign((const char *)d + off, n);
            return true;
        }
        return false;
    };

    // RELATIVE addends by the address they patch.
    std::unordered_map<uint64_t, uint64_t> addends;
    for (const section &s : secs) {
        if (s.type != 4) continue;  // SHT_RELA
        uint64_t ent = e.is64 ? 24 : 12;
        if (s.offset > size || s.size > size - s.offset) return "relocation table outside the file";
        for (uint64_t o = s.offset; o + ent <= s.offset + s.size; o += ent) {
            uint64_t where = 0, info = 0, addend = 0;
            e.word(o, p, &where);
            e.word(o + p, p, &info);
            e.word(o + 2 * p, p, &addend);
            uint32_t type = e.is64 ? (uint32_t)info : (uint32_t)(info & 0xff);
            if (relative_type(e.machine, type)) addends[where] = addend;
        }
    }

    bool found = false;
    for (const section &s : secs) {
        if (section_name(s) != "kestro_sites") continue;
        found = true;
        if (s.type == 8) continue;  // SHT_NOBITS: nothing in the file
        uint64_t stride = 4 * (uint64_t)p + 8;
        if (s.offset > size || s.size > size - s.offset || s.size % stride)
            return "kestro_sites is not a whole number of site descriptions";
        for (uint64_t i = 0; i < s.size / stride; ++i) {
            uint64_t at = s.offset + i * stride, addr = s.addr + i * stride;
            std::string text[4];
            bool present[4];
            for (int k = 0; k < 4; ++k) {
                uint64_t ptr = 0;
                auto a = addends.find(addr + (uint64_t)k * p);
                if (a != addends.end())
                    ptr = a->second;
                else
                    e.word(at + (uint64_t)k * p, p, &ptr);
                present[k] = ptr != 0;
                if (present[k] && !text_at(ptr, &text[k]))
                    return "site " + std::to_string(i) + " points outside the file";
            }
            uint64_t line = 0;
            e.word(at + 4 * (uint64_t)p, 4, &line);
            if (!present[0] || !present[1]) return "site " + std::to_string(i) + " has no file or function";
            ks_site site{text[0], text[1], text[2], text[3], present[2], present[3], (uint32_t)line, path};
            uint32_t n = ks_site_number(site.file, site.function, site.line);
            auto [it, added] = sites->emplace(n, site);
            const ks_site &old = it->second;
            if (!added && (old.file != site.file || old.function != site.function || old.line != site.line))
                collisions->push_back(ks_site_name(*sites, n) + " (" + old.origin + ") and " +
                                      site.file + ":" + std::to_string(site.line) + " " +
                                      site.function + " (" + path + ") share the number " +
                                      std::to_string(n));
        }
    }
    return found ? std::string() : "no kestro_sites section";
}
