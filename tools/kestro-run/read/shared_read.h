// kestro-run: the mapping shared with the program, handed over and read.
#pragma once

#include <sys/types.h>

#include <string>

#include "process_dump.h"

// The mapping shared with the program (shared_read.cpp). A listening
// socket in the abstract namespace, its name for the program's environment
// (which says this process and user, so the program takes a mapping only
// from them); -1 if none could be made.
int shared_listen(std::string *name);
// In the program's process before its exec: where it asks (name) and that
// it is the one to ask.
void shared_child_env(const std::string &name);
// Answers one program image's request with a fresh mapping: its memfd;
// -1 for a request from another process (which gets none), or
// shared_unserved when the program asked and none could be made or sent
// (that image has no mapping). With descendants, the images of the
// processes the program started (theirs in turn) are answered too; peer
// is set to the process that asked.
const int shared_unserved = -2;
int shared_serve(int listener, pid_t program, bool descendants = false, pid_t *peer = nullptr);
// Whether the image that took mapping fd has run its exit handlers.
bool shared_ended(int fd);
// Sends descriptor fd over the connected socket c with one byte, as the
// program's request is answered; false if it was not sent.
bool shared_send_fd(int c, int fd);
enum shared_result { shared_read, shared_empty, shared_malformed };
// The report's figures from a mapping handed over: shared_empty if no
// program took it, shared_malformed (and why) if what is there breaks a
// bound no preload library does.
shared_result read_shared(int fd, process_dump *d, std::string *why);

// A mapping handed over, mapped read-only here, or a recording's image of
// one: its bytes at m, at base in the program, which had pointers of
// pointer_bytes and ran on machine (an ELF e_machine).
struct shared_view {
    const char *m = nullptr;
    uint64_t base = 0, size = 0;
    unsigned pointer_bytes = sizeof(void *);
    unsigned machine = native_machine;
    // The program's pointer p to n bytes, here; null if they are not all
    // inside the mapping.
    const void *at(uint64_t p, size_t n) const {
        if (p < base || p - base > size || size - (p - base) < n) return nullptr;
        return m + (p - base);
    }
};
// Maps fd's mapping as far as its header says the program mapped it; the
// results as read_shared's.
shared_result map_shared(int fd, shared_view *v, std::string *why);
void unmap_shared(shared_view *v);
// The figures in a mapped one as they are now, the program running or not;
// false (and why) where they break a bound.
bool read_view(const shared_view &v, process_dump *d, std::string *why);

