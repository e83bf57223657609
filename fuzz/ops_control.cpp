// The operations that steer the library rather than allocate: tags, both
// kinds of tracking, the stack walker, reports, the always-on switch, slot
// resets, zeroing, tables, write interception and allocation bursts.
#include "sequence.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace seq {

// An odd byte fetches the tag, which also clears it, so the model's copy goes to 0 as well. An
// even byte sets one of four: 4 gives (4 >> 1) & 3 = 2 and so 0x7777, a call site that
// op_bt_control can trace.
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

// The tracking state is 0 when cleared, 1 when stopped with its records kept and 2 while counting.
// Start moves 0 or 1 to 2, stop moves 2 to 1, and clear goes back to 0 but is refused in state 2.
void op_cs_control(op_context &c) {
    uint8_t k = c.in.u8() % 4;
    const char *err = nullptr;
    switch (k) {
    case 0: {  // start
        int rc = kestro_malloc_cs_start(&err);
        // With the always-on statistics off, a start reports success yet changes no state, so the
        // model stays as it was.
        if (trk.always_off) {
            CHECK_EQ(rc, 0);
        } else if (trk.cs_st == 2) {
            CHECK_EQ(rc, -1);
            CHECK(err == malloc_dbg_cs_err_str_on);
        } else {
            CHECK_EQ(rc, 0);
            cs_started_from(trk.cs_st);
        }
        break;
    }
    case 1:
        CHECK_EQ(kestro_malloc_cs_stop(), 0);
        // Stopping from state 0 succeeds too, but must not turn it into 1: there are no records to
        // keep.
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
        for (mthread &t : threads) t.cs_registered = false;
        // The records are gone, so a live block must not keep an index into the emptied vector for
        // its release to use.
        for (mblock &b : blocks) b.cs_rec = -1;
        break;
    }
    default:
        check_cs_pool();
    }
    // The message pointer must stay null after a stop, a show and a clear that worked. A refused
    // clear leaves state 2, so state 0 picks out the successful one.
    if (k == 1 || k == 3 || (k == 2 && trk.cs_st == 0)) CHECK(err == nullptr);
}

// The low two bits pick the action and the next two the call site: 12 is a start (12 % 4 = 0) at
// callsites[3], 513. A start takes one more byte for the depth.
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
            // While records exist, a start at the same call site resumes: the new depth is
            // ignored, even one that would be refused, and the epoch stays, so older blocks still
            // match. Another call site is turned down.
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
            // The upper half of the epoch numbers the fresh starts of backtrace tracking:
            // 0x00010003 becomes 0x00020003. The lower half belongs to call-site tracking and
            // keeps its value.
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
        // Byte 0x0b gives 3 << 3 | 1 << 12 = 0x1018. Just 32 values are possible, so equal frames
        // and shared hash buckets come up often.
        w = (uintptr_t)(b & 7) << 3 | (uintptr_t)(b >> 3 & 3) << 12;
    }
    sequence_set_stack(words, n % (KESTRO_BT_MAX_DEPTH + 1));
}

void op_report(op_context &c) { check_report(c.in.u8() & 1); }

void op_always_on(op_context &c) {
    uint32_t on = c.in.u8() % 3;  // 0 off; 1 and 2 on
    // The result depends on the new setting alone, not on the one before it.
    CHECK_EQ(kestro_always_on_stats_onoff(on), on == 0 ? 1 : 0);
    trk.always_off = on == 0;
}

void op_reset_slot(op_context &c) {
    uint8_t k = c.in.u8();
    // The byte is taken before this test, so the operations that follow decode the same way once
    // the budget is spent.
    if (!slot_resets_left) return;
    --slot_resets_left;
    mslot &s = slots[k & 1][(k >> 1) % slot_count];
    // The model's entry in records stays, because live blocks may still be charged to it and give
    // their charges back later.
    s.lib = nullptr;  // the caller drops its record; the next use makes another
    s.rec = -1;
}

// Zeroing inside a live block.
void op_zero_block(op_context &c) {
    mblock *b = pick_block(c.in);
    uint16_t at = c.in.u16(), len = c.in.u16();
    uint8_t how = c.in.u8();
    if (!b) return;
    // The offset may equal the size, which leaves a length of 0. For a block of 100 bytes, at =
    // 205 gives 205 % 101 = 3 and len = 500 gives 500 % 98 = 10, so bytes 3 to 12 are written.
    size_t off = b->size ? at % (b->size + 1) : 0;
    size_t n = len % (b->size - off + 1);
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
    if (!arenas[kind]) {
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_ANONYMOUS | (kind ? MAP_SHARED : MAP_PRIVATE), -1, 0);
        CHECK(m != MAP_FAILED);
        arenas[kind] = (uint8_t *)m;
    }
    uint8_t *a = arenas[kind];
    // With 4096-byte pages the arena has 24576 bytes. For at = 5000, len = 9000 and seed = 3, the
    // range starts as [5000, 14000) and both roundings turn it into [4096, 12288), two whole
    // pages.
    size_t off = at % size, n = len % (size - off + 1);
    if (seed & 1) off = off / page * page;  // page-aligned starts
    if (seed & 2) n = n / page * page;
    if (off + n > size) n = size - off;
    for (size_t i = 0; i < size; ++i) a[i] = (uint8_t)(seed + i);
    bzero_cr(a + off, n);
    // The whole arena is compared, not just the range, so that a write before its start or past
    // its end shows up.
    for (size_t i = 0; i < size; ++i) {
        uint8_t want = i >= off && i < off + n ? 0 : (uint8_t)(seed + i);
        if (a[i] != want)
            FAIL("%s arena byte %zu of zeroed [%zu, %zu): %02x", kind ? "shared" : "private", i,
                 off, off + n, a[i]);
    }
}

