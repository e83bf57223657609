// The tools' ELF reader on files made here, of both classes and both byte
// orders (a 64-bit file read by a 32-bit build, a big-endian one on a
// little-endian machine), and on damaged ones: every view that would pass
// the file's end reads as absent (the ASan build watches the reads).
#include "elf_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One section, both as its header describes it and as it is really laid down. offset and size go
// into the header and may be made to lie, while at and contents decide where the bytes go, so
// damage to a header never moves the data.
struct section_model {
    std::string name;
    uint32_t type = 0, link = 0;
    uint64_t offset = 0, size = 0;
    std::string contents;
    uint64_t at = 0;  // where the contents lie, whatever the header says
};

// A file of a loadable segment over all of it, a note segment, and the
// sections: names, symbols, their strings, a build-ID note, a debug link.
struct elf_model {
    // The fields default to a sound file, and a test changes them between construction and
    // bytes(). Nothing is laid out again after the constructor, so a changed contents has to keep
    // its length or the places of the later parts no longer hold.
    bool wide = true, big = false;
    unsigned char cls = 0, data = 0;  // 0: of wide and big
    uint16_t machine = EM_ARM, shentsize = 0, shnum = 0, shstrndx = 1, phnum = 2;
    // shoff is what the file header claims and shoff_at where the section headers really lie.
    // bytes() cuts the finished file to cut bytes, and UINT64_MAX leaves it whole.
    uint64_t phoff = 0, shoff = 0, shoff_at = 0, cut = UINT64_MAX;
    std::vector<section_model> sections;
    uint64_t note_offset = 0, note_size = 0;

    // Builds the symbols, strings and note in the chosen class and byte order, then gives each
    // section its place after the program headers, rounded up to 8 bytes, with the section headers
    // last. A 64-bit model has its names at 176, symbols at 240 and section headers at 368, 752
    // bytes in all; a 32-bit one ends at 524.
    elf_model(bool w, bool b) : wide(w), big(b) {
        std::string syms;  // null, then "main" at 0x1001 (Thumb), then "helper"
        auto sym = [&](uint32_t name, uint64_t value, uint64_t size, unsigned char info) {
            std::string e;
            // The two classes order a symbol's fields differently: 64-bit has info, other and
            // section index before value and size, 24 bytes in all, and 32-bit has them after, 16
            // bytes in all.
            if (wide) {
                e += put(name, 4), e += (char)info, e += '\0', e += put(1, 2), e += put(value, 8), e += put(size, 8);
            } else {
                e += put(name, 4), e += put(value, 4), e += put(size, 4), e += (char)info, e += '\0', e += put(1, 2);
            }
            syms += e;
        };
        sym(0, 0, 0, 0);
        // The first argument is an offset into .strtab below: "main" starts at 1, after the
        // leading NUL, and "helper" at 6.
        sym(1, 0x1001, 0x20, GELF_ST_INFO(STB_GLOBAL, STT_FUNC));
        sym(6, 0x2000, 0x10, GELF_ST_INFO(STB_LOCAL, STT_FUNC));
        // A note is three words (name size, descriptor size, type), then the name and the
        // descriptor: 12 + 4 + 4 = 20 bytes. The length given for "GNU\0" keeps its NUL in the
        // string.
        std::string note = put(4, 4) + put(4, 4) + put(NT_GNU_BUILD_ID, 4) + std::string("GNU\0", 4) + "\xde\xad\xbe\xef";
        // The order matters: the symbol table's link, 3, is the index of .strtab here, shstrndx is
        // 1, and the tests damage sections by these same indexes.
        sections = {{"", SHT_NULL, 0, 0, 0, ""},
                    {".shstrtab", SHT_STRTAB, 0, 0, 0, ""},
                    {".symtab", SHT_SYMTAB, 3, 0, 0, syms},
                    {".strtab", SHT_STRTAB, 0, 0, 0, std::string("\0main\0helper\0", 13)},
                    {".note.gnu.build-id", SHT_NOTE, 0, 0, 0, note},
                    {".gnu_debuglink", SHT_PROGBITS, 0, 0, 0, std::string("app.debug\0\0\0\x12\x34\x56\x78", 16)}};
        std::string names;
        for (section_model &s : sections) {
            s.offset = names.size();  // for now: the name's place
            names += s.name + '\0';
        }
        // Set before the layout loop, which takes each section's size from its contents; the
        // names' 61 bytes push the symbols on by 64.
        sections[1].contents = names;
        uint64_t at = ehsize() + phnum * phentsize();
        phoff = ehsize();
        for (section_model &s : sections) {
            s.size = s.contents.size();
            // The empty null section gets offset 0, as its header should have; the others start at
            // the running place.
            s.offset = s.at = s.contents.empty() ? 0 : at;
            at += (s.size + 7) & ~7ull;
        }
        // The note segment keeps its own copy of the note's place and size, so that a test can
        // damage the section's header and leave the segment's whole, or damage both.
        note_offset = sections[4].offset, note_size = sections[4].size;
        shoff = shoff_at = at;
        shnum = (uint16_t)sections.size();
        shentsize = wide ? 64 : 40;
    }
    uint64_t ehsize() const { return wide ? 64 : 52; }
    uint64_t phentsize() const { return wide ? 56 : 32; }
    // The low n bytes of v in the file's byte order; higher ones are dropped. put(0x1001, 4) gives
    // 01 10 00 00 little-endian and 00 00 10 01 big-endian. n must not pass 8, or the shift would
    // reach the width of v.
    std::string put(uint64_t v, int n) const {
        std::string s(n, '\0');
        for (int i = 0; i < n; i++) s[big ? n - 1 - i : i] = (char)(v >> (8 * i));
        return s;
    }
    // A field as wide as the class's addresses. In a 32-bit file an oversized value is cut to its
    // low half, so UINT64_MAX is written as 0xffffffff and is still far past the end.
    std::string word(uint64_t v) const { return put(v, wide ? 8 : 4); }

