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

#include <sys/uio.h>

#include <algorithm>
#include <map>
#include <memory>

#include "kestro/kestro.h"
#include "outside_layout.h"

namespace {

// Bounds of what is read from files.
constexpr size_t max_maps_bytes = 16u << 20;

#if UINTPTR_MAX > 0xffffffffu
// A library of another class is refused in kt_attach and left unnamed in file_of, since the sizes
// and offsets used here come from this build's own sizeof and offsetof.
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

// Goes through uintptr_t so that a 32-bit pointer widens with zero bits rather than its sign.
uint64_t word(const void *p) { return (uint64_t)(uintptr_t)p; }

// A path without a slash comes back whole, and one that ends in a slash gives an empty string.
std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Matches the bare name and versioned ones such as libkestro.so.1, but not libkestro.so2 or
// libkestro-x.so, because the dot after "so" is part of the prefix.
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
    // Holds the symbol's value from the file at first; kt_attach adds the load bias to it in a
    // later loop.
    uint64_t kt_symbols::*slot;
    // Compared with the size in the library's symbol table; a symbol that records size 0 passes
    // unchecked.
    size_t size;
};
// kt_attach sizes its symbol and name arrays from this table and walks them by the same index, so
// a new row needs a kt_symbols member and nothing else there.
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
// What kestro-top reads of the library's private state, as this build lays
// it out: every size and offset the descriptor gives must be this one.
struct layout_field {
    const char *name;
    uint32_t kestro_outside_desc::*field;
    uint32_t ours;
};
// The type name is both stringised for the refusal text and pasted into the member name, so a type
// T needs a size_of_T in the descriptor.
#define KT_SIZE_CHECK(T) {#T, &kestro_outside_desc::size_of_##T, (uint32_t)sizeof(T)},
#define KT_OFFSET_CHECK(T, f) \
    {#T "." #f, &kestro_outside_desc::at_##T##_##f, (uint32_t)offsetof(T, f)},
// The first row is a count, not a size: the range check on site_chains at the end of kt_attach
// multiplies by KESTRO_SITE_BUCKETS and relies on this row having matched.
const layout_field layout_fields[] = {
    {"the site registry", &kestro_outside_desc::site_buckets, KESTRO_SITE_BUCKETS},
    KESTRO_OUTSIDE_SIZES(KT_SIZE_CHECK) KESTRO_OUTSIDE_OFFSETS(KT_OFFSET_CHECK)};
#undef KT_SIZE_CHECK
#undef KT_OFFSET_CHECK

// Whether [at, at + len) lies in the library's own mappings (its .bss may
// run on into the anonymous mapping that follows its last one).
bool in_library(const kt_target &t, uint64_t at, uint64_t len) {
    // Starts as an empty range, which the library's mappings widen to lowest start and highest
    // end; holes between them count as inside.
    uint64_t from = UINT64_MAX, to = 0;
    for (const proc_mapping &m : t.maps)
        if (m.path == t.library) from = std::min(from, m.start), to = std::max(to, m.end);
    // Goes by the order of the maps: each unnamed mapping that starts exactly at the current end
    // moves that end, so several adjoining ones are taken in turn.
    for (const proc_mapping &m : t.maps)
        if (m.path.empty() && m.start == to) to = m.end;
    // Compares len with the room left instead of adding it to at, which could wrap. With to at
    // 0x5000, an 8-byte object at 0x4ffc has 4 bytes left and is refused.
    return at >= from && at <= to && len <= to - at;
}

// Stores the text and hands back the code, so each refusal in kt_attach is a single return
// statement.
kt_refusal refuse(std::string *why, kt_refusal r, std::string text) {
    *why = std::move(text);
    return r;
}

}  // namespace

