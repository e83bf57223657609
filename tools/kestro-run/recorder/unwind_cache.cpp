// A cache in front of the stack walk: per return address, the step to the
// caller's frame (where the caller's frame address is, from the stack or
// frame pointer, and where the return address and the saved frame pointer
// lie from it), read once from the object's unwind tables (x86: the
// call-frame information; 32-bit ARM: the index table's unwinding
// instructions). A repeated stack is then a few loads a frame, where the
// compiler's unwinder decodes each frame's tables afresh (1 to 2 us a
// stack on x86).
//
// The cache gives a stack only where every step is proven: a step whose
// frame address is not the stack or frame pointer plus a constant, whose
// return address or frame pointer is not saved at a constant from it, a
// signal frame, or code without tables, sends the whole stack to the
// unwinder. A step is used only while the object it was read from is the
// one mapped there: the loader's lock-free lookup must give the same range,
// and the object's build ID, read at the same address, must be the same
// bytes (an object unloaded and another loaded in its place can get the
// same range and even the same loader record).
//
// Lock-free and allocation-free: the table is static, each entry guarded by
// its own sequence count; a writer that finds an entry being written (by
// another thread, or by the code a signal interrupted) leaves it alone.
#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>

#include "preload.h"

bool preload_unwind_cache_on = true;

#if defined(__x86_64__) || defined(__i386__) || defined(__arm__)

#if !defined(__arm__)
extern "C" const void *_Unwind_Find_FDE(void *pc, void *bases);
#endif

