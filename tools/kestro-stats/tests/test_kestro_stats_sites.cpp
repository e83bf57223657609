// Site numbers and the kestro_sites reader, on sections written by hand in
// the macros' layout, built for this target and, where their compilers are
// installed, for the others.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_stats.h"
#include "sites.h"

namespace {

// FNV-1a worked out independently of the code under test.
TEST(SiteNumber, IsFnv1aOfFileFunctionAndLine) {
    // The expected numbers are literals, so a change to the hash shows up here first. The second
    // path holds a two-byte UTF-8 letter, and the third line is the largest uint32_t. The same
    // three triples are the sites of the fixture, and their numbers serve as map keys in the tests
    // below.
    struct { const char *file, *function; uint32_t line, number; } cases[] = {
        {"src/parser.c", "parse_frame", 42, 0x0c6e77cbu},
        {"src/caf\xc3\xa9.c", "brew", 7, 0xd99e231cu},
        {"lib/pool.cpp", "pool::grow", 4294967295u, 0x8a333c04u},
    };
    for (auto &c : cases) EXPECT_EQ(ks_site_number(c.file, c.function, c.line), c.number) << c.file;
    // The separating zero bytes keep the fields apart.
    EXPECT_NE(ks_site_number("ab", "c", 1), ks_site_number("a", "bc", 1));
    // With the line written as decimal text and no separators, both sides would read ab12. The
    // pair above does the same for the border between file and function.
    EXPECT_NE(ks_site_number("a", "b", 12), ks_site_number("a", "b1", 2));
}

// Three builds come from single path macros, the others from one colon-separated list. Empty
// pieces are skipped, so an empty list adds nothing.
std::vector<std::string> fixtures() {
    std::vector<std::string> v = {FIXTURE_LIB, FIXTURE_PIE, FIXTURE_FIXED};
    std::stringstream foreign(FOREIGN_FIXTURES);
    for (std::string p; std::getline(foreign, p, ':');)
        if (!p.empty()) v.push_back(p);
    return v;
}

// The size assertion returns from this helper only, not from the test that called it. Since origin
// is compared with the path given, the map must come from a read of that one file.
void expect_fixture_sites(const ks_site_map &sites, const std::string &origin) {
    ASSERT_EQ(sites.size(), 3u) << origin;
    const ks_site &a = sites.at(0x0c6e77cbu), &b = sites.at(0xd99e231cu), &c = sites.at(0x8a333c04u);
    EXPECT_EQ(a.file, "src/parser.c");
    EXPECT_EQ(a.function, "parse_frame");
    EXPECT_EQ(a.line, 42u);
    // The has_ flags are checked apart from the names because a null pointer in the section is a
    // state of its own, not an empty name.
    EXPECT_TRUE(a.has_type && a.has_group);
    EXPECT_EQ(a.type_name, "frame");
    EXPECT_EQ(a.group_name, "net");
    EXPECT_EQ(b.file, "src/caf\xc3\xa9.c");
    EXPECT_FALSE(b.has_type || b.has_group);  // null pointers stay null
    EXPECT_EQ(c.function, "pool::grow");
    EXPECT_EQ(c.line, 4294967295u);
    EXPECT_TRUE(c.has_type);
    EXPECT_FALSE(c.has_group);
    EXPECT_EQ(c.origin, origin);
}

TEST(SiteReader, ReadsEveryBuildOfTheFixture) {
    std::vector<std::string> files = fixtures();
    // A mere expectation, so that with a compiler missing the test fails but still checks the
    // builds it has. Six is the three native builds and three foreign ones.
    EXPECT_EQ(files.size(), 6u) << "a cross compiler is missing; only " << files.size()
                                << " builds of the fixture were read";
    for (const std::string &path : files) {
        // A fresh map and collision list for each build, so that sites left from an earlier path
        // can't stand in for ones this read missed.
        ks_site_map sites;
        std::vector<std::string> collisions;
        EXPECT_EQ(ks_read_sites(path, &sites, &collisions), "") << path;
        expect_fixture_sites(sites, path);
        EXPECT_TRUE(collisions.empty()) << path;
    }
    // Every build read into one map: the same sites again are no collision.
    ks_site_map all;
    std::vector<std::string> collisions;
    // The results are dropped because the loop above already expected each of these reads to
    // succeed.
    for (const std::string &path : files) ks_read_sites(path, &all, &collisions);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(collisions.empty());
}

// A file that can't be opened gives an empty string rather than an error, which the caller catches
// by asserting a minimum size.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns a file under /tmp from construction to the end of its scope. It must not be copied, since
// the copy's destructor would remove the file while the other still names it. The checks are
// expectations because a fatal gtest assertion can't be used in a constructor.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string &bytes) {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/kestro-sites-test.XXXXXX";
        int fd = mkstemp(t);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
        path = t;
    }
    ~temp_file() { unlink(path.c_str()); }
};

