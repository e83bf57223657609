// Reading one stats file: its name, its key and its five snapshot slots.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <kestro/kestro.h>

#include <string>

inline constexpr int ks_snapshot_count = 5;
inline constexpr size_t ks_file_size = KESTRO_STATS_FILE_SIZE;
inline constexpr size_t ks_key_size = 64;
inline constexpr size_t ks_slot_size = 128;
inline constexpr size_t ks_first_slot = 64;

// "hourly", "daily", "weekly", "monthly", "yearly": the slots in file order.
extern const char *const ks_snapshot_names[ks_snapshot_count];

struct ks_snapshot {
    bool present;  // false: the slot is all zero, never written
    uint64_t bytes_callsite;
    uint64_t bytes;
    uint64_t blocks_callsite;
    int64_t blocks;
    int64_t time;  // seconds since the Epoch
};

// Whether the process that wrote a file still runs (see liveness.h).
enum ks_liveness { KS_UNKNOWN, KS_ALIVE, KS_ENDED };

struct ks_file {
    std::string path;
    std::string name;  // the last component of path
    std::string process, fru, slot;
    int32_t pid;
    std::string key;
    ks_snapshot snapshots[ks_snapshot_count];
    // From the opened file: its identity, owner, and the time it was made
    // (birth time where the file system keeps one, else modification time).
    uint64_t dev = 0, ino = 0;
    uint32_t uid = 0;
    int64_t made = 0;
    ks_liveness liveness = KS_UNKNOWN;
};

// Splits a file name made as "<process>_<fru>_<slot>_<pid>.kestro" into f.
// The pid is the last '_' field; the slot and the FRU are the two before it,
// except that the default slot text "SLOT_NUM" is kept whole; the process
// name is the rest. Returns false if the name has not that shape.
bool ks_parse_name(const char *name, ks_file *f);

// Parses one 128-byte slot. Returns null on success, else why not.
const char *ks_parse_snapshot(const unsigned char *slot, ks_snapshot *s);

// Parses the 1024 bytes of a file into f's key and snapshots. Returns an
// empty string on success, else why not.
std::string ks_parse_content(const unsigned char *bytes, ks_file *f);

// Reads and parses the file name in the directory dirfd (AT_FDCWD: name is
// a path) into f; f->path is set to path first. no_follow: refuse a
// symbolic link rather than follow it. Returns an empty string on success,
// else why the file is not a stats file.
std::string ks_read_at(int dirfd, const char *name, const std::string &path, bool no_follow,
                       ks_file *f);
