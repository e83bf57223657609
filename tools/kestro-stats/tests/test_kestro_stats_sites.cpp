// Site numbers and the kestro_sites reader, on sections written by hand in
// the macros' layout, built for this target and, where their compilers are
// installed, for the others.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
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

// A cut or damaged file is refused or read right, never read wrong or past
// its end (the ASan build watches the reads).
TEST(SiteReader, CutOrDamagedFilesAreRefusedOrReadRight) {
    for (const std::string &path : fixtures()) {
        std::string whole = slurp(path);
        ASSERT_GT(whole.size(), 1000u) << path;
        std::vector<std::string> variants = {"", "\x7f" "ELF", "not an ELF file at all"};
        for (size_t n = 0; n < whole.size(); n += 1 + whole.size() / 211) variants.push_back(whole.substr(0, n));
        std::string bad_class = whole;
        bad_class[4] = 3;
        variants.push_back(bad_class);
        for (const std::string &bytes : variants) {
            temp_file t(bytes);
            ks_site_map sites;
            std::vector<std::string> collisions;
            std::string why = ks_read_sites(t.path, &sites, &collisions);
            if (why.empty())
                expect_fixture_sites(sites, t.path);
            else
                EXPECT_TRUE(sites.empty() || sites.size() <= 3u) << why;
        }
    }
    ks_site_map sites;
    std::vector<std::string> collisions;
    EXPECT_EQ(ks_read_sites("/nonexistent/app", &sites, &collisions),
              "cannot open: No such file or directory");
    EXPECT_EQ(ks_read_sites("/tmp", &sites, &collisions), "not a regular file");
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
