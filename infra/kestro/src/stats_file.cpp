// Making and mapping the per-process stats file; the key hook.
//
// The host must never be killed by its file: the blocks are reserved before
// the mapping (a store into a hole of a full file system raises SIGBUS), a
// size limit is checked before the file grows (SIGXFSZ), the file's length
// is looked at again before each snapshot write, and the path is reached
// through the directory, checked, never through a link. Every system call
// here leaves errno as the caller had it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fork_handlers.h"
#include "internal.h"

uint32_t stats_file_ready;
char *stats_file_map;
static char traceback_key[64];

// The mapped file's descriptor and identity, to find it again before a write,
// and the process that made the mapping: a forked child inherits it.
static int stats_file_fd = -1;
static dev_t stats_file_dev;
static ino_t stats_file_ino;
static pid_t stats_file_pid;

// Attempts and checks that fail are repeated at most once a second of the
// allocation clock, so an unmakeable file costs no system call per block.
static bool stats_file_tried, stats_file_unfit;
static time_t stats_file_tried_at, stats_file_unfit_at;

extern "C" __attribute__((weak)) void btrace_traceback_key(char *, size_t) {}

enum { stats_path_max = 1024 };

// File-name components: no '/' may move the file out of its directory.
static void name_component(char *s, bool spaces_too) {
    for (; *s; ++s)
        if (*s == '/' || (spaces_too && *s == ' ')) *s = '_';
}

// The command name from /proc/<tid>/stat; false when that file exists but
// cannot be opened. Read without a stdio stream, whose buffer would come
// from the allocator: under the preload mode that is an entry point of ours,
// reached from inside a start.
static bool command_name(int32_t tid, char *comm /* stats_path_max + 1 */) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/%d/stat", (int)tid);
    int fd = open(proc, O_RDONLY | O_CLOEXEC);
    strcpy(comm, "process");
    if (fd < 0) return errno == ENOENT;
    char text[32 + stats_path_max];  // the number, " (" and the longest name scanned
    size_t len = 0;
    for (ssize_t n; len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0;)
        len += (size_t)n;
    close(fd);
    text[len] = '\0';
    int pid;
    if (sscanf(text, "%d (%1024[^)]) ", &pid, comm) < 2) strcpy(comm, "process");
    return true;
}

// The directory itself, not a link to one; root's or this user's, and
// sticky if others may write in it, so that no one else can remove or
// replace the file. One the library makes and others may write in becomes
// sticky, as /tmp is.
static int open_stats_dir(void) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dfd = open(KESTRO_STATS_DIR, flags);
    bool made = false;
    if (dfd < 0 && errno == ENOENT) {
        made = mkdir(KESTRO_STATS_DIR, 0777) == 0;
        if (!made && errno != EEXIST) return -1;  // EEXIST: another process made it meanwhile
        dfd = open(KESTRO_STATS_DIR, flags);
    }
    if (dfd < 0) return -1;
    struct stat st;
    uid_t me = geteuid();
    if (fstat(dfd, &st) != 0 || (st.st_uid != 0 && st.st_uid != me)) {
        close(dfd);
        return -1;
    }
    const mode_t shared = S_IWGRP | S_IWOTH;
    if (made && st.st_uid == me && (st.st_mode & shared) && !(st.st_mode & S_ISVTX) &&
        fchmod(dfd, (st.st_mode & 07777) | S_ISVTX) == 0)
        st.st_mode |= S_ISVTX;
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        close(dfd);
        return -1;
    }
    return dfd;
}

// Opens (creating) the file in that directory: never through a symbolic
// link, and only a regular file of this user with no other name (a hard link
// would send the writes into another file).
static int open_stats_name(int dfd, const char *name, struct stat *st) {
    int fd = openat(dfd, name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0744);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid() ||
        st->st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// A file that grows past RLIMIT_FSIZE raises SIGXFSZ, which kills by
// default: the limit is looked at first, and the host's signal disposition
// is left alone.
static bool size_allowed(off_t size) {
    struct rlimit rl;
    return getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
           rl.rlim_cur >= (rlim_t)size;
}

// Filesystems without fallocate get the bytes written instead, the file's
// own first, so a stale file's contents stay where they are.
static bool write_out(int fd) {
    char buf[KESTRO_STATS_FILE_SIZE] = {};
    if (pread(fd, buf, sizeof buf, 0) < 0) return false;
    int fl = fcntl(fd, F_GETFL);
    // pwrite on an O_APPEND descriptor ignores its offset
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_APPEND) != 0) return false;
    bool ok = pwrite(fd, buf, sizeof buf, 0) == (ssize_t)sizeof buf;
    fcntl(fd, F_SETFL, fl);
    return ok;
}

// Length 1024 with every block behind it: no space is a failed attempt,
// never a SIGBUS at the first store.
static bool size_file(int fd, off_t size_now) {
    if (!size_allowed(KESTRO_STATS_FILE_SIZE)) return false;
    if (fallocate(fd, 0, 0, KESTRO_STATS_FILE_SIZE) != 0 &&
        ((errno != EOPNOTSUPP && errno != ENOSYS) || !write_out(fd)))
        return false;
    return size_now <= KESTRO_STATS_FILE_SIZE || ftruncate(fd, KESTRO_STATS_FILE_SIZE) == 0;
}