// Goes from cheap checks to costly ones: the process, its mappings, the library's file, and only
// then its memory. A refusal leaves *t partly filled, possibly with mem_fd open, which kt_detach
// closes. mem_fd must come in negative, as the first kt_read already passes it on.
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
    // Saved before close, which may set errno itself.
    int err = errno;
    if (fd >= 0) close(fd);
    if (!read_ok) {
        // The process was there for stat a moment ago, so these two mean that it ended in between.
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
    // readlink writes no terminator, so one byte is kept back for it. If the link cannot be read,
    // the emulator test is skipped and attaching goes on.
    ssize_t n = readlink(p, exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        if (base_name(exe).rfind("qemu-", 0) == 0)
            return refuse(why, KT_FOREIGN,
                          id + " runs under the emulator " + base_name(exe) +
                              ": its guest's memory lies at the emulator's guest base, which "
                              "kestro-top does not read; run kestro-top on the target machine");
    }

    // Takes the matching mapping with the lowest start, whatever order the maps have. The pointer
    // leads into t->maps, which must stay unchanged while lib is in use.
    const proc_mapping *lib = nullptr;
    for (const proc_mapping &m : t->maps)
        if (is_kestro_library(m.path) && (!lib || m.start < lib->start)) lib = &m;
    if (!lib) return refuse(why, KT_NO_LIBRARY, id + " has no libkestro.so mapped");
    // in_library compares mapping paths with this one, so it must be set before the descriptor's
    // pointers are checked.
    t->library = lib->path;

    kt_elf_file f;
    if (!kt_open_mapped(proc, pid, *lib, &f))
        return refuse(why, KT_NOT_ALLOWED,
                      "cannot open the libkestro.so that " + id + " maps (" + lib->path +
                          ") as the regular file it mapped");
    if (f.bytes.size() < sizeof(ElfW(Ehdr)) || memcmp(f.bytes.data(), ELFMAG, SELFMAG) != 0)
        return refuse(why, KT_FOREIGN, lib->path + " is not an ELF file");
    // Read from the raw bytes, so a library of the other width gets its own message whether or not
    // f.elf accepted the file. The length test above keeps this index and EI_DATA in range.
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
    // Looks in the dynamic symbol table, which stays in a stripped library because the dynamic
    // linker needs it.
    kt_find_symbols(f, SHT_DYNSYM, names, syms, sizeof exported / sizeof *exported);
    for (size_t i = 0; i < sizeof exported / sizeof *exported; ++i) {
        if (!syms[i].found || (syms[i].size && syms[i].size != exported[i].size))
            return refuse(why, KT_FOREIGN,
                          lib->path + (syms[i].found ? " has another layout of " : " exports no ") +
                              exported[i].name + ": a libkestro.so of another version");
        // Still the address the file gives; it means nothing in the process until the bias is
        // added.
        t->sym.*exported[i].slot = syms[i].value;
    }

    const char *desc_name = "kestro_outside_layout";
    kt_elf_symbol desc_sym;
    kt_find_symbols(f, SHT_DYNSYM, &desc_name, &desc_sym, 1);
    // A library without it is of a version whose private layout cannot be
    // known: reading it by guess is what the descriptor is there to end.
    if (!desc_sym.found)
        return refuse(why, KT_FOREIGN,
                      lib->path + " exports no kestro_outside_layout: a libkestro.so of another "
                                  "version, whose layout this kestro-top does not know");

    if (!kt_load_bias(f, t->maps, *lib, &t->bias))
        return refuse(why, KT_FOREIGN, "cannot place " + lib->path + " in " + id);
    // For example, a value of 0x4010 with a bias of 0x7f0000000000 becomes 0x7f0000004010.
    for (const wanted &w : exported) t->sym.*w.slot += t->bias;
    uint64_t desc_at = desc_sym.value + t->bias;
    // Every address must be one this build can hold.
    for (const wanted &w : exported)
        if (t->sym.*w.slot > UINTPTR_MAX)
            return refuse(why, KT_FOREIGN, id + " places libkestro.so beyond this build's reach");

    // A first read, of the descriptor's version and size, tells whether
    // the kernel lets us; nothing else is read before the layout is known.
    struct {
        uint32_t version, size;
    } head;
    // File permissions passing for the maps does not settle access to memory, so the errno of this
    // read is what chooses the refusal.
    if (!kt_read(*t, desc_at, &head, sizeof head)) {
        err = errno;
        if (err == ENOSYS) {
            snprintf(p, sizeof p, "%s/%d/mem", proc, (int)pid);
            // ENOSYS means the kernel has no process_vm_readv. Once mem_fd is set, kt_read passes
            // it along, and read_batch stops batching.
            t->mem_fd = open(p, O_RDONLY | O_CLOEXEC);
            // Success clears err, so none of the tests below fires and attaching goes on;
            // otherwise err is that of the open or of the second read.
            if (t->mem_fd >= 0 && kt_read(*t, desc_at, &head, sizeof head)) err = 0;
            else err = errno;
        }
        if (err == ESRCH) return refuse(why, KT_NO_PROCESS, "no " + id + " (it ended)");
        if (err == EPERM || err == EACCES)
            return refuse(why, KT_NOT_ALLOWED,
                          "may not read the memory of " + id +
                              ": the ptrace access rules refuse it (another user's process, one "
                              "that is not dumpable, or the yama ptrace scope)");
        if (err)
            return refuse(why, KT_NOT_ALLOWED,
                          "cannot read the memory of " + id + ": " + strerror(err));
    }
    // Must come before the whole descriptor is read: only an equal version and size make the
    // fields of kestro_outside_desc mean the same on both sides.
    if (head.version != KESTRO_OUTSIDE_LAYOUT_VERSION || head.size != sizeof(kestro_outside_desc))
        return refuse(why, KT_FOREIGN,
                      lib->path + " has another layout (version " + std::to_string(head.version) +
                          ", a descriptor of " + std::to_string(head.size) +
                          " bytes; this kestro-top reads version " +
                          std::to_string(KESTRO_OUTSIDE_LAYOUT_VERSION) + ", " +
                          std::to_string(sizeof(kestro_outside_desc)) +
                          " bytes): use the kestro-top of its build");
    kestro_outside_desc d;
    if (!kt_read(*t, desc_at, &d, sizeof d)) {
        err = errno;
        if (err == ESRCH) return refuse(why, KT_NO_PROCESS, "no " + id + " (it ended)");
        return refuse(why, KT_FOREIGN, "cannot read the kestro_outside_layout of " + lib->path +
                                           " in " + id + ": " + strerror(err));
    }
    for (const layout_field &l : layout_fields)
        if (d.*l.field != l.ours)
            return refuse(why, KT_FOREIGN,
                          lib->path + " has another layout of " + l.name + " (" +
                              std::to_string(d.*l.field) + " there, " + std::to_string(l.ours) +
                              " here): use the kestro-top of its build");
    // These are pointers from the running process, already relocated by its dynamic linker, so no
    // bias is added. They are addresses over there and must not be dereferenced here.
    t->sym.ti_hash_tables_head = word(d.ti_hash_tables_head);
    t->sym.hash_tables_head = word(d.hash_tables_head);
    t->sym.site_chains = word(d.site_chains);
    // The two heads are one pointer each, while site_chains is an array with one pointer per
    // bucket, so its whole length must fit.
    if (!in_library(*t, t->sym.ti_hash_tables_head, sizeof(void *)) ||
        !in_library(*t, t->sym.hash_tables_head, sizeof(void *)) ||
        !in_library(*t, t->sym.site_chains, KESTRO_SITE_BUCKETS * sizeof(void *)))
        return refuse(why, KT_FOREIGN,
                      lib->path + " has another layout: its kestro_outside_layout points outside "
                                  "the library");
    return KT_OK;
}

