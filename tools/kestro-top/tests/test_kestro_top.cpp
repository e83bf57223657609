// kestro-top against running hosts of the library: the figures of a stopped
// host equal its own report exactly; a host that starts, stops and clears
// tracking all the while never gives a crash or a figure it cannot hold; the
// refused cases say why.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include "cli.h"
#include "output.h"
#include "textfile.h"
#include "go_pprof.h"
#include "hostile_names.h"
#include "json_reader.h"
#include "sites.h"

namespace {

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) s.append(buf, (size_t)n);
    return s;
}

// Runs argv with stdout and stderr captured (stderr into a file, so a large
// stdout cannot block it).
run_result run(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return {};
    FILE *err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(fileno(err), 2);
        close(out[0]);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    run_result r;
    r.out = drain(out[0]);
    close(out[0]);
    int st;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    rewind(err);
    r.err = drain(fileno(err));
    fclose(err);
    return r;
}

run_result top(pid_t pid, std::vector<std::string> opts) {
    std::vector<std::string> a{KESTRO_TOP};
    a.insert(a.end(), opts.begin(), opts.end());
    a.push_back(std::to_string(pid));
    return run(a);
}

// A running kt_host with its stdin and stdout on pipes.
// A host's stats file outlives it, as the library means; the test removes
// the one its host made, so nothing is left in the machine's directory.
void remove_stats_file(pid_t pid) {
    const std::string end = "_" + std::to_string(pid) + ".kestro";
    DIR *d = opendir("/tmp/kestro_stats");
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("kt_host_", 0) == 0 && name.size() > end.size() &&
            name.compare(name.size() - end.size(), end.size(), end) == 0)
            unlink(("/tmp/kestro_stats/" + name).c_str());
    }
    closedir(d);
}

