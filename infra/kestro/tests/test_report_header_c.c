/* report.h from C99: a C host prints its totals and names its call sites. */
#include <kestro/instrument.h>
#include <kestro/report.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char want[256], got[256], line[256];
    int at = __LINE__; void *p = KESTRO_MALLOC("c_report_type", "c_report_group", 10);
    kestro_callsite cs = kestro_fetch_callsite_tag();  /* none pending: 0 */
    FILE *f = tmpfile();
    if (!p || cs != 0 || !f) return 1;
    snprintf(want, sizeof want, "c_report_type %10d %10d %10d %14d", 1, 0, 1, 10);
    if (kestro_report_totals(f, KESTRO_TOTALS_BY_TYPE) != 0) return 1;
    rewind(f);
    int found = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, want, strlen(want)) == 0) found = 1;
    if (!found) {
        fprintf(stderr, "no line \"%s\" in the totals\n", want);
        return 1;
    }
    /* The C macro's site, by the number it passed. */
    kestro_site_desc d = {__FILE__, "main", 0, 0, (uint32_t)at, 0};
    snprintf(want, sizeof want, "%s:%d main", __FILE__, at);
    kestro_report_site_name(kestro_site_number_of(&d), got, sizeof got);
    if (strcmp(got, want) != 0) {
        fprintf(stderr, "site named \"%s\", not \"%s\"\n", got, want);
        return 1;
    }
    KESTRO_FREE(p);
    fclose(f);
    return 0;
}
