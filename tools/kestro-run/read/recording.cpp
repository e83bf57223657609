// kestro-run --record and --replay: a recording is the mapping shared with
// the program as its end left it (the pages that hold anything) and what
// naming its frames needs that the mapping lacks: each mapped object's
// build ID, the program's machine, how it ended and its command line. The
// recorder names nothing; the reader lays the pages out as they were and
// reads them as it reads a live mapping, of either pointer width.
//
// The file: a header, then sections of {kind, 0, offset, length} and
// length bytes, ending with an end section. Little-endian, as every target.
#include "read/recording.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <set>

#include "name/debug_lookup.h"
#include "read/shared_layout.h"

namespace {

const char magic[8] = {'k', 'e', 's', 't', 'r', 'o', '-', 'r'};
const uint32_t version = 1;

struct file_header {
    char magic[8];
    uint32_t version, machine;
    uint64_t image_size;    // bytes of the mapping's image: every page lies below
    uint64_t cpu_us;        // the program's user and system time
    int32_t wait_status;
    uint32_t unused;
};
static_assert(sizeof(file_header) == 40);

enum section_kind : uint32_t { sk_end, sk_pages, sk_object, sk_command };
struct section {
    uint32_t kind, unused;
    uint64_t offset, length;
};
static_assert(sizeof(section) == 24);

const uint64_t page = 4096;

bool write_all(int fd, const void *p, size_t n) {
    const char *c = (const char *)p;
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w, n -= (size_t)w;
    }
    return true;
}

bool write_section(int fd, uint32_t kind, uint64_t offset, const void *p, uint64_t n) {
    section s = {kind, 0, offset, n};
    return write_all(fd, &s, sizeof s) && write_all(fd, p, (size_t)n);
}

bool zero_page(const char *p) {
    static const char zeros[page] = {};
    return !memcmp(p, zeros, page);
}

// The pages of [0, extent) that hold anything, as runs: the file's holes
// (SEEK_DATA) are skipped unread, pages of zeros are left out.
bool write_pages(int out, int mapping, const char *m, uint64_t extent) {
    uint64_t at = 0;
    while (at < extent) {
        off_t data = lseek(mapping, (off_t)at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // nothing more
        if (data < 0) data = (off_t)at;         // no SEEK_DATA here: every page is read
        at = (uint64_t)data & ~(page - 1);
        if (at >= extent) break;
        off_t hole = lseek(mapping, (off_t)at, SEEK_HOLE);
        uint64_t end = hole < 0 || (uint64_t)hole > extent ? extent : ((uint64_t)hole + page - 1) & ~(page - 1);
        if (end > extent) end = extent;
        while (at < end) {
            while (at < end && zero_page(m + at)) at += page;
            uint64_t run = at;
            while (run < end && !zero_page(m + run)) run += page;
            if (run > at && !write_section(out, sk_pages, at, m + at, run - at)) return false;
            at = run;
        }
    }
    return true;
}

// Each mapped object's path once, in the order of the mappings.
std::vector<std::string> mapped_objects(const std::string &maps) {
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (size_t at = 0; at < maps.size();) {
        size_t nl = maps.find('\n', at);
        if (nl == std::string::npos) nl = maps.size();
        std::string line = maps.substr(at, nl - at);
        at = nl + 1;
        size_t slash = line.find(" /");
        if (slash == std::string::npos) continue;
        std::string p = line.substr(slash + 1);
        if (seen.insert(p).second) paths.push_back(p);
    }
    return paths;
}

unsigned elf_machine(const elf_image &f) { return f.ok() ? f.elf.header().e_machine : 0; }

}  // namespace

