// The profile writer against the Go toolchain's pprof: what a hand-made
// profile holds reads back exactly, at the edges the tools reach (64-bit
// addresses and figures, figures below zero, frames shared by sites,
// frames not named, no sites at all).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>

#include "go_pprof.h"
#include "pprof.h"

namespace {

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// The length-delimited values of one field of a message, read by the wire
// format's rules; empty if the bytes break them.
std::vector<std::string> top_level_strings(const std::string &m, unsigned field) {
    std::vector<std::string> out;
    size_t at = 0;
    auto varint = [&](uint64_t *v) {
        *v = 0;
        for (unsigned shift = 0; at < m.size() && shift < 64; shift += 7) {
            unsigned char c = (unsigned char)m[at++];
            *v |= (uint64_t)(c & 0x7f) << shift;
            if (!(c & 0x80)) return true;
        }
        return false;
    };
    while (at < m.size()) {
        uint64_t key, v;
        if (!varint(&key)) return {};
        if ((key & 7) == 0) {
            if (!varint(&v)) return {};
        } else if ((key & 7) == 2) {
            if (!varint(&v) || v > m.size() - at) return {};
            if (key >> 3 == field) out.push_back(m.substr(at, v));
            at += v;
        } else {
            return {};  // the writer uses no other wire type
        }
    }
    return out;
}

// -raw's list of locations.
std::string locations(const std::string &raw) {
    size_t at = raw.find("Locations\n"), end = raw.find("Mappings\n");
    return at == std::string::npos ? "" : raw.substr(at, end - at);
}

struct written {
    std::string path;
    explicit written(const pprof_profile &p) {
        char name[] = "/tmp/kestro_pprof_writerXXXXXX";
        int fd = mkstemp(name);
        path = name;
        std::string why;
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(fd >= 0 && pprof_write(fd, p, &why)) << why;
        if (fd >= 0) close(fd);
    }
    ~written() { unlink(path.c_str()); }
    std::string raw() const {
        go_result r = go_pprof({"-raw", path});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
};

TEST(pprof_writer, go_pprof_reads_back_what_was_written) {
    if (go_tool().empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    pprof_profile p;
    p.mappings.push_back({0xffffffff00000000ull, 0xffffffff00100000ull, 0x2000, "/opt/app/bin/daemon",
                          "0123456789abcdef"});
    p.mappings.push_back({0x10000, 0x20000, 0, "/lib/libz.so.1", ""});
    pprof_frame inlined{0xffffffff00000123ull, 1,
                        {{"inner", "/src/a.c", 7}, {"outer", "/src/a.c", 30}}};
    pprof_frame caller{0xffffffff00000456ull, 1, {{"main", "/src/main.c", 99}}};
    pprof_frame unnamed{0x10abc, 2, {}};
    pprof_frame source_only{0, 0, {{"by_line", "/src/b.c", 12}}};
    pprof_site a;
    a.frames = {inlined, caller};
    int64_t av[] = {3, INT64_MAX, 1, 4096};
    std::copy(std::begin(av), std::end(av), a.values);
    pprof_site b;  // through the same caller: one location for it
    b.frames = {unnamed, caller};
    int64_t bv[] = {1, 10, -1, -10};
    std::copy(std::begin(bv), std::end(bv), b.values);
    pprof_site c;
    c.frames = {source_only};
    int64_t cv[] = {2, 0, 0, 0};  // pprof drops a sample of no figures at all
    std::copy(std::begin(cv), std::end(cv), c.values);
    p.sites = {a, b, c};
    p.comments = {"a comment"};
    written w(p);
    std::string raw = w.raw();

    EXPECT_TRUE(has(raw, "alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes[dflt]"))
        << raw;
    EXPECT_TRUE(has(raw, "PeriodType: space bytes\nPeriod: 1\n")) << raw;
    // Samples as "values: location ids", the locations numbered as met.
    EXPECT_TRUE(has(raw, "          3 9223372036854775807          1       4096: 1 2 \n")) << raw;
    EXPECT_TRUE(has(raw, "          1         10         -1        -10: 3 2 \n")) << raw;
    EXPECT_TRUE(has(raw, "          2          0          0          0: 4 \n")) << raw;
    EXPECT_TRUE(has(raw, "     1: 0xffffffff00000123 M=1 inner /src/a.c:7 s=0\n"
                         "             outer /src/a.c:30 s=0\n"))
        << raw;
    EXPECT_TRUE(has(raw, "     2: 0xffffffff00000456 M=1 main /src/main.c:99 s=0\n")) << raw;
    EXPECT_TRUE(has(raw, "     3: 0x10abc M=2 \n")) << raw;
    EXPECT_TRUE(has(raw, "     4: 0x0 by_line /src/b.c:12 s=0\n")) << raw;
    EXPECT_FALSE(has(locations(raw), "     5: ")) << raw;
    // A mapping claims what all its locations have; one with a frame not
    // named claims nothing, so that pprof names it itself.
    EXPECT_TRUE(has(raw, "1: 0xffffffff00000000/0xffffffff00100000/0x2000 /opt/app/bin/daemon "
                         "0123456789abcdef [FN][FL][LN][IN]\n"))
        << raw;
    EXPECT_TRUE(has(raw, "2: 0x10000/0x20000/0x0 /lib/libz.so.1  \n")) << raw;
}

// Names as the tools meet them: a function known only by its symbol (no
// file, no line) leaves the mapping's files and lines unclaimed; names of
// any bytes, and names shared by several frames, stay as they are.
TEST(pprof_writer, names_and_what_a_mapping_claims) {
    if (go_tool().empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    struct {
        const char *what;
        std::vector<pprof_line> lines;
        const char *location, *flags;
    } cases[] = {
        {"symbol only", {{"kt_marker_function", "", 0}}, "kt_marker_function :0 s=0", " [FN]\n"},
        {"file, no line", {{"f", "/src/x.c", 0}}, "f /src/x.c:0 s=0", " [FN][FL]\n"},
        {"spaces and bytes that are no UTF-8", {{"operator new(unsigned long)", "/a b/\xff.c", 5}},
         "operator new(unsigned long) /a b/\xff.c:5 s=0", " [FN][FL][LN][IN]\n"},
        {"an empty function among named ones", {{"named", "/x.c", 1}, {"", "", 0}},
         "named /x.c:1 s=0", " \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pprof_profile p;
        p.mappings.push_back({0x1000, 0x2000, 0, "/bin/x", "ab"});
        pprof_site s;
        s.frames = {{0x1234, 1, c.lines}};
        s.values[pprof_inuse_space] = 1;
        p.sites = {s, s};  // the same frame twice: one location, one function
        written w(p);
        std::string raw = w.raw();
        EXPECT_TRUE(has(raw, std::string("     1: 0x1234 M=1 ") + c.location)) << raw;
        EXPECT_FALSE(has(locations(raw), "     2: ")) << raw;
        EXPECT_TRUE(has(raw, std::string("1: 0x1000/0x2000/0x0 /bin/x ab") + c.flags)) << raw;
    }
}

TEST(pprof_writer, a_profile_of_no_sites_is_a_profile) {
    if (go_tool().empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    written w{pprof_profile{}};
    std::string raw = w.raw();
    EXPECT_TRUE(has(raw, "Samples:\nalloc_objects/count alloc_space/bytes inuse_objects/count "
                         "inuse_space/bytes[dflt]\nLocations\nMappings\n"))
        << raw;
}

// The first string is the empty one, as every reader requires, and the
// stream is gzip: the writer's bytes checked without a reader.
TEST(pprof_writer, the_bytes_are_gzip_and_the_string_table_starts_empty) {
    pprof_profile p;
    pprof_site s;
    s.frames = {{0, 0, {{"f", "", 0}}}};
    p.sites = {s};
    std::vector<std::string> table = top_level_strings(pprof_encode(p), 6);
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table[0], "");
    EXPECT_NE(std::find(table.begin(), table.end(), "inuse_space"), table.end());
    char name[] = "/tmp/kestro_pprof_gzXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string why;
    EXPECT_TRUE(pprof_write(fd, p, &why)) << why;
    unsigned char magic[3] = {};
    EXPECT_EQ(pread(fd, magic, 3, 0), 3);
    close(fd);
    unlink(name);
    EXPECT_EQ(magic[0], 0x1f);
    EXPECT_EQ(magic[1], 0x8b);
    EXPECT_EQ(magic[2], 8);  // deflate
    // A descriptor that takes nothing: the failure is told, not hidden.
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_FALSE(pprof_write(ro, p, &why));
    EXPECT_FALSE(why.empty());
    close(ro);
}

}  // namespace
