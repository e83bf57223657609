// One input is a sequence of operations over the library's whole interface:
// allocations through every entry point, releases and resizes of live,
// foreign and null pointers, tags, both kinds of tracking, totals reports,
// the always-on switch and zeroing. Each operation runs against the library
// and against a small reference model; the first difference aborts.
//
// decoder.cpp   bytes to operations, and the frame of one input
// model.cpp     the model's state and the steps that predict an operation
// checks.cpp    the library compared with the model
// ops_alloc.cpp, ops_control.cpp   the operations
#pragma once
#include <stddef.h>
#include <stdint.h>

// Runs one input. Library state that lives for the process (records, slots,
// cur_epoch) carries over to the next input and the model carries it too.
void run_sequence(const uint8_t *data, size_t size);

// Operations executed in this process so far.
extern uint64_t sequence_ops_executed;

// The stack the fuzzer's ruvo_get_traceback reports.
void sequence_set_stack(const uintptr_t *words, uint32_t count);

// ---- shared by the fuzzer's own files ------------------------------------------
#include <errno.h>
#include <kestro/kestro.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

// The entry-point family is used where the library has it.
#pragma weak __kestro_calloc
#pragma weak __kestro_realloc
#pragma weak __kestro_memalign
#pragma weak __kestro_posix_memalign
#pragma weak __kestro_valloc
#pragma weak __kestro_pvalloc
#pragma weak __kestro_strdup
#pragma weak __kestro___strdup
#pragma weak __kestro_strndup
#pragma weak __kestro___strndup
#pragma weak __kestro_asprintf
#pragma weak __kestro_vasprintf
#pragma weak __kestro_tempnam

