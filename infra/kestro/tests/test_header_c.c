/* The public header is usable from C99: a C host includes it, names its
 * types and calls into the library. */
#include <kestro/kestro.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char key[] = "a";
    if (hash_function("") != 1285 || hash_function(key) != 1542) {
        fprintf(stderr, "hash_function differs from C\n");
        return 1;
    }
    if (sizeof(alloc_header) != 8 * sizeof(void *)) {
        fprintf(stderr, "alloc_header is not eight words\n");
        return 1;
    }
    if (strlen(KESTRO_STATS_DIR) == 0 || ALLOC_HEADER_MAGIC != 0xda110cedu) return 1;
    return 0;
}
