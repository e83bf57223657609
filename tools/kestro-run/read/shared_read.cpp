// kestro-run's side of the mapping it shares with the program (shared.h):
// handing one over to each program image that asks, and reading the last
// one taken, in place, whenever the program has ended, however it ended,
// and (for --live) while it runs.
// What the program left there is checked as it is read: a pointer outside
// the mapping, a count past what the preload library keeps, and the
// mapping is refused rather than followed.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <elf.h>

#include <algorithm>
#include <new>

#include "read/shared_read.h"
#include "read/shared_layout.h"

namespace {

// Relaxed is enough for counters, since each value comes out whole but nothing ties one to the
// next. Pointers go through loadp instead: its acquire makes what was written before the pointer
// was published visible here.
inline uint64_t load64(const layout_u64 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class P> inline P loadp(const P &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

// The header as it is now, in our memory: the program (or a child it
// forked) may change the mapping at any moment, so a field is read from it
// once, and only the copy is checked and used.
preload_shared header_copy(const char *m) {
    preload_shared h;
    memcpy(&h, m, sizeof h);
    __asm__ __volatile__("" ::: "memory");  // the copy stands: never read again from m
    return h;
}

// What a program of pointer type P left in the mapping, read through L.
template <class P> struct layout_reader {
    using L = shared_layout<P>;
    const shared_view &v;
    std::string *why;

    // A site's shards summed, as the preload library counts them.
    bool sum_site(const typename L::site &s, const typename L::counts *const *counts, uint64_t epoch,
                  uint64_t mean, site_info *out) {
        // Summed in a local and moved to out only at the end. With no shard in use the result is
        // true and out stays untouched, so callers look at shards before they keep the site.
        site_info t;
        for (unsigned k = 0; k < L::shards; k++) {
            const typename L::counts *c = counts[k];
            P slot = loadp(c->type_slot);
            uint64_t other = load64(c->other_calls);
            // A shard with neither a record nor other calls was never used. One with other calls
            // alone still counts, but has no record to follow.
            if (!slot && !other) continue;
            t.shards++;
            t.requested += load64(c->requested), t.grown += load64(c->grown), t.other += other;
            t.peak_bytes += load64(c->peak_bytes), t.peak_blocks += load64(c->peak_blocks);
            t.temporary += load64(c->temporary);
            for (unsigned b = 0; b < L::buckets && b < size_buckets; b++) t.sizes[b] += load64(c->sizes[b]);
            if (!slot) continue;
            // Each pointer is checked against the mapping before the next is read through it, and
            // a null at any step falls through to k2, so one test covers the whole chain.
            auto *r = (const typename L::record *)v.at(slot, sizeof(typename L::record));
            auto *d = r ? (const typename L::desc *)v.at(r->desc, sizeof(typename L::desc)) : nullptr;
            auto *k2 = d ? (const typename L::counters *)v.at(d->counters, sizeof(typename L::counters)) : nullptr;
            if (!k2) {
                *why = "a record outside it";
                return false;
            }
            uint64_t a = load64(k2->alloc_count), f = load64(k2->free_count);
            uint64_t live = load64(k2->requested_bytes);
            if (mean) {
                // The record's weights lie in front of its two words of site and shard.
                const preload_weights *w = (const preload_weights *)v.at(
                    (P)(slot - 2 * sizeof(uint32_t) - sizeof(preload_weights)), sizeof(preload_weights));
                if (!w) {
                    *why = "weights outside it";
                    return false;
                }
                uint64_t ab = load64(w->alloc_bytes), an = load64(w->alloc_blocks);
                uint64_t lb = load64(w->live_bytes), ln = load64(w->live_blocks);
                t.sampled += a;
                // Weights are fixed point with KESTRO_WEIGHT_ONE as 1, and adding half of it
                // rounds to the nearest: 2.4 blocks give 2, 2.5 give 3.
                a = (an + KESTRO_WEIGHT_ONE / 2) / KESTRO_WEIGHT_ONE;
                uint64_t l = (ln + KESTRO_WEIGHT_ONE / 2) / KESTRO_WEIGHT_ONE;
                // Frees are derived so that allocations less frees give the live estimate: a of 7
                // and l of 2 make 5 frees. Where l is above a, 0 keeps the subtraction from
                // wrapping.
                f = a > l ? a - l : 0;
                live = lb;
                uint64_t raw = load64(c->requested);  // replaced by what it stands for
                // The raw bytes are already in the sum, so only the difference is added: raw 1000
                // and weighed 65536 add 64536, which leaves 65536 for this shard.
                if (ab > raw) t.requested += ab - raw;
            }
            t.allocs += a, t.frees += f, t.live_bytes += live;
            // A shard that saved its figures under the peak's epoch gives those; any other is
            // taken as it stands now.
            bool saved = load64(c->saved_epoch) == epoch;
            t.at_peak_bytes += saved ? load64(c->saved_bytes) : live;
            t.at_peak_blocks += saved ? load64(c->saved_blocks) : a - f;
        }
        if (!t.shards) return true;
        // The depth is loaded with acquire before the frames it covers, and checked before it
        // bounds the loop over them.
        unsigned depth = __atomic_load_n(&s.depth, __ATOMIC_ACQUIRE);
        if (depth > L::depth_max) {
            *why = "a stack deeper than any it keeps";
            return false;
        }
        for (unsigned i = 0; i < depth; i++) t.frames.push_back((uintptr_t)__atomic_load_n(&s.frames[i], __ATOMIC_RELAXED));
        // The cut counts only with a stack. The flag named follows the machine the program ran on,
        // not the one kestro-run was built for.
        if (P cut = depth ? __atomic_load_n(&s.cut, __ATOMIC_RELAXED) : 0) {
            t.cut_flag = v.machine == EM_ARM ? "-funwind-tables" : "-fasynchronous-unwind-tables";
            t.cut = (uintptr_t)cut;
        }
        *out = std::move(t);
        return true;
    }

    // The rows the scan at exit wrote, one per site with live blocks.
    // From the header's copy, as every other field: read once, then checked.
    bool read_kinds(const preload_shared &h, process_dump *d) {
        uint32_t state = h.leak_state;
        if (state == leak_off) return true;
        // Unknown until every row has been taken in: a scan that began but did not finish, or a
        // row refused below, never leaves the kinds marked known.
        d->kinds = kinds_unknown;
        if (state != leak_done) return true;
        uint64_t count = h.leak_count, at = h.leak_kinds;
        // Testing the count against the sites first keeps the multiplication from overflowing, and
        // needs the sites to have been read already. An offset so large that base plus it wraps
        // lands below base, where at() refuses it.
        if (count > d->sites.size() ||
            (count && (at < h.store || !v.at(v.base + at, (size_t)count * sizeof(preload_leak_kinds))))) {
            *why = "leak kinds outside it";
            return false;
        }
        // Rows name a site by its index in the table, which differs from its position in d->sites
        // once unused sites are skipped. The pointers hold because nothing is added to d->sites
        // meanwhile.
        std::map<unsigned, site_info *> by_index;
        for (site_info &s : d->sites) by_index[s.index] = &s;
        for (uint64_t i = 0; i < count; i++) {
            preload_leak_kinds r;
            // Copied out so that the site looked up and the figures added come from one reading,
            // whatever the alignment of the offset.
            memcpy(&r, v.m + at + i * sizeof r, sizeof r);
            auto it = by_index.find(r.site);
            if (it == by_index.end()) {
                *why = "leak kinds of no call site";
                return false;
            }
            for (unsigned k = 0; k < lk_count; k++)
                it->second->kind_bytes[k] += r.bytes[k], it->second->kind_blocks[k] += r.blocks[k];
        }
        d->kinds = kinds_known;
        return true;
    }

    // The program's own records its exit wrote, from the header's copy.
    bool read_host_records(const preload_shared &h, process_dump *d) {
        if (h.host_state != host_written) return true;
        // The count is bounded by division, so the product below cannot overflow, nor can the
        // reserve ask for more rows than the mapping could hold. A count of 0 passes with any
        // offset.
        uint64_t count = h.host_count, at = h.host_records;
        // Every row names a record the program holds in memory of its own.
        if (count > v.size / sizeof(preload_host_record) ||
            (count && (at < h.store || !v.at(v.base + at, (size_t)count * sizeof(preload_host_record))))) {
            *why = "records of the program outside it";
            return false;
        }
        d->host_records.reserve((size_t)count);
        for (uint64_t i = 0; i < count; i++) {
            preload_host_record r;
            memcpy(&r, v.m + at + i * sizeof r, sizeof r);
            if (r.kind != hr_type && r.kind != hr_group) {
                *why = "a record of the program of no kind";
                return false;
            }
            host_record o;
            // A name may fill its array with no terminator, so its length is bounded by the array.
            o.name.assign(r.name, strnlen(r.name, sizeof r.name));
            o.kind = (host_record_kind)r.kind;
            o.allocs = r.allocs, o.frees = r.frees, o.allocated = r.allocated_bytes;
            o.requested = r.requested_bytes, o.zero = r.zero_size;
            d->host_records.push_back(std::move(o));
        }
        std::sort(d->host_records.begin(), d->host_records.end(), [](const host_record &a, const host_record &b) {
            return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
        });
        d->host_known = true;
        return true;
    }

    // The sampled mode's exact figures: the threads' tallies summed.
    bool read_tallies(const preload_shared &h, const preload_shared *live, process_dump *d) {
        d->sample_mean = h.sample_mean;
        d->tallies_lost = h.tallies_lost;
        uint64_t bytes = 0, blocks = 0;
        // No more tallies than this fit in the mapping, so a longer list must loop. If 1000 fit,
        // steps 0 to 1000 are followed and step 1001 is refused, which ends the walk on any input.
        uint64_t most = v.size / sizeof(preload_tally);
        for (uint64_t at = h.tallies, n = 0; at; n++) {
            const preload_tally *t =
                at < h.store || n > most ? nullptr : (const preload_tally *)v.at(v.base + at, sizeof(preload_tally));
            if (!t) {
                *why = "a thread's figures outside it";
                return false;
            }
            for (unsigned e = 0; e < d->entry_calls.size(); e++) d->entry_calls[e] += load64(t->calls[e]);
            d->releases += load64(t->releases), d->requested += load64(t->requested);
            // One thread's live figures may be negative, held as wrapped unsigned values, and only
            // the sum has meaning: 100 bytes allocated on one thread and released on another add
            // 100 and 2^64 - 100, which wrap to 0.
            bytes += load64(t->live_bytes), blocks += load64(t->live_blocks);
            // tally_first puts new threads at the head, so a walk begun from the copied head
            // misses later ones but meets no half-linked tally.
            at = load64(t->next);
        }
        // Blocks made before the start, or by another allocator, freed since,
        // take off what they never added: a sum below 0 reads 0.
        if ((int64_t)bytes < 0) bytes = 0;
        if ((int64_t)blocks < 0) blocks = 0;
        d->live_bytes = bytes, d->live_blocks = blocks;
        // Threads fold into the totals only after straying past 64 KiB or 256 blocks, so the
        // recorded peak may lag. With 10000 live bytes and none folded yet it reads 0, and the
        // larger of the two gives 10000.
        d->peak_bytes = std::max(load64(live->totals.peak_bytes), bytes);
        d->peak_blocks = std::max(load64(live->totals.peak_blocks), blocks);
        return true;
    }

    // Expects a fresh d, since sites are appended and figures added to what is there. On false d
    // may be partly filled; complete is set only once everything has passed.
    bool read(process_dump *d) {
        const preload_shared h = header_copy(v.m);
        const preload_shared *live = (const preload_shared *)v.m;  // its totals, each read once
        // All later casts depend on these offsets matching this build's layout. The size test lets
        // the table in front of the store be reached without at().
        if (h.table != L::table_offset || h.store != L::store_offset || h.maps != KESTRO_SHARED_HEADER ||
            h.maps_size != L::maps_size || v.size < L::store_offset) {
            *why = "a layout of another build";
            return false;
        }
        d->pid = (int)h.pid;
        d->depth = h.depth;
        if (d->depth < 1 || d->depth > dump_depth_max) {
            *why = "a stack depth it never takes";
            return false;
        }
        d->peaks = h.peaks != 0;
        d->ended = h.state == ps_ended;
        d->records_lost = h.records_lost;
        // Read once ahead of the sites, so that every shard is compared with the same peak even if
        // the program reaches a new one meanwhile.
        uint64_t epoch = load64(live->totals.peak_epoch);
        auto *t = (const typename L::table *)(v.m + L::table_offset);
        uint32_t room = (uint32_t)L::chunk * L::chunks;
        uint32_t n = __atomic_load_n(&t->next, __ATOMIC_ACQUIRE);
        // A next beyond the table's room is cut to it rather than refused.
        if (n > room) n = room;
        // The last chunk may be partly claimed: with 1000 sites to a chunk and n at 2300, chunks 0
        // to 2 are visited and the third stops after 300.
        for (uint32_t c = 0; c * L::chunk < n; c++) {
            P p = c ? loadp(t->chunk_slots[c]) : 0;
            if (c && !p) continue;  // a claim that failed to map its chunk
            // Chunk 0 lies inside the table itself; the others are reached by pointers the program
            // stored, so they are checked.
            auto *k = c ? (const typename L::site_chunk *)v.at(p, sizeof(typename L::site_chunk)) : &t->chunk0;
            if (!k) {
                *why = "a chunk of call sites outside it";
                return false;
            }
            for (uint32_t i = 0; i < L::chunk && c * L::chunk + i < n; i++) {
                const typename L::site &s = k->sites[i];
                uint64_t key = load64(s.key);
                // A key of 0 holds no site yet. The overflow site has its own place in the table
                // and is read after the loop.
                if (!key || key == site_overflow_key) continue;
                const typename L::counts *counts[L::shards];
                // The counts are laid out by shard, then by site. Gathering one pointer a shard
                // lets sum_site serve the overflow site too, whose counts have another shape.
                for (unsigned j = 0; j < L::shards; j++) counts[j] = &k->shard_counts[j][i];
                site_info si;
                if (!sum_site(s, counts, epoch, h.sample_mean, &si)) return false;
                if (!si.shards) continue;
                si.index = c * L::chunk + i;
                // The low four bits of key - 1 hold the entry point, so a key of 0x35 gives entry
                // 4. Four bits can exceed the entry points there are, hence the check.
                si.entry = (int)((key - 1) & 15);
                if (si.entry >= (int)pe_count) {
                    *why = "a call site of no entry point";
                    return false;
                }
                d->sites.push_back(std::move(si));
            }
        }
        if (load64(t->overflow.key)) {
            const typename L::counts *counts[L::shards];
            for (unsigned j = 0; j < L::shards; j++) counts[j] = &t->overflow_counts[j];
            site_info si;
            if (!sum_site(t->overflow, counts, epoch, h.sample_mean, &si)) return false;
            if (si.shards) {
                // This site has no single entry or stack to show, so the entry is -1, and frames
                // or a cut that sum_site found are dropped.
                si.index = site_overflow_index, si.entry = -1;
                si.frames.clear(), si.cut = 0;
                d->sites.push_back(std::move(si));
            }
        }
        // Only after the overflow site is in the list, as the leak kinds are matched against the
        // sites gathered so far.
        if (!read_kinds(h, d) || !read_host_records(h, d)) return false;
        d->table_sites = __atomic_load_n(&t->claimed, __ATOMIC_RELAXED);
        uint32_t limit = __atomic_load_n(&t->limit, __ATOMIC_RELAXED);
        // A limit of 0, or one at or above the room, leaves the whole table.
        d->table_room = limit && limit < room ? limit : room;
        if (uint64_t tl = h.timeline) {
            auto *l = (const preload_timeline *)v.at(v.base + tl, sizeof(preload_timeline));
            if (!l || tl < L::store_offset) {
                *why = "a timeline outside it";
                return false;
            }
            // Acquire, so that the samples below the count are seen as written. The bound comes
            // before the count sizes or indexes anything.
            unsigned count = __atomic_load_n(&l->count, __ATOMIC_ACQUIRE);
            if (count > KESTRO_TIMELINE_CAPACITY) {
                *why = "more samples than it takes";
                return false;
            }
            d->interval_ms = __atomic_load_n(&l->interval_ms, __ATOMIC_RELAXED);
            d->samples.reserve(count);
            for (unsigned i = 0; i < count; i++)
                d->samples.push_back({l->samples[i].ms, l->samples[i].bytes, l->samples[i].blocks});
        }
        uint64_t at = h.maps_at, len = h.maps_len;
        // The offset is tested first so that the subtraction cannot wrap, and at + len, which
        // could, is never formed. With a maps_size of 1000, at 900 and len 200 fail because 200 is
        // above 100.
        if (at > L::maps_size || len > L::maps_size - at) {
            *why = "mappings outside it";
            return false;
        }
        d->maps.assign(v.m + KESTRO_SHARED_HEADER + at, (size_t)len);
        // Ends the last line even where the text was cut short; an empty text stays empty.
        if (!d->maps.empty() && d->maps.back() != '\n') d->maps += '\n';
        if (d->peaks) {
            d->live_bytes = load64(live->totals.live_bytes), d->live_blocks = load64(live->totals.live_blocks);
            d->peak_bytes = load64(live->totals.peak_bytes), d->peak_blocks = load64(live->totals.peak_blocks);
        } else if (!h.sample_mean) {
            // With neither peaks nor sampling no totals are relied on: the live figures are the
            // sites' sums and the peaks are left as they were.
            for (const site_info &s : d->sites) d->live_bytes += s.live_bytes, d->live_blocks += s.live_blocks();
        }
        // Last, because in the sampled mode the tallies' live and peak figures replace those set
        // just above.
        if (h.sample_mean && !read_tallies(h, live, d)) return false;
        d->complete = true;
        return true;
    }
};

}  // namespace

bool read_view(const shared_view &v, process_dump *d, std::string *why) {
    // Whatever the program left there, the report is refused, never thrown out of.
    try {
        if (v.pointer_bytes == 4) return layout_reader<uint32_t>{v, why}.read(d);
        // Addresses are kept as uintptr_t, so 8-byte pointers need a 64-bit kestro-run, while
        // 4-byte ones fit either.
        if (v.pointer_bytes == 8 && sizeof(uintptr_t) == 8) return layout_reader<uint64_t>{v, why}.read(d);
        *why = "pointers of a width it does not read";
    } catch (const std::bad_alloc &) {
        *d = process_dump();
        *why = "more than kestro-run has the memory to read";
    }
    return false;
}

int shared_listen(std::string *name) {
    // Non-blocking, so shared_serve returns -1 at once when no request is waiting.
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    for (int attempt = 0; attempt < 16; attempt++) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char buf[80];
        // Named after this process and user, which the program checks.
        snprintf(buf, sizeof buf, "kestro-run.%d.%u.%lx", (int)getpid(), (unsigned)geteuid(),
                 (unsigned long)(ts.tv_nsec ^ ((unsigned long)ts.tv_sec << 20) ^ (unsigned long)attempt));
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        size_t len = strlen(buf);
        // The zero byte left in front of the name puts it in the abstract namespace, so no file is
        // left to remove.
        memcpy(a.sun_path + 1, buf, len);
        // The length ends at the name's last character, because in the abstract namespace trailing
        // zeros would belong to the name.
        if (bind(s, (sockaddr *)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0 &&
            listen(s, 8) == 0) {
            *name = buf;
            return s;
        }
    }
    close(s);
    return -1;
}

void shared_child_env(const std::string &name) {
    setenv("KESTRO_RUN_SOCKET", name.c_str(), 1);
    // getpid runs in the child, and exec keeps the pid, so this is the program's own number.
    setenv("KESTRO_REPORT_PID", std::to_string(getpid()).c_str(), 1);
}

bool shared_send_fd(int c, int fd) {
    char byte = 0;
    iovec io = {&byte, 1};
    // Aligned for cmsghdr, since CMSG_FIRSTHDR treats the buffer as one.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m = {};
    m.msg_iov = &io, m.msg_iovlen = 1;
    m.msg_control = control, m.msg_controllen = sizeof control;
    cmsghdr *h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET, h->cmsg_type = SCM_RIGHTS, h->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(h), &fd, sizeof fd);
    // MSG_NOSIGNAL turns a peer that has gone into a false result instead of a SIGPIPE that would
    // end kestro-run. The caller's fd stays open either way.
    return sendmsg(c, &m, MSG_NOSIGNAL) == 1;
}

namespace {

// Whether pid's parents lead to program, as /proc says while it runs: an
// orphan (its parent gone before it asked) is no longer seen as one.
bool descends_from(pid_t pid, pid_t program) {
    // The starting pid itself is not compared with program; shared_serve does that. The walk ends
    // at pid 1 or after 4096 steps.
    for (int depth = 0; depth < 4096 && pid > 1; depth++) {
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
        FILE *f = fopen(path, "re");
        if (!f) return false;
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // Searching from the end gets past parentheses in the name: "812 (a) b) S 700" leaves " S
        // 700", so the parent is 700.
        const char *close_paren = strrchr(buf, ')');  // the name may hold anything
        int ppid = 0;
        if (!close_paren || sscanf(close_paren + 1, " %*c %d", &ppid) != 1) return false;
        if (ppid == program) return true;
        pid = ppid;
    }
    return false;
}

}  // namespace

int shared_serve(int listener, pid_t program, bool descendants, pid_t *peer) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    int fd = -1;
    // Keeps apart the two failures returned below: a process entitled to a mapping that got none,
    // and one that was not entitled.
    bool asked = false;
    ucred cred = {};
    socklen_t len = sizeof cred;
    // The program's own images; with descendants, those of the processes
    // it started, of this user, too. Others ask as well, and get nothing.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        (cred.pid == program ||
         (descendants && cred.uid == geteuid() && descends_from(cred.pid, program)))) {
        asked = true;
        if (peer) *peer = cred.pid;
        fd = memfd_create("kestro-run", MFD_CLOEXEC);
        // The new file reads as zeros, which map_shared reports as shared_empty until a program
        // writes its header.
        if (fd >= 0 && ftruncate(fd, (off_t)KESTRO_SHARED_SIZE) != 0) close(fd), fd = -1;
    }
    if (fd >= 0 && !shared_send_fd(c, fd)) close(fd), fd = -1;
    close(c);
    // The descriptor now belongs to the caller, who must close it.
    return fd >= 0 ? fd : asked ? shared_unserved : -1;
}

