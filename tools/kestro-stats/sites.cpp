// The ELF reading needs only the section headers (to find kestro_sites and
// the relocation tables), the program headers (to turn link-time addresses
// into file offsets) and the strings. Pointers in the section are resolved
// as the loader would: a RELATIVE relocation's addend where the table has
// one (RELA), else the word in place (REL, and a non-PIE executable).
#include "sites.h"

#include "elf_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

namespace {

// Bounds no program's sites come near; anything past them is a made file,
// refused before it costs memory or time.
constexpr uint64_t max_elf_size = 1ull << 30;
constexpr uint64_t max_name = 4096;          // a __FILE__ or __func__, a type or group name
constexpr uint64_t max_sites = 1u << 18;     // per file
constexpr uint64_t max_text = 32ull << 20;   // the names of the sites kept, per file
// Segments and the ranges already seen are searched one by one, so this also bounds the cost of
// each look-up.
constexpr size_t max_tables = 64;  // loadable segments, and distinct sections of one kind

// Both ELF classes are widened to these fields. addr is the link-time address, which relocations
// refer to; offset is where the bytes lie in the file.
struct section {
    uint32_t name, type;
    uint64_t addr, offset, size, entsize;
};

// filesz, not the size in memory: the part of a segment past it is zero-filled at load time and
// has no bytes in the file to read.
struct segment {
    uint64_t vaddr, offset, filesz;
};

// Relocation numbers are defined per machine, so the type means nothing without it. For a machine
// not listed no addend is collected, and the pointers are taken from the words in place.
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

// Returns an empty string on success, and then *buf holds *size bytes. pread takes its own offset,
// so the descriptor's position neither matters nor moves.
std::string read_whole(int fd, std::unique_ptr<unsigned char[]> *buf, uint64_t *size) {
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
        // An empty file still gets one byte, so that a null pointer can only mean a failed
        // allocation, which nothrow turns into a message instead of an exception.
        buf->reset(new (std::nothrow) unsigned char[*size ? *size : 1]);
        uint64_t done = 0;
        if (!*buf) why = "cannot allocate " + std::to_string(*size) + " bytes to read it";
        while (why.empty() && done < *size) {
            ssize_t n = pread(fd, buf->get() + done, *size - done, (off_t)done);
            // A read may return less than asked for, hence the loop. Zero before *size bytes are
            // in means the file got shorter since fstat; without this exit the loop would not end.
            if (n <= 0) {
                why = n < 0 ? std::string("cannot read: ") + strerror(errno) : "shrank while read";
                break;
            }
            done += (uint64_t)n;
        }
    }
    return why;
}

// The file ranges of the sections of one kind already read: one seen
// before is read once, and one that overlaps another without being it
// would have its entries read again under other offsets.
struct ranges {
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // offset, size
    enum verdict { NEW, SEEN, OVERLAPS };
    // Ranges are half open: after offset 0, size 10, one at offset 10 is NEW, while one at 5 of
    // size 10 OVERLAPS. Callers first check that the range lies inside the file, so the sums
    // cannot overflow, and skip empty ranges, which would count as overlapping when they fall
    // inside another.
    verdict add(uint64_t offset, uint64_t size) {
        for (auto [o, n] : seen) {
            if (o == offset && n == size) return SEEN;
            if (offset < o + n && o < offset + size) return OVERLAPS;
        }
        seen.push_back({offset, size});
        return NEW;
    }
};

}  // namespace

// A 32-bit FNV-1a hash over the file, the function and the line in decimal digits, with a
// separator byte after each name so that text moved from one to the other changes the input. The
// cast to unsigned char keeps bytes above 127 from being sign-extended. Any change here renumbers
// every site.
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
    // Zero is not given out as a number; a hash of 0 becomes 1.
    return h ? h : 1;
}

// Gives "src/a.c:12 main", or an empty string when no site has the number. The range test comes
// before the cast, which would otherwise wrap a large number onto another site's.
std::string ks_site_name(const ks_site_map &sites, uint64_t number) {
    auto it = number <= UINT32_MAX ? sites.find((uint32_t)number) : sites.end();
    if (it == sites.end()) return {};
    return it->second.file + ":" + std::to_string(it->second.line) + " " + it->second.function;
}

namespace {

// Drops empty and "." components but keeps "..": "./src//a.c" gives "src" and "a.c". The views
// point into path's text, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> v;
    for (size_t at = 0; at <= path.size();) {
        // Without a further slash, find gives npos, which min turns into the end of the path; at
        // then becomes size + 1 and the loop stops.
        size_t slash = std::min(path.find('/', at), path.size());
        std::string_view c = path.substr(at, slash - at);
        if (!c.empty() && c != ".") v.push_back(c);
        at = slash + 1;
    }
    return v;
}

