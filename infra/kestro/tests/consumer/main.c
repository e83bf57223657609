/* Built outside the source tree against an installed kestro: one
 * instrumented allocation, checked through the header in front of it. */
#include <kestro/instrument.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char *p = KESTRO_MALLOC("consumer_type", "consumer_group", 16);
    const alloc_header *h = (const alloc_header *)(void *)p - 1;
    if (!p || h->magic != ALLOC_HEADER_MAGIC || h->size != 16 || !h->type_rec ||
        strcmp(h->type_rec->name, "consumer_type") != 0 || !h->group_rec ||
        strcmp(h->group_rec->name, "consumer_group") != 0) {
        fprintf(stderr, "consumer: the block is not kestro's\n");
        return 1;
    }
    strcpy(p, "installed");
    KESTRO_FREE(p);
    printf("consumer: ok\n");
    return 0;
}