static void make_stats_file(void) {
    int32_t tid = kestro_gettid();
    int dfd = open_stats_dir();
    if (dfd < 0) return;

    char comm[stats_path_max + 1], name[stats_path_max + 1];
    const char *fru = getenv("PROCESS_FRU");
    const char *slot = getenv("PROCESS_SLOT");
    int n;
    if (!command_name(tid, comm)) goto out;
    name_component(comm, true);
    n = snprintf(name, sizeof name, "%s_%s_%s_%d.kestro", comm, fru ? fru : "FRU",
                 slot ? slot : "SLOT_NUM", (int)tid);
    // the whole path is bounded, as if it were opened by its name
    if (n < 0 || n > stats_path_max - (int)sizeof KESTRO_STATS_DIR) goto out;
    name_component(name, false);  // the FRU and slot texts

    {
        struct stat st;
        int fd = open_stats_name(dfd, name, &st);
        if (fd < 0) goto out;
        void *map;
        if (!size_file(fd, st.st_size) ||
            (map = mmap(nullptr, KESTRO_STATS_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        0)) == MAP_FAILED) {
            close(fd);
            goto out;
        }

        btrace_traceback_key(traceback_key, sizeof traceback_key);
        size_t len = strnlen(traceback_key, sizeof traceback_key);
        // Text and NUL, bounded to the key's 64 bytes; bytes after the NUL
        // keep what the file held.
        memcpy(map, traceback_key, len < sizeof traceback_key ? len + 1 : sizeof traceback_key);
        if (len == sizeof traceback_key) {
            // No room for the NUL: not ready; the next occasion maps afresh.
            munmap(map, KESTRO_STATS_FILE_SIZE);
            close(fd);
            goto out;
        }
        stats_file_fd = fd;  // stays open for the process's life
        stats_file_dev = st.st_dev;
        stats_file_ino = st.st_ino;
        stats_file_pid = getpid();
        stats_file_map = (char *)map;
        kestro_store(stats_file_ready, 1u);
    }
out:
    close(dfd);
}

// At once: a start of callsite tracking from the cleared state.
void open_stats_file(void) {
    if (!kestro_is_main_thread()) return;
    stats_file_drop_inherited();
    if (kestro_load(stats_file_ready)) return;
    kestro_fork_guard();  // a child must not write into this process's file
    errno_keeper keep;
    stats_file_tried = true;
    stats_file_tried_at = kestro_load(last_alloc_time);
    make_stats_file();
}

// A rise of a mark: at most one attempt per second.
void open_stats_file_on_rise(void) {
    if (stats_file_tried && stats_file_tried_at == kestro_load(last_alloc_time)) return;
    open_stats_file();
}

// Before a snapshot write: the mapped file is still ours, still 1024 bytes
// and has every block, or the write is left out. Its owner may have cut it
// short (a store past the end raises SIGBUS) or cut and grown it again, with
// holes. Not on the allocation path: a write comes at most five times per
// period.
bool stats_file_intact(time_t now) {
    if (stats_file_unfit && stats_file_unfit_at == now) return false;
    errno_keeper keep;
    struct stat st;
    bool ok = fstat(stats_file_fd, &st) == 0 && st.st_dev == stats_file_dev &&
              st.st_ino == stats_file_ino && st.st_size >= KESTRO_STATS_FILE_SIZE &&
              (fallocate(stats_file_fd, FALLOC_FL_KEEP_SIZE, 0, KESTRO_STATS_FILE_SIZE) == 0 ||
               errno == EOPNOTSUPP || errno == ENOSYS);
    stats_file_unfit = !ok;
    stats_file_unfit_at = now;
    return ok;
}

// A mapping another process made is the parent's file, named after the
// parent: it is dropped, with its snapshot schedule, and this process's main
// thread makes its own at its next occasion. Checked where the library
// writes, not only in its child fork handler: a host's child handler
// registered before it runs first and may allocate, and a child made
// without fork handlers (_Fork) never runs it.
void stats_file_drop_inherited(void) {
    if (!kestro_load(stats_file_ready) || stats_file_pid == getpid()) return;
    errno_keeper keep;
    munmap(stats_file_map, KESTRO_STATS_FILE_SIZE);
    // The descriptor only while it is still the file: a child that ran
    // long without this check may have closed it and reused its number.
    struct stat st;
    if (fstat(stats_file_fd, &st) == 0 && st.st_dev == stats_file_dev &&
        st.st_ino == stats_file_ino)
        close(stats_file_fd);
    stats_file_fd = -1;
    stats_file_map = nullptr;
    stats_file_tried = stats_file_unfit = false;
    kestro_store(stats_file_ready, 0u);
    high_water_fork_child();
}

// A failed attempt of the parent's does not hold back the child's first.
void stats_file_fork_child(void) {
    if (!kestro_load(stats_file_ready)) stats_file_tried = stats_file_unfit = false;
    stats_file_drop_inherited();
}
