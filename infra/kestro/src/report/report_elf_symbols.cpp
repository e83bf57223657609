// Functions that no dynamic symbol covers (static ones, and every function
// of an executable that exports nothing), named from their object's own
// symbol table, which dladdr does not read. Each loaded object's file is
// read once: its function symbols are kept sorted by address until an
// object is unloaded. The file is read with pread, never mapped, so one cut
// short meanwhile is a failed read and not a SIGBUS in the host; it is used
// only when its program headers and notes (the build id) are those of the
// loaded object, so a file rebuilt since names nothing.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../errno_keeper.h"
#include "report_internal.h"

namespace {

// Bounds no linker's output comes near; past them a file names nothing.
constexpr uint64_t max_file = 1ull << 30;
constexpr uint64_t max_sections = 1u << 16;
constexpr uint64_t max_symbols = 1u << 22;
constexpr uint64_t max_strings = 64u << 20;
constexpr unsigned max_phdrs = 32;
constexpr size_t max_notes = 4096;  // the loaded notes' bytes compared with the file's
constexpr int max_nested = 4;       // symbols looked back at for one that holds the address

struct func_sym {
    ElfW(Addr) start;  // link-time address
    ElfW(Addr) size;
    uint32_t name;  // into the names; before they are copied, into the string table
    uint8_t rank;   // of aliases at one address the first by rank is kept
};

struct object_syms {
    object_syms *next;
    ElfW(Addr) bias;
    const ElfW(Phdr) *phdr;  // with bias, which loaded object this is
    func_sym *syms;          // sorted by start, one per address; null: none to use
    size_t count;
    char *names;
};

// The list is changed only under the lock, and is whole at every store, so
// a child forked meanwhile finds it whole and takes a fresh lock.
pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
object_syms *cache;
unsigned long long cache_subs;  // the loader's count of unloads the cache was made under
pthread_once_t fork_once = PTHREAD_ONCE_INIT;

void fresh_lock_in_child() { cache_lock = PTHREAD_MUTEX_INITIALIZER; }
void register_fork_handler() { pthread_atfork(nullptr, nullptr, fresh_lock_in_child); }

void drop_cache() {
    while (object_syms *o = cache) {
        __atomic_store_n(&cache, o->next, __ATOMIC_RELEASE);
        free(o->syms);
        free(o->names);
        free(o);
    }
}

bool read_at(int fd, void *buf, uint64_t size, uint64_t at) {
    for (uint64_t done = 0; done < size;) {
        ssize_t n = pread(fd, (char *)buf + done, size - done, (off_t)(at + done));
        if (n <= 0) return false;  // an error, or the file shrank
        done += (uint64_t)n;
    }
    return true;
}

bool inside(uint64_t at, uint64_t len, uint64_t size) { return at <= size && len <= size - at; }

// The loaded object an address lies in, copied while the loader holds it.
struct loaded {
    uintptr_t addr;
    unsigned listed;  // objects looked at; the executable is the first
    bool found, main;
    ElfW(Addr) bias;
    const ElfW(Phdr) *phdr;
    ElfW(Half) phnum;
    unsigned long long subs;
    ElfW(Phdr) phdrs[max_phdrs];
    size_t note_bytes;
    unsigned char notes[max_notes];
    char path[4096];
};

// The part of a PT_NOTE that a loadable segment maps, as a file range.
bool note_mapped(const ElfW(Phdr) *ph, unsigned n, const ElfW(Phdr) &note) {
    for (unsigned k = 0; k < n; ++k) {
        const ElfW(Phdr) &s = ph[k];
        if (s.p_type == PT_LOAD && note.p_vaddr >= s.p_vaddr &&
            note.p_vaddr - s.p_vaddr <= s.p_filesz &&
            note.p_filesz <= s.p_filesz - (note.p_vaddr - s.p_vaddr) &&
            note.p_offset - s.p_offset == note.p_vaddr - s.p_vaddr)
            return true;
    }
    return false;
}

int find_loaded(dl_phdr_info *info, size_t size, void *arg) {
    loaded *l = (loaded *)arg;
    bool first = l->listed++ == 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD || l->addr - info->dlpi_addr - p.p_vaddr >= p.p_memsz) continue;
        l->found = info->dlpi_phnum <= max_phdrs;
        l->main = first;
        l->bias = info->dlpi_addr;
        l->phdr = info->dlpi_phdr;
        l->phnum = info->dlpi_phnum;
        l->subs = size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs
                      ? info->dlpi_subs
                      : 0;
        snprintf(l->path, sizeof l->path, "%s", info->dlpi_name ? info->dlpi_name : "");
        if (!l->found) return 1;
        memcpy(l->phdrs, info->dlpi_phdr, l->phnum * sizeof *l->phdrs);
        for (unsigned k = 0; k < l->phnum; ++k) {
            const ElfW(Phdr) &n = l->phdrs[k];
            if (n.p_type != PT_NOTE || !note_mapped(l->phdrs, l->phnum, n)) continue;
            if (n.p_filesz > max_notes - l->note_bytes) break;  // the rest stays unchecked
            memcpy(l->notes + l->note_bytes, (const void *)(l->bias + n.p_vaddr), n.p_filesz);
            l->note_bytes += n.p_filesz;
        }
        return 1;
    }
    return 0;
}