bool write_recording(int out, int mapping, const run_facts &run, std::string *why) {
    shared_view v;
    process_dump d;
    shared_result r = map_shared(mapping, &v, why);
    if (r == shared_empty) *why = "no program took the mapping";
    if (r != shared_read) return false;
    bool ok = read_view(v, &d, why);  // what it records must read back
    const preload_shared *h = (const preload_shared *)v.m;
    uint64_t extent = h->store + __atomic_load_n(&h->store_used, __ATOMIC_RELAXED);
    if (extent > v.size) extent = v.size;
    extent = (extent + page - 1) & ~(page - 1);
    file_header fh = {};
    memcpy(fh.magic, magic, sizeof magic);
    fh.version = version;
    fh.machine = native_machine;
    fh.image_size = extent;
    fh.cpu_us = (uint64_t)(run.cpu_seconds * 1e6 + 0.5);
    fh.wait_status = run.wait_status;
    std::vector<std::pair<std::string, std::string>> objects;
    bool machine_known = false;
    for (const std::string &p : mapped_objects(d.maps)) {
        elf_image f(p);
        if (!machine_known && elf_machine(f)) fh.machine = elf_machine(f), machine_known = true;
        objects.push_back({p, f.ok() ? f.build_id() : std::string()});
    }
    if (ok && !write_all(out, &fh, sizeof fh)) ok = false, *why = strerror(errno);
    if (ok && !write_pages(out, mapping, v.m, extent)) ok = false, *why = strerror(errno);
    for (size_t i = 0; ok && i < objects.size(); i++) {
        std::string s = objects[i].first + '\0' + objects[i].second;
        if (!write_section(out, sk_object, 0, s.data(), s.size())) ok = false, *why = strerror(errno);
    }
    std::string cmd = run.program;
    for (const std::string &a : run.args) cmd += '\0' + a;
    if (ok && (!write_section(out, sk_command, 0, cmd.data(), cmd.size()) ||
               !write_section(out, sk_end, 0, nullptr, 0)))
        ok = false, *why = strerror(errno);
    unmap_shared(&v);
    return ok;
}

