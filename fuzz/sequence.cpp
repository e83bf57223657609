// The operation decoder, the reference model and the checks.
//
// The model is deliberately naive: plain vectors and maps, every figure
// computed the long way from what the operations did. It predicts every
// record's five counters, the header of every block, every cs_info and
// bt_info (counts, bytes, chain links), each thread's high-water marks, the
// tracking states, the counters of handed-out records and slots, cur_epoch,
// the callsite tags, both totals reports and the contents of every block.
#include "sequence.h"

#include <errno.h>
#include <kestro/kestro.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

uint64_t sequence_ops_executed;

namespace {

// ---- failure -----------------------------------------------------------------

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int line, const char *fmt, ...) {
    // Prints to stderr and aborts, so that a difference ends the process at the operation that
    // showed it, before later steps can blur the state.
    fprintf(stderr, "sequence model: line %d: ", line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    abort();
}
#define CHECK(c) \
    do { \
        if (!(c)) fail(__LINE__, "%s", #c); \
    } while (0)
// Each operand is evaluated once, into va_ and vb_, so library calls and increments can stand
// inside the macro. Values are printed as unsigned: a result of -1 appears as
// 18446744073709551615.
#define CHECK_EQ(a, b) \
    do { \
        auto va_ = (a); \
        auto vb_ = (b); \
        if (!(va_ == vb_)) \
            fail(__LINE__, "%s == %s: %llu vs %llu", #a, #b, (unsigned long long)va_, \
                 (unsigned long long)vb_); \
    } while (0)

// Reads a word that belongs to the library atomically, without needing the library's variable to
// be declared as an atomic type.
template <class T> T ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }

constexpr size_t H = sizeof(alloc_header);

// Headers of blocks with an alignment below a word lie at any byte.
alloc_header header_of(const void *p) {
    alloc_header h;
    memcpy(&h, (const char *)p - H, H);
    return h;
}

// ---- input -------------------------------------------------------------------

struct reader {
    const uint8_t *p, *end;
    bool more() const { return p < end; }
    // Past the end every read gives 0, so an operation cut short by the end of the input still
    // runs, with zeros for its missing arguments.
    uint8_t u8() { return p < end ? *p++ : 0; }
    uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
    uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

// Sizes of every kind the paths treat differently: zero, small, around a
// page (where merge advice and zeroing start to matter), a few pages.
size_t size_from(reader &in) {
    // Two bytes are taken whatever the case. With a 32-byte header, case 5 gives 4056 to 4071
    // bytes, so header and block together span 4088 to 4103, on both sides of a page. Case 6 with
    // b = 8 gives 4096 * 3 + 31 = 12319. The largest result, from the default case, is 16351.
    uint8_t k = in.u8(), b = in.u8();
    switch (k & 7) {
    case 0: return 0;
    case 1: case 2: case 3: return b % 64;
    case 4: return (size_t)b * 16;
    case 5: return 4096 - H - 8 + b % 16;
    case 6: return 4096 * (1 + b % 3) + (b & 8 ? 31 : 0);
    default: return (size_t)b << 6 | k >> 3;
    }
}

// ---- the model's state, kept for the process ---------------------------------

struct counts {
    // The counts alloc, freed and zero only grow; allocated and requested describe live blocks and
    // fall again on release.
    uint64_t alloc, freed, allocated, requested, zero;
};

// The kind decides which totals report a record is added to. The shared record, onetti_kind,
// belongs to neither.
enum rec_kind { type_kind, group_kind, onetti_kind };

struct mrecord {
    stats_record *lib;
    std::string name;
    rec_kind kind;
    counts c;
};
// Entries are added and not removed. Slots and blocks hold indexes rather than pointers, which
// stay good when the vector grows.
std::vector<mrecord> records;
// Shows whether the library has handed out a pointer before: a slot that was empty must receive a
// record not yet in this map.
std::map<stats_record *, int> record_of;

constexpr int slot_count = 6;
const char long_name[] = "a-type-name-that-is-longer-than-the-sixty-two-characters-a-record-keeps";
// Repeats are deliberate cases. The two "alpha" slots of one row get separate records that the
// report must add up, while "beta" occurs in both rows and must stay apart, since each report
// covers one kind.
const char *const slot_names[2][slot_count] = {
    {"alpha", "beta", "alpha", long_name, "", "gamma"},
    {"grp-a", "grp-b", "grp-a", "beta", long_name, ""},
};
struct mslot {
    stats_record *lib;  // the caller-owned slot the library writes
    // Index into records, or -1 while the slot is empty and the next allocation has to bind it.
    int rec = -1;
};
mslot slots[2][slot_count];
// Index of the one record shared by slots bound while the always-on statistics are off. Once made,
// it stays for the process.
int onetti = -1;
// Each reset makes a record for the process's life, and every report walks
// them all: a bound keeps a long fuzzing process fast.
uint32_t slot_resets_left = 2000;

// ---- per thread -----------------------------------------------------------------

struct mthread {
    int32_t tid;
    hash_table *type_table, *group_table;  // once asked for
    bool super_handle;
    // A pending tag replaces the call site of the next successful allocation on this thread and is
    // then spent; failed allocations leave it.
    kestro_callsite tag;
    // While this is false, the slot, map, bucket heads and marks below are left over from before
    // the last clear and must not be used.
    bool cs_registered;
    int32_t cs_slot;
    std::map<kestro_callsite, int> cs_by_callsite;
    // Newest record of each bucket, or -1. A new record takes the old head as its next link, which
    // mirrors the library's chains.
    int cs_heads[KESTRO_CS_BUCKETS];
    bool bt_registered;
    std::vector<int> bt_chains[KESTRO_BT_BUCKETS];  // oldest first
    // A new registration sets both marks to 0 but not the call sites beside them. A first
    // allocation of size zero raises just max_cnt, so max_bytes_cs keeps its former value, and the
    // library's must too.
    uint64_t max_bytes;
    uint32_t max_cnt;
    kestro_callsite max_bytes_cs, max_cnt_cs;
};
// Index 0 is the thread that calls run_sequence, index 1 the helper thread.
mthread threads[2];

// ---- tracking --------------------------------------------------------------------

struct mcs {
    // A record's position in trk.cs is also its position in the library's pool, so next is an
    // index that check_cs_pool turns into a pointer; -1 ends the chain.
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
    // Unlike mcs there is no count of freed bytes: a release raises free_cnt alone and this total
    // only grows.
    uint64_t alloc_bytes;
    int next;
};

struct mtracking {
    uint32_t cs_st, bt_st;
    kestro_callsite tracked;
    uint32_t bt_depth;
    // Two 16-bit counters in one word: the low half numbers call-site starts from the cleared
    // state, the high half fresh backtrace starts. A block remembers the value, which tells on
    // release whether its records are still the current ones.
    uint32_t epoch;
    // Each is the last index handed out, with -1 for none, as in the library's own counters.
    int32_t cs_idx = -1, cs_threads = -1, bt_idx = -1, bt_threads = -1;
    std::vector<mcs> cs;
    std::vector<mbt> bt;
    bool always_off;
    // Set once the automatic start has been seen. begin_input does not reset it, so the model
    // expects at most one in the process.
    bool auto_tried;
    bool auto_clock_set;
    time_t auto_clock_lo, auto_clock_hi;  // the library's clock lies between
} trk;

// The stack that the library sees through ruvo_get_traceback and that bt_count predicts from; both
// must read the same words.
uintptr_t stack_words[KESTRO_BT_MAX_DEPTH];
uint32_t stack_count;

// ---- blocks, per input --------------------------------------------------------------

struct mblock {
    uint8_t *p;
    // The overhead is the distance from the start of the underlying allocation to p: the header
    // alone for plain blocks, more for aligned ones.
    size_t size, overhead;
    int type_rec, group_rec, cs_rec, bt_rec;
    // The epoch after this block's own counting, so a start that happened inside the same call is
    // included.
    uint32_t epoch;
    std::vector<uint8_t> bytes;
};
std::vector<mblock> blocks;
constexpr size_t max_blocks = 48;

// ---- the helper thread ---------------------------------------------------------------
// Operations may run on a second thread, synchronously: its tables, tag and
// tracking registrations are its own, and blocks pass between the two.

class helper_thread {
  public:
    // Hands over a pointer to the caller's function and waits until the helper has set it back to
    // null. The function may therefore live on the caller's stack and capture by reference, and
    // the model needs no locks of its own.
    void run(const std::function<void()> &fn) {
        start();
        std::unique_lock<std::mutex> l(m_);
        job_ = &fn;
        cv_.notify_all();
        cv_.wait(l, [this] { return job_ == nullptr; });
    }

  private:
    void start() {
        if (started_) return;
        started_ = true;
        std::thread([this] {
            // Written before the helper takes its first job, so the id is ready when the first
            // run() returns.
            threads[1].tid = (int32_t)syscall(SYS_gettid);
            for (;;) {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return job_ != nullptr; });
                (*job_)();
                // Null is the signal that the job is done. One condition variable serves both
                // directions, and each side's predicate sorts out the wakeups.
                job_ = nullptr;
                cv_.notify_all();
            }
        }).detach();
    }
    bool started_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()> *job_ = nullptr;
};
helper_thread &helper = *new helper_thread;  // never destroyed: its thread waits on it

