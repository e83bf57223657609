// The instrumented library's stacks printed as build-ID frames, as a board
// with stripped objects prints them, and named on the host by
// kestro-run --name-frames from a sysroot of stripped copies and their
// debug files: the same names the direct report gives, never a name from a
// file of another build, and other text left as it was.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <kestro/instrument.h>
#include <kestro/report.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tracking_fixture.h"

namespace {

std::vector<std::string> lines_of(FILE *f) {
    rewind(f);
    std::vector<std::string> lines;
    char buf[8192];
    while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf, strcspn(buf, "\n"));
    return lines;
}

template <class Print>
std::vector<std::string> report_lines(Print print) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    EXPECT_EQ(print(f), 0);
    std::vector<std::string> lines = lines_of(f);
    fclose(f);
    return lines;
}

int sh(const std::string &command) { return system(command.c_str()); }

std::string shq(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// kestro-run --name-frames over lines, through the emulator where this
// target's programs need one.
std::vector<std::string> named(const std::vector<std::string> &in, const std::string &options) {
    char dir[] = "/tmp/kestro-name-frames-io.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/in", output = std::string(dir) + "/out";
    FILE *f = fopen(input.c_str(), "w");
    for (const std::string &l : in) fprintf(f, "%s\n", l.c_str());
    fclose(f);
    std::string emulator;
#ifdef KESTRO_TEST_EMULATOR
    emulator = KESTRO_TEST_EMULATOR " ";
#endif
    EXPECT_EQ(sh(emulator + KESTRO_RUN " --name-frames " + options + " < " + input + " > " + output), 0);
    f = fopen(output.c_str(), "r");
    std::vector<std::string> out = f ? lines_of(f) : std::vector<std::string>();
    if (f) fclose(f);
    sh("rm -rf " + std::string(dir));
    return out;
}

std::string frame_id(uintptr_t pc) {
    char buf[KESTRO_REPORT_FRAME_ID_MAX];
    return kestro_report_frame_id(pc, buf, sizeof buf);
}

std::string frame_name(uintptr_t pc) {
    char buf[512];
    return kestro_report_frame_name(pc, buf, sizeof buf);
}

std::string build_id_of(const std::string &frame) {
    size_t at = frame.rfind('@');
    return at == std::string::npos ? "" : frame.substr(at + 1);
}

// A sysroot and a debug directory, removed afterwards.
struct host_dirs {
    std::string root;
    host_dirs() {
        char dir[] = "/tmp/kestro-name-frames.XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        root = dir;
    }
    ~host_dirs() { sh("rm -rf " + shq(root)); }
    std::string sysroot() const { return root + "/sysroot"; }
    std::string debug() const { return root + "/debug"; }
    std::string options() const { return "--sysroot " + shq(sysroot()) + " --debug-dir " + shq(debug()); }
    // The board's object: a stripped copy of file at path under the sysroot.
    void put_stripped(const std::string &file, const std::string &path, bool debuglink = false) const {
        std::string at = sysroot() + path;
        ASSERT_EQ(sh("mkdir -p " + shq(at.substr(0, at.rfind('/'))) + " && " OBJCOPY " --strip-all " +
                     shq(file) + " " + shq(at)),
                  0);
        if (debuglink) {
            std::string dbg = at + ".debug";
            ASSERT_EQ(sh(OBJCOPY " --only-keep-debug " + shq(file) + " " + shq(dbg) + " && " OBJCOPY
                         " --add-gnu-debuglink=" + shq(dbg) + " " + shq(at)),
                      0);
        }
    }
    void put_copy(const std::string &file, const std::string &path) const {
        std::string at = sysroot() + path;
        ASSERT_EQ(sh("mkdir -p " + shq(at.substr(0, at.rfind('/'))) + " && cp " + shq(file) + " " + shq(at)), 0);
    }
    // file's debug information where GDB looks for build ID id.
    void put_debug(const std::string &file, const std::string &id) const {
        ASSERT_GT(id.size(), 2u);
        std::string d = debug() + "/.build-id/" + id.substr(0, 2);
        ASSERT_EQ(sh("mkdir -p " + shq(d) + " && " OBJCOPY " --only-keep-debug " + shq(file) + " " +
                     shq(d + "/" + id.substr(2) + ".debug")),
                  0);
    }
};

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

}  // namespace

// ---- the library's stacks ------------------------------------------------

