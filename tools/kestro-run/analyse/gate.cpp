// The leak check: live bytes at exit against what is allowed, with the
// blocks the C library keeps until the process ends excused. A site is
// judged by the frame that answers for it (frames.h), never by a frame
// further out unless the pattern names that frame's callers too, so that a
// pattern for the loader cannot excuse a leak of a constructor the loader
// happened to call.
#include "analyse/gate.h"

#include <errno.h>
#include <fnmatch.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "escape.h"
#include "name/frames.h"
#include "report/render.h"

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

bool frame_matches(const leak_gate::pattern &p, const frame_info &f) {
    return p.object ? object_matches(p.glob.c_str(), f.object)
                    : f.named && fnmatch(p.glob.c_str(), f.function.c_str(), 0) == 0;
}

// A pattern's callers match the frames after the answering one, in order;
// a stack that ends before them is not matched.
bool site_matches(const leak_gate::pattern &p, const std::vector<const frame_info *> &fr,
                  size_t answer) {
    if (!frame_matches(p, *fr[answer])) return false;
    for (size_t k = 0; k < p.callers.size(); k++)
        if (answer + 1 + k >= fr.size() || !frame_matches(p.callers[k], *fr[answer + 1 + k]))
            return false;
    return true;
}

bool excused(const std::vector<const frame_info *> &fr, size_t answer, const leak_gate &g) {
    for (const leak_gate::pattern &p : g.patterns)
        if (site_matches(p, fr, answer)) return true;
    const frame_info &f = *fr[answer];
    for (const builtin &b : builtins) {
        if (fnmatch(b.object, f.object.c_str(), 0) != 0) continue;
        if (!strcmp(b.function, "*") || (!*b.function && !f.named) ||
            (f.named && fnmatch(b.function, f.function.c_str(), 0) == 0))
            return true;
    }
    return false;
}

// One frame's pattern: "object:GLOB", "fun:GLOB" or GLOB.
leak_gate::pattern frame_pattern(std::string s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    leak_gate::pattern p = {s.compare(0, 7, "object:") == 0, s, {}};
    if (p.object) p.glob.erase(0, 7);
    // "fun:GLOB" as other tools write it; "fun::f" is a name in namespace fun.
    else if (s.compare(0, 4, "fun:") == 0 && s.compare(0, 5, "fun::") != 0) p.glob.erase(0, 4);
    return p;
}

// The sites the check counts (live at exit, not excused), with their
// frames and the index of the one that answers; what was excused, summed.
struct counted_site {
    const site_info *site;
    std::vector<const frame_info *> frames;
    int answer;
    uint64_t bytes, blocks;  // those the check counts
};
struct excused_sum {
    uint64_t sites = 0, bytes = 0, blocks = 0;
};
std::vector<counted_site> counted_sites(const process_dump &d, const symbol_map &syms,
                                        const leak_gate &g, excused_sum *ex) {
    std::vector<counted_site> v;
    // Kinds unknown (no exit handlers ran) or not read: every live block
    // counts, never a guess.
    bool by_kind = g.kinds && d.kinds == kinds_known;
    for (const site_info &s : d.sites) {
        if (!s.live_blocks()) continue;
        uint64_t sb = s.live_bytes, sn = s.live_blocks();
        if (by_kind) {
            // What the scan did not see counts as the kinds asked for do.
            sb = s.unscanned_bytes(), sn = s.unscanned_blocks();
            for (unsigned k = 0; k < lk_count; k++)
                if (g.kinds >> k & 1) sb += s.kind_bytes[k], sn += s.kind_blocks[k];
            if (!sn) continue;
        }
        std::vector<const frame_info *> fr = site_frames(s, syms);
        int answer = answer_frame(fr);
        if (answer >= 0 && excused(fr, (size_t)answer, g)) {
            ex->sites++, ex->bytes += sb, ex->blocks += sn;
            continue;
        }
        v.push_back({&s, std::move(fr), answer, sb, sn});
    }
    return v;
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
        // The answering frame's pattern, then its callers' after " < ".
        std::vector<leak_gate::pattern> frames;
        for (size_t at = 0;;) {
            size_t lt = s.find(" < ", at);
            frames.push_back(frame_pattern(s.substr(at, lt == std::string::npos ? lt : lt - at)));
            if (frames.back().glob.empty()) {
                *why = std::string(path) + ":" + std::to_string(number) + ": an empty pattern";
                ok = false;
            }
            if (lt == std::string::npos) break;
            at = lt + 3;
        }
        leak_gate::pattern p = frames[0];
        p.callers.assign(frames.begin() + 1, frames.end());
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
    excused_sum ex;
    uint64_t bytes = 0, blocks = 0;
    bool by_kind = g.kinds && d.kinds == kinds_known;
    if (g.kinds && !by_kind)
        fprintf(err, "kestro-run: leak kinds unknown (the program ended without its exit "
                     "handlers): the leak check counts every live block\n");
    for (const counted_site &c : counted_sites(d, syms, g, &ex)) {
        bytes += c.bytes, blocks += c.blocks;
        leaks.push_back({c.site, summary_text(c.frames, c.answer), c.bytes, c.blocks});
    }
    uint64_t ex_sites = ex.sites, ex_bytes = ex.bytes, ex_blocks = ex.blocks;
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
                leaks[i].blocks, kestro_printable(leaks[i].text).c_str());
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

