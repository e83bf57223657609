// From bytes to operations: each input byte names an operation (its top bit
// the thread) and the operation reads its arguments after it. Also the
// frame of one input: the state every input starts from and the checks
// that close it.
#include "sequence.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

uint64_t sequence_ops_executed;

namespace seq {

// Sizes of every kind the paths treat differently: zero, small, around a
// page (where merge advice and zeroing start to matter), a few pages.
size_t size_from(reader &in) {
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

charge_args lead(op_context &c) {
    static const kestro_callsite callsites[8] = {1, 2, 3, 513, 0x7777, 0x1234567, 40, 0};
    uint8_t s = c.in.u8();
    return {c.thread, callsites[s & 7], (s >> 3) % slot_count, c.in.u8() % slot_count};
}

mblock *pick_block(reader &in) {
    if (blocks.empty()) {
        in.u8();
        return nullptr;
    }
    return &blocks[in.u8() % blocks.size()];
}

// ---- the helper thread ---------------------------------------------------------------
// Operations may run on a second thread, synchronously: its tables, tag and
// tracking registrations are its own, and blocks pass between the two.

class helper_thread {
  public:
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
            threads[1].tid = (int32_t)syscall(SYS_gettid);
            for (;;) {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return job_ != nullptr; });
                (*job_)();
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

// An operation's code byte: the low seven bits, modulo the table, pick the
// entry; the top bit runs it on the helper thread. The order is the input
// format the corpus is written in: never reorder it (an entry added at the
// end changes only what the codes past the old end mean).
using op_fn = void (*)(op_context &);
const op_fn ops[] = {
    op_malloc, op_malloc, op_free, op_free, op_free_foreign_or_null, op_edge_sizes, op_calloc,
    op_realloc, op_realloc, op_realloc_foreign, op_memalign, op_posix_memalign, op_valloc,
    op_string, op_string_refusals, op_tag, op_cs_control, op_cs_control, op_bt_control,
    op_bt_control, op_stack, op_report, op_always_on, op_reset_slot, op_zero_block,
    op_zero_region, op_tables, op_intercept, op_intercept, op_burst,
};
constexpr size_t op_count = sizeof ops / sizeof *ops;

// ---- one input ------------------------------------------------------------------------------

void check_after_op() {
    for (int k = 0; k < 2; ++k)
        for (const mslot &s : slots[k])
            if (s.rec >= 0) check_record(records[s.rec]);
    for (const mblock &b : blocks) {
        check_record(records[b.type_rec]);
        check_record(records[b.group_rec]);
    }
    check_tracking_globals();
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
        trk.epoch = ld(cur_epoch);
        std::function<void()> noop = [] {};
        helper.run(noop);
    }
    const char *err;
    for (int t = 0; t < 2; ++t) {
        std::function<void()> untag = [] { kestro_fetch_callsite_tag(); };
        if (t) helper.run(untag);
        else untag();
        threads[t].tag = 0;
    }
    kestro_malloc_cs_stop();
    CHECK_EQ(kestro_malloc_cs_clear(&err), 0);
    kestro_malloc_bt_stop();
    CHECK_EQ(kestro_malloc_bt_clear(&err), 0);
    kestro_always_on_stats_onoff(1);
    giant_grants_left = giant_grants;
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
        __kestro_free(b.p);
        released(b);
        blocks.pop_back();
    }
    for (const mrecord &r : records) check_record(r);
    check_tracking_globals();
    check_cs_pool();
    check_bt_pool();
    check_report(0);
    check_report(1);
}

}  // namespace seq

using namespace seq;

void sequence_set_stack(const uintptr_t *words, uint32_t count) {
    memcpy(stack_words, words, count * sizeof *words);
    stack_count = count;
}

// The stack walker of backtrace tracking: reports the chosen stack.
extern "C" int ruvo_get_traceback(void **buffer, int size) {
    int n = (int)stack_count < size ? (int)stack_count : size;
    for (int i = 0; i < n; ++i) buffer[i] = (void *)stack_words[i];
    return n;
}

void run_sequence(const uint8_t *data, size_t size) {
    begin_input();
    reader in{data, data + size};
    while (in.more()) {
        uint8_t code = in.u8();
        op_context c{in, code >> 7};
        const op_fn op = ops[(code & 0x7f) % op_count];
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
