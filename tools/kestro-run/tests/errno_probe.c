/* Preloaded after the preload library, so that its start runs first: it
 * sets errno, makes the first allocation call of the process (the one
 * that takes the mapping over) and says what errno is then. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void errno_probe(void) {
    if (!getenv("KESTRO_REPORT_PID")) return;  /* kestro-run itself, not the program */
    errno = 12345;
    void *p = malloc(24);
    int e = errno;
    free(p);
    char b[64];
    int n = snprintf(b, sizeof b, "probe errno %d\n", e);
    if (n > 0) write(1, b, (size_t)n);
}
