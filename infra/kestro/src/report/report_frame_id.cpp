// A frame as the board can print it without naming it: the loaded object's
// path, the address as the object's own (the ELF virtual address) and its
// build ID, read from the object's note in memory, so that a host holding
// the object's debug file can name it.
#include <elf.h>
#include <inttypes.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "report_internal.h"

namespace {

struct object_of {
    uintptr_t at;  // the address looked for
    bool found;
    uintptr_t vaddr;
    const char *path;
    const unsigned char *id;
    size_t id_size;
};

// The NT_GNU_BUILD_ID note among an object's notes in memory, or null.
const unsigned char *build_id(const dl_phdr_info *o, size_t *size) {
    for (ElfW(Half) i = 0; i < o->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = o->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const unsigned char *p = (const unsigned char *)(o->dlpi_addr + ph.p_vaddr);
        size_t left = ph.p_memsz;
        while (left >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) n;
            memcpy(&n, p, sizeof n);
            size_t name = (n.n_namesz + 3) & ~(size_t)3, desc = (n.n_descsz + 3) & ~(size_t)3;
            if (name > left - sizeof n || desc > left - sizeof n - name) break;
            if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 &&
                !memcmp(p + sizeof n, "GNU", 4) && n.n_descsz > 0) {
                *size = n.n_descsz;
                return p + sizeof n + name;
            }
            p += sizeof n + name + desc;
            left -= sizeof n + name + desc;
        }
    }
    return nullptr;
}

int find_object(dl_phdr_info *o, size_t, void *arg) {
    object_of *q = (object_of *)arg;
    for (ElfW(Half) i = 0; i < o->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = o->dlpi_phdr[i];
        uintptr_t lo = o->dlpi_addr + ph.p_vaddr;
        if (ph.p_type != PT_LOAD || q->at < lo || q->at - lo >= ph.p_memsz) continue;
        q->found = true;
        q->vaddr = q->at - o->dlpi_addr;
        q->path = o->dlpi_name;
        q->id_size = 0;
        q->id = build_id(o, &q->id_size);
        return 1;
    }
    return 0;
}

// Appends s to buf[*at..size), bytes that would break the frame's syntax
// or a collapsed line as %XX; false when it did not fit.
bool put_path(const char *s, char *buf, size_t size, size_t *at) {
    static const char hex[] = "0123456789abcdef";
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        bool plain = c > ' ' && c != 0x7f && c != '%' && c != ';' && c != '@';
        if (*at + (plain ? 1 : 3) >= size) return false;
        if (plain) {
            buf[(*at)++] = (char)c;
        } else {
            buf[(*at)++] = '%';
            buf[(*at)++] = hex[c >> 4];
            buf[(*at)++] = hex[c & 15];
        }
    }
    return true;
}

}  // namespace

extern "C" const char *kestro_report_frame_id(uintptr_t pc, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    // A return address: the call, and so the object, lies just before it.
    object_of q = {pc - 1, false, 0, nullptr, nullptr, 0};
    if (!pc || !dl_iterate_phdr(find_object, &q) || !q.found) {
        snprintf(buf, size, "0x%" PRIxPTR, pc);
        return buf;
    }
    // The executable, which the loader leaves unnamed; the buffer is taken
    // from the heap, as a host thread's stack may be small.
    char *exe = nullptr;
    const char *path = q.path;
    if (!path || !*path) {
        exe = (char *)malloc(PATH_MAX);
        ssize_t n = exe ? readlink("/proc/self/exe", exe, PATH_MAX - 1) : -1;
        if (n > 0) exe[n] = 0;
        path = n > 0 ? exe : "?";
    }
    // Text too long for buf is cut at its end, so a cut frame never reads as another.
    size_t at = 0;
    bool whole = put_path(path, buf, size, &at);
    free(exe);
    buf[at] = 0;
    if (!whole) return buf;
    int n = snprintf(buf + at, size - at, "+0x%" PRIxPTR, q.vaddr + 1);
    if (n < 0 || (size_t)n >= size - at) return buf;
    at += (size_t)n;
    static const char hex[] = "0123456789abcdef";
    if (q.id && at + 1 < size) buf[at++] = '@';
    for (size_t i = 0; q.id && i < q.id_size && at + 1 < size; ++i) {
        buf[at++] = hex[q.id[i] >> 4];
        if (at + 1 < size) buf[at++] = hex[q.id[i] & 15];
    }
    buf[at] = 0;
    return buf;
}
