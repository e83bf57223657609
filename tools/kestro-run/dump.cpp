// The preload library's entry points, as a site's number names them.
#include "run.h"

const char *const entry_names[] = {"malloc",         "calloc",        "realloc",
                                   "reallocarray",   "memalign",      "posix_memalign",
                                   "aligned_alloc",  "valloc",        "pvalloc"};
const unsigned entry_count = sizeof entry_names / sizeof entry_names[0];
const char *const leak_kind_names[lk_count] = {"lost", "indirect", "reachable"};
