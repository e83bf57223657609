// Site numbers and the kestro_sites reader, on sections written by hand in
// the macros' layout, built for this target and, where their compilers are
// installed, for the others.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_stats.h"
#include "sites.h"

namespace {

// FNV-1a worked out independently of the code under test.
TEST(SiteNumber, IsFnv1aOfFileFunctionAndLine) {
    struct { const char *file, *function; uint32_t line, number; } cases[] = {
        {"src/parser.c", "parse_frame", 42, 0x0c6e77cbu},
        {"src/caf\xc3\xa9.c", "brew", 7, 0xd99e231cu},
        {"lib/pool.cpp", "pool::grow", 4294967295u, 0x8a333c04u},
    };
    for (auto &c : cases) EXPECT_EQ(ks_site_number(c.file, c.function, c.line), c.number) << c.file;
    // The separating zero bytes keep the fields apart.
    EXPECT_NE(ks_site_number("ab", "c", 1), ks_site_number("a", "bc", 1));
    EXPECT_NE(ks_site_number("a", "b", 12), ks_site_number("a", "b1", 2));
}

std::vector<std::string> fixtures() {
    std::vector<std::string> v = {FIXTURE_LIB, FIXTURE_PIE, FIXTURE_FIXED};
    std::stringstream foreign(FOREIGN_FIXTURES);
    for (std::string p; std::getline(foreign, p, ':');)
        if (!p.empty()) v.push_back(p);
    return v;
}

void expect_fixture_sites(const ks_site_map &sites, const std::string &origin) {
    ASSERT_EQ(sites.size(), 3u) << origin;
    const ks_site &a = sites.at(0x0c6e77cbu), &b = sites.at(0xd99e231cu), &c = sites.at(0x8a333c04u);
    EXPECT_EQ(a.file, "src/parser.c");
    EXPECT_EQ(a.function, "parse_frame");
    EXPECT_EQ(a.line, 42u);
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
    EXPECT_EQ(files.size(), 6u) << "a cross compiler is missing; only " << files.size()
                                << " builds of the fixture were read";
    for (const std::string &path : files) {
        ks_site_map sites;
        std::vector<std::string> collisions;
        EXPECT_EQ(ks_read_sites(path, &sites, &collisions), "") << path;
        expect_fixture_sites(sites, path);
        EXPECT_TRUE(collisions.empty()) << path;
    }
    // Every build read into one map: the same sites again are no collision.
    ks_site_map all;
    std::vector<std::string> collisions;
    for (const std::string &path : files) ks_read_sites(path, &all, &collisions);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(collisions.empty());
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string &bytes) {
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
        for (size_t n = 0; n < whole.size(); n += 1 + whole.size() / 211) {
            temp_file t(whole.substr(0, n));
            ks_site_map sites;
            std::vector<std::string> collisions;
            if (ks_read_sites(t.path, &sites, &collisions).empty()) expect_fixture_sites(sites, t.path);
        }
        std::mt19937 gen(7);
        for (int i = 0; i < 200; ++i) {  // bytes changed where the headers are
            std::string b = whole;
            for (int k = 0; k < 4; ++k) b[gen() % std::min<size_t>(b.size(), 4096)] ^= (char)(1 + gen() % 255);
            b[gen() % b.size()] ^= (char)(1 + gen() % 255);
            variants.push_back(b);
        }
        std::string bad_class = whole;
        bad_class[4] = 3;
        variants.push_back(bad_class);
        for (const std::string &bytes : variants) {
            temp_file t(bytes);
            ks_site_map sites;
            std::vector<std::string> collisions;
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
    const char *file, *function, *type_name, *group_name;
    uint32_t line;
};

// A small ELF file of one loadable segment at 0x10000 holding the strings,
// a kestro_sites section and, if addends, a RELA table of RELATIVE
// relocations for its pointers (which then hold zero in place, as a
// linker leaves them); else the pointers hold their addresses.
std::string make_elf(bool is64, bool big, uint16_t machine, uint32_t relative, bool addends,
                     const std::vector<made_site> &sites) {
    const uint64_t base = 0x10000;
    const size_t p = is64 ? 8 : 4, ehsize = is64 ? 64 : 52, phsize = is64 ? 56 : 32;
    const size_t shsize = is64 ? 64 : 40, stride = 4 * p + 8, relsize = is64 ? 24 : 12;
    std::string f(ehsize + phsize, '\0');
    auto put = [&](size_t off, uint64_t v, size_t n) {
        if (f.size() < off + n) f.resize(off + n, '\0');
        for (size_t i = 0; i < n; ++i) f[off + i] = (char)(v >> (8 * (big ? n - 1 - i : i)));
    };
    auto align = [&] { f.resize((f.size() + 7) & ~size_t(7), '\0'); };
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
            if (addends && v) relocs.push_back({base + where, v});
            put(where, addends ? 0 : v, p);
        }
        put(sites_at + i * stride + 4 * p, sites[i].line, 4);
        put(sites_at + i * stride + 4 * p + 4, 0, 4);
    }
    size_t rel_at = f.size();
    for (size_t i = 0; i < relocs.size(); ++i) {
        put(rel_at + i * relsize, relocs[i].first, p);
        put(rel_at + i * relsize + p, relative, p);  // symbol 0
        put(rel_at + i * relsize + 2 * p, relocs[i].second, p);
    }
    const char names[] = "\0.shstrtab\0kestro_sites\0.rela.dyn";
    size_t names_at = f.size();
    f.append(names, sizeof names);
    align();
    size_t sh_at = f.size();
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
    const std::vector<made_site> sites = {
        {"src/parser.c", "parse_frame", "frame", "net", 42},
        {"lib/pool.cpp", "pool::grow", "block", nullptr, 4294967295u},
    };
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
    temp_file two(make_elf(false, false, 40, 23, false, {{"a.c", "f", nullptr, nullptr, 508334},
                                                         {"a.c", "f", nullptr, nullptr, 49}}));
    ks_site_map sites;
    std::vector<std::string> collisions;
    ASSERT_EQ(ks_read_sites(one.path, &sites, &collisions), "");
    ASSERT_EQ(ks_read_sites(two.path, &sites, &collisions), "");
    ASSERT_EQ(collisions.size(), 1u);  // the same site again is no collision
    EXPECT_EQ(collisions[0], "a.c:49 f (" + one.path + ") and a.c:508334 f (" + two.path +
                                 ") share the number 4089288292");
    EXPECT_EQ(sites.at(0xf3bd9664u).line, 49u);  // the first stays
}

// ---- through the command ----------------------------------------------------

using result = ks_result;

result run(std::vector<std::string> args) { return ks_run(std::move(args), 1766422716); }

TEST(KestroStatsSites, NamesTheSitesOfAMarkInEveryOutput) {
    char t[] = "/tmp/kestro-sites-dir.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    std::string dir = t, file = dir + "/app_FRU_SLOT_NUM_77.kestro";
    {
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
    result bad = run({"--sites", file + ".missing", dir});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kestro-stats: " + file + ".missing: cannot open: No such file or directory\n");
    result none = run({"--sites"});
    EXPECT_EQ(none.status, 2);
    unlink(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