    // Writes the file from front to back, with the header fields as they stand now and the data at
    // the places the constructor chose. It can be called again, since it changes nothing in the
    // model.
    std::string bytes() const {
        std::string names = sections[1].contents;
        // The literal is split because a hex escape takes every hex digit after it, and the E of
        // ELF is one.
        std::string f = "\x7f" "ELF";
        f += (char)(cls ? cls : wide ? ELFCLASS64 : ELFCLASS32);
        f += (char)(data ? data : big ? ELFDATA2MSB : ELFDATA2LSB);
        f += (char)EV_CURRENT;
        f.resize(EI_NIDENT, '\0');
        f += put(ET_DYN, 2) + put(machine, 2) + put(EV_CURRENT, 4) + word(0) + word(phoff) + word(shoff) +
             put(0, 4) + put(ehsize(), 2) + put(phentsize(), 2) + put(phnum, 2) + put(shentsize, 2) +
             put(shnum, 2) + put(shstrndx, 2);
        // Counted from the sections there are, not from shnum, so a false count in the header does
        // not change the size of the file.
        uint64_t total = shoff_at + sections.size() * (wide ? 64 : 40);
        auto phdr = [&](uint32_t type, uint64_t off, uint64_t size) {
            // The flags are the second field of a 64-bit program header but the last but one of a
            // 32-bit one; the sizes are 56 and 32 bytes.
            if (wide)
                return put(type, 4) + put(PF_R, 4) + word(off) + word(off) + word(off) + word(size) + word(size) + word(4);
            return put(type, 4) + word(off) + word(off) + word(off) + word(size) + word(size) + put(PF_R, 4) + word(4);
        };
        // Two program headers are written whatever phnum says, so 65,535 of them is a claim the
        // file cannot hold.
        f += phdr(PT_LOAD, 0, total) + phdr(PT_NOTE, note_offset, note_size);
        for (const section_model &s : sections) {
            // The null section has at 0, and resizing to that would throw away the headers already
            // written.
            if (s.contents.empty()) continue;
            f.resize(s.at, '\0');
            f += s.contents;
        }
        f.resize(shoff_at, '\0');
        uint64_t name_at = 0;
        for (const section_model &s : sections) {
            // The size of one symbol, by which a reader can count them: 72 / 24 or 48 / 16 gives
            // 3, the null symbol included.
            uint64_t entsize = s.type == SHT_SYMTAB ? (wide ? 24 : 16) : 0;
            if (wide)
                f += put((uint32_t)name_at, 4) + put(s.type, 4) + word(0) + word(0) + word(s.offset) + word(s.size) +
                     put(s.link, 4) + put(0, 4) + word(1) + word(entsize);
            else
                f += put((uint32_t)name_at, 4) + put(s.type, 4) + word(0) + word(0) + word(s.offset) + word(s.size) +
                     put(s.link, 4) + put(0, 4) + word(1) + word(entsize);
            // Follows the same order as the constructor's joining of the names, each with its NUL:
            // .shstrtab is at 1, .symtab at 11, .strtab at 19.
            name_at += s.name.size() + 1;
        }
        // Last of all, so that the headers still describe the whole file and a cut leaves them
        // pointing past its end.
        if (cut < f.size()) f.resize(cut);
        return f;
    }
};

