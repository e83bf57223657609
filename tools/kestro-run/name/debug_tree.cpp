// kestro-run --debug-tree: the debug directory a replay reads, made from
// the build's unstripped objects, and the command that strips the copies
// that go to the board.
#include "name/debug_tree.h"

#include <ctype.h>
#include <elf.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "name/debug_lookup.h"

extern char **environ;

namespace {

// What the object holds that its debug file keeps: debug information, a
// symbol table; and its machine.
struct object_kind {
    bool elf = false, debug_info = false, symtab = false;
    unsigned machine = 0, flags = 0;
    bool wide = false;
};

object_kind kind_of(const elf_image &f) {
    object_kind k;
    if (!f.ok()) return k;
    k.elf = true;
    k.wide = f.elf.wide();
    k.machine = f.elf.header().e_machine, k.flags = f.elf.header().e_flags;
    GElf_Shdr sh;
    for (size_t i = 0; i < f.elf.section_count(); i++) {
        if (!f.elf.section(i, &sh) || sh.sh_type == SHT_NOBITS) continue;
        std::string_view name = f.elf.section_name(sh);
        if (name == ".debug_info" || name == ".zdebug_info") k.debug_info = true;
        if (sh.sh_type == SHT_SYMTAB) k.symtab = true;
    }
    return k;
}

// The GNU target triplet whose binutils read an object of this machine
// (Debian's cross binutils), "" for one we do not know.
std::string triplet_of(const object_kind &k) {
    switch (k.machine) {
    case EM_ARM: return (k.flags & EF_ARM_ABI_FLOAT_HARD) ? "arm-linux-gnueabihf" : "arm-linux-gnueabi";
    case EM_AARCH64: return "aarch64-linux-gnu";
    case EM_386: return "i686-linux-gnu";
    case EM_X86_64: return "x86_64-linux-gnu";
    case EM_RISCV: return k.wide ? "riscv64-linux-gnu" : "";
    case EM_PPC64: return "powerpc64le-linux-gnu";
    case EM_MIPS: return "mipsel-linux-gnu";
    default: return "";
    }
}

bool this_machine(unsigned machine) {
#if defined(__x86_64__)
    return machine == EM_X86_64;
#elif defined(__i386__)
    return machine == EM_386;
#elif defined(__arm__)
    return machine == EM_ARM;
#elif defined(__aarch64__)
    return machine == EM_AARCH64;
#else
    return false;
#endif
}

// name's path in PATH, "" if it is in none.
std::string in_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string d = dirs.substr(at, end - at);
        std::string p = (d.empty() ? "." : d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return "";
}

// The objcopy for this object: KESTRO_OBJCOPY, else the cross binutils'
// of its machine, else the plain one where it is this machine's. *name is
// how the strip command names it; "" when none is here, and *name then
// what to install.
std::string objcopy_for(const object_kind &k, std::string *name) {
    if (const char *e = getenv("KESTRO_OBJCOPY"); e && *e) return *name = e, e;
    std::string t = triplet_of(k);
    if (!t.empty())
        if (std::string p = in_path(t + "-objcopy"); !p.empty()) return *name = t + "-objcopy", p;
    if (this_machine(k.machine))
        if (std::string p = in_path("objcopy"); !p.empty()) return *name = "objcopy", p;
    *name = t.empty() ? "objcopy for ELF machine " + std::to_string(k.machine) + " (its binutils)"
                      : t + "-objcopy (Debian: binutils-" + t + ")";
    return "";
}

std::string shell_quoted(const std::string &s) {
    bool plain = !s.empty();
    for (char c : s)
        if (!(isalnum((unsigned char)c) || strchr("/._-+=:,@%", c))) plain = false;
    if (plain) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Makes every missing directory of path; false with errno on failure.
bool make_dirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string d = path.substr(0, at);
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
        struct stat st;
        if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errno = ENOTDIR, false;
    }
    return true;
}

// Runs argv with its standard output on our standard error (ours carries
// the commands), and says whether it exited with 0.
bool run_tool(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return errno = rc, false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One object: its debug part under dir, its strip command on out. False
// (with the reason on standard error) when it could not be done.
bool tree_one(const std::string &dir, const std::string &file, FILE *out) {
    auto fail = [&](const std::string &why) {
        fprintf(stderr, "kestro-run: --debug-tree: %s: %s\n", file.c_str(), why.c_str());
        return false;
    };
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return fail(strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    elf_image img(file);
    object_kind k = kind_of(img);
    if (!k.elf) return fail("not an ELF file");
    std::string id = img.build_id();
    if (id.size() < 4)
        return fail("it has no build ID, by which a replay finds its debug file (link it with -Wl,--build-id)");
    if (!k.debug_info && !k.symtab) {
        // Already stripped: nothing to keep, and nothing to strip.
        fprintf(stderr, "kestro-run: --debug-tree: %s: stripped already, no debug part to keep\n", file.c_str());
        return true;
    }
    std::string wanted, objcopy = objcopy_for(k, &wanted);
    if (objcopy.empty()) return fail("no " + wanted + " here");
    const std::string sub = dir + "/.build-id/" + id.substr(0, 2);
    const std::string target = sub + "/" + id.substr(2) + ".debug";
    if (!k.debug_info && access(target.c_str(), F_OK) == 0) {
        // An object stripped by the command below: its tree holds more
        // than what is left in it, and stays.
        fprintf(stderr, "kestro-run: --debug-tree: %s: no debug information; %s is kept\n", file.c_str(),
                target.c_str());
        return true;
    }
    if (!make_dirs(sub)) return fail(sub + ": " + strerror(errno));
    std::string tmp = target + ".tmp" + std::to_string(getpid());
    if (!run_tool({objcopy, "--only-keep-debug", file, tmp})) {
        unlink(tmp.c_str());
        return fail(wanted + " --only-keep-debug failed");
    }
    // The copy must be of this build: the replay accepts nothing else.
    if (elf_image(tmp).build_id() != id) {
        unlink(tmp.c_str());
        return fail("the debug part " + wanted + " wrote has another build ID");
    }
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return fail(target + ": " + strerror(e));
    }
    fprintf(stderr, "kestro-run: --debug-tree: %s: debug part in %s%s\n", file.c_str(), target.c_str(),
            k.debug_info ? "" : " (a symbol table, no debug information)");
    // --strip-debug keeps the symbol table, so a stripped copy's own
    // reports on the board still name functions.
    if (k.debug_info) fprintf(out, "%s --strip-debug %s\n", shell_quoted(wanted).c_str(), shell_quoted(file).c_str());
    return true;
}

}  // namespace

int run_debug_tree(const std::string &dir, const std::vector<std::string> &files, FILE *out) {
    bool ok = true;
    for (const std::string &f : files) ok = tree_one(dir, f, out) && ok;
    if (fflush(out) != 0 || ferror(out)) {
        fprintf(stderr, "kestro-run: --debug-tree: the strip commands could not be written: %s\n", strerror(errno));
        ok = false;
    }
    return ok ? 0 : 1;
}
