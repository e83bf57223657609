// The preload mode's site table: one entry per (return address, entry
// point), found the same by every thread, claimed without a lock.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <vector>

#include "site_table.h"

namespace {

// Big, and zero at the start like the real one in BSS.
preload_site_table *fresh_table() {
    static preload_site_table tables[4];
    static int used;
    return &tables[used++ % 4];
}

// Return addresses whose keys all start probing at the same entry.
std::vector<uintptr_t> colliding_addresses(unsigned entry, size_t n) {
    std::vector<uintptr_t> v;
    uint32_t home = site_hash(site_key(0x1000, entry));
    for (uintptr_t a = 0x1000; v.size() < n; a++)
        if (site_hash(site_key(a, entry)) == home) v.push_back(a);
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
            EXPECT_EQ(site_key_address(key), a);
            EXPECT_EQ(site_key_entry(key), e);
            EXPECT_TRUE(seen.insert(s).second) << std::hex << a << " " << e;
        }
}

TEST(site_table, colliding_sites_get_their_own_entries_until_the_probe_limit) {
    preload_site_table *t = fresh_table();
    std::vector<uintptr_t> addrs = colliding_addresses(pe_malloc, site_max_probe + 2);
    std::set<preload_site *> seen;
    for (size_t i = 0; i < site_max_probe; i++) {
        preload_site *s = site_find(t, site_key(addrs[i], pe_malloc));
        EXPECT_NE(s, &t->overflow);
        EXPECT_TRUE(seen.insert(s).second);
    }
    // Crowded out: accounted under the shared entry, whose key says so.
    for (size_t i = site_max_probe; i < addrs.size(); i++) {
        preload_site *s = site_find(t, site_key(addrs[i], pe_malloc));
        EXPECT_EQ(s, &t->overflow);
    }
    EXPECT_EQ(t->overflow.key, site_overflow_key);
    EXPECT_EQ(site_counts(t, &t->overflow), &t->overflow_counts[0]);
    // Earlier sites still find their own entries.
    for (size_t i = 0; i < site_max_probe; i++)
        EXPECT_NE(site_find(t, site_key(addrs[i], pe_malloc)), &t->overflow);
    size_t visited = 0;
    site_for_each(t, [&](const preload_site &, const preload_site_counts &) { visited++; });
    EXPECT_EQ(visited, site_max_probe + 1);
}

// A probe that reaches the end of the table goes on at its start; each
// claimed entry keeps its own counters.
TEST(site_table, probing_wraps_at_the_end_of_the_table) {
    preload_site_table *t = fresh_table();
    std::vector<uint64_t> keys;
    for (uintptr_t a = 0x1000; keys.size() < 3; a++) {
        uint64_t k = site_key(a, pe_malloc);
        if (site_hash(k) == KESTRO_PRELOAD_SITES - 1) keys.push_back(k);
    }
    preload_site *s[3];
    for (int i = 0; i < 3; i++) s[i] = site_find(t, keys[i]);
    EXPECT_EQ(s[0], &t->sites[KESTRO_PRELOAD_SITES - 1]);
    EXPECT_EQ(s[1], &t->sites[0]);
    EXPECT_EQ(s[2], &t->sites[1]);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(site_find(t, keys[i]), s[i]);
        EXPECT_EQ(site_counts(t, s[i]), &t->counts[0][s[i] - t->sites]);
    }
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
    for (uintptr_t a : colliding_addresses(pe_calloc, 40)) keys.push_back(site_key(a, pe_calloc));
    for (uintptr_t a = 0x10000; keys.size() < 3000; a += 13) keys.push_back(site_key(a, pe_realloc));
    const unsigned strides[] = {1, 7, 11, 13, 17, 19, 23, 29};  // prime to 3040: all orders differ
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
}

}  // namespace
