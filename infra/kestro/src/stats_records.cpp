// Accounting records and the per-thread tables that list them. Records are
// found through the callers' slots; the tables exist only so that the
// totals report can enumerate every thread's records.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fork_handlers.h"
#include "internal.h"

extern "C" {
stats_record *global_one_tti;
}

static __thread hash_table *my_hash_table KESTRO_TLS;     // group records
static __thread hash_table *my_ti_hash_table KESTRO_TLS;  // type records

// Nodes are pushed at the head and never change or go away, so a reader
// walks from the head it read under the lock without holding it. Hidden,
// not static: kestro_outside_layout (sites.cpp) holds their addresses.
KESTRO_HIDDEN hash_table_node *hash_tables_head;
KESTRO_HIDDEN hash_table_node *ti_hash_tables_head;
static pthread_mutex_t hash_tables_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t ti_hash_tables_lock = PTHREAD_MUTEX_INITIALIZER;

// Bound of the name copies: 62 characters and a NUL, the last byte of each
// field never written.
static constexpr size_t record_name_bound = KESTRO_NAME_MAX + 1;

stats_record *stats_record_create(const char *name) {
    // The record and its table entry share one block. A host's own entry
    // size never makes the block smaller than the entry we write there.
    size_t want = offsetof(stats_record, entry) + get_memory_size_for_new_entry();
    stats_record *r = (stats_record *)malloc(want < sizeof(stats_record) ? sizeof(stats_record)
                                                                          : want);
    if (!r) return nullptr;
    r->stats_desc.flag = 1;
    r->stats_desc.counters = &r->stats_counters;
    r->desc = &r->stats_desc;
    stats_counters *c = &r->stats_counters;
    c->alloc_count = c->free_count = 0;
    c->allocated_bytes = c->requested_bytes = c->zero_size_count = 0;
    r->magic = STATS_RECORD_MAGIC;
    if (!name) name = "";
    snprintf(r->name, record_name_bound, "%s", name);
    snprintf(r->name_copy, record_name_bound, "%s", name);
    r->zero = 0;
    memcpy(r->kind, "C_struct", sizeof "C_struct");
    return r;
}

static hash_table_node *push_table(hash_table *table, hash_table_node **head,
                                   pthread_mutex_t *lock) {
    if (!table) return nullptr;
    hash_table_node *n = (hash_table_node *)malloc(sizeof *n);
    table->owner = pthread_self();
    if (!n) return nullptr;  // the table works but is never listed
    n->table = table;
    kestro_lock(lock);
    n->next = *head;
    *head = n;
    kestro_unlock(lock);
    return n;
}

static hash_table_node *first_table(hash_table_node **head, pthread_mutex_t *lock) {
    kestro_lock(lock);
    hash_table_node *n = *head;
    kestro_unlock(lock);
    return n;
}

void records_fork(kestro_fork_phase phase) {
    if (phase == kestro_fork_prepare) {
        pthread_mutex_lock(&ti_hash_tables_lock);
        pthread_mutex_lock(&hash_tables_lock);
    } else {
        pthread_mutex_unlock(&hash_tables_lock);
        pthread_mutex_unlock(&ti_hash_tables_lock);
    }
}

extern "C" {

hash_table_node *add_ti_hash_tables(hash_table *table) {
    return push_table(table, &ti_hash_tables_head, &ti_hash_tables_lock);
}

hash_table_node *add_hash_tables(hash_table *table) {
    return push_table(table, &hash_tables_head, &hash_tables_lock);
}

hash_table_node *get_first_ti_hash_table(void) {
    return first_table(&ti_hash_tables_head, &ti_hash_tables_lock);
}

hash_table_node *get_first_hash_table(void) {
    return first_table(&hash_tables_head, &hash_tables_lock);
}

// A failed creation leaves the variable null, so the next call tries again.
hash_table *get_my_ti_hash_table_handle(void) {
    if (my_ti_hash_table) return my_ti_hash_table;
    hash_table *t = hash_table_create(0xffffffffu);
    if (!t) return nullptr;
    add_ti_hash_tables(t);
    my_ti_hash_table = t;
    return t;
}

hash_table *get_my_hash_table_handle(void) {
    if (my_hash_table) return my_hash_table;
    hash_table *t = hash_table_create(0xffffffffu);
    if (!t) return nullptr;
    add_hash_tables(t);
    my_hash_table = t;
    return t;
}

int __kestro_init_tls_var_for_memory_tracking(void) {
    if (!get_my_ti_hash_table_handle()) return 0;
    return get_my_hash_table_handle() ? 1 : 0;
}

}  // extern "C"
