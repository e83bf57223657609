// A replay's frames named on this machine: a board's stripped program found
// under a sysroot by the path it ran from, its debug information under a
// debug directory by build ID, named as addr2line names the unstripped
// program, and never from a file of another build, nor from this machine's
// own file at that path, nor through a link or FIFO planted in its place.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "name/debug_lookup.h"
#include "name/symbolize.h"

namespace {

// Gives back system's raw wait status, so 0 means that the shell ran and the command exited with
// 0; callers compare with 0 and nothing else.
int sh(const std::string &command) { return system(command.c_str()); }

// Quotes a word for the shell. Inside single quotes only a single quote is special, so each one
// closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shq(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Takes standard output only and drops the exit status. A command that fails to start or prints
// nothing gives an empty string, so the tests assert that what they parse from it is not empty.
std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A fixture program of one architecture, with the binutils that read it.
struct fixture {
    // The three tool names go into shell commands as they stand, while program goes through shq.
    const char *name, *program, *objcopy, *objdump, *addr2line;
};

const fixture fixtures[] = {
    {"this target's", REPLAY_FIXTURE, OBJCOPY, OBJDUMP, ADDR2LINE},
    {"this target's position-dependent", REPLAY_FIXTURE_EXEC, OBJCOPY, OBJDUMP, ADDR2LINE},
#ifdef REPLAY_FIXTURE_ARM
    {"32-bit ARM", REPLAY_FIXTURE_ARM, ARM_OBJCOPY, ARM_OBJDUMP, ARM_ADDR2LINE},
    {"32-bit ARM position-dependent", REPLAY_FIXTURE_ARM_EXEC, ARM_OBJCOPY, ARM_OBJDUMP, ARM_ADDR2LINE},
#endif
};

// Fields are 64 bits wide for both ELF classes, so the code after layout_of need not know which
// class it read.
struct load_segment {
    uint64_t offset, vaddr, memsz;
    unsigned flags;
};

// No loads means that the file was not read as ELF; the tests assert on that before they use the
// layout.
struct elf_layout {
    bool dyn = false;
    std::vector<load_segment> loads;
};

// Reads the headers straight out of the file's bytes. The overload below picks the class and has
// already checked the magic and that a whole header is there.
template <class Ehdr, class Phdr>
elf_layout layout_of(const std::string &bytes) {
    elf_layout l;
    const Ehdr *eh = (const Ehdr *)bytes.data();
    l.dyn = eh->e_type == ET_DYN;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        const Phdr *ph = (const Phdr *)(bytes.data() + eh->e_phoff + (size_t)i * sizeof(Phdr));
        if (ph->p_type == PT_LOAD) l.loads.push_back({ph->p_offset, ph->p_vaddr, ph->p_memsz, ph->p_flags});
    }
    return l;
}

elf_layout layout_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 64-bit header is the larger of the two, so this one size check covers the 32-bit header
    // as well.
    if (bytes.size() < sizeof(Elf64_Ehdr) || memcmp(bytes.data(), ELFMAG, SELFMAG)) return {};
    return bytes[EI_CLASS] == ELFCLASS64 ? layout_of<Elf64_Ehdr, Elf64_Phdr>(bytes)
                                         : layout_of<Elf32_Ehdr, Elf32_Phdr>(bytes);
}

// The return address of each caller's call of helper, as objdump reads
// the program: the instruction after the call.
std::vector<std::pair<std::string, uint64_t>> call_returns(const fixture &fx) {
    // Walks the listing as a small state machine: function is the last label seen, and after_call
    // says that the previous instruction was a call of helper from one of the two callers.
    std::vector<std::pair<std::string, uint64_t>> found;
    std::string function;
    bool after_call = false;
    for (const std::string &l : lines_of(output_of(std::string(fx.objdump) + " -d --no-show-raw-insn " +
                                                   shq(fx.program)))) {
        unsigned long long at;
        char name[256];
        // sscanf's count does not tell whether the text after the last conversion matched, hence
        // the separate search for ">:". A label also clears after_call, so a call that ends one
        // function is not paired with the first instruction of the next.
        if (sscanf(l.c_str(), "%llx <%255[^>]>:", &at, name) == 2 && l.find(">:") != std::string::npos) {
            function = name, after_call = false;
            continue;
        }
        // %n is not counted by sscanf and is stored only once the colon has matched, so n still 0
        // means no instruction line. For "  1149:" at becomes 0x1149 and n becomes 7, where the
        // instruction's text starts.
        int n = 0;
        if (sscanf(l.c_str(), " %llx:%n", &at, &n) != 1 || n == 0) continue;
        // Must come before after_call is worked out for this line: here it still speaks of the
        // line before, whose return address is this line's address.
        if (after_call) found.push_back({function, at}), after_call = false;
        std::string insn = l.substr((size_t)n);
        size_t op = insn.find_first_not_of(" \t");
        // Prefixes are compared, so "callq" and "blx" count too. The exact "<helper>" asked for
        // next keeps out other targets, such as "<helper+0x10>".
        bool call = op != std::string::npos && (insn.compare(op, 4, "call") == 0 || insn.compare(op, 2, "bl") == 0);
        after_call = call && insn.find("<helper>") != std::string::npos &&
                     (function == "caller_a" || function == "caller_b");
    }
    return found;
}