namespace {

#if defined(__x86_64__)
constexpr unsigned reg_fp = 6, reg_sp = 7;
using elf_ehdr = Elf64_Ehdr;
using elf_phdr = Elf64_Phdr;
#elif defined(__i386__)
constexpr unsigned reg_fp = 5, reg_sp = 4;
using elf_ehdr = Elf32_Ehdr;
using elf_phdr = Elf32_Phdr;
#else
using elf_ehdr = Elf32_Ehdr;
using elf_phdr = Elf32_Phdr;
#endif

#if !defined(__arm__)
enum : uint8_t { from_none, from_sp, from_fp, from_end };

struct step {
    int32_t cfa_off, ra_off, fp_off;
    uint8_t from;      // from_none: not cacheable; from_end: the stack ends here
    uint8_t fp_saved;  // else the caller's frame pointer is this frame's
    uint8_t pad[2];
};
// A return address less this is within the call.
constexpr uintptr_t call_back = 1;
#else
// The unwinding instructions of a frame read as: the caller's stack
// pointer is the stack pointer, r7 or r11 (the base) plus a constant; r7,
// r11, lr and pc are each loaded from the base plus a constant, or kept.
// from_end: the frame is marked as the end (it is not one of the stack's).
enum : uint8_t { from_none, from_sp, from_r7, from_r11, from_end };

struct step {
    int32_t cfa_off;
    int16_t r7_off, r11_off, lr_off, pc_off;  // -1: kept
    uint8_t from;
    uint8_t pad[3];
};
constexpr uintptr_t call_back = 2;
#endif
static_assert(sizeof(step) == 16, "a step is a quarter of its entry");

// The object a step was read from, as the walk checks it; id_addr 0 for
// one that is never unloaded (below), whose steps need no check.
struct object_id {
    uintptr_t start, end, id_addr;
    uint64_t id;
};

// The loader's records of objects that are never unloaded, noted at the
// start: the program, the loader, the C library and this library. (Others
// loaded with the program stay too, but the loader's list does not tell
// them from one a constructor loaded and may unload.)
constexpr unsigned startup_max = 4;
const void *startup_objects[startup_max];
unsigned startup_count;

bool loaded_with_program(const void *map) {
    unsigned n = __atomic_load_n(&startup_count, __ATOMIC_ACQUIRE);
    for (unsigned i = 0; i < n; i++)
        if (startup_objects[i] == map) return true;
    return false;
}

// One cache line each: a probe is one line to fetch, which the program's
// own traffic has often evicted between two allocations.
struct alignas(64) entry {
    uintptr_t seq, pc;
    step s;
    object_id obj;
};

constexpr unsigned table_bits = 12;
entry table[1u << table_bits];

inline unsigned slot_of(uintptr_t pc) {
    uint64_t h = (uint64_t)pc * 0x9e3779b97f4a7c15ull;
    return (unsigned)(h >> (64 - table_bits));
}

template <class T> inline T ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class T> inline void st(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// A step field by field, each the width it has: a copy through words of
// another width would make the walk wait on the memory it just wrote.
inline void load_step(const step &e, step &s) {
#if !defined(__arm__)
    s.cfa_off = ld(e.cfa_off), s.ra_off = ld(e.ra_off), s.fp_off = ld(e.fp_off);
    s.from = ld(e.from), s.fp_saved = ld(e.fp_saved);
#else
    s.cfa_off = ld(e.cfa_off), s.r7_off = ld(e.r7_off), s.r11_off = ld(e.r11_off);
    s.lr_off = ld(e.lr_off), s.pc_off = ld(e.pc_off), s.from = ld(e.from);
#endif
}
inline void store_step(step &e, const step &s) {
#if !defined(__arm__)
    st(e.cfa_off, s.cfa_off), st(e.ra_off, s.ra_off), st(e.fp_off, s.fp_off);
    st(e.from, s.from), st(e.fp_saved, s.fp_saved);
#else
    st(e.cfa_off, s.cfa_off), st(e.r7_off, s.r7_off), st(e.r11_off, s.r11_off);
    st(e.lr_off, s.lr_off), st(e.pc_off, s.pc_off), st(e.from, s.from);
#endif
}

// ---- The slow path: a step read from the tables ----
#if !defined(__arm__)

// LEB128: the value's bits, and the shift past its last byte and that
// byte, which a signed value's sign is in.
uintptr_t leb(const uint8_t *&p, unsigned &shift, uint8_t &last) {
    uintptr_t v = 0;
    shift = 0;
    do {
        last = *p++;
        if (shift < 8 * sizeof v) v |= (uintptr_t)(last & 0x7f) << shift;
        shift += 7;
    } while (last & 0x80);
    return v;
}

uintptr_t uleb(const uint8_t *&p) {
    unsigned shift;
    uint8_t last;
    return leb(p, shift, last);
}

intptr_t sleb(const uint8_t *&p) {
    unsigned shift;
    uint8_t last;
    uintptr_t v = leb(p, shift, last);
    if (shift < 8 * sizeof v && (last & 0x40)) v |= ~(uintptr_t)0 << shift;
    return (intptr_t)v;
}

struct eh_bases {
    uintptr_t tbase, dbase, func;
};

bool read_encoded(const uint8_t *&p, uint8_t enc, const eh_bases &b, uintptr_t &out) {
    if (enc == 0xff) return false;
    const uint8_t *at = p;
    uintptr_t v;
    switch (enc & 0x0f) {
    case 0x00: memcpy(&v, p, sizeof v), p += sizeof v; break;
    case 0x01: v = uleb(p); break;
    case 0x02: { uint16_t x; memcpy(&x, p, 2), p += 2, v = x; break; }
    case 0x03: { uint32_t x; memcpy(&x, p, 4), p += 4, v = x; break; }
    case 0x04: { uint64_t x; memcpy(&x, p, 8), p += 8, v = (uintptr_t)x; break; }
    case 0x09: v = (uintptr_t)sleb(p); break;
    case 0x0a: { int16_t x; memcpy(&x, p, 2), p += 2, v = (uintptr_t)(intptr_t)x; break; }
    case 0x0b: { int32_t x; memcpy(&x, p, 4), p += 4, v = (uintptr_t)(intptr_t)x; break; }
    case 0x0c: { int64_t x; memcpy(&x, p, 8), p += 8, v = (uintptr_t)x; break; }
    default: return false;
    }
    switch (enc & 0x70) {
    case 0x00: break;
    case 0x10: v += (uintptr_t)at; break;
    case 0x20: v += b.tbase; break;
    case 0x30: v += b.dbase; break;
    case 0x40: v += b.func; break;
    default: return false;
    }
    if (enc & 0x80) memcpy(&v, (const void *)v, sizeof v);
    out = v;
    return true;
}

// A register's rule, for the three registers a step needs.
enum : uint8_t { rule_same, rule_offset, rule_undefined, rule_other };
struct rules {
    unsigned cfa_reg;
    intptr_t cfa_off;
    bool cfa_expr;
    uint8_t how[3];  // return address, frame pointer, stack pointer
    intptr_t off[3];
};

struct program_state {
    rules r, initial;
    rules saved[8];
    unsigned nsaved;
    unsigned ra_reg;
    uintptr_t code_align;
    intptr_t data_align;
    uint8_t fde_enc;
};

inline int tracked(const program_state &st, uintptr_t reg) {
    return reg == st.ra_reg ? 0 : reg == reg_fp ? 1 : reg == reg_sp ? 2 : -1;
}

void set_rule(program_state &st, uintptr_t reg, uint8_t how, intptr_t off) {
    int t = tracked(st, reg);
    if (t >= 0) st.r.how[t] = how, st.r.off[t] = off;
}

// Runs a call-frame program up to the row that covers the instruction
// before ra (as the unwinder does for a return address); false where it
// holds what this cache does not read.
bool run_program(program_state &st, const uint8_t *p, const uint8_t *end, uintptr_t loc,
                 uintptr_t ra, const eh_bases &b) {
    while (p < end && loc < ra) {
        uint8_t op = *p++;
        uintptr_t reg;
        switch (op & 0xc0) {
        case 0x40: loc += (op & 0x3f) * st.code_align; continue;
        case 0x80: set_rule(st, op & 0x3f, rule_offset, (intptr_t)uleb(p) * st.data_align); continue;
        case 0xc0: {
            int t = tracked(st, op & 0x3f);
            if (t >= 0) st.r.how[t] = st.initial.how[t], st.r.off[t] = st.initial.off[t];
            continue;
        }
        }
        switch (op) {
        case 0x00: break;
        case 0x01:
            if (!read_encoded(p, st.fde_enc, b, loc)) return false;
            break;
        case 0x02: loc += *p++ * st.code_align; break;
        case 0x03: { uint16_t d; memcpy(&d, p, 2), p += 2, loc += d * st.code_align; break; }
        case 0x04: { uint32_t d; memcpy(&d, p, 4), p += 4, loc += d * st.code_align; break; }
        case 0x05: reg = uleb(p), set_rule(st, reg, rule_offset, (intptr_t)uleb(p) * st.data_align); break;
        case 0x06: {
            int t = tracked(st, uleb(p));
            if (t >= 0) st.r.how[t] = st.initial.how[t], st.r.off[t] = st.initial.off[t];
            break;
        }
        case 0x07: set_rule(st, uleb(p), rule_undefined, 0); break;
        case 0x08: set_rule(st, uleb(p), rule_same, 0); break;
        case 0x09: reg = uleb(p), uleb(p), set_rule(st, reg, rule_other, 0); break;
        case 0x0a:
            if (st.nsaved == sizeof st.saved / sizeof st.saved[0]) return false;
            st.saved[st.nsaved++] = st.r;
            break;
        case 0x0b:
            // The frame address is part of the state remembered, as the
            // compiler's unwinder has it and the compiler expects.
            if (!st.nsaved) return false;
            st.r = st.saved[--st.nsaved];
            break;
        case 0x0c: st.r.cfa_reg = uleb(p), st.r.cfa_off = (intptr_t)uleb(p), st.r.cfa_expr = false; break;
        case 0x0d: st.r.cfa_reg = uleb(p), st.r.cfa_expr = false; break;
        case 0x0e: st.r.cfa_off = (intptr_t)uleb(p); break;
        case 0x0f: p += uleb(p), st.r.cfa_expr = true; break;
        case 0x10: case 0x16: reg = uleb(p), p += uleb(p), set_rule(st, reg, rule_other, 0); break;
        case 0x11: reg = uleb(p), set_rule(st, reg, rule_offset, sleb(p) * st.data_align); break;
        case 0x12:
            st.r.cfa_reg = uleb(p), st.r.cfa_off = sleb(p) * st.data_align, st.r.cfa_expr = false;
            break;
        case 0x13: st.r.cfa_off = sleb(p) * st.data_align; break;
        case 0x14: reg = uleb(p), uleb(p), set_rule(st, reg, rule_other, 0); break;
        case 0x15: reg = uleb(p), sleb(p), set_rule(st, reg, rule_other, 0); break;
        case 0x2e: uleb(p); break;  // argument size: no part of the step
        case 0x2f: reg = uleb(p), set_rule(st, reg, rule_offset, -(intptr_t)uleb(p) * st.data_align); break;
        default: return false;
        }
    }
    return true;
}

// The step for the frame whose return address (or, for the walk's own
// first frame, current address) is ra: from_none where it cannot be cached.
step read_step(uintptr_t ra) {
    step none = {0, 0, 0, from_none, 0, {}};
    eh_bases b;
    const uint8_t *fde = (const uint8_t *)_Unwind_Find_FDE((void *)(ra - 1), &b);
    if (!fde) return none;
    uint32_t len;
    memcpy(&len, fde, 4);
    if (len == 0xffffffff || !len) return none;
    const uint8_t *fde_end = fde + 4 + len, *p = fde + 4;
    int32_t cie_off;
    memcpy(&cie_off, p, 4);
    const uint8_t *cie = p - cie_off;
    p += 4;
    memcpy(&len, cie, 4);
    if (len == 0xffffffff || !len) return none;
    const uint8_t *cie_end = cie + 4 + len, *c = cie + 8;
    uint8_t version = *c++;
    const char *aug = (const char *)c;
    c += strlen(aug) + 1;
    program_state st = {};
    st.fde_enc = 0;
    if (aug[0] == 'e' && aug[1] == 'h') c += sizeof(void *), aug += 2;
    st.code_align = uleb(c);
    st.data_align = sleb(c);
    st.ra_reg = version == 1 ? *c++ : (unsigned)uleb(c);
    if (*aug == 'z') {
        uintptr_t n = uleb(c);
        const uint8_t *data_end = c + n;
        for (const char *a = aug + 1; *a; a++) {
            uintptr_t skip;
            if (*a == 'R') st.fde_enc = *c++;
            else if (*a == 'L') c++;
            else if (*a == 'P') {
                uint8_t enc = *c++;
                eh_bases none_b = {0, 0, 0};
                if (!read_encoded(c, enc & 0x7f, none_b, skip)) return none;
            } else if (*a == 'B' || *a == 'G') {
            } else {
                return none;  // 'S', a signal frame, among others
            }
        }
        c = data_end;
    } else if (*aug) {
        return none;
    }
    uintptr_t pc_begin, pc_range;
    if (!read_encoded(p, st.fde_enc, b, pc_begin)) return none;
    const uint8_t *q = p;
    if (!read_encoded(q, st.fde_enc & 0x0f, b, pc_range)) return none;
    p = q;
    if (*aug == 'z') {
        uintptr_t n = uleb(p);
        p += n;
    }
    st.r.cfa_reg = ~0u;
    if (!run_program(st, c, cie_end, 0, UINTPTR_MAX, b)) return none;  // the initial rules
    st.initial = st.r;
    if (!run_program(st, p, fde_end, pc_begin, ra, b)) return none;
    const rules &r = st.r;
    if (r.cfa_expr || (r.cfa_reg != reg_sp && r.cfa_reg != reg_fp)) return none;
    if (r.how[2] != rule_same) return none;  // the caller's stack pointer is the frame address
    if (r.how[1] == rule_other) return none;
    step s = {};
    s.cfa_off = (int32_t)r.cfa_off;
    s.fp_saved = r.how[1] == rule_offset;
    s.fp_off = (int32_t)r.off[1];
    s.ra_off = (int32_t)r.off[0];
    if (r.how[0] == rule_undefined) s.from = from_end;
    else if (r.how[0] == rule_offset) s.from = r.cfa_reg == reg_sp ? from_sp : from_fp;
    else return none;
    return s;
}

#else
// The index table entry for pc, null if none covers it.
const uint32_t *exidx_for(uintptr_t pc) {
    dl_find_object f;
    if (_dl_find_object((void *)pc, &f) != 0 || !f.dlfo_eh_frame) return nullptr;
    return exidx_entry((const uint32_t *)f.dlfo_eh_frame, f.dlfo_eh_count, pc);
}

// The instruction bytes of an entry, as the unwinder's standard
// personality routines read them: false for another routine's.
struct op_stream {
    uint32_t data;
    const uint32_t *next;
    unsigned bytes, words;
    uint8_t byte() {
        if (!bytes) {
            if (!words) return 0xb0;  // finish
            data = *next++, words--, bytes = 4;
        }
        uint8_t b = data >> 24;
        data <<= 8, bytes--;
        return b;
    }
};

// As the unwinder runs the instructions, on the registers a step names.
step read_step(uintptr_t ra) {
    step none = {0, -1, -1, -1, -1, from_none, {}};
    const uint32_t *e = exidx_for(ra - 2);
    if (!e) return none;
    if (e[1] == 1) return step{0, -1, -1, -1, -1, from_end, {}};  // cannot be unwound
    const uint32_t *ehtp = (e[1] & 0x80000000u) ? &e[1] : prel31(&e[1]);
    uint32_t w = *ehtp;
    if (!(w & 0x80000000u)) return none;  // a routine of its own
    op_stream ops;
    unsigned idx = (w >> 24) & 0xf;
    if (idx == 0) ops = {w << 8, ehtp + 1, 3, 0};
    else if (idx < 3) ops = {w << 16, ehtp + 1, 2, (w >> 16) & 0xff};
    else return none;
    int base = 13;
    int32_t off = 0;
    int32_t at[16];
    for (int32_t &a : at) a = -1;
    bool popped = false;
    auto pop = [&](uint32_t mask) {
        for (int i = 0; i < 16; i++)
            if (mask & (1u << i)) {
                if (i == 13) return false;
                at[i] = off, off += 4, popped = true;
            }
        return true;
    };
    for (int n = 0; n < 64; n++) {
        uint8_t op = ops.byte();
        if (op == 0xb0) {
            if (base == 13 && off == 0 && !popped) return none;  // a leaf's: lr kept
            step s;
            s.cfa_off = off;
            s.r7_off = (int16_t)at[7], s.r11_off = (int16_t)at[11];
            s.lr_off = (int16_t)at[14], s.pc_off = (int16_t)at[15];
            if (at[15] < 0 && at[14] < 0) return none;
            s.from = base == 13 ? from_sp : base == 7 ? from_r7 : from_r11;
            s.pad[0] = s.pad[1] = s.pad[2] = 0;
            if (off > 32767) return none;
            return s;
        }
        if (!(op & 0x80)) {
            int32_t d = ((op & 0x3f) << 2) + 4;
            off += (op & 0x40) ? -d : d;
        } else if ((op & 0xf0) == 0x80) {
            uint32_t m = (uint32_t)op << 8 | ops.byte();
            if (m == 0x8000 || !pop((m << 4) & 0xfff0)) return none;
        } else if ((op & 0xf0) == 0x90) {
            int r = op & 0xf;
            // From the frame pointer, before anything is read.
            if ((r != 7 && r != 11) || popped || base != 13) return none;
            base = r, off = 0;
        } else if ((op & 0xf0) == 0xa0) {
            uint32_t mask = (0xff0u >> (7 - (op & 7))) & 0xff0u;
            if (op & 8) mask |= 1u << 14;
            pop(mask);
        } else if (op == 0xb1) {
            uint8_t m = ops.byte();
            if (!m || (m & 0xf0)) return none;
            pop(m);
        } else if (op == 0xb2) {
            uint32_t v = 0;
            unsigned shift = 0;
            uint8_t b;
            do {
                b = ops.byte();
                v |= (uint32_t)(b & 0x7f) << shift, shift += 7;
            } while ((b & 0x80) && shift < 28);
            if (b & 0x80) return none;
            off += 0x204 + (int32_t)(v << 2);
        } else if (op == 0xb3) {
            off += 8 * ((ops.byte() & 0xf) + 1) + 4;
        } else if ((op & 0xf8) == 0xb8) {
            off += 8 * ((op & 7) + 1) + 4;
        } else if (op == 0xc8 || op == 0xc9) {
            off += 8 * ((ops.byte() & 0xf) + 1);
        } else if ((op & 0xf8) == 0xd0) {
            off += 8 * ((op & 7) + 1);
        } else {
            return none;
        }
    }
    return none;
}
#endif

// The object at pc, named by its range and the first bytes of its build
// ID; false for code outside any object, or an object without an ID in its
// first page.
bool object_at(uintptr_t pc, object_id &o) {
    dl_find_object f;
    if (_dl_find_object((void *)pc, &f) != 0) return false;
    uintptr_t start = (uintptr_t)f.dlfo_map_start;
    if (loaded_with_program(f.dlfo_link_map)) {
        o = {start, (uintptr_t)f.dlfo_map_end, 0, 0};
        return true;
    }
    const elf_ehdr *eh = (const elf_ehdr *)start;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_phoff + eh->e_phnum * sizeof(elf_phdr) > 4096)
        return false;
    const elf_phdr *ph = (const elf_phdr *)(start + eh->e_phoff);
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_NOTE || ph[i].p_offset + ph[i].p_filesz > 4096) continue;
        const uint8_t *n = (const uint8_t *)start + ph[i].p_offset,
                      *end = n + ph[i].p_filesz;
        while (n + 12 <= end) {
            uint32_t namesz, descsz, type;
            memcpy(&namesz, n, 4), memcpy(&descsz, n + 4, 4), memcpy(&type, n + 8, 4);
            const uint8_t *desc = n + 12 + ((namesz + 3) & ~3u);
            if (type == NT_GNU_BUILD_ID && namesz == 4 && !memcmp(n + 12, "GNU", 4) &&
                descsz >= 8 && desc + 8 <= end) {
                o.start = start, o.end = (uintptr_t)f.dlfo_map_end, o.id_addr = (uintptr_t)desc;
                memcpy(&o.id, desc, 8);
                return true;
            }
            n = desc + ((descsz + 3) & ~3u);
        }
    }
    return false;
}

