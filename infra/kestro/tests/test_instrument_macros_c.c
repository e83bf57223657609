/* Instrumented sites in a C translation unit (built as C99, pedantic). */
#include "instrument_fake_entry.h"

void c_sites(struct fake_call *malloc_call, struct fake_call *asprintf_call, int *line) {
    char *s;
    void *p;
    *line = __LINE__; p = KESTRO_MALLOC("c_type", "c_group", 24);
    *malloc_call = fake_last;
    KESTRO_ASPRINTF("c_type", "c_group", &s, "%s-%d", "c", 99);
    *asprintf_call = fake_last;
    KESTRO_FREE(p);
}
