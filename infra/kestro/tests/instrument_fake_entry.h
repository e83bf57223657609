/* Recording stand-ins for the entry points, for testing what the
 * instrumentation macros pass: this executable defines every __kestro_ entry
 * point itself and does not link the library. C and C++. */
#ifndef INSTRUMENT_FAKE_ENTRY_H
#define INSTRUMENT_FAKE_ENTRY_H

#include <kestro/instrument.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fake_call {
    const char *entry;          /* "malloc", "calloc", ... */
    kestro_callsite callsite;
    stats_record **type_slot;
    const char *type_name;
    stats_record **group_slot;
    const char *group_name;
    uintptr_t args[3];          /* the entry point's own arguments, in order */
    int type_slot_was_null;     /* the slot held null when the call came in */
    char text[64];              /* asprintf/vasprintf: the formatted text */
};

/* The most recent call, the one before it, and the number of calls so far. */
extern struct fake_call fake_last, fake_prev;
extern int fake_calls;
/* What the allocating stand-ins return. */
extern char fake_block[64];

/* The site a stand-in __kestro_site_number numbered (numbers 1000, 1001, ...
 * in order of first call), or null. */
const kestro_site *fake_site(kestro_callsite number);
/* Calls of the stand-in shard draw so far. */
extern int fake_shard_draws;

/* Sites in a C translation unit: a malloc and an asprintf. */
void c_sites(struct fake_call *malloc_call, struct fake_call *asprintf_call, int *line);

#ifdef __cplusplus
}
#endif

#endif
