// Backtrace tracking's stacks: a table of the host's frames, named, and the
// same stacks collapsed for flame-graph tools.
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "report_internal.h"

namespace {

struct stack_figures {
    int32_t tid;
    uint32_t alloc_cnt, free_cnt;
    uint64_t live_bytes;
};

// Releases are read first, so that none shows without its allocation; a
// record keeps no byte total of its releases, so live bytes are its live
// blocks at its average block size.
stack_figures figures_of(const bt_info *r) {
    stack_figures f;
    f.free_cnt = report_load_acquire(r->free_cnt);
    f.tid = report_load(r->tid);
    f.alloc_cnt = report_load(r->alloc_cnt);
    uint64_t bytes;
#if UINTPTR_MAX > 0xffffffffu
    bytes = report_load(r->alloc_bytes);  // 8-aligned here, and stored whole by its owner
#else
    memcpy(&bytes, (const void *)&r->alloc_bytes, sizeof bytes);  // maybe only 4-aligned
#endif
    // bytes * live / allocs without the product, which passes 64 bits for a
    // long-lived site; exact, and live <= allocs keeps each term in range.
    uint64_t live = f.alloc_cnt - f.free_cnt;
    f.live_bytes =
        f.alloc_cnt ? bytes / f.alloc_cnt * live + bytes % f.alloc_cnt * live / f.alloc_cnt : 0;
    return f;
}

const char *frame_text(uintptr_t pc, uint32_t style, char *buf, size_t size) {
    return style == KESTRO_FRAMES_BUILD_ID ? kestro_report_frame_id(pc, buf, size)
                                           : kestro_report_frame_name(pc, buf, size);
}

// Room for a frame's text: build-ID frames hold a whole path, taken from
// the heap, as a host thread's stack may be small.
struct frame_buffer {
    char small[320];
    char *text = small;
    size_t size = sizeof small;
    explicit frame_buffer(uint32_t style) {
        if (style != KESTRO_FRAMES_BUILD_ID) return;
        text = (char *)malloc(KESTRO_REPORT_FRAME_ID_MAX);
        size = text ? KESTRO_REPORT_FRAME_ID_MAX : 0;
    }
    ~frame_buffer() {
        if (text != small) free(text);
    }
};

// A frame's text fit for one field of a collapsed line.
void collapsed_name(uintptr_t pc, uint32_t style, char *buf, size_t size) {
    frame_text(pc, style, buf, size);
    for (char *c = buf; *c; ++c)
        if (*c == ';' || (unsigned char)*c < ' ' || *c == 0x7f) *c = '_';
}

}  // namespace

uint32_t report_host_frames(const bt_info *rec, const void *base, uintptr_t *out, uint32_t max,
                            bool *walked_out) {
    uintptr_t frames[KESTRO_BT_MAX_DEPTH];
    uint32_t depth = report_load(rec->depth), end = 0, first = 0, n = 0;
    if (depth > KESTRO_BT_MAX_DEPTH) depth = KESTRO_BT_MAX_DEPTH;
    while (end < depth && (frames[end] = report_load(rec->frames[end])) != 0) ++end;
    for (uint32_t i = 0; i < end; ++i)
        if (report_in_object(frames[i], base)) first = i + 1;
    *walked_out = first < end;
    if (!*walked_out) first = 0;
    for (uint32_t i = first; i < end && n < max; ++i) out[n++] = frames[i];
    return n;
}

extern "C" {

uint32_t kestro_report_host_frames(const bt_info *rec, uintptr_t *out, uint32_t max,
                                   int *walked_out) {
    bool walked = false;
    uint32_t n = rec && out ? report_host_frames(rec, report_kestro_base(), out, max, &walked) : 0;
    if (walked_out) *walked_out = walked;
    return n;
}

int kestro_report_backtraces(FILE *out, kestro_report_thread_namer namer, void *arg) {
    return kestro_report_backtraces_as(out, namer, arg, KESTRO_FRAMES_NAMED);
}

int kestro_report_backtraces_as(FILE *out, kestro_report_thread_namer namer, void *arg,
                                uint32_t style) {
    if (!out || style > KESTRO_FRAMES_BUILD_ID) return report_invalid();
    bt_info *pool = nullptr;
    int n = kestro_malloc_bt_show(&pool);
    if (!pool) n = 0;
    frame_buffer buf(style);
    if (!buf.text) {
        errno = ENOMEM;
        return -1;
    }
    char *name = buf.text;
    size_t name_size = buf.size;
    kestro_callsite cs = report_load(tracked_callsite);
    if (report_load(bt_track_st) == 0)
        fprintf(out, "backtrace tracking cleared: no stacks\n");
    else
        fprintf(out, "backtrace tracking of callsite 0x%" PRIxPTR " %s, depth %u, %d stacks\n",
                (uintptr_t)cs, kestro_report_site_name(cs, name, name_size),
                report_load(bt_max_depth), n);
    const void *base = report_kestro_base();
    bool any_walked = false;
    for (int i = 0; i < n; ++i) {
        const bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, (uint32_t)i);
        stack_figures f = figures_of(r);
        char thread[64];
        fprintf(out, "stack %d  tid %d %s  allocs %u  frees %u  live %u  live_bytes %" PRIu64 "\n",
                i + 1, (int)f.tid, report_thread_name(f.tid, namer, arg, thread, sizeof thread),
                f.alloc_cnt, f.free_cnt, f.alloc_cnt - f.free_cnt, f.live_bytes);
        uintptr_t frames[KESTRO_BT_MAX_DEPTH];
        bool walked;
        uint32_t depth = report_host_frames(r, base, frames, KESTRO_BT_MAX_DEPTH, &walked);
        any_walked = any_walked || walked;
        for (uint32_t j = 0; j < depth; ++j)
            fprintf(out, "    #%-2u 0x%-*" PRIxPTR " %s\n", j, 2 * (int)sizeof(uintptr_t),
                    frames[j], frame_text(frames[j], style, name, name_size));
        if (depth == 0) fprintf(out, "    (no frames)\n");
    }
    if (n > 0 && !any_walked)
        fprintf(out,
                "(only frames inside libkestro were captured: the stack walker did not get "
                "past them; it needs unwind tables)\n");
    return report_done(out);
}

int kestro_report_collapsed(FILE *out) {
    return kestro_report_collapsed_as(out, KESTRO_FRAMES_NAMED);
}

int kestro_report_collapsed_as(FILE *out, uint32_t style) {
    if (!out || style > KESTRO_FRAMES_BUILD_ID) return report_invalid();
    bt_info *pool = nullptr;
    int n = kestro_malloc_bt_show(&pool);
    if (!pool) n = 0;
    frame_buffer buf(style);
    if (!buf.text) {
        errno = ENOMEM;
        return -1;
    }
    const void *base = report_kestro_base();
    for (int i = 0; i < n; ++i) {
        const bt_info *r = kestro_malloc_get_bt_info_by_idx(pool, (uint32_t)i);
        stack_figures f = figures_of(r);
        uintptr_t frames[KESTRO_BT_MAX_DEPTH];
        bool walked;
        uint32_t depth = report_host_frames(r, base, frames, KESTRO_BT_MAX_DEPTH, &walked);
        for (uint32_t j = depth; j-- > 0;) {
            collapsed_name(frames[j], style, buf.text, buf.size);
            fprintf(out, "%s%s", buf.text, j ? ";" : "");
        }
        if (depth == 0) fputs("[no frames]", out);
        fprintf(out, " %" PRIu64 "\n", f.live_bytes);
    }
    return report_done(out);
}

}  // extern "C"
