// Zero-filled and resizing allocation.
//
// Both run the allocation steps themselves rather than through
// __kestro_malloc; only realloc's degenerate cases (no block, size 0) go to
// __kestro_malloc and __kestro_free, by their exported names. A resize is
// one release of the old block, charged to the records its header names,
// and one allocation charged to this call's slots.
#include <stdlib.h>

#include "alloc_steps.h"
#include "internal.h"

namespace {

KESTRO_COLD void *realloc_fresh(KESTRO_LEAD_ARGS, void *ptr, size_t size, size_t total,
                                const live_header &o);

}  // namespace

extern "C" {

void *__kestro_calloc(KESTRO_LEAD_ARGS, size_t nmemb, size_t member_size) {
    size_t size, total;
    if (__builtin_mul_overflow(nmemb, member_size, &size) ||
        __builtin_add_overflow(size, kestro_header_size, &total))
        return no_memory();
    alloc_header *h = (alloc_header *)calloc(1, total);
    if (KESTRO_UNLIKELY(!h)) return nullptr;
    charge_block(h, 0, size, total, callsite, type_slot, type_name, group_slot, group_name);
    return h + 1;
}

void *__kestro_realloc(KESTRO_LEAD_ARGS, void *ptr, size_t size) {
    if (!ptr) return __kestro_malloc(callsite, type_slot, type_name, group_slot, group_name, size);
    if (size == 0) {
        __kestro_free(ptr);
        return nullptr;
    }
    if (!is_live_block(ptr)) return realloc(ptr, size);  // not ours: stays not ours
    size_t total;
    if (__builtin_add_overflow(size, kestro_header_size, &total)) return no_memory();

    // Everything about the old block is read now: the C library may reuse
    // its storage once it has resized it.
    if (KESTRO_UNLIKELY(!header_aligned((uintptr_t)ptr)))
        return realloc_fresh(callsite, type_slot, type_name, group_slot, group_name, ptr, size,
                             total, retire_header_unaligned(ptr));
    alloc_header *old = (alloc_header *)ptr - 1;
    live_header o = retire_header(old);
    if (KESTRO_UNLIKELY(o.base))
        return realloc_fresh(callsite, type_slot, type_name, group_slot, group_name, ptr, size,
                             total, o);

    alloc_header *h = (alloc_header *)realloc(old, total);
    if (KESTRO_UNLIKELY(!h)) {
        old->magic = ALLOC_HEADER_MAGIC;  // still live, charged and usable
        return nullptr;
    }
    // The C library carried the header along; its merge advice stays as the
    // C library left it.
    release_charges(o);
    charge_block(h, 0, size, total, callsite, type_slot, type_name, group_slot, group_name);
    return h + 1;
}

}  // extern "C"

namespace {

// An aligned block (base set): the C library gets back only the block it
// gave out, so the contents move to a fresh block behind a fresh header,
// which keeps the C library's own alignment, not the old one. The old block
// is released as the release path releases it, advice included.
void *realloc_fresh(KESTRO_LEAD_ARGS, void *ptr, size_t size, size_t total,
                    const live_header &o) {
    alloc_header *h = (alloc_header *)malloc(total);
    if (KESTRO_UNLIKELY(!h)) {
        revive_header(ptr);
        return nullptr;
    }
    memcpy(h + 1, ptr, o.size < size ? o.size : size);
    uintptr_t at = (uintptr_t)ptr - kestro_header_size;
    ksm_advice(at, o.size, o.overhead + o.size, MADV_UNMERGEABLE);
    release_charges(o);
    free(o.base ? (void *)o.base : (void *)at);
    charge_block(h, 0, size, total, callsite, type_slot, type_name, group_slot, group_name);
    return h + 1;
}

}  // namespace
