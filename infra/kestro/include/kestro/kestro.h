/*
 * kestro: heap accounting for instrumented call sites.
 *
 * Everything a host includes: entry points, control operations, exported
 * globals and the layouts it reads in place. C99 and C++.
 *
 * Word sizes: on 32-bit targets every layout below is the documented one
 * (checked at the end of this file). On 64-bit targets pointers, sizes,
 * header words and call-site identifiers are pointer-width; 64-bit counters
 * stay 64-bit and 32-bit counts stay 32-bit.
 */
#ifndef KESTRO_KESTRO_H
#define KESTRO_KESTRO_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRO_API __attribute__((visibility("default")))

/* A flexible array member as the last field: standard C99, and an
 * extension both C++ compilers have, kept quiet under -pedantic. */
#if defined(__cplusplus) && defined(__clang__)
#define KESTRO_FLEXIBLE(decl) _Pragma("clang diagnostic push") \
    _Pragma("clang diagnostic ignored \"-Wc99-extensions\"") decl[]; _Pragma("clang diagnostic pop")
#elif defined(__cplusplus)
#define KESTRO_FLEXIBLE(decl) __extension__ decl[];
#else
#define KESTRO_FLEXIBLE(decl) decl[];
#endif

/* 64-bit counters are 8-aligned on every target (i686 would give them 4):
 * exclusive-pair atomics on ARM fault otherwise, and layouts stay alike. */
typedef uint64_t kestro_u64 __attribute__((aligned(8)));
/* A 64-bit total that may sit at any word boundary (bt_info records). */
typedef uint64_t kestro_u64_word __attribute__((aligned(sizeof(void *))));

#define ALLOC_HEADER_MAGIC 0xda110cedu
#define ALLOC_HEADER_DEAD  0xffffffffu
#define STATS_RECORD_MAGIC 0xbeeff00du

#define KESTRO_NAME_MAX        62   /* characters kept of a record name */
#define KESTRO_CS_POOL_RECORDS 8192
#define KESTRO_CS_THREADS      128
#define KESTRO_CS_BUCKETS      512
#define KESTRO_BT_POOL_RECORDS 512
#define KESTRO_BT_THREADS      128
#define KESTRO_BT_BUCKETS      64
#define KESTRO_BT_MAX_DEPTH    16
#define KESTRO_HASH_BUCKETS    2048
#define KESTRO_STATS_FILE_SIZE 1024
#define KESTRO_STATS_DIR       "/tmp/kestro_stats"

/* Opaque identifier of an allocating call site; never dereferenced. */
typedef uintptr_t kestro_callsite;

/* ---- string-keyed hash table -------------------------------------------- */

typedef struct hash_entry hash_entry;

typedef struct hash_link {
    struct hash_link *next;  /* next link in the chain, or null */
    hash_entry *pair;        /* the entry this link belongs to */
} hash_link;

struct hash_entry {          /* caller-supplied storage, one per entry */
    const char *key;
    void *value;
    hash_link link;
};

typedef uint32_t (*hash_fn_t)(const char *key);
typedef int (*hash_equal_fn_t)(const char *a, const char *b);

typedef struct hash_table {
    hash_fn_t hash_fn;
    hash_equal_fn_t equal_fn;
    uint32_t entry_count;
    pthread_t owner;
    uint32_t bucket_count;
    hash_link **buckets;     /* points at bucket_array, in the same block */
    KESTRO_FLEXIBLE(hash_link *bucket_array)
} hash_table;

typedef struct hash_value_node {
    struct hash_value_node *next;
    void *value;
} hash_value_node;

typedef struct hash_table_node {
    struct hash_table_node *next;
    hash_table *table;
} hash_table_node;

/* ---- accounting records -------------------------------------------------- */

typedef struct stats_counters {
    uint8_t unused0[16];
    kestro_u64 alloc_count;
    kestro_u64 free_count;
    uint8_t unused1[8];
    kestro_u64 allocated_bytes;
    kestro_u64 requested_bytes;
    kestro_u64 zero_size_count;
} stats_counters;

typedef struct stats_desc {
    uint8_t flag;
    stats_counters *counters;
} stats_desc;

typedef struct stats_record {
    uint32_t magic;
    uint8_t unused0[49];
    char name[64];
    char name_copy[64];
    char kind[71];
    struct stats_desc *desc;
    uint32_t zero;
    uint8_t unused1[4];
    /* Fields named as their types: the tags keep C++ from reading the
     * field's name where the type is meant. */
    struct stats_desc stats_desc;
    struct stats_counters stats_counters;
    hash_entry entry;
} stats_record;

