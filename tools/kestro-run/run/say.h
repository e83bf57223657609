// What kestro-run says of itself and of how the program ended.
#pragma once

#include <string>

#include "process_dump.h"

// A refusal that ends kestro-run with status 2.
[[noreturn]] void fail(const std::string &msg);

const char *signal_name(int sig);

// The program's status as a shell gives it: 128+signal when a signal ended it.
int exit_code(int status);

// The report holds the heap as the program left it; say how it left.
void say_how_it_ended(const std::string &name, const process_dump &d, int status);
