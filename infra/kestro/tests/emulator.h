// Whether the test runs under a user-mode emulator (qemu-user), whose guest
// shares the host's kernel and sees the host's page state and process names.
// The emulator answers "/proc/self/exe" itself with the guest program; the
// kernel, asked through a descriptor of /proc/self that the emulator does
// not recognise, names the emulator. Natively the two answers are the same.
#pragma once
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

inline bool under_qemu_user() {
    static const bool emulated = [] {
        char said[PATH_MAX] = "", kernel[PATH_MAX] = "";
        ssize_t n = readlink("/proc/self/exe", said, sizeof said - 1);
        int dir = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ssize_t m = dir >= 0 ? readlinkat(dir, "exe", kernel, sizeof kernel - 1) : -1;
        if (dir >= 0) close(dir);
        if (n <= 0 || m <= 0) return false;
        said[n] = kernel[m] = 0;
        return strcmp(said, kernel) != 0;
    }();
    return emulated;
}