// Still the object the step was read from; the ID's page is mapped while
// the loader has an object from that start.
bool still_loaded(uintptr_t pc, const object_id &o) {
    dl_find_object f;
    if (_dl_find_object((void *)pc, &f) != 0) return false;
    if ((uintptr_t)f.dlfo_map_start != o.start || (uintptr_t)f.dlfo_map_end != o.end) return false;
    uint64_t id;
    __builtin_memcpy(&id, (const void *)o.id_addr, 8);
    return id == o.id;
}

__attribute__((noinline)) bool fill(uintptr_t ra, step &s, object_id &o) {
    if (!object_at(ra - call_back, o)) return false;
    s = read_step(ra);
    entry &e = table[slot_of(ra)];
    uintptr_t seq = ld(e.seq);
    if (!(seq & 1) &&
        __atomic_compare_exchange_n(&e.seq, &seq, seq + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        st(e.pc, ra);
        st(e.obj.start, o.start), st(e.obj.end, o.end), st(e.obj.id_addr, o.id_addr);
        st(e.obj.id, o.id);
        store_step(e.s, s);
        __atomic_store_n(&e.seq, seq + 2, __ATOMIC_RELEASE);
    }
    return true;
}

// The objects this walk has checked already: the last two of the n noted.
// Only n is set at the start (clearing the rest costs more than a step).
struct checked {
    unsigned n;
    object_id o[2];
    void note(const object_id &id) { o[n++ & 1] = id; }
};

// A step's object, unless it is one that stays loaded: still the one the
// step was read from? Once checked it is remembered for the rest of the walk.
bool object_ok(uintptr_t ra, const object_id &o, checked &seen) {
    for (unsigned i = 0; i < seen.n && i < 2; i++) {
        const object_id &c = seen.o[i];
        if (c.start == o.start && c.end == o.end && c.id_addr == o.id_addr && c.id == o.id)
            return true;
    }
    if (!still_loaded(ra - call_back, o)) return false;
    seen.note(o);
    return true;
}

// Not in the cache: read from the tables, and noted as checked.
__attribute__((noinline)) bool step_missed(uintptr_t ra, step &s, checked &seen) {
    object_id o;
    if (!fill(ra, s, o)) return false;
    if (o.id_addr) seen.note(o);
    return s.from != from_none;
}

// The step for ra, checked against the loaded objects; false where only
// the unwinder can go on.
inline bool step_for(uintptr_t ra, step &s, checked &seen) {
    entry &e = table[slot_of(ra)];
    uintptr_t seq = __atomic_load_n(&e.seq, __ATOMIC_ACQUIRE);
    if (__builtin_expect(!(seq & 1) && ld(e.pc) == ra, 1)) {
        load_step(e.s, s);
        object_id o;
        o.id_addr = ld(e.obj.id_addr);
        if (o.id_addr) o.start = ld(e.obj.start), o.end = ld(e.obj.end), o.id = ld(e.obj.id);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__builtin_expect(ld(e.seq) == seq, 1)) {
            // Objects loaded with the program need no check.
            if (__builtin_expect(o.id_addr != 0, 0) && !object_ok(ra, o, seen)) return false;
            return s.from != from_none;
        }
    }
    return step_missed(ra, s, seen);
}

