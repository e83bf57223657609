// Asks kestro-run for a mapping of its own, as a program image does, forges
// what kestro-run reads there, then leaves without the exit handlers:
//   forge_fixture CASE OBJECT    one site at 0x10010 in OBJECT, then CASE's
//                                forgery ("none": none)
//   forge_fixture alloc          no forgery: allocates and exits plainly
// Built without debug information, so a lookup would look for it elsewhere.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "recorder/shared.h"
#include "recorder/shared_handover.h"

void *volatile kept;

int main(int argc, char **argv) {
    if (argc == 2 && !strcmp(argv[1], "alloc")) {
        kept = malloc(100);
        return 0;
    }
    if (argc != 3) return 100;
    int fd = shared_receive_from_env(20);
    if (fd < 0) return 101;
    char *m = (char *)mmap(nullptr, (size_t)KESTRO_SHARED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return 102;
    uintptr_t base = (uintptr_t)m;
    preload_shared *h = (preload_shared *)m;
    h->version = KESTRO_SHARED_VERSION, h->pointer_bytes = sizeof(void *);
    h->base = base, h->size = KESTRO_SHARED_SIZE;
    h->maps = KESTRO_SHARED_HEADER, h->maps_size = KESTRO_SHARED_MAPS;
    h->table = shared_table_offset(), h->store = shared_store_offset();
    h->pid = 1, h->depth = 1, h->state = ps_running;
    memcpy(h->magic, KESTRO_SHARED_MAGIC, sizeof h->magic);
    // One site, its record in the storage.
    preload_site_table *t = (preload_site_table *)(m + h->table);
    stats_record *r = (stats_record *)(m + h->store);
    r->desc = &r->stats_desc;
    r->stats_desc.counters = &r->stats_counters;
    r->stats_counters.alloc_count = 1;
    r->stats_counters.requested_bytes = 16;
    h->store_used = sizeof *r;
    t->next = t->claimed = 1;
    preload_site &s = t->chunk0.sites[0];
    s.key = site_key(0x10010, 0);
    s.depth = 1;
    s.frames[0] = 0x10010;
    t->chunk0.counts[0][0].type_slot = r;
    t->chunk0.counts[0][0].requested = 16;
    std::string maps = std::string("10000-20000 r-xp 00000000 00:00 0 ") + argv[2] + "\n";
    memcpy(m + h->maps, maps.data(), maps.size());
    h->maps_len = maps.size();
    std::string c = argv[1];
    uintptr_t wild = base + KESTRO_SHARED_SIZE - 8;  // its bytes run past the end
    if (c == "deep-site") s.depth = 17;
    else if (c == "deep-header") h->depth = 99;
    else if (c == "wild-chunk") t->next = KESTRO_PRELOAD_CHUNK + 1, t->chunks[1] = (preload_site_chunk *)wild;
    else if (c == "wild-record") t->chunk0.counts[0][0].type_slot = (stats_record *)wild;
    else if (c == "wild-counters") r->stats_desc.counters = (stats_counters *)0x10;
    else if (c == "wild-maps") h->maps_at = KESTRO_SHARED_MAPS - 4, h->maps_len = 64;
    else if (c == "wild-timeline") h->timeline = KESTRO_SHARED_SIZE - 64;
    else if (c == "many-samples") {
        preload_timeline *l = (preload_timeline *)(m + h->store + 4096);
        l->count = KESTRO_TIMELINE_CAPACITY + 1;
        h->timeline = h->store + 4096;
    } else if (c == "wild-host-records") {
        h->host_state = host_written, h->host_count = 2;
        h->host_records = KESTRO_SHARED_SIZE - sizeof(preload_host_record);
    } else if (c == "many-host-records") {
        h->host_state = host_written, h->host_count = (uint64_t)1 << 62;
        h->host_records = h->store + 4096;
    } else if (c == "kindless-host-record") {
        preload_host_record *hr = (preload_host_record *)(m + h->store + 4096);
        memset(hr->name, 'x', sizeof hr->name);  // no NUL: read to its end only
        hr->kind = 7;
        h->host_state = host_written, h->host_count = 1, h->host_records = h->store + 4096;
    } else if (c == "no-entry") s.key = site_key(0x10010, 15);
    else if (c == "other-width") h->pointer_bytes = 2;
    else if (c == "other-version") h->version = 99;
    else if (c == "other-kind") memcpy(h->magic, "whatever", 8);
    else if (c != "none") return 104;
    _exit(3);
}