namespace {

// A name as a glob that matches it alone: fnmatch's special bytes escaped,
// " < " (which parts a suppression's frames) as " [<] ", and the bytes no
// line can carry as '?'.
std::string literal_glob(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '*' || c == '?' || c == '[' || c == '\\') o += '\\', o += (char)c;
        else if (c == '<' && i && s[i - 1] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') o += "[<]";
        else if (c < 0x20 || c == 0x7f) o += '?';
        else o += (char)c;
    }
    return o;
}

// Whether a frame can be named by a pattern: by its function, else by its
// object.
bool nameable(const frame_info &f) { return f.named ? !f.function.empty() : !f.object.empty(); }

std::string frame_glob(const frame_info &f) {
    return f.named ? "fun:" + literal_glob(f.function) : "object:" + literal_glob(f.object);
}

// What the frame's pattern matches, compared without globbing: the same
// function, or any frame of the same object.
bool same_as_pattern(const frame_info &pattern_of, const frame_info &f) {
    return pattern_of.named ? f.named && f.function == pattern_of.function
                            : f.object == pattern_of.object;
}

struct indexed_site {
    const site_info *site;
    std::vector<const frame_info *> frames;
    int answer;
};

}  // namespace

bool write_suppressions(FILE *out, const process_dump &d, const symbol_map &syms,
                        const leak_gate &g) {
    excused_sum ex;
    std::vector<counted_site> leaks = counted_sites(d, syms, g, &ex);
    std::sort(leaks.begin(), leaks.end(), [](const counted_site &a, const counted_site &b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        if (a.blocks != b.blocks) return a.blocks > b.blocks;
        return a.site->index < b.site->index;
    });
    // Every site of the report, failing or passing, by what its answering
    // frame's pattern would be matched on: a suppression must tell its site
    // from all of them, or it excuses another's leak of a later run too.
    std::vector<indexed_site> all;
    std::map<std::string, std::vector<size_t>> by_function, by_object;
    for (const site_info &s : d.sites) {
        indexed_site x{&s, site_frames(s, syms), -1};
        x.answer = answer_frame(x.frames);
        if (x.answer < 0) continue;
        const frame_info &f = *x.frames[(size_t)x.answer];
        if (f.named) by_function[f.function].push_back(all.size());
        by_object[f.object].push_back(all.size());
        all.push_back(std::move(x));
    }
    struct entry {
        std::string line, text;
        uint64_t bytes, blocks, sites;
    };
    std::vector<entry> entries;
    std::map<std::string, size_t> seen;
    uint64_t bytes = 0, blocks = 0;
    for (const counted_site &c : leaks) {
        bytes += c.bytes, blocks += c.blocks;
        std::string text = summary_text(c.frames, c.answer), line;
        size_t a = (size_t)c.answer;
        if (c.answer >= 0 && nameable(*c.frames[a])) {
            const frame_info &head = *c.frames[a];
            std::vector<size_t> others = head.named ? by_function[head.function] : by_object[head.object];
            // Another site of the same names from there on (it differs in
            // lines or in the machinery it allocated through) is no other
            // to tell this one from: no frame could.
            auto same_names = [&](const indexed_site &o) {
                if (o.frames.size() - (size_t)o.answer != c.frames.size() - a) return false;
                for (size_t j = a; j < c.frames.size(); j++)
                    if (!same_as_pattern(*c.frames[j], *o.frames[(size_t)o.answer + j - a]) ||
                        !same_as_pattern(*o.frames[(size_t)o.answer + j - a], *c.frames[j]))
                        return false;
                return true;
            };
            size_t k = 1;
            auto shares = [&](size_t other) {
                const indexed_site &o = all[other];
                if (o.site == c.site || same_names(o)) return false;
                for (size_t j = 0; j < k; j++) {
                    size_t at = (size_t)o.answer + j;
                    if (at >= o.frames.size() || !same_as_pattern(*c.frames[a + j], *o.frames[at]))
                        return false;
                }
                return true;
            };
            for (;;) {
                others.erase(std::remove_if(others.begin(), others.end(),
                                            [&](size_t o) { return !shares(o); }),
                             others.end());
                if (others.empty() || a + k >= c.frames.size() || !nameable(*c.frames[a + k])) break;
                k++;
            }
            for (size_t j = 0; j < k; j++) line += (j ? " < " : "") + frame_glob(*c.frames[a + j]);
        }
        auto [it, fresh] = seen.emplace(line.empty() ? "\n" + text : line, entries.size());
        if (fresh) entries.push_back({line, text, 0, 0, 0});
        entry &e = entries[it->second];
        e.bytes += c.bytes, e.blocks += c.blocks, e.sites++;
    }
    fprintf(out, "# kestro-run --gen-suppressions: %s at exit of pid %d holding %s in %s\n",
            counted(leaks.size(), "site", "sites").c_str(), d.pid,
            counted(bytes, "byte", "bytes").c_str(), counted(blocks, "block", "blocks").c_str());
    for (const entry &e : entries) {
        std::string sites = e.sites > 1 ? " (" + std::to_string(e.sites) + " sites)" : "";
        fprintf(out, "# %s in %s%s: %s\n", counted(e.bytes, "byte", "bytes").c_str(),
                counted(e.blocks, "block", "blocks").c_str(), sites.c_str(),
                kestro_printable(e.text).c_str());
        if (e.line.empty()) fprintf(out, "#   (no frame to name: it cannot be suppressed)\n");
        else fprintf(out, "%s\n", e.line.c_str());
    }
    return !ferror(out);
}
