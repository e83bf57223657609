// Call sites of <kestro/instrument.h>: each site's number, made on its first
// call from the description the site placed in its object; the registry of
// the sites used in this process, which answers lookups by number and finds
// two source lines that share one; and the threads' shard numbers.
//
// The registry is a fixed array of chains, pushed onto with a compare and
// swap and never unlinked, so lookups take no lock and a fork can never
// leave one held. Its nodes come from the C library and live for the
// process.
#include <errno.h>
#include <stdlib.h>

#include "internal.h"
#include "kestro/instrument.h"

__thread uint32_t kestro_thread_shard KESTRO_TLS;

namespace {

constexpr uint32_t fnv_offset = 2166136261u, fnv_prime = 16777619u;

inline uint32_t fnv_bytes(uint32_t h, const char *s) {
    for (; *s; ++s) h = (h ^ (unsigned char)*s) * fnv_prime;
    return h;
}

struct site_node {
    site_node *next;
    kestro_callsite number;
    const kestro_site_desc *desc;
};

constexpr uint32_t site_buckets = 512;  // a power of two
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
    return a == b || (a->line == b->line && same_text(a->file, b->file) &&
                      same_text(a->function, b->function));
}

// Adds desc unless its source line is there already. A node for another
// line with the same number stays beside the first: that pair is a
// collision.
void site_register(kestro_callsite number, const kestro_site_desc *desc) {
    site_node **chain = chain_of(number), *node = nullptr;
    site_node *head = __atomic_load_n(chain, __ATOMIC_ACQUIRE);
    for (;;) {
        for (site_node *n = head; n; n = n->next)
            if (n->number == number && same_line(n->desc, desc)) {
                free(node);
                return;
            }
        if (!node) {
            int saved = errno;
            node = (site_node *)malloc(sizeof *node);
            errno = saved;
            if (!node) return;  // unregistered: the site still works, lookups miss it
            node->number = number;
            node->desc = desc;
        }
        node->next = head;
        // On failure head is the new first node: only the nodes in front of
        // the old one need looking at, but the chains are short.
        if (__atomic_compare_exchange_n(chain, &head, node, false, __ATOMIC_RELEASE,
                                        __ATOMIC_ACQUIRE))
            return;
    }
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
        if (n->number == number) found = n->desc;
    return found;
}

uint32_t kestro_site_collisions(kestro_site_collision *out, uint32_t max) {
    uint32_t count = 0;
    for (site_node *&chain : site_chains)
        for (site_node *a = __atomic_load_n(&chain, __ATOMIC_ACQUIRE); a; a = a->next)
            for (site_node *b = a->next; b; b = b->next)
                if (a->number == b->number) {  // the chain keeps one node per line
                    if (out && count < max) out[count] = {b->desc, a->desc};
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
