/* Writes a forged dump where the preload library writes its own, then
 * leaves without the exit handlers that would write the real one:
 *   forge_fixture FILE STATUS    the bytes of FILE
 *   forge_fixture flood MIB      a well-formed start, then MIB MiB of samples
 *   forge_fixture alloc          no forgery: allocates and exits plainly
 * Built without debug information, so a lookup would look for it elsewhere. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int report_fd(void) {
    const char *v = getenv("KESTRO_RUN_FD");
    return v ? atoi(v) : -1;
}

static int put(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return -1;
        p += w, n -= (size_t)w;
    }
    return 0;
}

void *volatile kept;

int main(int argc, char **argv) {
    if (argc == 2 && !strcmp(argv[1], "alloc")) {
        kept = malloc(100);
        return 0;
    }
    if (argc != 3) return 100;
    int fd = report_fd();
    if (fd < 0) return 101;
    if (!strcmp(argv[1], "flood")) {
        static char chunk[1 << 16];
        const char head[] = "kestro-dump 1\npid 1\ndepth 1\npeaks 0\ninterval 10\n";
        for (size_t i = 0; i + 13 <= sizeof chunk; i += 13) memcpy(chunk + i, "sample 1 2 3\n", 13);
        put(fd, head, sizeof head - 1);
        for (long m = 0; m < atol(argv[2]) * 16; m++)
            if (put(fd, chunk, sizeof chunk - sizeof chunk % 13)) _exit(102);
        _exit(3);
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) return 103;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        if (put(fd, buf, n)) _exit(104);
    _exit(atoi(argv[2]));
}