class host {
  public:
    explicit host(const char *mode, const char *library_dir = nullptr) {
        signal(SIGPIPE, SIG_IGN);  // a host that never started reads nothing
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (library_dir) setenv("LD_LIBRARY_PATH", library_dir, 1);
            execl(KT_HOST, KT_HOST, mode, (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~host() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        if (to_) {
            fputs("quit\n", to_);
            fclose(to_);
        }
        waitpid(pid_, nullptr, 0);
        if (from_) fclose(from_);
        remove_stats_file(pid_);
    }
    pid_t pid() const { return pid_; }
    std::string line() {
        char buf[4096];
        if (!from_ || !fgets(buf, sizeof buf, from_)) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    bool ready() { return line() == "ready"; }
    // Whether the host could not be run at all: under qemu-user a program's
    // exec of another target program needs binfmt_misc, which may be missing.
    // Its output at its end means it is exiting: wait for it then, since its
    // descriptors close before it can be reaped.
    bool not_run() {
        int st;
        const int how = from_ && feof(from_) ? 0 : WNOHANG;
        return waitpid(pid_, &st, how) == pid_ && WIFEXITED(st) && WEXITSTATUS(st) == 127 &&
               (pid_ = -1, true);
    }
    void say(const char *cmd) {
        fputs(cmd, to_);
        fflush(to_);
    }
    // The host's own report: the totals report and the show operation.
    std::vector<std::string> report() {
        say("report\n");
        std::vector<std::string> lines;
        for (std::string l = line(); !l.empty() && l != "end"; l = line()) lines.push_back(l);
        return lines;
    }

  private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

// Under qemu-user the host is the emulator's process: kestro-top refuses it.
bool emulated(const run_result &r) {
    return r.status == 7 && r.err.find("emulator") != std::string::npos;
}

// The host up, or the test skipped where it cannot be run.
#define HOST_READY(h)                                                                \
    do {                                                                             \
        bool up = (h).ready();                                                       \
        if (!up && (h).not_run()) GTEST_SKIP() << "the host program cannot be run here"; \
        ASSERT_TRUE(up);                                                             \
    } while (0)

// kestro-top's JSON read by the tools' reader, into d; one that does not
// parse fails the test that asked.
json_value parse(json_document &d, const std::string &text) {
    std::string why;
    EXPECT_TRUE(d.parse(text, &why)) << why << "\n" << text;
    return d.root();
}

// A member's text (a number as written), or "" where it is not there.
std::string str(json_value v) { return std::string(v.text()); }
// A counter, or 0 where it is not one.
uint64_t u(json_value v) {
    uint64_t n = 0;
    return v.to_uint(&n) ? n : 0;
}

std::string totals_line(const char *kind, json_value e) {
    return std::string(kind) + " " + str(e.get("name")) + " " + str(e.get("alloc_count")) + " " +
           str(e.get("free_count")) + " " + str(e.get("allocated_bytes")) + " " +
           str(e.get("requested_bytes")) + " " + str(e.get("zero_size_count"));
}

// What promtool says of an exposition, or empty where it is not installed
// or finds nothing wrong.
std::string promtool_complaint(const std::string &text) {
    if (access("/usr/bin/promtool", X_OK) != 0) return "";
    char path[] = "/tmp/kestro_top_promXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "cannot make a file for promtool";
    bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    std::string cmd = "promtool check metrics < " + std::string(path) + " 2>&1";
    FILE *p = written ? popen(cmd.c_str(), "r") : nullptr;
    std::string said = p ? drain(fileno(p)) : "cannot run promtool";
    int st = p ? pclose(p) : -1;
    unlink(path);
    return st == 0 ? "" : said.empty() ? "promtool failed" : said;
}

struct sample {
    std::string family, labels;
    uint64_t value;
};

std::vector<sample> samples(const std::string &text) {
    std::vector<sample> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t brace = l.find('{'), close = l.rfind("} ");
        if (l.empty() || l[0] == '#' || brace == std::string::npos || close == std::string::npos)
            continue;
        out.push_back({l.substr(0, brace), l.substr(brace + 1, close - brace - 1),
                       strtoull(l.c_str() + close + 2, nullptr, 10)});
    }
    return out;
}

TEST(KestroTop, StoppedHostEqualsItsOwnReport) {
    host h("fixed");
    HOST_READY(h);
    std::vector<std::string> own = h.report();
    ASSERT_FALSE(own.empty());
    ASSERT_EQ(kill(h.pid(), SIGSTOP), 0);
    run_result r = top(h.pid(), {"--once", "--json"});
    kill(h.pid(), SIGCONT);
    if (emulated(r)) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    json_document doc;
    json_value v = parse(doc, r.out);

    std::vector<std::string> seen;
    for (json_value e : v.get("types")) seen.push_back(totals_line("type", e));
    for (json_value e : v.get("groups")) seen.push_back(totals_line("group", e));
    for (json_value e : v.get("sites"))
        seen.push_back("site " + str(e.get("callsite")) + " " + str(e.get("alloc_count")) + " " +
                       str(e.get("free_count")) + " " + str(e.get("alloc_bytes")) + " " +
                       str(e.get("free_bytes")));
    std::sort(seen.begin(), seen.end());
    std::sort(own.begin(), own.end());
    EXPECT_EQ(seen, own);

    EXPECT_EQ(str(v.get("tracking").get("callsite").get("state")), "running");
    EXPECT_EQ(str(v.get("tracking").get("backtrace").get("state")), "cleared");
    // Sites by source line; the raw callsite 0xabc is no site and no address,
    // a function's address is named by its symbol.
    std::map<std::string, std::string> names;
    for (json_value e : v.get("sites")) names[str(e.get("callsite"))] = str(e.get("name"));
    EXPECT_EQ(names.size(), 7u);
    for (auto &kv : names) {
        if (kv.first == std::to_string(0xabc)) {
            EXPECT_EQ(kv.second, "");
        } else if (kv.second.rfind("kt_marker_function", 0) == 0) {
            EXPECT_EQ(kv.second, "kt_marker_function");
        } else {
            EXPECT_NE(kv.second.find("kt_host.cpp:"), std::string::npos) << kv.second;
            bool worker = kv.second.find(" fixed_worker") != std::string::npos ||
                          kv.second.find(" ended_worker") != std::string::npos;
            EXPECT_TRUE(worker) << kv.second;
        }
    }
    // Four threads, each with marks from its own records; the slot of the
    // thread that ended is left out.
    ASSERT_EQ(v.get("threads").size(), 4u);
    for (json_value t : v.get("threads")) {
        EXPECT_GT(u(t.get("tid")), 0u);
        EXPECT_GT(u(t.get("max_bytes")), 0u);
        EXPECT_GT(u(t.get("max_blocks")), 0u);
        EXPECT_TRUE(names.count(str(t.get("max_bytes_callsite")))) << str(t.get("max_bytes_callsite"));
    }
}

TEST(KestroTop, FormatsAndSelections) {
    host h("fixed");
    HOST_READY(h);
    run_result text = top(h.pid(), {"--once"});
    if (emulated(text)) GTEST_SKIP() << text.err;
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char *want : {"callsite tracking running", "kt_node", "kt_net", "kt_io",
                             " fixed_worker", "max bytes"})
        EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;

    struct {
        const char *by;
        bool types, groups, sites;
    } cases[] = {{"type", true, false, false}, {"group", false, true, false},
                 {"site", false, false, true}};
    for (auto &c : cases) {
        run_result r = top(h.pid(), {"--once", "--json", "--by", c.by});
        ASSERT_EQ(r.status, 0) << r.err;
        json_document doc;
        json_value v = parse(doc, r.out);
        EXPECT_EQ((bool)v.get("types"), c.types) << c.by;
        EXPECT_EQ((bool)v.get("groups"), c.groups) << c.by;
        EXPECT_EQ((bool)v.get("sites"), c.sites) << c.by;
        EXPECT_FALSE((bool)v.get("threads")) << c.by;
    }

    // "live bytes" is what the callers asked for, in every table: a type
    // allocated at one site alone shows the live bytes of that site.
    std::istringstream rows(text.out);
    std::map<std::string, std::vector<std::string>> first_cells;  // a row by its first cell
    std::vector<std::vector<std::string>> site_rows;
    bool in_sites = false;
    for (std::string l; std::getline(rows, l);) {
        std::istringstream cells(l);
        std::vector<std::string> c;
        for (std::string w; cells >> w;) c.push_back(w);
        if (c.empty()) continue;
        if (c[0] == "callsite" && c.size() > 1 && c[1] == "threads") in_sites = true;
        else if (c[0] == "slot") in_sites = false;
        else if (in_sites) site_rows.push_back(c);
        else first_cells[c[0]] = c;
    }
    ASSERT_TRUE(first_cells.count("type")) << text.out;
    EXPECT_EQ(first_cells["type"][1] + " " + first_cells["type"][2] + " " + first_cells["type"][3],
              "live bytes allocated") << text.out;
    ASSERT_TRUE(first_cells.count("kt_buf")) << text.out;
    const std::vector<std::string> &buf = first_cells["kt_buf"];  // live bytes, allocated, live blocks
    bool site_found = false;
    for (const auto &c : site_rows)
        if (c.size() > 4 && c[3] == buf[3]) {  // the site with as many live blocks
            site_found = true;
            EXPECT_EQ(c[2], buf[1]) << "type kt_buf and its site differ in live bytes\n" << text.out;
        }
    EXPECT_TRUE(site_found) << text.out;

    // Types and groups are families apart: each sums over the process to the
    // heap once, as the totals give it.
    run_result prom = top(h.pid(), {"--once", "--prometheus"});
    ASSERT_EQ(prom.status, 0) << prom.err;
    run_result json = top(h.pid(), {"--once", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    json_document doc;
    json_value v = parse(doc, json.out);
    uint64_t requested = 0, allocated = 0;
    for (json_value e : v.get("types")) {
        requested += u(e.get("requested_bytes"));
        allocated += u(e.get("allocated_bytes"));
    }
    ASSERT_GT(requested, 0u);
    std::map<std::string, uint64_t> sum;
    std::map<std::string, std::set<std::string>> kinds;  // of each family's samples
    for (const sample &x : samples(prom.out)) {
        sum[x.family] += x.value;
        for (const char *k : {"type=", "group=", "callsite=", "tracking=", "slot="})
            if (x.labels.find(k) != std::string::npos) kinds[x.family].insert(k);
    }
    for (auto &kv : kinds) EXPECT_EQ(kv.second.size(), 1u) << kv.first << "\n" << prom.out;
    struct {
        const char *family;
        uint64_t heap;
    } sums[] = {{"kestro_top_type_live_bytes", requested},
                {"kestro_top_group_live_bytes", requested},
                {"kestro_top_type_allocated_bytes", allocated},
                {"kestro_top_group_allocated_bytes", allocated}};
    for (auto &c : sums) EXPECT_EQ(sum[c.family], c.heap) << c.family << "\n" << prom.out;
    EXPECT_NE(prom.out.find("kestro_top_type_live_bytes{pid=\"" + std::to_string(h.pid()) +
                            "\",type=\"kt_node\"}"),
              std::string::npos)
        << prom.out;
    EXPECT_EQ(promtool_complaint(prom.out), "");
}

// A host names its site, type and group with terminal controls, a forged
// row and bytes that are not UTF-8, and has its library in a directory so
// named: every format shows them escaped, none passes a raw byte of them.
TEST(KestroTop, NamesFromTheTargetAreEscapedInEveryFormat) {
    char dir[] = "/tmp/kestro_top_escXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // No ':' or ';' in it: the loader splits LD_LIBRARY_PATH at either.
    std::string libdir = std::string(dir) + "/\x1b[2Jlib\x07\xff", lib = libdir + "/libkestro.so";
    ASSERT_EQ(mkdir(libdir.c_str(), 0755), 0);
    {
        FILE *from = fopen(KT_LIBKESTRO, "rb"), *to = fopen(lib.c_str(), "wb");
        ASSERT_TRUE(from && to);
        std::string bytes = drain(fileno(from));
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), to), bytes.size());
        fclose(from);
        fclose(to);
    }
    struct cleanup {
        std::string lib, libdir, dir;
        ~cleanup() {
            unlink(lib.c_str());
            rmdir(libdir.c_str());
            rmdir(dir.c_str());
        }
    } cleaned{lib, libdir, dir};
    host h("hostile", libdir.c_str());
    HOST_READY(h);

    // Each name as the text view shows it, and the site as file:line function.
    const std::string type = "kt_\\x1b]0;owned\\x07\\x1b[2J",
                      group = "kt_grp\\x0akt_node 999 999\\x0d\\xff\\xfe",
                      site = "\\x1b[31mkt_evil\\xe2\\x80\\xae.c:7 kt_fn\\x9b2J\\xc2\\x9b0m\\xc0\\xaf",
                      library = "\\x1b[2Jlib\\x07\\xff/libkestro.so";
    auto json_form = [](std::string s) {  // a backslash in a JSON string is written twice
        std::string o;
        for (char c : s) o += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return o;
    };
    struct {
        const char *format;
        std::vector<std::string> opts, shown;
    } cases[] = {
        {"text", {"--once"}, {type, group, site, library}},
        {"json", {"--once", "--json"}, {json_form(type), json_form(group), json_form(site), json_form(library)}},
        {"prometheus", {"--once", "--prometheus"}, {json_form(type), json_form(group), json_form(site)}},
    };
    for (auto &c : cases) {
        run_result r = top(h.pid(), c.opts);
        if (emulated(r)) GTEST_SKIP() << r.err;
        ASSERT_EQ(r.status, 0) << c.format << ": " << r.err;
        for (const char *raw : {"\x1b", "\x07", "\r", "\xff", "\xfe", "\xc0", "\x9b", "\xe2\x80\xae"})
            EXPECT_EQ(r.out.find(raw), std::string::npos)
                << c.format << ": a raw byte " << (unsigned)(unsigned char)raw[0] << "\n" << r.out;
        EXPECT_EQ(r.out.find("\nkt_node 999"), std::string::npos) << c.format << ": a forged row\n" << r.out;
        for (const std::string &want : c.shown)
            EXPECT_NE(r.out.find(want), std::string::npos) << c.format << ": " << want << "\n" << r.out;
        if (c.format == std::string("json")) {
            json_document doc;
            json_value v = parse(doc, r.out);
            ASSERT_EQ(v.get("types").size(), 1u) << r.out;
            EXPECT_EQ(str(v.get("types").at(0).get("name")), type);
        }
        if (c.format == std::string("prometheus")) {
            EXPECT_EQ(promtool_complaint(r.out), "");
        }
    }
}

// A site is named from a mapped file only if the file read is the one the
// process maps: not what a link the process planted at "PATH (deleted)"
// leads to.
TEST(KestroTop, NamesOnlyFromTheFileTheProcessMaps) {
    ks_site_map fixture;
    std::vector<std::string> collisions;
    ASSERT_EQ(ks_read_sites(KT_SITES_FIXTURE, &fixture, &collisions), "");
    ASSERT_FALSE(fixture.empty());
    const uint32_t number = fixture.begin()->first;
    const std::string fixture_name = ks_site_name(fixture, number);
    auto copy = [](const char *from_path, const std::string &to_path) {
        FILE *from = fopen(from_path, "rb"), *to = fopen(to_path.c_str(), "wb");
        std::string bytes = from ? drain(fileno(from)) : "";
        bool ok = from && to && fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size();
        if (from) fclose(from);
        if (to) ok = fclose(to) == 0 && ok;
        return ok;
    };
    enum change { NONE, LINK_AS_DELETED };
    struct {
        const char *what;
        bool maps_fixture;  // else a file of no sites
        change then;
        bool named;
    } cases[] = {
        {"the mapped file itself", true, NONE, true},
        {"a link planted as PATH (deleted)", false, LINK_AS_DELETED, false},
    };
    for (auto &c : cases) {
        char dir[] = "/tmp/kestro_top_mapsXXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string path = std::string(dir) + "/mapped.so", planted = path + " (deleted)";
        if (c.maps_fixture) {
            ASSERT_TRUE(copy(KT_SITES_FIXTURE, path));
        } else {
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_TRUE(f);
            fputs("no sites here\n", f);
            fclose(f);
        }
        std::vector<std::string> names;
        {
            int in[2], out[2];
            ASSERT_EQ(pipe(in), 0);
            ASSERT_EQ(pipe(out), 0);
            std::string num = std::to_string(number);
            pid_t pid = fork();
            if (pid == 0) {
                dup2(in[0], 0);
                dup2(out[1], 1);
                close(in[1]);
                close(out[0]);
                execl(KT_HOST, KT_HOST, "maps", path.c_str(), num.c_str(), (char *)nullptr);
                _exit(127);
            }
            close(in[0]);
            close(out[1]);
            char ready[16] = {};
            ssize_t got = read(out[0], ready, sizeof ready - 1);
            if (c.then == LINK_AS_DELETED) {
                unlink(path.c_str());
                EXPECT_EQ(symlink(KT_SITES_FIXTURE, planted.c_str()), 0);
            }
            run_result r = got > 0 ? top(pid, {"--once", "--json", "--by", "site"}) : run_result{};
            close(in[1]);  // the host ends at the end of its input
            close(out[0]);
            int st;
            waitpid(pid, &st, 0);
            unlink(path.c_str());
            unlink(planted.c_str());
            rmdir(dir);
            if (got <= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 127)
                GTEST_SKIP() << "the host program cannot be run here";
            ASSERT_EQ(std::string(ready), "ready\n") << c.what;
            if (emulated(r)) GTEST_SKIP() << r.err;
            ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
            remove_stats_file(pid);
            json_document doc;
            json_value v = parse(doc, r.out);
            for (json_value e : v.get("sites"))
                if (u(e.get("callsite")) == number) names.push_back(str(e.get("name")));
        }
        ASSERT_EQ(names.size(), 1u) << c.what;
        if (c.named) EXPECT_EQ(names[0], fixture_name) << c.what;
        else EXPECT_NE(names[0], fixture_name) << c.what;
    }
}

// A libkestro.so that exports every global kestro-top reads, one of them of
// another size than this build's, or whose descriptor of its private layout
// is missing, of another version, gives another size of a structure read, or
// points outside the library: refused as a library of another layout. With
// every size right, the same library is read.
TEST(KestroTop, ALibraryOfAnotherLayoutIsRefused) {
    struct {
        const char *library, *said;
        int status;
    } cases[] = {
        {KT_LAYOUT_LIB_NONE, nullptr, 0},
        {KT_LAYOUT_LIB_POOL, "has another layout of cs_info_block_pool", 7},
        {KT_LAYOUT_LIB_TABLE, "has another layout of cs_table", 7},
        {KT_LAYOUT_LIB_ABSENT, "exports no kestro_outside_layout", 7},
        {KT_LAYOUT_LIB_VERSION, "has another layout (version ", 7},
        {KT_LAYOUT_LIB_SITE_NODE, "has another layout of kestro_site_node (", 7},
        {KT_LAYOUT_LIB_OUTSIDE, "has another layout: its kestro_outside_layout points outside", 7},
    };
    for (auto &c : cases) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char ok = dlopen(c.library, RTLD_NOW) ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        // In-process: under qemu-user another program may not be runnable.
        run_result r;
        if (ok == 'y') {
            std::string pid_arg = std::to_string(pid);
            char *argv[] = {(char *)"kestro-top", (char *)"--once", pid_arg.data(), nullptr};
            char *said = nullptr;
            size_t len = 0;
            FILE *err = open_memstream(&said, &len);
            FILE *devnull = fopen("/dev/null", "w");
            r.status = kestro_top_run(3, argv, devnull, err, "/proc");
            fclose(devnull);
            fclose(err);
            r.err = said;
            free(said);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(ok, 'y') << c.library << " did not load";
        if (emulated(r)) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.status, c.status) << c.library << ": " << r.err;
        if (c.said) EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// A stripped library keeps its exported globals and its descriptor, which
// gives the lists of per-thread tables: the states, the callsite table, the
// marks and the totals are all given.
TEST(KestroTop, AStrippedLibraryGivesEverything) {
    if (access(KT_STRIP, X_OK) != 0)
        GTEST_SKIP() << KT_STRIP << " is not here (a board): the workstation strips the library";
    char dir[] = "/tmp/kestro_top_stripXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string lib = std::string(dir) + "/libkestro.so";
    std::string cmd = std::string("cp '") + KT_LIBKESTRO + "' '" + lib + "' && '" + KT_STRIP +
                      "' --strip-all '" + lib + "'";
    // Removed however the test ends (a skip under an emulator included).
    struct cleanup {
        std::string lib, dir;
        ~cleanup() {
            unlink(lib.c_str());
            rmdir(dir.c_str());
        }
    } cleaned{lib, dir};
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    {
        host h("fixed", dir);
        HOST_READY(h);
        run_result r = top(h.pid(), {"--once", "--json"});
        if (emulated(r)) GTEST_SKIP() << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        json_document doc;
        json_value v = parse(doc, r.out);
        EXPECT_EQ(str(v.get("library")), lib);
        EXPECT_FALSE((bool)v.get("no_totals")) << r.out;
        EXPECT_GT(v.get("types").size(), 0u) << r.out;
        EXPECT_GT(v.get("groups").size(), 0u) << r.out;
        EXPECT_EQ(str(v.get("tracking").get("callsite").get("state")), "running");
        EXPECT_EQ(v.get("sites").size(), 7u);
        EXPECT_EQ(v.get("threads").size(), 4u);
        bool named = false;  // from the program's kestro_sites section
        for (json_value e : v.get("sites")) named |= str(e.get("name")).find(" fixed_worker") != std::string::npos;
        EXPECT_TRUE(named) << r.out;
    }
}

// Each read while tracking is started, stopped and cleared over and over,
// and the freed pool reused at once: always a whole view, and every figure
// one the host can hold. Eight blocks of 40 bytes a round under tags
// 0x10000 + 0..511 on one thread, of 56 under 0x20000 + 0..511 on another;
// a count and its byte total may be one update apart.
TEST(KestroTop, TrackingChurnNeverGivesAWrongFigure) {
    host h("churn");
    HOST_READY(h);
    run_result first = top(h.pid(), {"--once", "--json"});
    if (emulated(first)) GTEST_SKIP() << first.err;
    ASSERT_EQ(first.status, 0) << first.err;
    // One kestro-top reading as fast as it may, a view a line, for a number
    // of views; then asked to end, which it must do cleanly.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t reader = fork();
    if (reader == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::string pid = std::to_string(h.pid());
        execl(KESTRO_TOP, KESTRO_TOP, "--json", "--interval", "0.0001", pid.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE *views = fdopen(out[0], "r");
    // Ended however the test ends.
    struct reaper {
        pid_t pid;
        FILE *views;
        int status = -1;
        void end() {
            if (pid <= 0) return;
            kill(pid, SIGTERM);
            char b[4096];
            while (fgets(b, sizeof b, views)) {
            }
            waitpid(pid, &status, 0);
            pid = -1;
        }
        ~reaper() {
            end();
            fclose(views);
        }
    } reaped{reader, views};
    unsigned with_sites = 0;
    std::string text;
    char buf[1 << 16];
    // 8000 views, or as many as a minute gives where each view is slow (an
    // emulated board): the figures are checked the same either way.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 8000 && (i < 100 || std::chrono::steady_clock::now() < give_up); ++i) {
        text.clear();
        while (fgets(buf, sizeof buf, views)) {
            text += buf;
            if (text.back() == '\n') break;
        }
        ASSERT_FALSE(text.empty()) << "kestro-top ended after " << i << " views";
        json_document doc;
        json_value v = parse(doc, text);
        for (json_value e : v.get("types")) {
            uint64_t size = str(e.get("name")) == "kt_small" ? 40 : str(e.get("name")) == "kt_large" ? 56 : 0;
            ASSERT_NE(size, 0u) << str(e.get("name"));
            EXPECT_EQ(u(e.get("requested_bytes")) % size, 0u);
            EXPECT_LE(u(e.get("requested_bytes")), 8 * size);
            EXPECT_LE(u(e.get("free_count")), u(e.get("alloc_count")));
        }
        for (json_value e : v.get("sites")) {
            uint64_t callsite = u(e.get("callsite"));
            ASSERT_TRUE(callsite - 0x10000 < 512 || callsite - 0x20000 < 512) << callsite;
            uint64_t size = callsite < 0x20000 ? 40 : 56;
            ASSERT_EQ(u(e.get("threads")), 1u) << callsite;
            EXPECT_EQ(u(e.get("alloc_bytes")) % size, 0u) << callsite;
            EXPECT_EQ(u(e.get("free_bytes")) % size, 0u) << callsite;
            auto apart = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
            EXPECT_LE(apart(u(e.get("alloc_bytes")) / size, u(e.get("alloc_count"))), 1u) << callsite;
            EXPECT_LE(apart(u(e.get("free_bytes")) / size, u(e.get("free_count"))), 1u) << callsite;
            EXPECT_LE(u(e.get("free_count")), u(e.get("alloc_count")) + 8) << callsite;
            EXPECT_LE(u(e.get("alloc_count")), u(e.get("free_count")) + 9) << callsite;
            ++with_sites;
        }
    }
    reaped.end();
    EXPECT_TRUE(WIFEXITED(reaped.status) && WEXITSTATUS(reaped.status) == 0) << reaped.status;
    RecordProperty("sites_read", (int)with_sites);
}

// The refused cases, each with its status and its sentence.
TEST(KestroTop, RefusesWhatItMayNotRead) {
    // A process without the library: a child of this test, which has none.
    pid_t plain = fork();
    if (plain == 0) {
        pause();
        _exit(0);
    }
    struct reaper {
        pid_t pid;
        ~reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{plain};
    host undumpable("undumpable");
    HOST_READY(undumpable);

    struct {
        const char *what;
        pid_t pid;
        bool other_user;
        int status;
        const char *says;
    } cases[] = {
        {"a process without libkestro.so", plain, false, 6, "has no libkestro.so mapped"},
        {"a pid that no process has", 0x3ffffff0, false, 4, "no process"},
        {"another user's process that is not dumpable", undumpable.pid(), true, 5,
         "may not read"},
    };
    for (auto &c : cases) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t reader = fork();
        if (reader == 0) {
            // Root may read anything: the reader drops to another user.
            if (c.other_user && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(99);
            FILE *err = fdopen(out[1], "w");
            std::string pid = std::to_string(c.pid);
            char *argv[] = {(char *)"kestro-top", (char *)"--once", pid.data(), nullptr};
            FILE *devnull = fopen("/dev/null", "w");
            int st = kestro_top_run(3, argv, devnull, err, "/proc");
            fflush(err);
            _exit(st);
        }
        close(out[1]);
        std::string said = drain(out[0]);
        close(out[0]);
        int st;
        waitpid(reader, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        if (WEXITSTATUS(st) == 7 && said.find("emulator") != std::string::npos) continue;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.what << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    }
}

// The profile of a stopped host read by the Go toolchain's pprof: each
// site, by its source line and function (else its symbol, else its
// number), with the figures kestro-top's own JSON gives it, for every
// sample type; the objects by file and build ID.
TEST(KestroTop, PprofProfileHoldsTheSitesOfTheView) {
    if (go_tool().empty()) GTEST_SKIP() << GO_PPROF_SKIP_REASON;
    host h("fixed");
    HOST_READY(h);
    char dir[] = "/tmp/kestro_top_pprofXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string file = std::string(dir) + "/host.pb.gz";
    ASSERT_EQ(kill(h.pid(), SIGSTOP), 0);
    run_result j = top(h.pid(), {"--json"});
    run_result p = top(h.pid(), {"--pprof", file});
    run_result unwritable = top(h.pid(), {"--pprof", std::string(dir) + "/no/such/dir.pb.gz"});
    // A link planted at the name is never followed: its target stays as it was.
    std::string victim = std::string(dir) + "/victim", planted = std::string(dir) + "/planted.pb.gz";
    {
        FILE *f = fopen(victim.c_str(), "w");
        ASSERT_TRUE(f);
        fputs("precious\n", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    run_result linked = top(h.pid(), {"--pprof", planted});
    kill(h.pid(), SIGCONT);
    std::string kept;
    {
        FILE *f = fopen(victim.c_str(), "r");
        char buf[64] = {0};
        if (f) kept = fgets(buf, sizeof buf, f) ? buf : "", fclose(f);
    }
    unlink(planted.c_str()), unlink(victim.c_str());
    if (emulated(j)) {
        rmdir(dir);
        GTEST_SKIP() << j.err;
    }
    ASSERT_EQ(j.status, 0) << j.err;
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(unwritable.status, KT_EXIT_WRITE);
    EXPECT_NE(unwritable.err.find("no/such/dir.pb.gz"), std::string::npos) << unwritable.err;
    EXPECT_EQ(linked.status, KT_EXIT_WRITE) << linked.err;
    EXPECT_NE(linked.err.find("symbolic link"), std::string::npos) << linked.err;
    EXPECT_EQ(kept, "precious\n");

    json_document doc;
    json_value v = parse(doc, j.out);
    struct {
        const char *index;
        long long (*figure)(json_value );
    } indexes[] = {
        {"inuse_space", [](json_value e) { return (long long)(u(e.get("alloc_bytes")) - u(e.get("free_bytes"))); }},
        {"alloc_space", [](json_value e) { return (long long)u(e.get("alloc_bytes")); }},
        {"inuse_objects", [](json_value e) { return (long long)(u(e.get("alloc_count")) - u(e.get("free_count"))); }},
        {"alloc_objects", [](json_value e) { return (long long)u(e.get("alloc_count")); }},
    };
    for (const auto &ix : indexes) {
        SCOPED_TRACE(ix.index);
        std::map<std::string, long long> want;
        long long total = 0;
        for (json_value e : v.get("sites")) {
            // "file:line function" as pprof's -lines shows it: "function file:line".
            std::string name = str(e.get("name")), node = name;
            size_t sp = name.find(' ');
            if (sp != std::string::npos && name.find(':') < sp) node = name.substr(sp + 1) + " " + name.substr(0, sp);
            else if (name.empty()) node = "0x" + (std::ostringstream() << std::hex << u(e.get("callsite"))).str();
            total += ix.figure(e);
            if (ix.figure(e)) want[node] += ix.figure(e);
        }
        go_top t = go_pprof_top(file, ix.index, {"-lines"});
        ASSERT_TRUE(t.ok) << t.said;
        EXPECT_EQ(t.total, total) << t.said;
        EXPECT_EQ(t.flat(), want) << t.said;
    }
    go_result raw = go_pprof({"-raw", file});
    std::string id;
    {
        FILE *f = popen("readelf -n " KT_HOST " 2>/dev/null", "r");
        std::string notes = f ? drain(fileno(f)) : "";
        if (f) pclose(f);
        size_t at = notes.find("Build ID: ");
        if (at != std::string::npos) id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    }
    ASSERT_FALSE(id.empty()) << "readelf found no build ID in " KT_HOST;
    EXPECT_NE(raw.out.find(std::string(KT_HOST) + " " + id), std::string::npos) << raw.out;
    unlink(file.c_str());
    rmdir(dir);
}

TEST(KestroTop, UsageErrors) {
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--by", "thread", "1"}, "--by takes type, group or site"},
        {{"--interval", "0", "1"}, "--interval takes seconds"},
        {{"--json", "--prometheus", "1"}, "exclude each other"},
        {{"--once", "--interval", "2", "1"}, "exclude each other"},
        {{"12x"}, "no process id"},
        {{"--textfile", "/tmp", "1"}, "--textfile reads every process"},
        {{"--textfile", "/tmp", "--json"}, "--textfile reads every process"},
        {{"--sites", "3", "1"}, "--sites goes with --textfile"},
        {{"--textfile", "/tmp", "--sites", "-1"}, "--sites takes a number"},
        {{"--textfile", "/tmp", "--sites", "4x"}, "--sites takes a number"},
        {{"--pprof", "p.pb.gz", "--json", "1"}, "--pprof writes one view"},
        {{"--pprof", "p.pb.gz", "--interval", "2", "1"}, "--pprof writes one view"},
        {{"--pprof", "p.pb.gz", "--by", "site", "1"}, "--pprof writes one view"},
    };
    for (auto &c : cases) {
        std::vector<char *> argv{(char *)"kestro-top"};
        for (std::string &a : c.args) argv.push_back(a.data());
        char *buf = nullptr;
        size_t len = 0;
        FILE *err = open_memstream(&buf, &len);
        FILE *devnull = fopen("/dev/null", "w");
        int st = kestro_top_run((int)argv.size(), argv.data(), devnull, err, "/proc");
        fclose(err);
        fclose(devnull);
        EXPECT_EQ(st, KT_EXIT_USAGE) << c.says;
        EXPECT_NE(std::string(buf).find(c.says), std::string::npos) << buf;
        free(buf);
    }
}

// ---- --textfile -----------------------------------------------------------------

// The program's name from a proc directory of our making: argv[0] whole,
// else the executable's, never the kernel's 15 characters.
TEST(KestroTopTextfile, ProgramNameIsArgvZeroWhole) {
    char dir[] = "/tmp/kestro_top_procXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    struct {
        std::string cmdline;  // as the kernel gives it, NULs between
        const char *exe;      // the exe link's target, or null for none
        const char *want;
    } cases[] = {
        {std::string("/usr/bin/sensor_daemon_of_the_rack\0--verbose\0", 45), nullptr,
         "sensor_daemon_of_the_rack"},
        {std::string("sensord\0", 8), "/usr/bin/other", "sensord"},
        {std::string("", 0), "/opt/app/bin/fleet_collector_v2", "fleet_collector_v2"},
        {std::string("", 0), "/opt/app/bin/updated (deleted)", "updated"},
        {std::string("busybox_applet_name", 19), "/bin/busybox", "busybox_applet_name"},
        {std::string("", 0), nullptr, ""},
    };
    int pid = 100;
    for (auto &c : cases) {
        std::string d = std::string(dir) + "/" + std::to_string(++pid);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        FILE *f = fopen((d + "/cmdline").c_str(), "w");
        fwrite(c.cmdline.data(), 1, c.cmdline.size(), f);
        fclose(f);
        if (c.exe) ASSERT_EQ(symlink(c.exe, (d + "/exe").c_str()), 0);
        EXPECT_EQ(kt_program_name(dir, pid), c.want) << c.cmdline;
        unlink((d + "/cmdline").c_str());
        unlink((d + "/exe").c_str());
        rmdir(d.c_str());
    }
    rmdir(dir);
}

// The sites of a host: named by file:line and function, a symbol by its
// function alone, the rest one "(unnamed)" row; no number or address in a
// label, no two series of one label set (which the collector refuses for
// the whole directory); the top N by live bytes, summing to the host's own
// figures where all are shown.
TEST(KestroTopTextfile, SitesByNameNeverByNumber) {
    host h("fixed");
    HOST_READY(h);
    std::vector<std::string> own = h.report();
    int64_t own_sites = 0;
    for (const std::string &l : own) {
        std::istringstream in(l);
        std::string kind;
        uint64_t number, allocs, frees, bytes, freed;
        if (in >> kind >> number >> allocs >> frees >> bytes >> freed && kind == "site")
            own_sites += (int64_t)(bytes - freed);
    }
    ASSERT_EQ(kill(h.pid(), SIGSTOP), 0);
    kt_target t;
    std::string why;
    kt_refusal r = kt_attach("/proc", h.pid(), &t, &why);
    if (r == KT_FOREIGN && why.find("emulator") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(r, KT_OK) << why;
    kt_snapshot s;
    ASSERT_TRUE(kt_take(t, &s));
    kt_namer *namer = kt_namer_make(t);
    kt_view v{&t, namer, KT_BY_ALL, 0};
    auto print = [&](unsigned sites) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        kt_print_textfile(out, {"kt_host", 0}, v, s, sites);
        fclose(out);
        std::string text(buf, len);
        free(buf);
        return text;
    };
    std::string all = print(100), two = print(2);
    kt_namer_free(namer);
    kt_detach(&t);
    kill(h.pid(), SIGCONT);

    EXPECT_EQ(promtool_complaint(all), "");
    std::set<std::string> label_sets;
    int64_t sum = 0;
    bool marker = false, unnamed = false;
    for (const sample &x : samples(all)) {
        EXPECT_TRUE(label_sets.insert(x.family + "{" + x.labels).second) << x.labels;
        EXPECT_EQ(x.labels.find("pid="), x.family == "kestro_top_process_info" ? x.labels.find("pid=")
                                                                               : std::string::npos)
            << x.family;
        if (x.family != "kestro_top_site_live_bytes") continue;
        sum += (int64_t)x.value;
        EXPECT_EQ(x.labels.find("0x"), std::string::npos) << x.labels;
        EXPECT_EQ(x.labels.find("callsite"), std::string::npos) << x.labels;
        marker |= x.labels.find("site=\"\",function=\"kt_marker_function\"") != std::string::npos;
        unnamed |= x.labels.find("site=\"(unnamed)\"") != std::string::npos;
        EXPECT_TRUE(x.labels.find("kt_host.cpp:") != std::string::npos ||
                    x.labels.find("function=\"kt_marker_function\"") != std::string::npos ||
                    x.labels.find("(unnamed)") != std::string::npos)
            << x.labels;
    }
    EXPECT_TRUE(marker) << all;
    EXPECT_TRUE(unnamed) << all;
    EXPECT_EQ(sum, own_sites);

    std::vector<uint64_t> top, cut;
    for (const sample &x : samples(all))
        if (x.family == "kestro_top_site_live_bytes") top.push_back(x.value);
    for (const sample &x : samples(two))
        if (x.family == "kestro_top_site_live_bytes") cut.push_back(x.value);
    std::sort(top.rbegin(), top.rend());
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(cut, std::vector<uint64_t>(top.begin(), top.begin() + 2));
}

// In the directory: a stale file of ours goes, files that are not ours
// stay, and a link planted under a host's file name is replaced, not
// written through.
TEST(KestroTopTextfile, TheDirectoryKeepsWhatIsNotOurs) {
    host h("fixed");
    HOST_READY(h);
    {
        kt_target t;
        std::string why;
        kt_refusal r = kt_attach("/proc", h.pid(), &t, &why);
        kt_detach(&t);
        if (r == KT_FOREIGN && why.find("emulator") != std::string::npos) GTEST_SKIP() << why;
        ASSERT_EQ(r, KT_OK) << why;
    }
    char dir[] = "/tmp/kestro_top_textXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir, mine = d + "/kestro_top_" + std::to_string(h.pid()) + ".prom";
    const char *kept[] = {"node.prom", "kestro_top_x.prom", "kestro_top_12.prom.old", "kestro.prom"};
    for (const char *k : kept) fclose(fopen((d + "/" + k).c_str(), "w"));
    pid_t ended = 0x3fffffff;  // above any pid_max: no process holds it
    fclose(fopen((d + "/kestro_top_" + std::to_string(ended) + ".prom").c_str(), "w"));
    FILE *victim = fopen((d + "/victim").c_str(), "w");
    fputs("victim\n", victim);
    fclose(victim);
    ASSERT_EQ(symlink((d + "/victim").c_str(), mine.c_str()), 0);

    pid_t top_pid = fork();
    if (top_pid == 0) {
        execl(KESTRO_TOP, KESTRO_TOP, "--textfile", dir, "--interval", "0.2", (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    bool written = false;
    for (int i = 0; i < 100 && !written; ++i) {
        usleep(100000);
        written = lstat(mine.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    kill(top_pid, SIGTERM);
    int status = -1;
    waitpid(top_pid, &status, 0);
    std::ifstream v(d + "/victim");
    std::string said((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
    std::vector<std::string> left;
    if (DIR *dd = opendir(dir)) {
        while (dirent *e = readdir(dd))
            if (e->d_name[0] != '.' || strlen(e->d_name) > 2) left.push_back(e->d_name);
        closedir(dd);
    }
    std::sort(left.begin(), left.end());
    for (const std::string &l : left) unlink((d + "/" + l).c_str());
    rmdir(dir);
    EXPECT_TRUE(written) << "no regular file at " << mine;
    EXPECT_EQ(said, "victim\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // At its end its own files went, the stale one too; the rest stay.
    std::vector<std::string> want(std::begin(kept), std::end(kept));
    want.push_back("victim");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

// A full disk: the write fails, the last good file stays, no new file is
// left behind, and it is said once, not every interval (beside what is
// said of other processes of the machine).
TEST(KestroTopTextfile, AFullDiskKeepsTheLastGoodFile) {
    if (getuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare -m";
    host h("fixed");
    HOST_READY(h);
    {
        kt_target t;
        std::string why;
        kt_refusal r = kt_attach("/proc", h.pid(), &t, &why);
        kt_detach(&t);
        if (r == KT_FOREIGN && why.find("emulator") != std::string::npos) GTEST_SKIP() << why;
        ASSERT_EQ(r, KT_OK) << why;
    }
    char dir[] = "/tmp/kestro_top_fullXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string script =
        "unshare -m sh -c '"
        "d=$1 pid=$2 top=$3; mount -t tmpfs -o size=8k tmpfs $d || exit 9; "
        "echo old >$d/kestro_top_$pid.prom; head -c 65536 /dev/zero >$d/fill 2>/dev/null; "
        "$top --textfile $d --interval 0.2 2>$d.err & t=$!; sleep 1.5; "
        "got=$(cat $d/kestro_top_$pid.prom); left=$(ls -A $d | tr \"\\n\" \" \"); "
        "kill $t; wait $t; echo \"$got|$left|$(grep -c \"No space left\" $d.err)\"; rm -f $d.err' sh " +
        std::string(dir) + " " + std::to_string(h.pid()) + " " + KESTRO_TOP;
    FILE *p = popen(script.c_str(), "r");
    ASSERT_TRUE(p);
    std::string said = drain(fileno(p));
    pclose(p);
    rmdir(dir);
    EXPECT_EQ(said, "old|fill kestro_top_" + std::to_string(h.pid()) + ".prom |1\n");
}

// Two running copies of one program: their series differ by copy (by
// start), so no two files of the directory hold one series, which the
// collector would refuse for all of them.
TEST(KestroTopTextfile, CopiesOfOneProgramAreApart) {
    host a("fixed"), b("fixed");
    HOST_READY(a);
    HOST_READY(b);
    {
        kt_target t;
        std::string why;
        kt_refusal r = kt_attach("/proc", a.pid(), &t, &why);
        kt_detach(&t);
        if (r == KT_FOREIGN && why.find("emulator") != std::string::npos) GTEST_SKIP() << why;
        ASSERT_EQ(r, KT_OK) << why;
    }
    char dir[] = "/tmp/kestro_top_copyXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir;
    pid_t top_pid = fork();
    if (top_pid == 0) {
        execl(KESTRO_TOP, KESTRO_TOP, "--textfile", dir, "--interval", "0.2", (char *)nullptr);
        _exit(127);
    }
    auto path = [&](pid_t p) { return d + "/kestro_top_" + std::to_string(p) + ".prom"; };
    for (int i = 0; i < 100 && (access(path(a.pid()).c_str(), F_OK) != 0 ||
                                access(path(b.pid()).c_str(), F_OK) != 0);
         ++i)
        usleep(100000);
    kill(top_pid, SIGSTOP);  // the files as they are, none removed under the read
    std::map<std::string, std::string> owner;  // label set: file
    bool both = true;
    for (pid_t p : {a.pid(), b.pid()}) both = both && access(path(p).c_str(), F_OK) == 0;
    if (DIR *dd = opendir(dir)) {
        while (dirent *e = readdir(dd)) {
            std::string name = e->d_name;
            if (name.size() < 6 || name.compare(name.size() - 5, 5, ".prom") != 0) continue;
            std::ifstream f(d + "/" + name);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            for (const sample &x : samples(text))
                if (x.family == "kestro_top_process_live_bytes")
                    EXPECT_TRUE(owner.emplace(x.labels, name).second)
                        << x.labels << " in " << name << " and " << owner[x.labels];
        }
        closedir(dd);
    }
    kill(top_pid, SIGCONT);
    kill(top_pid, SIGTERM);
    waitpid(top_pid, nullptr, 0);
    rmdir(dir);
    EXPECT_TRUE(both) << "no file for one of the two hosts";
    EXPECT_GE(owner.size(), 2u);
}

}  // namespace
