/* A kestro_sites section written by hand in the layout the instrumentation
 * macros emit, so that the reader is tested without them. Built as a shared
 * library, a position-independent and a fixed-address executable. */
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
static struct fixture_site fixture_sites[] = {
    {"src/parser.c", "parse_frame", "frame", "net", 42, 0},
    {"src/caf\xc3\xa9.c", "brew", 0, 0, 7, 0},
    {"lib/pool.cpp", "pool::grow", "block", 0, 4294967295u, 0},
};

int fixture_entry(void) { return (int)fixture_sites[0].line; }

#ifdef FIXTURE_MAIN
int main(void) { return fixture_entry() == 42 ? 0 : 1; }
#endif