// The thread's tables: made once, the same ever after, owned by the thread.
void op_tables(op_context &c) {
    // The value is not used; the byte is taken so that this operation has an argument like the
    // others.
    c.in.u8();
    mthread &t = threads[c.thread];
    CHECK_EQ(__kestro_init_tls_var_for_memory_tracking(), 1);
    hash_table *ti = get_my_ti_hash_table_handle(), *g = get_my_hash_table_handle();
    CHECK(ti && g && ti != g);
    // The first visit of a thread stores its two handles, and every later one must get the same
    // pointers back.
    if (!t.type_table) {
        t.type_table = ti;
        t.group_table = g;
    }
    CHECK(ti == t.type_table && g == t.group_table);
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
    uint32_t init_count;
    // There is room for more calls than the registry can hold, so that surplus calls are still
    // counted and fail the comparison.
    int calls[8];
    int ncalls;
} icpt;

// The result names the callback: id 2 with first = 0x10 returns 0x310. First is a single input
// byte here, so it cannot spill into the id part.
template <int id> uintptr_t intercept_cb(void *, uintptr_t first, uintptr_t) {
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
        // Registering a callback twice succeeds without a second entry or a new place in the
        // order. Five callbacks for four places make the full registry reachable.
        if (known) {
            CHECK_EQ(rc, 0);
        } else if (icpt.registered.size() == 4) {
            CHECK_EQ(rc, -1);
        } else {
            CHECK_EQ(rc, 0);
            icpt.registered.insert(icpt.registered.begin(), id);
        }
        break;
    }
    case 2:  // unregister
        CHECK_EQ(__kestro_mem_intercept_write_unregister(intercept_cbs[id]), 0);
        // Ids are distinct in the list, so at most one entry goes. Unregistering an unknown
        // callback also returns 0.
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
            // No handle is given out before __vyl_init has run at least once.
            if (icpt.init_count == 0) {
                CHECK(h == nullptr);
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
        CHECK((h != nullptr) == t.super_handle);
        icpt.ncalls = 0;
        uintptr_t rc = __vyl_mem_interceptwrite(h, arg, 7);
        CHECK_EQ((size_t)icpt.ncalls, icpt.registered.size());
        for (int i = 0; i < icpt.ncalls; ++i) CHECK_EQ(icpt.calls[i], icpt.registered[i]);
        // The value returned is that of the callback called last, which is the oldest one and so
        // back(). With none registered the handle itself comes back.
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
    // A multiple of 97, 0 included, asks for 8300 rounds; 700 leaves 700 % 97 = 21 and so asks for
    // 700 % 600 = 100.
    size_t count = n % 97 == 0 ? 8300 : n % 600;
    if (!room()) return;
    uintptr_t saved[KESTRO_BT_MAX_DEPTH];
    uint32_t saved_count = stack_count;
    memcpy(saved, stack_words, sizeof saved);
    for (size_t i = 0; i < count; ++i) {
        charge_args ai = a;
        if (traced) {
            ai.callsite = trk.bt_st ? trk.tracked : a.callsite;
            uintptr_t words[KESTRO_BT_MAX_DEPTH] = {};
            // Rounds are 64 apart in every word, so two rounds differ in each frame and not just
            // in the first ones.
            for (int w = 0; w < KESTRO_BT_MAX_DEPTH; ++w) words[w] = 0x40000 + i * 64 + w * 8;
            sequence_set_stack(words, KESTRO_BT_MAX_DEPTH);
        } else {
            ai.callsite = 0x10000 + i;
        }
        time_t before = time(nullptr);
        int e = arm_errno();  // a pool running full is no error of the caller's
        void *p = __kestro_malloc(LEAD(ai), 8);
        CHECK_ERRNO(e);
        mblock &b = charged(ai, p, 8, H, before);
        fill(b, 0, (uint8_t)i);
        check_block_bytes(b);
        e = arm_errno();
        __kestro_free(b.p);
        CHECK_ERRNO(e);
        released(b);
        // One block is live at a time, so the single free place that room() found is enough for
        // the whole burst.
        blocks.pop_back();
    }
    sequence_set_stack(saved, saved_count);
}

}  // namespace seq