// A cut or damaged file is refused or read as far as it goes, never read
// past its end (the ASan build watches the reads); a cut one that is read
// gives the fixture's sites.
TEST(SiteReader, CutOrDamagedFilesAreRefusedOrReadRight) {
    for (const std::string &path : fixtures()) {
        std::string whole = slurp(path);
        ASSERT_GT(whole.size(), 1000u) << path;
        std::vector<std::string> variants = {"", "\x7f" "ELF", "not an ELF file at all"};
        // The step grows with the file, which keeps the count of cuts at 211 or fewer. For 21,100
        // bytes the step is 101 and there are 209 cuts, beginning with the empty file.
        for (size_t n = 0; n < whole.size(); n += 1 + whole.size() / 211) {
            temp_file t(whole.substr(0, n));
            ks_site_map sites;
            std::vector<std::string> collisions;
            // A refusal is accepted with whatever message it gives. Only a read that claims
            // success has to deliver all three sites.
            if (ks_read_sites(t.path, &sites, &collisions).empty()) expect_fixture_sites(sites, t.path);
        }
        // The fixed seed and the standard's defined mt19937 sequence make a failing variant come
        // back on the next run.
        std::mt19937 gen(7);
        for (int i = 0; i < 200; ++i) {  // bytes changed where the headers are
            std::string b = whole;
            // The mask is 1 to 255 and never 0, so each XOR really alters its byte. The offsets
            // stay within the first 4096 bytes, or the whole file if it is smaller.
            for (int k = 0; k < 4; ++k) b[gen() % std::min<size_t>(b.size(), 4096)] ^= (char)(1 + gen() % 255);
            // One more change may fall anywhere, so that strings, section contents and headers at
            // the end of the file are reached too.
            b[gen() % b.size()] ^= (char)(1 + gen() % 255);
            variants.push_back(b);
        }
        // Byte 4 of an ELF file is its class, 1 for 32-bit and 2 for 64-bit, so 3 is neither.
        std::string bad_class = whole;
        bad_class[4] = 3;
        variants.push_back(bad_class);
        for (const std::string &bytes : variants) {
            temp_file t(bytes);
            ks_site_map sites;
            std::vector<std::string> collisions;
            // The bound checked next divides by 24, the size of the smallest site description:
            // four 4-byte pointers and 8 bytes for the line and padding. A file of 2,400 bytes can
            // therefore give at most 100 sites.
            std::string why = ks_read_sites(t.path, &sites, &collisions);
            // Changed bytes may still make a readable file with other sites,
            // but never more than the section could hold.
            EXPECT_LE(sites.size(), bytes.size() / 24) << why;
        }
    }
    ks_site_map sites;
    std::vector<std::string> collisions;
    EXPECT_EQ(ks_read_sites("/nonexistent/app", &sites, &collisions),
              "cannot open: No such file or directory");
    EXPECT_EQ(ks_read_sites("/tmp", &sites, &collisions), "not a regular file");
}

// ---- ELF files made here: both widths, both byte orders -------------------

struct made_site {
    // The pointers stand in the order make_elf writes them into a description. A null one is
    // written as zero.
    const char *file, *function, *type_name, *group_name;
    uint32_t line;
};

