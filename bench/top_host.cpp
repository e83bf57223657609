// top_host: a host of many call sites for kestro-top --textfile to read, as
// a long-running daemon holds them. With callsite tracking running it
// allocates and keeps blocks at each of its 1,000 sites (the generated
// top_host_sites.cpp: a site of its own per function and line, under 50
// types and 10 groups), prints "ready", then every 100 ms replaces the
// blocks of a few sites, so that each read finds figures that changed,
// until it is killed.
// usage: top_host [--blocks N]   (N blocks kept per site, default 2)
#include <kestro/instrument.h>
#include <kestro/kestro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

constexpr int top_host_site_count = 1000;
extern void *(*const top_host_sites[top_host_site_count])(size_t);

int main(int argc, char **argv) {
    int blocks = 2;
    if (argc == 3 && strcmp(argv[1], "--blocks") == 0) blocks = atoi(argv[2]);
    if (blocks < 1 || (argc != 1 && argc != 3)) {
        fprintf(stderr, "usage: top_host [--blocks N]\n");
        return 2;
    }
    const char *err = nullptr;
    if (kestro_malloc_cs_start(&err) != 0) {
        fprintf(stderr, "top_host: callsite tracking did not start: %s\n", err ? err : "?");
        return 1;
    }
    std::vector<void *> held((size_t)top_host_site_count * blocks);
    auto fill = [&](int site) {
        for (int b = 0; b < blocks; ++b) {
            void *&p = held[(size_t)site * blocks + b];
            KESTRO_FREE(p);
            p = top_host_sites[site](16 + (size_t)(site % 64) * 8 + (size_t)b);
        }
    };
    for (int s = 0; s < top_host_site_count; ++s) fill(s);
    printf("ready\n");
    fflush(stdout);
    for (unsigned tick = 0;; ++tick) {
        usleep(100000);
        for (int k = 0; k < 8; ++k) fill((int)((tick * 8 + (unsigned)k) * 7919u % top_host_site_count));
    }
}
