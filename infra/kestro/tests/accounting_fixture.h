// Small helpers for the accounting tests: a call site with its two slots,
// counter snapshots, and the header in front of a block.
#pragma once
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

// Header size: 32 on 32-bit targets; every expected figure derives from it.
inline constexpr size_t H = sizeof(alloc_header);

inline alloc_header *header_of(void *p) { return (alloc_header *)p - 1; }

struct counts {
    uint64_t alloc, freed, allocated, requested, zero;
    bool operator==(const counts &) const = default;
};

inline counts counts_of(stats_record *r) {
    stats_counters *c = r->desc->counters;
    return {__atomic_load_n(&c->alloc_count, __ATOMIC_SEQ_CST),
            __atomic_load_n(&c->free_count, __ATOMIC_SEQ_CST),
            __atomic_load_n(&c->allocated_bytes, __ATOMIC_SEQ_CST),
            __atomic_load_n(&c->requested_bytes, __ATOMIC_SEQ_CST),
            __atomic_load_n(&c->zero_size_count, __ATOMIC_SEQ_CST)};
}

inline std::ostream &operator<<(std::ostream &o, const counts &c) {
    return o << "{alloc " << c.alloc << ", free " << c.freed << ", allocated " << c.allocated
             << ", requested " << c.requested << ", zero " << c.zero << "}";
}

// One instrumented call site: its identifier, two slots and their names.
struct site {
    const char *type_name;
    const char *group_name;
    kestro_callsite id = 0;
    stats_record *type_slot = nullptr;
    stats_record *group_slot = nullptr;

    void *malloc(size_t n) {
        return __kestro_malloc(id, &type_slot, type_name, &group_slot, group_name, n);
    }
};

// The values of every entry of a table, in enumeration order.
inline std::vector<stats_record *> records_in(hash_table *t) {
    std::vector<stats_record *> out;
    hash_value_node *n;
    hash_table_get_entries(t, &n);
    while (n) {
        out.push_back((stats_record *)n->value);
        hash_value_node *next = n->next;
        free(n);
        n = next;
    }
    return out;
}

// Every record listed under the type (group=false) or group registry.
inline std::vector<stats_record *> listed_records(bool group) {
    std::vector<stats_record *> out;
    for (hash_table_node *n = group ? get_first_hash_table() : get_first_ti_hash_table(); n;
         n = n->next)
        for (stats_record *r : records_in(n->table)) out.push_back(r);
    return out;
}

struct report_row {
    std::string name;
    counts c;
};

// A totals report list as rows, in list order; the list is released.
inline std::vector<report_row> rows_of(total_stats_data_list *list) {
    std::vector<report_row> rows;
    for (total_stats_data_list *e = list; e; e = e->next) {
        EXPECT_EQ((void *)e->data, (void *)&e->payload);
        rows.push_back({e->data->name,
                        {e->data->alloc_count, e->data->free_count, e->data->allocated_bytes,
                         e->data->requested_bytes, e->data->zero_size_count}});
    }
    release_total_stats_data_list(list);
    return rows;
}

inline std::vector<report_row> report(uint32_t which) {
    return rows_of(get_total_stats_data_list(which));
}
