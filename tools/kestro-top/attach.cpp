// Attaching: everything here only reads (the proc files, the library's ELF
// file and the process's memory); nothing is written to the process and it
// is never stopped.
#include "attach.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "kestro/kestro.h"

namespace {

// Bounds of what is read from files.
constexpr size_t max_maps_bytes = 16u << 20;

#if UINTPTR_MAX > 0xffffffffu
constexpr unsigned char our_class = ELFCLASS64;
#else
constexpr unsigned char our_class = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char our_data = ELFDATA2LSB;
#else
constexpr unsigned char our_data = ELFDATA2MSB;
#endif
#if defined(__x86_64__)
constexpr uint16_t our_machine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t our_machine = EM_386;
#elif defined(__arm__)
constexpr uint16_t our_machine = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t our_machine = EM_AARCH64;
#else
#error "kestro-top: unknown machine"
#endif

std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

bool is_kestro_library(const std::string &path) {
    std::string b = base_name(path);
    return b == "libkestro.so" || b.rfind("libkestro.so.", 0) == 0;
}

std::string width_name(unsigned char cls) {
    return cls == ELFCLASS64 ? "64-bit" : cls == ELFCLASS32 ? "32-bit" : "unknown-width";
}

// The globals read, with the sizes this build's layouts give them.
struct wanted {
    const char *name;
    uint64_t kt_symbols::*slot;
    size_t size;
};
const wanted exported[] = {
    {"cs_track_st", &kt_symbols::cs_track_st, sizeof cs_track_st},
    {"cur_epoch", &kt_symbols::cur_epoch, sizeof cur_epoch},
    {"cs_info_block_pool", &kt_symbols::cs_info_block_pool, sizeof cs_info_block_pool},
    {"cs_info_idx_global", &kt_symbols::cs_info_idx_global, sizeof cs_info_idx_global},
    {"cs_thread_cnt_global", &kt_symbols::cs_thread_cnt_global, sizeof cs_thread_cnt_global},
    {"cs_table", &kt_symbols::cs_table, sizeof cs_table},
    {"kestro_stats_table", &kt_symbols::kestro_stats_table, sizeof kestro_stats_table},
    {"bt_track_st", &kt_symbols::bt_track_st, sizeof bt_track_st},
    {"tracked_callsite", &kt_symbols::tracked_callsite, sizeof tracked_callsite},
    {"bt_max_depth", &kt_symbols::bt_max_depth, sizeof bt_max_depth},
    {"bt_info_idx_global", &kt_symbols::bt_info_idx_global, sizeof bt_info_idx_global},
    {"bt_thread_cnt_global", &kt_symbols::bt_thread_cnt_global, sizeof bt_thread_cnt_global},
    {"kestro_always_on_disabled", &kt_symbols::kestro_always_on_disabled,
     sizeof kestro_always_on_disabled},
};
// The lists of per-thread tables and the site registry are the library's
// own (internal linkage); their names as this compiler mangles them.
const wanted local[] = {
    {"_ZL19ti_hash_tables_head", &kt_symbols::ti_hash_tables_head, sizeof(void *)},
    {"_ZL16hash_tables_head", &kt_symbols::hash_tables_head, sizeof(void *)},
    {"_ZN12_GLOBAL__N_111site_chainsE", &kt_symbols::site_chains, 512 * sizeof(void *)},
};

kt_refusal refuse(std::string *why, kt_refusal r, std::string text) {
    *why = std::move(text);
    return r;
}

}  // namespace

