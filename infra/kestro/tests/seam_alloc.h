// Allocation seam for tests: the test executable defines malloc, calloc,
// realloc, memalign and posix_memalign, forwards them to the C library's own
// entry points, and on the arming thread only records each call and fails
// the calls it was told to fail (with ENOMEM, as the C library fails them;
// posix_memalign through its result). Link seam_alloc.cpp into a test labelled
// libc-seam.
#pragma once
#include <stddef.h>

enum seam_kind { SEAM_MALLOC, SEAM_CALLOC, SEAM_REALLOC, SEAM_MEMALIGN, SEAM_POSIX_MEMALIGN,
                 SEAM_KINDS };

struct seam_call {
    seam_kind kind;
    size_t a;  // malloc: size; calloc: nmemb; realloc: size; memalign: alignment
    size_t b;  // calloc: member size; memalign/posix_memalign: size
    bool failed;
    const void *ptr;  // realloc: the block handed in
    void *result;     // the block delivered (posix_memalign: the one stored), or null
};

// Starts recording on this thread and forgets earlier calls and arming.
void seam_begin();
// Stops recording and failing on this thread.
void seam_end();
// Fails the nth (1-based) call of that kind made on this thread from now on.
void seam_fail_nth(seam_kind kind, int nth);
// Fails the nth call of any allocating kind made on this thread from now on.
void seam_fail_nth_any(int nth);
// Fails every call of that kind on this thread until seam_end.
void seam_fail_all(seam_kind kind);
// Calls recorded on this thread since seam_begin (at most seam_max_calls).
int seam_count();
int seam_count(seam_kind kind);
const seam_call &seam_at(int i);
inline constexpr int seam_max_calls = 4096;
