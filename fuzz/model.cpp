// The reference model: the state it keeps for the process and for each
// input, and the steps that predict what an operation did.
//
// The model is deliberately naive: plain vectors and maps, every figure
// computed the long way from what the operations did. It predicts every
// record's five counters, the header of every block, every cs_info and
// bt_info (counts, bytes, chain links), each thread's high-water marks, the
// tracking states, the counters of handed-out records and slots, cur_epoch,
// the callsite tags, both totals reports and the contents of every block.
#include "sequence.h"

#include <string.h>
#include <time.h>

namespace seq {

std::vector<mrecord> records;
std::map<stats_record *, int> record_of;

const char long_name[] = "a-type-name-that-is-longer-than-the-sixty-two-characters-a-record-keeps";
const char *const slot_names[2][slot_count] = {
    {"alpha", "beta", "alpha", long_name, "", "gamma"},
    {"grp-a", "grp-b", "grp-a", "beta", long_name, ""},
};
mslot slots[2][slot_count];
int onetti = -1;
// Each reset makes a record for the process's life, and every report walks
// them all: a bound keeps a long fuzzing process fast.
uint32_t slot_resets_left = 2000;

mthread threads[2];
mtracking trk;
uintptr_t stack_words[KESTRO_BT_MAX_DEPTH];
uint32_t stack_count;
std::vector<mblock> blocks;
uint32_t giant_grants_left;

std::string stored_name(const char *name) { return std::string(name).substr(0, KESTRO_NAME_MAX); }

// After a successful allocation through slot (kind, i): the record it is
// charged to, made if the slot was empty.
int bind(int kind, int i) {
    mslot &s = slots[kind][i];
    stats_record *now = ld(s.lib);
    CHECK(now != nullptr);
    if (s.rec >= 0) {
        CHECK(now == records[s.rec].lib);
        return s.rec;
    }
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
    CHECK(!record_of.count(now));
    records.push_back({now, stored_name(slot_names[kind][i]), kind ? group_kind : type_kind, {}});
    s.rec = (int)records.size() - 1;
    record_of[now] = s.rec;
    return s.rec;
}

void charge(int rec, size_t size, size_t total) {
    counts &c = records[rec].c;
    ++c.alloc;
    c.requested += size;
    c.allocated += total;
    c.zero += size == 0;
}

void discharge(int rec, size_t size, size_t total) {
    counts &c = records[rec].c;
    ++c.freed;
    c.allocated -= total;
    c.requested -= size;
}

int32_t draw(int32_t &counter, int32_t last) {
    if (counter >= last) return -1;
    return ++counter;
}

void cs_started_from(uint32_t st) {
    if (st == 0) trk.epoch = (trk.epoch & 0xffff0000u) | ((trk.epoch + 1) & 0xffffu);
    trk.cs_st = 2;
}

int cs_count(int ti, kestro_callsite callsite, size_t size) {
    mthread &t = threads[ti];
    uint32_t bucket = ((uint32_t)callsite * 20077u) & (KESTRO_CS_BUCKETS - 1);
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
    int32_t idx = draw(trk.cs_idx, KESTRO_CS_POOL_RECORDS - 1);
    if (idx < 0) return -1;
    trk.cs.push_back({ti, callsite, 1, 0, size, 0, t.cs_heads[bucket]});
    t.cs_heads[bucket] = idx;
    t.cs_by_callsite[callsite] = idx;
    return idx;
}

void raise_marks(int ti, int rec) {
    if (rec < 0) return;
    mthread &t = threads[ti];
    const mcs &r = trk.cs[rec];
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
    for (uint32_t i = 0; i < depth && i < stack_count; ++i) frames[i] = stack_words[i];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < depth; ++i) sum += (uint32_t)frames[i];
    uint32_t bucket = (sum >> 3) & (KESTRO_BT_BUCKETS - 1);
    if (!t.bt_registered) {
        if (draw(trk.bt_threads, KESTRO_BT_THREADS - 1) < 0) return -1;
        t.bt_registered = true;
        for (auto &c : t.bt_chains) c.clear();
    } else {
        std::vector<int> &chain = t.bt_chains[bucket];
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            mbt &r = trk.bt[*it];
            bool same = true;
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
        trk.auto_clock_set = true;
        trk.auto_clock_lo = before;
        trk.auto_clock_hi = time(nullptr);
    }
    return true;
}

// A block the library has just handed out: predicts its charges, its
// tracking and its header, and checks them.
mblock &charged(const charge_args &a, void *p, size_t size, size_t overhead, time_t before) {
    CHECK(p != nullptr);
    CHECK(blocks.size() < max_blocks);
    mthread &t = threads[a.thread];
    kestro_callsite callsite = a.callsite;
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
            if (time(nullptr) - trk.auto_clock_lo < 600) FAIL("automatic start too early");
            trk.auto_tried = true;
            cs_started_from(trk.cs_st);
            counted = true;
        } else if (before - trk.auto_clock_hi >= 600) {
            FAIL("no automatic start 600 seconds after the first allocation");
        }
    }
    bool tracked = false;
    if (counted) {
        b.cs_rec = cs_count(a.thread, callsite, size);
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
    CHECK_EQ(h->base, overhead == H ? 0 : (uintptr_t)p - overhead);
    CHECK(h->type_rec == records[b.type_rec].lib);
    CHECK(h->group_rec == records[b.group_rec].lib);
    CHECK(h->cs_rec == (b.cs_rec < 0 ? nullptr : ld(cs_info_block_pool) + b.cs_rec));
    CHECK(h->bt_rec == (b.bt_rec < 0 ? nullptr
                                     : kestro_malloc_get_bt_info_by_idx(ld(bt_info_block_pool),
                                                                        (uint32_t)b.bt_rec)));
    if (tracked) CHECK_EQ(h->epoch, (uintptr_t)trk.epoch);
    blocks.push_back(std::move(b));
    return blocks.back();
}

// The charges of a live block come off, as a release or the first half of a
// resize does.
void released(const mblock &b) {
    discharge(b.type_rec, b.size, b.size + b.overhead);
    discharge(b.group_rec, b.size, b.size + b.overhead);
    if (b.cs_rec >= 0 && trk.cs_st != 0 && ((b.epoch ^ trk.epoch) & 0xffffu) == 0) {
        ++trk.cs[b.cs_rec].free_cnt;
        trk.cs[b.cs_rec].free_bytes += b.size;
    }
    if (b.bt_rec >= 0 && trk.bt_st != 0 && ((b.epoch ^ trk.epoch) >> 16) == 0)
        ++trk.bt[b.bt_rec].free_cnt;
}

void fill(mblock &b, size_t from, uint8_t seed) {
    b.bytes.resize(b.size);
    for (size_t i = from; i < b.size; ++i) b.p[i] = b.bytes[i] = (uint8_t)(seed + i * 7);
}

void forget(mblock *b) {
    *b = std::move(blocks.back());
    blocks.pop_back();
}

}  // namespace seq