// A small ELF file of one loadable segment at 0x10000 holding the strings,
// a kestro_sites section and, if addends, a RELA table of RELATIVE
// relocations for its pointers (which then hold zero in place, as a
// linker leaves them); else the pointers hold their addresses.
std::string make_elf(bool is64, bool big, uint16_t machine, uint32_t relative, bool addends,
                     const std::vector<made_site> &sites) {
    // A base other than zero keeps addresses and file offsets apart, so a reader that took a
    // pointer for an offset would miss the strings.
    const uint64_t base = 0x10000;
    // The layout follows from the pointer width p. A description is four pointers, a 4-byte line
    // and 4 bytes of padding: 40 bytes with p = 8 and 24 with p = 4. A RELA entry is three words
    // of p bytes.
    const size_t p = is64 ? 8 : 4, ehsize = is64 ? 64 : 52, phsize = is64 ? 56 : 32;
    const size_t shsize = is64 ? 64 : 40, stride = 4 * p + 8, relsize = is64 ? 24 : 12;
    // Room for the ELF header and the one program header is kept free here and filled in last,
    // once the offsets and the file size are known.
    std::string f(ehsize + phsize, '\0');
    // Writes the low n bytes of v in the file's byte order and grows the file with zeros when
    // needed. The value 0x0102 in two bytes becomes 01 02 when big and 02 01 otherwise. Fields
    // that are never put stay zero.
    auto put = [&](size_t off, uint64_t v, size_t n) {
        if (f.size() < off + n) f.resize(off + n, '\0');
        for (size_t i = 0; i < n; ++i) f[off + i] = (char)(v >> (8 * (big ? n - 1 - i : i)));
    };
    // Rounds the size up to a multiple of 8, so 84 becomes 88 and 88 stays.
    auto align = [&] { f.resize((f.size() + 7) & ~size_t(7), '\0'); };
    // Returns the address the text will have when loaded, taken before it is appended. Null gives
    // 0, which later marks a pointer that gets no relocation.
    auto add_string = [&](const char *text) -> uint64_t {
        if (!text) return 0;
        uint64_t at = base + f.size();
        f.append(text, strlen(text) + 1);
        return at;
    };
    std::vector<uint64_t> pointers;
    for (const made_site &s : sites)
        for (const char *t : {s.file, s.function, s.type_name, s.group_name}) pointers.push_back(add_string(t));
    align();
    size_t sites_at = f.size();
    std::vector<std::pair<uint64_t, uint64_t>> relocs;  // where, addend
    for (size_t i = 0; i < sites.size(); ++i) {
        for (size_t k = 0; k < 4; ++k) {
            uint64_t v = pointers[i * 4 + k], where = sites_at + i * stride + k * p;
            // A null pointer must get no entry: a relocation with addend 0 would say nothing the
            // zero in place does not. The place is recorded as an address, not as a file offset.
            if (addends && v) relocs.push_back({base + where, v});
            // With addends the place holds zero, so the reader can learn the name's address only
            // from the relocation table.
            put(where, addends ? 0 : v, p);
        }
        put(sites_at + i * stride + 4 * p, sites[i].line, 4);
        put(sites_at + i * stride + 4 * p + 4, 0, 4);
    }
    // No alignment is needed here, as both strides, 24 and 40, are multiples of 8. Without addends
    // the list is empty and the table has size 0.
    size_t rel_at = f.size();
    for (size_t i = 0; i < relocs.size(); ++i) {
        put(rel_at + i * relsize, relocs[i].first, p);
        // The info word packs symbol and type differently in the two widths, but with symbol 0 it
        // is just the type in both.
        put(rel_at + i * relsize + p, relative, p);  // symbol 0
        put(rel_at + i * relsize + 2 * p, relocs[i].second, p);
    }
    // The section names start at offsets 1, 11 and 24 of this table, which are the name fields
    // used below. Changing a name here shifts those after it.
    const char names[] = "\0.shstrtab\0kestro_sites\0.rela.dyn";
    size_t names_at = f.size();
    f.append(names, sizeof names);
    align();
    size_t sh_at = f.size();
    // The types are 0 for the null section, 3 for a string table, 1 for program data and 4 for
    // RELA. Only the sites section is given an address, so the relocation table can be found only
    // by its file offset.
    struct { uint32_t name, type; uint64_t addr, off, size; } sections[] = {
        {0, 0, 0, 0, 0},
        {1, 3, 0, names_at, sizeof names},
        {11, 1, base + sites_at, sites_at, sites.size() * stride},
        {24, 4, 0, rel_at, relocs.size() * relsize},
    };
    for (size_t i = 0; i < 4; ++i) {
        size_t o = sh_at + i * shsize;
        put(o, sections[i].name, 4);
        put(o + 4, sections[i].type, 4);
        // The flags, p bytes at offset 8, are left zero, which is why the address comes at 8 + p.
        // The same formulas serve both widths: the entry size lands at 56 in a 64-bit header and
        // at 36 in a 32-bit one.
        put(o + 8 + p, sections[i].addr, p);
        put(o + 8 + 2 * p, sections[i].off, p);
        put(o + 8 + 3 * p, sections[i].size, p);
        put(o + 16 + 5 * p, sections[i].type == 4 ? relsize : 0, p);
    }
    memcpy(&f[0], "\x7f" "ELF", 4);
    f[4] = is64 ? 2 : 1;
    f[5] = big ? 2 : 1;
    f[6] = 1;
    put(16, 3, 2);  // ET_DYN
    put(18, machine, 2);
    put(20, 1, 4);
    put(24 + p, ehsize, p);         // e_phoff
    put(24 + 2 * p, sh_at, p);      // e_shoff
    // This is offset 52 in a 64-bit header and 40 in a 32-bit one. The six 2-byte fields from here
    // on have the same order in both.
    size_t h = 28 + 3 * p;          // after e_flags
    put(h, ehsize, 2);
    put(h + 2, phsize, 2);
    put(h + 4, 1, 2);
    put(h + 6, shsize, 2);
    put(h + 8, 4, 2);
    put(h + 10, 1, 2);              // e_shstrndx
    // The one PT_LOAD: the whole file at base.
    size_t o = ehsize;
    put(o, 1, 4);
    // The two widths order the program header differently: the 64-bit one has its flags right
    // after the type, the 32-bit one has the file offset there. The size must be taken now, after
    // everything has been appended.
    if (is64) {
        put(o + 8, 0, 8);
        put(o + 16, base, 8);
        put(o + 32, f.size(), 8);
    } else {
        put(o + 4, 0, 4);
        put(o + 8, base, 4);
        put(o + 16, f.size(), 4);
    }
    return f;
}

