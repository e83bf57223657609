// The site table's slow path: probing for a site's entry and claiming a
// free one. An entry, once claimed, keeps its key for the life of the
// process, so every thread probing for one key stops at the same entry.
#include "site_table.h"

const char *const preload_entry_names[pe_count] = {
    "malloc",   "calloc",        "realloc",       "reallocarray", "memalign",
    "posix_memalign", "aligned_alloc", "valloc", "pvalloc",
};

preload_site *site_find_slow(preload_site_table *t, uint64_t key) {
    uint32_t i = site_hash(key);
    for (unsigned n = 0; n < site_max_probe; n++, i = (i + 1) & (KESTRO_PRELOAD_SITES - 1)) {
        preload_site *s = &t->sites[i];
        uint64_t k = __atomic_load_n(&s->key, __ATOMIC_RELAXED);
        if (k == key) return s;
        if (k != 0) continue;
        if (__atomic_compare_exchange_n(&s->key, &k, key, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            __atomic_fetch_add(&t->claimed, 1, __ATOMIC_RELAXED);
            return s;
        }
        if (k == key) return s;  // another thread claimed it for the same site
    }
    // Too crowded: the site is still accounted, under the shared entry.
    uint64_t k = 0;
    if (__atomic_compare_exchange_n(&t->overflow.key, &k, site_overflow_key, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        __atomic_fetch_add(&t->claimed, 1, __ATOMIC_RELAXED);
    return &t->overflow;
}
