/* Linked statically: the loader never runs, so nothing is preloaded. */
#include <stdlib.h>

int main(void) {
    volatile char *p = malloc(10);
    return p ? 7 : 1;
}