struct read_back {
    bool ok = false;
    size_t sections = 0, segments = 0;
    std::vector<std::string> symbols;  // "name@value" of the symbol table, names that end inside it
    bool symtab_in = false;
    std::string build_id, debuglink;
    unsigned machine = 0;
};

// Opens the bytes and gathers what the tests compare. A refused file gives the defaults with ok
// false. The names are copied out of their views, so the result may outlive a temporary passed in.
read_back read(const std::string &bytes) {
    read_back r;
    elf_file f;
    r.ok = f.open(bytes.data(), bytes.size());
    if (!r.ok) return r;
    r.sections = f.section_count(), r.segments = f.segment_count();
    r.machine = f.header().e_machine;
    GElf_Shdr sh;
    for (size_t i = 0; i < f.section_count(); i++) {
        if (!f.section(i, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        r.symtab_in = f.each_symbol(sh, [&](const GElf_Sym &s) {
            bool in, terminated;
            std::string_view n = f.string_at(sh.sh_link, s.st_name, &in, &terminated);
            // The null symbol drops out by its empty name, and a name that runs to the end of its
            // strings without a NUL is left out too.
            if (in && terminated && !n.empty()) r.symbols.push_back(std::string(n) + "@" + std::to_string(s.st_value));
        });
    }
    r.build_id = f.build_id(), r.debuglink = f.debuglink();
    return r;
}

// In the table's order, which the comparison checks. 4097 is 0x1001, so the Thumb bit is expected
// to stay in the value as read.
const std::vector<std::string> all_symbols = {"main@4097", "helper@8192"};

TEST(ElfFile, ReadsBothClassesAndBothByteOrders) {
    for (bool wide : {false, true})
        for (bool big : {false, true}) {
            elf_model m(wide, big);
            read_back r = read(m.bytes());
            SCOPED_TRACE(std::string(wide ? "64" : "32") + (big ? "-bit big-endian" : "-bit little-endian"));
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.machine, (unsigned)EM_ARM);
            EXPECT_EQ(r.sections, 6u);
            EXPECT_EQ(r.segments, 2u);
            EXPECT_EQ(r.symbols, all_symbols);
            EXPECT_EQ(r.build_id, "deadbeef");
            EXPECT_EQ(r.debuglink, "app.debug");
        }
}

TEST(ElfFile, DamagedFilesReadAsFarAsTheyGoAndNoFurther) {
    // One change to a sound model and what must still be read after it. Where ok is false the
    // remaining fields are not compared.
    struct damage {
        const char *what;
        std::function<void(elf_model &)> change;
        bool ok;
        std::vector<std::string> symbols;
        const char *build_id, *debuglink;
        size_t segments;
    };
    // Each case breaks one thing and expects the rest to be read. The huge symbol table tries a
    // sum that wraps: in a 64-bit file 240 + (UINT64_MAX - 8) comes to 231, which would look
    // inside the file. The note of a huge name damages the bytes that section and segment share,
    // so neither gives a build ID, while 14 bytes of a note end inside its name.
    const damage cases[] = {
        {"unknown class", [](elf_model &m) { m.cls = 3; }, false, {}, "", "", 0},
        {"unknown byte order", [](elf_model &m) { m.data = 3; }, false, {}, "", "", 0},
        {"cut in the file header", [](elf_model &m) { m.cut = m.ehsize() - 1; }, false, {}, "", "", 0},
        // Section headers that do not lie whole inside the file are none;
        // the segments are still read.
        {"cut in the section headers", [](elf_model &m) { m.cut = m.shoff + 10; }, true, {}, "deadbeef", "", 2},
        {"section headers past the end", [](elf_model &m) { m.shoff = 0x7fff0000; }, true, {}, "deadbeef", "", 2},
        {"section headers at the last byte", [](elf_model &m) { m.shoff = UINT64_MAX; }, true, {}, "deadbeef", "",
         2},
        {"65,535 section headers", [](elf_model &m) { m.shnum = 65535; }, true, {}, "deadbeef", "", 2},
        {"a count of sections past the header's (extended numbering)", [](elf_model &m) { m.shnum = 0; },
         false, {}, "", "", 0},
        {"program headers past the end", [](elf_model &m) { m.phoff = 0x7fff0000; }, true, all_symbols,
         "deadbeef", "app.debug", 0},
        {"65,535 program headers", [](elf_model &m) { m.phnum = 65535; }, true, all_symbols, "deadbeef",
         "app.debug", 0},
        {"symbol table past the end", [](elf_model &m) { m.sections[2].offset = 0x7fff0000; }, true, {},
         "deadbeef", "app.debug", 2},
        {"symbol table of a huge size", [](elf_model &m) { m.sections[2].size = UINT64_MAX - 8; }, true, {},
         "deadbeef", "app.debug", 2},
        {"symbol table of a part of an entry more", [](elf_model &m) { m.sections[2].size += 5; }, true,
         all_symbols, "deadbeef", "app.debug", 2},
        {"strings linked past the sections", [](elf_model &m) { m.sections[2].link = 60; }, true, {},
         "deadbeef", "app.debug", 2},
        {"strings past the end", [](elf_model &m) { m.sections[3].offset = 0x7fff0000; }, true, {},
         "deadbeef", "app.debug", 2},
        {"strings without their last NUL", [](elf_model &m) { m.sections[3].size -= 1; }, true, {"main@4097"},
         "deadbeef", "app.debug", 2},
        {"a section note past the end", [](elf_model &m) { m.sections[4].offset = 0x7fff0000; }, true,
         all_symbols, "deadbeef", "app.debug", 2},  // the segment's note stands in
        {"a note of a huge name", [](elf_model &m) { m.sections[4].contents.replace(0, 4, m.put(~0u, 4)); },
         true, all_symbols, "", "app.debug", 2},
        {"notes cut in both places",
         [](elf_model &m) { m.sections[4].size = 14, m.note_size = 14; }, true, all_symbols, "", "app.debug", 2},
        {"a debug link that is a path", [](elf_model &m) { m.sections[5].contents.replace(0, 4, "../x"); }, true,
         all_symbols, "deadbeef", "", 2},
        {"a debug link without its NUL", [](elf_model &m) { m.sections[5].size = 9; }, true, all_symbols,
         "deadbeef", "", 2},
    };
    for (bool wide : {false, true})
        for (bool big : {false, true})
            for (const damage &c : cases) {
                SCOPED_TRACE(std::string(c.what) + (wide ? ", 64-bit" : ", 32-bit") + (big ? " big-endian" : ""));
                elf_model m(wide, big);
                // The change comes before bytes(), which writes the header fields from the model
                // as it then is.
                c.change(m);
                read_back r = read(m.bytes());
                EXPECT_EQ(r.ok, c.ok);
                if (!r.ok) continue;
                EXPECT_EQ(r.symbols, c.symbols);
                EXPECT_EQ(r.build_id, c.build_id);
                EXPECT_EQ(r.debuglink, c.debuglink);
                EXPECT_EQ(r.segments, c.segments);
            }
}

// Every cut of a whole file: refused or read without a look past its end.
TEST(ElfFile, EveryCutOfAFileIsReadWithinIt) {
    for (bool wide : {false, true}) {
        std::string whole = elf_model(wide, false).bytes();
        // From no bytes at all up to the whole file, both ends included, so that each boundary
        // between headers and data is crossed one byte at a time.
        for (size_t n = 0; n <= whole.size(); n++) {
            // A copy of its own size, so that ASan sees any read past it.
            std::vector<unsigned char> cut(whole.begin(), whole.begin() + (ptrdiff_t)n);
            elf_file f;
            if (!f.open(cut.data(), cut.size())) continue;
            read_back r = read(std::string(cut.begin(), cut.end()));
            // The same bytes in another buffer must be accepted again. How many symbols are left
            // depends on the cut, so only the most there can be, two, is checked.
            EXPECT_TRUE(r.ok);
            EXPECT_LE(r.symbols.size(), 2u);
        }
    }
}

TEST(ElfFile, ViewsAndWordsStopAtTheEnd) {
    std::string b = elf_model(false, true).bytes();
    elf_file f;
    ASSERT_TRUE(f.open(b.data(), b.size()));
    uint64_t v = 1;
    // e_machine lies at 18, after the 16 identification bytes and the 2 of the type. EM_ARM is 40,
    // stored as 00 28; read in the wrong order it would be 10240.
    EXPECT_TRUE(f.word(18, 2, &v));
    EXPECT_EQ(v, (uint64_t)EM_ARM);  // in the file's byte order
    // Only the first of the two bytes is inside the file. The word is refused whole, and v is set
    // to 0 and not left at its earlier value.
    EXPECT_FALSE(f.word(b.size() - 1, 2, &v));
    EXPECT_EQ(v, 0u);
    // Offset and size add up to 1 when they wrap, so a check of the sum alone would let this
    // through.
    EXPECT_EQ(f.bytes(UINT64_MAX, 2), nullptr);
    EXPECT_EQ(f.bytes(b.size(), 1), nullptr);
    // An empty view exactly at the end is still a view, unlike one of a single byte there.
    EXPECT_NE(f.bytes(b.size(), 0), nullptr);
    bool in = true;
    // Section 3 is .strtab, 13 bytes long. in starts out true, so the check below shows that the
    // call itself cleared it.
    EXPECT_EQ(f.string_at(3, 1u << 20, &in), "");
    EXPECT_FALSE(in);
    EXPECT_EQ(f.string_at(3, 1, &in), "main");
    EXPECT_TRUE(in);
}

// What a caller hands a path to: only a regular file is mapped; a FIFO
// (whose open or read would wait for a writer) is let go at once.
TEST(ElfFile, OnlyARegularFileIsMapped) {
    char dir[] = "/tmp/kestro-elf-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo", file = std::string(dir) + "/file";
    // Nothing ever opens this FIFO for writing, so an open that waited for a writer would hang the
    // test and not merely fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string b = elf_model(true, false).bytes();
    FILE *out = fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(b.data(), 1, b.size(), out);
    fclose(out);
    // Being mapped and being ELF are checked apart; the directory itself and a name that does not
    // exist must fail both without harm to the caller.
    struct { std::string path; bool mapped, elf; } cases[] = {
        {fifo, false, false}, {dir, false, false}, {file, true, true}, {std::string(dir) + "/none", false, false}};
    for (auto &c : cases) {
        mapped_elf_file m(c.path);
        EXPECT_EQ(m.mapped(), c.mapped) << c.path;
        EXPECT_EQ(m.elf.ok(), c.elf) << c.path;
        if (c.elf) {
            EXPECT_EQ(m.elf.build_id(), "deadbeef");
        }
    }
    // The file is sound, but the least size asked for is one byte more than it has, so map() has
    // to refuse it.
    mapped_elf_file small;
    EXPECT_FALSE(small.map(file, b.size() + 1));  // shorter than the caller's least
    // The directory goes last, since rmdir removes only an empty one.
    unlink(fifo.c_str()), unlink(file.c_str()), rmdir(dir);
    elf_file f;
    EXPECT_FALSE(f.open(nullptr, 0));
    // The right magic alone is not enough: four bytes do not even fill the identification part of
    // the header.
    EXPECT_FALSE(f.open("\x7f" "ELF", 4));
}

}  // namespace
