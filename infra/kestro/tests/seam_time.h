// A clock this executable controls: with seam_time.cpp linked in, the
// library's time() calls land in it.
#pragma once
#include <time.h>

extern time_t fake_now;
inline void set_now(time_t t) { __atomic_store_n(&fake_now, t, __ATOMIC_RELAXED); }
