// The string-keyed table with caller storage.
#include <errno.h>
#include <gtest/gtest.h>
#include <kestro/kestro.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct item {  // a value that carries its own entry storage, like a record
    const char *name;
    hash_entry entry;
};

hash_table *make_table() {
    hash_table *t = hash_table_create(0xffffffffu);
    EXPECT_NE(t, nullptr);
    return t;
}

TEST(HashFunction, KnownValues) {
    struct { const char *key; uint32_t want; } cases[] = {
        {"", 1285},
        {"a", 1542},
        {"ab", ((5381u * 33 + 'a') * 33 + 'b') & 0x7ff},
        {"\xff", (5381u * 33 + 0xff) & 0x7ff},  // bytes are unsigned
    };
    for (auto &c : cases) EXPECT_EQ(hash_function(c.key), c.want) << c.key;
    std::string long_key(5000, 'z');
    EXPECT_LT(hash_function(long_key.c_str()), 2048u);
}

TEST(HashFunction, EqualAndEntrySize) {
    EXPECT_EQ(hash_equal_function("abc", "abc"), 1);
    EXPECT_EQ(hash_equal_function("abc", "abd"), 0);
    EXPECT_EQ(hash_equal_function("", ""), 1);
    EXPECT_EQ(get_memory_size_for_new_entry(), sizeof(hash_entry));
    EXPECT_EQ(get_memory_size_for_new_entry(), 4 * sizeof(void *));
}

TEST(HashTable, CreateDefaultAndExplicitSize) {
    hash_table *t = make_table();
    EXPECT_EQ(hash_table_size(t), 2048u);
    EXPECT_EQ(t->entry_count, 0u);
    EXPECT_EQ(t->buckets, t->bucket_array);
    EXPECT_EQ(t->hash_fn, &hash_function);
    EXPECT_EQ(t->equal_fn, &hash_equal_function);
    for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(t->buckets[i], nullptr);
    // Thousands of entries do not change the size.
    std::vector<item> items(3000);
    std::vector<std::string> names(3000);
    for (int i = 0; i < 3000; ++i) {
        names[i] = "k" + std::to_string(i);
        hash_table_insert_with_storage(t, names[i].c_str(), &items[i], &items[i].entry);
    }
    EXPECT_EQ(hash_table_size(t), 2048u);
    EXPECT_EQ(t->entry_count, 3000u);
    free(t);

    hash_table *small = hash_table_create(4096);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(hash_table_size(small), 4096u);
    free(small);
}

TEST(HashTable, InsertWritesStorageAndLinksFront) {
    hash_table *t = make_table();
    item a{"same", {}}, b{"same", {}};
    hash_table_insert_with_storage(t, a.name, &a, &a.entry);
    EXPECT_EQ(a.entry.key, a.name);
    EXPECT_EQ(a.entry.value, &a);
    EXPECT_EQ(a.entry.link.pair, &a.entry);
    EXPECT_EQ(a.entry.link.next, nullptr);
    hash_table_insert_with_storage(t, b.name, &b, &b.entry);
    // Equal keys are both kept; the newer one heads the chain.
    hash_link *head = t->buckets[hash_function("same")];
    EXPECT_EQ(head, &b.entry.link);
    EXPECT_EQ(b.entry.link.next, &a.entry.link);
    EXPECT_EQ(hash_table_lookup(t, "same"), &b);
    EXPECT_EQ(t->entry_count, 2u);
    free(t);
}

int equal_calls;
int counting_equal(const char *a, const char *b) {
    ++equal_calls;
    return hash_equal_function(a, b);
}

TEST(HashTable, LookupGoesThroughTableFunctions) {
    hash_table *t = make_table();
    t->equal_fn = counting_equal;
    item x{"x", {}};
    hash_table_insert_with_storage(t, x.name, &x, &x.entry);
    equal_calls = 0;
    // A key whose bucket is empty: null without a comparison.
    ASSERT_NE(hash_function("y"), hash_function("x"));
    EXPECT_EQ(hash_table_lookup(t, "y"), nullptr);
    EXPECT_EQ(equal_calls, 0);
    EXPECT_EQ(hash_table_lookup(t, "x"), &x);
    EXPECT_EQ(equal_calls, 1);
    free(t);
}

TEST(HashTable, LookupWalksCollidingChain) {
    hash_table *t = make_table();
    // Find two distinct keys that share a bucket.
    std::string k1 = "c0", k2;
    for (int i = 1; k2.empty(); ++i) {
        std::string k = "c" + std::to_string(i);
        if (hash_function(k.c_str()) == hash_function(k1.c_str())) k2 = k;
    }
    item a{k1.c_str(), {}}, b{k2.c_str(), {}};
    hash_table_insert_with_storage(t, a.name, &a, &a.entry);
    hash_table_insert_with_storage(t, b.name, &b, &b.entry);
    EXPECT_EQ(hash_table_lookup(t, k1.c_str()), &a);  // past the newer head
    EXPECT_EQ(hash_table_lookup(t, k2.c_str()), &b);
    free(t);
}

std::vector<void *> values_of(hash_value_node *list) {
    std::vector<void *> out;
    while (list) {
        out.push_back(list->value);
        hash_value_node *next = list->next;
        free(list);
        list = next;
    }
    return out;
}