// What addr2line -i -f says of the call before a return address: the
// functions inlined there first, each with its file:line.
struct expected_frame {
    std::string function, where;
};

// Asks about ret - 1, which lies inside the call instruction. The return address itself may
// already belong to another source line or another inlined function.
std::vector<expected_frame> addr2line(const fixture &fx, uint64_t ret) {
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)(ret - 1));
    std::vector<std::string> l =
        lines_of(output_of(std::string(fx.addr2line) + " -i -f -e " + shq(fx.program) + " " + hex));
    std::vector<expected_frame> frames;
    // The output comes in pairs of lines, function then file:line, innermost first; a last line
    // without its partner is left out.
    for (size_t i = 0; i + 1 < l.size(); i += 2) {
        std::string where = l[i + 1];
        // Cuts the suffix so that "f.c:12 (discriminator 3)" compares equal to the file and line
        // that symbolize gives.
        if (size_t d = where.find(" (discriminator"); d != std::string::npos) where.resize(d);
        frames.push_back({l[i], where});
    }
    return frames;
}

// One /proc/self/maps line per loaded segment, the program at load.
std::string maps_text(const elf_layout &l, uint64_t load, const std::string &path) {
    std::string text;
    const uint64_t page = 4096;
    for (const load_segment &s : l.loads) {
        // Maps cover whole pages, so the start is rounded down and the end up. With load 0, vaddr
        // 0x1e10 and memsz 0x250 the segment ends at 0x2060 and the line says 1000-3000.
        uint64_t lo = load + (s.vaddr & ~(page - 1)), hi = load + ((s.vaddr + s.memsz + page - 1) & ~(page - 1));
        char line[512];
        snprintf(line, sizeof line, "%llx-%llx %c%c%cp %08llx b3:02 4242                       %s\n",
                 (unsigned long long)lo, (unsigned long long)hi, s.flags & PF_R ? 'r' : '-',
                 s.flags & PF_W ? 'w' : '-', s.flags & PF_X ? 'x' : '-',
                 (unsigned long long)(s.offset & ~(page - 1)), path.c_str());
        text += line;
    }
    return text + "7e9f0000-7ea11000 rw-p 00000000 00:00 0                          [stack]\n";
}

std::string build_id_of(const std::string &path) { return elf_image(path).build_id(); }

// A copy of program whose build ID differs, every other byte the same: it
// would name the frames right, but is another build.
void copy_other_build(const std::string &from, const std::string &to) {
    // The ID is hex text, two digits a byte. The function returns void because the ASSERT macros
    // need that.
    std::string id = build_id_of(from);
    ASSERT_GE(id.size(), 4u);
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string raw;
    for (size_t i = 0; i < id.size(); i += 2) raw += (char)strtol(id.substr(i, 2).c_str(), nullptr, 16);
    // Looks for the ID as raw bytes, which spares parsing the notes of either ELF class.
    size_t at = bytes.find(raw);
    ASSERT_NE(at, std::string::npos);
    // XOR with a nonzero value surely changes the byte, 0xa1 to 0xfb for one, and keeps the file's
    // length, so addresses and debug information stay as they were.
    bytes[at] = (char)(bytes[at] ^ 0x5a);
    // The unnamed stream is closed at the end of this statement, so build_id_of below reads the
    // finished file.
    std::ofstream(to, std::ios::binary) << bytes;
    chmod(to.c_str(), 0755);
    ASSERT_NE(build_id_of(to), id);
}

