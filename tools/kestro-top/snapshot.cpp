// Walking the library's structures in the target, laid out as this build
// lays them out (the attach step refused any library of another width, or
// whose kestro_outside_layout gives another layout).
// Every remote pointer is trusted only as far as the read through it
// succeeds, and every count is bounded, so a structure freed or rewritten
// under us gives a refused read or a figure that the checks throw away,
// never a crash.
#include "snapshot.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "kestro/kestro.h"
#include "outside_layout.h"
#include "sites.h"

namespace {

constexpr uint32_t max_tables = 1u << 16;      // per list: one table per thread
constexpr uint32_t max_buckets = 1u << 22;     // of one table (2048 by default)
constexpr uint32_t max_entries = 1u << 20;     // of one table
constexpr unsigned tracking_tries = 16;        // a clear or start met during the read
constexpr unsigned counter_tries = 4;          // 64-bit counters changing under the read

template <class T> bool get(const kt_target &t, uint64_t addr, T *out) {
    return kt_read(t, addr, out, sizeof *out);
}

uint64_t word(const void *p) { return (uint64_t)(uintptr_t)p; }

// Still moving after the tries (a host that never stops allocating), the
// copy read free_count after alloc_count, and may hold more frees than
// allocations: alloc_count read once more, after it, is at least that.
bool read_counters(const kt_target &t, uint64_t addr, stats_counters *c) {
    bool settled;
    if (!kt_read_stable(t.pid, t.mem_fd, addr, c, sizeof *c, counter_tries, &settled)) return false;
    uint64_t later;
    if (!settled && kt_read_memory(t.pid, t.mem_fd, addr + offsetof(stats_counters, alloc_count), &later,
                                   sizeof later) &&
        later > c->alloc_count)
        c->alloc_count = later;
    return true;
}

// The entries of one table, reached from its buckets' links. Each entry
// takes up to six reads one after another (its link, entry, record,
// description, and its counters twice, the second to see that they
// settled); the reads of every entry under way go together, whatever step
// each is at, so that a read serves many entries, and the chains' links are
// walked as they are found. At most links_per_step links are started a read.
//
// The library's own record is one block that holds its entry (and so the
// link), its description and its counters: a link is first read as the
// whole record block it would lie in, and every pointer that leads back
// into that block is taken from the same copy. Where one does not (a host's
// own entries, or the block's read failed), the steps go on by the pointers
// read, as they would have from the start.
constexpr size_t links_per_step = 1024;
constexpr uint64_t link_in_record = offsetof(stats_record, entry) + offsetof(hash_entry, link);

struct walk_item {
    enum step { block, link, pair, record, desc, counters, again } at;
    uint64_t link_at;
    hash_link l;
    hash_entry e;
    stats_record rec;
    stats_desc d;
    stats_counters c, c2;
};

// The steps a record just read spares: its description and counters, where
// they are its own.
void record_read(walk_item *w) {
    uint64_t rec_at = word(w->e.value);
    w->at = walk_item::desc;
    if (word(w->rec.desc) != rec_at + offsetof(stats_record, stats_desc)) return;
    w->d = w->rec.stats_desc;
    w->at = walk_item::counters;
    if (word(w->d.counters) != rec_at + offsetof(stats_record, stats_counters)) return;
    w->c = w->rec.stats_counters;
    w->at = walk_item::again;
}

void walk_entries(const kt_target &t, const std::vector<uint64_t> &heads,
                  std::map<std::string, kt_totals> *out, std::vector<walk_item> *items) {
    std::deque<uint64_t> waiting(heads.begin(), heads.end());
    std::vector<kt_piece> pieces;
    items->clear();
    // Every link started counts, read or not: a chain that loops ends at
    // the bound.
    uint32_t entries = 0;
    while (!items->empty() || (!waiting.empty() && entries < max_entries)) {
        for (size_t n = 0; n < links_per_step && !waiting.empty() && entries < max_entries; ++n) {
            items->emplace_back();
            items->back().at = walk_item::block;
            items->back().link_at = waiting.front();
            waiting.pop_front();
            ++entries;
        }
        pieces.resize(items->size());
        for (size_t i = 0; i < items->size(); ++i) {
            walk_item &w = (*items)[i];
            switch (w.at) {
            case walk_item::block:
                pieces[i] = {w.link_at - link_in_record, &w.rec, sizeof w.rec, false};
                if (w.link_at < link_in_record) pieces[i].addr = 0;
                break;
            case walk_item::link: pieces[i] = {w.link_at, &w.l, sizeof w.l, false}; break;
            case walk_item::pair: pieces[i] = {word(w.l.pair), &w.e, sizeof w.e, false}; break;
            case walk_item::record: pieces[i] = {word(w.e.value), &w.rec, sizeof w.rec, false}; break;
            case walk_item::desc: pieces[i] = {word(w.rec.desc), &w.d, sizeof w.d, false}; break;
            case walk_item::counters: pieces[i] = {word(w.d.counters), &w.c, sizeof w.c, false}; break;
            case walk_item::again: pieces[i] = {word(w.d.counters), &w.c2, sizeof w.c2, false}; break;
            }
        }
        kt_read_pieces(t, pieces.data(), pieces.size());
        size_t kept = 0;
        for (size_t i = 0; i < items->size(); ++i) {
            walk_item &w = (*items)[i];
            bool ok = pieces[i].ok;
            if (w.at == walk_item::block) {
                if (!ok) {
                    w.at = walk_item::link;  // the link alone, next read
                } else {
                    uint64_t rec_at = w.link_at - link_in_record;
                    w.e = w.rec.entry;
                    w.l = w.e.link;  // the link's bytes, read
                    if (w.l.next) waiting.push_back(word(w.l.next));
                    if (word(w.l.pair) != rec_at + offsetof(stats_record, entry))
                        w.at = walk_item::pair;
                    else if (word(w.e.value) != rec_at)
                        w.at = walk_item::record;
                    else
                        record_read(&w);
                }
            } else if (!ok) {
                // A link that does not read ends its chain; any other read
                // that fails leaves the entry out.
                continue;
            } else if (w.at == walk_item::link) {
                if (w.l.next) waiting.push_back(word(w.l.next));
                w.at = walk_item::pair;
            } else if (w.at == walk_item::record) {
                record_read(&w);
            } else if (w.at != walk_item::again) {
                w.at = (walk_item::step)(w.at + 1);
            } else {
                // Counters that differ between the two reads are read again
                // alone until two reads agree.
                if (memcmp(&w.c, &w.c2, sizeof w.c) != 0 &&
                    !read_counters(t, word(w.d.counters), &w.c2))
                    continue;
                w.rec.name[sizeof w.rec.name - 1] = 0;
                kt_totals &m = (*out)[w.rec.name];
                m.alloc_count += w.c2.alloc_count;
                m.free_count += w.c2.free_count;
                m.allocated_bytes += w.c2.allocated_bytes;
                m.requested_bytes += w.c2.requested_bytes;
                m.zero_size_count += w.c2.zero_size_count;
                continue;
            }
            if (kept != i) (*items)[kept] = w;
            ++kept;
        }
        items->resize(kept);
    }
}

// One list of per-thread tables merged by name, as the totals report does:
// every table of the list, every entry of every bucket, each record's
// counters reached through desc and counters.
bool merge_list(const kt_target &t, uint64_t head_at, std::map<std::string, kt_totals> *out,
                std::string *problem) {
    hash_table_node *node;
    if (!get(t, head_at, &node)) return false;
    std::vector<hash_link *> buckets;
    std::vector<uint64_t> links;
    std::vector<walk_item> items;
    for (uint32_t n = 0; node && n < max_tables; ++n) {
        hash_table_node tn;
        if (!get(t, word(node), &tn)) {
            *problem = "a table list node did not read";
            return true;
        }
        node = tn.next;
        hash_table table;
        if (!tn.table || !get(t, word(tn.table), &table)) continue;
        if ((int32_t)table.bucket_count < 1) continue;  // the report skips these too
        if (table.bucket_count > max_buckets) {
            *problem = "a table of more buckets than kestro-top reads";
            continue;
        }
        buckets.resize(table.bucket_count);
        if (!kt_read(t, word(table.buckets), buckets.data(),
                     buckets.size() * sizeof(hash_link *)))
            continue;
        links.clear();
        for (hash_link *l : buckets)
            if (l) links.push_back(word(l));
        walk_entries(t, links, out, &items);
    }
    return true;
}

bool thread_alive(const kt_target &t, int32_t tid) {
    char p[64];
    snprintf(p, sizeof p, "/proc/%d/task/%d", (int)t.pid, (int)tid);
    return access(p, F_OK) == 0;
}

struct tracking_words {
    uint32_t cs_state, epoch;
    cs_info *pool;
    int32_t idx, threads;
    bool operator==(const tracking_words &o) const {
        return cs_state == o.cs_state && epoch == o.epoch && pool == o.pool;
    }
};

bool read_tracking_words(const kt_target &t, tracking_words *w) {
    return get(t, t.sym.cs_track_st, &w->cs_state) && get(t, t.sym.cur_epoch, &w->epoch) &&
           get(t, t.sym.cs_info_block_pool, &w->pool) &&
           get(t, t.sym.cs_info_idx_global, &w->idx) &&
           get(t, t.sym.cs_thread_cnt_global, &w->threads);
}

// A record read while its thread counts in it may come out torn: the
// kernel copies page by page, and an interrupt may fall between two fields.
// So the pool is read twice, and a record that differs is read again until
// two reads agree (bounded; a record still moving keeps its last read).
bool read_pool(const kt_target &t, uint64_t at, std::vector<cs_info> *pool) {
    std::vector<cs_info> second(pool->size());
    size_t bytes = pool->size() * sizeof(cs_info);
    if (!kt_read(t, at, pool->data(), bytes) || !kt_read(t, at, second.data(), bytes))
        return false;
    for (size_t i = 0; i < pool->size(); ++i) {
        if (memcmp(&second[i], &(*pool)[i], sizeof(cs_info)) == 0) continue;
        cs_info &r = (*pool)[i];
        r = second[i];
        cs_info again;
        bool settled = false;
        for (unsigned n = 0; n < counter_tries && !settled; ++n) {
            if (!get(t, at + i * sizeof(cs_info), &again)) return false;
            settled = memcmp(&again, &r, sizeof again) == 0;
            r = again;
        }
        // Still moving, as read_counters: the allocations read once more,
        // after the frees, are at least those frees.
        if (!settled && get(t, at + i * sizeof(cs_info), &again)) {
            r.alloc_cnt = std::max(r.alloc_cnt, again.alloc_cnt);
            r.alloc_bytes = std::max(r.alloc_bytes, again.alloc_bytes);
        }
    }
    return true;
}

// The callsite pool and the threads' marks, between two equal readings of
// the state, the epoch and the pool's address: a clear in between changes
// the state, a start from the cleared state the epoch.
bool read_tracking(const kt_target &t, kt_snapshot *s) {
    std::vector<cs_info> pool;
    for (unsigned attempt = 0; attempt < tracking_tries; ++attempt) {
        tracking_words before, after;
        if (!read_tracking_words(t, &before)) return false;
        s->cs_state = before.cs_state;
        s->epoch = before.epoch;
        // Cleared: no records, whatever a clear under way has not reset yet.
        if (!before.cs_state) before.idx = before.threads = -1;
        s->cs_records = before.idx + 1;
        s->cs_threads = before.threads + 1;
        uint32_t records = (uint32_t)std::min<int64_t>(std::max<int64_t>(before.idx + 1, 0),
                                                       KESTRO_CS_POOL_RECORDS);
        uint32_t slots = (uint32_t)std::min<int64_t>(std::max<int64_t>(before.threads + 1, 0),
                                                     KESTRO_CS_THREADS);
        bool ok = true;
        pool.assign(before.pool && before.cs_state ? records : 0, cs_info{});
        if (!pool.empty()) ok = read_pool(t, word(before.pool), &pool);

        current_stats *marks[KESTRO_CS_THREADS] = {};
        cs_info **tables[KESTRO_CS_THREADS] = {};
        std::vector<kt_thread_marks> threads;
        if (ok && slots) {
            ok = kt_read(t, t.sym.kestro_stats_table, marks, slots * sizeof *marks) &&
                 kt_read(t, t.sym.cs_table, tables, slots * sizeof *tables);
            std::vector<cs_info *> buckets(KESTRO_CS_BUCKETS);
            for (uint32_t i = 0; ok && i < slots; ++i) {
                current_stats cs;
                if (!marks[i] || !get(t, word(marks[i]), &cs)) continue;  // a thread gone
                kt_thread_marks m;
                m.slot = i;
                m.max_bytes = cs.max_bytes;
                m.max_blocks = cs.max_cnt;
                m.max_bytes_callsite = cs.max_bytes_callsite;
                m.max_blocks_callsite = cs.max_cnt_callsite;
                // The slot's thread: the tid of a record in its bucket array.
                if (tables[i] && kt_read(t, word(tables[i]), buckets.data(),
                                         buckets.size() * sizeof(cs_info *)))
                    for (cs_info *r : buckets) {
                        uint64_t at = word(r), from = word(before.pool);
                        if (!r || at < from || (at - from) % sizeof(cs_info) ||
                            (at - from) / sizeof(cs_info) >= pool.size())
                            continue;
                        m.tid = pool[(at - from) / sizeof(cs_info)].tid;
                        break;
                    }
                // An ended thread's marks lived in its thread-local storage,
                // which is gone (or another thread's now): left out.
                if (m.tid && !thread_alive(t, m.tid)) continue;
                threads.push_back(m);
            }
        }
        if (!read_tracking_words(t, &after)) return false;
        if (!ok || !(before == after)) {
            ++s->retries;
            continue;
        }
        std::map<uint64_t, kt_site> by_site;
        for (const cs_info &r : pool) {
            if (!r.tid && !r.alloc_cnt) continue;  // drawn, not yet filled
            kt_site &site = by_site[r.callsite];
            site.callsite = r.callsite;
            ++site.threads;
            site.alloc_count += r.alloc_cnt;
            site.free_count += r.free_cnt;
            site.alloc_bytes += r.alloc_bytes;
            site.free_bytes += r.free_bytes;
        }
        s->sites.clear();
        for (auto &kv : by_site) s->sites.push_back(kv.second);
        std::stable_sort(s->sites.begin(), s->sites.end(), [](const kt_site &a, const kt_site &b) {
            return a.alloc_bytes - a.free_bytes > b.alloc_bytes - b.free_bytes;
        });
        s->threads = std::move(threads);
        return true;
    }
    s->tracking_settled = false;
    s->sites.clear();
    s->threads.clear();
    return true;
}

}  // namespace