TEST(SiteReader, ReadsBothWidthsAndByteOrders) {
    // The second site has no group, so each case also shows that a null pointer survives the
    // relocations.
    const std::vector<made_site> sites = {
        {"src/parser.c", "parse_frame", "frame", "net", 42},
        {"lib/pool.cpp", "pool::grow", "block", nullptr, 4294967295u},
    };
    // Where addends is false no relocation is written, so the relative type in that row plays no
    // part.
    struct { const char *what; bool is64, big; uint16_t machine; uint32_t relative; bool addends; } cases[] = {
        {"32-bit little-endian, addresses in place", false, false, 40, 23, false},
        {"32-bit big-endian ARM, RELA", false, true, 40, 23, true},
        {"64-bit big-endian AArch64, RELA", true, true, 183, 1027, true},
        {"64-bit little-endian x86_64, RELA", true, false, 62, 8, true},
        {"64-bit big-endian, addresses in place", true, true, 183, 1027, false},
    };
    for (auto &c : cases) {
        temp_file t(make_elf(c.is64, c.big, c.machine, c.relative, c.addends, sites));
        ks_site_map got;
        std::vector<std::string> collisions;
        ASSERT_EQ(ks_read_sites(t.path, &got, &collisions), "") << c.what;
        ASSERT_EQ(got.size(), 2u) << c.what;
        const ks_site &a = got.at(0x0c6e77cbu), &b = got.at(0x8a333c04u);
        EXPECT_EQ(a.file, "src/parser.c") << c.what;
        EXPECT_EQ(a.group_name, "net") << c.what;
        EXPECT_EQ(b.function, "pool::grow") << c.what;
        EXPECT_EQ(b.line, 4294967295u) << c.what;
        EXPECT_TRUE(b.has_type && !b.has_group) << c.what;
    }
    // A RELATIVE type of another machine is not taken: the pointers stay
    // zero and the file is refused rather than read wrong.
    temp_file wrong(make_elf(false, false, 3, 23, true, sites));
    ks_site_map got;
    std::vector<std::string> collisions;
    EXPECT_EQ(ks_read_sites(wrong.path, &got, &collisions), "site 0 has no file or function");
}

TEST(SiteReader, ReportsTwoSitesOfOneNumber) {
    // These two lines of one function share a number (found by search).
    ASSERT_EQ(ks_site_number("a.c", "f", 49), ks_site_number("a.c", "f", 508334));
    temp_file one(make_elf(true, false, 62, 8, true, {{"a.c", "f", nullptr, nullptr, 49}}));
    // The colliding line comes before the repeated one, so the reader meets a different site and
    // then the same site under a number already in the map.
    temp_file two(make_elf(false, false, 40, 23, false, {{"a.c", "f", nullptr, nullptr, 508334},
                                                         {"a.c", "f", nullptr, nullptr, 49}}));
    // Both reads share this map and list, which is how a site of the second file meets one of the
    // first.
    ks_site_map sites;
    std::vector<std::string> collisions;
    ASSERT_EQ(ks_read_sites(one.path, &sites, &collisions), "");
    ASSERT_EQ(ks_read_sites(two.path, &sites, &collisions), "");
    ASSERT_EQ(collisions.size(), 1u);  // the same site again is no collision
    // The message names the site already held before the newcomer, each with its file, and gives
    // the number in decimal: 4089288292 is 0xf3bd9664.
    EXPECT_EQ(collisions[0], "a.c:49 f (" + one.path + ") and a.c:508334 f (" + two.path +
                                 ") share the number 4089288292");
    EXPECT_EQ(sites.at(0xf3bd9664u).line, 49u);  // the first stays
}

// ---- hostile files: bounded memory and time ---------------------------------

// A 64-bit little-endian x86_64 file whose one loadable segment is the whole
// file at address 0, so a pointer is its target's file offset. Bytes are
// added after the headers; sections are listed by hand, as a hostile file
// lists them.
struct raw_elf {
    struct sec { uint32_t name, type; uint64_t off, size; };
    static constexpr uint32_t sites_name = 1, rela_name = 14;  // in names()
    // Fixed at construction because the program headers take their room at the front, 56 bytes
    // each, before anything else is added.
    size_t loads;
    std::string f;
    std::vector<sec> secs;
    explicit raw_elf(size_t loads = 1) : loads(loads), f(64 + 56 * loads, '\0') {}
    void put(size_t off, uint64_t v, size_t n) {
        if (f.size() < off + n) f.resize(off + n, '\0');
        for (size_t i = 0; i < n; ++i) f[off + i] = (char)(v >> (8 * i));
    }
    // Pads to a multiple of 8 and returns where the bytes begin, which is both their file offset
    // and their address.
    uint64_t add(const std::string &bytes) {
        f.resize((f.size() + 7) & ~size_t(7), '\0');
        uint64_t at = f.size();
        f += bytes;
        return at;
    }
    // The length is passed because the text begins with a zero byte and would otherwise be taken
    // as empty. The 25 bytes include the literal's own terminator.
    static std::string names() { return std::string("\0kestro_sites\0.rela.dyn\0", 25); }
    // Site descriptions: file and function pointers, line i + first_line.
    uint64_t add_sites(size_t n, const std::function<uint64_t(size_t)> &file,
                       const std::function<uint64_t(size_t)> &function) {
        // A description takes 40 bytes. The type and group pointers at 16 and 24 are never written
        // and so stay null.
        uint64_t at = add(std::string(n * 40, '\0'));
        for (size_t i = 0; i < n; ++i) {
            put(at + i * 40, file(i), 8);
            put(at + i * 40 + 8, function(i), 8);
            // Lines count up from 1, so descriptions that share file and function are still
            // different sites.
            put(at + i * 40 + 32, i + 1, 4);
        }
        return at;
    }
    // names_at: where names() (or other section names) were added.
    std::string bytes(uint64_t names_at, uint64_t names_size) {
        // Finishes the file and is meant to be called once, after everything was added and listed.
        // The null section and the name table go first, so the name table has index 1, as the
        // header says.
        std::vector<sec> all = {{0, 0, 0, 0}, {0, 3, names_at, names_size}};
        all.insert(all.end(), secs.begin(), secs.end());
        uint64_t sh = add(std::string(all.size() * 64, '\0'));
        for (size_t i = 0; i < all.size(); ++i) {
            uint64_t o = sh + i * 64;
            put(o, all[i].name, 4);
            put(o + 4, all[i].type, 4);
            put(o + 16, all[i].off, 8);  // sh_addr: the same as the offset
            put(o + 24, all[i].off, 8);
            put(o + 32, all[i].size, 8);
            put(o + 56, all[i].type == 4 ? 24 : 0, 8);
        }
        memcpy(&f[0], "\x7f" "ELF\x02\x01\x01", 7);
        put(16, 3, 2);    // ET_DYN
        put(18, 62, 2);   // EM_X86_64
        put(20, 1, 4);
        put(32, 64, 8);   // e_phoff
        put(40, sh, 8);   // e_shoff
        put(52, 64, 2);
        put(54, 56, 2);
        put(56, loads, 2);
        put(58, 64, 2);
        put(60, all.size(), 2);
        put(62, 1, 2);    // e_shstrndx
        // Every segment maps the same whole file, so more of them change the count but not what an
        // address means. This comes after the section table is added, as the size has to cover it.
        for (size_t i = 0; i < loads; ++i) {
            put(64 + i * 56, 1, 4);             // PT_LOAD
            put(64 + i * 56 + 32, f.size(), 8); // p_filesz; offset and address 0
        }
        return f;
    }
};

