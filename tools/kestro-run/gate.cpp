// The leak check: live bytes at exit against what is allowed, with the
// blocks the C library keeps until the process ends excused. A site is
// judged by the frame that answers for it (frames.h), never by a frame
// further out, so that a pattern for the loader cannot excuse a leak of a
// constructor the loader happened to call.
#include "gate.h"

#include <errno.h>
#include <fnmatch.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "frames.h"

namespace {

// Blocks the C library and the C++ runtime hold until the process ends, by
// the function that answers for them, matched only in those libraries'
// own objects. "" matches a frame without a name, "*" any frame.
struct builtin {
    const char *object, *function;
};
#define LIBC "*/libc.so*"
const builtin builtins[] = {
    {LIBC, "_IO_file_doallocate"},   // stream buffers (stdout's and every FILE's)
    {LIBC, "_IO_wfile_doallocate"},
    {LIBC, "_nl_*"},                 // locales and message catalogs
    {LIBC, "setlocale"},
    {LIBC, "new_composite_name"},
    {LIBC, "read_alias_file"},       // the locale alias table
    {LIBC, "extend_alias_table"},
    {LIBC, "*textdomain"},           // gettext's domains
    {LIBC, "set_binding_values*"},
    {LIBC, "getpw*"},                // the buffers of getpwnam and the like
    {LIBC, "getgr*"},
    {LIBC, "getsp*"},
    {LIBC, "gethostby*"},
    {LIBC, "getservby*"},
    {LIBC, "getprotoby*"},
    {LIBC, "getnetby*"},
    {LIBC, "getrpcby*"},
    {LIBC, "__nss_*"},               // the name service's modules and configuration
    {LIBC, "nss_*"},
    {LIBC, "global_state_allocate"},
    {LIBC, "__resolv_conf_*"},       // the resolver's configuration
    {LIBC, "resolv_conf_*"},
    {LIBC, "get_locked_global"},
    {LIBC, "__tzfile_read"},         // the time zone
    {LIBC, "__tzstring*"},
    {LIBC, "tzset_internal"},
    {LIBC, "__wcsmbs_load_conv"},    // the locale's multibyte conversions and the
    {LIBC, "__gconv_lookup_cache"},  // conversion modules' cache (an iconv_open left
    {LIBC, "__gconv_load_cache"},    // open is still the program's, at __gconv_open)
    {LIBC, "__gconv_read_conf"},
    {LIBC, "__add_to_environ"},      // setenv's copies, never freed
    {LIBC, "__new_exitfn"},          // atexit's table
    {LIBC, "_dl_*"},                 // dlopen's state
    {"*/ld-linux*", "*"},            // the dynamic loader's own
    {"*/libstdc++.so*", ""},         // the C++ runtime's exception pool, unnamed without
    {"*/libstdc++.so*", "(anonymous namespace)::pool::pool*"},  // its debug information
};
#undef LIBC

// An object glob without a '/' is matched against the base name.
bool object_matches(const char *glob, const std::string &path) {
    const char *name = path.c_str();
    if (!strchr(glob, '/')) {
        const char *slash = strrchr(name, '/');
        if (slash) name = slash + 1;
    }
    return fnmatch(glob, name, 0) == 0;
}

bool excused(const frame_info &f, const leak_gate &g) {
    for (const leak_gate::pattern &p : g.patterns)
        if (p.object ? object_matches(p.glob.c_str(), f.object)
                     : f.named && fnmatch(p.glob.c_str(), f.function.c_str(), 0) == 0)
            return true;
    for (const builtin &b : builtins) {
        if (fnmatch(b.object, f.object.c_str(), 0) != 0) continue;
        if (!strcmp(b.function, "*") || (!*b.function && !f.named) ||
            (f.named && fnmatch(b.function, f.function.c_str(), 0) == 0))
            return true;
    }
    return false;
}

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "; exit status N", and whose it is when it is the program's.
std::string status_text(int status, bool program_s) {
    return "; exit status " + std::to_string(status) + (program_s ? ", the program's own" : "");
}

}  // namespace

bool parse_leak_bytes(const char *text, uint64_t *bytes) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno) return false;
    unsigned shift = 0;
    if (*end == 'K') shift = 10, end++;
    else if (*end == 'M') shift = 20, end++;
    else if (*end == 'G') shift = 30, end++;
    if (*end || n > (UINT64_MAX >> shift)) return false;
    *bytes = (uint64_t)n << shift;
    return true;
}

bool parse_leak_value(const char *text, leak_gate *g) {
    std::string v(text);
    unsigned kinds = 0;
    for (size_t at = 0;;) {
        size_t comma = v.find(',', at);
        std::string item = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool last = comma == std::string::npos;
        unsigned k = 0;
        for (unsigned i = 0; i < lk_count; i++)
            if (item == leak_kind_names[i]) k = 1u << i;
        if (item == "all") k = (1u << lk_count) - 1;
        if (!k) {
            if (!last || !parse_leak_bytes(item.c_str(), &g->allowed)) return false;
            break;
        }
        kinds |= k;
        if (last) break;
        at = comma + 1;
    }
    g->kinds = kinds;
    return true;
}