// Whether the file is the object loaded: the same program headers, and the
// same notes where the loaded image holds them.
bool same_object(int fd, const ElfW(Ehdr) &eh, const loaded &l, uint64_t size) {
    if (eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum != l.phnum) return false;
    ElfW(Phdr) ph[max_phdrs];
    uint64_t bytes = (uint64_t)eh.e_phnum * sizeof *ph;
    if (!inside(eh.e_phoff, bytes, size) || !read_at(fd, ph, bytes, eh.e_phoff) ||
        memcmp(ph, l.phdrs, bytes) != 0)
        return false;
    unsigned char *note = (unsigned char *)malloc(max_notes);
    size_t at = 0;
    bool same = note != nullptr;
    for (unsigned i = 0; same && i < eh.e_phnum; ++i) {
        const ElfW(Phdr) &n = ph[i];
        if (n.p_type != PT_NOTE || !note_mapped(ph, eh.e_phnum, n)) continue;
        if (n.p_filesz > l.note_bytes - at) break;  // as much as was copied
        same = read_at(fd, note, n.p_filesz, n.p_offset) &&
               memcmp(note, l.notes + at, n.p_filesz) == 0;
        at += n.p_filesz;
    }
    free(note);
    return same;
}

int by_start(const void *a, const void *b) {
    const func_sym *x = (const func_sym *)a, *y = (const func_sym *)b;
    if (x->start != y->start) return x->start < y->start ? -1 : 1;
    if (x->rank != y->rank) return x->rank < y->rank ? -1 : 1;
    return x->name < y->name ? -1 : x->name > y->name;
}

// The function symbols of a symbol table, their names copied out of its
// string table; leaves o without symbols when it cannot be read whole.
void read_functions(int fd, const ElfW(Ehdr) &eh, const ElfW(Shdr) *sh, const ElfW(Shdr) &tab,
                    uint64_t size, object_syms *o) {
    if (tab.sh_entsize != sizeof(ElfW(Sym)) || tab.sh_link >= eh.e_shnum ||
        !inside(tab.sh_offset, tab.sh_size, size) || tab.sh_size / sizeof(ElfW(Sym)) > max_symbols)
        return;
    const ElfW(Shdr) &str = sh[tab.sh_link];
    if (str.sh_type != SHT_STRTAB || str.sh_size == 0 || str.sh_size > max_strings ||
        !inside(str.sh_offset, str.sh_size, size))
        return;
    size_t n = tab.sh_size / sizeof(ElfW(Sym)), kept = 0, name_bytes = 0;
    constexpr size_t chunk = 512;
    char *strings = (char *)malloc(str.sh_size + 1);
    ElfW(Sym) *batch = (ElfW(Sym) *)malloc(chunk * sizeof *batch);
    func_sym *syms = (func_sym *)malloc((n ? n : 1) * sizeof *syms);
    bool ok = strings && batch && syms && read_at(fd, strings, str.sh_size, str.sh_offset);
    if (ok) strings[str.sh_size] = 0;  // a name that runs off the table ends there
    for (size_t at = 0; ok && at < n; at += chunk) {
        size_t m = n - at < chunk ? n - at : chunk;
        ok = read_at(fd, batch, m * sizeof *batch, tab.sh_offset + at * sizeof *batch);
        for (size_t i = 0; ok && i < m; ++i) {
            const ElfW(Sym) &s = batch[i];
            if (ELF32_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF ||
                s.st_size == 0 || s.st_name == 0 || s.st_name >= str.sh_size)
                continue;
            ElfW(Addr) start = s.st_value;
            if (eh.e_machine == EM_ARM) start &= ~(ElfW(Addr))1;  // Thumb functions: bit 0
            unsigned bind = ELF32_ST_BIND(s.st_info);
            syms[kept++] = {start, (ElfW(Addr))s.st_size, s.st_name,
                            (uint8_t)(bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2)};
            name_bytes += strlen(strings + s.st_name) + 1;
        }
    }
    free(batch);
    char *names = ok && kept ? (char *)malloc(name_bytes) : nullptr;
    size_t out = 0, used = 0;
    if (names) {
        qsort(syms, kept, sizeof *syms, by_start);
        for (size_t i = 0; i < kept; ++i) {
            if (out && syms[out - 1].start == syms[i].start) continue;  // an alias
            size_t len = strlen(strings + syms[i].name) + 1;
            memcpy(names + used, strings + syms[i].name, len);
            syms[out] = syms[i];
            syms[out++].name = (uint32_t)used;
            used += len;
        }
    }
    free(strings);
    if (out) {
        o->syms = syms;
        o->count = out;
        o->names = names;
    } else {
        free(syms);
        free(names);
    }
}