std::string many_sites_into_one_long_string() {
    raw_elf e;
    uint64_t text = e.add(std::string(4 << 20, 'a') + '\0');
    // Site i begins i bytes into the text, so no two names are alike and each is almost 4 MiB
    // long. Copying file and function for 1,000 sites would take nearly 8 GiB.
    auto into = [&](size_t i) { return text + i; };
    uint64_t at = e.add_sites(1000, into, into);
    uint64_t names = e.add(raw_elf::names());
    e.secs.push_back({raw_elf::sites_name, 1, at, 1000 * 40});
    return e.bytes(names, raw_elf::names().size());
}

std::string long_names_of_many_sites() {
    raw_elf e;
    // 4,000 bytes is under the limit of 4096 for one name, so only the total can stop this file.
    // At 8,000 bytes a site, 4,194 sites take 33,552,000 bytes and the next one passes 32 MiB
    // (33,554,432), hence the 4,195 sites expected below.
    uint64_t text = e.add(std::string(4000, 'f') + '\0');
    auto same = [&](size_t) { return text; };
    uint64_t at = e.add_sites(8400, same, same);
    uint64_t names = e.add(raw_elf::names());
    e.secs.push_back({raw_elf::sites_name, 1, at, 8400 * 40});
    return e.bytes(names, raw_elf::names().size());
}

// n sections over 25,000 sites, section k starting k * shift bytes in.
std::string sections_over_the_same_sites(size_t n, uint64_t shift) {
    // Each section holds 25,000 - n sites, so that the last one, shifted by n - 1 sites, still
    // ends inside the descriptions. With n = 1000 that is 24,000 sites a section, and reading
    // every copy would mean 24 million.
    raw_elf e;
    uint64_t file = e.add(std::string("a.c\0", 4)), function = e.add(std::string("f\0", 2));
    uint64_t at = e.add_sites(25000, [&](size_t) { return file; }, [&](size_t) { return function; });
    uint64_t names = e.add(raw_elf::names());
    for (size_t k = 0; k < n; ++k)
        e.secs.push_back({raw_elf::sites_name, 1, at + k * shift, (25000 - n) * 40});
    return e.bytes(names, raw_elf::names().size());
}

std::string many_sections_of_one_long_name() {
    raw_elf e;
    // The table has no zero byte, so a search for the end of a name runs through all 4 MiB. Done
    // anew for each of the 30,000 sections, that would come to about 117 GiB.
    uint64_t names = e.add(std::string(4 << 20, 'k'));
    for (int k = 0; k < 30000; ++k) e.secs.push_back({0, 1, 0, 0});
    return e.bytes(names, 4 << 20);
}

std::string loadable_segments(size_t n) {
    raw_elf e(n);
    // The text serves as both file and function. One valid site is enough to show that 64 segments
    // are still read, while 65 are refused.
    uint64_t file = e.add(std::string("a.c\0", 4));
    uint64_t at = e.add_sites(1, [&](size_t) { return file; }, [&](size_t) { return file; });
    uint64_t names = e.add(raw_elf::names());
    e.secs.push_back({raw_elf::sites_name, 1, at, 40});
    return e.bytes(names, raw_elf::names().size());
}

std::string overlapping_relocation_tables() {
    raw_elf e;
    uint64_t file = e.add(std::string("a.c\0", 4));
    uint64_t at = e.add_sites(1, [&](size_t) { return file; }, [&](size_t) { return file; });
    // Three zeroed entries of 24 bytes. The two sections listed below cover the first and second,
    // and the second and third, so they share the middle one.
    uint64_t rela = e.add(std::string(3 * 24, '\0'));
    uint64_t names = e.add(raw_elf::names());
    e.secs.push_back({raw_elf::sites_name, 1, at, 40});
    e.secs.push_back({raw_elf::rela_name, 4, rela, 48});
    e.secs.push_back({raw_elf::rela_name, 4, rela + 24, 48});
    return e.bytes(names, raw_elf::names().size());
}

