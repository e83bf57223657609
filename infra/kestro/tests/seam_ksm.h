// KSM seam for tests: the test executable defines stat (under whatever name
// the C library's headers give it on this target) and madvise. stat of the
// KSM service file answers as configured and is counted; other paths are
// answered by the C library. madvise calls on the recording thread are
// recorded and not made. Link seam_ksm.cpp into a test labelled libc-seam.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum ksm_file { KSM_ABSENT, KSM_REGULAR, KSM_DIRECTORY };

struct advice_call {
    uintptr_t start;
    size_t len;
    int advice;
};

void seam_ksm_file(ksm_file f);
int seam_ksm_probes();
void seam_advice_begin();
// While recording, each advice call fails with this errno (0: succeeds).
void seam_advice_fail(int err);
void seam_advice_end();
int seam_advice_count();
const advice_call &seam_advice_at(int i);
