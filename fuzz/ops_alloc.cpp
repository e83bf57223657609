// The allocating operations: every entry point with live, foreign, null and
// oversized pointers and sizes, each checked against the model.
#include "sequence.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace seq {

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
    iovec local{&w, sizeof w}, remote{(char *)p - sizeof w, sizeof w};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof w &&
           w == ALLOC_HEADER_MAGIC;
#else
    (void)p;
    return false;
#endif
}

void op_malloc(op_context &c) {
    charge_args a = lead(c);
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!room()) return;
    time_t before = time(nullptr);
    int e = arm_errno();
    void *p = __kestro_malloc(LEAD(a), size);
    CHECK_ERRNO(e);
    fill(charged(a, p, size, H, before), 0, seed);
}

void op_free(op_context &c) {
    mblock *b = pick_block(c.in);
    if (!b) return;
    check_block_bytes(*b);
    int e = arm_errno();
    __kestro_free(b->p);
    CHECK_ERRNO(e);
    released(*b);
    forget(b);
}

void op_free_foreign_or_null(op_context &c) {
    size_t size = size_from(c.in);
    int e;
    if (c.in.u8() & 1) {
        e = arm_errno();
        __kestro_free(nullptr);
    } else {
        void *p = malloc(size ? size : 1);
        CHECK(p != nullptr);
        memset(p, 0xda, size ? size : 1);
        bool mistaken = looks_instrumented(p);
        if (mistaken) free(p);
        e = arm_errno();
        if (!mistaken) __kestro_free(p);
    }
    CHECK_ERRNO(e);
    check_untouched();
}

void op_calloc(op_context &c) {
    charge_args a = lead(c);
    size_t n = c.in.u8() % 9, m = size_from(c.in);
    if (!&__kestro_calloc || !room()) return;
    time_t before = time(nullptr);
    int e = arm_errno();
    void *p = __kestro_calloc(LEAD(a), n, m);
    CHECK_ERRNO(e);
    mblock &b = charged(a, p, n * m, H, before);
    b.bytes.assign(b.size, 0);
    check_block_bytes(b);
}

// The block a resize of the live block old (already forgotten) handed out:
// old's charges come off, the new block's go on, the kept bytes are checked.
mblock &resized(const charge_args &a, const mblock &old, void *p, size_t size, time_t before) {
    CHECK(p != nullptr);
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
        if (nb.p[i] != old.bytes[i]) FAIL("resized block byte %zu not kept", i);
    return nb;
}

// Sizes at the edges of size_t: those that cannot fit with a header or an
// alignment's overhead (the first half of the byte's values), and those just
// inside, or at half the address space, that on a 32-bit target a C library
// may still grant (0x7fffffff, 0x80000000).
size_t edge_size(uint8_t b) {
    static const size_t edges[] = {
        SIZE_MAX - H,         SIZE_MAX - 4096,         SIZE_MAX - 4096 - H,
        SIZE_MAX / 2,         SIZE_MAX / 2 + 1,        SIZE_MAX / 2 - H,
        SIZE_MAX / 2 - H + 1, SIZE_MAX / 2 + 1 - 4096,
    };
    if (b < 0x80) return SIZE_MAX - b % H;
    return edges[b % (sizeof edges / sizeof *edges)];
}

// A size this large may fail in the C library on its way to being granted
// (glibc's realloc retries in another arena): that ENOMEM is the C
// library's own, left as it would leave it.
#define CHECK_ERRNO_GRANTED(e) \
    do { \
        if (errno != ENOMEM) CHECK_ERRNO(e); \
    } while (0)

// A block just charged, released at once with its bytes never touched.
void release_now(mblock &b) {
    int e = arm_errno();
    __kestro_free(b.p);
    CHECK_ERRNO(e);
    released(b);
    blocks.pop_back();
}

// Whether an edge size may be asked for: one that cannot fit with its
// overhead always (the refusal is cheap), one the C library may grant while
// a block can be kept and grants are left.
bool may_ask(size_t size, size_t overhead) {
    return size > SIZE_MAX - overhead || (room() && giant_grants_left > 0);
}