/* Eight pointer-width words directly in front of every block handed out. */
typedef struct alloc_header {
    stats_record *type_rec;
    stats_record *group_rec;
    struct cs_info *cs_rec;
    struct bt_info *bt_rec;
    size_t size;
    uintptr_t epoch;
    uintptr_t base;
    uintptr_t magic;
} alloc_header;

/* ---- tracking records, read in place ------------------------------------ */

typedef struct cs_info {
    struct cs_info *next;
    kestro_callsite callsite;
    int32_t tid;
    uint32_t alloc_cnt;
    uint32_t free_cnt;
    uint32_t reserved;
    kestro_u64 alloc_bytes;
    kestro_u64 free_bytes;
} cs_info;

/* Records have a stride of offsetof(bt_info, frames) + depth words; with an
 * odd depth on 32-bit targets alloc_bytes is only 4-aligned (owner-written,
 * plain stores). */
typedef struct bt_info {
    struct bt_info *next;
    uint32_t depth;
    kestro_callsite callsite;
    int32_t tid;
    uint32_t reserved0;
    uint32_t alloc_cnt;
    uint32_t free_cnt;
    uint32_t reserved1;
    kestro_u64_word alloc_bytes;
    uint8_t reserved2[8];
    KESTRO_FLEXIBLE(uintptr_t frames)
} bt_info;

typedef struct current_stats {
    kestro_u64 max_bytes;
    uint32_t max_cnt;
    kestro_callsite max_bytes_callsite;
    kestro_callsite max_cnt_callsite;
} current_stats;

/* ---- totals report ------------------------------------------------------- */

typedef struct total_stats_data {
    char name[1024];
    kestro_u64 alloc_count;
    kestro_u64 free_count;
    kestro_u64 allocated_bytes;
    kestro_u64 requested_bytes;
    kestro_u64 zero_size_count;
} total_stats_data;

typedef struct total_stats_data_list {
    struct total_stats_data_list *next;
    total_stats_data *data;  /* always the payload just below */
    total_stats_data payload;
} total_stats_data_list;

/* ---- instrumented allocation entry points -------------------------------- */

#define KESTRO_LEAD_ARGS kestro_callsite callsite, stats_record **type_slot, \
    const char *type_name, stats_record **group_slot, const char *group_name

KESTRO_API void *__kestro_malloc(KESTRO_LEAD_ARGS, size_t size);
KESTRO_API void __kestro_free(void *ptr);
KESTRO_API void *__kestro_calloc(KESTRO_LEAD_ARGS, size_t nmemb, size_t member_size);
KESTRO_API void *__kestro_realloc(KESTRO_LEAD_ARGS, void *ptr, size_t size);
KESTRO_API void *__kestro_memalign(KESTRO_LEAD_ARGS, size_t alignment, size_t size);
KESTRO_API int __kestro_posix_memalign(KESTRO_LEAD_ARGS, void **memptr, size_t alignment,
                                       size_t size);
KESTRO_API void *__kestro_valloc(KESTRO_LEAD_ARGS, size_t size);
KESTRO_API void *__kestro_pvalloc(KESTRO_LEAD_ARGS, size_t size);
KESTRO_API char *__kestro_strdup(KESTRO_LEAD_ARGS, const char *src);
KESTRO_API char *__kestro___strdup(KESTRO_LEAD_ARGS, const char *src);
KESTRO_API char *__kestro_strndup(KESTRO_LEAD_ARGS, const char *src, size_t len);
KESTRO_API char *__kestro___strndup(KESTRO_LEAD_ARGS, const char *src, size_t len);
KESTRO_API int __kestro_asprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
KESTRO_API int __kestro_vasprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));
KESTRO_API char *__kestro_tempnam(KESTRO_LEAD_ARGS, const char *dir, const char *pfx);

/* Nonzero while a guest accounts through the entry points on this thread
 * (kestro-run's preload library, for a program's own malloc): such a block
 * is charged to the records it names and nothing else, never entering
 * callsite or backtrace tracking, the high-water marks or the stats file,
 * nor starting the tracking itself. 0 for a host's own calls. */
KESTRO_API extern __thread uint32_t __kestro_guest_call __attribute__((tls_model("initial-exec")));

/* ---- callsite tracking ---------------------------------------------------- */

KESTRO_API int kestro_malloc_cs_start(const char **err_str);
KESTRO_API int kestro_malloc_cs_stop(void);
KESTRO_API int kestro_malloc_cs_clear(const char **err_str);
KESTRO_API int kestro_malloc_cs_show(cs_info **pool_out);
KESTRO_API void kestro_set_callsite_tag(kestro_callsite tag);
KESTRO_API kestro_callsite kestro_fetch_callsite_tag(void);