bool kt_take(const kt_target &t, kt_snapshot *s) {
    *s = kt_snapshot{};
    if (!get(t, t.sym.bt_track_st, &s->bt_state) ||
        !get(t, t.sym.kestro_always_on_disabled, &s->always_on_disabled) ||
        !get(t, t.sym.bt_max_depth, &s->bt_depth) ||
        !get(t, t.sym.bt_info_idx_global, &s->bt_records) ||
        !get(t, t.sym.bt_thread_cnt_global, &s->bt_threads))
        return false;
    kestro_callsite tracked;
    if (!get(t, t.sym.tracked_callsite, &tracked)) return false;
    s->tracked_callsite = tracked;
    s->bt_records = std::max(s->bt_records + 1, 0);
    s->bt_threads = std::max(s->bt_threads + 1, 0);
    if (!read_tracking(t, s)) return false;
    if (t.sym.ti_hash_tables_head && t.sym.hash_tables_head) {
        s->have_totals = merge_list(t, t.sym.ti_hash_tables_head, &s->types, &s->problem) &&
                         merge_list(t, t.sym.hash_tables_head, &s->groups, &s->problem);
        if (!s->have_totals) return false;
    }
    return true;
}

// ---- naming callsites -------------------------------------------------------

struct kt_namer {
    // The registry's names as last read: read again at most once a view
    // (sites register at their first use), when a number is not named.
    std::map<uint64_t, std::string> registry;
    unsigned view = 1, registry_view = 0;  // this view, the view of the last read
    std::map<uint64_t, std::string> files;  // the kestro_sites sections, read once
    bool files_read = false;
    // Numbers named neither way: a symbol, an object and offset, or empty.
    std::map<uint64_t, std::string> others;
};

