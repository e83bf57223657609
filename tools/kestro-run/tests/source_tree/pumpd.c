/* A daemon's sources as a project lays them out: this file at the root of
 * its tree, a helper in lib/, built in build/ under the tree's prefix map. */
#include <stdlib.h>

void *pd_part(size_t n);

__attribute__((noinline)) void *pd_keep(size_t n) { return malloc(n); }

int main(void) {
    void *kept = pd_keep(40);
    void *part = pd_part(24);
    return !kept || !part;
}
