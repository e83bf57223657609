// Call sites of <kestro/instrument.h>: each site's number, made on its first
// call from the description the site placed in its object; the registry of
// the sites used in this process, which answers lookups by number and by
// source line and finds two source lines that share one; and the threads'
// shard numbers.
//
// The registry is a fixed array of chains, pushed onto with a compare and
// swap and never unlinked, so lookups take no lock and a fork can never
// leave one held. Each node holds its own copy of the description, since
// the object that held the site may be unloaded (a plugin) and loaded again
// elsewhere. Nodes and texts live in mappings of the registry's own, never
// returned: a site's first call may come from any context, and under the
// preload mode the C library's malloc is itself an entry point.
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "internal.h"
#include "kestro/instrument.h"
#include "outside_layout.h"

__thread uint32_t kestro_thread_shard KESTRO_TLS;

namespace {

constexpr uint32_t fnv_offset = 2166136261u, fnv_prime = 16777619u;

inline uint32_t fnv_bytes(uint32_t h, const char *s) {
    for (; *s; ++s) h = (h ^ (unsigned char)*s) * fnv_prime;
    return h;
}

// ---- the registry's storage -------------------------------------------------

struct site_chunk {
    size_t used;  // bytes handed out, this header included; may run past size
    size_t size;
};
constexpr size_t site_chunk_bytes = 16384;
site_chunk *site_chunk_now;

void *site_map(size_t bytes) {
    errno_keeper keep;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Pointer-aligned storage that is never given back; null when refused.
void *site_storage(size_t bytes) {
    bytes = (bytes + alignof(void *) - 1) & ~(alignof(void *) - 1);
    if (bytes > site_chunk_bytes / 4) return site_map(bytes);  // a long text: its own mapping
    site_chunk *c = __atomic_load_n(&site_chunk_now, __ATOMIC_ACQUIRE);
    for (;;) {
        if (c) {
            size_t at = __atomic_fetch_add(&c->used, bytes, __ATOMIC_RELAXED);
            if (at + bytes <= c->size) return (char *)c + at;
        }
        site_chunk *fresh = (site_chunk *)site_map(site_chunk_bytes);
        if (!fresh) return nullptr;
        fresh->used = sizeof *fresh;
        fresh->size = site_chunk_bytes;
        if (__atomic_compare_exchange_n(&site_chunk_now, &c, fresh, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            c = fresh;
        } else {
            errno_keeper keep;
            munmap(fresh, site_chunk_bytes);  // another thread's chunk came first
        }
    }
}

// Each text once: sites of one file share its name.
struct text_node {
    text_node *next;
    uint32_t hash;
    char *text() { return (char *)(this + 1); }
};
constexpr uint32_t text_buckets = 256;  // a power of two
text_node *text_chains[text_buckets];

// The registry's copy of s (null stays null); false when refused.
bool site_text(const char *s, const char **out) {
    *out = nullptr;
    if (!s) return true;
    uint32_t h = fnv_bytes(fnv_offset, s);
    text_node **chain = &text_chains[h & (text_buckets - 1)], *node = nullptr;
    text_node *head = __atomic_load_n(chain, __ATOMIC_ACQUIRE);
    for (;;) {
        for (text_node *n = head; n; n = n->next)
            if (n->hash == h && strcmp(n->text(), s) == 0) {
                *out = n->text();  // a node made meanwhile stays unused
                return true;
            }
        if (!node) {
            size_t len = strlen(s);
            node = (text_node *)site_storage(sizeof *node + len + 1);
            if (!node) return false;
            node->hash = h;
            memcpy(node->text(), s, len + 1);
        }
        node->next = head;
        if (__atomic_compare_exchange_n(chain, &head, node, false, __ATOMIC_RELEASE,
                                        __ATOMIC_ACQUIRE)) {
            *out = node->text();
            return true;
        }
    }
}

// ---- the registry --------------------------------------------------------------

// Laid out in outside_layout.h: kestro-top walks the chains from outside.
typedef kestro_site_node site_node;

constexpr uint32_t site_buckets = KESTRO_SITE_BUCKETS;
static_assert((site_buckets & (site_buckets - 1)) == 0, "a power of two");
site_node *site_chains[site_buckets];
uint32_t shards_drawn;

inline site_node **chain_of(kestro_callsite number) {
    return &site_chains[number & (site_buckets - 1)];
}

// A null text only compares equal to another null one.
bool same_text(const char *a, const char *b) {
    return a == b || (a && b && strcmp(a, b) == 0);
}

// One source line: the number names this much, and no more.
bool same_line(const kestro_site_desc *a, const kestro_site_desc *b) {
    return a->line == b->line && same_text(a->file, b->file) &&
           same_text(a->function, b->function);
}

site_node *site_node_make(kestro_callsite number, const kestro_site_desc *desc) {
    site_node *node = (site_node *)site_storage(sizeof *node);
    if (!node) return nullptr;
    node->number = number;
    node->desc.line = desc->line;
    node->desc.reserved = 0;
    if (!site_text(desc->file, &node->desc.file) ||
        !site_text(desc->function, &node->desc.function) ||
        !site_text(desc->type_name, &node->desc.type_name) ||
        !site_text(desc->group_name, &node->desc.group_name))
        return nullptr;
    return node;
}

// Adds desc unless its source line is there already. A node for another
// line with the same number stays beside the first: that pair is a
// collision.
void site_register(kestro_callsite number, const kestro_site_desc *desc) {
    site_node **chain = chain_of(number), *node = nullptr;
    site_node *head = __atomic_load_n(chain, __ATOMIC_ACQUIRE);
    for (;;) {
        for (site_node *n = head; n; n = n->next)
            if (n->number == number && same_line(&n->desc, desc))
                return;  // a node made meanwhile stays unused
        if (!node) node = site_node_make(number, desc);
        if (!node) return;  // unregistered: the site still works, lookups miss it
        node->next = head;
        // On failure head is the new first node: only the nodes in front of
        // the old one need looking at, but the chains are short.
        if (__atomic_compare_exchange_n(chain, &head, node, false, __ATOMIC_RELEASE,
                                        __ATOMIC_ACQUIRE))
            return;
    }
}

// ---- finding sites by source line --------------------------------------------

// Steps end back over the path s to its previous component, [*b, *e): '.'
// and empty components are passed over. False when there is none left.
bool previous_component(const char *s, size_t *end, size_t *b, size_t *e) {
    size_t i = *end;
    for (;;) {
        while (i > 0 && s[i - 1] == '/') --i;
        if (i == 0) return false;
        size_t j = i;
        while (j > 0 && s[j - 1] != '/') --j;
        *end = j;
        if (i - j != 1 || s[j] != '.') {
            *b = j, *e = i;
            return true;
        }
        i = j;
    }
}

// Whether the shorter path's components are the last ones of the longer:
// a build's relative __FILE__ and a full path name one file.
bool same_file(const char *a, const char *b) {
    size_t ea = strlen(a), eb = strlen(b), ab, ae, bb, be;
    bool any = false;
    for (;;) {
        if (!previous_component(a, &ea, &ab, &ae) || !previous_component(b, &eb, &bb, &be))
            return any;
        if (ae - ab != be - bb || memcmp(a + ab, b + bb, ae - ab) != 0) return false;
        any = true;
    }
}

bool site_at(const site_node *n, const char *file, uint32_t line) {
    return n->desc.line == line && n->desc.file && same_file(n->desc.file, file);
}

// Keeps the max smallest numbers in out, in increasing order.
void keep_smallest(kestro_callsite *out, uint32_t max, uint32_t held, kestro_callsite number) {
    uint32_t i = held < max ? held : max;
    if (i == max && (max == 0 || out[max - 1] < number)) return;
    if (i == max) --i;  // the largest gives way
    for (; i > 0 && out[i - 1] > number; --i) out[i] = out[i - 1];
    out[i] = number;
}

}  // namespace

extern "C" {

kestro_callsite kestro_site_number_of(const kestro_site_desc *desc) {
    if (KESTRO_UNLIKELY(!desc)) return 1;  // a site made by hand without one
    uint32_t h = fnv_offset;
    if (desc->file) h = fnv_bytes(h, desc->file);
    h *= fnv_prime;  // the 0 byte: h ^ 0 is h
    if (desc->function) h = fnv_bytes(h, desc->function);
    h *= fnv_prime;
    char digits[12], *d = digits + sizeof digits;
    *--d = 0;
    uint32_t line = desc->line;
    do *--d = (char)('0' + line % 10); while (line /= 10);
    h = fnv_bytes(h, d);
    return h ? h : 1;
}

kestro_callsite __kestro_site_number(kestro_site *site) {
    kestro_callsite n = kestro_site_number_of(site->desc);
    if (site->desc) site_register(n, site->desc);
    // Registered before it is published, so a number seen anywhere is found.
    __atomic_store_n(&site->number, n, __ATOMIC_RELEASE);
    return n;
}

const kestro_site_desc *kestro_site_lookup(kestro_callsite number) {
    if (!number) return nullptr;
    const kestro_site_desc *found = nullptr;
    // The oldest node of the number: the first line registered with it.
    for (site_node *n = __atomic_load_n(chain_of(number), __ATOMIC_ACQUIRE); n; n = n->next)
        if (n->number == number) found = &n->desc;
    return found;
}

int kestro_site_find(const char *file, uint32_t line, kestro_callsite *out, uint32_t max) {
    size_t end = file ? strlen(file) : 0, b, e;
    if (!file || !previous_component(file, &end, &b, &e) || (!out && max)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t found = 0;
    for (site_node *&chain : site_chains) {
        site_node *head = __atomic_load_n(&chain, __ATOMIC_ACQUIRE);
        for (site_node *n = head; n; n = n->next) {
            if (!site_at(n, file, line)) continue;
            // A number two matching lines share (a collision) is given once;
            // its nodes are on one chain.
            bool again = false;
            for (site_node *m = head; m != n && !again; m = m->next)
                again = m->number == n->number && site_at(m, file, line);
            if (!again) keep_smallest(out, max, found++, n->number);
        }
    }
    if (found == 0) errno = ENOENT;
    return found ? (int)found : -1;
}

uint32_t kestro_site_collisions(kestro_site_collision *out, uint32_t max) {
    uint32_t count = 0;
    for (site_node *&chain : site_chains)
        for (site_node *a = __atomic_load_n(&chain, __ATOMIC_ACQUIRE); a; a = a->next)
            for (site_node *b = a->next; b; b = b->next)
                if (a->number == b->number) {  // the chain keeps one node per line
                    if (out && count < max) out[count] = {&b->desc, &a->desc};
                    ++count;
                }
    return count;
}

// Round-robin: the first threads to arrive each get a shard of their own.
uint32_t __kestro_thread_shard_draw(void) {
    uint32_t s = __atomic_fetch_add(&shards_drawn, 1, __ATOMIC_RELAXED) % KESTRO_SITE_SHARDS + 1;
    kestro_thread_shard = s;
    return s;
}

}  // extern "C"

// stats_records.cpp's lists of per-thread tables.
KESTRO_HIDDEN extern hash_table_node *hash_tables_head, *ti_hash_tables_head;

// What kestro-top reads of the library from outside: the private lists'
// addresses and the layout they are read with.
extern "C" KESTRO_API const kestro_outside_desc kestro_outside_layout =
    KESTRO_OUTSIDE_DESC_INIT(&ti_hash_tables_head, &hash_tables_head, site_chains);
