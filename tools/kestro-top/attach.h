// Attaching to a running process that uses libkestro.so: finding the
// library in its mappings, the addresses of the globals in its ELF file, and
// reading the process's memory without stopping it or running code in it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "proc_image.h"

// Why a process cannot be read; each has its own exit status.
enum kt_refusal {
    KT_OK = 0,
    KT_NO_PROCESS = 4,   // no such process (or it ended)
    KT_NOT_ALLOWED = 5,  // ptrace access rules: another user, not dumpable, yama
    KT_NO_LIBRARY = 6,   // no libkestro.so mapped
    KT_FOREIGN = 7,      // a library of another width, machine or layout
};

// The addresses of what kestro-top reads, in the target's address space; 0
// where the library has no such symbol.
struct kt_symbols {
    uint64_t cs_track_st, cur_epoch, cs_info_block_pool, cs_info_idx_global,
        cs_thread_cnt_global, cs_table, kestro_stats_table, bt_track_st, tracked_callsite,
        bt_max_depth, bt_info_idx_global, bt_thread_cnt_global, kestro_always_on_disabled;
    // The library's private lists, from its kestro_outside_layout.
    uint64_t ti_hash_tables_head, hash_tables_head, site_chains;
};

struct kt_target {
    pid_t pid = 0;
    std::string library;          // path of libkestro.so as mapped
    uint64_t bias = 0;            // load address minus link-time address
    kt_symbols sym{};
    std::string no_symtab;        // why the private lists are missing, or empty
    std::vector<proc_mapping> maps; // the process's mappings when attached
    int mem_fd = -1;              // /proc/PID/mem, where process_vm_readv is missing
};

// Attaches to pid under proc (normally "/proc"). On a refusal, *why says so
// in a sentence fit for the user.
kt_refusal kt_attach(const char *proc, pid_t pid, kt_target *t, std::string *why);
void kt_detach(kt_target *t);

// Reads len bytes at addr of the target: true only if all of them were read.
bool kt_read(const kt_target &t, uint64_t addr, void *buf, size_t len);

// Many reads in as few calls as the kernel takes: each piece's ok says
// whether all of its bytes were read, as kt_read would have said, and a
// piece that fails costs the others nothing.
struct kt_piece {
    uint64_t addr;
    void *buf;
    size_t len;
    bool ok;
};
void kt_read_pieces(const kt_target &t, kt_piece *pieces, size_t count);

// The function of a mapped ELF file that holds addr, as "name+0xoff", or
// empty when no symbol table names it.
std::string kt_symbol_at(const kt_target &t, uint64_t addr);
