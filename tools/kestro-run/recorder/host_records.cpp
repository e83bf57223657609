// The host's own records at exit: a program built with libkestro.so counts
// its instrumented blocks into type and group records of its threads,
// which kestro-run sees only if they are copied into the shared mapping.
// The records this library charges the program's calls to sit in the same
// tables; they are told from the host's by their slots in the site table
// (a name proves nothing: a host may call a group "malloc"), and left out.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "preload.h"

namespace {

// Every group record a shard of a site is bound to, sorted. Shards of a
// site may share one (a slot bound once, then copied): the array is made
// unique before it grows, so it holds at most twice the distinct.
struct slots {
    const stats_record **at = nullptr;
    size_t n = 0, room = 0;

    void unique() {
        std::sort(at, at + n);
        n = (size_t)(std::unique(at, at + n) - at);
    }
    bool add(const stats_record *r) {
        if (!r || (n && at[n - 1] == r)) return true;  // a site's shards often share one
        if (n == room) unique();
        if (n == room || n * 2 > room) {
            size_t more = room ? 2 * room : 256;
            void *p = realloc(at, more * sizeof *at);
            if (!p) return false;
            at = (const stats_record **)p, room = more;
        }
        at[n++] = r;
        return true;
    }
    bool has(const stats_record *r) const { return std::binary_search(at, at + n, r); }
};

bool group_slots(slots *s) {
    preload_site_table *t = sites();
    uint32_t next = __atomic_load_n(&t->next, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i <= next; i++) {
        preload_site *site = site_by_index(t, i == next ? site_overflow_index : i);
        if (!site) continue;
        for (unsigned k = 0; k < KESTRO_PRELOAD_SHARDS; k++)
            if (!s->add(__atomic_load_n(&site_counts(t, site, k)->group_slot, __ATOMIC_ACQUIRE)))
                return false;
    }
    s->unique();
    return true;
}

struct rows {
    preload_host_record *at = nullptr;
    size_t n = 0, room = 0;

    bool add(uint32_t kind, stats_record *r) {
        if (!r->desc || !r->desc->counters) return true;
        if (n == room) {
            size_t more = room ? 2 * room : 64;
            void *p = realloc(at, more * sizeof *at);
            if (!p) return false;
            at = (preload_host_record *)p, room = more;
        }
        preload_host_record &o = at[n++];
        memset(&o, 0, sizeof o);
        strncpy(o.name, r->name, sizeof o.name - 1);
        o.kind = kind;
        // Each counter read whole: other threads may count into it still.
        stats_counters *c = r->desc->counters;
        o.allocs = __atomic_load_n(&c->alloc_count, __ATOMIC_RELAXED);
        o.frees = __atomic_load_n(&c->free_count, __ATOMIC_RELAXED);
        o.allocated_bytes = __atomic_load_n(&c->allocated_bytes, __ATOMIC_RELAXED);
        o.requested_bytes = __atomic_load_n(&c->requested_bytes, __ATOMIC_RELAXED);
        o.zero_size = __atomic_load_n(&c->zero_size_count, __ATOMIC_RELAXED);
        return true;
    }
};

bool is_ours(uint32_t kind, const stats_record *r, const slots &groups) {
    return kind == KESTRO_TOTALS_BY_TYPE ? record_shard(r) != nullptr : groups.has(r);
}

// The records of every thread's tables of one kind, ours left out.
bool collect(uint32_t kind, const slots &groups, rows *out) {
    bool ok = true;
    hash_table_node *node = kind == KESTRO_TOTALS_BY_TYPE ? get_first_ti_hash_table() : get_first_hash_table();
    for (; node; node = node->next) {
        hash_value_node *v;
        hash_table_get_entries(node->table, &v);
        while (v) {
            stats_record *r = (stats_record *)v->value;
            if (ok && r && !is_ours(kind, r, groups)) ok = out->add(kind, r);
            hash_value_node *next = v->next;
            free(v);
            v = next;
        }
    }
    return ok;
}

}  // namespace

// Called while busy, after the leak scan: what this library allocates here
// goes straight to the next allocator.
void host_records_write() {
    preload_shared *h = shared_header();
    if (!h) return;
    slots groups;
    rows r;
    bool ok = group_slots(&groups) && collect(KESTRO_TOTALS_BY_TYPE, groups, &r) &&
              collect(KESTRO_TOTALS_BY_GROUP, groups, &r);
    if (ok) {
        // One row a name, its threads' records summed.
        std::sort(r.at, r.at + r.n, [](const preload_host_record &a, const preload_host_record &b) {
            return a.kind != b.kind ? a.kind < b.kind : strcmp(a.name, b.name) < 0;
        });
        size_t n = 0;
        for (size_t i = 0; i < r.n; i++) {
            preload_host_record &o = r.at[i];
            if (n && r.at[n - 1].kind == o.kind && !strcmp(r.at[n - 1].name, o.name)) {
                preload_host_record &m = r.at[n - 1];
                m.allocs += o.allocs, m.frees += o.frees, m.allocated_bytes += o.allocated_bytes;
                m.requested_bytes += o.requested_bytes, m.zero_size += o.zero_size;
            } else {
                r.at[n++] = o;
            }
        }
        auto *to = n ? (preload_host_record *)shared_take(n * sizeof(preload_host_record), 8) : nullptr;
        if (to || !n) {
            if (n) memcpy(to, r.at, n * sizeof *to);
            h->host_records = to ? shared_offset(to) : 0;
            h->host_count = n;
            __atomic_store_n(&h->host_state, (uint32_t)host_written, __ATOMIC_RELEASE);
        }
    }
    free(r.at);
    free(groups.at);
}