namespace {

const uint64_t object_most = 16 << 10;   // a path and a build ID
const uint64_t command_most = 32 << 20;  // a command line, as long as any stack allows
const uint64_t sections_most = 1 << 22;  // more than pages and objects of any mapping

bool pread_all(int fd, void *p, uint64_t n, uint64_t at) {
    char *c = (char *)p;
    while (n) {
        ssize_t r = pread(fd, c, n > (1u << 30) ? (1u << 30) : (size_t)n, (off_t)at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r, n -= (uint64_t)r, at += (uint64_t)r;
    }
    return true;
}

// A recording read section by section from fd, of size bytes: each
// section's header checked against the file's size and the image before
// anything of it is read, and only what a section names read.
struct recording_reader {
    int fd;
    uint64_t size;
    const char *path;
    std::string *why;

    bool refuse(const char *what) {
        *why = std::string(path) + what;
        return false;
    }

    // The pointer width the image's own header gives (in the pages at
    // offset 0), before anything is laid out; 0 if none.
    unsigned pointer_bytes() {
        uint64_t at = sizeof(file_header);
        for (uint64_t count = 0; count <= sections_most; count++) {
            section s;
            if (size - at < sizeof s || !pread_all(fd, &s, sizeof s, at)) return 0;
            at += sizeof s;
            if (s.length > size - at || s.kind == sk_end) return 0;
            preload_shared h;
            if (s.kind == sk_pages && s.offset == 0 && s.length >= sizeof h)
                return pread_all(fd, &h, sizeof h, at) ? h.pointer_bytes : 0;
            at += s.length;
        }
        return 0;
    }

    bool sections(const file_header &fh, char *image, run_facts *run, process_dump *d) {
        uint64_t at = sizeof fh;
        for (uint64_t count = 0;; count++) {
            section s;
            if (size - at < sizeof s || !pread_all(fd, &s, sizeof s, at)) return refuse(" is cut short");
            at += sizeof s;
            if (s.length > size - at) return refuse(" is cut short");
            if (count > sections_most) return refuse(" holds more sections than any recording");
            std::string text;
            if (s.kind == sk_object || s.kind == sk_command) {
                if (s.length > (s.kind == sk_object ? object_most : command_most))
                    return refuse(" holds a section longer than any recording's");
                text.resize((size_t)s.length);
                if (!pread_all(fd, &text[0], s.length, at)) return refuse(" is cut short");
            }
            switch (s.kind) {
            case sk_end:
                if (at != size) return refuse(" holds bytes after its end");
                return true;
            case sk_pages:
                if (s.offset > fh.image_size || s.length > fh.image_size - s.offset)
                    return refuse(" holds pages outside its image");
                if (!pread_all(fd, image + s.offset, s.length, at)) return refuse(" is cut short");
                break;
            case sk_object: {
                size_t nul = text.find('\0');
                if (nul == std::string::npos) return refuse(" holds an object without its build ID");
                d->build_ids[text.substr(0, nul)] = text.substr(nul + 1);
                break;
            }
            case sk_command:
                for (size_t i = 0, n = 0; i <= text.size(); i = n + 1) {
                    n = text.find('\0', i);
                    if (n == std::string::npos) n = text.size();
                    if (i == 0) run->program = text.substr(0, n);
                    else run->args.push_back(text.substr(i, n - i));
                }
                break;
            default:
                break;  // a later kind: nothing this reader needs, left unread
            }
            at += s.length;
        }
    }
};

}  // namespace

bool read_recording(const char *path, shared_view *v, run_facts *run, process_dump *d, std::string *why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = std::string(path) + " is not a file kestro-run can read";
        return false;
    }
    recording_reader r{fd, (uint64_t)st.st_size, path, why};
    file_header fh;
    if (r.size < sizeof fh || !pread_all(fd, &fh, sizeof fh, 0) || memcmp(fh.magic, magic, sizeof magic)) {
        close(fd);
        return r.refuse(" is no kestro-run recording");
    }
    if (fh.version != version) {
        close(fd);
        return r.refuse(" is a recording of another version");
    }
    unsigned width = r.pointer_bytes();
    uint64_t most = width == 4 ? shared_layout<uint32_t>::size : width == 8 ? shared_layout<uint64_t>::size : 0;
    if (!most || !fh.image_size || fh.image_size > most || fh.image_size % page) {
        close(fd);
        return r.refuse(" holds an image of a mapping no program makes");
    }
    if (width > sizeof(void *)) {
        close(fd);
        return r.refuse(" is a recording of a 64-bit program, which a 32-bit kestro-run does not read");
    }
    // Pages never written stay unbacked zeros, as in the program.
    void *m = mmap(nullptr, (size_t)fh.image_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        close(fd);
        *why = std::string("no room to lay out ") + path + ": " + strerror(errno);
        return false;
    }
    char *image = (char *)m;
    *run = run_facts();
    run->wait_status = fh.wait_status;
    run->cpu_seconds = (double)fh.cpu_us / 1e6;
    bool ok;
    try {
        ok = r.sections(fh, image, run, d);
    } catch (const std::bad_alloc &) {
        ok = r.refuse(" holds more than kestro-run has the memory to read");
    }
    close(fd);
    const preload_shared *h = (const preload_shared *)image;
    if (ok && (memcmp(h->magic, KESTRO_SHARED_MAGIC, sizeof h->magic) || h->version != KESTRO_SHARED_VERSION ||
               h->size < fh.image_size || !h->base))
        ok = r.refuse(" holds no mapping a preload library wrote");
    if (!ok) {
        munmap(m, (size_t)fh.image_size);
        return false;
    }
    *v = shared_view();
    v->m = image, v->base = h->base, v->size = fh.image_size;
    v->pointer_bytes = width, v->machine = fh.machine;
    return true;
}

void free_recording(shared_view *v) {
    if (v->m) munmap((void *)v->m, (size_t)v->size);
    *v = shared_view();
}
