/* What a reader outside the process (kestro-top) reads of the library's
 * private state, declared once for the library and for that reader: the
 * site registry's node, the registry's size, and one exported descriptor,
 * kestro_outside_layout, that holds this header's version, the sizes and
 * offsets of everything the reader walks, and the addresses of the private
 * lists it starts from. A change here fails to compile the reader, or, in a
 * library built from another copy of this header, is refused at run time as
 * another layout. Read-only for the reader: the library never reads the
 * descriptor itself. */
#ifndef KESTRO_OUTSIDE_LAYOUT_H
#define KESTRO_OUTSIDE_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "kestro/kestro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raised with any change of meaning that the sizes below do not show. */
#define KESTRO_OUTSIDE_LAYOUT_VERSION 1u

/* Chains of the site registry: a fixed array, a power of two. */
#define KESTRO_SITE_BUCKETS 512u

/* One node of the site registry's chains, pushed at the head, never
 * unlinked; desc is the registry's own copy of the site's description. */
typedef struct kestro_site_node {
    struct kestro_site_node *next;
    kestro_callsite number;
    kestro_site_desc desc;
} kestro_site_node;

/* The structures the reader copies out whole, by their sizes here. */
#define KESTRO_OUTSIDE_SIZES(X)                                                  \
    X(kestro_site_node) X(kestro_site_desc) X(hash_table_node) X(hash_table)     \
    X(hash_link) X(hash_entry) X(stats_record) X(stats_desc) X(stats_counters)   \
    X(cs_info) X(current_stats)
/* The fields it follows, by their offsets here. */
#define KESTRO_OUTSIDE_OFFSETS(X)                                                \
    X(kestro_site_node, next) X(kestro_site_node, number) X(kestro_site_node, desc) \
    X(hash_table, bucket_count) X(hash_table, buckets) X(hash_entry, value)      \
    X(hash_entry, link) X(stats_record, name) X(stats_record, desc)              \
    X(stats_record, stats_desc) X(stats_record, stats_counters)                  \
    X(stats_record, entry) X(stats_desc, counters)

#define KESTRO_OUTSIDE_SIZE_FIELD(T) uint32_t size_of_##T;
#define KESTRO_OUTSIDE_OFFSET_FIELD(T, f) uint32_t at_##T##_##f;

typedef struct kestro_outside_desc {
    uint32_t version;        /* KESTRO_OUTSIDE_LAYOUT_VERSION */
    uint32_t size;           /* sizeof(kestro_outside_desc) */
    uint32_t site_buckets;   /* KESTRO_SITE_BUCKETS */
    KESTRO_OUTSIDE_SIZES(KESTRO_OUTSIDE_SIZE_FIELD)
    KESTRO_OUTSIDE_OFFSETS(KESTRO_OUTSIDE_OFFSET_FIELD)
    /* The addresses, in the process, of the private lists: */
    hash_table_node *const *ti_hash_tables_head; /* the per-thread type tables */
    hash_table_node *const *hash_tables_head;    /* the per-thread group tables */
    kestro_site_node *const *site_chains;        /* KESTRO_SITE_BUCKETS chains */
} kestro_outside_desc;

#define KESTRO_OUTSIDE_SIZE_VALUE(T) (uint32_t)sizeof(T),
#define KESTRO_OUTSIDE_OFFSET_VALUE(T, f) (uint32_t)offsetof(T, f),
/* The descriptor of this header's layout with the given addresses. */
#define KESTRO_OUTSIDE_DESC_INIT(ti_head, head, chains)                          \
    {KESTRO_OUTSIDE_LAYOUT_VERSION, (uint32_t)sizeof(kestro_outside_desc),       \
     KESTRO_SITE_BUCKETS, KESTRO_OUTSIDE_SIZES(KESTRO_OUTSIDE_SIZE_VALUE)        \
     KESTRO_OUTSIDE_OFFSETS(KESTRO_OUTSIDE_OFFSET_VALUE)(ti_head), (head), (chains)}

/* The descriptor, exported under this C name for kestro-top alone. */
extern const kestro_outside_desc kestro_outside_layout;

#ifdef __cplusplus
}
#endif

#endif
