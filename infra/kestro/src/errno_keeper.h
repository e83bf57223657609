// errno as the caller left it, put back when the scope ends: around a
// library's own system calls on paths that succeed. Only on rare paths; a
// common path makes no system call and so needs none. Header-only, for the
// library and for the preload library, whose code runs inside the
// program's allocation calls.
#pragma once

#include <errno.h>

struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};
