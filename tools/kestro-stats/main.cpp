// kestro-stats: reads the stats files that kestro writes under
// /tmp/kestro_stats.
#include <errno.h>
#include <fcntl.h>
#include <kestro/kestro.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"

int main(int argc, char **argv) {
    // A standard descriptor that was closed gets /dev/null opened read-only:
    // no file we open takes its number, and writes to it fail as they should.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY | O_CLOEXEC);
    int status = kestro_stats_run(argc, argv,
                                  ks_env{stdout, stderr, (int64_t)time(nullptr), KESTRO_STATS_DIR,
                                         "/proc"});
    if (fclose(stdout) != 0 && status != KS_EXIT_WRITE) {
        fprintf(stderr, "kestro-stats: cannot write the output: %s\n", strerror(errno));
        status = KS_EXIT_WRITE;
    }
    return status;
}
