/*
 * Reads ELF images through libelf, behind bounds checks of its own. Opening settles the class,
 * byte order and section count from raw bytes before libelf sees the image; later lookups go
 * through the handle kept then, and raw views through one range check. Lookups of strings, notes
 * and the debug link build on those two and give an empty result where the file has nothing
 * usable. The reader borrows its bytes, so a mapping must outlive it; the mapped variant keeps
 * that order when it closes.
 */
#include "elf_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libelf wants elf_version() called before its other functions; the static makes that happen once,
// on the first open that gets this far.
bool libelf_ready() {
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

}  // namespace

bool elf_file::open(const void *data, size_t size) {
    close();
    const unsigned char *d = (const unsigned char *)data;
    // The identification first: libelf takes an unknown class or byte
    // order for an image it may still be asked about.
    if (!d || size < EI_NIDENT || memcmp(d, ELFMAG, SELFMAG) ||
        (d[EI_CLASS] != ELFCLASS32 && d[EI_CLASS] != ELFCLASS64) ||
        (d[EI_DATA] != ELFDATA2LSB && d[EI_DATA] != ELFDATA2MSB) || !libelf_ready())
        return false;
    bool wide = d[EI_CLASS] == ELFCLASS64;
    // Set for the moment only, so that word() can read the raw header: it needs the bytes, their
    // size and the byte order.
    data_ = d, size_ = size, eh_.e_ident[EI_DATA] = d[EI_DATA];
    uint64_t shoff = 0, shnum = 0;
    // e_shoff lies at 40 (8 bytes) in the 64-bit header and at 32 (4 bytes) in the 32-bit one;
    // e_shnum, 2 bytes, at 60 or 48. A count of 0 with a table offset set means extended
    // numbering.
    bool header = word(wide ? 40 : 32, wide ? 8 : 4, &shoff) && word(wide ? 60 : 48, 2, &shnum);
    data_ = nullptr, size_ = 0, eh_ = {};
    if (!header || (shnum == 0 && shoff != 0)) return false;
    // libelf reads an image given to it in place and does not write to it.
    Elf *e = elf_memory((char *)d, size);
    if (!e) return false;
    if (elf_kind(e) != ELF_K_ELF || !gelf_getehdr(e, &eh_) || elf_getshdrnum(e, &shnum_) != 0) {
        elf_end(e);
        eh_ = {};
        shnum_ = 0;
        return false;
    }
    // Set only once the header and section count are read, so ok() is never true for a half-opened
    // file.
    elf_ = e, data_ = d, size_ = size;
    // SIZE_MAX fails the index check in section(), so without a usable name table every section
    // name reads as "".
    if (elf_getshdrstrndx(e, &shstrndx_) != 0 || shstrndx_ >= shnum_) shstrndx_ = SIZE_MAX;
    // The count comes from the header alone; fetching the first entry shows whether the table can
    // really be read.
    GElf_Phdr first;
    if (elf_getphdrnum(e, &phnum_) != 0 || !gelf_getphdr(e, 0, &first)) phnum_ = 0;
    return true;
}

void elf_file::close() {
    if (elf_) elf_end(elf_);
    elf_ = nullptr, data_ = nullptr, size_ = 0, eh_ = {};
    shnum_ = phnum_ = 0, shstrndx_ = SIZE_MAX;
}

size_t elf_file::entry_size(Elf_Type t) const { return elf_ ? gelf_fsize(elf_, t, 1, EV_CURRENT) : 0; }

const unsigned char *elf_file::bytes(uint64_t off, uint64_t len) const {
    // Subtracting avoids the wrap of off + len: with size 100, off 90 and len 2^64 - 1 the sum
    // would be 89 and pass, while len > 10 refuses it.
    if (!data_ || off > size_ || len > size_ - off) return nullptr;
    return data_ + off;
}

// Bytes 01 02 read as 0x0201 in a little-endian file and 0x0102 in a big-endian one. n is at most
// 8.
bool elf_file::word(uint64_t off, int n, uint64_t *v) const {
    *v = 0;
    const unsigned char *p = bytes(off, (uint64_t)n);
    if (!p) return false;
    bool big = eh_.e_ident[EI_DATA] == ELFDATA2MSB;
    uint64_t r = 0;
    for (int i = 0; i < n; ++i) r |= (uint64_t)p[i] << (8 * (big ? n - 1 - i : i));
    *v = r;
    return true;
}

bool elf_file::section(size_t i, GElf_Shdr *sh) const {
    Elf_Scn *s = i < shnum_ ? elf_getscn(elf_, i) : nullptr;
    return s && gelf_getshdr(s, sh);
}