// One allocation at an edge size: refused with ENOMEM and nothing charged,
// or, only where size and overhead fit, a block charged like any other.
void at_edge(const charge_args &a, size_t size, size_t overhead,
             const std::function<void *()> &call) {
    bool fits = size <= SIZE_MAX - overhead;
    if (!may_ask(size, overhead)) return;
    time_t before = time(nullptr);
    int e = arm_errno();
    void *p = call();
    if (!p) {
        CHECK_ERRNO(ENOMEM);
        return;
    }
    CHECK(fits);
    CHECK_ERRNO_GRANTED(e);
    --giant_grants_left;
    release_now(charged(a, p, size, overhead, before));
}

// A live block resized to an edge size: refused with ENOMEM and left live,
// charged and unchanged, or resized and released at once.
void resize_at_edge(const charge_args &a, mblock *b, size_t size) {
    check_block_bytes(*b);
    time_t before = time(nullptr);
    int e = arm_errno();
    void *p = __kestro_realloc(LEAD(a), b->p, size);
    if (!p) {
        CHECK_ERRNO(ENOMEM);
        check_block_bytes(*b);
        CHECK_EQ(header_of(b->p).magic, (uintptr_t)ALLOC_HEADER_MAGIC);
        return;
    }
    CHECK(size <= SIZE_MAX - H);
    CHECK_ERRNO_GRANTED(e);
    --giant_grants_left;
    mblock old = *b;
    forget(b);
    release_now(resized(a, old, p, size, before));
}

void op_edge_sizes(op_context &c) {
    charge_args a = lead(c);
    size_t size = edge_size(c.in.u8());
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    at_edge(a, size, H, [&] { return __kestro_malloc(LEAD(a), size); });
    if (&__kestro_calloc) {
        arm_errno();
        CHECK(__kestro_calloc(LEAD(a), SIZE_MAX / 2 + 1, 2) == nullptr);
        CHECK_ERRNO(ENOMEM);
        at_edge(a, size, H, [&] { return __kestro_calloc(LEAD(a), 1, size); });
    }
    if (&__kestro_memalign) {
        at_edge(a, size, 64, [&] { return __kestro_memalign(LEAD(a), 64, size); });
        arm_errno();
        CHECK(__kestro_memalign(LEAD(a), 0, 16) == nullptr);  // alignment 0: no alignment
        CHECK_ERRNO(EINVAL);
    }
    if (&__kestro_valloc) at_edge(a, size, page, [&] { return __kestro_valloc(LEAD(a), size); });
    if (&__kestro_pvalloc) {
        // Charged as whole pages plus one; a size whose rounding does not fit is refused.
        size_t whole;
        if (__builtin_add_overflow(size / page * page, page, &whole)) whole = SIZE_MAX;
        at_edge(a, whole, page, [&] { return __kestro_pvalloc(LEAD(a), size); });
    }
    if (&__kestro_posix_memalign) {
        void *sentinel = (void *)&c, *out = sentinel;
        bool fits = size <= SIZE_MAX - 64;
        if (may_ask(size, 64)) {
            time_t before = time(nullptr);
            int e = arm_errno();
            int rc = __kestro_posix_memalign(LEAD(a), &out, 64, size);
            if (rc != 0) {
                CHECK_EQ(rc, ENOMEM);
                CHECK(out == sentinel);
            } else {
                CHECK(fits);
                CHECK_ERRNO_GRANTED(e);
                --giant_grants_left;
                release_now(charged(a, out, size, 64, before));
                out = sentinel;
            }
        }
        CHECK_EQ(__kestro_posix_memalign(LEAD(a), &out, 0, 16), EINVAL);
        CHECK(out == sentinel);
    }
    // len + 1 and a header: no C library has that much.
    if (&__kestro_strndup && size >= SIZE_MAX - 2 * H) {
        arm_errno();
        CHECK(__kestro_strndup(LEAD(a), "abc", size) == nullptr);
        CHECK_ERRNO(ENOMEM);
    }
    if (&__kestro_realloc && !blocks.empty()) {
        mblock *b = pick_block(c.in);
        // The resized block takes the old one's place: no room is needed.
        if (size > SIZE_MAX - H || giant_grants_left > 0) resize_at_edge(a, b, size);
    }
    // A refused allocation leaves the tag; a granted one took it.
    kestro_callsite tag = threads[c.thread].tag;
    CHECK_EQ(kestro_fetch_callsite_tag(), tag);
    kestro_set_callsite_tag(tag);
    check_untouched();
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
        int e = arm_errno();
        void *p = __kestro_realloc(LEAD(a), nullptr, size);
        CHECK_ERRNO(e);
        fill(charged(a, p, size, H, before), 0, seed);
        return;
    }
    check_block_bytes(*b);
    if (size == 0) {  // a release
        kestro_callsite tag = threads[c.thread].tag;
        int e = arm_errno();
        CHECK(__kestro_realloc(LEAD(a), b->p, 0) == nullptr);
        CHECK_ERRNO(e);
        released(*b);
        forget(b);
        CHECK_EQ(kestro_fetch_callsite_tag(), tag);
        kestro_set_callsite_tag(tag);
        return;
    }
    mblock old = *b;
    forget(b);
    time_t before = time(nullptr);
    int e = arm_errno();
    void *p = __kestro_realloc(LEAD(a), old.p, size);
    CHECK_ERRNO(e);
    mblock &nb = resized(a, old, p, size, before);
    size_t keep = old.size < size ? old.size : size;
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
        int e = arm_errno();
        CHECK(__kestro_realloc(LEAD(a), p, 0) == nullptr);  // released by the C library
        CHECK_ERRNO(e);
    } else {
        int e = arm_errno();
        uint8_t *q = (uint8_t *)__kestro_realloc(LEAD(a), p, to);
        CHECK(q != nullptr);
        CHECK_ERRNO(e);
        for (size_t i = 0; i <= size && i < to; ++i) CHECK_EQ(q[i], (uint8_t)i);
        free(q);  // still the C library's block
    }
    CHECK_EQ(kestro_fetch_callsite_tag(), tag);
    kestro_set_callsite_tag(tag);
    check_untouched();
}

