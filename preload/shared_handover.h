// The program's side of the handover of the shared mapping: connect to
// kestro-run's socket in the abstract namespace (no file, nothing left
// behind) and take the one descriptor it sends. Used by the preload library
// and by a test program that stands in for it.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// The descriptor (close-on-exec), or -1; waits at most wait_s seconds for it.
inline int shared_receive(const char *name, long wait_s) {
    size_t len = strlen(name);
    sockaddr_un a = {};
    if (!len || len + 1 > sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name, len);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    timeval wait = {wait_s, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int fd = -1;
    int r;
    while ((r = connect(s, (sockaddr *)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + len))) < 0 &&
           errno == EINTR) {
    }
    if (r == 0) {
        char byte;
        iovec io = {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m = {};
        m.msg_iov = &io, m.msg_iovlen = 1;
        m.msg_control = control, m.msg_controllen = sizeof control;
        ssize_t n;
        while ((n = recvmsg(s, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
        }
        cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    close(s);
    return fd;
}