bool read_suppressions(const char *path, leak_gate *g, std::string *why) {
    FILE *f = fopen(path, "re");
    if (!f) {
        *why = std::string("cannot read the suppressions ") + path + ": " + strerror(errno);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool ok = true;
    for (unsigned number = 1; ok && (n = getline(&line, &cap, f)) >= 0; number++) {
        std::string s(line, (size_t)n);
        size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
        if (a == std::string::npos || s[a] == '#') continue;
        s = s.substr(a, b - a + 1);
        leak_gate::pattern p = {s.compare(0, 7, "object:") == 0, s};
        if (p.object) p.glob.erase(0, 7);
        // "fun:GLOB" as other tools write it; "fun::f" is a name in namespace fun.
        else if (s.compare(0, 4, "fun:") == 0 && s.compare(0, 5, "fun::") != 0) p.glob.erase(0, 4);
        if (p.glob.empty()) {
            *why = std::string(path) + ":" + std::to_string(number) + ": an empty pattern";
            ok = false;
        }
        g->patterns.push_back(p);
    }
    if (ok && ferror(f)) {
        *why = std::string("cannot read the suppressions ") + path + ": " + strerror(errno);
        ok = false;
    }
    free(line);
    fclose(f);
    return ok;
}

int check_leaks(FILE *err, const process_dump &d, const symbol_map &syms, const leak_gate &g,
                int status) {
    struct held {
        const site_info *site;
        std::string text;
        uint64_t bytes, blocks;  // those the check counts
    };
    std::vector<held> leaks;
    uint64_t bytes = 0, blocks = 0, ex_sites = 0, ex_bytes = 0, ex_blocks = 0;
    // Kinds unknown (no exit handlers ran) or not read: every live block
    // counts, never a guess.
    bool by_kind = g.kinds && d.kinds == kinds_known;
    if (g.kinds && !by_kind)
        fprintf(err, "kestro-run: leak kinds unknown (the program ended without its exit "
                     "handlers): the leak check counts every live block\n");
    for (const site_info &s : d.sites) {
        if (!s.live_blocks()) continue;
        uint64_t sb = s.live_bytes, sn = s.live_blocks();
        if (by_kind) {
            sb = sn = 0;
            // What the scan did not see counts as the kinds asked for do.
            sb = s.unscanned_bytes(), sn = s.unscanned_blocks();
            for (unsigned k = 0; k < lk_count; k++)
                if (g.kinds >> k & 1) sb += s.kind_bytes[k], sn += s.kind_blocks[k];
            if (!sn) continue;
        }
        std::vector<const frame_info *> fr = site_frames(s, syms);
        int answer = answer_frame(fr);
        if (answer >= 0 && excused(*fr[(size_t)answer], g)) {
            ex_sites++, ex_bytes += sb, ex_blocks += sn;
            continue;
        }
        bytes += sb, blocks += sn;
        leaks.push_back({&s, summary_text(fr, answer), sb, sn});
    }
    // With nothing allowed, a block of size 0 is a leak too.
    bool failed = bytes > g.allowed || (g.allowed == 0 && blocks);
    int result = status ? status : failed ? g.status : 0;
    std::string excuse_text;
    if (ex_sites)
        excuse_text = "; excused by suppressions: " + counted(ex_sites, "site", "sites") + ", " +
                      counted(ex_bytes, "byte", "bytes") + " in " +
                      counted(ex_blocks, "block", "blocks");
    std::string kinds_text;
    for (unsigned k = 0; by_kind && k < lk_count; k++)
        if (g.kinds >> k & 1) kinds_text += std::string(kinds_text.empty() ? " " : ", ") + leak_kind_names[k];
    fprintf(err, "kestro-run: leak check %s: %s %s %s in %s%s at exit, %" PRIu64 " allowed%s%s\n",
            failed ? "failed" : "passed", counted(leaks.size(), "site", "sites").c_str(),
            leaks.size() == 1 ? "holds" : "hold", counted(bytes, "byte", "bytes").c_str(),
            counted(blocks, "block", "blocks").c_str(), kinds_text.c_str(), g.allowed, excuse_text.c_str(),
            status_text(result, status != 0).c_str());
    if (!failed) return result;
    std::sort(leaks.begin(), leaks.end(), [](const held &a, const held &b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        if (a.blocks != b.blocks) return a.blocks > b.blocks;
        return a.site->index < b.site->index;
    });
    const size_t shown = 20;
    for (size_t i = 0; i < leaks.size() && i < shown; i++)
        fprintf(err, "kestro-run: %12" PRIu64 " %11" PRIu64 "  %s\n", leaks[i].bytes,
                leaks[i].blocks, printable(leaks[i].text).c_str());
    if (leaks.size() > shown)
        fprintf(err, "kestro-run: and %zu more sites (the report lists every one)\n",
                leaks.size() - shown);
    return result;
}

int check_without_report(FILE *err, const leak_gate &g, int status) {
    int result = status ? status : g.status;
    fprintf(err, "kestro-run: leak check %s: no report arrived, so nothing was checked%s\n",
            status ? "not made" : "failed", status_text(result, status != 0).c_str());
    return result;
}
