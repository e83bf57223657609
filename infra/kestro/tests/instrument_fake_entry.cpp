// Recording stand-ins for the entry points. Like the library, each binds an
// empty record slot on its first call through it, so a second call through
// the same slot finds it bound. The sites' numbers and the thread's shard
// come from stand-ins too: numbers in order of first call, every thread in
// shard 3.
#include "instrument_fake_entry.h"

#include <stdio.h>
#include <string.h>

// Each call shifts fake_last into fake_prev before refilling it, so two calls in a row can both be
// examined.
fake_call fake_last, fake_prev;
char fake_block[64];
int fake_calls;
int fake_shard_draws;

namespace {

// Index i holds the site given number 1000 + i.
const kestro_site *numbered[64];
int numbered_count;

stats_record bound_record;

// Shared by the entry points that take lead arguments. Arguments left out are stored as 0, and
// fake_last is reset first so that nothing of the previous call remains, its text included.
void record(const char *entry, KESTRO_LEAD_ARGS, uintptr_t a0 = 0, uintptr_t a1 = 0,
            uintptr_t a2 = 0) {
    fake_prev = fake_last;
    fake_last = fake_call{};
    fake_last.entry = entry;
    fake_last.callsite = callsite;
    fake_last.type_slot = type_slot;
    fake_last.type_name = type_name;
    fake_last.group_slot = group_slot;
    fake_last.group_name = group_name;
    fake_last.args[0] = a0;
    fake_last.args[1] = a1;
    fake_last.args[2] = a2;
    // Has to be read before the next line binds the slot, or it would be 0 on every call.
    fake_last.type_slot_was_null = *type_slot == nullptr;
    if (!*type_slot) *type_slot = &bound_record;
    if (!*group_slot) *group_slot = &bound_record;
    ++fake_calls;
}

#define FORWARD_LEAD callsite, type_slot, type_name, group_slot, group_name

// The text is written after record(), which clears fake_last; the other way round it would be
// lost. What the caller gets in *strp is fake_block, not the formatted text.
int record_format(const char *entry, KESTRO_LEAD_ARGS, char **strp, const char *fmt,
                  va_list ap) {
    record(entry, FORWARD_LEAD, (uintptr_t)strp, (uintptr_t)fmt);
    // The result is the full length even when the text is cut: 100 characters return 100, while
    // text keeps the first 63 and a terminator.
    int n = vsnprintf(fake_last.text, sizeof fake_last.text, fmt, ap);
    *strp = fake_block;
    return n;
}

}  // namespace

const kestro_site *fake_site(kestro_callsite number) {
    // With two sites numbered, 1001 gives index 1 and its site; 1002 gives index 2, past the end,
    // and so null.
    kestro_callsite i = number - 1000;
    return i < (kestro_callsite)numbered_count ? numbered[i] : nullptr;
}

extern "C" {

__thread uint32_t kestro_thread_shard;

kestro_callsite __kestro_site_number(kestro_site *site) {
    // With the table full, the site is left untouched and gets 0 instead of a number.
    if (numbered_count == 64) return 0;
    numbered[numbered_count] = site;
    site->number = 1000 + (kestro_callsite)numbered_count++;
    return site->number;
}

// Not the first shard, so a macro that ignored the draw would show.
uint32_t __kestro_thread_shard_draw(void) {
    ++fake_shard_draws;
    return kestro_thread_shard = 3;
}

void *__kestro_malloc(KESTRO_LEAD_ARGS, size_t size) {
    record("malloc", FORWARD_LEAD, size);
    return fake_block;
}

// A release has no lead arguments, so it fills fake_last itself: slots and names stay null, and
// type_slot_was_null stays 0.
void __kestro_free(void *ptr) {
    fake_prev = fake_last;
    fake_last = fake_call{};
    fake_last.entry = "free";
    fake_last.args[0] = (uintptr_t)ptr;
    ++fake_calls;
}

void *__kestro_calloc(KESTRO_LEAD_ARGS, size_t nmemb, size_t member_size) {
    record("calloc", FORWARD_LEAD, nmemb, member_size);
    return fake_block;
}

void *__kestro_realloc(KESTRO_LEAD_ARGS, void *ptr, size_t size) {
    record("realloc", FORWARD_LEAD, (uintptr_t)ptr, size);
    return fake_block;
}

void *__kestro_memalign(KESTRO_LEAD_ARGS, size_t alignment, size_t size) {
    record("memalign", FORWARD_LEAD, alignment, size);
    return fake_block;
}

int __kestro_posix_memalign(KESTRO_LEAD_ARGS, void **memptr, size_t alignment, size_t size) {
    record("posix_memalign", FORWARD_LEAD, (uintptr_t)memptr, alignment, size);
    *memptr = fake_block;
    return 0;
}

void *__kestro_valloc(KESTRO_LEAD_ARGS, size_t size) {
    record("valloc", FORWARD_LEAD, size);
    return fake_block;
}

void *__kestro_pvalloc(KESTRO_LEAD_ARGS, size_t size) {
    record("pvalloc", FORWARD_LEAD, size);
    return fake_block;
}

char *__kestro_strdup(KESTRO_LEAD_ARGS, const char *src) {
    record("strdup", FORWARD_LEAD, (uintptr_t)src);
    return fake_block;
}

char *__kestro_strndup(KESTRO_LEAD_ARGS, const char *src, size_t len) {
    record("strndup", FORWARD_LEAD, (uintptr_t)src, len);
    return fake_block;
}

int __kestro_asprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = record_format("asprintf", FORWARD_LEAD, strp, fmt, ap);
    va_end(ap);
    return n;
}

int __kestro_vasprintf(KESTRO_LEAD_ARGS, char **strp, const char *fmt, va_list ap) {
    return record_format("vasprintf", FORWARD_LEAD, strp, fmt, ap);
}

char *__kestro_tempnam(KESTRO_LEAD_ARGS, const char *dir, const char *pfx) {
    record("tempnam", FORWARD_LEAD, (uintptr_t)dir, (uintptr_t)pfx);
    return fake_block;
}
}
