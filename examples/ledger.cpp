// The host's own account of its instrumented blocks: what the library's
// figures must come to.
#include <pthread.h>
#include <string.h>

#include <map>
#include <string>

#include "host.h"

namespace {

// Guards the three maps and next_seq. note_alloc and take touch them without locking, so their
// callers must already hold it; taking it again inside either would lock the same mutex twice.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::map<void *, ledger_block> live;
std::map<std::string, name_figures> by_type, by_group;
uint64_t next_seq;

// Names live as the maps' keys, which are never erased.
const char *intern(std::map<std::string, name_figures> &names, const char *name) {
    // emplace leaves an existing entry's figures alone, so a repeated name gives back the same key
    // pointer. Map nodes don't move on insertion, which lets ledger_block keep the bare pointer.
    return names.emplace(name, name_figures{}).first->first.c_str();
}

// Counts only grow, while the byte sums follow live blocks because discharge subtracts from them.
// A 0-byte block adds nothing to requested_bytes, its overhead to allocated_bytes and one to
// zero_size_count, which a release does not lower.
void charge(name_figures &f, size_t size, size_t overhead) {
    ++f.alloc_count;
    f.requested_bytes += size;
    f.allocated_bytes += size + overhead;
    if (size == 0) ++f.zero_size_count;
}

void discharge(name_figures &f, size_t size, size_t overhead) {
    ++f.free_count;
    f.requested_bytes -= size;
    f.allocated_bytes -= size + overhead;
}

}  // namespace

size_t block_overhead(void) { return sizeof(alloc_header); }

// The smallest multiple of the alignment that leaves room for the header.
size_t aligned_overhead(size_t alignment) {
    const size_t h = sizeof(alloc_header);
    return alignment >= h ? alignment : (h / alignment + 1) * alignment;
}

static void note_alloc(void *p, const char *type, const char *group, size_t size,
                       size_t overhead) {
    // The block belongs to the thread that notes it, whichever thread releases it later.
    ledger_block b{intern(by_type, type), intern(by_group, group), size, overhead, current_tid(),
                   next_seq++};
    live[p] = b;
    charge(by_type[b.type], size, overhead);
    charge(by_group[b.group], size, overhead);
}

void ledger_alloc(void *p, const char *type, const char *group, size_t size, size_t overhead) {
    if (!p) return;
    pthread_mutex_lock(&lock);
    note_alloc(p, type, group, size, overhead);
    pthread_mutex_unlock(&lock);
}

static bool take(void *p, ledger_block *out) {
    auto it = live.find(p);
    if (it == live.end()) return false;
    *out = it->second;
    live.erase(it);
    return true;
}

void ledger_free(void *p) {
    ledger_block b;
    pthread_mutex_lock(&lock);
    // A null or unnoted pointer changes no figure, so free_count rises only for blocks that were
    // in the live map.
    if (p && take(p, &b)) {
        discharge(by_type[b.type], b.size, b.overhead);
        discharge(by_group[b.group], b.size, b.overhead);
    }
    pthread_mutex_unlock(&lock);
}

// Only the live entry goes; the totals stay charged until ledger_resized knows the outcome. A
// pointer that was not noted yields an all-zero block.
ledger_block ledger_detach(void *p) {
    ledger_block b{};
    pthread_mutex_lock(&lock);
    if (p) take(p, &b);
    pthread_mutex_unlock(&lock);
    return b;
}

void ledger_resized(void *old, const ledger_block &was, void *p, const char *type,
                    const char *group, size_t size, size_t overhead) {
    pthread_mutex_lock(&lock);
    if (!p) {
        live[old] = was;  // a failed resize leaves the old block as it was
    } else {
        // A successful resize counts as one release and one allocation, even at the same address.
        // The new entry gets a fresh sequence number and the resizing thread's id.
        discharge(by_type[was.type], was.size, was.overhead);
        discharge(by_group[was.group], was.size, was.overhead);
        note_alloc(p, type, group, size, overhead);
    }
    pthread_mutex_unlock(&lock);
}

uint64_t ledger_mark(void) {
    pthread_mutex_lock(&lock);
    // This is the number the next block will get: after blocks 0, 1 and 2 the mark is 3, and
    // ledger_live_of_thread skips sequence numbers below 3.
    uint64_t m = next_seq;
    pthread_mutex_unlock(&lock);
    return m;
}

bool ledger_name(bool group, const char *name, name_figures *out) {
    pthread_mutex_lock(&lock);
    auto &names = group ? by_group : by_type;
    auto it = names.find(name);
    bool found = it != names.end();
    if (found) *out = it->second;
    pthread_mutex_unlock(&lock);
    return found;
}

// The names stay valid: entries are never erased.
size_t ledger_names(bool group, const char **names, size_t max) {
    pthread_mutex_lock(&lock);
    size_t n = 0;
    for (const auto &e : group ? by_group : by_type)
        if (n < max) names[n++] = e.first.c_str();
    pthread_mutex_unlock(&lock);
    return n;
}

live_figures ledger_live_of_thread(pid_t tid, uint64_t since) {
    live_figures f{0, 0};
    pthread_mutex_lock(&lock);
    for (const auto &e : live) {
        if (e.second.tid != tid || e.second.seq < since) continue;
        ++f.blocks;
        f.bytes += e.second.size;
    }
    pthread_mutex_unlock(&lock);
    return f;
}
