// kestro-run --name-frames: build-ID frames of the instrumented library's
// reports named on the host.
#pragma once

#include <stdio.h>

#include "name/debug_lookup.h"

// Copies in to out with every PATH+0xADDR@BUILDID frame that a file of
// that build names replaced by its function; 0, or 1 on a read or write error.
int run_name_frames(const lookup_dirs &dirs, FILE *in, FILE *out);