// ---- checks against the library ------------------------------------------------------

void check_record(const mrecord &r) {
    stats_counters *c = r.lib->desc->counters;
    CHECK_EQ(r.lib->magic, STATS_RECORD_MAGIC);
    if (r.name != r.lib->name) fail(__LINE__, "record name '%s' vs '%s'", r.lib->name, r.name.c_str());
    CHECK_EQ(ld(c->alloc_count), r.c.alloc);
    CHECK_EQ(ld(c->free_count), r.c.freed);
    CHECK_EQ(ld(c->allocated_bytes), r.c.allocated);
    CHECK_EQ(ld(c->requested_bytes), r.c.requested);
    CHECK_EQ(ld(c->zero_size_count), r.c.zero);
}

void check_block_bytes(const mblock &b) {
    // Compares real memory with the model, so a stray write by the library into a live block is
    // caught at the next check.
    for (size_t i = 0; i < b.size; ++i)
        if (b.p[i] != b.bytes[i])
            fail(__LINE__, "block %p byte %zu: %02x, expected %02x", (void *)b.p, i, b.p[i],
                 b.bytes[i]);
}

void check_tracking_globals() {
    CHECK_EQ(ld(cs_track_st), trk.cs_st);
    CHECK_EQ(ld(bt_track_st), trk.bt_st);
    CHECK_EQ(ld(cur_epoch), trk.epoch);
    CHECK_EQ(ld(cs_info_idx_global), trk.cs_idx);
    CHECK_EQ(ld(cs_thread_cnt_global), trk.cs_threads);
    CHECK_EQ(ld(bt_info_idx_global), trk.bt_idx);
    CHECK_EQ(ld(bt_thread_cnt_global), trk.bt_threads);
    CHECK_EQ(ld(kestro_always_on_disabled), trk.always_off ? 1u : 0u);
    // The traced call site and depth mean something in states 1 and 2. In state 0 the call site
    // must be back to 0, while the depth is not compared, as the model keeps the last one.
    if (trk.bt_st) {
        CHECK_EQ(ld(tracked_callsite), trk.tracked);
        CHECK_EQ(ld(bt_max_depth), trk.bt_depth);
    } else {
        CHECK_EQ(ld(tracked_callsite), (kestro_callsite)0);
    }
    for (const mthread &t : threads) {
        // A thread that has not counted anything since the last clear has no entry in the table to
        // compare.
        if (!t.cs_registered) continue;
        current_stats *s = ld(kestro_stats_table[t.cs_slot]);
        CHECK(s != nullptr);
        CHECK_EQ(ld(s->max_bytes), t.max_bytes);
        CHECK_EQ(ld(s->max_cnt), t.max_cnt);
        CHECK_EQ(ld(s->max_bytes_callsite), t.max_bytes_cs);
        CHECK_EQ(ld(s->max_cnt_callsite), t.max_cnt_cs);
    }
}

void check_cs_pool() {
    // The pointer starts as 1, a value that is neither null nor a pool, so an empty pool passes
    // only if the call really stores null.
    cs_info *pool = (cs_info *)1;
    int n = kestro_malloc_cs_show(&pool);
    CHECK_EQ((size_t)n, trk.cs.size());
    CHECK(n == 0 ? pool == nullptr : pool == ld(cs_info_block_pool));
    for (int i = 0; i < n; ++i) {
        const mcs &m = trk.cs[i];
        cs_info &r = pool[i];
        CHECK_EQ(r.callsite, m.callsite);
        CHECK_EQ(r.tid, threads[m.thread].tid);
        CHECK_EQ(ld(r.alloc_cnt), m.alloc_cnt);
        CHECK_EQ(ld(r.free_cnt), m.free_cnt);
        CHECK_EQ(ld(r.alloc_bytes), m.alloc_bytes);
        CHECK_EQ(ld(r.free_bytes), m.free_bytes);
        CHECK_EQ(r.reserved, 0u);
        CHECK(r.next == (m.next < 0 ? nullptr : pool + m.next));
    }
}

void check_bt_pool() {
    bt_info *pool = (bt_info *)1;
    int n = kestro_malloc_bt_show(&pool);
    CHECK_EQ((size_t)n, trk.bt.size());
    CHECK(n == 0 ? pool == nullptr : pool == ld(bt_info_block_pool));
    // Records are as long as the traced depth needs, so plain array indexing would go wrong. With
    // 8-byte words and a depth of 4, they lie 32 bytes plus the offset of frames apart.
    size_t stride = offsetof(bt_info, frames) + trk.bt_depth * sizeof(uintptr_t);
    for (int i = 0; i < n; ++i) {
        const mbt &m = trk.bt[i];
        bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, (uint32_t)i);
        CHECK((char *)r == (char *)pool + i * stride);
        CHECK_EQ(r->callsite, m.callsite);
        CHECK_EQ(r->tid, threads[m.thread].tid);
        CHECK_EQ(r->depth, m.depth);
        CHECK_EQ(ld(r->alloc_cnt), m.alloc_cnt);
        CHECK_EQ(ld(r->free_cnt), m.free_cnt);
        CHECK_EQ((uint64_t)r->alloc_bytes, m.alloc_bytes);
        for (uint32_t w = 0; w < m.depth; ++w) CHECK_EQ(r->frames[w], m.frames[w]);
        // The link is compared as an address, worked out from the model's index with the library's
        // own lookup.
        CHECK(r->next == (m.next < 0 ? nullptr : kestro_malloc_get_bt_info_by_idx(pool, m.next)));
    }
}

// Adds up all records of one kind by name, since several may share one, and compares the sums with
// the library's list. A value of 0 asks for types, anything else for groups. Records with no slot
// left still count.
void check_report(uint32_t which) {
    std::map<std::string, counts> want;
    for (const mrecord &r : records) {
        if (r.kind != (which ? group_kind : type_kind)) continue;
        counts &w = want[r.name];
        w.alloc += r.c.alloc;
        w.freed += r.c.freed;
        w.allocated += r.c.allocated;
        w.requested += r.c.requested;
        w.zero += r.c.zero;
    }
    total_stats_data_list *list = get_total_stats_data_list(which);
    size_t n = 0;
    for (total_stats_data_list *e = list; e; e = e->next, ++n) {
        CHECK(e->data == &e->payload);
        auto it = want.find(e->data->name);
        if (it == want.end()) fail(__LINE__, "report %u names '%s'", which, e->data->name);
        const counts &w = it->second;
        CHECK_EQ(e->data->alloc_count, w.alloc);
        CHECK_EQ(e->data->free_count, w.freed);
        CHECK_EQ(e->data->allocated_bytes, w.allocated);
        CHECK_EQ(e->data->requested_bytes, w.requested);
        CHECK_EQ(e->data->zero_size_count, w.zero);
        // A name listed twice finds no entry the second time and fails above; a name the list
        // leaves out remains in the map and fails after the loop.
        want.erase(it);  // each name once
    }
    if (!want.empty()) fail(__LINE__, "report %u lacks '%s'", which, want.begin()->first.c_str());
    (void)n;
    release_total_stats_data_list(list);
}