// Runs kestro-stats --sites on bytes in a child held to 1 GiB of address
// space (where no sanitizer reserves its shadow) and 10 s of CPU, so that a
// file that costs without bound ends the child rather than the test run.
struct bounded_result {
    // The raw status from waitpid, to be taken apart with the W macros. The other fields keep
    // their defaults when the child ended before it reported.
    int wait_status = -1;
    std::string why, err;
    size_t sites = 0;
    int status = -1;
};

bounded_result read_bounded(const std::string &bytes) {
    temp_file t(bytes);
    // An empty directory is the command's other argument, so what it reports comes from the sites
    // file and not from any statistics.
    char d[] = "/tmp/kestro-sites-empty.XXXXXX";
    EXPECT_NE(mkdtemp(d), nullptr);
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    // Without noexcept an exception would unwind into the child's copy of the test runner, which
    // would then go on running tests. The limits are set after the fork and so bind the child
    // alone.
    if (child == 0) [&]() noexcept {  // as in the program: an exception ends it
        close(pipefd[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        struct rlimit as = {1ul << 30, 1ul << 30};
        setrlimit(RLIMIT_AS, &as);
#endif
        // A child that runs out of CPU time is ended by a signal, which the calling test reports
        // by name.
        struct rlimit cpu = {10, 10};
        setrlimit(RLIMIT_CPU, &cpu);
        ks_site_map sites;
        std::vector<std::string> collisions;
        // The file is read twice under the same limits, once directly for the exact reason and
        // count, and once through the command for its status and message.
        std::string why = ks_read_sites(t.path, &sites, &collisions);
        ks_result r = ks_run({"--sites", t.path, d}, 1766422716);
        // The error text goes last because it has newlines of its own, while the three fields
        // before it are one line each.
        std::string msg = why + '\n' + std::to_string(sites.size()) + '\n' + std::to_string(r.status) +
                          '\n' + r.err;
        (void)!write(pipefd[1], msg.data(), msg.size());
        // _exit skips destructors and exit handlers, so the child does not unlink the file that
        // the parent's temp_file owns, nor flush output buffered before the fork a second time.
        _exit(0);
    }();
    // The parent's own write end must be closed, or the loop below would never see the end of the
    // pipe. Reading comes before waitpid because a child blocked on a full pipe could not exit.
    close(pipefd[1]);
    std::string msg;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, (size_t)n);
    close(pipefd[0]);
    bounded_result r;
    EXPECT_EQ(waitpid(child, &r.wait_status, 0), child);
    rmdir(d);
    // Finds the first three newlines, with npos carried along once one is missing. The message
    // "\n1\n0\n" has them at 0, 2 and 4, which gives an empty reason, 1 site, status 0 and no
    // error text.
    size_t a = msg.find('\n'), b = a == std::string::npos ? a : msg.find('\n', a + 1),
           c = b == std::string::npos ? b : msg.find('\n', b + 1);
    if (c == std::string::npos) return r;
    r.why = msg.substr(0, a);
    r.sites = std::stoul(msg.substr(a + 1, b - a - 1));
    r.status = std::stoi(msg.substr(b + 1, c - b - 1));
    r.err = msg.substr(c + 1);
    return r;
}

TEST(SiteReader, HostileFilesAreRefusedOrReadOnceWithinBounds) {
    // The makers are functions, so each large file is built only when its case runs. For a refused
    // file, sites is the number already in the map when the reader stopped.
    struct { const char *what; std::function<std::string()> make; const char *why; size_t sites; } cases[] = {
        {"1,000 sites pointing into one 4 MiB string", many_sites_into_one_long_string,
         "site 0 has a name longer than 4096 bytes", 0},
        {"8,400 sites of 8,000 bytes of names each", long_names_of_many_sites,
         "the names of its sites take more than 32 MiB", 4195},
        {"1,000 copies of one kestro_sites section", [] { return sections_over_the_same_sites(1000, 0); },
         "", 24000},
        {"1,000 kestro_sites sections, each one site further", [] { return sections_over_the_same_sites(1000, 40); },
         "kestro_sites sections overlap", 0},
        {"30,000 sections named by one 4 MiB text without an end",  many_sections_of_one_long_name,
         "no kestro_sites section", 0},
        {"65 loadable segments", [] { return loadable_segments(65); }, "more than 64 loadable segments", 0},
        {"64 loadable segments", [] { return loadable_segments(64); }, "", 1},
        {"relocation tables that overlap", overlapping_relocation_tables, "relocation tables overlap", 0},
    };
    for (auto &c : cases) {
        bounded_result r = read_bounded(c.make());
        // With an abnormal end the remaining fields hold only defaults, so comparing them would
        // bury the real failure.
        if (!WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) != 0) {
            ADD_FAILURE() << c.what << ": the reader ended with wait status " << r.wait_status
                          << (WIFSIGNALED(r.wait_status)
                                  ? std::string(" (") + strsignal(WTERMSIG(r.wait_status)) + ")"
                                  : "");
            continue;
        }
        EXPECT_EQ(r.why, c.why) << c.what;
        EXPECT_EQ(r.sites, c.sites) << c.what;
        // Through the command: one line and status 1, or nothing and 0.
        EXPECT_EQ(r.status, *c.why ? 1 : 0) << c.what << ": " << r.err;
        // Only the end of the message is searched for, because the path before it belongs to a
        // temporary file that read_bounded has already removed.
        if (*c.why)
            EXPECT_NE(r.err.find(std::string(": ") + c.why + "\n"), std::string::npos) << c.what << ": " << r.err;
        else
            EXPECT_EQ(r.err, "") << c.what;
    }
}