KESTRO_API extern const char malloc_dbg_cs_err_str_on[];
KESTRO_API extern const char malloc_dbg_cs_err_str_nomem[];
KESTRO_API extern const char malloc_dbg_cs_err_str_no_stop[];

/* Plain words: read them with relaxed atomic loads if another thread may
 * be changing them. */
KESTRO_API extern uint32_t cs_track_st;            /* 0 cleared, 1 stopped, 2 running */
KESTRO_API extern cs_info *cs_info_block_pool;
KESTRO_API extern int32_t cs_info_idx_global;
KESTRO_API extern int32_t cs_thread_cnt_global;
KESTRO_API extern cs_info **cs_table[KESTRO_CS_THREADS];
KESTRO_API extern uint32_t cur_epoch;
KESTRO_API extern current_stats *kestro_stats_table[KESTRO_CS_THREADS];

/* ---- backtrace tracking --------------------------------------------------- */

KESTRO_API int kestro_malloc_bt_start(kestro_callsite callsite, uint32_t depth,
                                      const char **err_str);
KESTRO_API int kestro_malloc_bt_stop(void);
KESTRO_API int kestro_malloc_bt_clear(const char **err_str);
KESTRO_API int kestro_malloc_bt_show(bt_info **pool_out);
KESTRO_API bt_info *kestro_malloc_get_bt_info_by_idx(bt_info *pool, uint32_t index);
KESTRO_API int ruvo_get_traceback(void **buffer, int size);  /* weak */

KESTRO_API extern const char malloc_dbg_bt_err_str_on[];
KESTRO_API extern const char malloc_dbg_bt_err_str_invalid_depth[];
KESTRO_API extern const char malloc_dbg_bt_err_str_nomem[];
KESTRO_API extern const char malloc_dbg_bt_err_str_no_stop[];

KESTRO_API extern uint32_t bt_track_st;
KESTRO_API extern kestro_callsite tracked_callsite;
KESTRO_API extern uint32_t bt_max_depth;
KESTRO_API extern bt_info *bt_info_block_pool;
KESTRO_API extern int32_t bt_info_idx_global;
KESTRO_API extern int32_t bt_thread_cnt_global;
KESTRO_API extern bt_info **bt_table[KESTRO_BT_THREADS];

/* ---- always-on statistics and stats file ---------------------------------- */

KESTRO_API int kestro_always_on_stats_onoff(uint32_t on);
KESTRO_API extern uint32_t kestro_always_on_disabled;
KESTRO_API void btrace_traceback_key(char *buffer, size_t size);  /* weak */

/* ---- records, tables, totals report -------------------------------------- */

KESTRO_API extern stats_record *global_one_tti;

KESTRO_API int __kestro_init_tls_var_for_memory_tracking(void);
KESTRO_API hash_table *get_my_hash_table_handle(void);
KESTRO_API hash_table *get_my_ti_hash_table_handle(void);
KESTRO_API hash_table_node *add_hash_tables(hash_table *table);
KESTRO_API hash_table_node *add_ti_hash_tables(hash_table *table);
KESTRO_API hash_table_node *get_first_hash_table(void);
KESTRO_API hash_table_node *get_first_ti_hash_table(void);

/* What get_total_stats_data_list merges: every thread's type records or
 * every thread's group records. */
#define KESTRO_TOTALS_BY_TYPE  0u
#define KESTRO_TOTALS_BY_GROUP 1u
KESTRO_API total_stats_data_list *get_total_stats_data_list(uint32_t which);
KESTRO_API void release_total_stats_data_list(total_stats_data_list *list);

KESTRO_API uint32_t hash_function(const char *key);
KESTRO_API int hash_equal_function(const char *a, const char *b);
KESTRO_API size_t get_memory_size_for_new_entry(void);
KESTRO_API hash_table *hash_table_create(uint32_t bucket_count);
KESTRO_API uint32_t hash_table_size(hash_table *table);
KESTRO_API void hash_table_insert_with_storage(hash_table *table, const char *key, void *value,
                                               void *storage);
KESTRO_API void *hash_table_lookup(hash_table *table, const char *key);
KESTRO_API void hash_table_get_entries(hash_table *table, hash_value_node **list_out);
KESTRO_API void hash_table_destroy(hash_table *table);
KESTRO_API void hash_table_destroy_with_value(hash_table *table);

/* ---- write interception and zeroing --------------------------------------- */

typedef uintptr_t (*kestro_write_intercept_fn)(void *handle, uintptr_t first, uintptr_t second);