namespace {

// What one read of the registry may cost, however the process has made it:
// nodes (the registry of a program with every site used holds far fewer),
// and the bytes of their names.
constexpr uint32_t max_registry_nodes = 1u << 16;
constexpr size_t max_registry_text = 16u << 20;
constexpr size_t max_name = 4096;
constexpr size_t max_others = 1u << 16;

// A NUL-terminated text of the target, at most limit characters; reads never
// cross a page the string may not reach.
bool read_text(const kt_target &t, uint64_t at, std::string *out, size_t limit = max_name) {
    out->clear();
    if (!at) return false;
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    char buf[max_name];
    while (out->size() < limit) {
        size_t n = std::min<uint64_t>(std::min(sizeof buf, limit - out->size()), page - at % page);
        if (!kt_read(t, at, buf, n)) return false;
        size_t len = strnlen(buf, n);
        out->append(buf, len);
        if (len < n) return true;
        at += n;
    }
    return true;
}

// The texts at at[0..n) into out[0..n) (a null address gives an empty
// text), as read_text gives them: each one's first part, up to its page's
// end, in one read for all, the rest of a longer one alone.
void read_texts(const kt_target &t, const uint64_t *at, size_t n, std::string *out) {
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    std::vector<char> buf(n * max_name);
    std::vector<kt_piece> pieces(n);
    for (size_t i = 0; i < n; ++i)
        pieces[i] = {at[i], &buf[i * max_name], at[i] ? std::min<uint64_t>(max_name, page - at[i] % page) : 0,
                     false};
    kt_read_pieces(t, pieces.data(), n);
    for (size_t i = 0; i < n; ++i) {
        out[i].clear();
        if (!at[i] || !pieces[i].ok) continue;
        size_t len = strnlen(&buf[i * max_name], pieces[i].len);
        out[i].assign(&buf[i * max_name], len);
        std::string rest;
        if (len == pieces[i].len && len < max_name) {
            read_text(t, at[i] + len, &rest, max_name - len);
            out[i] += rest;
        }
    }
}

// The whole registry, once: every node read at most once (a chain that
// comes back to a node it passed ends there), each text read once by its
// address, all of it within the bounds above. The chains are walked a node
// deep at a time, the texts read many at a time.
void read_registry(const kt_target &t, kt_namer *n) {
    kestro_site_node *chains[KESTRO_SITE_BUCKETS];
    if (!kt_read(t, t.sym.site_chains, chains, sizeof chains)) return;
    std::vector<std::vector<kestro_site_node>> nodes(KESTRO_SITE_BUCKETS);
    std::unordered_set<uint64_t> seen;
    std::vector<uint32_t> live, reading;
    uint64_t at[KESTRO_SITE_BUCKETS];
    for (uint32_t c = 0; c < KESTRO_SITE_BUCKETS; ++c)
        if (chains[c]) at[c] = word(chains[c]), live.push_back(c);
    std::vector<kestro_site_node> got(KESTRO_SITE_BUCKETS);
    std::vector<kt_piece> pieces;
    while (!live.empty()) {
        reading.clear();
        pieces.clear();
        for (uint32_t c : live) {
            if (seen.size() >= max_registry_nodes || !seen.insert(at[c]).second) continue;
            pieces.push_back({at[c], &got[reading.size()], sizeof(kestro_site_node), false});
            reading.push_back(c);
        }
        kt_read_pieces(t, pieces.data(), pieces.size());
        live.clear();
        for (size_t i = 0; i < reading.size(); ++i) {
            if (!pieces[i].ok) continue;  // the chain ends here
            uint32_t c = reading[i];
            nodes[c].push_back(got[i]);
            if (got[i].next) at[c] = word(got[i].next), live.push_back(c);
        }
    }
    // Each text once, in the order the nodes use them, within the budget.
    std::unordered_map<uint64_t, std::string> texts;
    std::vector<uint64_t> wanted;
    for (auto &chain : nodes)
        for (const kestro_site_node &node : chain)
            for (const char *p : {node.desc.file, node.desc.function})
                if (texts.emplace(word(p), std::string()).second) wanted.push_back(word(p));
    constexpr size_t texts_per_read = 256;
    size_t text_bytes = 0;
    std::vector<std::string> read(texts_per_read);
    for (size_t from = 0; from < wanted.size() && text_bytes < max_registry_text;
         from += texts_per_read) {
        size_t k = std::min(texts_per_read, wanted.size() - from);
        read_texts(t, &wanted[from], k, read.data());
        for (size_t i = 0; i < k && text_bytes < max_registry_text; ++i) {
            text_bytes += read[i].size() + 1;
            texts[wanted[from + i]] = std::move(read[i]);
        }
    }
    std::map<uint64_t, std::string> names;
    for (auto &chain : nodes) {
        std::map<uint64_t, std::string> oldest;  // the last node of a number is its first line
        for (const kestro_site_node &node : chain)
            oldest[node.number] = texts[word(node.desc.file)] + ":" +
                                  std::to_string(node.desc.line) + " " +
                                  texts[word(node.desc.function)];
        for (auto &kv : oldest) names[kv.first] = kv.second;
    }
    n->registry = std::move(names);
}

void read_mapped_files(const kt_target &t, kt_namer *n) {
    ks_site_map sites;
    std::vector<std::string> collisions, seen;
    for (const proc_mapping &m : t.maps) {
        if (m.path.empty() || m.path[0] != '/' || m.offset != 0) continue;
        if (std::find(seen.begin(), seen.end(), m.path) != seen.end()) continue;
        seen.push_back(m.path);
        int fd = kt_open_mapped_fd("/proc", t.pid, m);
        if (fd < 0) continue;
        ks_read_sites_fd(fd, m.path, &sites, &collisions);
        close(fd);
    }
    for (auto &kv : sites) n->files[kv.first] = ks_site_name(sites, kv.first);
}

}  // namespace