// What is planted where, before the replay.
enum object_kind { none, stripped, other_build, link_to_host_copy, link_to_other_build, fifo, directory };
// debuglink_beside puts the debug file next to the object instead of under .build-id, and
// usual_dir puts it in the sysroot and leaves the list of debug directories unset.
enum debug_kind { no_debug, kept_debug, full_copy, debug_other_build, debug_fifo, debuglink_beside, usual_dir };

struct replay_case {
    const char *what;
    object_kind object;
    debug_kind debug;
    bool named;  // the frames are named as addr2line names them; else object+offset only
};

// What decides is the build of the file reached, not how it is reached: a link out of the sysroot
// names the frames when its target is of the same build, and does not when it is of another.
const replay_case cases[] = {
    {"stripped object, its debug file by build ID", stripped, kept_debug, true},
    {"stripped object, its unstripped copy as debug file", stripped, full_copy, true},
    {"stripped object, its debug file by debug link", stripped, debuglink_beside, true},
    {"stripped object, no debug directory given: the sysroot's usr/lib/debug", stripped, usual_dir, true},
    {"no object, its debug file only", none, kept_debug, true},
    {"no object, its unstripped copy only", none, full_copy, true},
    {"no object, no debug file: this machine's file at that path is not read", none, no_debug, false},
    {"stripped object, no debug file", stripped, no_debug, false},
    {"object of another build", other_build, no_debug, false},
    {"no object, a debug file of another build at the build ID's path", none, debug_other_build, false},
    {"object of another build, debug file of another build", other_build, debug_other_build, false},
    {"link to a file of the same build outside the sysroot", link_to_host_copy, no_debug, true},
    {"link to a file of another build", link_to_other_build, no_debug, false},
    {"FIFO at the object's path, its debug file by build ID", fifo, kept_debug, true},
    {"FIFO at the object's path and at the debug file's", fifo, debug_fifo, false},
    {"directory at the object's path", directory, no_debug, false},
    {"stripped object, FIFO at the debug file's path", stripped, debug_fifo, false},
};

// Tied to scope so that the directory also goes when an ASSERT returns early. When mkdtemp fails
// dir stays empty, which the tests check and the destructor respects by running no rm.
struct scratch {
    std::string dir;
    scratch() {
        char t[] = "/tmp/kestro-replay-symbols.XXXXXX";
        if (mkdtemp(t)) dir = t;
    }
    ~scratch() {
        if (!dir.empty()) sh("rm -rf " + shq(dir));
    }
};