// Compares as many trailing components as the shorter path has, so "a.c" and "src/a.c" both match
// "/x/src/a.c", but "b.c" does not match "ab.c". A path without components matches nothing;
// without that test it would match every file.
bool same_file(std::string_view a, std::string_view b) {
    std::vector<std::string_view> x = components(a), y = components(b);
    size_t n = std::min(x.size(), y.size());
    return n > 0 && std::equal(x.end() - (ptrdiff_t)n, x.end(), y.end() - (ptrdiff_t)n);
}

}  // namespace

// Several sites can match, such as files of the same name in different directories. The pointers
// lead into sites and hold only as long as its entries do.
std::vector<std::pair<uint32_t, const ks_site *>> ks_find_sites(const ks_site_map &sites,
                                                                std::string_view file,
                                                                uint32_t line) {
    std::vector<std::pair<uint32_t, const ks_site *>> found;
    for (const auto &[number, site] : sites)
        if (site.line == line && same_file(site.file, file)) found.emplace_back(number, &site);
    return found;
}

bool ks_parse_file_line(std::string_view arg, std::string *file, uint32_t *line) {
    size_t colon = arg.rfind(':');
    if (colon == std::string_view::npos || components(arg.substr(0, colon)).empty()) return false;
    std::string_view digits = arg.substr(colon + 1);
    uint64_t n = 0;
    // Ten digits are enough for UINT32_MAX and cannot overflow n. 4294967296 also has ten and is
    // refused by the range test after the loop.
    if (digits.empty() || digits.size() > 10) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (uint64_t)(c - '0');
    }
    if (n == 0 || n > UINT32_MAX) return false;
    // The outputs are set only once everything has passed, so a refused argument leaves them as
    // they were.
    file->assign(arg.substr(0, colon));
    *line = (uint32_t)n;
    return true;
}

std::string ks_read_sites(const std::string &path, ks_site_map *sites,
                          std::vector<std::string> *collisions) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; read_whole then refuses
    // whatever is not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string("cannot open: ") + strerror(errno);
    std::string why = ks_read_sites_fd(fd, path, sites, collisions);
    close(fd);
    return why;
}

