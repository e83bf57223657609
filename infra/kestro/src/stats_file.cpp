// Making and mapping the per-process stats file; the key hook.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fork_handlers.h"
#include "internal.h"

uint32_t stats_file_ready;
char *stats_file_map;
static char traceback_key[64];

extern "C" __attribute__((weak)) void btrace_traceback_key(char *, size_t) {}

enum { stats_path_max = 1024 };

// File-name components: no '/' may move the file out of its directory.
static void name_component(char *s, bool spaces_too) {
    for (; *s; ++s)
        if (*s == '/' || (spaces_too && *s == ' ')) *s = '_';
}

// The command name from /proc/<tid>/stat; false when that file exists but
// cannot be opened.
static bool command_name(int32_t tid, char *comm /* stats_path_max + 1 */) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/%d/stat", (int)tid);
    FILE *f = fopen(proc, "re");
    strcpy(comm, "process");
    if (!f) return errno == ENOENT;
    int pid;
    if (fscanf(f, "%d (%1024[^)]) ", &pid, comm) < 2) strcpy(comm, "process");
    fclose(f);
    return true;
}

// Opens (creating) the stats file: never through a symbolic link, and only
// a regular file of this user.
static int open_regular_own_file(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0744);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

void open_stats_file(void) {
    if (!kestro_is_main_thread() || kestro_load(stats_file_ready)) return;
    kestro_fork_guard();  // a child must not write into this process's file
    int32_t tid = kestro_gettid();

    struct stat st;
    if (stat(KESTRO_STATS_DIR, &st) != 0 && mkdir(KESTRO_STATS_DIR, 0777) != 0 && errno != EEXIST)
        return;  // EEXIST: another process made it meanwhile

    char comm[stats_path_max + 1];
    if (!command_name(tid, comm)) return;
    name_component(comm, true);

    const char *fru = getenv("PROCESS_FRU");
    const char *slot = getenv("PROCESS_SLOT");
    char name[stats_path_max + 1];
    int n = snprintf(name, sizeof name, "%s_%s_%s_%d.kestro", comm, fru ? fru : "FRU",
                     slot ? slot : "SLOT_NUM", (int)tid);
    if (n < 0 || n > stats_path_max) return;
    name_component(name, false);  // the FRU and slot texts
    char path[stats_path_max + 1];
    n = snprintf(path, sizeof path, "%s/%s", KESTRO_STATS_DIR, name);
    if (n < 0 || n > stats_path_max) return;

    int fd = open_regular_own_file(path);
    if (fd < 0) return;
    void *map;
    if (ftruncate(fd, KESTRO_STATS_FILE_SIZE) != 0 ||
        (map = mmap(nullptr, KESTRO_STATS_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
            MAP_FAILED) {
        close(fd);
        return;
    }

    btrace_traceback_key(traceback_key, sizeof traceback_key);
    size_t len = strnlen(traceback_key, sizeof traceback_key);
    if (len == sizeof traceback_key) {
        // No room for the text and its NUL: drop this mapping; the next
        // occasion maps afresh.
        munmap(map, KESTRO_STATS_FILE_SIZE);
        close(fd);
        return;
    }
    memcpy(map, traceback_key, len + 1);  // bytes after the NUL keep what the file held
    stats_file_map = (char *)map;
    kestro_store(stats_file_ready, 1u);  // the descriptor stays open for the process's life
}

// The mapping is shared with the parent's file, which is named after the
// parent: the child's main thread makes its own at its next occasion.
void stats_file_fork_child(void) {
    if (!kestro_load(stats_file_ready)) return;
    munmap(stats_file_map, KESTRO_STATS_FILE_SIZE);
    stats_file_map = nullptr;
    kestro_store(stats_file_ready, 0u);
}