// Plants the case's files, builds a process_dump as the board would have recorded it, names its
// frames with symbolize and compares them with addr2line's answer for the unstripped program.
void run_case(const fixture &fx, const replay_case &c) {
    SCOPED_TRACE(std::string(fx.name) + " program: " + c.what);
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    const std::string program = fx.program, id = build_id_of(program);
    ASSERT_GE(id.size(), 4u) << program << " has no build ID";
    // The path on the board: for the case of this machine's own file, the
    // program's own path here, which the replay must not read.
    const bool host_path = c.object == none && c.debug == no_debug;
    const std::string board_path = host_path ? program : "/board/bin/replay_fixture";
    const std::string sysroot = tmp.dir + "/sysroot";
    const std::string debug_dir = c.debug == usual_dir ? sysroot + "/usr/lib/debug" : tmp.dir + "/debug";
    const std::string object = sysroot + board_path;
    // Outside the sysroot, so that the link cases lead out of it.
    const std::string stash = tmp.dir + "/stash";
    // Makes the object's parent directory but not the object, since the case may put a link, a
    // FIFO or a directory at that very path.
    ASSERT_EQ(sh("mkdir -p " + shq(object.substr(0, object.rfind('/'))) + " " + shq(debug_dir) + "/.build-id/" +
                 id.substr(0, 2) + " " + shq(stash)),
              0);
    // The first two hex digits of the build ID name the directory and the rest the file: abcdef is
    // looked up as .build-id/ab/cdef.debug.
    const std::string id_path = debug_dir + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    const std::string copy = stash + "/replay_fixture", other = stash + "/other";
    ASSERT_EQ(sh("cp " + shq(program) + " " + shq(copy)), 0);
    copy_other_build(program, other);

    std::string strip = std::string(fx.objcopy) + " --strip-all ";
    switch (c.object) {
    case none: break;
    case stripped:
        if (c.debug == debuglink_beside) {
            // The debug file must exist before the next command, as objcopy stores its checksum in
            // the debug link.
            ASSERT_EQ(sh(std::string(fx.objcopy) + " --only-keep-debug " + shq(program) + " " +
                         shq(object + ".dbg")),
                      0);
            ASSERT_EQ(sh(strip + "--add-gnu-debuglink=" + shq(object + ".dbg") + " " + shq(program) + " " +
                         shq(object)),
                      0);
        } else {
            ASSERT_EQ(sh(strip + shq(program) + " " + shq(object)), 0);
        }
        break;
    // This copy is not stripped and would name the frames, so unnamed frames show that its build
    // ID was compared.
    case other_build: ASSERT_EQ(sh("cp " + shq(other) + " " + shq(object)), 0); break;
    case link_to_host_copy: ASSERT_EQ(symlink(copy.c_str(), object.c_str()), 0); break;
    case link_to_other_build: ASSERT_EQ(symlink(other.c_str(), object.c_str()), 0); break;
    case fifo: ASSERT_EQ(mkfifo(object.c_str(), 0644), 0); break;
    case directory: ASSERT_EQ(mkdir(object.c_str(), 0755), 0); break;
    }
    switch (c.debug) {
    case no_debug:
    case debuglink_beside: break;
    case kept_debug:
        ASSERT_EQ(sh(std::string(fx.objcopy) + " --only-keep-debug " + shq(program) + " " + shq(id_path)), 0);
        break;
    case full_copy: ASSERT_EQ(sh("cp " + shq(program) + " " + shq(id_path)), 0); break;
    case debug_other_build: ASSERT_EQ(sh("cp " + shq(other) + " " + shq(id_path)), 0); break;
    case debug_fifo: ASSERT_EQ(mkfifo(id_path.c_str(), 0644), 0); break;
    case usual_dir:
        ASSERT_EQ(sh(std::string(fx.objcopy) + " --only-keep-debug " + shq(program) + " " + shq(id_path)), 0);
        break;
    }

    elf_layout layout = layout_of(program);
    ASSERT_FALSE(layout.loads.empty());
    // A position-independent program where a 32-bit board might load it.
    const uint64_t load = layout.dyn ? 0x2a0d0000 : 0;
    process_dump d;
    d.maps = maps_text(layout, load, board_path);
    d.build_ids[board_path] = id;
    // An unnamed frame's offset counts from here: the lowest page-rounded address less file offset
    // among the segments. A position-dependent program with vaddr 0x400000 at offset 0 gives
    // 0x400000, a position-independent one starting at vaddr 0 gives load.
    uint64_t base = UINT64_MAX;
    for (const load_segment &s : layout.loads)
        if (load + (s.vaddr & ~4095ull) - (s.offset & ~4095ull) < base)
            base = load + (s.vaddr & ~4095ull) - (s.offset & ~4095ull);

    std::vector<std::pair<std::string, uint64_t>> returns = call_returns(fx);
    ASSERT_EQ(returns.size(), 2u) << "a call of helper in each caller";
    unsigned index = 0;
    for (const auto &r : returns) {
        site_info s;
        s.index = index++;
        // Frames hold return addresses as a stack walk finds them, not the addresses of the calls.
        s.frames = {(uintptr_t)(load + r.second)};
        d.sites.push_back(s);
    }
    lookup_dirs dirs;
    dirs.sysroot = sysroot;
    // The first directory does not exist, so the search has to go on to the second.
    if (c.debug != usual_dir) dirs.debug_dirs = {tmp.dir + "/elsewhere", debug_dir};
    symbol_options opt;
    opt.dirs = &dirs;
    const char *how = "";
    // SIGALRM's default action ends the test process, which turns an endless wait into a failure.
    alarm(120);  // a FIFO opened for reading would block here without end
    symbol_map syms = symbolize(d, opt, &how);
    alarm(0);

    for (const auto &r : returns) {
        SCOPED_TRACE(r.first);
        uintptr_t addr = (uintptr_t)(load + r.second);
        // Counted before it is indexed, because syms[addr] would add an empty entry for a missing
        // address.
        ASSERT_EQ(syms.count(addr), 1u);
        const std::vector<frame_info> &chain = syms[addr];
        ASSERT_FALSE(chain.empty());
        for (const frame_info &f : chain) EXPECT_EQ(f.object, board_path);
        if (!c.named) {
            ASSERT_EQ(chain.size(), 1u);
            EXPECT_FALSE(chain[0].named) << chain[0].function;
            EXPECT_EQ(chain[0].function, "");
            EXPECT_EQ(chain[0].file, "");
            // For a return at 0x1149 in a program loaded at 0x2a0d0000, addr is 0x2a0d1149 and the
            // offset 0x1149.
            EXPECT_EQ(chain[0].offset, addr - base);
            continue;
        }
        std::vector<expected_frame> want = addr2line(fx, r.second);
        ASSERT_FALSE(want.empty());
        // The last entry is the outermost function, the one whose code holds the call, so it must
        // be the caller that objdump found.
        EXPECT_EQ(want.back().function, r.first);
#ifdef KESTRO_RUN_LIBDW
        ASSERT_EQ(chain.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(chain[i].named);
            EXPECT_EQ(chain[i].function, want[i].function);
            EXPECT_EQ(chain[i].file + ":" + std::to_string(chain[i].line), want[i].where);
            // Each frame but the outermost is inlined into the next: three frames give true, true,
            // false.
            EXPECT_EQ(chain[i].inlined, i + 1 < want.size());
        }
#else
        // Symbol tables alone: the function that holds the call.
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_TRUE(chain[0].named);
        EXPECT_EQ(chain[0].function, want.back().function);
#endif
    }
}

