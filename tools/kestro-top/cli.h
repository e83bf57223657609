// kestro-top as a function, so tests can run it in-process.
#pragma once

#include <stdio.h>

// Exit statuses: 0; 2 usage; 3 the output could not be written; 4 no such
// process; 5 the ptrace access rules refuse it; 6 no libkestro.so in it;
// 7 a library of another width, machine or version (see attach.h).
enum { KT_EXIT_OK = 0, KT_EXIT_USAGE = 2, KT_EXIT_WRITE = 3 };

int kestro_top_run(int argc, char **argv, FILE *out, FILE *err, const char *proc);