// ---- the model's steps ------------------------------------------------------------------

std::string stored_name(const char *name) { return std::string(name).substr(0, KESTRO_NAME_MAX); }

// After a successful allocation through slot (kind, i): the record it is
// charged to, made if the slot was empty.
int bind(int kind, int i) {
    mslot &s = slots[kind][i];
    stats_record *now = ld(s.lib);
    CHECK(now != nullptr);
    // A bound slot must keep its record, even if the always-on setting has changed since.
    if (s.rec >= 0) {
        CHECK(now == records[s.rec].lib);
        return s.rec;
    }
    // With the statistics off, an empty slot gets the shared record instead of its own. Type and
    // group slot can both end up there, and one block is then charged to it twice. The slot stays
    // so after switching back on, until it is reset.
    if (trk.always_off) {
        if (onetti < 0) {
            CHECK(ld(global_one_tti) == now);
            CHECK(!record_of.count(now));
            records.push_back({now, "OneTTI", onetti_kind, {}});
            onetti = (int)records.size() - 1;
            record_of[now] = onetti;
        }
        CHECK(now == records[onetti].lib);
        s.rec = onetti;
        return onetti;
    }
    // Each empty slot gets a record of its own, even if another slot has the same name.
    CHECK(!record_of.count(now));
    records.push_back({now, stored_name(slot_names[kind][i]), kind ? group_kind : type_kind, {}});
    s.rec = (int)records.size() - 1;
    record_of[now] = s.rec;
    return s.rec;
}

// A zero-size block with a 32-byte header adds 1 to alloc, 32 to allocated, nothing to requested
// and 1 to zero.
void charge(int rec, size_t size, size_t total) {
    counts &c = records[rec].c;
    ++c.alloc;
    c.requested += size;
    c.allocated += total;
    c.zero += size == 0;
}

// The opposite of charge for live bytes only: alloc and zero are totals and do not go back.
void discharge(int rec, size_t size, size_t total) {
    counts &c = records[rec].c;
    ++c.freed;
    c.allocated -= total;
    c.requested -= size;
}

// Hands out the next index up to and including last. With last = 3 and a counter of -1 the results
// are 0, 1, 2, 3 and then -1, with the counter staying at 3.
int32_t draw(int32_t &counter, int32_t last) {
    if (counter >= last) return -1;
    return ++counter;
}

void cs_started_from(uint32_t st) {
    // Only a start from the cleared state opens a new epoch; after a mere stop, older blocks still
    // match their records. The low half wraps without a carry: 0x0002ffff becomes 0x00020000.
    if (st == 0) trk.epoch = (trk.epoch & 0xffff0000u) | ((trk.epoch + 1) & 0xffffu);
    trk.cs_st = 2;
}

// Finds or makes the record for this thread and call site and returns its index, or -1 if the
// thread table or the pool is full. The block is then charged as usual but has no tracking record.
int cs_count(int ti, kestro_callsite callsite, size_t size) {
    mthread &t = threads[ti];
    uint32_t bucket = ((uint32_t)callsite * 20077u) & (KESTRO_CS_BUCKETS - 1);
    // The first counted allocation registers the thread. A refused thread stays unregistered and
    // so asks again at its next allocation.
    if (!t.cs_registered) {
        int32_t slot = draw(trk.cs_threads, KESTRO_CS_THREADS - 1);
        if (slot < 0) return -1;
        t.cs_registered = true;
        t.cs_slot = slot;
        t.cs_by_callsite.clear();
        for (int &h : t.cs_heads) h = -1;
        t.max_bytes = 0;
        t.max_cnt = 0;
    } else if (auto it = t.cs_by_callsite.find(callsite); it != t.cs_by_callsite.end()) {
        mcs &r = trk.cs[it->second];
        ++r.alloc_cnt;
        r.alloc_bytes += size;
        return it->second;
    }
    // This may fail for a thread registered a moment ago; it then keeps its registration without
    // having a record.
    int32_t idx = draw(trk.cs_idx, KESTRO_CS_POOL_RECORDS - 1);
    if (idx < 0) return -1;
    // The new record starts with this allocation already counted and points to the bucket's former
    // head.
    trk.cs.push_back({ti, callsite, 1, 0, size, 0, t.cs_heads[bucket]});
    t.cs_heads[bucket] = idx;
    t.cs_by_callsite[callsite] = idx;
    return idx;
}

void raise_marks(int ti, int rec) {
    if (rec < 0) return;
    mthread &t = threads[ti];
    const mcs &r = trk.cs[rec];
    // Marks follow what is live at one call site, not the thread's total. The comparisons below
    // are strict, so on a tie the call site that got there first keeps the mark.
    uint64_t bytes = r.alloc_bytes - r.free_bytes;
    uint32_t cnt = r.alloc_cnt - r.free_cnt;
    if (bytes > t.max_bytes) {
        t.max_bytes = bytes;
        t.max_bytes_cs = r.callsite;
    }
    if (cnt > t.max_cnt) {
        t.max_cnt = cnt;
        t.max_cnt_cs = r.callsite;
    }
}

int bt_count(int ti, kestro_callsite callsite, size_t size) {
    mthread &t = threads[ti];
    uint32_t depth = trk.bt_depth;
    uintptr_t frames[KESTRO_BT_MAX_DEPTH] = {};
    // Frames beyond the chosen stack stay 0, both for the bucket and for the record.
    for (uint32_t i = 0; i < depth && i < stack_count; ++i) frames[i] = stack_words[i];
    uint32_t sum = 0;
    // The bucket comes from the sum of the low 32 bits of all frames, without the low three bits:
    // 0x1000, 0x1008 and 0x1010 add up to 0x3018, which gives 0x603 before the mask.
    for (uint32_t i = 0; i < depth; ++i) sum += (uint32_t)frames[i];
    uint32_t bucket = (sum >> 3) & (KESTRO_BT_BUCKETS - 1);
    if (!t.bt_registered) {
        if (draw(trk.bt_threads, KESTRO_BT_THREADS - 1) < 0) return -1;
        t.bt_registered = true;
        for (auto &c : t.bt_chains) c.clear();
    } else {
        std::vector<int> &chain = t.bt_chains[bucket];
        // Newest first, the order in which the library's links run, so that the same record wins
        // if several would match.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            mbt &r = trk.bt[*it];
            bool same = true;
            // The first two frames are not compared; they matter only through the bucket. With a
            // depth of 1 or 2, any record in the bucket matches.
            for (uint32_t i = 2; i < depth && same; ++i) same = r.frames[i] == frames[i];
            if (same) {
                ++r.alloc_cnt;
                r.alloc_bytes += size;
                return *it;
            }
        }
    }
    int32_t idx = draw(trk.bt_idx, KESTRO_BT_POOL_RECORDS - 1);
    if (idx < 0) {
        // A full record pool stops the tracking by itself. A full thread table, handled above,
        // does not.
        if (trk.bt_st == 2) trk.bt_st = 1;
        return -1;
    }
    mbt r{ti, callsite, {}, depth, 1, 0, size, -1};
    memcpy(r.frames, frames, sizeof frames);
    std::vector<int> &chain = t.bt_chains[bucket];
    r.next = chain.empty() ? -1 : chain.back();
    trk.bt.push_back(r);
    chain.push_back(idx);
    return idx;
}

// Whether this allocation reached the automatic start's check: its wait
// began at the first allocation that did, whose time the model brackets.
bool auto_start_checked(time_t before) {
    if (trk.always_off || trk.auto_tried || trk.cs_st == 2) return false;
    if (!trk.auto_clock_set) {
        // The library's own clock reading is not visible, so the times just before and just after
        // the call enclose it.
        trk.auto_clock_set = true;
        trk.auto_clock_lo = before;
        trk.auto_clock_hi = time(nullptr);
    }
    return true;
}

