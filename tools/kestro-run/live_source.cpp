// The live figures, read in place from the preload library's site table in
// the program's memory (process_vm_readv: kestro-run is its parent, which the
// ptrace access rules let read it), without stopping the program or running
// anything in it. The table's layout is this build's: the preload library is
// kestro-run's own. Each pointer read is trusted only as far as a read
// through it succeeds.
#include "live_source.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "preload.h"
#include "proc_image.h"

namespace {

constexpr size_t maps_max = 16u << 20;
constexpr unsigned counter_tries = 4;
// Reads of all the records again in one go: a program allocating without
// pause changes most of them between any two, and each round costs a call
// per few hundred records.
constexpr unsigned batch_tries = 2;
constexpr size_t sites_kept = 512;  // more than any terminal shows

// Where the preload library's pointers to its site table and totals are
// (they point into the mapping it shares with kestro-run once it has taken
// that over), and its peaks switch.
struct symbols {
    uint64_t sites = 0, totals = 0, peaks = 0;
};

}  // namespace

struct live_source {
    pid_t pid;
    std::string preload;
    ino_t preload_ino = 0;
    uint64_t lib_start = 0, lib_inode = 0;  // the mapping the symbols were found for
    symbols sym;
    // A shard's record, once bound, stays: records are never freed. By the
    // slot's address, and each record's counters.
    std::unordered_map<uint64_t, uint64_t> bound, counters_of;
};

live_source *live_source_new(pid_t pid, const std::string &preload) {
    live_source *s = new live_source;
    s->pid = pid, s->preload = preload;
    struct stat st;
    if (stat(preload.c_str(), &st) == 0) s->preload_ino = st.st_ino;
    return s;
}

void live_source_free(live_source *src) { delete src; }

namespace {

bool read_at(const live_source &s, uint64_t addr, void *buf, size_t len) {
    return kt_read_memory(s.pid, -1, addr, buf, len);
}

// Many small reads in few calls; a piece that does not read is zeroed.
struct piece {
    uint64_t addr;
    void *buf;
    size_t len;
};
void read_pieces(const live_source &s, std::vector<piece> &ps) {
    const size_t batch = 512;
    for (size_t at = 0; at < ps.size(); at += batch) {
        size_t n = std::min(batch, ps.size() - at);
        std::vector<iovec> local(n), remote(n);
        size_t want = 0;
        for (size_t i = 0; i < n; i++) {
            local[i] = {ps[at + i].buf, ps[at + i].len};
            remote[i] = {(void *)(uintptr_t)ps[at + i].addr, ps[at + i].len};
            want += ps[at + i].len;
        }
        ssize_t got = process_vm_readv(s.pid, local.data(), n, remote.data(), n, 0);
        if (got == (ssize_t)want) continue;
        for (size_t i = 0; i < n; i++)  // one failed: find which, one by one
            if (!read_at(s, ps[at + i].addr, ps[at + i].buf, ps[at + i].len))
                memset(ps[at + i].buf, 0, ps[at + i].len);
    }
}

bool read_text(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = kt_read_fd(fd, out, maps_max);
    close(fd);
    return ok;
}

// The preload library's symbols for the mapping lib; false with *why when
// this program's copy cannot be read.
bool find_symbols(live_source &s, const std::vector<kt_mapping> &maps, const kt_mapping &lib,
                  std::string *why) {
    kt_elf_file f;
    if (!kt_open_mapped("/proc", s.pid, lib, &f) || f.bytes.size() < sizeof(ElfW(Ehdr)) ||
        memcmp(f.bytes.data(), ELFMAG, SELFMAG) != 0) {
        *why = "cannot read the preload library " + lib.path + " as the program mapped it";
        return false;
    }
    const char *names[] = {"preload_table", "preload_totals", "preload_peaks"};
    const size_t sizes[] = {sizeof(void *), sizeof(void *), sizeof(bool)};
    kt_elf_symbol found[3];
    if (!kt_find_symbols(f, SHT_SYMTAB, names, found, 3)) {
        *why = lib.path + " keeps no symbol table (stripped)";
        return false;
    }
    uint64_t bias;
    if (!kt_load_bias(f, maps, lib, &bias)) {
        *why = "cannot place " + lib.path + " in the program";
        return false;
    }
    uint64_t *slots[] = {&s.sym.sites, &s.sym.totals, &s.sym.peaks};
    for (size_t i = 0; i < 3; i++) {
        if (!found[i].found || found[i].size != sizes[i]) {
            *why = lib.path + " is not this kestro-run's build (no " + names[i] + " of its layout)";
            return false;
        }
        *slots[i] = found[i].value + bias;
    }
    s.lib_start = lib.start, s.lib_inode = lib.inode;
    return true;
}

struct slot_read {  // one shard's record of one site
    size_t site;
    uint64_t record;
};

uint64_t word(const void *p) { return (uint64_t)(uintptr_t)p; }

}  // namespace

