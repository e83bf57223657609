// Instrumented code: a video thread captures frames in bursts and hands them
// to a network thread, which releases them and queues packets; the main
// thread then keeps a still frame, configuration labels and log lines, and
// later releases the packets. Every allocating call is written with the
// macros of <kestro/instrument.h>, so each call site has its own record
// slots; several sites share a type or group name.
//
// The functions on the paths to capture_frame are extern and never inlined,
// so that backtraces name them.
#include <kestro/instrument.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "host.h"

namespace {

constexpr size_t frame_bytes = 8192;
constexpr int burst_frames = 6;
constexpr int rounds = 3;
constexpr size_t thumb_bytes = 1024;
constexpr size_t packet_bytes = 64;
constexpr int packets_per_frame = 2;
constexpr int queued_packets = rounds * burst_frames * packets_per_frame;

// Blocks the steady state keeps, released by workload_release.
void *held[queued_packets + 32];
int held_count;

void hold(void *p) {
    if (p) held[held_count++] = p;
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
    // A second "frame" site: the keyframe's thumbnail, released at once.
    void *thumb = KESTRO_MALLOC("frame", "video", thumb_bytes);
    ledger_alloc(thumb, "frame", "video", thumb_bytes, block_overhead());
    if (thumb) memset(thumb, 0, thumb_bytes);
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
    char *hdr = (char *)KESTRO_MALLOC("packet", "net", 32);
    ledger_alloc(hdr, "packet", "net", 32, block_overhead());
    if (hdr) snprintf(hdr, 32, "frame %02x", *(unsigned char *)frame);
    release(hdr);
    for (int i = 0; i < packets_per_frame; ++i) {
        void *pkt = KESTRO_MALLOC("packet", "net", packet_bytes);
        ledger_alloc(pkt, "packet", "net", packet_bytes, block_overhead());
        if (pkt) memcpy(pkt, frame, packet_bytes);
        if (pkt && queue_count < queued_packets) queue[queue_count++] = pkt;
    }
}

extern "C" void *net_thread_main(void *) {
    name_this_thread("net");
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

static void keep_configuration(void) {
    static const char iface[] = "eth0";
    char *label = (char *)KESTRO_MALLOC("label", "config", sizeof iface);
    ledger_alloc(label, "label", "config", sizeof iface, block_overhead());
    if (label) memcpy(label, iface, sizeof iface);
    hold(label);

    void *none = KESTRO_MALLOC("empty", "config", 0);
    ledger_alloc(none, "empty", "config", 0, block_overhead());
    hold(none);
}

static void keep_log(int frames) {
    char text[64];
    int n = snprintf(text, sizeof text, "%d frames, %d packets queued", frames, queue_count);
    char *line = (char *)KESTRO_MALLOC("line", "log", (size_t)n + 1);
    ledger_alloc(line, "line", "log", (size_t)n + 1, block_overhead());
    if (line) memcpy(line, text, (size_t)n + 1);
    hold(line);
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
}

void workload_release(void) {
    for (int i = 0; i < held_count; ++i) release(held[i]);
    held_count = 0;
}

workload_marks workload_expected_marks(void) {
    return workload_marks{burst_frames * frame_bytes, "frame", (uint32_t)queued_packets,
                          "packet"};
}
