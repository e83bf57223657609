/*
 * Reads another process's memory and the files it maps, each read either complete or refused.
 * Memory goes through an open mem descriptor or else process_vm_readv, and the stable read repeats
 * that until two copies match. For files, a mapping is first turned into a descriptor whose
 * identity has been checked, then loaded whole under a size limit and parsed. Symbol lookup and
 * the load bias both work on that parsed file, and a symbol's link-time value plus the bias gives
 * its address in the process.
 */
#include "proc_image.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A file mapped for its code is far smaller.
constexpr size_t max_elf_bytes = 64u << 20;

}  // namespace

// Appends, so what *out already holds counts towards bound. Exactly bound bytes still pass; on
// failure *out keeps what was read before it.
bool kt_read_fd(int fd, std::string *out, size_t bound) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out->size() + (size_t)n > bound) return false;
        out->append(buf, (size_t)n);
    }
}

bool kt_read_memory(pid_t pid, int mem_fd, uint64_t addr, void *buf, size_t len) {
    if (len == 0) return true;
    // The last test keeps addr + len from wrapping past the top of the address space.
    if (addr == 0 || addr > UINTPTR_MAX || len > UINTPTR_MAX - addr) {
        errno = EFAULT;
        return false;
    }
    if (mem_fd >= 0) {
        ssize_t n = pread(mem_fd, buf, len, (off_t)addr);
        return n == (ssize_t)len;
    }
    iovec local_iov{buf, len}, remote_iov{(void *)(uintptr_t)addr, len};
    ssize_t n = process_vm_readv(pid, &local_iov, 1, &remote_iov, 1, 0);
    // A partial transfer counts as success for the call and leaves errno unset, so a reason is
    // supplied here.
    if (n >= 0 && (size_t)n != len) errno = EFAULT;
    return n == (ssize_t)len;
}

// Each mismatch makes the newer copy the one to match, so only consecutive reads are compared:
// tries of 4 means at most 5 reads. *settled has meaning only when the result is true, since a
// failed read leaves it true.
bool kt_read_stable(pid_t pid, int mem_fd, uint64_t addr, void *buf, size_t len, unsigned tries,
                    bool *settled) {
    if (settled) *settled = true;
    if (!kt_read_memory(pid, mem_fd, addr, buf, len)) return false;
    std::string again(len, 0);
    for (unsigned i = 0; i < tries; ++i) {
        if (!kt_read_memory(pid, mem_fd, addr, &again[0], len)) return false;
        if (memcmp(again.data(), buf, len) == 0) return true;
        memcpy(buf, again.data(), len);
    }
    if (settled) *settled = false;
    return true;
}

int kt_open_mapped_fd(const char *proc, pid_t pid, const proc_mapping &m) {
    char p[PATH_MAX];
    std::string tries[3];
    snprintf(p, sizeof p, "%s/%d/map_files/%llx-%llx", proc, (int)pid, (unsigned long long)m.start,
             (unsigned long long)m.end);
    tries[0] = p;
    snprintf(p, sizeof p, "%s/%d/root", proc, (int)pid);
    tries[1] = std::string(p) + m.path;
    tries[2] = m.path;
    for (int i = 0; i < 3; ++i) {
        // The path may lead to a FIFO or a terminal, and the type is known only after opening:
        // O_NONBLOCK keeps the open from hanging, O_NOCTTY from gaining a controlling terminal.
        int fd = open(tries[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        // map_files gives the mapped file itself, whose st_dev may still
        // differ from the mapping's (a btrfs subvolume's); a path must lead
        // to the same device and inode.
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_ino == m.inode &&
            (i == 0 || (uint64_t)st.st_dev == m.dev))
            return fd;
        close(fd);
    }
    return -1;
}

bool kt_open_mapped(const char *proc, pid_t pid, const proc_mapping &m, kt_elf_file *f) {
    int fd = kt_open_mapped_fd(proc, pid, m);
    if (fd < 0) return false;
    struct stat st;
    f->bytes.clear();
    f->elf.close();
    // The size test spares reading a huge file; the bound on the read still holds if the file
    // grows meanwhile.
    bool ok = fstat(fd, &st) == 0 && (size_t)st.st_size <= max_elf_bytes &&
              kt_read_fd(fd, &f->bytes, max_elf_bytes);
    close(fd);
    if (ok) f->elf.open(f->bytes.data(), f->bytes.size());
    return ok;
}

// The result comes from walking the tables, not from matches, so callers check found for each
// name. Entries already found are kept, so the first definition wins.
bool kt_find_symbols(const kt_elf_file &f, uint32_t type, const char *const *names,
                     kt_elf_symbol *out, size_t count) {
    const elf_file &e = f.elf;
    if (!e.ok() || e.header().e_shentsize != e.entry_size(ELF_T_SHDR)) return false;
    bool any = false;
    GElf_Shdr sh, strs;
    for (size_t i = 0; i < e.section_count(); ++i) {
        if (!e.section(i, &sh) || sh.sh_type != type || sh.sh_link >= e.section_count() ||
            !e.section(sh.sh_link, &strs) || strs.sh_size == 0 || !e.bytes(strs.sh_offset, strs.sh_size))
            continue;
        any |= e.each_symbol(sh, [&](const GElf_Sym &s) {
            // An undefined symbol is an import, with no address in this file.
            if (s.st_shndx == SHN_UNDEF) return;
            bool terminated;
            std::string_view name = e.string_at(sh.sh_link, s.st_name, nullptr, &terminated);
            for (size_t n = 0; n < count && terminated; ++n)
                if (!out[n].found && name == names[n]) out[n] = {s.st_value, s.st_size, true};
        });
    }
    return any;
}

bool kt_load_bias(const kt_elf_file &f, const std::vector<proc_mapping> &maps, const proc_mapping &m,
                  uint64_t *bias) {
    GElf_Phdr ph, first = {};
    bool found = false;
    for (size_t i = 0; i < f.elf.segment_count(); ++i)
        if (f.elf.segment(i, &ph) && ph.p_type == PT_LOAD && (!found || ph.p_vaddr < first.p_vaddr))
            first = ph, found = true;
    if (!found) return false;
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    // The kernel maps whole pages, so offset and address are both rounded down. With 4096-byte
    // pages, a first segment at offset 0x40 and address 0x400040 is sought at offset 0; if that
    // mapping starts at 0x400000, the bias is 0.
    for (const proc_mapping &x : maps)
        if (x.path == m.path && x.inode == m.inode && x.offset == (first.p_offset & ~(page - 1))) {
            *bias = x.start - (first.p_vaddr & ~(page - 1));
            return true;
        }
    return false;
}