kt_refusal kt_attach(const char *proc, pid_t pid, kt_target *t, std::string *why) {
    char p[PATH_MAX];
    t->pid = pid;
    std::string id = "process " + std::to_string(pid);
    snprintf(p, sizeof p, "%s/%d", proc, (int)pid);
    struct stat st;
    if (pid <= 0 || stat(p, &st) != 0) return refuse(why, KT_NO_PROCESS, "no " + id);

    snprintf(p, sizeof p, "%s/%d/maps", proc, (int)pid);
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    std::string text;
    bool read_ok = fd >= 0 && kt_read_fd(fd, &text, max_maps_bytes);
    int err = errno;
    if (fd >= 0) close(fd);
    if (!read_ok) {
        if (err == ENOENT || err == ESRCH) return refuse(why, KT_NO_PROCESS, "no " + id);
        if (err == EACCES || err == EPERM)
            return refuse(why, KT_NOT_ALLOWED,
                          "may not read " + id +
                              ": the ptrace access rules refuse it (another user's process, one "
                              "that is not dumpable, or the yama ptrace scope)");
        return refuse(why, KT_NOT_ALLOWED, "cannot read the mappings of " + id + ": " +
                                               strerror(err));
    }
    t->maps = parse_proc_maps(text);

    snprintf(p, sizeof p, "%s/%d/exe", proc, (int)pid);
    char exe[PATH_MAX];
    ssize_t n = readlink(p, exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        if (base_name(exe).rfind("qemu-", 0) == 0)
            return refuse(why, KT_FOREIGN,
                          id + " runs under the emulator " + base_name(exe) +
                              ": its guest's memory lies at the emulator's guest base, which "
                              "kestro-top does not read; run kestro-top on the target machine");
    }

    const proc_mapping *lib = nullptr;
    for (const proc_mapping &m : t->maps)
        if (is_kestro_library(m.path) && (!lib || m.start < lib->start)) lib = &m;
    if (!lib) return refuse(why, KT_NO_LIBRARY, id + " has no libkestro.so mapped");
    t->library = lib->path;

    kt_elf_file f;
    if (!kt_open_mapped(proc, pid, *lib, &f))
        return refuse(why, KT_NOT_ALLOWED,
                      "cannot open the libkestro.so that " + id + " maps (" + lib->path +
                          ") as the regular file it mapped");
    if (f.bytes.size() < sizeof(ElfW(Ehdr)) || memcmp(f.bytes.data(), ELFMAG, SELFMAG) != 0)
        return refuse(why, KT_FOREIGN, lib->path + " is not an ELF file");
    unsigned char cls = (unsigned char)f.bytes[EI_CLASS];
    if (cls != our_class)
        return refuse(why, KT_FOREIGN,
                      id + " uses a " + width_name(cls) + " libkestro.so (" + lib->path +
                          "); this kestro-top reads " + width_name(our_class) +
                          " processes: use the kestro-top of that build");
    if ((unsigned char)f.bytes[EI_DATA] != our_data || (f.elf.ok() && f.elf.header().e_machine != our_machine))
        return refuse(why, KT_FOREIGN,
                      id + " uses a libkestro.so of another machine (" + lib->path + ")");

    kt_elf_symbol syms[sizeof exported / sizeof *exported];
    const char *names[sizeof exported / sizeof *exported];
    for (size_t i = 0; i < sizeof exported / sizeof *exported; ++i) names[i] = exported[i].name;
    kt_find_symbols(f, SHT_DYNSYM, names, syms, sizeof exported / sizeof *exported);
    for (size_t i = 0; i < sizeof exported / sizeof *exported; ++i) {
        if (!syms[i].found || (syms[i].size && syms[i].size != exported[i].size))
            return refuse(why, KT_FOREIGN,
                          lib->path + (syms[i].found ? " has another layout of " : " exports no ") +
                              exported[i].name + ": a libkestro.so of another version");
        t->sym.*exported[i].slot = syms[i].value;
    }

    kt_elf_symbol lsyms[sizeof local / sizeof *local];
    const char *lnames[sizeof local / sizeof *local];
    for (size_t i = 0; i < sizeof local / sizeof *local; ++i) lnames[i] = local[i].name;
    if (!kt_find_symbols(f, SHT_SYMTAB, lnames, lsyms, sizeof local / sizeof *local))
        t->no_symtab = lib->path + " keeps no symbol table (stripped)";
    for (size_t i = 0; i < sizeof local / sizeof *local; ++i) {
        if (lsyms[i].found && (!lsyms[i].size || lsyms[i].size == local[i].size))
            t->sym.*local[i].slot = lsyms[i].value;
        else if (t->no_symtab.empty())
            t->no_symtab = lib->path + " has no symbol " + local[i].name;
    }

    if (!kt_load_bias(f, t->maps, *lib, &t->bias))
        return refuse(why, KT_FOREIGN, "cannot place " + lib->path + " in " + id);
    for (const wanted &w : exported) t->sym.*w.slot += t->bias;
    for (const wanted &w : local)
        if (t->sym.*w.slot) t->sym.*w.slot += t->bias;
    // Every address must be one this build can hold.
    for (const wanted &w : exported)
        if (t->sym.*w.slot > UINTPTR_MAX)
            return refuse(why, KT_FOREIGN, id + " places libkestro.so beyond this build's reach");

    // A first read tells whether the kernel lets us.
    uint32_t probe;
    if (!kt_read(*t, t->sym.cs_track_st, &probe, sizeof probe)) {
        err = errno;
        if (err == ENOSYS) {
            snprintf(p, sizeof p, "%s/%d/mem", proc, (int)pid);
            t->mem_fd = open(p, O_RDONLY | O_CLOEXEC);
            if (t->mem_fd >= 0 && kt_read(*t, t->sym.cs_track_st, &probe, sizeof probe))
                return KT_OK;
            err = errno;
        }
        if (err == ESRCH) return refuse(why, KT_NO_PROCESS, "no " + id + " (it ended)");
        if (err == EPERM || err == EACCES)
            return refuse(why, KT_NOT_ALLOWED,
                          "may not read the memory of " + id +
                              ": the ptrace access rules refuse it (another user's process, one "
                              "that is not dumpable, or the yama ptrace scope)");
        return refuse(why, KT_NOT_ALLOWED,
                      "cannot read the memory of " + id + ": " + strerror(err));
    }
    return KT_OK;
}

