// The table's own allocations failing.
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdlib.h>

#include <vector>

#include "seam_alloc.h"

namespace {

// Checks how the hash table behaves when its own allocations fail, using the seam allocator to
// count calls and make a chosen one return an error. A failed table allocation gives a null table,
// while a failed list node costs the enumeration only that one entry.
struct item {
    const char *name;
    hash_entry entry;
};

TEST(HashTableSeams, CreateFailsWhenCallocFails) {
    seam_begin();
    seam_fail_nth(SEAM_CALLOC, 1);
    hash_table *t = hash_table_create(0xffffffffu);
    seam_end();
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(seam_count(SEAM_CALLOC), 1);
    // One zero-filled block of (2048 + 6) words.
    const seam_call &c = seam_at(0);
    EXPECT_EQ(c.a * c.b, (2048 + 6) * sizeof(void *));
}

TEST(HashTableSeams, EnumerationLeavesOutEntryWhoseNodeFails) {
    hash_table *t = hash_table_create(0xffffffffu);
    ASSERT_NE(t, nullptr);
    item a{"a", {}}, b{"b", {}}, c{"c", {}};  // buckets in order a < b < c
    ASSERT_LT(hash_function("a"), hash_function("b"));
    ASSERT_LT(hash_function("b"), hash_function("c"));
    for (item *i : {&a, &b, &c}) hash_table_insert_with_storage(t, i->name, i, &i->entry);

    seam_begin();
    // The three keys sit in rising buckets, so the second node requested is the one for b.
    seam_fail_nth(SEAM_MALLOC, 2);  // the node for "b"
    hash_value_node *list;
    hash_table_get_entries(t, &list);
    seam_end();
    // Three requests show that the walk went on to c after the failure.
    EXPECT_EQ(seam_count(SEAM_MALLOC), 3);
    std::vector<void *> got;
    while (list) {
        got.push_back(list->value);
        hash_value_node *n = list->next;
        free(list);
        list = n;
    }
    EXPECT_EQ(got, (std::vector<void *>{&a, &c}));
    free(t);
}

}  // namespace
