// Liveness from /proc: the process's start, in clock ticks after boot, with
// the boot time from /proc/stat, against the time the file was made.
#include "liveness.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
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

}  // namespace

ks_liveness ks_judge_liveness(const char *proc, const ks_file &f) {
    char buf[1024];
    std::string path = std::string(proc) + "/" + std::to_string(f.pid) + "/stat";
    if (f.pid <= 0) return KS_ENDED;
    if (read_small(path, buf, sizeof buf) < 0)
        return errno == ENOENT || errno == ESRCH ? KS_ENDED : KS_UNKNOWN;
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
    return started <= f.made + 1 ? KS_ALIVE : KS_ENDED;
}