void kt_detach(kt_target *t) {
    if (t->mem_fd >= 0) close(t->mem_fd);
    t->mem_fd = -1;
}

bool kt_read(const kt_target &t, uint64_t addr, void *buf, size_t len) {
    return kt_read_memory(t.pid, t.mem_fd, addr, buf, len);
}

namespace {

// Files read for naming, kept for the run: a refreshed view names the same
// objects again.
std::map<std::string, std::unique_ptr<kt_elf_file>> named_files;

const kt_elf_file *file_of(const kt_target &t, const proc_mapping &m) {
    std::string key = m.path + "\n" + std::to_string(m.inode);
    auto it = named_files.find(key);
    if (it != named_files.end()) return it->second.get();
    std::unique_ptr<kt_elf_file> f(new kt_elf_file);
    if (!kt_open_mapped("/proc", t.pid, m, f.get()) || !f->elf.ok() || f->elf.elf_class() != our_class)
        f.reset();
    return (named_files[key] = std::move(f)).get();
}

}  // namespace

std::string kt_symbol_at(const kt_target &t, uint64_t addr) {
    const proc_mapping *in = nullptr;
    for (const proc_mapping &m : t.maps)
        if (addr >= m.start && addr < m.end && !m.path.empty() && m.path[0] == '/') in = &m;
    if (!in) return {};
    const kt_elf_file *f = file_of(t, *in);
    if (!f) return {};
    const elf_file &e = f->elf;
    uint64_t bias;
    if (!kt_load_bias(*f, t.maps, *in, &bias)) return {};
    uint64_t at = addr - bias;
    if (e.header().e_shentsize != e.entry_size(ELF_T_SHDR)) return {};
    GElf_Shdr sh;
    for (uint32_t type : {(uint32_t)SHT_SYMTAB, (uint32_t)SHT_DYNSYM})
        for (size_t i = 0; i < e.section_count(); ++i) {
            if (!e.section(i, &sh) || sh.sh_type != type || sh.sh_link >= e.section_count()) continue;
            std::string name;
            uint64_t value = 0;
            bool found = false;
            e.each_symbol(sh, [&](const GElf_Sym &y) {
                if (found || GELF_ST_TYPE(y.st_info) != STT_FUNC || y.st_shndx == SHN_UNDEF ||
                    at < y.st_value || at - y.st_value >= (y.st_size ? y.st_size : 1))
                    return;
                bool terminated;
                std::string_view n = e.string_at(sh.sh_link, y.st_name, nullptr, &terminated);
                if (terminated) name = n, value = y.st_value, found = true;
            });
            if (!found) continue;
            char off[24];
            snprintf(off, sizeof off, "+%#llx", (unsigned long long)(at - value));
            return name + (at == value ? "" : off);
        }
    return {};
}
