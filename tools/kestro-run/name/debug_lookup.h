// kestro-run: a board's objects found on the host. The object under a
// sysroot by the path the board loaded it from, accepted only with the
// board's build ID; its debug information by build ID under a debug
// directory (DIR/.build-id/xx/rest.debug, as GDB looks) or by its
// .gnu_debuglink, again accepted only with the same build ID.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "elf_file.h"

struct lookup_dirs {
    std::string sysroot;                  // "" for the host's own root
    std::vector<std::string> debug_dirs;  // searched in order; none: the sysroot's /usr/lib/debug
};

// An ELF file mapped whole for reading; !ok() when it is not a regular
// ELF file (nor one shorter than a 64-bit file header).
struct elf_image : mapped_elf_file {
    explicit elf_image(const std::string &path) { open(path, 64); }
    bool ok() const { return elf.ok(); }
    // The NT_GNU_BUILD_ID note as lowercase hex, "" if none.
    std::string build_id() const { return elf.build_id(); }
    // The file name of .gnu_debuglink, "" if none.
    std::string debuglink() const { return elf.debuglink(); }
};

// The files to name the board's object at path with build ID build_id
// (lowercase hex) from, best first: its debug file, then the object. Empty
// when the sysroot's object and no debug file has that build ID, and for a
// path with a ".." component, which would reach outside the sysroot.
std::vector<std::string> object_files(const lookup_dirs &dirs, const std::string &path,
                                      const std::string &build_id);
