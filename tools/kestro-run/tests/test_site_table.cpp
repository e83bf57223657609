// The preload mode's site table: one entry per (return address, entry
// point), found the same by every thread, claimed without a lock, growing
// by mappings of its own.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <vector>

#include "recorder/site_table.h"

namespace {

// Big, and zero at the start like the real one in BSS. Each test takes its
// own (the mappings a table grew stay with it).
preload_site_table *fresh_table() {
    static preload_site_table tables[6];
    static int used;
    return &tables[used++ % 6];
}

// Return addresses whose keys all start probing at the same slot.
std::vector<uintptr_t> colliding_addresses(unsigned entry, size_t n) {
    std::vector<uintptr_t> v;
    uint32_t home = site_slot(site_hash(site_key(0x1000, entry)), 0);
    for (uintptr_t a = 0x1000; v.size() < n; a++)
        if (site_slot(site_hash(site_key(a, entry)), 0) == home) v.push_back(a);
    return v;
}

TEST(site_table, one_entry_per_address_and_entry_point) {
    preload_site_table *t = fresh_table();
    // The top of the address space too: the key must keep every bit.
    const uintptr_t top = UINTPTR_MAX == 0xffffffffu ? (uintptr_t)0xfffffff0u
                                                       : (uintptr_t)0x7ffffffff000ull;
    std::set<preload_site *> seen;
    for (uintptr_t a : {(uintptr_t)0x401000, (uintptr_t)0x401001, top, top + 1})
        for (unsigned e = 0; e < pe_count; e++) {
            uint64_t key = site_key(a, e);
            preload_site *s = site_find(t, key);
            EXPECT_EQ(site_find(t, key), s);
            EXPECT_EQ(s->key, key);
            EXPECT_EQ(site_by_index(t, site_index(t, s)), s);
            EXPECT_EQ(site_key_address(key), a);
            EXPECT_EQ(site_key_entry(key), e);
            EXPECT_TRUE(seen.insert(s).second) << std::hex << a << " " << e;
        }
}

// Keys that crowd one window of the first level go on to the next levels,
// which are mapped for them; none is shared while there is room.
TEST(site_table, colliding_sites_go_on_to_the_next_levels) {
    preload_site_table *t = fresh_table();
    std::vector<uintptr_t> addrs = colliding_addresses(pe_malloc, 3 * site_window);
    std::set<preload_site *> seen;
    for (uintptr_t a : addrs) {
        preload_site *s = site_find(t, site_key(a, pe_malloc));
        EXPECT_NE(s, &t->overflow);
        EXPECT_TRUE(seen.insert(s).second);
    }
    EXPECT_NE(t->levels[1], nullptr);
    EXPECT_EQ(t->overflow.key, 0u);
    for (uintptr_t a : addrs) EXPECT_EQ(site_find(t, site_key(a, pe_malloc))->key, site_key(a, pe_malloc));
    size_t visited = 0;
    site_for_each(t, [&](const preload_site &, const preload_site_counts &) { visited++; });
    EXPECT_EQ(visited, addrs.size());
}

// More sites than the first chunk holds: each has its own entry, numbered
// in claim order, with its own counters in the chunk that holds it.
TEST(site_table, grows_past_its_first_chunk_without_a_shared_entry) {
    preload_site_table *t = fresh_table();
    const unsigned n = 3 * KESTRO_PRELOAD_CHUNK + 17;
    std::vector<preload_site *> s(n);
    std::set<preload_site_counts *> counts;
    for (unsigned i = 0; i < n; i++) {
        s[i] = site_find(t, site_key(0x400000 + 4 * i, pe_calloc));
        ASSERT_NE(s[i], &t->overflow) << i;
        EXPECT_EQ(site_index(t, s[i]), i);
        EXPECT_TRUE(counts.insert(site_counts(t, s[i], 3)).second) << i;
    }
    EXPECT_NE(t->chunks[3], nullptr);
    for (unsigned i = 0; i < n; i++) {
        EXPECT_EQ(site_find(t, site_key(0x400000 + 4 * i, pe_calloc)), s[i]) << i;
        EXPECT_EQ(site_by_index(t, i), s[i]);
    }
    EXPECT_EQ(site_by_index(t, n), nullptr);
    EXPECT_EQ(site_by_index(t, site_overflow_index), nullptr);
    EXPECT_EQ(t->claimed, n);
}

// At its limit the table shares one entry among the sites that found no
// room; those claimed before keep theirs.
TEST(site_table, a_full_table_shares_the_overflow_entry) {
    preload_site_table *t = fresh_table();
    site_set_limit(t, 5);
    std::vector<preload_site *> s;
    for (unsigned i = 0; i < 8; i++) s.push_back(site_find(t, site_key(0x1000 + 16 * i, pe_malloc)));
    for (unsigned i = 0; i < 5; i++) EXPECT_NE(s[i], &t->overflow) << i;
    for (unsigned i = 5; i < 8; i++) EXPECT_EQ(s[i], &t->overflow) << i;
    EXPECT_EQ(t->overflow.key, site_overflow_key);
    EXPECT_EQ(site_index(t, &t->overflow), site_overflow_index);
    EXPECT_EQ(site_by_index(t, site_overflow_index), &t->overflow);
    EXPECT_EQ(site_counts(t, &t->overflow, 2), &t->overflow_counts[2]);
    for (unsigned i = 0; i < 5; i++) EXPECT_EQ(site_find(t, site_key(0x1000 + 16 * i, pe_malloc)), s[i]);
    size_t visited = 0, shared = 0;
    site_for_each(t, [&](const preload_site &x, const preload_site_counts &) {
        visited++;
        shared += &x == &t->overflow;
    });
    EXPECT_EQ(visited, 6u);
    EXPECT_EQ(shared, 1u);
    EXPECT_EQ(t->claimed, 6u);
}

// A probe that reaches the end of a level goes on at its start.
TEST(site_table, probing_wraps_at_the_end_of_a_level) {
    preload_site_table *t = fresh_table();
    std::vector<uint64_t> keys;
    for (uintptr_t a = 0x1000; keys.size() < 3; a++) {
        uint64_t k = site_key(a, pe_malloc);
        if (site_slot(site_hash(k), 0) == KESTRO_PRELOAD_INDEX0 - 1) keys.push_back(k);
    }
    preload_site *s[3];
    for (int i = 0; i < 3; i++) s[i] = site_find(t, keys[i]);
    EXPECT_EQ((uint32_t)t->index0[KESTRO_PRELOAD_INDEX0 - 1], site_index(t, s[0]) + 1);
    EXPECT_EQ((uint32_t)t->index0[0], site_index(t, s[1]) + 1);
    EXPECT_EQ((uint32_t)t->index0[1], site_index(t, s[2]) + 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(site_find(t, keys[i]), s[i]);
}

// Threads race to claim the same keys in different orders (colliding ones
// among them); every thread must land on the same entry for a key.
struct race_arg {
    preload_site_table *t;
    const std::vector<uint64_t> *keys;
    unsigned stride;
    std::vector<preload_site *> found;
};

void *race(void *p) {
    race_arg *a = (race_arg *)p;
    size_t n = a->keys->size();
    a->found.assign(n, nullptr);
    for (size_t i = 0, k = 0; i < n; i++, k = (k + a->stride) % n)
        a->found[k] = site_find(a->t, (*a->keys)[k]);
    return nullptr;
}

TEST(site_table, racing_threads_agree_on_every_entry) {
    preload_site_table *t = fresh_table();
    std::vector<uint64_t> keys;
    // Colliding ones, and more than a chunk holds: the racers map chunks
    // and levels too.
    for (uintptr_t a : colliding_addresses(pe_calloc, 2 * site_window + 5))
        keys.push_back(site_key(a, pe_calloc));
    for (uintptr_t a = 0x10000; keys.size() < KESTRO_PRELOAD_CHUNK + 3000; a += 13)
        keys.push_back(site_key(a, pe_realloc));
    const unsigned strides[] = {1, 7, 11, 13, 17, 19, 23, 29};  // prime to 11192: all orders differ
    race_arg args[8];
    pthread_t tid[8];
    for (int i = 0; i < 8; i++) {
        args[i] = {t, &keys, strides[i], {}};
        ASSERT_EQ(pthread_create(&tid[i], nullptr, race, &args[i]), 0);
    }
    for (int i = 0; i < 8; i++) pthread_join(tid[i], nullptr);
    std::set<preload_site *> distinct;
    for (size_t k = 0; k < keys.size(); k++) {
        for (int i = 1; i < 8; i++) ASSERT_EQ(args[i].found[k], args[0].found[k]) << k;
        EXPECT_EQ(args[0].found[k]->key, keys[k]);
        distinct.insert(args[0].found[k]);
    }
    EXPECT_EQ(distinct.size(), keys.size());
    // Entries reserved by a racer that lost are holes no walk visits.
    size_t visited = 0;
    site_for_each(t, [&](const preload_site &, const preload_site_counts &) { visited++; });
    EXPECT_EQ(visited, keys.size());
}

}  // namespace

// Each size in its power-of-two bucket, at both ends of the bucket and of
// a size_t of this target's width.
TEST(site_table, a_size_s_bucket_is_its_power_of_two) {
    const unsigned bits = 8 * sizeof(size_t);
    const size_t top = (size_t)1 << (bits - 1);
    struct {
        size_t size;
        unsigned bucket;
    } cases[] = {
        {0, 0},          {1, 1},          {2, 2},          {3, 2},
        {4, 3},          {4095, 12},      {4096, 13},      {(size_t)1 << 24, 25},
        {top - 1, bits - 1}, {top, bits},  {SIZE_MAX, bits},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(size_bucket(c.size), c.bucket);
        EXPECT_LT(size_bucket(c.size), KESTRO_PRELOAD_SIZE_BUCKETS);
    }
}

// docs/internals/recorder.md gives what a site and a chunk of the table cost; the
// figures for this build's width are its types' sizes (0: not found there).
TEST(site_table, the_documented_sizes_are_the_build_s) {
    const bool wide = sizeof(void *) == 8;
    const size_t mib = 1 << 20;
    struct {
        const char *what;
        size_t documented, built;
    } cases[] = {
        {"a site's entry, bytes", wide ? DOC_SITE_BYTES_64 : DOC_SITE_BYTES_32, sizeof(preload_site)},
        {"a shard entry, bytes", wide ? DOC_SHARD_BYTES_64 : DOC_SHARD_BYTES_32, sizeof(preload_site_counts)},
        {"a chunk, MiB rounded", wide ? DOC_CHUNK_MIB_64 : DOC_CHUNK_MIB_32,
         (sizeof(preload_site_chunk) + mib / 2) / mib},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.documented, c.built);
    }
}
