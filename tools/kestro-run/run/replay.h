// --replay: every report of a recording, here.
#pragma once

#include "run/options.h"

// 0, or 2 when an output could not be written (a refused recording or
// output ends kestro-run with 2 and a message).
int run_replay(const run_options &o);
