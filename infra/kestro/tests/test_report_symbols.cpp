// Frames of functions that no dynamic symbol covers, named from the symbol
// table of their object's file: on a stack the library's own walker took,
// and in a plugin whose file is stripped, rebuilt, removed, or unloaded for
// another in its place.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <kestro/instrument.h>
#include <kestro/report.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tracking_fixture.h"

namespace {

std::vector<std::string> report_lines(int (*print)(FILE *)) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    EXPECT_EQ(print(f), 0);
    rewind(f);
    std::vector<std::string> lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf, strcspn(buf, "\n"));
    fclose(f);
    return lines;
}

int backtraces(FILE *f) { return kestro_report_backtraces(f, nullptr, nullptr); }

std::string frame_name(uintptr_t pc) {
    char buf[256];
    return kestro_report_frame_name(pc, buf, sizeof buf);
}

// "OBJECT+0xOFFSET", worked out here.
std::string object_offset(uintptr_t pc) {
    Dl_info info;
    if (!dladdr((void *)pc, &info) || !info.dli_fname) return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    char b[64];
    snprintf(b, sizeof b, "+0x%" PRIxPTR, pc - (uintptr_t)info.dli_fbase);
    return std::string(slash ? slash + 1 : info.dli_fname) + b;
}

}  // namespace

// ---- a stack of the library's walker --------------------------------------

// clang-format off
static const int static_site_line = __LINE__ + 2;
static void *alloc_in_static(size_t size) {
    void *p = KESTRO_MALLOC("rs_static", "rs", size);
    __asm__ volatile("" ::: "memory");  // keeps this frame: no tail call
    return p;
}
// clang-format on

namespace {
void *static_caller(void) {
    void *p = alloc_in_static(48);
    __asm__ volatile("" ::: "memory");
    return p;
}
}  // namespace

class ReportSymbols : public TrackingTest {};

TEST_F(ReportSymbols, StaticFunctionsOnACapturedStackAreNamed) {
    kestro_site_desc d = {__FILE__, "alloc_in_static", nullptr, nullptr,
                          (uint32_t)static_site_line, 0};
    const char *err = nullptr;
    ASSERT_EQ(kestro_malloc_bt_start(kestro_site_number_of(&d), 16, &err), 0) << (err ? err : "");
    void *p = static_caller();

    std::vector<std::string> lines = report_lines(backtraces);
    ASSERT_GE(lines.size(), 4u);
    ASSERT_EQ(lines[1].rfind("stack 1 ", 0), 0u) << lines[1];
    // The host's frames, innermost first: "    #0  0x... NAME".
    const std::string want[] = {"alloc_in_static", "(anonymous namespace)::static_caller"};
    for (size_t i = 0; i < 2; ++i) {
        const std::string &l = lines[2 + i];
        EXPECT_EQ(l.rfind("    #" + std::to_string(i) + " ", 0), 0u) << l;
        ASSERT_GT(l.size(), want[i].size()) << l;
        EXPECT_EQ(l.substr(l.size() - want[i].size() - 1), " " + want[i]) << l;
    }
    std::vector<std::string> collapsed = report_lines(kestro_report_collapsed);
    ASSERT_EQ(collapsed.size(), 1u);
    const std::string tail = ";(anonymous namespace)::static_caller;alloc_in_static 48";
    ASSERT_GT(collapsed[0].size(), tail.size());
    EXPECT_EQ(collapsed[0].substr(collapsed[0].size() - tail.size()), tail) << collapsed[0];
    KESTRO_FREE(p);
}

// ---- a plugin's file -----------------------------------------------------------

namespace {

typedef void (*plugin_fn)(void);

bool copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out.good();
}

struct loaded_plugin {
    void *handle = nullptr;
    uintptr_t fn[3] = {};  // static, hidden, exported; a few bytes in, as a return address
};

loaded_plugin load_plugin(const std::string &path) {
    loaded_plugin p;
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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

TEST(ReportSymbolsPlugin, NamedOnlyFromTheFileThatWasLoaded) {
    char dir[] = "/tmp/kestro-report-symbols.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    enum { NAMES, OFFSETS };
    struct {
        const char *what;
        const char *file;
        void (*after_load)(const std::string &path);  // null: the file stays
        int statics;  // how the static and hidden functions are named
    } const cases[] = {
        {"as built", PLUGIN_plain, nullptr, NAMES},
        {"linked without a symbol table", PLUGIN_stripped, nullptr, OFFSETS},
        {"rebuilt after it was loaded", PLUGIN_plain,
         [](const std::string &path) {
             std::string fresh = path + ".new";
             ASSERT_TRUE(copy_file(PLUGIN_other, fresh));
             ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
         },
         OFFSETS},
        {"removed after it was loaded", PLUGIN_plain,
         [](const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }, OFFSETS},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = std::string(dir) + "/plugin" + std::to_string(n++) + ".so";
        ASSERT_TRUE(copy_file(c.file, path));
        loaded_plugin p = load_plugin(path);
        ASSERT_NE(p.handle, nullptr);
        if (c.after_load) c.after_load(path);
        const std::string want[3] = {
            c.statics == NAMES ? "plugin_static" : object_offset(p.fn[0]),
            c.statics == NAMES ? "plugin_hidden" : object_offset(p.fn[1]), "plugin_exported"};
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            EXPECT_EQ(frame_name(p.fn[i]), want[i]) << i;
            EXPECT_EQ(errno, 0) << i << ": a file that could not be read is not the caller's error";
        }
        unlink(path.c_str());
        // Kept loaded, so the next plugin lies elsewhere.
    }
    rmdir(dir);
}