kt_namer *kt_namer_make(const kt_target &t) {
    kt_namer *n = new kt_namer;
    (void)t;
    return n;
}

void kt_namer_free(kt_namer *n) { delete n; }

void kt_namer_new_view(kt_namer *n) { ++n->view; }

std::string kt_name(kt_namer *n, const kt_target &t, uint64_t callsite) {
    auto it = n->registry.find(callsite);
    if (it != n->registry.end()) return it->second;
    // A number not named: the registry again, once a view, then, once, the
    // kestro_sites sections of the mapped files.
    if (t.sym.site_chains && n->registry_view != n->view) {
        n->registry_view = n->view;
        read_registry(t, n);
        it = n->registry.find(callsite);
        if (it != n->registry.end()) return it->second;
    }
    if (!n->files_read) {
        n->files_read = true;
        read_mapped_files(t, n);
    }
    it = n->files.find(callsite);
    if (it != n->files.end()) return it->second;
    it = n->others.find(callsite);
    if (it != n->others.end()) return it->second;
    if (n->others.size() >= max_others) n->others.clear();
    // Else an address (kestro-run passes return addresses): its function,
    // else its object and offset.
    std::string sym = kt_symbol_at(t, callsite);
    if (!sym.empty()) return n->others[callsite] = sym;
    for (const proc_mapping &m : t.maps)
        if (callsite >= m.start && callsite < m.end && m.perms.find('x') != std::string::npos &&
            !m.path.empty()) {
            size_t sl = m.path.rfind('/');
            char off[32];
            snprintf(off, sizeof off, "+0x%llx", (unsigned long long)(callsite - m.start + m.offset));
            return n->others[callsite] = m.path.substr(sl == std::string::npos ? 0 : sl + 1) + off;
        }
    return n->others[callsite] = "";
}