namespace seq {

// ---- failure ---------------------------------------------------------------------

[[noreturn]] __attribute__((format(printf, 3, 4))) void fail(const char *file, int line,
                                                           const char *fmt, ...);
#define FAIL(...) seq::fail(__FILE__, __LINE__, __VA_ARGS__)
#define CHECK(c) \
    do { \
        if (!(c)) FAIL("%s", #c); \
    } while (0)
#define CHECK_EQ(a, b) \
    do { \
        auto va_ = (a); \
        auto vb_ = (b); \
        if (!(va_ == vb_)) \
            FAIL("%s == %s: %llu vs %llu", #a, #b, (unsigned long long)va_, \
                 (unsigned long long)vb_); \
    } while (0)

// errno around an entry point: arm_errno sets a value no C library uses, a
// fresh one for every call, and returns it; CHECK_ERRNO compares after the
// call. A successful call leaves errno as it found it.
int arm_errno();
#define CHECK_ERRNO(want) \
    do { \
        int ve_ = errno, we_ = (want); \
        if (ve_ != we_) FAIL("errno %d (%s), expected %d", ve_, strerror(ve_), we_); \
    } while (0)

template <class T> T ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }

constexpr size_t H = sizeof(alloc_header);

// Headers of blocks with an alignment below a word lie at any byte.
inline alloc_header header_of(const void *p) {
    alloc_header h;
    memcpy(&h, (const char *)p - H, H);
    return h;
}

// ---- input -------------------------------------------------------------------------

struct reader {
    const uint8_t *p, *end;
    bool more() const { return p < end; }
    uint8_t u8() { return p < end ? *p++ : 0; }
    uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
    uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

struct op_context {
    reader &in;
    int thread;
};

// ---- the model's state, kept for the process ---------------------------------------

struct counts {
    uint64_t alloc, freed, allocated, requested, zero;
};

enum rec_kind { type_kind, group_kind, onetti_kind };

struct mrecord {
    stats_record *lib;
    std::string name;
    rec_kind kind;
    counts c;
};
extern std::vector<mrecord> records;
extern std::map<stats_record *, int> record_of;

constexpr int slot_count = 6;
extern const char *const slot_names[2][slot_count];
struct mslot {
    stats_record *lib;  // the caller-owned slot the library writes
    int rec = -1;
};
extern mslot slots[2][slot_count];
extern int onetti;
extern uint32_t slot_resets_left;

// ---- per thread ----------------------------------------------------------------------

struct mthread {
    int32_t tid;
    hash_table *type_table, *group_table;  // once asked for
    bool super_handle;
    kestro_callsite tag;
    bool cs_registered;
    int32_t cs_slot;
    std::map<kestro_callsite, int> cs_by_callsite;
    int cs_heads[KESTRO_CS_BUCKETS];
    bool bt_registered;
    std::vector<int> bt_chains[KESTRO_BT_BUCKETS];  // oldest first
    uint64_t max_bytes;
    uint32_t max_cnt;
    kestro_callsite max_bytes_cs, max_cnt_cs;
};
extern mthread threads[2];

// ---- tracking -------------------------------------------------------------------------

struct mcs {
    int thread;
    kestro_callsite callsite;
    uint32_t alloc_cnt, free_cnt;
    uint64_t alloc_bytes, free_bytes;
    int next;
};
struct mbt {
    int thread;
    kestro_callsite callsite;
    uintptr_t frames[KESTRO_BT_MAX_DEPTH];
    uint32_t depth, alloc_cnt, free_cnt;
    uint64_t alloc_bytes;
    int next;
};

struct mtracking {
    uint32_t cs_st, bt_st;
    kestro_callsite tracked;
    uint32_t bt_depth;
    uint32_t epoch;
    int32_t cs_idx = -1, cs_threads = -1, bt_idx = -1, bt_threads = -1;
    std::vector<mcs> cs;
    std::vector<mbt> bt;
    bool always_off;
    bool auto_tried;
    bool auto_clock_set;
    time_t auto_clock_lo, auto_clock_hi;  // the library's clock lies between
};
extern mtracking trk;

extern uintptr_t stack_words[KESTRO_BT_MAX_DEPTH];
extern uint32_t stack_count;

// ---- blocks, per input ------------------------------------------------------------------

struct mblock {
    uint8_t *p;
    size_t size, overhead;
    int type_rec, group_rec, cs_rec, bt_rec;
    uint32_t epoch;
    std::vector<uint8_t> bytes;
};
extern std::vector<mblock> blocks;
constexpr size_t max_blocks = 48;

inline bool room() { return blocks.size() < max_blocks; }
// A size of half the address space that a 32-bit target grants costs ASan a
// quarter of a gigabyte of shadow each way (near a second): one per input.
extern uint32_t giant_grants_left;
constexpr uint32_t giant_grants = 1;
void forget(mblock *b);

// ---- the model's steps (model.cpp) --------------------------------------------------------

// Who an allocation is charged to: the thread, the call site and the two slots.
struct charge_args {
    int thread;
    kestro_callsite callsite;
    int type_slot, group_slot;
};
#define LEAD(a) \
    a.callsite, &seq::slots[0][a.type_slot].lib, seq::slot_names[0][a.type_slot], \
        &seq::slots[1][a.group_slot].lib, seq::slot_names[1][a.group_slot]

void cs_started_from(uint32_t st);
mblock &charged(const charge_args &a, void *p, size_t size, size_t overhead, time_t before);
void released(const mblock &b);
void fill(mblock &b, size_t from, uint8_t seed);

// ---- checks (checks.cpp) -----------------------------------------------------------------

void check_record(const mrecord &r);
void check_block_bytes(const mblock &b);
void check_tracking_globals();
void check_cs_pool();
void check_bt_pool();
void check_report(uint32_t which);
void check_untouched();

// ---- decoding (decoder.cpp) ----------------------------------------------------------------

size_t size_from(reader &in);
charge_args lead(op_context &c);
mblock *pick_block(reader &in);

// ---- the operations (ops_alloc.cpp, ops_control.cpp) ----------------------------------------

void op_malloc(op_context &c);
void op_free(op_context &c);
void op_free_foreign_or_null(op_context &c);
void op_edge_sizes(op_context &c);
void op_calloc(op_context &c);
void op_realloc(op_context &c);
void op_realloc_foreign(op_context &c);
void op_memalign(op_context &c);
void op_posix_memalign(op_context &c);
void op_valloc(op_context &c);
void op_string(op_context &c);
void op_string_refusals(op_context &c);

void op_tag(op_context &c);
void op_cs_control(op_context &c);
void op_bt_control(op_context &c);
void op_stack(op_context &c);
void op_report(op_context &c);
void op_always_on(op_context &c);
void op_reset_slot(op_context &c);
void op_zero_block(op_context &c);
void op_zero_region(op_context &c);
void op_tables(op_context &c);
void op_intercept(op_context &c);
void op_burst(op_context &c);

}  // namespace seq