// Can be called twice, since mem_fd is -1 after the first call. The maps and symbol addresses stay
// as they were.
void kt_detach(kt_target *t) {
    if (t->mem_fd >= 0) close(t->mem_fd);
    t->mem_fd = -1;
}

// Callers here look at errno after a failure, so nothing may be put between the read and the
// return that changes it.
bool kt_read(const kt_target &t, uint64_t addr, void *buf, size_t len) {
    return kt_read_memory(t.pid, t.mem_fd, addr, buf, len);
}

namespace {

// Each piece as kt_read reads it, IOV_MAX of them a call.
void read_batch(const kt_target &t, kt_piece *pieces, size_t count) {
    constexpr size_t per_call = 1024;  // IOV_MAX
    iovec local[per_call], remote[per_call];
    // Maps a slot of the batch back to its index in pieces, as skipped pieces leave gaps: with
    // piece 1 of three empty, it holds 0 and 2.
    size_t held[per_call];
    size_t i = 0;
    while (i < count) {
        // The next pieces that can be asked for at all; the others are
        // refused as kt_read refuses them.
        size_t n = 0;
        for (; i < count && n < per_call; ++i) {
            kt_piece &p = pieces[i];
            // An empty piece succeeds whatever its address, and is kept out of the batch.
            p.ok = p.len == 0;
            if (p.len == 0) continue;
            // With a mem file open every non-empty piece takes this path, so n stays 0 and the
            // vectored loop does not run.
            if (t.mem_fd >= 0 || !p.addr || p.addr > UINTPTR_MAX || p.len > UINTPTR_MAX - p.addr) {
                p.ok = kt_read(t, p.addr, p.buf, p.len);
                continue;
            }
            local[n] = {p.buf, p.len};
            remote[n] = {(void *)(uintptr_t)p.addr, p.len};
            held[n++] = i;
        }
        // The kernel stops at the first piece it cannot read: the pieces
        // before it are whole, that one failed, and the rest are asked again.
        for (size_t from = 0; from < n;) {
            ssize_t got = process_vm_readv(t.pid, local + from, n - from, remote + from, n - from, 0);
            // EFAULT is let through: it means that the first piece asked for is the unreadable
            // one, and it is handled below as zero bytes read.
            if (got < 0 && errno != EFAULT) {
                // Not an address (ENOMEM, EINTR, the process gone): each
                // piece then alone, as kt_read would have read it.
                for (; from < n; ++from) {
                    kt_piece &p = pieces[held[from]];
                    p.ok = kt_read(t, p.addr, p.buf, p.len);
                }
                break;
            }
            size_t left = got < 0 ? 0 : (size_t)got;
            // With lengths 16, 32 and 8 and 16 bytes read, the first piece is whole, the second is
            // marked failed, and the next call starts at the third. Empty pieces would break this
            // count, as they would pass with nothing left.
            for (; from < n && left >= local[from].iov_len; ++from) {
                left -= local[from].iov_len;
                pieces[held[from]].ok = true;
            }
            // Stepping past the failed piece makes each round advance by at least one, so the loop
            // ends.
            if (from < n) pieces[held[from++]].ok = false;
        }
    }
}

}  // namespace