#if !defined(__arm__)
// The walk's first two steps are through this library's own code and the
// same on every walk (its first frame is the walk's function, the second
// its one caller): kept apart once known, where they need no probe. One
// thread writes them, once.
struct own_steps {
    uintptr_t pc[2];
    step s[2];
    unsigned state;  // 0: unknown, 1: being written, 2: known, 3: not kept
};
own_steps own;

inline bool own_step(unsigned i, uintptr_t pc, step &s) {
    if (__atomic_load_n(&own.state, __ATOMIC_ACQUIRE) != 2 || own.pc[i] != pc) return false;
    s = own.s[i];
    return true;
}

// From a walk whose first two steps both came from the table. Only steps
// of an object loaded with the program, which is never checked.
__attribute__((noinline)) void own_note(const uintptr_t *pc, const step *s) {
    if (__atomic_load_n(&own.state, __ATOMIC_RELAXED)) return;
    bool keep = true;
    for (int i = 0; i < 2; i++) {
        dl_find_object f;
        keep &= (s[i].from == from_sp || s[i].from == from_fp) &&
                _dl_find_object((void *)(pc[i] - call_back), &f) == 0 &&
                loaded_with_program(f.dlfo_link_map);
    }
    unsigned unknown = 0;
    if (!__atomic_compare_exchange_n(&own.state, &unknown, keep ? 1 : 3, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED) ||
        !keep)
        return;
    for (int i = 0; i < 2; i++) own.pc[i] = pc[i], own.s[i] = s[i];
    __atomic_store_n(&own.state, 2, __ATOMIC_RELEASE);
}
#endif

}  // namespace