struct charge_args {
    int thread;
    kestro_callsite callsite;
    int type_slot, group_slot;
};

// A block the library has just handed out: predicts its charges, its
// tracking and its header, and checks them.
mblock &charged(const charge_args &a, void *p, size_t size, size_t overhead, time_t before) {
    // Call this right after a successful library call, before any other step changes the model. It
    // spends the tag, binds the slots, charges both records, predicts the tracking and compares
    // the header. The reference returned is good until blocks changes.
    CHECK(p != nullptr);
    CHECK(blocks.size() < max_blocks);
    mthread &t = threads[a.thread];
    kestro_callsite callsite = a.callsite;
    // The tag takes the place of the call site for both kinds of tracking, including the test
    // against the traced one.
    if (t.tag) {
        callsite = t.tag;
        t.tag = 0;
    }
    mblock b{(uint8_t *)p, size, overhead, -1, -1, -1, -1, 0, {}};
    b.type_rec = bind(0, a.type_slot);
    b.group_rec = bind(1, a.group_slot);
    charge(b.type_rec, size, size + overhead);
    charge(b.group_rec, size, size + overhead);

    bool counted = trk.cs_st == 2;
    if (auto_start_checked(before)) {
        if (ld(cs_track_st) == 2) {  // the automatic start happened in this call
            // Only a certain violation fails. If the first allocation was enclosed by 100 and 101,
            // a start seen at 699 is too early and a missing one at 701 too late, while 700 proves
            // neither.
            if (time(nullptr) - trk.auto_clock_lo < 600) fail(__LINE__, "automatic start too early");
            trk.auto_tried = true;
            cs_started_from(trk.cs_st);
            counted = true;
        } else if (before - trk.auto_clock_hi >= 600) {
            fail(__LINE__, "no automatic start 600 seconds after the first allocation");
        }
    }
    bool tracked = false;
    if (counted) {
        b.cs_rec = cs_count(a.thread, callsite, size);
        // The marks are raised after the record has been counted, so they include this allocation.
        raise_marks(a.thread, b.cs_rec);
        tracked = true;
    }
    if (trk.bt_st == 2 && callsite == trk.tracked) {
        b.bt_rec = bt_count(a.thread, callsite, size);
        tracked = true;
    }
    b.epoch = trk.epoch;

    const alloc_header hd = header_of(p), *h = &hd;
    CHECK_EQ(h->magic, (uintptr_t)ALLOC_HEADER_MAGIC);
    CHECK_EQ(h->size, size);
    // Plain blocks store 0; aligned ones store the address of the underlying allocation.
    CHECK_EQ(h->base, overhead == H ? 0 : (uintptr_t)p - overhead);
    CHECK(h->type_rec == records[b.type_rec].lib);
    CHECK(h->group_rec == records[b.group_rec].lib);
    CHECK(h->cs_rec == (b.cs_rec < 0 ? nullptr : ld(cs_info_block_pool) + b.cs_rec));
    CHECK(h->bt_rec == (b.bt_rec < 0 ? nullptr
                                     : kestro_malloc_get_bt_info_by_idx(ld(bt_info_block_pool),
                                                                        (uint32_t)b.bt_rec)));
    // The stored epoch is compared only if one of the trackings looked at this block, even when a
    // full pool gave it no record.
    if (tracked) CHECK_EQ(h->epoch, (uintptr_t)trk.epoch);
    blocks.push_back(std::move(b));
    return blocks.back();
}

// The charges of a live block come off, as a release or the first half of a
// resize does.
void released(const mblock &b) {
    discharge(b.type_rec, b.size, b.size + b.overhead);
    discharge(b.group_rec, b.size, b.size + b.overhead);
    // The release counts if the records still exist, in state 1 or 2, and the epoch half agrees. A
    // block from 0x00020003 released at 0x00050003 counts for its call site, but not for its
    // backtrace.
    if (b.cs_rec >= 0 && trk.cs_st != 0 && ((b.epoch ^ trk.epoch) & 0xffffu) == 0) {
        ++trk.cs[b.cs_rec].free_cnt;
        trk.cs[b.cs_rec].free_bytes += b.size;
    }
    if (b.bt_rec >= 0 && trk.bt_st != 0 && ((b.epoch ^ trk.epoch) >> 16) == 0)
        ++trk.bt[b.bt_rec].free_cnt;
}

void fill(mblock &b, size_t from, uint8_t seed) {
    b.bytes.resize(b.size);
    // Writes memory and model together from the given offset on; op_realloc uses that to leave the
    // kept bytes alone. Seed 10 gives 10, 17, 24 and so on.
    for (size_t i = from; i < b.size; ++i) b.p[i] = b.bytes[i] = (uint8_t)(seed + i * 7);
}

// ---- operations ----------------------------------------------------------------------------

struct op_context {
    reader &in;
    int thread;
};

charge_args lead(op_context &c) {
    static const kestro_callsite callsites[8] = {1, 2, 3, 513, 0x7777, 0x1234567, 40, 0};
    uint8_t s = c.in.u8();
    // Byte 0x1c picks callsites[4], 0x7777, and type slot 3; the next byte picks the group slot.
    // The traced call sites 0x7777, 2, 0 and 513 are all in the list.
    return {c.thread, callsites[s & 7], (s >> 3) % slot_count, c.in.u8() % slot_count};
}

// The five arguments that the entry points share. The slots go by address because the library
// stores the record there when it makes one.
#define LEAD(a) \
    a.callsite, &slots[0][a.type_slot].lib, slot_names[0][a.type_slot], \
        &slots[1][a.group_slot].lib, slot_names[1][a.group_slot]

mblock *pick_block(reader &in) {
    if (blocks.empty()) {
        // The byte is taken even without a block, so that the rest of the input keeps its meaning.
        in.u8();
        return nullptr;
    }
    return &blocks[in.u8() % blocks.size()];
}

void forget(mblock *b) {
    *b = std::move(blocks.back());
    // The last block moves into the gap, so the order changes and b must not be used for the old
    // block afterwards.
    blocks.pop_back();
}

bool room() { return blocks.size() < max_blocks; }

// A foreign block that the library would take for one of its own. With the
// C library's allocator a chunk header lies in front of every block; TSan's
// allocator packs blocks of a size class edge to edge, so a block that
// follows a zero-size one (a bare header, magic last) is preceded by the
// magic. Such blocks are not given to the library.
bool looks_instrumented(const void *p) {
#if defined(__SANITIZE_THREAD__)
    // The word lies in a neighbouring block, maybe a freed one: read it
    // through the kernel, as the library does at a page boundary.
    uintptr_t w = 0;
    // The kernel copies the word and reports an error for an unreadable address, where a direct
    // read would fault. Such a failure counts as not instrumented.
    iovec local{&w, sizeof w}, remote{(char *)p - sizeof w, sizeof w};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof w &&
           w == ALLOC_HEADER_MAGIC;
#else
    (void)p;
    return false;
#endif
}

// Nothing the library made may have changed while an operation of only
// foreign or null pointers ran.
void check_untouched() {
    for (int k = 0; k < 2; ++k)
        for (const mslot &s : slots[k])
            if (s.rec >= 0) check_record(records[s.rec]);
}

// Like the other operations, it reads all its arguments before it looks for room, so skipping does
// not shift the input.
void op_malloc(op_context &c) {
    charge_args a = lead(c);
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!room()) return;
    time_t before = time(nullptr);
    void *p = __kestro_malloc(LEAD(a), size);
    fill(charged(a, p, size, H, before), 0, seed);
}

void op_free(op_context &c) {
    mblock *b = pick_block(c.in);
    if (!b) return;
    // The contents are checked before the release; afterwards the memory is gone and released()
    // works from the model alone.
    check_block_bytes(*b);
    __kestro_free(b->p);
    released(*b);
    forget(b);
}

