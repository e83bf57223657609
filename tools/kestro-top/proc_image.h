// Reading another process from outside: its mappings, its memory, and the
// ELF files it maps, for kestro-top; only reads, never stops the process
// or writes to it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "elf_file.h"
#include "proc_maps.h"

// Reads fd to its end into *out; false on an error or past bound bytes.
bool kt_read_fd(int fd, std::string *out, size_t bound);

// Reads len bytes at addr of pid (through mem_fd, its /proc/PID/mem, when
// that is open): true only if all of them were read.
bool kt_read_memory(pid_t pid, int mem_fd, uint64_t addr, void *buf, size_t len);

// The same, read again until two reads agree (at most tries more times): a
// 64-bit value copied in halves while the process updates it could be a
// figure it never held. Still moving after that: the last read, and
// *settled (if given) false.
bool kt_read_stable(pid_t pid, int mem_fd, uint64_t addr, void *buf, size_t len, unsigned tries,
                    bool *settled = nullptr);

// A mapped file read whole, and read as ELF where it is one (elf.ok()).
struct kt_elf_file {
    std::string bytes;
    elf_file elf;
};

// The file of mapping m as pid maps it, open for reading, or -1: through
// map_files (the very file, even if replaced or removed since), else by its
// path under the process's root, else by its path; in each case a regular
// file of the mapping's device and inode. The path is the process's to
// choose (a link planted as "PATH (deleted)"): what it leads to is read only
// if it is the file mapped.
int kt_open_mapped_fd(const char *proc, pid_t pid, const proc_mapping &m);
// The same, read whole into *f.
bool kt_open_mapped(const char *proc, pid_t pid, const proc_mapping &m, kt_elf_file *f);

struct kt_elf_symbol {
    uint64_t value = 0, size = 0;
    bool found = false;
};

// Looks up names in the symbol table of section type type (SHT_DYNSYM or
// SHT_SYMTAB); false when the file has none (or is no ELF file of section
// headers of its class's size).
bool kt_find_symbols(const kt_elf_file &f, uint32_t type, const char *const *names,
                     kt_elf_symbol *out, size_t count);

// The load bias of the object mapped by m (load address minus link-time
// address), from its first loadable segment and the mapping of that
// segment's file offset; false where maps holds no such mapping.
bool kt_load_bias(const kt_elf_file &f, const std::vector<proc_mapping> &maps, const proc_mapping &m,
                  uint64_t *bias);