void preload_unwind_cache_start(void) {
    const void *at[startup_max] = {(const void *)getauxval(AT_ENTRY), (const void *)&_dl_find_object,
                                   (const void *)&__libc_malloc,
                                   (const void *)&preload_unwind_cache_start};
    unsigned n = 0;
    for (const void *a : at) {
        dl_find_object f;
        if (a && _dl_find_object((void *)a, &f) == 0) startup_objects[n++] = f.dlfo_link_map;
    }
    __atomic_store_n(&startup_count, n, __ATOMIC_RELEASE);
}

// The walk, from this function's own frame; its result is the unwinder's
// or -1. Our frames before ret are at most the unwinder's walk would skip.
#if !defined(__arm__)
__attribute__((noinline)) int preload_cached_frames(uintptr_t ret, uintptr_t *frames,
                                                    unsigned depth) {
    uintptr_t pc, sp, fp;
#if defined(__x86_64__)
    __asm__ volatile("lea 0(%%rip), %0\n\tmov %%rsp, %1\n\tmov %%rbp, %2"
                     : "=r"(pc), "=r"(sp), "=r"(fp));
#else
    __asm__ volatile("call 1f\n1:\tpop %0\n\tmov %%esp, %1\n\tmov %%ebp, %2"
                     : "=r"(pc), "=r"(sp), "=r"(fp));
#endif
    checked seen;
    seen.n = 0;
    unsigned k = 0, skipped = 0;
    uintptr_t last_ip = 0, last_sp = 0;
#if defined(__i386__)
    // The C library's backtrace is asked for depth + 3 frames, this
    // function's place among them.
    unsigned total = 1;
#endif
    uintptr_t first_pc[2];
    step first[2];
    unsigned n = 0;
    for (;;) {
        step s;
        if (n >= 2 || !own_step(n, pc, s)) {
            if (!step_for(pc, s, seen)) return -1;
            if (n < 2) {
                first_pc[n] = pc, first[n] = s;
                if (n == 1 && first_pc[0]) own_note(first_pc, first);
            }
        } else if (n == 0) {
            first_pc[0] = 0;  // not from the table: nothing to note
        }
        n++;
        if (s.from == from_end) return (int)k;
        uintptr_t cfa = (s.from == from_sp ? sp : fp) + (intptr_t)s.cfa_off;
        uintptr_t ip = *(const uintptr_t *)(cfa + (intptr_t)s.ra_off);
        if (s.fp_saved) fp = *(const uintptr_t *)(cfa + (intptr_t)s.fp_off);
        sp = cfa;
        if (!ip) return (int)k;
        if (ip == last_ip && sp == last_sp) return -1;
        last_ip = ip, last_sp = sp;
#if defined(__i386__)
        if (++total > depth + 3) return (int)k;
#endif
        if (!k && ip != ret) {
            if (++skipped >= 6) return -1;
        } else {
            frames[k++] = ip;
            if (k == depth) return (int)k;
        }
        pc = ip;
    }
}

