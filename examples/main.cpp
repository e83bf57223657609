// The example host: instrumented code and its totals, the debug console,
// and a write-tracking framework, in that order. Exits non-zero when any of
// its self-checks fails.
//
//   kestro_example              everything, as readable text
//   kestro_example --collapsed  only the collapsed stacks of the busiest call
//                               site, for flame-graph tools
#include <stdio.h>
#include <string.h>

#include "host.h"

int main(int argc, char **argv) {
    bool collapsed = argc == 2 && strcmp(argv[1], "--collapsed") == 0;
    if (argc > 1 && !collapsed) {
        fprintf(stderr, "usage: %s [--collapsed]\n", argv[0]);
        return 2;
    }
    host_quiet = collapsed;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!collapsed) totals_report();
    debug_console();
    if (!collapsed) write_tracking();

    int failed = check_failures();
    if (failed) fprintf(stderr, "kestro_example: %d check%s FAILED\n", failed, failed == 1 ? "" : "s");
    else say("\nAll checks passed.\n");
    return failed ? 1 : 0;
}
