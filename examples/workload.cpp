// Instrumented code: a video thread captures frames in bursts and hands them
// to a network thread, which releases them and queues packets; the main
// thread then keeps a still frame, configuration labels and log lines, and
// later releases the packets and buffers of the network thread. Every
// allocating call is written with the macros of <kestro/instrument.h>, so
// each call site has its own record slots; several sites share a type or
// group name. Every entry point of the family is used.
//
// The functions on the paths to capture_frame are extern and never inlined,
// so that backtraces name them.
#include <kestro/instrument.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host.h"

namespace {

constexpr size_t frame_bytes = 8192;
constexpr int burst_frames = 6;
constexpr int rounds = 3;
constexpr size_t thumb_side = 32;
constexpr size_t header_bytes = 32, grown_header_bytes = 96;
constexpr size_t packet_bytes = 64;
constexpr int packets_per_frame = 2;
constexpr int queued_packets = rounds * burst_frames * packets_per_frame;

// Blocks the steady state keeps, released by workload_release.
void *held[queued_packets + 32];
int held_count;

void hold(void *p) {
    if (p && held_count < (int)(sizeof held / sizeof held[0])) held[held_count++] = p;
}

void release(void *p) {
    ledger_free(p);
    KESTRO_FREE(p);
}

// One batch of frames at a time, handed from the video thread to the
// network thread; post returns once the batch has been released, so each
// burst starts with no frame outstanding.
struct mailbox {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    void *frames[burst_frames];
    int count;
    bool full, closed;
} box = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0, false, false};

void post(void *const *frames, int count) {
    pthread_mutex_lock(&box.lock);
    memcpy(box.frames, frames, count * sizeof frames[0]);
    box.count = count;
    box.full = true;
    pthread_cond_broadcast(&box.cond);
    while (box.full) pthread_cond_wait(&box.cond, &box.lock);
    pthread_mutex_unlock(&box.lock);
}

void close_box(void) {
    pthread_mutex_lock(&box.lock);
    box.closed = true;
    pthread_cond_broadcast(&box.cond);
    pthread_mutex_unlock(&box.lock);
}

// The network thread's packets, handed to the main thread at the join.
void *queue[queued_packets];
int queue_count;

}  // namespace

// ---- video thread -----------------------------------------------------------

__attribute__((noinline)) void *capture_frame(unsigned seq) {
    void *f = KESTRO_MALLOC("frame", "video", frame_bytes);
    ledger_alloc(f, "frame", "video", frame_bytes, block_overhead());
    if (f) memset(f, (int)(seq & 0xff), frame_bytes);
    return f;
}

__attribute__((noinline)) void capture_burst(void **frames, unsigned round) {
    for (int i = 0; i < burst_frames; ++i) frames[i] = capture_frame(round * burst_frames + i);
}

__attribute__((noinline)) void *capture_keyframe(void) {
    void *f = capture_frame(0xff);
    // A second "frame" site: the keyframe's thumbnail, zero-filled, released at once.
    void *thumb = KESTRO_CALLOC("frame", "video", thumb_side, thumb_side);
    ledger_alloc(thumb, "frame", "video", thumb_side * thumb_side, block_overhead());
    release(thumb);
    return f;
}

extern "C" void *video_thread_main(void *) {
    name_this_thread("video");
    void *frames[burst_frames];
    for (unsigned r = 0; r < rounds; ++r) {
        capture_burst(frames, r);
        post(frames, burst_frames);
    }
    close_box();
    return capture_keyframe();
}

// ---- network thread -----------------------------------------------------------

static void packetize(void *frame) {
    // A packet header, grown once the payload size is known, then sent.
    char *hdr = (char *)KESTRO_MALLOC("packet", "net", header_bytes);
    ledger_alloc(hdr, "packet", "net", header_bytes, block_overhead());
    if (!hdr) return;
    snprintf(hdr, header_bytes, "frame %02x", *(unsigned char *)frame);
    ledger_block was = ledger_detach(hdr);
    char *grown = (char *)KESTRO_REALLOC("packet", "net", hdr, grown_header_bytes);
    ledger_resized(hdr, was, grown, "packet", "net", grown_header_bytes, block_overhead());
    release(grown ? grown : hdr);
    for (int i = 0; i < packets_per_frame; ++i) {
        void *pkt = KESTRO_MALLOC("packet", "net", packet_bytes);
        ledger_alloc(pkt, "packet", "net", packet_bytes, block_overhead());
        if (pkt) memcpy(pkt, frame, packet_bytes);
        if (pkt && queue_count < queued_packets) queue[queue_count++] = pkt;
    }
}

// Buffers for the device: aligned descriptor rings and page-aligned rings,
// kept until the main thread releases them.
static void *net_buffers[4];
static bool net_buffers_aligned;

