/* Sites for --find, in the macros' layout: two functions on one line, a file
 * of the same name in another directory, and a full path. */
#include <stdint.h>

struct fixture_site {
    const char *file;
    const char *function;
    const char *type_name;
    const char *group_name;
    uint32_t line;
    uint32_t reserved;
};

__attribute__((section("kestro_sites"), used, aligned(sizeof(void *))))
static struct fixture_site find_sites[] = {
    {"src/net/conn.c", "conn_open", "conn", "net", 40, 0},
    {"src/net/conn.c", "conn_peer", 0, "net", 40, 0},
    {"lib/conn.c", "lib_conn", "conn", 0, 40, 0},
    {"/build/src/util.c", "util", 0, 0, 7, 0},
};

int find_entry(void) { return (int)find_sites[0].line; }
