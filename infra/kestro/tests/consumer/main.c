/* Built outside the source tree against an installed kestro: one
 * instrumented allocation, checked through the header in front of it, and
 * its totals printed by the report library. */
#include <kestro/instrument.h>
#include <kestro/report.h>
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
    FILE *f = tmpfile();
    char line[256];
    int listed = 0;
    if (!f || kestro_report_totals(f, KESTRO_TOTALS_BY_TYPE) != 0) {
        fprintf(stderr, "consumer: no totals report\n");
        return 1;
    }
    rewind(f);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "consumer_type ", 14) == 0) listed = 1;
    fclose(f);
    if (!listed) {
        fprintf(stderr, "consumer: the totals report does not list the block's type\n");
        return 1;
    }
    strcpy(p, "installed");
    KESTRO_FREE(p);
    printf("consumer: ok\n");
    return 0;
}
