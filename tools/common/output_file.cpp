#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {


int standard_fd_of(const struct stat &st) {
    for (int std_fd : {1, 2}) {
        struct stat s;
        if (fstat(std_fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return std_fd;
    }
    return -1;
}

// What another user may have put at path, or null: its directory is
// writable by others, and (as the kernel's protected_regular has it) a
// file there owned by neither us nor the directory's owner, or any device
// there, is refused. A device elsewhere (/dev/null, /dev/full, a
// terminal) was put there by root.
const char *planted(const char *path, const struct stat &st) {
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0) return nullptr;  // then the open fails too
    bool shared = (ds.st_mode & (S_IWGRP | S_IWOTH)) || (ds.st_uid != 0 && ds.st_uid != geteuid());
    if (!shared) return nullptr;
    if (S_ISCHR(st.st_mode)) return "a device in a directory other users can write";
    if (st.st_uid != geteuid() && st.st_uid != ds.st_uid && (ds.st_mode & S_ISVTX) &&
        (ds.st_mode & S_IWOTH))
        return "a file of another user in a directory all users can write";
    return nullptr;
}

}  // namespace

// Opened without following a final link: checked by what lstat saw, then
// by what the descriptor is, so a name swapped between the two is looked at again.
output_open open_output_file(const char *path, output_file *d, std::string *why) {
    if (!path || !strcmp(path, "-")) {
        d->fd = 2, d->ours = false;
        return output_opened;
    }
    auto cannot = [&](int err) {
        *why = strerror(err);
        return output_cannot;
    };
    auto refuse = [&](const std::string &what) {
        *why = what;
        return output_refused;
    };
    for (int attempt = 0; attempt < 16; attempt++) {
        struct stat ls;
        if (lstat(path, &ls) != 0) {
            if (errno != ENOENT) return cannot(errno);
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
            if (fd >= 0) {
                d->fd = fd, d->ours = true;
                return output_opened;
            }
            if (errno == EEXIST) continue;  // made meanwhile: looked at again
            return cannot(errno);
        }
        if (S_ISLNK(ls.st_mode)) {
            struct stat st;
            int std_fd = stat(path, &st) == 0 ? standard_fd_of(st) : -1;
            if (std_fd >= 0) {
                d->fd = std_fd, d->ours = false;
                return output_opened;
            }
            return refuse("a symbolic link (name the file it leads to, if that is the one meant)");
        }
        if (S_ISFIFO(ls.st_mode)) return refuse("a FIFO, not a file");
        if (S_ISSOCK(ls.st_mode)) return refuse("a socket, not a file");
        if (S_ISBLK(ls.st_mode)) return refuse("a block device, not a file");
        if (const char *planted_why = planted(path, ls)) return refuse(planted_why);
        int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && (errno == ELOOP || errno == ENOENT)) continue;  // replaced meanwhile
        if (fd < 0) return cannot(errno);
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != ls.st_dev || st.st_ino != ls.st_ino) {
            close(fd);
            continue;
        }
        int std_fd = standard_fd_of(st);
        if (std_fd >= 0) {
            close(fd);
            d->fd = std_fd, d->ours = false;
            return output_opened;
        }
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1) {
                close(fd);
                return refuse("a file of " + std::to_string(st.st_nlink) + " names (hard links): writing it "
                       "would change the file of its other names");
            }
            if (ftruncate(fd, 0) != 0) {
                int err = errno;
                close(fd);
                return cannot(err);
            }
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        d->fd = fd, d->ours = true;
        return output_opened;
    }
    *why = "it kept changing while it was opened";
    return output_cannot;
}
