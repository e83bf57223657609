// The live figures, read in place from the mapping the program's preload
// library keeps its state in (shared.h), mapped read-only here: nothing
// runs in the program, nothing stops it, and no access to its memory is
// needed beyond the mapping kestro-run made. The reading is the report's
// own (read_view), with its bounds checks.
#include "read/live_source.h"

#include <sys/stat.h>

#include <algorithm>

#include "read/shared_read.h"

namespace {

constexpr size_t sites_kept = 512;  // more than any terminal shows

}  // namespace

struct live_source {
    const std::vector<int> *mappings;
    int fd = -1;  // the mapping held, of the current image
    ino_t ino = 0;  // its memfd's: kestro-run closes the mappings of images gone, and a number comes back
    shared_view view;
};

live_source *live_source_new(const std::vector<int> *mappings) {
    live_source *s = new live_source;
    s->mappings = mappings;
    return s;
}

void live_source_free(live_source *src) {
    if (!src) return;
    unmap_shared(&src->view);
    delete src;
}

live_state live_source_read(live_source *src, live_snapshot *out, std::string *why) {
    live_source &s = *src;
    // The current image's: the newest mapping a program image took. One
    // handed over to an image that has not written it yet leaves the one
    // held before.
    for (size_t k = s.mappings->size(); k-- > 0;) {
        int fd = (*s.mappings)[k];
        struct stat st;
        if (fstat(fd, &st) != 0) continue;
        if (fd == s.fd && st.st_ino == s.ino) break;
        shared_view v;
        std::string bad;
        shared_result r = map_shared(fd, &v, &bad);
        if (r == shared_empty) continue;
        if (r == shared_malformed) {
            *why = "the mapping shared with it holds " + bad;
            return LIVE_NEVER;
        }
        unmap_shared(&s.view);
        s.view = v, s.fd = fd, s.ino = st.st_ino;
        break;
    }
    if (s.fd < 0) return LIVE_NOT_YET;  // before the preload library starts
    process_dump d;
    std::string bad;
    // A bound broken while the program runs: the report at its end says
    // which; until then there is nothing to show.
    if (!read_view(s.view, &d, &bad)) return LIVE_NOT_YET;

    live_snapshot snap;
    snap.maps = std::move(d.maps);
    for (site_info &si : d.sites) {
        // Claimed but its frames not yet published (depth 0), or frees
        // counted past the allocations read just before them: left for the
        // next reading.
        if ((si.entry >= 0 && si.frames.empty()) || si.frees > si.allocs) continue;
        live_site ls;
        ls.entry = si.entry;
        ls.bytes = si.live_bytes, ls.blocks = si.live_blocks();
        ls.frames = std::move(si.frames);
        snap.bytes += ls.bytes, snap.blocks += ls.blocks;
        if (ls.bytes || ls.blocks) snap.sites.push_back(std::move(ls));
    }
    // With peaks on the process keeps its totals itself, as one pair; a
    // sampled one keeps them exact, beside the sites' estimates.
    if (d.peaks || d.sampled()) snap.bytes = d.live_bytes, snap.blocks = d.live_blocks;
    snap.sample_mean = d.sample_mean;
    std::stable_sort(snap.sites.begin(), snap.sites.end(),
                     [](const live_site &a, const live_site &b) { return a.bytes > b.bytes; });
    if (snap.sites.size() > sites_kept) snap.sites.resize(sites_kept);
    *out = std::move(snap);
    return LIVE_READ;
}
