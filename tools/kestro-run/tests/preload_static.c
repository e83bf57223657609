/* Linked statically: the loader never runs, so nothing is preloaded. */
#include <stdlib.h>

/* Its status: the first argument's, else 7. */
int main(int argc, char **argv) {
    volatile char *p = malloc(10);
    return !p ? 1 : argc > 1 ? atoi(argv[1]) : 7;
}