// The sysroots and debug files are made with the workstation's binutils,
// which a board has not; there the board's recordings are named on the host.
#define SKIP_WITHOUT_BINUTILS()                                                     \
    if (access(OBJCOPY, X_OK) != 0 || access(OBJDUMP, X_OK) != 0 || access(ADDR2LINE, X_OK) != 0) \
    GTEST_SKIP() << OBJCOPY " and its kin are not here (the workstation makes the sysroot)"

TEST(REPLAY_SUITE, frames_are_named_only_from_files_of_the_board_program_build) {
    SKIP_WITHOUT_BINUTILS();
    // A failed ASSERT in run_case leaves that case only, so the other programs and cases still
    // run.
    for (const fixture &fx : fixtures)
        for (const replay_case &c : cases) run_case(fx, c);
}

// A frame in an object the recording gave no build ID: no file here names it.
TEST(REPLAY_SUITE, an_object_without_a_build_id_is_never_named) {
    SKIP_WITHOUT_BINUTILS();
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    const std::string program = REPLAY_FIXTURE;
    elf_layout layout = layout_of(program);
    ASSERT_FALSE(layout.loads.empty());
    // The first fixture is REPLAY_FIXTURE itself, so these addresses belong to program above.
    std::vector<std::pair<std::string, uint64_t>> returns = call_returns(fixtures[0]);
    ASSERT_FALSE(returns.empty());
    const uint64_t load = layout.dyn ? 0x2a0d0000 : 0;
    // Its build_ids stay empty, which is the point of the test: the file at the mapped path exists
    // and is the right one, yet nothing in the dump vouches for it.
    process_dump d;
    d.maps = maps_text(layout, load, program);  // this machine's own file at that path
    site_info s;
    s.frames = {(uintptr_t)(load + returns[0].second)};
    d.sites.push_back(s);
    lookup_dirs dirs;  // the host's own root as sysroot
    symbol_options opt;
    // Setting dirs makes the difference between the two calls of symbolize here: with it the frame
    // stays unnamed, and with default options the same dump is named.
    opt.dirs = &dirs;
    const char *how = "";
    symbol_map syms = symbolize(d, opt, &how);
    ASSERT_EQ(syms.size(), 1u);
    ASSERT_EQ(syms.begin()->second.size(), 1u);
    EXPECT_FALSE(syms.begin()->second[0].named);
    // The same dump as a run here names it from that file.
    syms = symbolize(d, symbol_options{}, &how);
    ASSERT_EQ(syms.size(), 1u);
    ASSERT_FALSE(syms.begin()->second.empty());
    // The last frame is compared because it is the function that holds the call, whether or not
    // inlined functions come before it.
    EXPECT_EQ(syms.begin()->second.back().function, returns[0].first);
}

}  // namespace