#else
// As the C library's backtrace through the unwinder: a frame is given once
// its entry is found, with the Thumb bit clear, and the caller's pc is the
// pc popped or else lr.
__attribute__((noinline)) int preload_cached_frames(uintptr_t ret, uintptr_t *frames,
                                                    unsigned depth) {
    uintptr_t pc, sp, r7, r11, lr;
    __asm__ volatile("adr %0, 1f\n1:\n\tmov %1, sp\n\tmov %2, r7\n\tmov %3, r11\n\tmov %4, lr"
                     : "=r"(pc), "=r"(sp), "=r"(r7), "=r"(r11), "=r"(lr));
    pc += call_back;  // looked up as a return address is
    checked seen;
    seen.n = 0;
    unsigned k = 0, skipped = 0, total = 1;
    step s;
    if (!step_for(pc, s, seen) || s.from == from_end) return -1;
    for (;;) {
        // The loads are from where the instructions started, the base.
        uintptr_t base = s.from == from_sp ? sp : s.from == from_r7 ? r7 : r11;
        uintptr_t nlr = s.lr_off >= 0 ? *(const uintptr_t *)(base + s.lr_off) : lr;
        uintptr_t npc = s.pc_off >= 0 ? *(const uintptr_t *)(base + s.pc_off) : nlr;
        if (s.r7_off >= 0) r7 = *(const uintptr_t *)(base + s.r7_off);
        if (s.r11_off >= 0) r11 = *(const uintptr_t *)(base + s.r11_off);
        sp = base + s.cfa_off, lr = nlr;
        if ((npc | 1) == (pc | 1)) return -1;
        pc = npc;
        if (!step_for(pc, s, seen)) return -1;
        if (s.from == from_end) return (int)k;
        if (++total > depth + 3) return (int)k;
        uintptr_t ip = pc & ~(uintptr_t)1;
        if (!k && (ip | 1) != (ret | 1)) {
            if (++skipped >= 6) return -1;
        } else {
            frames[k++] = ip;
            if (k == depth) return (int)k;
        }
    }
}
#endif

#else
void preload_unwind_cache_start(void) {}
#endif