// ---- through the command ----------------------------------------------------

using result = ks_result;

result run(std::vector<std::string> args) { return ks_run(std::move(args), 1766422716); }

TEST(KestroStatsSites, NamesTheSitesOfAMarkInEveryOutput) {
    char t[] = "/tmp/kestro-sites-dir.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    // The process, fru, slot and pid labels expected in the Prometheus output below come from this
    // file name.
    std::string dir = t, file = dir + "/app_FRU_SLOT_NUM_77.kestro";
    {
        // One line placed at offset 64 of 1,024 zero bytes: a site number with its bytes, then a
        // site number with its blocks, then a last number. The text replaced is as long as the
        // line, so the size stays 1,024. Site numbers are decimal here and hexadecimal in the
        // outputs.
        std::string b(1024, '\0');
        std::string l = "\n" + std::to_string(0x0c6e77cbu) + ", 640, " + std::to_string(0xd99e231cu) +
                        ", 3, 1766422700\n";
        b.replace(64, l.size(), l);
        std::ofstream(file, std::ios::binary) << b;
    }
    result table = run({"--sites", FIXTURE_LIB, FIXTURE_FIXED, dir});
    EXPECT_EQ(table.status, 0) << table.err;
    // Columns are as wide as their widest text in characters, not bytes.
    EXPECT_NE(table.out.find("  0xc6e77cb       src/parser.c:42 parse_frame    640  0xd99e231c       "
                             "src/caf\xc3\xa9.c:7 brew       3  "),
              std::string::npos) << table.out;

    result json = run({"--json", "--sites", FIXTURE_LIB, "--", file});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find(R"("bytes_site": {"file": "src/parser.c", "line": 42, "function": "parse_frame", "type": "frame", "group": "net"})"),
              std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("blocks_site": {"file": "src/caf)" "\xc3\xa9" R"(.c", "line": 7, "function": "brew", "type": null, "group": null})"),
              std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("daily": null)"), std::string::npos) << json.out;

    // Labels can't be null, so the missing type and group that JSON shows as null are empty
    // strings here.
    result prom = run({"--prometheus", "--sites", FIXTURE_PIE, file});
    EXPECT_EQ(prom.status, 0) << prom.err;
    EXPECT_NE(prom.out.find("kestro_high_water_bytes{process=\"app\",fru=\"FRU\",slot=\"SLOT_NUM\",pid=\"77\","
                            "snapshot=\"hourly\",callsite=\"0xc6e77cb\"} 640\n"),
              std::string::npos) << prom.out;
    EXPECT_NE(prom.out.find("kestro_site_info{callsite=\"0xc6e77cb\",file=\"src/parser.c\",line=\"42\","
                            "function=\"parse_frame\",type=\"frame\",group=\"net\"} 1\n"
                            "kestro_site_info{callsite=\"0xd99e231c\",file=\"src/caf\xc3\xa9.c\",line=\"7\","
                            "function=\"brew\",type=\"\",group=\"\"} 1\n"),
              std::string::npos) << prom.out;
    // Only the sites shown: the third is not in the file.
    EXPECT_EQ(prom.out.find("0x8a333c04"), std::string::npos) << prom.out;

    // Without --sites nothing changes; a file that is no ELF file is refused.
    EXPECT_EQ(run({dir}).out.find("parse_frame"), std::string::npos);
    // A sites file that can't be read gives status 1, while --sites with nothing after it is a
    // usage error with status 2.
    result bad = run({"--sites", file + ".missing", dir});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kestro-stats: " + file + ".missing: cannot open: No such file or directory\n");
    result none = run({"--sites"});
    EXPECT_EQ(none.status, 2);
    // The file goes first, since rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Splitting on any run of white space drops the column padding, so contents and alignment can be
// checked separately. It relies on no path having a space in it.
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// A closing newline adds no empty element: "a\nb\n" gives two lines, so a count of lines equals
// heading plus rows.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Leading zeros are left out as in the command's output, so 0x0c6e77cb becomes 0xc6e77cb.
std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// --find: the sites of a line by the file's path or its last components,
// in number order, one aligned row each.
TEST(KestroStatsSites, FindPrintsTheSitesOfALine) {
    const std::string lib = FIND_FIXTURE;
    struct row {
        const char *file, *function;
        uint32_t line;
        const char *names;
    };
    // The first two share file and line and differ in function, the third has only its last path
    // component and line in common with them, and the fourth has an absolute path. A dash stands
    // for a missing type or group.
    const row open = {"src/net/conn.c", "conn_open", 40, "conn/net"},
              peer = {"src/net/conn.c", "conn_peer", 40, "-/net"},
              other = {"lib/conn.c", "lib_conn", 40, "conn/-"},
              util = {"/build/src/util.c", "util", 7, "-/-"};
    // A path matches when the shorter of the two equals the last components of the longer, so
    // /home/me/src/net/conn.c finds src/net/conn.c but not lib/conn.c. Components are compared
    // whole, which leaves onn.c without a match. One search without a site makes the status 4,
    // though the rows of the others are still printed.
    struct {
        std::vector<std::string> finds;
        std::vector<row> want;
        int status;
        std::string err;
    } const cases[] = {
        {{"src/net/conn.c:40"}, {open, peer}, 0, ""},
        {{"/home/me/src/net/conn.c:40"}, {open, peer}, 0, ""},
        {{"./net//conn.c:40"}, {open, peer}, 0, ""},
        {{"conn.c:40"}, {open, peer, other}, 0, ""},
        {{"util.c:7"}, {util}, 0, ""},
        {{"conn.c:41"}, {}, 4, "kestro-stats: no site at conn.c:41 in the files given\n"},
        {{"onn.c:40"}, {}, 4, "kestro-stats: no site at onn.c:40 in the files given\n"},
        {{"util.c:7", "conn.c:7"}, {util}, 4,
         "kestro-stats: no site at conn.c:7 in the files given\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--sites", lib};
        for (const std::string &f : c.finds) args.insert(args.end(), {"--find", f});
        SCOPED_TRACE(c.finds[0]);
        result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        std::vector<row> want = c.want;
        // The cases list rows in reading order. The order expected is by number, worked out here
        // from the same three fields.
        std::sort(want.begin(), want.end(), [](const row &a, const row &b) {
            return ks_site_number(a.file, a.function, a.line) <
                   ks_site_number(b.file, b.function, b.line);
        });
        std::vector<std::string> lines = lines_of(r.out);
        // Nothing found means no heading either. This is an assertion because the lines are
        // indexed below on the strength of it.
        ASSERT_EQ(lines.size(), want.empty() ? 0 : want.size() + 1) << r.out;
        if (want.empty()) continue;
        EXPECT_EQ(split_words(lines[0]), (std::vector<std::string>{"CALLSITE", "SITE", "TYPE/GROUP", "ELF"}));
        for (size_t i = 0; i < want.size(); ++i) {
            const row &w = want[i];
            EXPECT_EQ(split_words(lines[i + 1]),
                      (std::vector<std::string>{hex32(ks_site_number(w.file, w.function, w.line)),
                                                std::string(w.file) + ":" + std::to_string(w.line),
                                                w.function, w.names, lib}));
            // Columns start where their headings do.
            EXPECT_EQ(lines[i + 1].find(w.file), lines[0].find(" SITE") + 1) << lines[i + 1];
            // The search begins at the heading's column, so it can give that column only if the
            // text starts exactly there.
            EXPECT_EQ(lines[i + 1].find(w.names, lines[0].find("TYPE/GROUP")),
                      lines[0].find("TYPE/GROUP")) << lines[i + 1];
        }
    }

    // A line that is no FILE:LINE, and --find with what it does not take.
    struct {
        // The refused lines include zero, a sign, trailing letters and 4294967296, one more than a
        // uint32_t holds. A path that is empty or only a slash has no component to match.
        std::vector<std::string> args;
        std::string first_err_line;
    } const usage[] = {
        {{"--sites", lib, "--find", "conn.c"}, "kestro-stats: --find wants FILE:LINE, not conn.c"},
        {{"--sites", lib, "--find", "conn.c:"}, "kestro-stats: --find wants FILE:LINE, not conn.c:"},
        {{"--sites", lib, "--find", ":40"}, "kestro-stats: --find wants FILE:LINE, not :40"},
        {{"--sites", lib, "--find", "/:40"}, "kestro-stats: --find wants FILE:LINE, not /:40"},
        {{"--sites", lib, "--find", "conn.c:0"}, "kestro-stats: --find wants FILE:LINE, not conn.c:0"},
        {{"--sites", lib, "--find", "conn.c:4x"}, "kestro-stats: --find wants FILE:LINE, not conn.c:4x"},
        {{"--sites", lib, "--find", "conn.c:-4"}, "kestro-stats: --find wants FILE:LINE, not conn.c:-4"},
        {{"--sites", lib, "--find", "conn.c:4294967296"},
         "kestro-stats: --find wants FILE:LINE, not conn.c:4294967296"},
        {{"--sites", lib, "--find"}, "kestro-stats: --find wants FILE:LINE"},
        {{"--find", "conn.c:40"}, "kestro-stats: --find takes --sites and nothing else"},
        {{"--json", "--sites", lib, "--find", "conn.c:40"},
         "kestro-stats: --find takes --sites and nothing else"},
        {{"--sites", lib, "--find", "conn.c:40", "--", "x.kestro"},
         "kestro-stats: --find takes --sites and nothing else"},
    };
    for (const auto &u : usage) {
        SCOPED_TRACE(u.args.back());
        result r = run(u.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Only the first line is compared, so whatever the command may print after it is left
        // open. If there is no newline, the whole text is taken.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), u.first_err_line);
    }
}

}  // namespace
