// Has the library write a stats file, then prints its path. Callsite tracking
// started on the main thread makes the file; one allocation of 1000 bytes at
// callsite 0x1234 raises both marks, and the first rise writes the same
// snapshot into all five slots.
#include <glob.h>
#include <kestro/kestro.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
    setenv("PROCESS_FRU", "rack7", 1);
    setenv("PROCESS_SLOT", "s3", 1);
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) {
        fprintf(stderr, "ks_writer: callsite tracking did not start: %s\n", err ? err : "?");
        return 1;
    }
    static stats_record *type_slot, *group_slot;
    void *p = __kestro_malloc(0x1234, &type_slot, "ks_writer", &group_slot, "ks_writer", 1000);
    if (!p) return 1;
    __kestro_free(p);

    // The command name is the kernel's (or the emulator's); the rest is ours.
    char pattern[128];
    snprintf(pattern, sizeof pattern, KESTRO_STATS_DIR "/*_rack7_s3_%d.kestro", (int)getpid());
    glob_t g;
    if (glob(pattern, 0, nullptr, &g) != 0 || g.gl_pathc != 1) {
        fprintf(stderr, "ks_writer: no one file matches %s\n", pattern);
        return 1;
    }
    printf("%s\n", g.gl_pathv[0]);
    globfree(&g);
    return 0;
}