// Works on a copy of the whole file in memory: checks the headers, picks the kestro_sites
// sections, gathers the relocation addends for them, then resolves each description's pointers and
// adds the sites. Sites go into *sites as they are read, so after an error those before it are
// still there. The descriptor stays open for the caller to close.
std::string ks_read_sites_fd(int fd, const std::string &path, ks_site_map *sites,
                             std::vector<std::string> *collisions) {
    std::unique_ptr<unsigned char[]> buf;
    uint64_t size = 0;
    std::string why = read_whole(fd, &buf, &size);
    if (!why.empty()) return why;
    const unsigned char *d = buf.get();
    // 52 bytes is the size of the 32-bit ELF header, the smaller of the two. The size test must
    // come first, as it also covers the reads of d[4] and d[5] below.
    if (size < 52 || memcmp(d, "\x7f" "ELF", 4) != 0) return "not an ELF file";
    if ((d[4] != 1 && d[4] != 2) || (d[5] != 1 && d[5] != 2)) return "unknown ELF class or byte order";
    bool is64 = d[4] == 2;
    if (is64 && size < 64) return "truncated ELF header";
    elf_file e;
    if (!e.open(d, size)) return "no section headers";  // the count past the header's: none read
    const GElf_Ehdr &h = e.header();
    int p = is64 ? 8 : 4;
    // 64 and 40 are the entry sizes of 64-bit and 32-bit section headers. The names section's
    // index must be below the count because it later indexes secs.
    if (h.e_shentsize != (is64 ? 64u : 40u) || h.e_shnum == 0 || h.e_shstrndx >= h.e_shnum)
        return "no section headers";
    if (e.section_count() != h.e_shnum || e.names_section() != h.e_shstrndx) return "section header outside the file";

    std::vector<section> secs;
    for (size_t i = 0; i < e.section_count(); ++i) {
        GElf_Shdr sh;
        if (!e.section(i, &sh)) return "section header outside the file";
        secs.push_back({sh.sh_name, sh.sh_type, sh.sh_addr, sh.sh_offset, sh.sh_size, sh.sh_entsize});
    }
    std::vector<segment> segs;
    // A file without program headers may give an entry size of 0. It is passed over here and
    // refused below for having no loadable segments.
    if (h.e_phentsize == (is64 ? 56u : 32u)) {
        if (h.e_phnum && !e.segment_count()) return "program header outside the file";
        for (size_t i = 0; i < e.segment_count(); ++i) {
            GElf_Phdr ph;
            if (!e.segment(i, &ph)) return "program header outside the file";
            if (ph.p_type != PT_LOAD) continue;
            if (segs.size() == max_tables)
                return "more than " + std::to_string(max_tables) + " loadable segments";
            segs.push_back({ph.p_vaddr, ph.p_offset, ph.p_filesz});
        }
    }
    if (segs.empty()) return "no loadable segments (an object file? name the linked program or library)";

    // Only as many bytes of a name as "kestro_sites" and its NUL are looked
    // at, however long the names in the file.
    const section &names = secs[e.names_section()];
    auto is_sites = [&](const section &s) {
        static const char want[] = "kestro_sites";
        // The order of the tests matters: each subtraction is reached only once it cannot wrap.
        // sizeof want counts the NUL, so 13 bytes are compared and a longer name such as
        // "kestro_sites2" does not match.
        if (s.name >= names.size || names.offset > size || names.size > size - names.offset ||
            names.size - s.name < sizeof want)
            return false;
        return memcmp(d + names.offset + s.name, want, sizeof want) == 0;
    };

    // Link-time address -> where its text lies in the file, up to the end of
    // its segment's file image: the offset and length, worked out once per
    // address however many sites point there.
    enum text_verdict { TEXT_OK, TEXT_OUTSIDE, TEXT_LONG };
    struct text { uint64_t off, len; text_verdict verdict; };
    std::unordered_map<uint64_t, text> texts;
    auto text_at = [&](uint64_t addr) -> text {
        // The entry starts as TEXT_OUTSIDE, so every way out of the search that finds no text
        // leaves the right verdict, and a second look-up of the address returns it at once.
        auto [it, added] = texts.try_emplace(addr, text{0, 0, TEXT_OUTSIDE});
        if (!added) return it->second;
        for (const segment &s : segs) {
            if (addr < s.vaddr || addr - s.vaddr >= s.filesz) continue;
            uint64_t off = s.offset + (addr - s.vaddr);
            if (off >= size) break;
            uint64_t room = std::min<uint64_t>(s.filesz - (addr - s.vaddr), size - off);
            // Looks one byte past the limit to tell the cases apart: a name of 4096 bytes with its
            // NUL gives n = 4096 and passes, a longer one gives 4097. If n equals room, the bytes
            // ran out before a NUL.
            size_t n = strnlen((const char *)d + off, std::min(room, max_name + 1));
            if (n > max_name)
                it->second.verdict = TEXT_LONG;
            else if (n < room)  // else no terminating NUL inside the segment
                it->second = text{off, n, TEXT_OK};
            break;
        }
        return it->second;
    };

    std::vector<const section *> site_secs;
    ranges site_ranges;
    bool found = false;
    for (const section &s : secs) {
        if (!is_sites(s)) continue;
        found = true;
        if (s.type == 8) continue;  // SHT_NOBITS: nothing in the file
        // A description is four pointers (file, function, type, group) and 8 bytes that begin with
        // the line: 40 bytes in a 64-bit file, 24 in a 32-bit one.
        uint64_t stride = 4 * (uint64_t)p + 8;
        if (s.offset > size || s.size > size - s.offset || s.size % stride)
            return "kestro_sites is not a whole number of site descriptions";
        // An empty section still counts as found, so a file with only such sections succeeds and
        // adds no sites.
        if (s.size == 0) continue;
        ranges::verdict v = site_ranges.add(s.offset, s.size);
        if (v == ranges::OVERLAPS) return "kestro_sites sections overlap";
        if (v == ranges::SEEN) continue;
        if (site_secs.size() == max_tables)
            return "more than " + std::to_string(max_tables) + " kestro_sites sections";
        site_secs.push_back(&s);
    }
    if (!found) return "no kestro_sites section";
    uint64_t count = 0;
    for (const section *s : site_secs) count += s->size / (4 * (uint64_t)p + 8);
    if (count > max_sites)
        return "more than " + std::to_string(max_sites) + " site descriptions";
    // By address, for the relocations' look-ups.
    std::vector<const section *> by_addr = site_secs;
    std::sort(by_addr.begin(), by_addr.end(),
              [](const section *a, const section *b) { return a->addr < b->addr; });
    // After sorting, comparing neighbours is enough. The difference is compared with the size
    // because addr + size could wrap. Two sections at one address differ by 0 and are refused, so
    // an address belongs to at most one section.
    for (size_t i = 1; i < by_addr.size(); ++i)
        if (by_addr[i]->addr - by_addr[i - 1]->addr < by_addr[i - 1]->size)
            return "kestro_sites sections overlap";
    auto in_sites = [&](uint64_t addr) {
        // upper_bound finds the first section that starts after addr, so only the one before it
        // can hold addr. With a section at 0x1000 of 80 bytes, 0x104f is inside and 0x1050 is not.
        auto it = std::upper_bound(by_addr.begin(), by_addr.end(), addr,
                                   [](uint64_t a, const section *s) { return a < s->addr; });
        return it != by_addr.begin() && addr - (*(it - 1))->addr < (*(it - 1))->size;
    };

    // RELATIVE addends by the address they patch, for the words of the
    // site descriptions only.
    std::unordered_map<uint64_t, uint64_t> addends;
    ranges rela_ranges;
    for (const section &s : secs) {
        if (s.type != 4) continue;  // SHT_RELA
        // An entry is three words: the address to patch, the info and the addend. The loop below
        // ignores an incomplete entry at the end of the table.
        uint64_t ent = is64 ? 24 : 12;
        if (s.offset > size || s.size > size - s.offset) return "relocation table outside the file";
        if (s.size == 0) continue;
        ranges::verdict v = rela_ranges.add(s.offset, s.size);
        if (v == ranges::OVERLAPS) return "relocation tables overlap";
        if (v == ranges::SEEN) continue;
        if (rela_ranges.seen.size() > max_tables)
            return "more than " + std::to_string(max_tables) + " relocation tables";
        for (uint64_t o = s.offset; o + ent <= s.offset + s.size; o += ent) {
            uint64_t where = 0, info = 0, addend = 0;
            e.word(o, p, &where);
            e.word(o + p, p, &info);
            e.word(o + 2 * p, p, &addend);
            // The type is the low 32 bits of info in a 64-bit file and the low 8 bits in a 32-bit
            // one; the symbol index is above it. An info of 0x500000008 in a 64-bit file is type
            // 8.
            uint32_t type = is64 ? (uint32_t)info : (uint32_t)(info & 0xff);
            // Testing in_sites keeps the map no larger than the words of the site descriptions,
            // however many relocations the program has.
            if (relative_type(h.e_machine, type) && in_sites(where)) addends[where] = addend;
        }
    }

    uint64_t kept_text = 0;
    for (const section *s : site_secs) {
        uint64_t stride = 4 * (uint64_t)p + 8;
        for (uint64_t i = 0; i < s->size / stride; ++i) {
            // The same description in two terms: at is its place in the file, for reading bytes,
            // and addr its link-time address, the key of the addends. Both advance by the same
            // stride.
            uint64_t at = s->offset + i * stride, addr = s->addr + i * stride;
            std::string text[4];
            bool present[4];
            for (int k = 0; k < 4; ++k) {
                uint64_t ptr = 0;
                // An addend wins over the word in place, which in a file with RELA tables may hold
                // just zero until the loader patches it.
                auto a = addends.find(addr + (uint64_t)k * p);
                if (a != addends.end())
                    ptr = a->second;
                else
                    e.word(at + (uint64_t)k * p, p, &ptr);
                // A null pointer means the description leaves this name out. That is allowed for
                // type and group, while file and function are required below.
                present[k] = ptr != 0;
                if (!present[k]) continue;
                auto t = text_at(ptr);
                if (t.verdict == TEXT_OUTSIDE) return "site " + std::to_string(i) + " points outside the file";
                if (t.verdict == TEXT_LONG)
                    return "site " + std::to_string(i) + " has a name longer than " +
                           std::to_string(max_name) + " bytes";
                text[k].assign((const char *)d + t.off, t.len);
            }
            uint64_t line = 0;
            e.word(at + 4 * (uint64_t)p, 4, &line);
            if (!present[0] || !present[1]) return "site " + std::to_string(i) + " has no file or function";
            ks_site site{text[0], text[1], text[2], text[3], present[2], present[3], (uint32_t)line, path};
            uint32_t n = ks_site_number(site.file, site.function, site.line);
            // emplace keeps an entry that is already there, so a site found in several files keeps
            // the type, group and origin of the first.
            auto [it, added] = sites->emplace(n, site);
            const ks_site &old = it->second;
            if (added) {
                // Only newly added sites count towards the limit, since repeats take no room in
                // the map.
                kept_text += site.file.size() + site.function.size() + site.type_name.size() +
                             site.group_name.size();
                if (kept_text > max_text)
                    return "the names of its sites take more than " + std::to_string(max_text >> 20) +
                           " MiB";
            } else if (old.file != site.file || old.function != site.function || old.line != site.line) {
                // Another file, function or line gave the same 32-bit number. The first site keeps
                // it; the second is not stored and appears only in this message.
                collisions->push_back(ks_site_name(*sites, n) + " (" + old.origin + ") and " +
                                      site.file + ":" + std::to_string(site.line) + " " +
                                      site.function + " (" + path + ") share the number " +
                                      std::to_string(n));
            }
        }
    }
    return {};
}
