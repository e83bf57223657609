// Opening a file the tools write (reports, recordings, profiles) without
// following a link planted at its name.
#pragma once

#include <string>

struct output_file {
    int fd = -1;
    bool ours = false;  // opened here, closed after writing; else our stdout or stderr
};

enum output_open { output_opened, output_cannot, output_refused };

// A new file is created, never one that appeared meanwhile; a file that is
// there is written in place only if it is a plain file of one name (a hard
// link would write another file). A link (except one to our own standard
// output or error, as /dev/stdout is), a FIFO, a socket, a block device, or
// in a directory other users can write a device or another user's file, is
// refused. "-" is standard error. On failure *why says it: for
// output_refused what the name is ("a symbolic link ..."), for
// output_cannot the system's reason.
output_open open_output_file(const char *path, output_file *out, std::string *why);
