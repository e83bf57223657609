/* A program for the tests of the mapping shared with kestro-run: sites past
 * the site table's first chunk, a forked child, libraries loaded and
 * unloaded, each run as it comes.
 *   handover_fixture alloc            one block, then returns
 *   handover_fixture wait-sites       waits for a byte on standard input,
 *                                     then claims 9000 sites and returns
 *   handover_fixture fork-sites       one block at fx_parent; a child it
 *                                     forks claims 9000 sites; returns
 *   handover_fixture threads-sites N  N threads each claim the 9000 sites,
 *                                     then it says "done" and returns
 *   handover_fixture dl-cycle LIB N   loads and unloads LIB N times, each
 *                                     load at an address of its own, then
 *                                     keeps a block from a function of LIB
 * Built without builtins and sibling calls, so every call here is a real
 * call. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

void *volatile kept;

/* Each expansion of M is a call site of its own. */
#define M k[__COUNTER__ - base] = malloc(16);
#define M10 M M M M M M M M M M
#define M100 M10 M10 M10 M10 M10 M10 M10 M10 M10 M10
#define M1000 M100 M100 M100 M100 M100 M100 M100 M100 M100 M100
enum { many = 9000 };

__attribute__((noinline)) void fx_many(void **k) {
    enum { base = __COUNTER__ + 1 };
    M1000 M1000 M1000 M1000 M1000 M1000 M1000 M1000 M1000
}

static void **claim_many(void) {
    void **k = calloc(many, sizeof *k);
    if (k) fx_many(k);
    return k;
}

__attribute__((noinline)) void *fx_parent(size_t n) { return malloc(n); }

static void *thread_sites(void *arg) {
    (void)arg;
    void **k = claim_many();
    if (k)
        for (int i = 0; i < many; i++) free(k[i]);
    free(k);
    return NULL;
}

static int threads_sites(int n) {
    pthread_t t[64];
    if (n < 1 || n > 64) return 100;
    for (int i = 0; i < n; i++)
        if (pthread_create(&t[i], NULL, thread_sites, NULL)) return 101;
    for (int i = 0; i < n; i++) pthread_join(t[i], NULL);
    printf("done\n");
    return 0;
}

static int dl_cycle(const char *lib, int n) {
    /* A page held between loads: the next load lands elsewhere, so each
     * one is an object at an address the last copy of the mappings lacks. */
    for (int i = 0; i < n; i++) {
        void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
        if (!h) return 102;
        void *(*f)(size_t) = (void *(*)(size_t))dlsym(h, "fx_lib_alloc");
        if (!f) return 103;
        free(f(8));  /* a frame in it: the mappings are copied again */
        dlclose(h);
        if (mmap(NULL, 1 << 16, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            return 104;
    }
    void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    void *(*f)(size_t) = h ? (void *(*)(size_t))dlsym(h, "fx_lib_alloc") : NULL;
    if (!f) return 105;
    kept = f(4321);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 100;
    if (!strcmp(argv[1], "alloc")) {
        kept = malloc(100);
        return 0;
    }
    if (!strcmp(argv[1], "wait-sites")) {
        char c;
        if (read(0, &c, 1) != 1) return 101;
        return claim_many() ? 0 : 102;
    }
    if (!strcmp(argv[1], "fork-sites")) {
        kept = fx_parent(123);
        pid_t c = fork();
        if (c == 0) _exit(claim_many() ? 0 : 1);
        int st;
        if (c < 0 || waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st)) return 103;
        return 0;
    }
    if (!strcmp(argv[1], "threads-sites") && argc > 2) return threads_sites(atoi(argv[2]));
    if (!strcmp(argv[1], "dl-cycle") && argc > 3) return dl_cycle(argv[2], atoi(argv[3]));
    return 100;
}
