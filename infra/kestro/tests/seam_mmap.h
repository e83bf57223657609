// Anonymous mappings as this executable decides: with seam_mmap.cpp linked
// in, the library's mmap calls land there. Armed on one thread, the next
// anonymous mapping made on it fails with ENOMEM, as a process at its
// address-space limit sees; every other call goes to the C library.
#pragma once
#include <stddef.h>

// Fails the next anonymous mmap on this thread; clears what was recorded.
void seam_mmap_fail_next();
// Length of the anonymous mapping refused since seam_mmap_fail_next, or 0.
size_t seam_mmap_refused_length();
