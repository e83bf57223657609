// A site of the live process is one location: a source line registered for
// its number ("file:line function"), else an address of a mapped object
// with the symbol that holds it, else the bare number.
#include "pprof_out.h"

#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "pprof.h"

namespace {

// The build ID of the file the process maps at m, as pprof finds the object by.
std::string build_id(const char *proc, const kt_target &t, const proc_mapping &m) {
    kt_elf_file f;
    return kt_open_mapped(proc, t.pid, m, &f) ? f.elf.build_id() : "";
}

// "file:line function" split at the last ":digits " before the function;
// false for a name of another form (a symbol, object+offset).
bool split_source(const std::string &name, pprof_line *l) {
    for (size_t colon = name.rfind(':'); colon != std::string::npos && colon > 0;
         colon = name.rfind(':', colon - 1)) {
        size_t digits = colon + 1, end = digits;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') end++;
        if (end == digits || end >= name.size() || name[end] != ' ') continue;
        l->file = name.substr(0, colon);
        l->line = strtoll(name.c_str() + digits, nullptr, 10);
        l->function = name.substr(end + 1);
        return !l->function.empty();
    }
    return false;
}

// "function+0x1c" as the function alone: pprof tells addresses apart itself.
std::string symbol_function(const std::string &sym) {
    size_t plus = sym.rfind("+0x");
    return plus == std::string::npos || plus == 0 ? sym : sym.substr(0, plus);
}

}  // namespace

bool kt_write_pprof(const char *path, const char *proc, const kt_view &v, const kt_snapshot &s,
                    std::string *why) {
    const kt_target &t = *v.target;
    pprof_profile p;
    std::map<size_t, size_t> used;  // index in t.maps: index in the profile's mappings, plus 1
    for (const kt_site &c : s.sites) {
        pprof_site ps;
        ps.values[pprof_alloc_objects] = (int64_t)c.alloc_count;
        ps.values[pprof_alloc_space] = (int64_t)c.alloc_bytes;
        ps.values[pprof_inuse_objects] = (int64_t)(c.alloc_count - c.free_count);
        ps.values[pprof_inuse_space] = (int64_t)(c.alloc_bytes - c.free_bytes);
        std::string name = kt_name(v.namer, t, c.callsite);
        pprof_frame f;
        pprof_line l;
        if (split_source(name, &l)) {
            f.lines.push_back(l);
        } else {
            for (size_t i = 0; i < t.maps.size(); ++i) {
                const proc_mapping &m = t.maps[i];
                if (c.callsite < m.start || c.callsite >= m.end || m.path.empty() ||
                    m.path[0] != '/' || m.perms.find('x') == std::string::npos)
                    continue;
                size_t &slot = used[i];
                if (!slot) {
                    p.mappings.push_back({m.start, m.end, m.offset, m.path, build_id(proc, t, m)});
                    slot = p.mappings.size();
                }
                f.address = c.callsite;
                f.mapping = slot;
                break;
            }
            // A number that is neither: its own name, so that it stays a site.
            char num[32];
            snprintf(num, sizeof num, "%#" PRIx64, c.callsite);
            std::string sym = kt_symbol_at(t, c.callsite);
            if (!sym.empty() || !f.mapping) f.lines.push_back({sym.empty() ? num : symbol_function(sym), "", 0});
        }
        ps.frames.push_back(f);
        p.sites.push_back(std::move(ps));
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    p.time_nanos = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    p.comments.push_back("kestro-top of process " + std::to_string(t.pid));

    output_file out;
    std::string said;
    switch (open_output_file(path, &out, &said)) {
    case output_opened: break;
    case output_refused: *why = std::string("refused to write ") + path + ": it is " + said; return false;
    case output_cannot: *why = std::string("cannot write ") + path + ": " + said; return false;
    }
    bool ok = pprof_write(out.fd, p, why);
    if (out.ours && close(out.fd) != 0 && ok) ok = false, *why = strerror(errno);
    if (!ok) *why = std::string("writing ") + path + " failed: " + *why;
    return ok;
}
