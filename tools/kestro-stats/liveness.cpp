// Liveness from /proc: the process's start, in clock ticks after boot, with
// the boot time from /proc/stat, against the time the file was made; for a
// process that started later, whether it has the file open or mapped.
#include "liveness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Up to size - 1 bytes of the file at path, NUL-terminated; -1 with errno.
ssize_t read_small(const std::string &path, char *buf, size_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, size - 1);
    int saved = errno;
    close(fd);
    errno = saved;
    if (n >= 0) buf[n] = '\0';
    return n;
}

bool boot_time(const char *proc, int64_t *btime) {
    std::vector<char> buf(256 * 1024);  // /proc/stat grows with the number of CPUs
    if (read_small(std::string(proc) + "/stat", buf.data(), buf.size()) < 0) return false;
    const char *p = strstr(buf.data(), "\nbtime ");
    if (!p) return false;
    char *end;
    long long v = strtoll(p + 7, &end, 10);
    if (end == p + 7) return false;
    *btime = v;
    return true;
}

// A pid missing from proc is a process that has ended only where proc
// shows every process: one mounted hidepid=invisible (or ptraceable) hides
// those of other users, init's among them, from an unprivileged reader.
bool sees_every_process(const char *proc) {
    struct stat st;
    return stat((std::string(proc) + "/1").c_str(), &st) == 0;
}

enum holding { HOLDS, DOES_NOT_HOLD, GONE, CANNOT_TELL };

holding gone_or_hidden(int err) {
    return err == ENOENT || err == ESRCH ? GONE : CANNOT_TELL;
}

// Whether the process has the file open or mapped: the library keeps both
// for the process's life, so a newer process that took the file over (its
// name and pid, opened again without truncation) has it.
holding holds_file(const std::string &dir, const ks_file &f) {
    int dfd = open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *fds = dfd < 0 ? nullptr : fdopendir(dfd);
    if (!fds) {
        int err = errno;
        if (dfd >= 0) close(dfd);
        return gone_or_hidden(err);
    }
    bool held = false;
    while (struct dirent *e = readdir(fds)) {
        struct stat st;
        if (e->d_name[0] != '.' && fstatat(dirfd(fds), e->d_name, &st, 0) == 0 &&
            (uint64_t)st.st_dev == f.dev && (uint64_t)st.st_ino == f.ino) {
            held = true;
            break;
        }
    }
    closedir(fds);
    if (held) return HOLDS;

    // A host may close every descriptor; the mapping stays. Inode numbers
    // only: a mapping's device is the lower file system's under overlayfs
    // and btrfs, where stat gives another.
    FILE *maps = fopen((dir + "/maps").c_str(), "re");
    if (!maps) return gone_or_hidden(errno);
    char *line = nullptr;
    size_t cap = 0;
    while (!held && getline(&line, &cap, maps) > 0) {
        unsigned long long ino = 0;
        held = sscanf(line, "%*s %*s %*s %*s %llu", &ino) == 1 && ino != 0 && ino == f.ino;
    }
    bool failed = !held && ferror(maps);
    free(line);
    fclose(maps);
    return held ? HOLDS : failed ? CANNOT_TELL : DOES_NOT_HOLD;
}

}  // namespace

ks_liveness ks_judge_liveness(const char *proc, const ks_file &f) {
    char buf[1024];
    if (f.pid <= 0) return KS_ENDED;
    std::string dir = std::string(proc) + "/" + std::to_string(f.pid);
    if (read_small(dir + "/stat", buf, sizeof buf) < 0)
        return gone_or_hidden(errno) == GONE && sees_every_process(proc) ? KS_ENDED : KS_UNKNOWN;
    // "pid (comm) state ppid ... starttime": comm may hold spaces and ')'.
    const char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ') return KS_UNKNOWN;
    p += 2;
    char state = *p;
    if (state == 'Z' || state == 'X') return KS_ENDED;
    for (int field = 3; field < 22; ++field) {  // starttime is field 22
        p = strchr(p, ' ');
        if (!p) return KS_UNKNOWN;
        ++p;
    }
    char *end;
    unsigned long long ticks = strtoull(p, &end, 10);
    long hz = sysconf(_SC_CLK_TCK);
    int64_t btime;
    if (end == p || hz <= 0 || !boot_time(proc, &btime)) return KS_UNKNOWN;
    int64_t started = btime + (int64_t)(ticks / (unsigned long long)hz);
    if (started <= f.made + 1) return KS_ALIVE;
    // A newer process has the pid: ended unless it has taken the file over.
    switch (holds_file(dir, f)) {
    case HOLDS: return KS_ALIVE;
    case DOES_NOT_HOLD: return KS_ENDED;
    case GONE: return sees_every_process(proc) ? KS_ENDED : KS_UNKNOWN;
    default: return KS_UNKNOWN;
    }
}

bool ks_owned_by_process(const char *proc, const ks_file &f) {
    if (f.pid <= 0) return false;
    char buf[4096];
    if (read_small(std::string(proc) + "/" + std::to_string(f.pid) + "/status", buf, sizeof buf) < 0)
        return false;
    const char *p = strstr(buf, "\nUid:");
    unsigned long real, effective, saved, fs;
    if (!p || sscanf(p + 5, "%lu %lu %lu %lu", &real, &effective, &saved, &fs) != 4) return false;
    return effective == f.uid || fs == f.uid;
}
