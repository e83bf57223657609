// kestro-run --record and --replay: a recording is the mapping shared with
// the program as its end left it (the pages that hold anything) and what
// naming its frames needs that the mapping lacks: each mapped object's
// build ID, the program's machine, how it ended and its command line. The
// recorder names nothing; the reader lays the pages out as they were and
// reads them as it reads a live mapping, of either pointer width.
//
// The file: a header, then sections of {kind, 0, offset, length} and
// length bytes, ending with an end section. Little-endian, as every target.
#include "recording.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "debug_lookup.h"
#include "shared_layout.h"

namespace {

const char magic[8] = {'k', 'e', 's', 't', 'r', 'o', '-', 'r'};
// read_recording refuses any other number, so a change to the layout of the header or of a section
// needs a new one. A new section kind does not: the reader steps over kinds it has no case for.
const uint32_t version = 1;

// Written and read as raw bytes, so the order and widths of the fields are the file format. They
// add up to 40 bytes (8 + 4 + 4 + 8 + 8 + 4 + 4) with no padding, which the assertion below holds
// them to.
struct file_header {
    char magic[8];
    uint32_t version, machine;
    uint64_t image_size;    // bytes of the mapping's image: every page lies below
    uint64_t cpu_us;        // the program's user and system time
    int32_t wait_status;
    uint32_t unused;
};
static_assert(sizeof(file_header) == 40);

// These numbers are stored in recordings. Add new kinds at the end; renumbering would make
// existing files read as something else.
enum section_kind : uint32_t { sk_end, sk_pages, sk_object, sk_command };
// The payload follows at once and is not padded, so the next section may start at any alignment;
// readers copy it out with memcpy. Only sk_pages uses offset, as a place in the image; the other
// kinds write 0.
struct section {
    uint32_t kind, unused;
    uint64_t offset, length;
};
static_assert(sizeof(section) == 24);

// The unit in which the recording keeps or drops memory. The image size must be a multiple of it,
// and the reader refuses a file where it is not.
const uint64_t page = 4096;

// A write may take only part of the bytes, so this goes on from where it stopped and retries after
// a signal. With n 0 it writes nothing and succeeds, which lets the end section pass a null
// pointer.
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

// Reads a full page from p, which is one reason the caller rounds the extent up to whole pages.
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
        // Data may be reported from inside a page; rounding down keeps each run on a page
        // boundary.
        at = (uint64_t)data & ~(page - 1);
        if (at >= extent) break;
        off_t hole = lseek(mapping, (off_t)at, SEEK_HOLE);
        // The end of the data is rounded up so that a page only partly before the hole is kept: a
        // hole at 0x5001 gives an end of 0x6000. If no hole can be found, the data is taken to
        // reach the extent.
        uint64_t end = hole < 0 || (uint64_t)hole > extent ? extent : ((uint64_t)hole + page - 1) & ~(page - 1);
        if (end > extent) end = extent;
        // Splits the data into runs. With pages 0, 1 and 3 filled and page 2 zero, this writes one
        // section at offset 0 of 8192 bytes and one at 12288 of 4096.
        while (at < end) {
            while (at < end && zero_page(m + at)) at += page;
            uint64_t run = at;
            while (run < end && !zero_page(m + run)) run += page;
            // run equals at when only zeros were left before end; no empty section is written
            // then.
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
        // The path runs from the slash to the end of the line, so spaces within it survive. Lines
        // with no path after a space, such as anonymous mappings, are passed over.
        size_t slash = line.find(" /");
        if (slash == std::string::npos) continue;
        std::string p = line.substr(slash + 1);
        // An object usually has several mappings. The set drops the repeats while the vector keeps
        // the order of first appearance.
        if (seen.insert(p).second) paths.push_back(p);
    }
    return paths;
}

// The e_machine field, at byte 18 in both 32-bit and 64-bit ELF headers, low byte first: 0x3e 0x00
// gives 62. 0 stands for a file that could not be read or is too short.
unsigned elf_machine(const elf_image &f) {
    if (!f.ok() || f.size < 20) return 0;
    return (unsigned)f.data[18] | (unsigned)f.data[19] << 8;
}

}  // namespace

bool write_recording(int out, int mapping, const run_facts &run, std::string *why) {
    shared_view v;
    process_dump d;
    shared_result r = map_shared(mapping, &v, why);
    if (r == shared_empty) *why = "no program took the mapping";
    if (r != shared_read) return false;
    // A failure here skips each write below through ok, but control still reaches unmap_shared at
    // the end.
    bool ok = read_view(v, &d, why);  // what it records must read back
    const preload_shared *h = (const preload_shared *)v.m;
    uint64_t extent = h->store + __atomic_load_n(&h->store_used, __ATOMIC_RELAXED);
    // store_used comes out of the shared mapping, so it is held to the size that is really mapped
    // before any page is read.
    if (extent > v.size) extent = v.size;
    extent = (extent + page - 1) & ~(page - 1);
    file_header fh = {};
    memcpy(fh.magic, magic, sizeof magic);
    fh.version = version;
    // Used unless one of the mapped objects gives a machine; the first that does decides.
    fh.machine = native_machine;
    fh.image_size = extent;
    // Adding 0.5 rounds to the nearest microsecond: 0.0123456 s is stored as 12346.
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
        // Path, NUL, build ID. An object that cannot be read is still listed, with an empty ID.
        std::string s = objects[i].first + '\0' + objects[i].second;
        if (!write_section(out, sk_object, 0, s.data(), s.size())) ok = false, *why = strerror(errno);
    }
    // The program's path, then each argument after a NUL: /bin/ls, ls and -l become three fields.
    // The end section comes last, so a file without one is known to be cut short.
    std::string cmd = run.program;
    for (const std::string &a : run.args) cmd += '\0' + a;
    if (ok && (!write_section(out, sk_command, 0, cmd.data(), cmd.size()) ||
               !write_section(out, sk_end, 0, nullptr, 0)))
        ok = false, *why = strerror(errno);
    unmap_shared(&v);
    return ok;
}