void op_free_foreign_or_null(op_context &c) {
    size_t size = size_from(c.in);
    if (c.in.u8() & 1) {
        __kestro_free(nullptr);
    } else {
        void *p = malloc(size ? size : 1);
        CHECK(p != nullptr);
        memset(p, 0xda, size ? size : 1);
        // A block that would be mistaken for the library's own goes straight back to the C
        // library.
        if (looks_instrumented(p)) free(p);
        else __kestro_free(p);
    }
    check_untouched();
}

void op_overflow(op_context &c) {
    charge_args a = lead(c);
    // With a 32-byte header the sizes run from SIZE_MAX - 31 to SIZE_MAX, and adding the header
    // wraps each of them to 0 through 31.
    size_t size = SIZE_MAX - c.in.u8() % H;  // size + header does not fit
    kestro_callsite tag = threads[c.thread].tag;
    CHECK(__kestro_malloc(LEAD(a), size) == nullptr);
    if (&__kestro_calloc) {
        // Here the product itself wraps: 2^63 times 2 is 0 in 64 bits.
        CHECK(__kestro_calloc(LEAD(a), SIZE_MAX / 2 + 1, 2) == nullptr);
        CHECK(__kestro_calloc(LEAD(a), 1, size) == nullptr);
    }
    if (&__kestro_memalign) CHECK(__kestro_memalign(LEAD(a), 64, size) == nullptr);
    if (&__kestro_pvalloc) CHECK(__kestro_pvalloc(LEAD(a), size) == nullptr);
    if (&__kestro_posix_memalign) {
        // An address that no allocation can return, used to show that a failed call leaves the out
        // parameter alone.
        void *sentinel = (void *)&c, *out = sentinel;
        CHECK(__kestro_posix_memalign(LEAD(a), &out, 64, size) != 0);
        CHECK(out == sentinel);
    }
    if (&__kestro_strndup) CHECK(__kestro_strndup(LEAD(a), "abc", SIZE_MAX) == nullptr);
    if (&__kestro_realloc && !blocks.empty()) {
        mblock *b = pick_block(c.in);
        CHECK(__kestro_realloc(LEAD(a), b->p, size) == nullptr);
        // A failed resize must leave the old block valid, with its bytes and its header.
        check_block_bytes(*b);
        CHECK_EQ(header_of(b->p).magic, (uintptr_t)ALLOC_HEADER_MAGIC);
    }
    CHECK_EQ(kestro_fetch_callsite_tag(), tag);  // a failed allocation leaves the tag
    // Fetching cleared the tag, so it is put back for the next allocation to use.
    kestro_set_callsite_tag(tag);
    check_untouched();
}

void op_calloc(op_context &c) {
    charge_args a = lead(c);
    // The count runs from 0 to 8 and the largest size is 16351, so n * m cannot overflow; a zero
    // factor gives a zero-size block.
    size_t n = c.in.u8() % 9, m = size_from(c.in);
    if (!&__kestro_calloc || !room()) return;
    time_t before = time(nullptr);
    void *p = __kestro_calloc(LEAD(a), n, m);
    mblock &b = charged(a, p, n * m, H, before);
    b.bytes.assign(b.size, 0);
    check_block_bytes(b);
}

void op_realloc(op_context &c) {
    charge_args a = lead(c);
    mblock *b = pick_block(c.in);
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!&__kestro_realloc) return;
    if (!b) {  // a null pointer: an allocation
        if (!room()) return;
        time_t before = time(nullptr);
        void *p = __kestro_realloc(LEAD(a), nullptr, size);
        fill(charged(a, p, size, H, before), 0, seed);
        return;
    }
    check_block_bytes(*b);
    if (size == 0) {  // a release
        kestro_callsite tag = threads[c.thread].tag;
        CHECK(__kestro_realloc(LEAD(a), b->p, 0) == nullptr);
        // A resize to 0 counts as a release and nothing is charged to the new slots; the tag must
        // survive it.
        released(*b);
        forget(b);
        CHECK_EQ(kestro_fetch_callsite_tag(), tag);
        kestro_set_callsite_tag(tag);
        return;
    }
    // The copy keeps the old bytes for the comparison, and forgetting the block first frees its
    // place, so no room() test is needed here.
    mblock old = *b;
    forget(b);
    time_t before = time(nullptr);
    void *p = __kestro_realloc(LEAD(a), old.p, size);
    CHECK(p != nullptr);
    // The old charges come off before the new ones go on. Growing 100 bytes to 150 at one call
    // site may then raise its mark to 150, but not to 250.
    released(old);
    // The new block's overhead is 32 unless the old one was aligned, where
    // how the block is remade is the library's choice: read it back.
    alloc_header h = header_of(p);
    size_t overhead = h.base ? (uintptr_t)p - h.base : H;
    if (old.overhead == H) CHECK_EQ(overhead, H);
    CHECK(overhead >= H);
    mblock &nb = charged(a, p, size, overhead, before);
    size_t keep = old.size < size ? old.size : size;
    for (size_t i = 0; i < keep; ++i)
        if (nb.p[i] != old.bytes[i]) fail(__LINE__, "resized block byte %zu not kept", i);
    // The kept bytes are the shorter of both sizes; fill() then writes the part that was added.
    nb.bytes.assign(old.bytes.begin(), old.bytes.begin() + keep);
    fill(nb, keep, seed);
}

void op_realloc_foreign(op_context &c) {
    charge_args a = lead(c);
    size_t size = size_from(c.in), to = size_from(c.in);
    if (!&__kestro_realloc) return;
    kestro_callsite tag = threads[c.thread].tag;
    uint8_t *p = (uint8_t *)malloc(size + 1);
    CHECK(p != nullptr);
    for (size_t i = 0; i <= size; ++i) p[i] = (uint8_t)i;
    if (looks_instrumented(p)) {
        free(p);
    } else if (to == 0) {
        CHECK(__kestro_realloc(LEAD(a), p, 0) == nullptr);  // released by the C library
    } else {
        uint8_t *q = (uint8_t *)__kestro_realloc(LEAD(a), p, to);
        CHECK(q != nullptr);
        // The block had size + 1 bytes, so the comparison includes index size unless the new block
        // is shorter.
        for (size_t i = 0; i <= size && i < to; ++i) CHECK_EQ(q[i], (uint8_t)i);
        free(q);  // still the C library's block
    }
    CHECK_EQ(kestro_fetch_callsite_tag(), tag);
    kestro_set_callsite_tag(tag);
    check_untouched();
}

size_t aligned_overhead(size_t alignment) {
    // Below the header size, one unit more than fits into it is added: alignment 16 gives 48 and
    // alignment 8 gives 40, while 64 gives 64.
    return alignment >= H ? alignment : (H / alignment + 1) * alignment;
}

void op_memalign(op_context &c) {
    charge_args a = lead(c);
    size_t alignment = (size_t)1 << (c.in.u8() % 14);
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!&__kestro_memalign || !room()) return;
    time_t before = time(nullptr);
    void *p = __kestro_memalign(LEAD(a), alignment, size);
    CHECK((uintptr_t)p % alignment == 0);
    fill(charged(a, p, size, aligned_overhead(alignment), before), 0, seed);
}

void op_posix_memalign(op_context &c) {
    charge_args a = lead(c);
    static const size_t alignments[] = {1, 2, 4, 8, 16, 24, 32, 64, 96, 256, 4096, 8192};
    size_t alignment = alignments[c.in.u8() % (sizeof alignments / sizeof *alignments)];
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!&__kestro_posix_memalign || !room()) return;
    // With 8-byte pointers, 1, 2 and 4 are too small and 24 and 96 are no powers of two; the other
    // seven are valid.
    bool valid = (alignment & (alignment - 1)) == 0 && alignment % sizeof(void *) == 0;
    void *sentinel = (void *)&c, *out = sentinel;
    kestro_callsite tag = threads[c.thread].tag;
    time_t before = time(nullptr);
    int rc = __kestro_posix_memalign(LEAD(a), &out, alignment, size);
    if (!valid) {  // the C library's verdict, passed on
        CHECK_EQ(rc, EINVAL);
        CHECK(out == sentinel);
        CHECK_EQ(kestro_fetch_callsite_tag(), tag);
        kestro_set_callsite_tag(tag);
        check_untouched();
        return;
    }
    CHECK_EQ(rc, 0);
    CHECK((uintptr_t)out % alignment == 0);
    fill(charged(a, out, size, aligned_overhead(alignment), before), 0, seed);
}