TEST(HashTable, EnumerationOrder) {
    hash_table *t = make_table();
    hash_value_node *list = reinterpret_cast<hash_value_node *>(1);
    hash_table_get_entries(t, &list);
    EXPECT_EQ(list, nullptr);  // empty table

    // "a" is bucket 1542, "" is 1285: bucket order puts "" first; within a
    // bucket the newest entry comes first.
    item e1{"", {}}, a1{"a", {}}, a2{"a", {}}, e2{"", {}};
    hash_table_insert_with_storage(t, a1.name, &a1, &a1.entry);
    hash_table_insert_with_storage(t, e1.name, &e1, &e1.entry);
    hash_table_insert_with_storage(t, a2.name, &a2, &a2.entry);
    hash_table_insert_with_storage(t, e2.name, &e2, &e2.entry);
    hash_table_get_entries(t, &list);
    std::vector<void *> want{&e2, &e1, &a2, &a1};
    EXPECT_EQ(values_of(list), want);
    free(t);
}

TEST(HashTable, EnumerationOfNonPositiveSizeIsEmpty) {
    hash_table *t = make_table();
    item a{"a", {}};
    hash_table_insert_with_storage(t, a.name, &a, &a.entry);
    t->bucket_count = 0x80000000u;  // below 1 taken as signed
    hash_value_node *list = reinterpret_cast<hash_value_node *>(1);
    hash_table_get_entries(t, &list);
    EXPECT_EQ(list, nullptr);
    free(t);
}

// (count + 6) words must fit in a size: on 32-bit targets the counts from
// 0x3ffffffa up wrap it to a block smaller than the table's own fields.
TEST(HashTable, CreateRefusesABucketCountWhoseBlockDoesNotFit) {
    if (SIZE_MAX / sizeof(hash_link *) > UINT32_MAX)
        GTEST_SKIP() << "every 32-bit bucket count's block fits a 64-bit size";
    for (uint32_t count : {0x3ffffffau, 0x3fffffffu, 0x40000000u, 0x80000000u, 0xfffffffeu}) {
        SCOPED_TRACE(count);
        errno = 0;
        hash_table *t = hash_table_create(count);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(errno, ENOMEM);
        free(t);
    }
    hash_table *fits = hash_table_create(16);  // the check refuses only what wraps
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(hash_table_size(fits), 16u);
    free(fits);
}

struct heap_item {
    char name[16];
    hash_entry entry;
};

TEST(HashTable, DestroyWithValueReleasesValuesAndTable) {
    // Under ASan a leak or a double release fails this test.
    hash_table *t = make_table();
    for (int i = 0; i < 50; ++i) {
        heap_item *h = static_cast<heap_item *>(malloc(sizeof(heap_item)));
        snprintf(h->name, sizeof h->name, "n%d", i % 7);  // shared names collide
        hash_table_insert_with_storage(t, h->name, h, &h->entry);
    }
    hash_table_destroy_with_value(t);
    SUCCEED();
}

TEST(HashTable, DestroyLeavesCallerStorageAlone) {
    hash_table *t = make_table();
    item a{"a", {}}, b{"b", {}};
    hash_table_insert_with_storage(t, a.name, &a, &a.entry);
    hash_table_insert_with_storage(t, b.name, &b, &b.entry);
    // An entry laid out the other way: pair and link as two heap blocks.
    hash_entry *pair = static_cast<hash_entry *>(malloc(sizeof(hash_entry)));
    hash_link *link = static_cast<hash_link *>(malloc(sizeof(hash_link)));
    pair->key = "a";
    pair->value = nullptr;
    link->pair = pair;
    link->next = t->buckets[hash_function("a")];
    t->buckets[hash_function("a")] = link;

    hash_table_destroy(t);  // frees pair and link once; stack storage untouched
    EXPECT_EQ(a.entry.key, a.name);
    EXPECT_EQ(b.entry.link.pair, &b.entry);
    EXPECT_EQ(hash_table_lookup(t, "a"), nullptr);
    free(t);  // the table's own block is the caller's
}

TEST(HashTable, ReaderNeverSeesHalfWrittenEntry) {
    // One writer inserts while another thread enumerates: every listed value
    // must be a complete entry. TSan checks the publication.
    hash_table *t = make_table();
    constexpr int n = 20000;
    std::vector<item> items(n);
    std::vector<std::string> names(n);
    for (int i = 0; i < n; ++i) names[i] = "w" + std::to_string(i);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            hash_value_node *list;
            hash_table_get_entries(t, &list);
            for (void *v : values_of(list)) {
                item *it = static_cast<item *>(v);
                ASSERT_GE(it, items.data());
                ASSERT_LT(it, items.data() + n);
                ASSERT_EQ(it->entry.value, it);
            }
        }
    });
    for (int i = 0; i < n; ++i) {
        items[i].name = names[i].c_str();
        hash_table_insert_with_storage(t, items[i].name, &items[i], &items[i].entry);
    }
    done = true;
    reader.join();
    hash_value_node *list;
    hash_table_get_entries(t, &list);
    EXPECT_EQ(values_of(list).size(), size_t(n));
    free(t);
}

}  // namespace