// Sets ok in every piece, and one that fails does not spoil the others. Pieces may come in any
// order, overlap or repeat.
void kt_read_pieces(const kt_target &t, kt_piece *pieces, size_t count) {
    if (t.mem_fd >= 0) return read_batch(t, pieces, count);
    // Pieces near one another (records the C library's malloc placed side
    // by side) are read as one span: the kernel's cost is per piece more
    // than per byte. A span that does not read whole leaves its pieces to
    // be read alone, so the bytes between them never decide a piece.
    constexpr uint64_t span_gap = 512, span_max = 64u << 10;
    // Indices are sorted instead of the pieces, so the caller's array keeps its order.
    std::vector<size_t> order;
    for (size_t i = 0; i < count; ++i) {
        kt_piece &p = pieces[i];
        p.ok = p.len == 0;
        // Pieces too long for a span, or whose address is null or out of range, are read at once
        // on their own.
        if (p.len && p.addr && p.addr <= UINTPTR_MAX && p.len <= UINTPTR_MAX - p.addr &&
            p.len <= span_max)
            order.push_back(i);
        else if (p.len)
            p.ok = kt_read(t, p.addr, p.buf, p.len);
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return pieces[a].addr < pieces[b].addr; });
    struct span {
        // The end is exclusive, while last below is inclusive.
        uint64_t from, to;
        size_t first, last;  // in order
    };
    std::vector<span> spans;
    for (size_t k = 0; k < order.size(); ++k) {
        const kt_piece &p = pieces[order[k]];
        // Sorting by address means only the latest span can take the piece. 64 bytes at 0x1000 and
        // 32 at 0x1100 join into a span of 288 bytes, as the gap is under 512; a piece at 0x1400
        // then starts a new one.
        if (!spans.empty() && p.addr <= spans.back().to + span_gap &&
            std::max(spans.back().to, p.addr + p.len) - spans.back().from <= span_max) {
            // A piece may end inside the span already, so the end must not move back.
            spans.back().to = std::max(spans.back().to, p.addr + p.len);
            spans.back().last = k;
        } else {
            spans.push_back({p.addr, p.addr + p.len, k, k});
        }
    }
    size_t bytes = 0;
    for (const span &sp : spans) bytes += sp.to - sp.from;
    // Sized once for all spans, because reads keeps pointers into it that a later growth would
    // invalidate.
    std::vector<char> scratch(bytes);
    std::vector<kt_piece> reads(spans.size());
    for (size_t i = 0, at = 0; i < spans.size(); at += spans[i].to - spans[i].from, ++i)
        reads[i] = {spans[i].from, scratch.data() + at, spans[i].to - spans[i].from, false};
    read_batch(t, reads.data(), reads.size());
    std::vector<kt_piece> alone;
    std::vector<size_t> alone_at;
    for (size_t i = 0; i < spans.size(); ++i)
        for (size_t k = spans[i].first; k <= spans[i].last; ++k) {
            kt_piece &p = pieces[order[k]];
            if (reads[i].ok) {
                // The offset is the piece's distance from the span's start: 256 for a piece at
                // 0x1100 in a span from 0x1000.
                memcpy(p.buf, (char *)reads[i].buf + (p.addr - spans[i].from), p.len);
                p.ok = true;
            } else if (spans[i].first != spans[i].last) {
                // The copy keeps the caller's buf, so the retry puts its bytes straight there and
                // only ok has to be carried back. A span of one piece is not retried, since it was
                // already read alone.
                alone.push_back(p);
                alone_at.push_back(order[k]);
            }
        }
    read_batch(t, alone.data(), alone.size());
    for (size_t k = 0; k < alone.size(); ++k) pieces[alone_at[k]].ok = alone[k].ok;
}