KESTRO_API uint32_t *__vyl_init(void);
KESTRO_API int __kestro_mem_intercept_write_register(kestro_write_intercept_fn callback);
KESTRO_API int __kestro_mem_intercept_write_unregister(kestro_write_intercept_fn callback);
KESTRO_API uintptr_t __vyl_mem_interceptwrite(void *handle, uintptr_t first, uintptr_t second);
KESTRO_API void *__vyl_mem_interceptread(void *handle);
KESTRO_API void *__kestro_get_super_handle(void);
KESTRO_API void __kestro_free_super_handle(void);
KESTRO_API extern __thread void *__CR__live_superh;

KESTRO_API void *memset_cr(void *dst, int c, size_t len);
KESTRO_API void bzero_cr(void *dst, size_t len);

/* ---- call sites named by source line -------------------------------------- */

/* What each call site of <kestro/instrument.h> leaves in its object, in the
 * section "kestro_sites" (the linker's __start_kestro_sites and
 * __stop_kestro_sites bound it): an array with a stride of
 * sizeof(kestro_site_desc). The site's number is made from file, function
 * and line alone (32-bit FNV-1a over the file name, a 0 byte, the function
 * name, a 0 byte and the line's decimal digits; 0 becomes 1), so it is the
 * same in every process and on every board that runs the same source. */
typedef struct kestro_site_desc {
    const char *file;        /* __FILE__ */
    const char *function;    /* __func__ */
    const char *type_name;   /* null when the site's name was not a constant */
    const char *group_name;  /* likewise */
    uint32_t line;
    uint32_t reserved;       /* 0 */
} __attribute__((aligned(sizeof(void *)))) kestro_site_desc;

/* The number a site of this description has. */
KESTRO_API kestro_callsite kestro_site_number_of(const kestro_site_desc *desc);

/* The description of a site with this number that has allocated in this
 * process, or null: the registry's copy, which stays readable after the
 * object that held the site has been unloaded. A callsite from a tracking table, a show operation or the
 * stats file is a site number exactly when this finds it; otherwise it is
 * what a caller of the entry points passed itself, such as a return address
 * (kestro-run). A return address is taken for a site number only if it
 * happens to equal the number of a site used here: for n sites, a chance of
 * n in 2^32. */
KESTRO_API const kestro_site_desc *kestro_site_lookup(kestro_callsite number);

/* The numbers of the sites used in this process (those kestro_site_lookup
 * finds) at a source line. A site's file matches file when the shorter
 * path's components are the last ones of the longer's, empty and "."
 * components passed over: "conn.c", "net/conn.c" and "/src/net/conn.c" all
 * match a site in "net/conn.c" (and it matches them), "onn.c" does not.
 * Returns how many numbers match, and writes the smallest max of them to out
 * in increasing order (out may be null when max is 0); a line has several
 * when it holds sites of different functions, or when files of one name in
 * different directories match. None: -1 with errno ENOENT. file null or
 * without a component ("", "/"), or out null with max > 0: -1 with errno
 * EINVAL. errno is left alone when sites are found. */
KESTRO_API int kestro_site_find(const char *file, uint32_t line, kestro_callsite *out,
                                uint32_t max);

/* Two sites of different source lines (file, function, line) with one
 * number, found when the second was first used in this process; the
 * registry's copies of their descriptions. */
typedef struct kestro_site_collision {
    const kestro_site_desc *first;
    const kestro_site_desc *second;
} kestro_site_collision;

/* The number of collisions found so far; the first max of them are written
 * to out (which may be null when max is 0). */
KESTRO_API uint32_t kestro_site_collisions(kestro_site_collision *out, uint32_t max);

#ifdef __cplusplus
}
#endif

/* ---- the documented 32-bit layouts ---------------------------------------- */

#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
#define KESTRO_ASSERT_LAYOUT(c, m) static_assert(c, m)
#else /* C99 has no static assertion: a negative array size stops the build */
#define KESTRO_CAT2(a, b) a##b
#define KESTRO_CAT(a, b) KESTRO_CAT2(a, b)
#define KESTRO_ASSERT_LAYOUT(c, m) typedef char KESTRO_CAT(kestro_layout_, __LINE__)[(c) ? 1 : -1]
#endif
#define KESTRO_AT(T, f, off) KESTRO_ASSERT_LAYOUT(offsetof(T, f) == (off), #T "." #f)
#define KESTRO_SIZE(T, n) KESTRO_ASSERT_LAYOUT(sizeof(T) == (n), "sizeof " #T)