static void *aligned(void *p, size_t alignment, size_t size) {
    ledger_alloc(p, "dma", "net", size, aligned_overhead(alignment));
    net_buffers_aligned = net_buffers_aligned && p && (uintptr_t)p % alignment == 0;
    return p;
}

static void *paged(void *p, size_t size) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    ledger_alloc(p, "ring", "net", size, aligned_overhead(page));
    net_buffers_aligned = net_buffers_aligned && p && (uintptr_t)p % page == 0;
    return p;
}

static void make_net_buffers(void) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    net_buffers_aligned = true;
    net_buffers[0] = aligned(KESTRO_MEMALIGN("dma", "net", 64, 1024), 64, 1024);
    void *p = nullptr;
    int rc = KESTRO_POSIX_MEMALIGN("dma", "net", &p, 256, 2048);
    net_buffers[1] = aligned(rc == 0 ? p : nullptr, 256, 2048);
    net_buffers[2] = paged(KESTRO_VALLOC("ring", "net", 3000), 3000);
    // pvalloc charges the size rounded down to whole pages, plus one page.
    net_buffers[3] = paged(KESTRO_PVALLOC("ring", "net", 5000), (5000 / page + 1) * page);
}

extern "C" void *net_thread_main(void *) {
    name_this_thread("net");
    make_net_buffers();
    pthread_mutex_lock(&box.lock);
    for (;;) {
        while (!box.full && !box.closed) pthread_cond_wait(&box.cond, &box.lock);
        if (!box.full) break;
        for (int i = 0; i < box.count; ++i) {
            packetize(box.frames[i]);
            release(box.frames[i]);  // a frame of the video thread, released here
        }
        box.full = false;
        pthread_cond_broadcast(&box.cond);
    }
    pthread_mutex_unlock(&box.lock);
    return nullptr;
}

// ---- main thread ------------------------------------------------------------------

__attribute__((noinline)) void *take_still(void) { return capture_frame(0x51); }

static char *label(char *s) {
    ledger_alloc(s, "label", "config", s ? strlen(s) + 1 : 0, block_overhead());
    hold(s);
    return s;
}

static void keep_configuration(void) {
    label(KESTRO_STRDUP("label", "config", "eth0"));
    // strndup's block is always len + 1 bytes.
    char *s = KESTRO_STRNDUP("label", "config", "video-pipeline", 5);
    ledger_alloc(s, "label", "config", 6, block_overhead());
    hold(s);

    // The C library's internal aliases have no macro of their own: the
    // entry point at a site of the macros' making.
    label(KESTRO_AT_SITE(__kestro___strdup, "label", "config", "vlan7"));
    s = KESTRO_AT_SITE(__kestro___strndup, "label", "config", "mtu=1500", 3);
    ledger_alloc(s, "label", "config", 4, block_overhead());
    hold(s);

    char *path = KESTRO_TEMPNAM("path", "config", nullptr, "kex");  // a name only, no file
    ledger_alloc(path, "path", "config", path ? strlen(path) + 1 : 0, block_overhead());
    hold(path);

    void *none = KESTRO_MALLOC("empty", "config", 0);
    ledger_alloc(none, "empty", "config", 0, block_overhead());
    hold(none);
}

static void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char *fmt, ...) {
    char *line = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = KESTRO_VASPRINTF("line", "log", &line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    ledger_alloc(line, "line", "log", (size_t)n + 1, block_overhead());
    hold(line);
}

static void keep_log(int frames) {
    char *line = nullptr;
    int n = KESTRO_ASPRINTF("line", "log", &line, "%d frames, %d packets queued", frames,
                            queue_count);
    if (n >= 0) {
        ledger_alloc(line, "line", "log", (size_t)n + 1, block_overhead());
        hold(line);
    }
    log_line("%zu device buffers ready", sizeof net_buffers / sizeof net_buffers[0]);
}

__attribute__((noinline)) void workload_run(void) {
    name_this_thread("main");
    box.full = box.closed = false;
    queue_count = 0;
    pthread_t video, net;
    pthread_create(&net, nullptr, net_thread_main, nullptr);
    pthread_create(&video, nullptr, video_thread_main, nullptr);
    void *keyframe = nullptr;
    pthread_join(video, &keyframe);
    pthread_join(net, nullptr);

    // The other threads have ended: the main thread's first counted
    // allocation below sees their high-water marks complete.
    hold(keyframe);
    hold(take_still());
    keep_configuration();
    keep_log(rounds * burst_frames);
    for (int i = 0; i < queue_count; ++i) hold(queue[i]);  // released by this thread
    for (void *b : net_buffers) hold(b);
}

bool workload_buffers_aligned(void) { return net_buffers_aligned; }

void workload_release(void) {
    for (int i = 0; i < held_count; ++i) release(held[i]);
    held_count = 0;
}

workload_marks workload_expected_marks(void) {
    return workload_marks{burst_frames * frame_bytes, "frame", (uint32_t)queued_packets,
                          "packet"};
}