namespace {

// Files read for naming, kept for the run: a refreshed view names the same
// objects again.
std::map<std::string, std::unique_ptr<kt_elf_file>> named_files;

const kt_elf_file *file_of(const kt_target &t, const proc_mapping &m) {
    // The inode is in the key so that a file replaced under the same path gets an entry of its
    // own.
    std::string key = m.path + "\n" + std::to_string(m.inode);
    auto it = named_files.find(key);
    if (it != named_files.end()) return it->second.get();
    std::unique_ptr<kt_elf_file> f(new kt_elf_file);
    if (!kt_open_mapped("/proc", t.pid, m, f.get()) || !f->elf.ok() || f->elf.elf_class() != our_class)
        f.reset();
    // A failed open is stored as null, so it is not tried again for each address. The map keeps
    // ownership, and callers only borrow the pointer.
    return (named_files[key] = std::move(f)).get();
}

}  // namespace

// Gives "name" at a function's first byte, "name+0x10" further in, and an empty string when no
// file-backed mapping or function covers the address.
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
    // Turns the run-time address into the file's own, which the symbol values use.
    uint64_t at = addr - bias;
    if (e.header().e_shentsize != e.entry_size(ELF_T_SHDR)) return {};
    GElf_Shdr sh;
    // The full symbol table goes first, as it also has local functions; the dynamic one serves for
    // stripped files.
    for (uint32_t type : {(uint32_t)SHT_SYMTAB, (uint32_t)SHT_DYNSYM})
        for (size_t i = 0; i < e.section_count(); ++i) {
            // sh_link is the section that holds the names, so it must be a section that exists.
            if (!e.section(i, &sh) || sh.sh_type != type || sh.sh_link >= e.section_count()) continue;
            std::string name;
            uint64_t value = 0;
            bool found = false;
            e.each_symbol(sh, [&](const GElf_Sym &y) {
                // The first match wins. A function at 0x1200 of size 0x40 covers 0x1210 but not
                // 0x1240, and one of size 0 covers just its first byte.
                if (found || GELF_ST_TYPE(y.st_info) != STT_FUNC || y.st_shndx == SHN_UNDEF ||
                    at < y.st_value || at - y.st_value >= (y.st_size ? y.st_size : 1))
                    return;
                bool terminated;
                std::string_view n = e.string_at(sh.sh_link, y.st_name, nullptr, &terminated);
                // A name that runs off its string table leaves found unset, so a later symbol may
                // still match.
                if (terminated) name = n, value = y.st_value, found = true;
            });
            if (!found) continue;
            // Room for the plus sign, 0x, 16 digits and the terminator, 20 bytes in all.
            char off[24];
            snprintf(off, sizeof off, "+%#llx", (unsigned long long)(at - value));
            return name + (at == value ? "" : off);
        }
    return {};
}