KESTRO_SIZE(alloc_header, 32);
KESTRO_AT(alloc_header, type_rec, 0);
KESTRO_AT(alloc_header, group_rec, 4);
KESTRO_AT(alloc_header, cs_rec, 8);
KESTRO_AT(alloc_header, bt_rec, 12);
KESTRO_AT(alloc_header, size, 16);
KESTRO_AT(alloc_header, epoch, 20);
KESTRO_AT(alloc_header, base, 24);
KESTRO_AT(alloc_header, magic, 28);

KESTRO_SIZE(hash_entry, 16);
KESTRO_AT(hash_entry, key, 0);
KESTRO_AT(hash_entry, value, 4);
KESTRO_AT(hash_entry, link.next, 8);
KESTRO_AT(hash_entry, link.pair, 12);
KESTRO_SIZE(hash_value_node, 8);
KESTRO_SIZE(hash_table_node, 8);
KESTRO_AT(hash_table_node, table, 4);
KESTRO_SIZE(hash_table, 24); /* 6 words; 2048 buckets make the 8216-byte block */
KESTRO_ASSERT_LAYOUT(sizeof(hash_table) + KESTRO_HASH_BUCKETS * sizeof(hash_link *) == 8216,
                     "default table block");
KESTRO_AT(hash_table, entry_count, 8);
KESTRO_AT(hash_table, owner, 12);
KESTRO_AT(hash_table, bucket_count, 16);
KESTRO_AT(hash_table, buckets, 20);

KESTRO_SIZE(stats_counters, 64);
KESTRO_AT(stats_counters, alloc_count, 16);
KESTRO_AT(stats_counters, free_count, 24);
KESTRO_AT(stats_counters, allocated_bytes, 40);
KESTRO_AT(stats_counters, requested_bytes, 48);
KESTRO_AT(stats_counters, zero_size_count, 56);
KESTRO_SIZE(stats_desc, 8);
KESTRO_AT(stats_desc, counters, 4);
KESTRO_AT(stats_record, name, 53);
KESTRO_AT(stats_record, name_copy, 117);
KESTRO_AT(stats_record, kind, 181);
KESTRO_AT(stats_record, desc, 252);
KESTRO_AT(stats_record, zero, 256);
KESTRO_AT(stats_record, stats_desc, 264);
KESTRO_AT(stats_record, stats_counters, 272);
KESTRO_AT(stats_record, entry, 336);
KESTRO_SIZE(stats_record, 352);

KESTRO_SIZE(cs_info, 40);
KESTRO_AT(cs_info, callsite, 4);
KESTRO_AT(cs_info, tid, 8);
KESTRO_AT(cs_info, alloc_cnt, 12);
KESTRO_AT(cs_info, free_cnt, 16);
KESTRO_AT(cs_info, reserved, 20);
KESTRO_AT(cs_info, alloc_bytes, 24);
KESTRO_AT(cs_info, free_bytes, 32);

KESTRO_AT(bt_info, depth, 4);
KESTRO_AT(bt_info, callsite, 8);
KESTRO_AT(bt_info, tid, 12);
KESTRO_AT(bt_info, alloc_cnt, 20);
KESTRO_AT(bt_info, free_cnt, 24);
KESTRO_AT(bt_info, alloc_bytes, 32);
KESTRO_AT(bt_info, frames, 48);

KESTRO_SIZE(kestro_site_desc, 24);
KESTRO_AT(kestro_site_desc, type_name, 8);
KESTRO_AT(kestro_site_desc, line, 16);
KESTRO_AT(kestro_site_desc, reserved, 20);

KESTRO_AT(current_stats, max_cnt, 8);
KESTRO_AT(current_stats, max_bytes_callsite, 12);
KESTRO_AT(current_stats, max_cnt_callsite, 16);

KESTRO_SIZE(total_stats_data, 1064);
KESTRO_SIZE(total_stats_data_list, 1072);
KESTRO_AT(total_stats_data_list, data, 4);
KESTRO_AT(total_stats_data_list, payload.name, 8);
KESTRO_AT(total_stats_data_list, payload.alloc_count, 1032);
KESTRO_AT(total_stats_data_list, payload.free_count, 1040);
KESTRO_AT(total_stats_data_list, payload.allocated_bytes, 1048);
KESTRO_AT(total_stats_data_list, payload.requested_bytes, 1056);
KESTRO_AT(total_stats_data_list, payload.zero_size_count, 1064);

#undef KESTRO_AT
#undef KESTRO_SIZE
#undef KESTRO_ASSERT_LAYOUT
#endif

#endif /* KESTRO_KESTRO_H */