live_state live_source_read(live_source *src, live_snapshot *out, std::string *why) {
    live_source &s = *src;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)s.pid);
    char exe[PATH_MAX];
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        const char *base = strrchr(exe, '/');
        if (strncmp(base ? base + 1 : exe, "qemu-", 5) == 0) {
            *why = std::string("the program runs under the emulator ") + (base ? base + 1 : exe) +
                   ", whose guest memory this view does not read; use --live on the target machine";
            return LIVE_NEVER;
        }
    }
    live_snapshot snap;
    snprintf(path, sizeof path, "/proc/%d/maps", (int)s.pid);
    if (!read_text(path, &snap.maps)) return LIVE_NOT_YET;
    std::vector<kt_mapping> maps = kt_parse_maps(snap.maps);
    const kt_mapping *lib = nullptr;
    for (const kt_mapping &m : maps)
        if ((m.path == s.preload || (s.preload_ino && m.inode == (uint64_t)s.preload_ino)) &&
            (!lib || m.start < lib->start))
            lib = &m;
    if (!lib) return LIVE_NOT_YET;  // before its exec, or after an exec of a static program
    if (lib->start != s.lib_start || lib->inode != s.lib_inode) {
        s.counters_of.clear(), s.bound.clear();
        s.lib_start = s.lib_inode = 0;
        if (!find_symbols(s, maps, *lib, why)) return LIVE_NEVER;
    }

    // The table, once the first allocation call has set it.
    uintptr_t table = 0, totals_at = 0;
    if (!read_at(s, s.sym.sites, &table, sizeof table) ||
        !read_at(s, s.sym.totals, &totals_at, sizeof totals_at) || !table || !totals_at)
        return LIVE_NOT_YET;
    // The table's header: how many entries, and where their chunks are.
    const uint64_t t = table;
    uint32_t next;
    preload_site_chunk *chunks[KESTRO_PRELOAD_CHUNKS];
    preload_site overflow;
    if (!read_at(s, t + offsetof(preload_site_table, next), &next, sizeof next) ||
        !read_at(s, t + offsetof(preload_site_table, chunks), chunks, sizeof chunks) ||
        !read_at(s, t + offsetof(preload_site_table, overflow), &overflow, sizeof overflow)) {
        if (errno != EPERM && errno != EACCES) return LIVE_NOT_YET;  // it ended, or is exec'ing
        *why = "may not read the program's memory: the ptrace access rules refuse it (the yama "
               "ptrace scope, or a program that is not dumpable)";
        return LIVE_NEVER;
    }
    next = std::min(next, (uint32_t)(KESTRO_PRELOAD_CHUNK * KESTRO_PRELOAD_CHUNKS));

    // The published entries: an entry claimed but without its frames yet
    // (depth 0, or frames the copy met before they were written) is left for
    // the next reading.
    std::vector<live_site> sites;
    std::vector<uint64_t> counts_at;  // per site, its shard 0 counts; the others follow at a stride
    std::vector<preload_site> buf;
    for (uint32_t c = 0; (uint64_t)c * KESTRO_PRELOAD_CHUNK < next; c++) {
        uint64_t chunk = c ? word(chunks[c]) : t + offsetof(preload_site_table, chunk0);
        if (!chunk) continue;  // a claim that failed to map its chunk
        uint32_t k = std::min<uint32_t>(KESTRO_PRELOAD_CHUNK, next - c * KESTRO_PRELOAD_CHUNK);
        buf.resize(k);
        if (!read_at(s, chunk + offsetof(preload_site_chunk, sites), buf.data(), k * sizeof buf[0]))
            continue;
        for (uint32_t i = 0; i < k; i++) {
            const preload_site &e = buf[i];
            if (!e.key || e.key == site_overflow_key || e.depth == 0 || e.depth > KESTRO_PRELOAD_DEPTH_MAX ||
                std::count(e.frames, e.frames + e.depth, (uintptr_t)0))
                continue;
            live_site ls;
            ls.entry = (int)site_key_entry(e.key);
            ls.frames.assign(e.frames, e.frames + e.depth);
            sites.push_back(ls);
            counts_at.push_back(chunk + offsetof(preload_site_chunk, counts) +
                                (uint64_t)i * sizeof(preload_site_counts));
        }
    }
    const uint64_t chunk_stride = (uint64_t)KESTRO_PRELOAD_CHUNK * sizeof(preload_site_counts);
    std::vector<uint64_t> strides(sites.size(), chunk_stride);
    if (overflow.key) {
        sites.push_back(live_site{});
        counts_at.push_back(t + offsetof(preload_site_table, overflow_counts));
        strides.push_back(sizeof(preload_site_counts));
    }

    // Each shard's type record, then each record's counters.
    std::vector<uintptr_t> records(sites.size() * KESTRO_PRELOAD_SHARDS);
    std::vector<piece> ps;
    for (size_t i = 0; i < sites.size(); i++)
        for (unsigned k = 0; k < KESTRO_PRELOAD_SHARDS; k++) {
            uint64_t slot = counts_at[i] + k * strides[i] + offsetof(preload_site_counts, type_slot);
            uintptr_t &rec = records[i * KESTRO_PRELOAD_SHARDS + k];
            auto it = s.bound.find(slot);
            if (it != s.bound.end()) rec = (uintptr_t)it->second;
            else ps.push_back({slot, &rec, sizeof rec});
        }
    read_pieces(s, ps);
    for (const piece &p : ps)
        if (uintptr_t rec = *(const uintptr_t *)p.buf) s.bound[p.addr] = rec;
    for (size_t r = 0; r < records.size(); r++) {
        uint64_t rec = records[r];
        if (!rec || s.counters_of.count(rec)) continue;
        stats_desc *desc = nullptr;
        stats_counters *counters = nullptr;
        if (read_at(s, rec + offsetof(stats_record, desc), &desc, sizeof desc) && desc &&
            read_at(s, word(desc) + offsetof(stats_desc, counters), &counters, sizeof counters) &&
            counters)
            s.counters_of[rec] = word(counters);
    }
    // The counters of every record, read twice in few calls; those whose two
    // reads differ (a 64-bit value copied in halves while the program changed
    // it could be a figure it never held) again, until two agree or the tries
    // run out, when the last read stands, as the program's own report would.
    const size_t from = offsetof(stats_counters, alloc_count);
    const size_t len = offsetof(stats_counters, requested_bytes) + sizeof(kestro_u64) - from;
    std::vector<size_t> which;
    for (size_t r = 0; r < records.size(); r++)
        if (records[r] && s.counters_of.count(records[r])) which.push_back(r);
    std::vector<stats_counters> got(which.size()), again(which.size());
    std::vector<piece> first, second;
    for (size_t i = 0; i < which.size(); i++) {
        uint64_t at = s.counters_of[records[which[i]]] + from;
        first.push_back({at, (char *)&got[i] + from, len});
        second.push_back({at, (char *)&again[i] + from, len});
    }
    read_pieces(s, first);
    std::vector<size_t> moving(which.size());
    for (size_t i = 0; i < which.size(); i++) moving[i] = i;
    for (unsigned round = 0; round < batch_tries && !moving.empty(); round++) {
        std::vector<piece> ps2;
        for (size_t i : moving) ps2.push_back(second[i]);
        read_pieces(s, ps2);
        std::vector<size_t> still;
        for (size_t i : moving) {
            if (memcmp((char *)&got[i] + from, (char *)&again[i] + from, len) != 0) still.push_back(i);
            memcpy((char *)&got[i] + from, (char *)&again[i] + from, len);
        }
        moving.swap(still);
    }
    for (size_t i = 0; i < which.size(); i++) {
        const stats_counters &c = got[i];
        if (c.free_count > c.alloc_count) continue;  // never held: left for the next reading
        live_site &ls = sites[which[i] / KESTRO_PRELOAD_SHARDS];
        ls.bytes += c.requested_bytes;
        ls.blocks += c.alloc_count - c.free_count;
    }

    for (const live_site &ls : sites) snap.bytes += ls.bytes, snap.blocks += ls.blocks;
    // With peaks on the process keeps its totals itself, as one pair.
    uint8_t peaks = 0;
    preload_process totals;
    if (read_at(s, s.sym.peaks, &peaks, sizeof peaks) && peaks &&
        kt_read_stable(s.pid, -1, totals_at, &totals, sizeof totals, counter_tries))
        snap.bytes = totals.live_bytes, snap.blocks = totals.live_blocks;

    for (live_site &ls : sites)
        if (ls.bytes || ls.blocks) snap.sites.push_back(std::move(ls));
    std::stable_sort(snap.sites.begin(), snap.sites.end(),
                     [](const live_site &a, const live_site &b) { return a.bytes > b.bytes; });
    if (snap.sites.size() > sites_kept) snap.sites.resize(sites_kept);
    *out = std::move(snap);
    return LIVE_READ;
}