size_t aligned_overhead(size_t alignment) {
    return alignment >= H ? alignment : (H / alignment + 1) * alignment;
}

void op_memalign(op_context &c) {
    charge_args a = lead(c);
    size_t alignment = (size_t)1 << (c.in.u8() % 14);
    size_t size = size_from(c.in);
    uint8_t seed = c.in.u8();
    if (!&__kestro_memalign || !room()) return;
    time_t before = time(nullptr);
    int e = arm_errno();
    void *p = __kestro_memalign(LEAD(a), alignment, size);
    CHECK_ERRNO(e);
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
    bool valid = (alignment & (alignment - 1)) == 0 && alignment % sizeof(void *) == 0;
    void *sentinel = (void *)&c, *out = sentinel;
    kestro_callsite tag = threads[c.thread].tag;
    time_t before = time(nullptr);
    int e = arm_errno();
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
    CHECK_ERRNO(e);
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
    int e = arm_errno();
    void *p = rounded ? __kestro_pvalloc(LEAD(a), size) : __kestro_valloc(LEAD(a), size);
    CHECK_ERRNO(e);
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
    int e = arm_errno();
    switch (which % 6) {
    case 0:
    case 1:
        s = (which & 1 ? __kestro___strdup : __kestro_strdup)(LEAD(a), src);
        want.assign(src, strlen(src) + 1);
        size = want.size();
        break;
    case 2:
    case 3: {
        s = (which & 1 ? __kestro___strndup : __kestro_strndup)(LEAD(a), src, len);
        size_t n = strlen(src) < len ? strlen(src) : len;
        want.assign(src, n);
        want.resize(len + 1, '\0');
        size = len + 1;
        break;
    }
    case 4: {  // "%m" prints errno: a text that the call itself must not change
        char buf[128];
        int n = snprintf(buf, sizeof buf, "%s=%d %m", src, num);
        errno = e;
        CHECK_EQ(__kestro_asprintf(LEAD(a), &s, "%s=%d %m", src, num), n);
        want.assign(buf, n + 1);
        size = want.size();
        break;
    }
    default: {
        // The C library's own tempnam may leave errno changed.
        s = __kestro_tempnam(LEAD(a), "/tmp", "kf");
        if (!s) {  // the C library could not make a name
            check_untouched();
            return;
        }
        e = errno;
        want.assign(s, strlen(s) + 1);
        size = want.size();
        break;
    }
    }
    CHECK_ERRNO(e);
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

}  // namespace seq
