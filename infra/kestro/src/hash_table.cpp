// String-keyed chained hash table. Insertion never allocates: the caller
// supplies each entry's storage. One writer per table; readers on other
// threads see an entry only once it is complete (release store of the
// bucket head, acquire loads along the chains).
#include <stdlib.h>
#include <string.h>

#include "internal.h"

static inline hash_link *link_load(hash_link *const &p) {
    return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}

extern "C" {

uint32_t hash_function(const char *key) {
    uint32_t h = 5381;
    for (const unsigned char *p = (const unsigned char *)key; *p; ++p) h = h * 33 + *p;
    return h & 0x7ff;
}

int hash_equal_function(const char *a, const char *b) { return strcmp(a, b) == 0; }

size_t get_memory_size_for_new_entry(void) { return sizeof(hash_entry); }

// A bucket count whose block does not fit in a size (on 32-bit targets,
// counts from 0x3ffffffa up) is refused: the wrapped size would be a block
// smaller than the table's own fields.
hash_table *hash_table_create(uint32_t bucket_count) {
    uint32_t n = bucket_count == 0xffffffffu ? KESTRO_HASH_BUCKETS : bucket_count;
    size_t bytes;
    if (__builtin_mul_overflow((size_t)n, sizeof(hash_link *), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(hash_table), &bytes))
        return (hash_table *)no_memory();
    hash_table *t = (hash_table *)calloc(1, bytes);
    if (!t) return nullptr;
    t->hash_fn = hash_function;
    t->equal_fn = hash_equal_function;
    t->entry_count = 0;
    t->bucket_count = n;
    t->buckets = t->bucket_array;
    return t;
}

uint32_t hash_table_size(hash_table *table) { return table->bucket_count; }

void hash_table_insert_with_storage(hash_table *table, const char *key, void *value,
                                    void *storage) {
    hash_entry *e = (hash_entry *)storage;
    e->key = key;
    e->value = value;
    e->link.pair = e;
    hash_link **head = &table->buckets[table->hash_fn(key)];
    e->link.next = *head;  // only this thread writes the table
    __atomic_store_n(head, &e->link, __ATOMIC_RELEASE);
    kestro_store(table->entry_count, table->entry_count + 1);
}

void *hash_table_lookup(hash_table *table, const char *key) {
    for (hash_link *l = link_load(table->buckets[table->hash_fn(key)]); l; l = link_load(l->next))
        if (table->equal_fn(key, l->pair->key)) return l->pair->value;
    return nullptr;
}

void hash_table_get_entries(hash_table *table, hash_value_node **list_out) {
    hash_value_node *head = nullptr, **tail = &head;
    if ((int32_t)hash_table_size(table) < 1) {
        *list_out = nullptr;
        return;
    }
    for (uint32_t b = 0; b < table->bucket_count; ++b) {
        for (hash_link *l = link_load(table->buckets[b]); l; l = link_load(l->next)) {
            hash_value_node *n = (hash_value_node *)malloc(sizeof *n);
            if (!n) continue;  // this entry is left out; the walk goes on
            n->next = nullptr;
            n->value = l->pair->value;
            *tail = n;
            tail = &n->next;
        }
    }
    *list_out = head;
}

void hash_table_destroy_with_value(hash_table *table) {
    for (uint32_t b = 0; b < table->bucket_count; ++b) {
        hash_link *l = table->buckets[b];
        while (l) {
            // The link lives inside the value's block: read it before the value goes.
            hash_link *next = l->next;
            hash_entry *pair = l->pair;
            free(pair->value);
            l = next;
        }
    }
    free(table);
}

// Entries whose link lies inside their own pair (all that insertion makes)
// belong to the caller's storage and are left alone; only a pair and a link
// that are separate blocks are released, each once.
void hash_table_destroy(hash_table *table) {
    for (uint32_t b = 0; b < table->bucket_count; ++b) {
        hash_link *l = table->buckets[b];
        while (l) {
            hash_link *next = l->next;
            hash_entry *pair = l->pair;
            bool embedded = (char *)l >= (char *)pair && (char *)l < (char *)(pair + 1);
            if (!embedded) {
                free(pair);
                free(l);
            }
            l = next;
        }
        table->buckets[b] = nullptr;
    }
}

}  // extern "C"
