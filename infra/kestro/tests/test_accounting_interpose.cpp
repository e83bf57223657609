// The library calls its own exported operations through their exported
// names: this executable's definition of get_my_ti_hash_table_handle takes
// the library's place.
#include <gtest/gtest.h>
#include <kestro/kestro.h>

#include "accounting_fixture.h"

namespace {
hash_table *host_table;
int host_calls;
}  // namespace

extern "C" hash_table *get_my_ti_hash_table_handle(void) {
    ++host_calls;
    if (!host_table) host_table = hash_table_create(0xffffffffu);
    return host_table;
}

namespace {

TEST(Interposition, HostDefinitionReceivesNewTypeRecords) {
    site s{"hosted", "grp"};
    void *p = s.malloc(12);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host_calls, 1) << "asked once, when the type record was made";
    ASSERT_NE(host_table, nullptr);
    EXPECT_EQ(hash_table_lookup(host_table, "hosted"), s.type_slot);
    // The library's own type table was never made or registered.
    EXPECT_EQ(get_first_ti_hash_table(), nullptr);
    EXPECT_NE(get_first_hash_table(), nullptr);

    __kestro_free(s.malloc(3));
    EXPECT_EQ(host_calls, 1) << "a bound slot needs no table";
    EXPECT_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);
    EXPECT_EQ(host_calls, 2);
    __kestro_free(p);
}

}  // namespace