shared_result map_shared(int fd, shared_view *v, std::string *why) {
    struct stat st;
    if (fstat(fd, &st) != 0 || (uint64_t)st.st_size != KESTRO_SHARED_SIZE) {
        *why = "a size it never has";
        return shared_malformed;
    }
    // The header first: it says how much of the file the program mapped.
    preload_shared h;
    if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) {
        *why = "a header kestro-run cannot read";
        return shared_malformed;
    }
    if (memcmp(h.magic, KESTRO_SHARED_MAGIC, sizeof h.magic)) {
        // Not an error, so why is left unset.
        if (!h.magic[0]) return shared_empty;
        *why = "a header of another kind";
        return shared_malformed;
    }
    if (h.version != KESTRO_SHARED_VERSION) {
        *why = "a header of another version";
        return shared_malformed;
    }
    // Pointers of 4 bytes read by a 64-bit kestro-run give "32-bit pointers, which a 64-bit
    // kestro-run does not read".
    if (h.pointer_bytes != sizeof(void *)) {
        *why = std::to_string(8 * h.pointer_bytes) + "-bit pointers, which a " +
               std::to_string(8 * sizeof(void *)) + "-bit kestro-run does not read";
        return shared_malformed;
    }
    if (h.size > KESTRO_SHARED_SIZE || h.size < shared_store_offset() || !h.base) {
        *why = "a size it never has";
        return shared_malformed;
    }
    // Shared, so later reads see what a running program goes on writing, and read-only, so nothing
    // here can change it.
    void *m = mmap(nullptr, (size_t)h.size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        *why = std::string("a mapping kestro-run cannot map: ") + strerror(errno);
        return shared_malformed;
    }
    *v = shared_view();
    // pointer_bytes and machine keep their defaults, this build's own; the pointer width was
    // checked above.
    v->m = (const char *)m, v->base = h.base, v->size = h.size;
    return shared_read;
}

void unmap_shared(shared_view *v) {
    // A view never mapped, or already unmapped, has a null m and is left alone.
    if (v->m) munmap((void *)v->m, (size_t)v->size);
    *v = shared_view();
}

bool shared_ended(int fd) {
    uint32_t state = 0;
    // Reads the one word without mapping anything, so it can be asked often; a short or failed
    // read counts as not ended.
    return pread(fd, &state, sizeof state, offsetof(preload_shared, state)) == (ssize_t)sizeof state &&
           state == ps_ended;
}

shared_result read_shared(int fd, process_dump *d, std::string *why) {
    shared_view v;
    shared_result r = map_shared(fd, &v, why);
    if (r != shared_read) return r;
    if (!read_view(v, d, why)) r = shared_malformed;
    // Unmapped whether the read succeeded or not: d holds copies and keeps no pointer into the
    // mapping.
    unmap_shared(&v);
    return r;
}