void op_valloc(op_context &c) {
    charge_args a = lead(c);
    bool rounded = c.in.u8() & 1;
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!&__kestro_valloc || !&__kestro_pvalloc || !room()) return;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    time_t before = time(nullptr);
    void *p = rounded ? __kestro_pvalloc(LEAD(a), size) : __kestro_valloc(LEAD(a), size);
    // A full page is added even to an exact multiple: 0 becomes 4096 and 4096 becomes 8192. The
    // records are charged with this rounded size, not with the one asked for.
    if (rounded) size = size / page * page + page;
    CHECK((uintptr_t)p % page == 0);
    fill(charged(a, p, size, page, before), 0, seed);
}

const char *const strings[] = {"", "x", "kestro", "a string of some length, with a comma"};

void op_string(op_context &c) {
    charge_args a = lead(c);
    uint8_t which = c.in.u8();
    const char *src = strings[(which >> 3) % 4];
    size_t len = c.in.u8() % 48;
    int num = (int8_t)c.in.u8();
    if (!&__kestro_strdup || !room()) return;
    time_t before = time(nullptr);
    char *s = nullptr;
    std::string want;
    size_t size = 0;
    switch (which % 6) {
    case 0:
    case 1:
        // Since 6 is even, which & 1 agrees with the parity of the case and picks one of the two
        // names of the function.
        s = (which & 1 ? __kestro___strdup : __kestro_strdup)(LEAD(a), src);
        want.assign(src, strlen(src) + 1);
        size = want.size();
        break;
    case 2:
    case 3: {
        s = (which & 1 ? __kestro___strndup : __kestro_strndup)(LEAD(a), src, len);
        size_t n = strlen(src) < len ? strlen(src) : len;
        want.assign(src, n);
        // The block is sized by the limit and not by the string: "x" with a limit of 5 takes 6
        // bytes, the remaining five being zero.
        want.resize(len + 1, '\0');
        size = len + 1;
        break;
    }
    case 4: {
        char buf[128];
        int n = snprintf(buf, sizeof buf, "%s=%d", src, num);
        CHECK_EQ(__kestro_asprintf(LEAD(a), &s, "%s=%d", src, num), n);
        // The printed length leaves out the terminating null, which the block includes.
        want.assign(buf, n + 1);
        size = want.size();
        break;
    }
    default: {
        s = __kestro_tempnam(LEAD(a), "/tmp", "kf");
        if (!s) {  // the C library could not make a name
            check_untouched();
            return;
        }
        want.assign(s, strlen(s) + 1);
        size = want.size();
        break;
    }
    }
    mblock &b = charged(a, s, size, H, before);
    b.bytes.assign(want.begin(), want.end());
    check_block_bytes(b);
}

void op_string_refusals(op_context &c) {
    charge_args a = lead(c);
    if (!&__kestro_strdup) return;
    kestro_callsite tag = threads[c.thread].tag;
    CHECK(__kestro_strdup(LEAD(a), nullptr) == nullptr);
    CHECK(__kestro_strndup(LEAD(a), nullptr, 4) == nullptr);
    CHECK_EQ(__kestro_asprintf(LEAD(a), nullptr, "%d", 1), -1);
    CHECK_EQ(kestro_fetch_callsite_tag(), tag);
    kestro_set_callsite_tag(tag);
    check_untouched();
}

// The tag belongs to the thread the operation runs on, so both the library call and the model use
// c.thread's own.
void op_tag(op_context &c) {
    uint8_t k = c.in.u8();
    mthread &t = threads[c.thread];
    if (k & 1) {
        CHECK_EQ(kestro_fetch_callsite_tag(), t.tag);
        t.tag = 0;
    } else {
        static const kestro_callsite tags[4] = {0, 5, 0x7777, 1};
        t.tag = tags[(k >> 1) & 3];
        kestro_set_callsite_tag(t.tag);
    }
}

void op_cs_control(op_context &c) {
    uint8_t k = c.in.u8() % 4;
    const char *err = nullptr;
    switch (k) {
    case 0: {  // start
        int rc = kestro_malloc_cs_start(&err);
        if (trk.always_off) {
            CHECK_EQ(rc, 0);
        } else if (trk.cs_st == 2) {
            CHECK_EQ(rc, -1);
            CHECK(err == malloc_dbg_cs_err_str_on);
        } else {
            CHECK_EQ(rc, 0);
            // From state 0 this opens a new epoch as well; from state 1 it merely goes on counting
            // into the kept records.
            cs_started_from(trk.cs_st);
        }
        break;
    }
    case 1:
        CHECK_EQ(kestro_malloc_cs_stop(), 0);
        if (trk.cs_st == 2) trk.cs_st = 1;
        break;
    case 2: {  // clear
        int rc = kestro_malloc_cs_clear(&err);
        if (trk.cs_st == 2) {
            CHECK_EQ(rc, -1);
            CHECK(err == malloc_dbg_cs_err_str_no_stop);
            break;
        }
        CHECK_EQ(rc, 0);
        trk.cs_st = 0;
        trk.cs.clear();
        trk.cs_idx = trk.cs_threads = -1;
        // Registrations end with the records, so each thread draws a new table slot at its next
        // counted allocation.
        for (mthread &t : threads) t.cs_registered = false;
        for (mblock &b : blocks) b.cs_rec = -1;
        break;
    }
    default:
        check_cs_pool();
    }
    if (k == 1 || k == 3 || (k == 2 && trk.cs_st == 0)) CHECK(err == nullptr);
}

void op_bt_control(op_context &c) {
    uint8_t k = c.in.u8();
    const char *err = nullptr;
    switch (k % 4) {
    case 0: {  // start
        static const kestro_callsite callsites[4] = {0x7777, 2, 0, 513};
        kestro_callsite callsite = callsites[(k >> 2) & 3];
        uint32_t depth = c.in.u8() % 18;  // 0 and 17 are refused
        int rc = kestro_malloc_bt_start(callsite, depth, &err);
        if (trk.always_off) {
            CHECK_EQ(rc, 0);
        } else if (trk.bt_st != 0) {
            // The depth byte was read but plays no part in a resume, so trk.bt_depth keeps the
            // depth the existing records were laid out with.
            if (callsite == trk.tracked) {
                CHECK_EQ(rc, 0);
                trk.bt_st = 2;
            } else {
                CHECK_EQ(rc, -1);
                CHECK(err == malloc_dbg_bt_err_str_on);
            }
        } else if (depth == 0 || depth > KESTRO_BT_MAX_DEPTH) {
            CHECK_EQ(rc, -1);
            CHECK(err == malloc_dbg_bt_err_str_invalid_depth);
        } else {
            CHECK_EQ(rc, 0);
            trk.bt_depth = depth;
            trk.epoch += 0x10000u;
            trk.tracked = callsite;
            trk.bt_st = 2;
        }
        break;
    }
    case 1:
        CHECK_EQ(kestro_malloc_bt_stop(), 0);
        if (trk.bt_st == 2) trk.bt_st = 1;
        break;
    case 2: {
        int rc = kestro_malloc_bt_clear(&err);
        if (trk.bt_st == 2) {
            CHECK_EQ(rc, -1);
            CHECK(err == malloc_dbg_bt_err_str_no_stop);
            break;
        }
        CHECK_EQ(rc, 0);
        trk.bt_st = 0;
        // In state 0 check_tracking_globals expects the traced call site to be 0.
        trk.tracked = 0;
        trk.bt.clear();
        trk.bt_idx = trk.bt_threads = -1;
        for (mthread &t : threads) t.bt_registered = false;
        for (mblock &b : blocks) b.bt_rec = -1;
        break;
    }
    default:
        check_bt_pool();
    }
}

