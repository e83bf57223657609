// The program's side of the handover of the shared mapping: connect to
// kestro-run's socket in the abstract namespace (no file, nothing left
// behind) and take the one descriptor it sends. A name in that namespace is
// free again once kestro-run has gone, and anyone may bind it then, so the
// listener must be kestro-run itself: the process and user it was when it
// listened, which the name says, checked before anything is read from it. Used by the preload library and by a test
// program that stands in for it.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

// A socket's name is "kestro-run.PID.UID.TAG": the process and user
// kestro-run was when it listened, the only listener taken for it. False if
// name is not one.
inline bool shared_name_peer(const char *name, pid_t *pid, uid_t *uid) {
    static const char prefix[] = "kestro-run.";
    if (strncmp(name, prefix, sizeof prefix - 1)) return false;
    const char *p = name + sizeof prefix - 1;
    unsigned long v[2];
    const unsigned long max[2] = {0x7fffffff, 0xfffffffe};
    for (int k = 0; k < 2; k++) {
        unsigned long n = 0;
        const char *start = p;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (n > (max[k] - (unsigned long)(*p - '0')) / 10) return false;
            n = n * 10 + (unsigned long)(*p - '0');
        }
        if (p == start || *p++ != '.') return false;
        v[k] = n;
    }
    if (!v[0]) return false;
    *pid = (pid_t)v[0], *uid = (uid_t)v[1];
    return true;
}

// The descriptor (close-on-exec), or -1; waits at most wait_s seconds for
// it. Only a listener of process peer_pid and user peer_uid is asked.
inline int shared_receive(const char *name, pid_t peer_pid, uid_t peer_uid, long wait_s) {
    size_t len = strlen(name);
    sockaddr_un a = {};
    if (!len || len + 1 > sizeof a.sun_path || peer_pid <= 0) return -1;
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
    // The listener's credentials as it was when it listened.
    ucred cred = {};
    socklen_t cred_len = sizeof cred;
    if (r == 0 && getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 &&
        cred_len == sizeof cred && cred.pid == peer_pid && cred.uid == peer_uid) {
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
        // A second descriptor (or anything else) in the message: none is taken.
        if (fd >= 0 && (m.msg_flags & MSG_CTRUNC)) close(fd), fd = -1;
    }
    close(s);
    return fd;
}

// As above, for the socket kestro-run named in the environment, taken
// only from kestro-run as its name says; -1 without one.
inline int shared_receive_from_env(long wait_s) {
    const char *name = getenv("KESTRO_RUN_SOCKET");
    pid_t pid;
    uid_t uid;
    if (!name || !shared_name_peer(name, &pid, &uid)) return -1;
    return shared_receive(name, pid, uid, wait_s);
}
