// The shared mapping's reader against a mapping that a program's forked
// child keeps changing while it is read: every field the reader bounds
// flips, without pause, between what the preload library writes there and
// a value far outside. Each reading is whole and right, or refused; never
// a crash, never a throw.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "read/shared_read.h"
#include "read/shared_layout.h"
#include "recorder/shared_handover.h"

namespace {

using L = shared_layout<uintptr_t>;

const char maps_text[] = "00400000-00401000 r-xp 00000000 00:00 0 /bin/true\n";

// A field of the mapping, its right value and one far outside.
struct flip {
    void *at;
    size_t size;
    uint64_t good, bad;
};

void put(const flip &f, uint64_t v) {
    if (f.size == 8) __atomic_store_n((uint64_t *)f.at, v, __ATOMIC_RELAXED);
    else if (f.size == 4) __atomic_store_n((uint32_t *)f.at, (uint32_t)v, __ATOMIC_RELAXED);
    else __atomic_store_n((uintptr_t *)f.at, (uintptr_t)v, __ATOMIC_RELAXED);
}

void spin() {
    for (int i = 0; i < 200; i++) __asm__ __volatile__("");
}

TEST(shared_read, a_mapping_changed_while_it_is_read_is_read_whole_or_refused) {
    int fd = memfd_create("kestro-run", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)KESTRO_SHARED_SIZE), 0);
    const uint64_t size = L::store_offset + (1 << 20);
    char *m = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    // A mapping as the preload library leaves it: one site whose shard's
    // record lies in the store, a timeline of two samples, one line of maps.
    auto *h = (preload_shared *)m;
    memcpy(h->magic, KESTRO_SHARED_MAGIC, sizeof h->magic);
    h->version = KESTRO_SHARED_VERSION, h->pointer_bytes = sizeof(void *);
    h->base = (uintptr_t)m, h->size = size;
    h->maps = KESTRO_SHARED_HEADER, h->maps_size = L::maps_size;
    h->table = L::table_offset, h->store = L::store_offset;
    h->depth = 4, h->state = ps_ended;
    memcpy(m + KESTRO_SHARED_HEADER, maps_text, sizeof maps_text - 1);
    h->maps_at = 0, h->maps_len = sizeof maps_text - 1;
    auto *t = (L::table *)(m + L::table_offset);
    t->next = 1, t->claimed = 1;
    L::site &s = t->chunk0.sites[0];
    s.key = 1, s.depth = 1, s.frames[0] = 0x1234;
    char *store = m + L::store_offset;
    auto *rec = (L::record *)store;
    auto *desc = (L::desc *)(store + 512);
    auto *counters = (L::counters *)(store + 1024);
    rec->desc = (uintptr_t)desc, desc->counters = (uintptr_t)counters;
    counters->alloc_count = 3, counters->free_count = 1, counters->requested_bytes = 300;
    L::counts &c = t->chunk0.shard_counts[0][0];
    c.type_slot = (uintptr_t)rec, c.requested = 900;
    auto *line = (preload_timeline *)(store + 4096);
    line->count = 2, line->interval_ms = 100;
    line->samples[1] = {100, 300, 2};
    h->timeline = L::store_offset + 4096;

    const uint64_t far = (uint64_t)1 << 40;
    const uintptr_t far_p = (uintptr_t)0 - 4096;
    flip flips[] = {
        {&h->maps, 8, h->maps, far},
        {&h->maps_size, 8, h->maps_size, far},
        {&h->maps_at, 8, 0, far},
        {&h->maps_len, 8, h->maps_len, far},
        {&h->table, 8, h->table, far},
        {&h->store, 8, h->store, 0},
        {&h->timeline, 8, h->timeline, far},
        {&h->depth, 4, 4, 1000},
        {&t->next, 4, 1, 0xffffffffu},
        {&s.depth, 4, 1, 1000},
        {&c.type_slot, sizeof(uintptr_t), c.type_slot, far_p},
        {&rec->desc, sizeof(uintptr_t), rec->desc, far_p},
        {&desc->counters, sizeof(uintptr_t), desc->counters, far_p},
        {&line->count, 4, 2, 0xffffffffu},
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            for (const flip &f : flips) {
                put(f, f.bad), spin();
                put(f, f.good), spin();
            }
    }
    shared_view v;
    std::string why;
    ASSERT_EQ(map_shared(fd, &v, &why), shared_read) << why;
    unsigned whole = 0, refused = 0;
    // Both kinds of reading seen, unless a machine too loaded shows one alone.
    for (int i = 0; i < 1000000 || ((whole < 1000 || refused < 1000) && i < 20000000); i++) {
        process_dump d;
        if (!read_view(v, &d, &why)) {
            refused++;
            continue;
        }
        whole++;
        // What was read whole is what was there.
        ASSERT_EQ(d.maps, maps_text);
        ASSERT_EQ(d.sites.size(), 1u);
        ASSERT_EQ(d.sites[0].frames, std::vector<uintptr_t>{0x1234});
        ASSERT_EQ(d.sites[0].allocs, 3u);
        ASSERT_EQ(d.sites[0].live_bytes, 300u);
        ASSERT_EQ(d.samples.size(), 2u);
        ASSERT_EQ(d.samples[1].bytes, 300u);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unmap_shared(&v);
    munmap(m, size);
    close(fd);
    printf("%u readings whole, %u refused\n", whole, refused);
    EXPECT_GT(whole, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace

namespace {

// A process that asks kestro-run's socket for a mapping each time it reads
// a byte from go, and ends at its end; with grandchild, it first starts
// another such process of its own, which reads child_go.
pid_t asker(const std::string &name, int go, int child_go, const std::vector<int> &writers) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (int w : writers) close(w);
    setenv("KESTRO_RUN_SOCKET", name.c_str(), 1);
    if (child_go >= 0 && fork() == 0) go = child_go;
    char c;
    while (read(go, &c, 1) == 1) {
        int fd = shared_receive_from_env(5);
        if (fd >= 0) close(fd);
    }
    _exit(0);
}

}  // namespace

// Only the program is answered, and when asked its descendants (a
// grandchild here), never another process of the same user.
TEST(shared_read, only_the_program_and_when_asked_its_descendants_are_served) {
    std::string name;
    int listener = shared_listen(&name);
    ASSERT_GE(listener, 0);
    int go[3][2];
    for (auto &p : go) ASSERT_EQ(pipe(p), 0);
    std::vector<int> writers = {go[0][1], go[1][1], go[2][1]};
    pid_t program = asker(name, go[0][0], go[1][0], writers);
    pid_t other = asker(name, go[2][0], -1, writers);
    for (auto &p : go) close(p[0]);
    ASSERT_GT(program, 0);
    ASSERT_GT(other, 0);
    struct {
        const char *name;
        int who;  // 0 the program, 1 its child, 2 a process beside it
        bool descendants, served;
    } cases[] = {
        {"the program", 0, false, true},
        {"its child, not asked for", 1, false, false},
        {"its child, asked for", 1, true, true},
        {"a process beside it", 2, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write(go[c.who][1], "a", 1), 1);
        pollfd p = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        pid_t peer = 0;
        int fd = shared_serve(listener, program, c.descendants, &peer);
        EXPECT_EQ(fd >= 0, c.served) << fd;
        if (fd >= 0) {
            EXPECT_NE(peer, 0);
            EXPECT_EQ(peer == program, c.who == 0);
            close(fd);
        }
    }
    for (auto &p : go) close(p[1]);
    int status;
    EXPECT_EQ(waitpid(program, &status, 0), program);
    EXPECT_EQ(waitpid(other, &status, 0), other);
    close(listener);
}
