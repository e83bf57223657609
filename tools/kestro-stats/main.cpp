// kestro-stats: reads the stats files that kestro writes under
// /tmp/kestro_stats.
#include <kestro/kestro.h>
#include <time.h>

#include "cli.h"

int main(int argc, char **argv) {
    return kestro_stats_main(argc, argv, stdout, stderr, (int64_t)time(nullptr),
                             KESTRO_STATS_DIR);
}
