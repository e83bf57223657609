// Finding a board's objects and their debug files on the host, every
// candidate checked by its build ID, so that a rebuilt file never names
// another build's addresses.
#include "name/debug_lookup.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <class Ehdr, class Shdr, class Phdr>
struct elf_class {
    static bool in(const elf_image &f, uint64_t at, uint64_t len) {
        return at <= f.size && len <= f.size - at;
    }
    static std::string note_id(const elf_image &f, uint64_t off, uint64_t len) {
        if (!in(f, off, len)) return "";
        const unsigned char *p = f.data + off;
        while (len >= 12) {
            uint32_t nh[3];
            memcpy(nh, p, sizeof nh);
            uint64_t name = (nh[0] + 3ull) & ~3ull, desc = (nh[1] + 3ull) & ~3ull;
            if (name > len - 12 || desc > len - 12 - name) break;
            if (nh[2] == NT_GNU_BUILD_ID && nh[0] == 4 && !memcmp(p + 12, "GNU", 4)) {
                static const char hex[] = "0123456789abcdef";
                std::string s;
                for (uint32_t i = 0; i < nh[1]; ++i)
                    s += hex[p[12 + name + i] >> 4], s += hex[p[12 + name + i] & 15];
                return s;
            }
            p += 12 + name + desc;
            len -= 12 + name + desc;
        }
        return "";
    }
    static std::string build_id(const elf_image &f) {
        const Ehdr *eh = (const Ehdr *)f.data;
        // Section notes first: a debug file's program headers point at no contents.
        if (in(f, eh->e_shoff, (uint64_t)eh->e_shnum * sizeof(Shdr))) {
            const Shdr *sh = (const Shdr *)(f.data + eh->e_shoff);
            for (unsigned i = 0; i < eh->e_shnum; ++i)
                if (sh[i].sh_type == SHT_NOTE)
                    if (std::string s = note_id(f, sh[i].sh_offset, sh[i].sh_size); !s.empty())
                        return s;
        }
        if (in(f, eh->e_phoff, (uint64_t)eh->e_phnum * sizeof(Phdr))) {
            const Phdr *ph = (const Phdr *)(f.data + eh->e_phoff);
            for (unsigned i = 0; i < eh->e_phnum; ++i)
                if (ph[i].p_type == PT_NOTE)
                    if (std::string s = note_id(f, ph[i].p_offset, ph[i].p_filesz); !s.empty())
                        return s;
        }
        return "";
    }
    static std::string debuglink(const elf_image &f) {
        const Ehdr *eh = (const Ehdr *)f.data;
        if (!in(f, eh->e_shoff, (uint64_t)eh->e_shnum * sizeof(Shdr)) || eh->e_shstrndx >= eh->e_shnum)
            return "";
        const Shdr *sh = (const Shdr *)(f.data + eh->e_shoff);
        const Shdr &names = sh[eh->e_shstrndx];
        if (!in(f, names.sh_offset, names.sh_size)) return "";
        for (unsigned i = 0; i < eh->e_shnum; ++i) {
            if (sh[i].sh_name >= names.sh_size || !in(f, sh[i].sh_offset, sh[i].sh_size)) continue;
            const char *n = (const char *)f.data + names.sh_offset + sh[i].sh_name;
            if (strncmp(n, ".gnu_debuglink", names.sh_size - sh[i].sh_name) != 0) continue;
            const char *link = (const char *)f.data + sh[i].sh_offset;
            size_t len = strnlen(link, sh[i].sh_size);
            // A name, not a path: it is looked up beside the object only.
            if (len == sh[i].sh_size || memchr(link, '/', len)) return "";
            return std::string(link, len);
        }
        return "";
    }
};

using elf32 = elf_class<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>;
using elf64 = elf_class<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>;

bool has_id(const std::string &path, const std::string &build_id) {
    elf_image f(path);
    return f.ok() && f.build_id() == build_id;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A path with a ".." component: one a board's /proc/self/maps never
// gives (its paths are resolved), and one that would climb out of the
// sysroot or a debug directory.
bool climbs(const std::string &path) {
    for (size_t at = 0; (at = path.find("..", at)) != std::string::npos; at += 2)
        if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')) return true;
    return false;
}

}  // namespace

elf_image::elf_image(const std::string &path) {
    // Only a regular file: a FIFO or a device would block or never end.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (!fstat(fd, &st) && S_ISREG(st.st_mode) && st.st_size >= (off_t)sizeof(Elf64_Ehdr) &&
        (unsigned long long)st.st_size <= SIZE_MAX) {
        void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            data = (const unsigned char *)m, size = (size_t)st.st_size;
            if (memcmp(data, ELFMAG, SELFMAG) ||
                (data[EI_CLASS] != ELFCLASS32 && data[EI_CLASS] != ELFCLASS64)) {
                munmap(m, size);
                data = nullptr, size = 0;
            }
        }
    }
    close(fd);
}

elf_image::~elf_image() {
    if (data) munmap((void *)data, size);
}

std::string elf_image::build_id() const {
    if (!data) return "";
    return data[EI_CLASS] == ELFCLASS64 ? elf64::build_id(*this) : elf32::build_id(*this);
}

std::string elf_image::debuglink() const {
    if (!data) return "";
    return data[EI_CLASS] == ELFCLASS64 ? elf64::debuglink(*this) : elf32::debuglink(*this);
}

std::vector<std::string> object_files(const lookup_dirs &dirs, const std::string &path,
                                      const std::string &build_id) {
    std::vector<std::string> files;
    if (build_id.size() < 4 || build_id.find_first_not_of("0123456789abcdef") != std::string::npos ||
        path.empty() || path[0] != '/' || climbs(path))
        return files;
    // None given: the sysroot's own, where GDB looks by default.
    const std::vector<std::string> usual = {dirs.sysroot + "/usr/lib/debug"};
    const std::vector<std::string> &debug_dirs = dirs.debug_dirs.empty() ? usual : dirs.debug_dirs;
    for (const std::string &d : debug_dirs) {
        std::string f = d + "/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug";
        if (has_id(f, build_id)) {
            files.push_back(f);
            break;
        }
    }
    std::string object = dirs.sysroot + path;
    elf_image obj(object);
    if (!obj.ok() || obj.build_id() != build_id) return files;
    if (files.empty()) {
        // GDB's places for a debuglink: beside the object, in .debug there,
        // and under each debug directory at the object's directory.
        if (std::string link = obj.debuglink(); !link.empty()) {
            std::vector<std::string> where = {dir_of(object) + "/" + link,
                                              dir_of(object) + "/.debug/" + link};
            for (const std::string &d : debug_dirs) where.push_back(d + dir_of(path) + "/" + link);
            for (const std::string &f : where)
                if (f != object && has_id(f, build_id)) {
                    files.push_back(f);
                    break;
                }
        }
    }
    files.push_back(object);
    return files;
}