namespace {

bool read_all(int fd, std::string *s) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        s->append(buf, (size_t)n);
    }
}

// The pointer width the image's own header gives, before anything is laid out.
unsigned header_pointer_bytes(const std::string &file) {
    size_t at = sizeof(file_header);
    // at never passes the file's size, so the subtraction cannot wrap. Lengths are compared with
    // what is left for the same reason, as adding a huge length to at could overflow.
    while (file.size() - at >= sizeof(section)) {
        section s;
        memcpy(&s, file.data() + at, sizeof s);
        at += sizeof s;
        if (s.length > file.size() - at) return 0;
        if (s.kind == sk_pages && s.offset == 0 && s.length >= sizeof(preload_shared)) {
            preload_shared h;
            memcpy(&h, file.data() + at, sizeof h);
            return h.pointer_bytes;
        }
        at += (size_t)s.length;
    }
    return 0;
}

}  // namespace

bool read_recording(const char *path, shared_view *v, run_facts *run, process_dump *d, std::string *why) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the S_ISREG check then
    // refuses it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    std::string file;
    bool read_ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, &file);
    close(fd);
    if (!read_ok) {
        *why = std::string(path) + " is not a file kestro-run can read";
        return false;
    }
    file_header fh;
    // The comma expression copies the header only once the file is known to be long enough.
    if (file.size() < sizeof fh || (memcpy(&fh, file.data(), sizeof fh), memcmp(fh.magic, magic, sizeof magic))) {
        *why = std::string(path) + " is no kestro-run recording";
        return false;
    }
    if (fh.version != version) {
        *why = std::string(path) + " is a recording of another version";
        return false;
    }
    unsigned width = header_pointer_bytes(file);
    // The largest mapping for that pointer width limits image_size before it is given to mmap. A
    // width other than 4 or 8 leaves 0, which is refused.
    uint64_t most = width == 4 ? shared_layout<uint32_t>::size : width == 8 ? shared_layout<uint64_t>::size : 0;
    if (!most || fh.image_size > most || fh.image_size % page) {
        *why = std::string(path) + " holds an image of a mapping no program makes";
        return false;
    }
    if (width > sizeof(void *)) {
        *why = std::string(path) + " is a recording of a 64-bit program, which a 32-bit kestro-run does not read";
        return false;
    }
    // Pages never written stay unbacked zeros, as in the program.
    void *m = mmap(nullptr, (size_t)fh.image_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        *why = std::string("no room to lay out ") + path + ": " + strerror(errno);
        return false;
    }
    char *image = (char *)m;
    *run = run_facts();
    run->wait_status = fh.wait_status;
    run->cpu_seconds = (double)fh.cpu_us / 1e6;
    bool ended = false, bad = false;
    size_t at = sizeof fh;
    while (!ended && !bad) {
        section s;
        // Leaving the loop here or below without an end section makes the file count as cut short.
        if (file.size() - at < sizeof s) break;
        memcpy(&s, file.data() + at, sizeof s);
        at += sizeof s;
        if (s.length > file.size() - at) break;
        const char *p = file.data() + at;
        at += (size_t)s.length;
        std::string text(p, (size_t)s.length);
        switch (s.kind) {
        case sk_end:
            ended = true;
            break;
        case sk_pages:
            // Compared in two steps so that offset plus length cannot wrap. With an image of 8192,
            // offset 4096 and length 8192 are refused, since only 4096 bytes remain.
            if (s.offset > fh.image_size || s.length > fh.image_size - s.offset) bad = true;
            else memcpy(image + s.offset, p, (size_t)s.length);
            break;
        case sk_object: {
            size_t nul = text.find('\0');
            if (nul == std::string::npos) bad = true;
            else d->build_ids[text.substr(0, nul)] = text.substr(nul + 1);
            break;
        }
        case sk_command:
            // The bound is inclusive so that an empty last argument is kept: in the 11 bytes of
            // /bin/ls, NUL, ls, NUL, the last round starts at 11 and adds an empty string.
            for (size_t i = 0, n = 0; i <= text.size(); i = n + 1) {
                n = text.find('\0', i);
                if (n == std::string::npos) n = text.size();
                if (i == 0) run->program = text.substr(0, n);
                else run->args.push_back(text.substr(i, n - i));
            }
            break;
        default:
            break;  // a later kind: nothing this reader needs
        }
    }
    if (!ended || bad) {
        munmap(m, (size_t)fh.image_size);
        *why = std::string(path) + (bad ? " holds pages outside its image" : " is cut short");
        return false;
    }
    const preload_shared *h = (const preload_shared *)image;
    if (memcmp(h->magic, KESTRO_SHARED_MAGIC, sizeof h->magic) || h->version != KESTRO_SHARED_VERSION ||
        h->size < fh.image_size || !h->base) {
        munmap(m, (size_t)fh.image_size);
        *why = std::string(path) + " holds no mapping a preload library wrote";
        return false;
    }
    *v = shared_view();
    // From here v owns the image. The failures above unmap it themselves, so a caller has nothing
    // to release after false.
    v->m = image, v->base = h->base, v->size = fh.image_size;
    v->pointer_bytes = width, v->machine = fh.machine;
    return true;
}

void free_recording(shared_view *v) {
    // size is the length given to mmap. Clearing the view afterwards makes a second call do
    // nothing.
    if (v->m) munmap((void *)v->m, (size_t)v->size);
    *v = shared_view();
}