// clang-format off
static const int site_line = __LINE__ + 2;
static void *alloc_in_static(size_t size) {
    void *p = KESTRO_MALLOC("nf_static", "nf", size);
    __asm__ volatile("" ::: "memory");  // keeps this frame: no tail call
    return p;
}
// clang-format on

namespace {
void *static_caller(void) {
    void *p = alloc_in_static(40);
    __asm__ volatile("" ::: "memory");
    return p;
}
// The sysroot and debug files are made with the workstation's binutils,
// which a board has not; there the frame text is checked by the library's
// own tests and named on the host.
#define SKIP_WITHOUT_OBJCOPY()                                               \
    if (access(OBJCOPY, X_OK) != 0)                                          \
    GTEST_SKIP() << OBJCOPY " is not here (the workstation makes the sysroot)"

}  // namespace

class NameFrames : public TrackingTest {};

TEST_F(NameFrames, BacktracesAndCollapsedStacksNamedOnTheHostAsHere) {
    SKIP_WITHOUT_OBJCOPY();
    kestro_site_desc d = {__FILE__, "alloc_in_static", nullptr, nullptr, (uint32_t)site_line, 0};
    start_bt(kestro_site_number_of(&d), 16);
    void *p = static_caller();

    auto plain = report_lines([](FILE *f) { return kestro_report_backtraces(f, nullptr, nullptr); });
    auto ids = report_lines([](FILE *f) {
        return kestro_report_backtraces_as(f, nullptr, nullptr, KESTRO_FRAMES_BUILD_ID);
    });
    auto plain_collapsed = report_lines(kestro_report_collapsed);
    auto id_collapsed = report_lines([](FILE *f) { return kestro_report_collapsed_as(f, KESTRO_FRAMES_BUILD_ID); });
    ASSERT_GE(ids.size(), 4u);
    ASSERT_EQ(ids.size(), plain.size());
    ASSERT_EQ(id_collapsed.size(), 1u);

    // "    #N  0xADDR TEXT": the executable's frames are PATH+0xADDR@ID.
    std::string self = self_path(), id;
    static const std::regex frame_line(R"(    #\d+ +0x[0-9a-f]+ +(\S+))");
    static const std::regex id_form(R"((/[^ ;@]+)\+0x[0-9a-f]+@([0-9a-f]+))");
    for (size_t i = 2; i < ids.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ids[i], m, frame_line)) << ids[i];
        std::string text = m[1];
        std::smatch o;
        if (std::regex_match(text, o, id_form) && o[1] == self) id = o[2];
    }
    ASSERT_FALSE(id.empty()) << "no frame of " << self;

    host_dirs dirs;
    dirs.put_stripped(self, self);
    dirs.put_debug(self, id);
    std::vector<std::string> out = named(ids, dirs.options());
    ASSERT_EQ(out.size(), ids.size());
    EXPECT_EQ(out[0], plain[0]);  // no frame on it: as it was
    size_t own_named = 0;
    for (size_t i = 2; i < ids.size(); ++i) {
        bool mine = ids[i].find(" " + self + "+0x") != std::string::npos;
        // Frames of the executable as the direct report names them; the
        // C library's, not in the sysroot, as they were.
        EXPECT_EQ(out[i], mine ? plain[i] : ids[i]) << ids[i];
        own_named += mine;
    }
    EXPECT_GE(own_named, 3u);  // the two functions and the test's body at least
    EXPECT_NE(out[2].find(" alloc_in_static"), std::string::npos) << out[2];

    // The collapsed line: frames of the executable named, the rest kept.
    std::vector<std::string> c = named(id_collapsed, dirs.options());
    ASSERT_EQ(c.size(), 1u);
    const std::string tail = ";(anonymous namespace)::static_caller;alloc_in_static 40";
    ASSERT_GT(c[0].size(), tail.size());
    EXPECT_EQ(c[0].substr(c[0].size() - tail.size()), tail) << c[0];
    ASSERT_GT(plain_collapsed[0].size(), tail.size());
    EXPECT_EQ(plain_collapsed[0].substr(plain_collapsed[0].size() - tail.size()), tail);
    EXPECT_EQ(id_collapsed[0].find(' '), id_collapsed[0].rfind(' ')) << "one blank, before the bytes";
    KESTRO_FREE(p);
    stop_clear_bt();
}

TEST(NameFramesStyle, AnUnknownStyleIsRefused) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kestro_report_backtraces_as(f, nullptr, nullptr, 2), -1);
    EXPECT_EQ(kestro_report_collapsed_as(f, 7), -1);
    fclose(f);
}

