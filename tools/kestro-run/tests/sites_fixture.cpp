/* Sites with a known shape for kestro-run's tests.
 *   leaks      1000 bytes kept by fx_keep from fx_from_a, 300 by fx_other;
 *              fx_keep from fx_from_b frees its block, fx_frees keeps none
 *   leaks+1    the same, and fx_keep from fx_from_b keeps its 200 bytes
 *   temporaries  300 temporaries at tp_most, 200 of 250 blocks at tp_some
 *              (the other 50 outlived a block of tp_held, which are kept),
 *              100 at tp_few
 *   operators  24 bytes kept by Grid::operator[](unsigned long), 8 by
 *              Grid::operator*(), names with a glob's special bytes */
#include <stdlib.h>
#include <string.h>

extern "C" {

static void *kept[64];
static int nkept;

__attribute__((noinline)) void *fx_keep(size_t n) { return malloc(n); }
__attribute__((noinline)) void fx_from_a(void) { kept[nkept++] = fx_keep(1000); }
__attribute__((noinline)) void fx_from_b(int keep) {
    void *p = fx_keep(200);
    if (keep) kept[nkept++] = p;
    else free(p);
}
__attribute__((noinline)) void fx_other(void) { kept[nkept++] = malloc(300); }
__attribute__((noinline)) void fx_frees(void) { free(malloc(50)); }

__attribute__((noinline)) void tp_most(void) {
    char *volatile p = (char *)malloc(16);
    p[0] = 1;
    free(p);
}
__attribute__((noinline)) void *tp_held(void) { return malloc(64); }
__attribute__((noinline)) void tp_some(int outlived) {
    char *volatile p = (char *)malloc(32);
    p[0] = 1;
    if (outlived) kept[nkept++] = tp_held();
    free(p);
}
__attribute__((noinline)) void tp_few(void) {
    char *volatile p = (char *)malloc(8);
    p[0] = 1;
    free(p);
}

}

struct Grid {
    __attribute__((noinline)) void *operator[](unsigned long n) { return malloc(n); }
    __attribute__((noinline)) void *operator*() { return malloc(8); }
};

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "leaks") || !strcmp(mode, "leaks+1")) {
        fx_from_a();
        fx_from_b(!strcmp(mode, "leaks+1"));
        fx_other();
        fx_frees();
        return 0;
    }
    if (!strcmp(mode, "temporaries")) {
        for (int i = 0; i < 300; i++) tp_most();
        for (int i = 0; i < 250; i++) tp_some(i % 5 == 0);
        for (int i = 0; i < 100; i++) tp_few();
        return 0;
    }
    if (!strcmp(mode, "operators")) {
        Grid g;
        kept[nkept++] = g[24];
        kept[nkept++] = *g;
        return 0;
    }
    return 2;
}
