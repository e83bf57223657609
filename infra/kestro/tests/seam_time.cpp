#include "seam_time.h"

time_t fake_now = 1000000000;

// With a 64-bit time_t on 32-bit targets this defines __time64, the name the
// library calls there.
extern "C" time_t time(time_t *t) __THROW {
    time_t now = __atomic_load_n(&fake_now, __ATOMIC_RELAXED);
    if (t) *t = now;
    return now;
}
