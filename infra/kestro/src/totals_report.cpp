// Per-name totals over every thread's records of one kind. Records of one
// name are summed in a private merge table; the caller gets one element per
// name and releases the list with release_total_stats_data_list.
#include <stdio.h>
#include <stdlib.h>

#include "internal.h"

namespace {

// Counters of records in use change under us: each is read whole (a 64-bit
// value read in halves on a 32-bit target could be a figure it never held).
inline void add_counters(stats_counters *to, stats_counters *from) {
    to->alloc_count += kestro_load(from->alloc_count);
    to->free_count += kestro_load(from->free_count);
    to->allocated_bytes += kestro_load(from->allocated_bytes);
    to->requested_bytes += kestro_load(from->requested_bytes);
    to->zero_size_count += kestro_load(from->zero_size_count);
}

void merge_table_records(hash_table *merge, hash_table *table) {
    hash_value_node *n;
    hash_table_get_entries(table, &n);
    while (n) {
        stats_record *r = (stats_record *)n->value;
        stats_record *m = (stats_record *)hash_table_lookup(merge, r->name);
        if (!m) {
            m = stats_record_create(r->name);
            if (m) hash_table_insert_with_storage(merge, m->name, m, &m->entry);
        }
        if (m) add_counters(kestro_counters(m), kestro_counters(r));  // else left out
        hash_value_node *next = n->next;
        free(n);
        n = next;
    }
}

}  // namespace

extern "C" {

total_stats_data_list *get_total_stats_data_list(uint32_t which) {
    hash_table_node *node = which ? get_first_hash_table() : get_first_ti_hash_table();
    hash_table *merge = hash_table_create(0xffffffffu);
    if (!merge) return nullptr;
    for (; node; node = node->next) merge_table_records(merge, node->table);

    total_stats_data_list *front = nullptr;
    hash_value_node *n;
    hash_table_get_entries(merge, &n);
    while (n) {
        stats_record *m = (stats_record *)n->value;
        total_stats_data_list *e = (total_stats_data_list *)malloc(sizeof *e);
        if (e) {  // else this name is left out
            stats_counters *c = kestro_counters(m);
            e->data = &e->payload;
            snprintf(e->payload.name, sizeof e->payload.name, "%s", m->name);
            e->payload.alloc_count = c->alloc_count;
            e->payload.free_count = c->free_count;
            e->payload.allocated_bytes = c->allocated_bytes;
            e->payload.requested_bytes = c->requested_bytes;
            e->payload.zero_size_count = c->zero_size_count;
            e->next = front;
            front = e;
        }
        hash_value_node *next = n->next;
        free(n);
        n = next;
    }
    hash_table_destroy_with_value(merge);
    return front;
}

void release_total_stats_data_list(total_stats_data_list *list) {
    while (list) {
        total_stats_data_list *next = list->next;
        free(list);
        list = next;
    }
}

}  // extern "C"
