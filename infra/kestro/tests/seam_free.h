// Release seam for tests: the test executable defines free, forwards it to
// the C library and, on the arming thread only, records the pointers given.
// Link seam_free.cpp into a test labelled libc-seam.
#pragma once

void seam_free_begin();
void seam_free_end();
int seam_free_count();
void *seam_free_at(int i);
// Whether p was handed to free since seam_free_begin.
bool seam_freed(const void *p);