// A plugin unloaded and another loaded, likely at the same address: the
// names are the second one's.
// The frame text a board prints for naming elsewhere: the object's path,
// the address as the object's own, and the build ID from its loaded note.
TEST(ReportSymbolsPlugin, BuildIdFrameTextGivesPathOwnAddressAndBuildId) {
    loaded_plugin p = load_plugin(PLUGIN_plain);
    ASSERT_NE(p.handle, nullptr);
    std::string id;
    for (uintptr_t pc : p.fn) {
        Dl_info info;
        ASSERT_TRUE(dladdr((void *)pc, &info));
        char want[64], buf[KESTRO_REPORT_FRAME_ID_MAX];
        // The plugin's first segment is at 0: its own addresses are offsets.
        snprintf(want, sizeof want, "+0x%" PRIxPTR "@", pc - (uintptr_t)info.dli_fbase);
        std::string t = kestro_report_frame_id(pc, buf, sizeof buf);
        EXPECT_EQ(t.rfind(std::string(PLUGIN_plain) + want, 0), 0u) << t;
        std::string tail = t.substr(t.rfind('@') + 1);
        EXPECT_EQ(tail.size(), 40u) << t;  // --build-id=sha1
        EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        if (id.empty()) id = tail;
        EXPECT_EQ(tail, id) << "one object, one build ID";
    }
    // Cut at the end like snprintf, never a shorter path with an address.
    char buf[KESTRO_REPORT_FRAME_ID_MAX];
    std::string whole = kestro_report_frame_id(p.fn[0], buf, sizeof buf);
    for (size_t size : {(size_t)1, (size_t)8, strlen(PLUGIN_plain), strlen(PLUGIN_plain) + 3,
                        whole.size()}) {
        std::vector<char> small(size);
        EXPECT_EQ(kestro_report_frame_id(p.fn[0], small.data(), size), whole.substr(0, size - 1));
    }
    EXPECT_STREQ(kestro_report_frame_id(0, buf, sizeof buf), "0x0");
    dlclose(p.handle);
}

TEST(ReportSymbolsPlugin, AnUnloadForgetsWhatWasRead) {
    loaded_plugin first = load_plugin(PLUGIN_plain);
    ASSERT_NE(first.handle, nullptr);
    EXPECT_EQ(frame_name(first.fn[0]), "plugin_static");
    ASSERT_EQ(dlclose(first.handle), 0);
    loaded_plugin second = load_plugin(PLUGIN_other);
    ASSERT_NE(second.handle, nullptr);
    EXPECT_EQ(frame_name(second.fn[0]), "other_plugin_static");
    EXPECT_EQ(frame_name(second.fn[1]), "other_plugin_hidden");
    dlclose(second.handle);
}

// Threads name frames while another loads and unloads a plugin, each unload
// dropping what was read: every name stays the right one.
TEST(ReportSymbolsPlugin, NamesStayRightWhileObjectsComeAndGo) {
    loaded_plugin kept = load_plugin(PLUGIN_plain);
    ASSERT_NE(kept.handle, nullptr);
    const uintptr_t in_static = (uintptr_t)&alloc_in_static + 4;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> namers;
    for (int t = 0; t < 3; ++t)
        namers.emplace_back([&] {
            while (!stop) {
                wrong += frame_name(kept.fn[0]) != "plugin_static";
                wrong += frame_name(in_static) != "alloc_in_static";
            }
        });
    for (int round = 0; round < 100; ++round) {
        loaded_plugin other = load_plugin(PLUGIN_other);
        ASSERT_NE(other.handle, nullptr);
        EXPECT_EQ(frame_name(other.fn[0]), "other_plugin_static");
        dlclose(other.handle);
    }
    stop = true;
    for (std::thread &t : namers) t.join();
    EXPECT_EQ(wrong, 0);
    dlclose(kept.handle);
}
