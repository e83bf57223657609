// kestro-top: a read-only view of a running process that uses libkestro.so.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"

int main(int argc, char **argv) {
    // A closed standard descriptor gets /dev/null, so no file we open takes its number.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY | O_CLOEXEC);
    int status = kestro_top_run(argc, argv, stdout, stderr, "/proc");
    if (fclose(stdout) != 0 && status == KT_EXIT_OK) {
        fprintf(stderr, "kestro-top: cannot write the output: %s\n", strerror(errno));
        status = KT_EXIT_WRITE;
    }
    return status;
}
