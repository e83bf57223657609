// The site table's slow path: probing the index for a key and claiming an
// entry for a new one. A slot, once it names an entry, names it for the
// life of the process, and a key is claimed at the first free slot of its
// probe sequence (its window in each level in turn), so every thread
// probing for one key stops at the same slot. The storage beyond the first
// chunk and level comes from mmap, never from the heap the table accounts.
#include "site_table.h"

#include <sys/mman.h>

void *(*site_store)(size_t bytes);

namespace {

// A mapping published by the first thread that needs it; a thread that
// lost the race gives its own back.
template <class T> T *mapped(T **slot, size_t bytes) {
    T *p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (p) return p;
    void *m;
    if (site_store) {
        m = site_store(bytes);
        if (!m) return nullptr;
    } else {
        m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
        if (m == MAP_FAILED) return nullptr;
    }
    T *expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, (T *)m, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return (T *)m;
    if (!site_store) munmap(m, bytes);  // storage handed out stays spent
    return expected;
}

kestro_u64 *level(preload_site_table *t, unsigned l) {
    if (l == 0) return t->index0;
    return mapped(&t->levels[l], ((size_t)KESTRO_PRELOAD_INDEX0 << l) * sizeof(kestro_u64));
}

// A fresh entry holding key, not yet named by a slot; null when the table
// is at its limit or its chunk cannot be mapped.
preload_site *reserve(preload_site_table *t, uint64_t key) {
    if (__atomic_load_n(&t->next, __ATOMIC_RELAXED) >= site_room(t)) return nullptr;
    uint32_t i = __atomic_fetch_add(&t->next, 1, __ATOMIC_RELAXED);
    if (i >= site_room(t)) return nullptr;
    uint32_t c = i / KESTRO_PRELOAD_CHUNK;
    preload_site_chunk *k =
        c ? mapped(&t->chunks[c], sizeof(preload_site_chunk)) : &t->chunk0;
    if (!k) return nullptr;
    preload_site *s = &k->sites[i % KESTRO_PRELOAD_CHUNK];
    s->index = i;
    // A walk of the entries that sees the key sees the number too.
    __atomic_store_n(&s->key, key, __ATOMIC_RELEASE);
    return s;
}

preload_site *overflow(preload_site_table *t) { return site_overflow(t); }

}  // namespace

preload_site *site_overflow(preload_site_table *t) {
    uint64_t k = 0;
    if (__atomic_compare_exchange_n(&t->overflow.key, &k, site_overflow_key, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        __atomic_fetch_add(&t->claimed, 1, __ATOMIC_RELAXED);
    return &t->overflow;
}

preload_site *site_find_slow(preload_site_table *t, uint64_t key, uint64_t hash) {
    uint32_t tag = site_tag(hash);
    preload_site *spare = nullptr;  // reserved, but another key took its slot
    for (unsigned l = 0; l < KESTRO_PRELOAD_LEVELS; l++) {
        kestro_u64 *slots = level(t, l);
        if (!slots) break;
        uint32_t mask = ((uint32_t)KESTRO_PRELOAD_INDEX0 << l) - 1, i = site_slot(hash, l);
        for (unsigned n = 0; n < site_window; n++, i = (i + 1) & mask) {
            uint64_t v = __atomic_load_n(&slots[i], __ATOMIC_ACQUIRE);
            if (v == 0) {
                preload_site *s = spare ? spare : reserve(t, key);
                if (!s) return overflow(t);
                spare = nullptr;
                v = 0;
                if (__atomic_compare_exchange_n(&slots[i], &v, (uint64_t)tag << 32 | (s->index + 1),
                                                false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
                    __atomic_fetch_add(&t->claimed, 1, __ATOMIC_RELAXED);
                    return s;
                }
                spare = s;
            }
            if ((uint32_t)(v >> 32) == tag) {
                preload_site *s = site_at(t, (uint32_t)v - 1);
                if (__atomic_load_n(&s->key, __ATOMIC_RELAXED) == key) {
                    // Another thread claimed it for the same site: ours is
                    // left a hole that no slot names.
                    if (spare) __atomic_store_n(&spare->key, 0, __ATOMIC_RELEASE);
                    return s;
                }
            }
        }
    }
    if (spare) __atomic_store_n(&spare->key, 0, __ATOMIC_RELEASE);
    return overflow(t);
}

preload_site *site_by_index(preload_site_table *t, uint32_t i) {
    if (i == site_overflow_index)
        return __atomic_load_n(&t->overflow.key, __ATOMIC_ACQUIRE) ? &t->overflow : nullptr;
    if (i >= __atomic_load_n(&t->next, __ATOMIC_ACQUIRE) ||
        i >= (uint32_t)KESTRO_PRELOAD_CHUNK * KESTRO_PRELOAD_CHUNKS)
        return nullptr;
    preload_site_chunk *k = site_chunk(t, i / KESTRO_PRELOAD_CHUNK);
    if (!k) return nullptr;
    preload_site *s = &k->sites[i % KESTRO_PRELOAD_CHUNK];
    return __atomic_load_n(&s->key, __ATOMIC_ACQUIRE) ? s : nullptr;
}

void site_set_limit(preload_site_table *t, uint32_t limit) {
    __atomic_store_n(&t->limit, limit ? limit : 1, __ATOMIC_RELAXED);
}
