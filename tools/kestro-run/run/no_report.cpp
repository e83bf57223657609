#include "run/no_report.h"

#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "elf_file.h"
#include "escape.h"
#include "report/render.h"
#include "run/say.h"

namespace {

// An ELF executable without a program interpreter: nothing is preloaded.
bool is_static(const std::string &path) {
    mapped_elf_file f(path);  // a regular file only: never blocks on a FIFO
    return f.elf.ok() && !f.elf.has_segment(PT_INTERP);
}

// What makes the loader run the program in secure-execution mode, where it
// ignores LD_PRELOAD, or null: its exec changes the user or the group (not
// on a nosuid mount, nor with no_new_privs), or gives a user other than
// root the file's capabilities.
const char *secure_execution(const std::string &path) {
    struct stat st;
    struct statvfs fs;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if ((statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) ||
        prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
        return nullptr;
    if ((st.st_mode & S_ISUID) && st.st_uid != getuid()) return "set-user-ID";
    if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && st.st_gid != getgid())
        return "set-group-ID";
    if (getuid() != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) > 0)
        return "given file capabilities";
    return nullptr;
}

}  // namespace

void say_no_report(const std::string &path, const program_report &r, const program_end &end) {
    const char *why;
    std::string buf;
    if (const char *how_secure = secure_execution(path)) {
        buf = std::string("it is ") + how_secure + ", so the loader ran it in secure-execution "
              "mode, which ignores LD_PRELOAD";
        why = buf.c_str();
    } else if (r.got == shared_malformed) {
        buf = "what it left in the mapping shared with it holds " + r.malformed + ", and was refused";
        why = buf.c_str();
    } else if (is_static(path)) {
        why = "it is statically linked, so the preload library could not enter it";
    } else if (WIFSIGNALED(end.status)) {
        buf = "signal " + std::to_string(WTERMSIG(end.status)) + " (" + signal_name(WTERMSIG(end.status)) +
              ") ended it before the preload library started";
        why = buf.c_str();
    } else if (!end.mappings.empty()) {
        why = "it could not map the memory kestro-run handed over (too little address space?)";
    } else {
        why = "the preload library never started in it (LD_PRELOAD dropped on the way, or the "
              "program cannot open a socket)";
    }
    fprintf(stderr, "kestro-run: no report from %s: %s; exit status %d\n", kestro_printable(path).c_str(), why,
            exit_code(end.status));
}