std::string_view elf_file::string_at(size_t strtab, uint64_t off, bool *in, bool *terminated) const {
    GElf_Shdr sh;
    if (in) *in = false;
    if (terminated) *terminated = false;
    // A SHT_NOBITS section has a size but no bytes in the file, so its offset points at something
    // else's contents.
    if (!section(strtab, &sh) || sh.sh_type == SHT_NOBITS || off >= sh.sh_size) return {};
    const unsigned char *p = bytes(sh.sh_offset, sh.sh_size);
    if (!p) return {};
    if (in) *in = true;
    const char *s = (const char *)p + off;
    size_t room = (size_t)(sh.sh_size - off);
    const void *nul = memchr(s, 0, room);
    if (terminated) *terminated = nul != nullptr;
    return std::string_view(s, nul ? (size_t)((const char *)nul - s) : room);
}

std::string_view elf_file::section_name(const GElf_Shdr &sh) const {
    bool terminated;
    std::string_view n = string_at(shstrndx_, sh.sh_name, nullptr, &terminated);
    return terminated ? n : std::string_view();
}

bool elf_file::segment(size_t i, GElf_Phdr *ph) const { return i < phnum_ && gelf_getphdr(elf_, (int)i, ph); }

bool elf_file::has_segment(uint32_t type) const {
    GElf_Phdr ph;
    for (size_t i = 0; i < phnum_; i++)
        if (segment(i, &ph) && ph.p_type == type) return true;
    return false;
}

// libelf takes a signed offset, hence the INT64_MAX bound. The result belongs to the handle and
// goes with elf_end().
Elf_Data *elf_file::chunk(uint64_t off, uint64_t len, Elf_Type t) const {
    if (!elf_ || !bytes(off, len) || len == 0 || off > INT64_MAX) return nullptr;
    return elf_getdata_rawchunk(elf_, (int64_t)off, (size_t)len, t);
}

std::string elf_file::note_id(uint64_t off, uint64_t len) const {
    Elf_Data *d = chunk(off, len, ELF_T_NHDR);
    if (!d) return "";
    GElf_Nhdr nh;
    size_t at = 0, name_at, desc_at;
    // gelf_getnote() returns the offset of the next note, and 0 at the end or at a note that does
    // not fit, which ends the loop.
    while ((at = gelf_getnote(d, at, &nh, &name_at, &desc_at)) > 0) {
        const char *name = (const char *)d->d_buf + name_at;
        // The name size counts the NUL, so the four bytes compared include it.
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && !memcmp(name, "GNU", 4)) {
            static const char hex[] = "0123456789abcdef";
            const unsigned char *p = (const unsigned char *)d->d_buf + desc_at;
            std::string s;
            for (uint32_t i = 0; i < nh.n_descsz; ++i) s += hex[p[i] >> 4], s += hex[p[i] & 15];
            return s;
        }
    }
    return "";
}

std::string elf_file::build_id() const {
    GElf_Shdr sh;
    for (size_t i = 0; i < shnum_; ++i)
        if (section(i, &sh) && sh.sh_type == SHT_NOTE)
            if (std::string s = note_id(sh.sh_offset, sh.sh_size); !s.empty()) return s;
    GElf_Phdr ph;
    for (size_t i = 0; i < phnum_; ++i)
        if (segment(i, &ph) && ph.p_type == PT_NOTE)
            if (std::string s = note_id(ph.p_offset, ph.p_filesz); !s.empty()) return s;
    return "";
}

std::string elf_file::debuglink() const {
    GElf_Shdr sh;
    for (size_t i = 0; i < shnum_; ++i) {
        if (!section(i, &sh) || section_name(sh) != ".gnu_debuglink") continue;
        const char *link = (const char *)bytes(sh.sh_offset, sh.sh_size);
        if (!link) continue;
        // The name ends at its NUL, before the padding and checksum; a length equal to the
        // section's size means there was no NUL.
        size_t len = strnlen(link, sh.sh_size);
        // A name, not a path: it is looked up beside the object only.
        if (len == sh.sh_size || memchr(link, '/', len)) return "";
        return std::string(link, len);
    }
    return "";
}

int open_regular_file(const char *path) {
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer. The type is then checked
    // on the descriptor, so it is that of the file really opened.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool mapped_elf_file::map(const std::string &path, size_t min_size) {
    close();
    int fd = open_regular_file(path.c_str());
    if (fd < 0) return false;
    struct stat st;
    // An empty file is refused, as mmap() takes no zero length; the upper bound keeps the cast to
    // size_t whole where that is 32 bits. The mapping outlasts the descriptor.
    if (!fstat(fd, &st) && st.st_size > 0 && (unsigned long long)st.st_size >= min_size &&
        (unsigned long long)st.st_size <= SIZE_MAX) {
        void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) data = (const unsigned char *)m, size = (size_t)st.st_size;
    }
    ::close(fd);
    return data != nullptr;
}

void mapped_elf_file::close() {
    // The reader goes first: its handle still refers to the mapped bytes.
    elf.close();
    if (data) munmap((void *)data, size);
    data = nullptr, size = 0;
}