void op_stack(op_context &c) {
    uint8_t n = c.in.u8();
    uintptr_t words[KESTRO_BT_MAX_DEPTH];
    for (uintptr_t &w : words) {
        uint8_t b = c.in.u8();
        w = (uintptr_t)(b & 7) << 3 | (uintptr_t)(b >> 3 & 3) << 12;
    }
    // All words are read whatever the count, so this operation has a fixed length in the input.
    // The count runs from 0 to the full depth.
    sequence_set_stack(words, n % (KESTRO_BT_MAX_DEPTH + 1));
}

void op_report(op_context &c) { check_report(c.in.u8() & 1); }

void op_always_on(op_context &c) {
    uint32_t on = c.in.u8() % 3;  // 0 off; 1 and 2 on
    CHECK_EQ(kestro_always_on_stats_onoff(on), on == 0 ? 1 : 0);
    // The tracking states are left alone: switching the statistics off does not stop a tracking
    // that runs.
    trk.always_off = on == 0;
}

void op_reset_slot(op_context &c) {
    uint8_t k = c.in.u8();
    if (!slot_resets_left) return;
    --slot_resets_left;
    // Byte 7 picks the group row, slot 3.
    mslot &s = slots[k & 1][(k >> 1) % slot_count];
    s.lib = nullptr;  // the caller drops its record; the next use makes another
    s.rec = -1;
}

// Zeroing inside a live block.
void op_zero_block(op_context &c) {
    mblock *b = pick_block(c.in);
    uint16_t at = c.in.u16(), len = c.in.u16();
    uint8_t how = c.in.u8();
    if (!b) return;
    size_t off = b->size ? at % (b->size + 1) : 0;
    size_t n = len % (b->size - off + 1);
    // Only how = 0 modulo 8 writes 0x3c; every other combination writes zeros, through one of the
    // two functions.
    int value = how & 3 ? 0 : 0x3c;
    if (how & 4) {
        bzero_cr(b->p + off, n);
        value = 0;
    } else {
        CHECK(memset_cr(b->p + off, value, n) == b->p + off);
    }
    for (size_t i = off; i < off + n; ++i) b->bytes[i] = (uint8_t)value;
    check_block_bytes(*b);
}

// Zeroing regions of chosen shapes in private and shared anonymous memory.
void op_zero_region(op_context &c) {
    constexpr size_t pages = 6;
    static uint8_t *arenas[2];
    size_t page = (size_t)sysconf(_SC_PAGESIZE), size = pages * page;
    uint8_t kind = c.in.u8() & 1;
    uint32_t at = c.in.u32(), len = c.in.u32();
    uint8_t seed = c.in.u8();
    // Each arena is mapped at its first use and kept for the process, so later calls work on pages
    // already touched.
    if (!arenas[kind]) {
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_ANONYMOUS | (kind ? MAP_SHARED : MAP_PRIVATE), -1, 0);
        CHECK(m != MAP_FAILED);
        arenas[kind] = (uint8_t *)m;
    }
    uint8_t *a = arenas[kind];
    size_t off = at % size, n = len % (size - off + 1);
    if (seed & 1) off = off / page * page;  // page-aligned starts
    if (seed & 2) n = n / page * page;
    if (off + n > size) n = size - off;
    for (size_t i = 0; i < size; ++i) a[i] = (uint8_t)(seed + i);
    bzero_cr(a + off, n);
    for (size_t i = 0; i < size; ++i) {
        uint8_t want = i >= off && i < off + n ? 0 : (uint8_t)(seed + i);
        if (a[i] != want)
            fail(__LINE__, "%s arena byte %zu of zeroed [%zu, %zu): %02x", kind ? "shared" : "private",
                 i, off, off + n, a[i]);
    }
}

// The thread's tables: made once, the same ever after, owned by the thread.
void op_tables(op_context &c) {
    c.in.u8();
    mthread &t = threads[c.thread];
    CHECK_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);
    hash_table *ti = get_my_ti_hash_table_handle(), *g = get_my_hash_table_handle();
    CHECK(ti && g && ti != g);
    if (!t.type_table) {
        t.type_table = ti;
        t.group_table = g;
    }
    CHECK(ti == t.type_table && g == t.group_table);
    // This has to run on the thread that the operation was sent to, since it compares with the
    // calling thread.
    CHECK(pthread_equal(ti->owner, pthread_self()) && pthread_equal(g->owner, pthread_self()));
    bool listed[2] = {false, false};
    for (int k = 0; k < 2; ++k)
        for (hash_table_node *n = k ? get_first_hash_table() : get_first_ti_hash_table(); n;
             n = n->next)
            listed[k] = listed[k] || n->table == (k ? g : ti);
    CHECK(listed[0] && listed[1]);
}

// Write interception: a registry of at most four callbacks, called newest
// first; the super handle of each thread.
struct mintercept {
    std::vector<int> registered;  // newest first
    // The registry, this count and the held handles carry over from one input to the next;
    // begin_input does not reset them.
    uint32_t init_count;
    int calls[8];
    int ncalls;
} icpt;

template <int id> uintptr_t intercept_cb(void *, uintptr_t first, uintptr_t) {
    // Records the order of the calls for op_intercept to compare; it resets ncalls before each
    // report.
    if (icpt.ncalls < 8) icpt.calls[icpt.ncalls++] = id;
    return (uintptr_t)(id + 1) * 0x100 + first;
}
const kestro_write_intercept_fn intercept_cbs[5] = {intercept_cb<0>, intercept_cb<1>,
                                                    intercept_cb<2>, intercept_cb<3>,
                                                    intercept_cb<4>};

void op_intercept(op_context &c) {
    uint8_t k = c.in.u8(), arg = c.in.u8();
    mthread &t = threads[c.thread];
    int id = arg % 5;
    switch (k % 5) {
    case 0: {
        uint32_t *count = __vyl_init();
        CHECK_EQ(*count, ++icpt.init_count);
        break;
    }
    case 1: {  // register
        int rc = __kestro_mem_intercept_write_register(intercept_cbs[id]);
        bool known = false;
        for (int r : icpt.registered) known = known || r == id;
        if (known) {
            CHECK_EQ(rc, 0);
        } else if (icpt.registered.size() == 4) {
            CHECK_EQ(rc, -1);
        } else {
            CHECK_EQ(rc, 0);
            // Inserting in front keeps the list in calling order, newest first.
            icpt.registered.insert(icpt.registered.begin(), id);
        }
        break;
    }
    case 2:  // unregister
        CHECK_EQ(__kestro_mem_intercept_write_unregister(intercept_cbs[id]), 0);
        for (size_t i = 0; i < icpt.registered.size(); ++i)
            if (icpt.registered[i] == id) icpt.registered.erase(icpt.registered.begin() + i);
        break;
    case 3: {  // the super handle: taken, or given back
        if (t.super_handle) {
            __kestro_free_super_handle();
            t.super_handle = false;
            CHECK(__CR__live_superh == nullptr);
        } else {
            void *h = __kestro_get_super_handle();
            if (icpt.init_count == 0) {
                CHECK(h == nullptr);
                // Leaves t.super_handle false, so the next operation of this kind tries again to
                // take one.
                break;
            }
            CHECK(h != nullptr && h == __CR__live_superh);
            for (int i = 0; i < 8; ++i) CHECK_EQ(((uint8_t *)h)[i], 0xf0);
            t.super_handle = true;
        }
        break;
    }
    default: {  // a report with the thread's live handle (null while it holds none)
        void *h = __CR__live_superh;
        // The thread's live pointer and the model's flag must agree, whichever inputs took or gave
        // back the handle.
        CHECK((h != nullptr) == t.super_handle);
        icpt.ncalls = 0;
        uintptr_t rc = __vyl_mem_interceptwrite(h, arg, 7);
        CHECK_EQ((size_t)icpt.ncalls, icpt.registered.size());
        for (int i = 0; i < icpt.ncalls; ++i) CHECK_EQ(icpt.calls[i], icpt.registered[i]);
        uintptr_t want = icpt.registered.empty() ? (uintptr_t)h
                                                 : (uintptr_t)(icpt.registered.back() + 1) * 0x100 + arg;
        CHECK_EQ(rc, want);
        CHECK(__vyl_mem_interceptread(h) == h);
    }
    }
}