// ---- a plugin's frames, named only from files of its build ------------------

namespace {

typedef void (*plugin_fn)(void);

struct loaded_plugin {
    void *handle = nullptr;
    uintptr_t fn[3] = {};  // static, hidden, exported; a few bytes in, as a return address
};

loaded_plugin load_plugin(const char *path) {
    loaded_plugin p;
    p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(p.handle, nullptr) << dlerror();
    if (!p.handle) return p;
    auto functions = (void (*)(plugin_fn *))dlsym(p.handle, "plugin_functions");
    EXPECT_NE(functions, nullptr);
    plugin_fn f[3];
    functions(f);
    for (int i = 0; i < 3; ++i) p.fn[i] = (uintptr_t)f[i] + 4;
    return p;
}

}  // namespace

TEST(NameFramesPlugin, NamedFromItsOwnBuildOnly) {
    SKIP_WITHOUT_OBJCOPY();
    loaded_plugin p = load_plugin(PLUGIN_PLAIN);
    ASSERT_NE(p.handle, nullptr);
    std::vector<std::string> in, direct;
    for (uintptr_t pc : p.fn) in.push_back(frame_id(pc)), direct.push_back(frame_name(pc));
    ASSERT_EQ(direct, (std::vector<std::string>{"plugin_static", "plugin_hidden", "plugin_exported"}));
    std::string id = build_id_of(in[0]);
    // Another build of the plugin: other names at the same places.
    loaded_plugin other = load_plugin(PLUGIN_OTHER);
    ASSERT_NE(other.handle, nullptr);
    std::string other_id = build_id_of(frame_id(other.fn[0]));
    ASSERT_NE(id, other_id);
    const std::vector<std::string> as_they_were = in;
    const std::vector<std::string> only_exported = {in[0], in[1], "plugin_exported"};

    struct {
        const char *what;
        void (*setup)(const host_dirs &, const std::string &id, const std::string &other_id);
        const std::vector<std::string> &want;
    } cases[] = {
        {"stripped, debug file by build ID",
         [](const host_dirs &h, const std::string &id, const std::string &) {
             h.put_stripped(PLUGIN_PLAIN, PLUGIN_PLAIN);
             h.put_debug(PLUGIN_PLAIN, id);
         },
         direct},
        {"stripped, debug file by debuglink",
         [](const host_dirs &h, const std::string &, const std::string &) {
             h.put_stripped(PLUGIN_PLAIN, PLUGIN_PLAIN, true);
         },
         direct},
        {"unstripped in the sysroot",
         [](const host_dirs &h, const std::string &, const std::string &) { h.put_copy(PLUGIN_PLAIN, PLUGIN_PLAIN); },
         direct},
        {"the sysroot's object rebuilt",
         [](const host_dirs &h, const std::string &, const std::string &other_id) {
             h.put_copy(PLUGIN_OTHER, PLUGIN_PLAIN);
             h.put_debug(PLUGIN_OTHER, other_id);
         },
         as_they_were},
        {"another build's debug file under this build ID",
         [](const host_dirs &h, const std::string &id, const std::string &) {
             h.put_stripped(PLUGIN_PLAIN, PLUGIN_PLAIN);
             h.put_debug(PLUGIN_OTHER, id);
         },
         only_exported},
        {"nothing on the host",
         [](const host_dirs &, const std::string &, const std::string &) {},
         as_they_were},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host_dirs h;
        c.setup(h, id, other_id);
        EXPECT_EQ(named(in, h.options()), c.want);
    }
    dlclose(other.handle);
    dlclose(p.handle);
}

TEST(NameFramesText, OtherTextPassesAsItWas) {
    SKIP_WITHOUT_OBJCOPY();
    host_dirs h;
    h.put_stripped(PLUGIN_PLAIN, PLUGIN_PLAIN);
    const std::vector<std::string> in = {
        "",
        "0x1234 plain words; and a;b;c 12",
        "/no/such/object+0x10@0123456789abcdef",
        "relative.so+0x10@0123456789abcdef",
        std::string(PLUGIN_PLAIN) + "+0x10",                // no build ID
        std::string(PLUGIN_PLAIN) + "+0xzz@0123",           // no address
        std::string(PLUGIN_PLAIN) + "+0x10@0123456789abcdeg",
        "%zz+0x10@00",
        "\tx@y+0x@",
    };
    EXPECT_EQ(named(in, h.options()), in);
}
