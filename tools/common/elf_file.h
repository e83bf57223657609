// The tools' one reader of ELF files, of either class and either byte order
// (libelf's gelf), from bytes the caller has read or mapped: the caller
// opens the file (a FIFO or a device must not block it) and keeps the
// bytes while the reader lives. Every view into the file is checked
// against its end; what lies outside it reads as absent.
#pragma once

#include <gelf.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

class elf_file {
public:
    elf_file() = default;
    ~elf_file() { close(); }
    elf_file(const elf_file &) = delete;
    elf_file &operator=(const elf_file &) = delete;

    // False unless the bytes are an ELF file of a known class and byte
    // order. Section headers that do not lie whole inside it are none
    // (section_count() 0), its segments still read. A count of sections past
    // the header's own field (extended numbering) is refused: libelf would
    // take memory for each before any caller's bound on them.
    bool open(const void *data, size_t size);
    void close();
    bool ok() const { return elf_ != nullptr; }

    // The file header, in this machine's byte order.
    const GElf_Ehdr &header() const { return eh_; }
    unsigned char elf_class() const { return eh_.e_ident[EI_CLASS]; }
    bool wide() const { return elf_class() == ELFCLASS64; }
    // The size of one entry of this class (ELF_T_SHDR, ELF_T_SYM, ...).
    size_t entry_size(Elf_Type t) const;

    // The bytes at [off, off + len) of the file, or nullptr where they
    // would pass its end.
    const unsigned char *bytes(uint64_t off, uint64_t len) const;
    uint64_t size() const { return size_; }
    // An n-byte word at off in the file's byte order; false past its end.
    bool word(uint64_t off, int n, uint64_t *v) const;

    size_t section_count() const { return shnum_; }
    // The section of the section names, SIZE_MAX where there is none.
    size_t names_section() const { return shstrndx_; }
    bool section(size_t i, GElf_Shdr *sh) const;
    // The string at off in the string table of section strtab: "" with
    // *in false where off or the table lies outside; up to its NUL, else
    // to the table's end with *terminated false.
    std::string_view string_at(size_t strtab, uint64_t off, bool *in = nullptr, bool *terminated = nullptr) const;
    // The name of section header sh, "" where it has none in the file.
    std::string_view section_name(const GElf_Shdr &sh) const;

    // Program headers: none where they do not lie whole inside the file.
    size_t segment_count() const { return phnum_; }
    bool segment(size_t i, GElf_Phdr *ph) const;
    bool has_segment(uint32_t type) const;

    // Calls f(const GElf_Sym &) for each symbol of the table in section sh
    // (the entries that fit; the table's own entry size is not trusted).
    // False when its table does not lie inside the file.
    template <class F> bool each_symbol(const GElf_Shdr &sh, F &&f) const {
        if (sh.sh_size == 0) return bytes(sh.sh_offset, 0) != nullptr;
        Elf_Data *d = chunk(sh.sh_offset, sh.sh_size, ELF_T_SYM);
        if (!d) return false;
        size_t n = d->d_size / entry_size(ELF_T_SYM);
        for (size_t k = 0; k < n; k++) {
            GElf_Sym s;
            if (gelf_getsym(d, (int)k, &s)) f(s);
        }
        return true;
    }

    // The NT_GNU_BUILD_ID note as lowercase hex: the section notes first
    // (a debug file's program headers point at no contents), then the
    // segments'; "" if none.
    std::string build_id() const;
    // The file name .gnu_debuglink gives, "" if none or if it is a path.
    std::string debuglink() const;

private:
    Elf_Data *chunk(uint64_t off, uint64_t len, Elf_Type t) const;
    std::string note_id(uint64_t off, uint64_t len) const;

    Elf *elf_ = nullptr;
    const unsigned char *data_ = nullptr;
    uint64_t size_ = 0;
    GElf_Ehdr eh_ = {};
    size_t shnum_ = 0, phnum_ = 0, shstrndx_ = SIZE_MAX;
};

// Opens path for reading only if it is a regular file: a FIFO or a device
// would block or answer without end. Never our controlling terminal. -1
// otherwise.
int open_regular_file(const char *path);

// A regular file mapped whole and read as ELF: elf.ok() false when it is
// no ELF file; mapped() false when it is no regular file at all.
struct mapped_elf_file {
    const unsigned char *data = nullptr;
    size_t size = 0;
    elf_file elf;

    mapped_elf_file() = default;
    explicit mapped_elf_file(const std::string &path) { open(path); }
    ~mapped_elf_file() { close(); }
    mapped_elf_file(const mapped_elf_file &) = delete;
    mapped_elf_file &operator=(const mapped_elf_file &) = delete;

    // Maps path (a regular file of at least min_size bytes); false if not.
    bool map(const std::string &path, size_t min_size = 0);
    // map(), then reads it as ELF: true when it is one.
    bool open(const std::string &path, size_t min_size = 0) { return map(path, min_size) && elf.open(data, size); }
    bool mapped() const { return data != nullptr; }
    void close();
};
