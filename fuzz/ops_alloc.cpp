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
    void *p = __kestro_malloc(LEAD(a), size);
    fill(charged(a, p, size, H, before), 0, seed);
}

void op_free(op_context &c) {
    mblock *b = pick_block(c.in);
    if (!b) return;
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
        if (looks_instrumented(p)) free(p);
        else __kestro_free(p);
    }
    check_untouched();
}

void op_overflow(op_context &c) {
    charge_args a = lead(c);
    size_t size = SIZE_MAX - c.in.u8() % H;  // size + header does not fit
    kestro_callsite tag = threads[c.thread].tag;
    CHECK(__kestro_malloc(LEAD(a), size) == nullptr);
    if (&__kestro_calloc) {
        CHECK(__kestro_calloc(LEAD(a), SIZE_MAX / 2 + 1, 2) == nullptr);
        CHECK(__kestro_calloc(LEAD(a), 1, size) == nullptr);
    }
    if (&__kestro_memalign) CHECK(__kestro_memalign(LEAD(a), 64, size) == nullptr);
    if (&__kestro_pvalloc) CHECK(__kestro_pvalloc(LEAD(a), size) == nullptr);
    if (&__kestro_posix_memalign) {
        void *sentinel = (void *)&c, *out = sentinel;
        CHECK(__kestro_posix_memalign(LEAD(a), &out, 64, size) != 0);
        CHECK(out == sentinel);
    }
    if (&__kestro_strndup) CHECK(__kestro_strndup(LEAD(a), "abc", SIZE_MAX) == nullptr);
    if (&__kestro_realloc && !blocks.empty()) {
        mblock *b = pick_block(c.in);
        CHECK(__kestro_realloc(LEAD(a), b->p, size) == nullptr);
        check_block_bytes(*b);
        CHECK_EQ(header_of(b->p).magic, (uintptr_t)ALLOC_HEADER_MAGIC);
    }
    CHECK_EQ(kestro_fetch_callsite_tag(), tag);  // a failed allocation leaves the tag
    kestro_set_callsite_tag(tag);
    check_untouched();
}

void op_calloc(op_context &c) {
    charge_args a = lead(c);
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
        released(*b);
        forget(b);
        CHECK_EQ(kestro_fetch_callsite_tag(), tag);
        kestro_set_callsite_tag(tag);
        return;
    }
    mblock old = *b;
    forget(b);
    time_t before = time(nullptr);
    void *p = __kestro_realloc(LEAD(a), old.p, size);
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
    case 4: {
        char buf[128];
        int n = snprintf(buf, sizeof buf, "%s=%d", src, num);
        CHECK_EQ(__kestro_asprintf(LEAD(a), &s, "%s=%d", src, num), n);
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

}  // namespace seq