// Reads what the object's file has; an object without a usable file stays
// cached without symbols, so that it is not opened again.
void load(object_syms *o, const loaded &l) {
    // The executable's name as the loader has it is empty; the kernel's
    // link reaches its file even when it has been removed or renamed.
    const char *path = l.path[0] == '/' ? l.path : l.main ? "/proc/self/exe" : "";
    if (path[0] != '/') return;  // the vDSO
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st;
    ElfW(Ehdr) eh;
    uint64_t size = 0;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= max_file &&
              (size = (uint64_t)st.st_size) >= sizeof eh && read_at(fd, &eh, sizeof eh, 0) &&
              memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && same_object(fd, eh, l, size) &&
              eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shnum > 0 &&
              eh.e_shnum <= max_sections &&
              inside(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(ElfW(Shdr)), size);
    ElfW(Shdr) *sh = ok ? (ElfW(Shdr) *)malloc(eh.e_shnum * sizeof *sh) : nullptr;
    if (sh && read_at(fd, sh, eh.e_shnum * sizeof *sh, eh.e_shoff)) {
        const ElfW(Shdr) *tab = nullptr;
        // .symtab holds the static functions; a stripped file keeps .dynsym.
        static const ElfW(Word) kinds[] = {SHT_SYMTAB, SHT_DYNSYM};
        for (ElfW(Word) want : kinds)
            for (ElfW(Half) i = 0; i < eh.e_shnum && !tab; ++i)
                if (sh[i].sh_type == want) tab = &sh[i];
        if (tab) read_functions(fd, eh, sh, *tab, size, o);
    }
    free(sh);
    close(fd);
}

// The cached symbols of the loaded object; null when there is no memory.
object_syms *symbols_of(const loaded &l) {
    if (l.subs != cache_subs) {  // an object was unloaded: another may sit where it was
        drop_cache();
        cache_subs = l.subs;
    }
    for (object_syms *o = cache; o; o = o->next)
        if (o->bias == l.bias && o->phdr == l.phdr) return o;
    object_syms *o = (object_syms *)calloc(1, sizeof *o);
    if (!o) return nullptr;
    o->bias = l.bias;
    o->phdr = l.phdr;
    load(o, l);
    o->next = cache;
    __atomic_store_n(&cache, o, __ATOMIC_RELEASE);
    return o;
}

// A copy of the name of the innermost function that holds vaddr, or null.
char *function_at(const object_syms *o, ElfW(Addr) vaddr) {
    size_t lo = 0, hi = o->count;
    while (lo < hi) {  // the first symbol past vaddr
        size_t mid = lo + (hi - lo) / 2;
        if (o->syms[mid].start <= vaddr)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (size_t i = lo, looked = 0; i-- > 0 && looked < max_nested; ++looked)
        if (vaddr - o->syms[i].start < o->syms[i].size) return strdup(o->names + o->syms[i].name);
    return nullptr;
}

}  // namespace

char *report_symtab_name(uintptr_t addr) {
    errno_keeper keep;  // a file that cannot be read is no error of the report
    loaded *l = (loaded *)calloc(1, sizeof *l);  // too large for a host thread's small stack
    if (!l) return nullptr;
    l->addr = addr;
    dl_iterate_phdr(find_loaded, l);
    char *name = nullptr;
    if (l->found) {
        pthread_once(&fork_once, register_fork_handler);
        pthread_mutex_lock(&cache_lock);
        if (const object_syms *o = symbols_of(*l); o && o->syms)
            name = function_at(o, addr - l->bias);
        pthread_mutex_unlock(&cache_lock);
    }
    free(l);
    return name;
}
