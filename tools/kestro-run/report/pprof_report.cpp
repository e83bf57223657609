// Each call site is a sample of its four figures; each frame a location in
// the mapping of the object it lies in, with the functions inlined there as
// lines of that one location.
#include "report/pprof_report.h"

#include <time.h>

#include <algorithm>
#include <map>

#include "name/debug_lookup.h"
#include "pprof.h"
#include "proc_maps.h"
#include "report/render.h"

namespace {

// The build ID an object had where the program ran: a recording's says so;
// for a run here it is the file's own.
std::string build_id_of(const process_dump &d, const std::string &path,
                        std::map<std::string, std::string> *read) {
    if (!d.build_ids.empty()) {
        auto it = d.build_ids.find(path);
        return it == d.build_ids.end() ? "" : it->second;
    }
    auto it = read->find(path);
    if (it == read->end()) it = read->emplace(path, elf_image(path).build_id()).first;
    return it->second;
}

}  // namespace

bool write_pprof(int fd, const process_dump &d, const symbol_map &syms, std::string *why) {
    std::vector<proc_mapping> maps = parse_proc_maps(d.maps);
    std::stable_sort(maps.begin(), maps.end(),
                     [](const proc_mapping &a, const proc_mapping &b) { return a.start < b.start; });
    pprof_profile p;
    std::map<size_t, size_t> used;  // index in maps: index in the profile's mappings, plus 1
    std::map<std::string, std::string> build_ids;
    auto mapping_of = [&](uint64_t pc) -> size_t {
        auto it = std::upper_bound(maps.begin(), maps.end(), pc,
                                   [](uint64_t v, const proc_mapping &m) { return v < m.start; });
        if (it == maps.begin() || pc >= (--it)->end || it->path.empty() || it->path[0] != '/') return 0;
        size_t &slot = used[(size_t)(it - maps.begin())];
        if (!slot) {
            p.mappings.push_back({it->start, it->end, it->offset, it->path,
                                  build_id_of(d, it->path, &build_ids)});
            slot = p.mappings.size();
        }
        return slot;
    };
    for (const site_info &s : d.sites) {
        pprof_site ps;
        ps.values[pprof_alloc_objects] = (int64_t)s.allocs;
        ps.values[pprof_alloc_space] = (int64_t)s.requested;
        ps.values[pprof_inuse_objects] = (int64_t)s.live_blocks();
        ps.values[pprof_inuse_space] = (int64_t)s.live_bytes;
        for (uintptr_t a : s.frames) {
            pprof_frame f;
            // A return address: the call is the instruction before it, and
            // that is where pprof looks when it names the frame itself.
            f.address = a ? a - 1 : 0;
            f.mapping = mapping_of(f.address);
            auto it = syms.find(a);
            if (it != syms.end())
                for (const frame_info &fi : it->second)
                    if (fi.named) f.lines.push_back({fi.function, fi.file, (int64_t)fi.line});
            ps.frames.push_back(f);
        }
        if (ps.frames.empty()) ps.frames.push_back({0, 0, {{"(other)", "", 0}}});
        p.sites.push_back(std::move(ps));
    }
    if (d.sampled())
        p.comments.push_back("kestro-run --sample=" + std::to_string(d.sample_mean) + ": the figures are " +
                             sample_note(d.sample_mean));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    p.time_nanos = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    return pprof_write(fd, p, why);
}