// Many allocations at distinct call sites (and, at the traced one, from
// distinct stacks), each released at once: the pools run full.
void op_burst(op_context &c) {
    charge_args a = lead(c);
    uint16_t n = c.in.u16();
    bool traced = c.in.u8() & 1;
    size_t count = n % 97 == 0 ? 8300 : n % 600;
    if (!room()) return;
    uintptr_t saved[KESTRO_BT_MAX_DEPTH];
    // The burst changes the chosen stack, so words and count are saved here and put back at the
    // end for the operations that follow.
    uint32_t saved_count = stack_count;
    memcpy(saved, stack_words, sizeof saved);
    for (size_t i = 0; i < count; ++i) {
        charge_args ai = a;
        if (traced) {
            // While traced records exist, the burst uses their call site, so that each round adds
            // a backtrace until the pool is full. Otherwise it repeats the call site of the input.
            ai.callsite = trk.bt_st ? trk.tracked : a.callsite;
            uintptr_t words[KESTRO_BT_MAX_DEPTH] = {};
            for (int w = 0; w < KESTRO_BT_MAX_DEPTH; ++w) words[w] = 0x40000 + i * 64 + w * 8;
            sequence_set_stack(words, KESTRO_BT_MAX_DEPTH);
        } else {
            ai.callsite = 0x10000 + i;
        }
        time_t before = time(nullptr);
        void *p = __kestro_malloc(ai.callsite, &slots[0][a.type_slot].lib, slot_names[0][a.type_slot],
                                  &slots[1][a.group_slot].lib, slot_names[1][a.group_slot], 8);
        // If a tag is pending, the first round spends it and is counted at the tag's call site
        // instead of its own.
        mblock &b = charged(ai, p, 8, H, before);
        fill(b, 0, (uint8_t)i);
        check_block_bytes(b);
        __kestro_free(b.p);
        released(b);
        blocks.pop_back();
    }
    sequence_set_stack(saved, saved_count);
}

using op_fn = void (*)(op_context &);
// The position is the operation's code, so inserting or moving an entry changes what existing
// inputs do. Listing an operation twice makes it twice as likely; there are 30 entries.
const op_fn ops[] = {
    op_malloc, op_malloc, op_free, op_free, op_free_foreign_or_null, op_overflow, op_calloc,
    op_realloc, op_realloc, op_realloc_foreign, op_memalign, op_posix_memalign, op_valloc,
    op_string, op_string_refusals, op_tag, op_cs_control, op_cs_control, op_bt_control,
    op_bt_control, op_stack, op_report, op_always_on, op_reset_slot, op_zero_block,
    op_zero_region, op_tables, op_intercept, op_intercept, op_burst,
};
constexpr size_t op_count = sizeof ops / sizeof *ops;

// ---- one input ------------------------------------------------------------------------------

void check_after_op() {
    // Looks at records that a slot or a live block still refers to. Records dropped by a slot
    // reset, with no block left, wait for end_input, which keeps each step cheap.
    for (int k = 0; k < 2; ++k)
        for (const mslot &s : slots[k])
            if (s.rec >= 0) check_record(records[s.rec]);
    for (const mblock &b : blocks) {
        check_record(records[b.type_rec]);
        check_record(records[b.group_rec]);
    }
    check_tracking_globals();
    // Long pools, as a burst leaves them, are skipped here for speed and compared by the show
    // operations and at the end.
    if (trk.cs.size() <= 64) check_cs_pool();
    if (trk.bt.size() <= 64) check_bt_pool();
}

// Every input starts from the same tracking state: nothing counted, no tag,
// the always-on statistics on.
void begin_input() {
    static bool first = true;
    if (first) {
        first = false;
        threads[0].tid = (int32_t)syscall(SYS_gettid);
        // The library's epoch is not reset between inputs, so the model takes it over once and
        // follows it from there.
        trk.epoch = ld(cur_epoch);
        std::function<void()> noop = [] {};
        // An empty job starts the helper, so its thread id is known before anything is compared
        // with it.
        helper.run(noop);
    }
    const char *err;
    for (int t = 0; t < 2; ++t) {
        std::function<void()> untag = [] { kestro_fetch_callsite_tag(); };
        // Tags are kept per thread, so the helper has to clear its own.
        if (t) helper.run(untag);
        else untag();
        threads[t].tag = 0;
    }
    // The stop comes first because a clear is refused while tracking runs.
    kestro_malloc_cs_stop();
    CHECK_EQ(kestro_malloc_cs_clear(&err), 0);
    kestro_malloc_bt_stop();
    CHECK_EQ(kestro_malloc_bt_clear(&err), 0);
    kestro_always_on_stats_onoff(1);
    // Records, slots and the automatic start's state are left out on purpose: the library keeps
    // them for the process, and so must the model.
    trk.cs_st = trk.bt_st = 0;
    trk.tracked = 0;
    trk.cs.clear();
    trk.bt.clear();
    trk.cs_idx = trk.cs_threads = trk.bt_idx = trk.bt_threads = -1;
    trk.always_off = false;
    for (mthread &t : threads) t.cs_registered = t.bt_registered = false;
    uintptr_t words[KESTRO_BT_MAX_DEPTH];
    for (uint32_t i = 0; i < KESTRO_BT_MAX_DEPTH; ++i) words[i] = 0x1000 + 8 * i;
    sequence_set_stack(words, KESTRO_BT_MAX_DEPTH);
    check_tracking_globals();
}

// Every block goes back; then every record, both reports and the pools
// must come out exactly as the model has them.
void end_input() {
    while (!blocks.empty()) {
        mblock &b = blocks.back();
        check_block_bytes(b);
        // All blocks are released on this thread, also those that the helper allocated; the
        // charges go back to the same records either way.
        __kestro_free(b.p);
        released(b);
        blocks.pop_back();
    }
    // Here every record is compared, including those no slot or block refers to any more.
    for (const mrecord &r : records) check_record(r);
    check_tracking_globals();
    check_cs_pool();
    check_bt_pool();
    check_report(0);
    check_report(1);
}

}  // namespace

void sequence_set_stack(const uintptr_t *words, uint32_t count) {
    // The count must not exceed KESTRO_BT_MAX_DEPTH, the size of the array. Words beyond it keep
    // old values, which are not read.
    memcpy(stack_words, words, count * sizeof *words);
    stack_count = count;
}

// The stack walker of backtrace tracking: reports the chosen stack.
extern "C" int ruvo_get_traceback(void **buffer, int size) {
    // Fills no more than the buffer holds and returns the number written; the frames missing up to
    // the traced depth are 0 in the model.
    int n = (int)stack_count < size ? (int)stack_count : size;
    for (int i = 0; i < n; ++i) buffer[i] = (void *)stack_words[i];
    return n;
}

void run_sequence(const uint8_t *data, size_t size) {
    begin_input();
    reader in{data, data + size};
    while (in.more()) {
        uint8_t code = in.u8();
        // The top bit chooses the thread and the low seven bits the operation: 0x9d runs entry 29,
        // op_burst, on the helper, and 0x1e wraps around to entry 0, op_malloc.
        op_context c{in, code >> 7};
        const op_fn op = ops[(code & 0x7f) % op_count];
        // The checks run on the same thread as the operation. Capturing by reference is fine
        // because both ways of running the job finish before the loop goes on.
        std::function<void()> job = [&] {
            op(c);
            check_after_op();
        };
        if (c.thread) helper.run(job);
        else job();
        ++sequence_ops_executed;
    }
    end_input();
}
