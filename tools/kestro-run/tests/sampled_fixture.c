/* A program for the sampled mode's tests, run under kestro-run --sample.
 *   accuracy MIB THREADS  five sites (acc_site0 to acc_site4) allocate
 *              about 40, 25, 15, 10 and 10% of MIB MiB, spread over THREADS
 *              threads, in blocks of 16 B to 1 MiB (as many of each size
 *              class as another); half of the blocks stay live, the rest are freed,
 *              a few by another thread than their own. Each thread draws its sizes
 *              from a generator of its own number, so every run does the
 *              same. The blocks are never written: the pages stay unmade.
 *   kinds      the C library's contract across blocks the sampled mode
 *              accounts and blocks it passes on: errno kept, contents kept
 *              by realloc from one kind to the other, frees on another
 *              thread, fork (kinds exec: and exec); exits 42 when every check
 *              held.
 *   exec-child exits 43 (what kinds runs after an exec). */
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

void *__libc_malloc(size_t size);

static int failures;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "fixture: %s:%d: check failed: %s\n", __FILE__, __LINE__, \
                    #cond);                                                          \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* ---- accuracy -------------------------------------------------------------- */

static const unsigned shares[5] = {40, 25, 15, 10, 10};
static unsigned long long total_bytes;
static unsigned nthreads;

struct worker {
    unsigned number;
    uint64_t rng;
    void **handed;  /* blocks this thread leaves for the next one to free */
    size_t nhanded, room;
};

static uint64_t next_rng(uint64_t *s) {
    *s = *s * 6364136223846793005ull + 1442695040888963407ull;
    return *s >> 33;
}

/* 16 << k bytes for k in [0, 16], then anywhere up to the next class. */
static size_t draw_size(uint64_t *s) {
    unsigned k = (unsigned)(next_rng(s) % 17);
    size_t low = (size_t)16 << k;
    size_t n = low + (size_t)(next_rng(s) % low);
    return n > (1u << 20) ? (1u << 20) : n;
}

static void **kept;
static size_t nkept, kept_room;
static pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
static void keep(void *p) {
    pthread_mutex_lock(&kept_lock);
    if (nkept == kept_room) {
        kept_room = kept_room ? 2 * kept_room : 1024;
        kept = (void **)realloc(kept, kept_room * sizeof *kept);
    }
    kept[nkept++] = p;
    pthread_mutex_unlock(&kept_lock);
}

static void hand(struct worker *w, void *p) {
    if (w->nhanded == w->room) {
        w->room = w->room ? 2 * w->room : 256;
        w->handed = (void **)realloc(w->handed, w->room * sizeof *w->handed);
    }
    w->handed[w->nhanded++] = p;
}

/* Each site its own function, and its own entry point where it can. */
__attribute__((noinline)) void *acc_site0(size_t n) { return malloc(n); }
__attribute__((noinline)) void *acc_site1(size_t n) { return calloc(1, n); }
__attribute__((noinline)) void *acc_site2(size_t n) { return realloc(NULL, n); }
__attribute__((noinline)) void *acc_site3(size_t n) { return memalign(64, n); }
__attribute__((noinline)) void *acc_site4(size_t n) { return malloc(n); }

static void *(*const sites[5])(size_t) = {acc_site0, acc_site1, acc_site2, acc_site3, acc_site4};

static void *work(void *arg) {
    struct worker *w = (struct worker *)arg;
    unsigned long long done[5] = {0};
    unsigned long long want[5];
    for (int k = 0; k < 5; k++) want[k] = total_bytes / 100 * shares[k] / nthreads;
    for (unsigned i = 0;; i++) {
        int k = -1;
        /* The site furthest behind its share goes next. */
        double behind = 1;
        for (int j = 0; j < 5; j++)
            if ((double)done[j] / (double)want[j] < behind) behind = (double)done[j] / (double)want[j], k = j;
        if (k < 0) break;
        size_t n = draw_size(&w->rng);
        void *p = sites[k](n);
        CHECK(p != NULL);
        if (!p) break;
        done[k] += n;
        unsigned r = (unsigned)(next_rng(&w->rng) % 16);
        if (r < 8) keep(p);            /* live at exit */
        else if (r == 8) hand(w, p);   /* freed by another thread */
        else free(p);
    }
    return NULL;
}

static int accuracy(unsigned long long mib, unsigned threads) {
    total_bytes = mib << 20;
    nthreads = threads;
    struct worker w[16];
    pthread_t t[16];
    if (threads < 1 || threads > 16) return 2;
    for (unsigned i = 0; i < threads; i++) {
        memset(&w[i], 0, sizeof w[i]);
        w[i].number = i;
        w[i].rng = 0x9e3779b97f4a7c15ull * (i + 1);
        if (pthread_create(&t[i], NULL, work, &w[i])) return 2;
    }
    for (unsigned i = 0; i < threads; i++) pthread_join(t[i], NULL);
    /* Each thread's handed blocks, freed by the next thread's number here. */
    for (unsigned i = 0; i < threads; i++) {
        for (size_t j = 0; j < w[i].nhanded; j++) free(w[i].handed[j]);
        free(w[i].handed);
    }
    printf("kept %zu\n", nkept);
    return failures ? 1 : 0;
}

/* ---- kinds ----------------------------------------------------------------- */

static void fill(void *p, size_t n, unsigned char seed) {
    for (size_t i = 0; i < n; i++) ((unsigned char *)p)[i] = (unsigned char)(seed + i * 7);
}
static int filled(const void *p, size_t n, unsigned char seed) {
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char *)p)[i] != (unsigned char)(seed + i * 7)) return 0;
    return 1;
}

static void *blocks[256];
static void *alloc_many(void *arg) {
    (void)arg;
    for (int i = 0; i < 256; i++) {
        blocks[i] = malloc(16 + (size_t)i * 97);
        fill(blocks[i], 16, (unsigned char)i);
    }
    return NULL;
}
static void *free_many(void *arg) {
    (void)arg;
    for (int i = 0; i < 256; i++) {
        CHECK(filled(blocks[i], 16, (unsigned char)i));
        free(blocks[i]);
    }
    return NULL;
}

static int kinds(int with_exec) {
    /* errno is kept by every successful call, of either kind. */
    for (size_t n = 0; n < 300000; n = n * 3 + 1) {
        errno = EDOM;
        void *p = malloc(n);
        CHECK(p && errno == EDOM);
        errno = EDOM;
        void *q = realloc(p, n * 2 + 8);
        CHECK(q && errno == EDOM);
        CHECK(malloc_usable_size(q) >= n * 2 + 8);
        errno = ERANGE;
        free(q);
        CHECK(errno == ERANGE);
        errno = EDOM;
        q = calloc(n + 1, 1);
        CHECK(q && errno == EDOM && ((char *)q)[n] == 0);
        free(q);
        void *a = NULL;
        CHECK(posix_memalign(&a, 256, n + 1) == 0 && ((uintptr_t)a & 255) == 0 && errno == EDOM);
        free(a);
    }
    /* A refused call sets errno as the C library does: past PTRDIFF_MAX,
     * which no C library grants (half the address space may be granted
     * where a 32-bit program has all 4 GiB, as under qemu-user). */
    errno = 0;
    CHECK(malloc((size_t)PTRDIFF_MAX + 1) == NULL && errno == ENOMEM);
    errno = 0;
    volatile size_t huge = (size_t)-1 / 2;
    CHECK(calloc(huge, 4) == NULL && errno == ENOMEM);

    /* Resizes that cross from one kind to the other keep the contents:
     * from 0 bytes (never sampled) up, and from large (nearly always
     * sampled) down and up again. */
    for (int round = 0; round < 64; round++) {
        size_t n = 1;
        void *p = malloc(0);
        CHECK(p != NULL);
        for (int step = 0; step < 8; step++) {
            size_t m = n * 5 + (size_t)round;
            void *q = realloc(p, m);
            CHECK(q != NULL);
            if (!q) break;
            if (step) CHECK(filled(q, n, (unsigned char)step));
            fill(q, m, (unsigned char)(step + 1));
            p = q, n = m;
        }
        void *q = realloc(p, 40);
        CHECK(q && filled(q, 40, 8));
        free(q);
    }
    /* A resize to 0 releases the block (the C library's realloc). */
    for (size_t n = 1; n < 1000000; n *= 4) {
        errno = EDOM;
        void *z = malloc(n);
        CHECK(z != NULL);
        CHECK(realloc(z, 0) == NULL && errno == EDOM);
    }

    /* A block the C library made before anyone asked us, freed and resized. */
    void *f = __libc_malloc(100);
    fill(f, 100, 3);
    f = realloc(f, 5000);
    CHECK(f && filled(f, 100, 3));
    free(f);
    free(__libc_malloc(70));

    /* Blocks made on one thread, freed on another. */
    pthread_t a, b;
    CHECK(pthread_create(&a, NULL, alloc_many, NULL) == 0);
    pthread_join(a, NULL);
    CHECK(pthread_create(&b, NULL, free_many, NULL) == 0);
    pthread_join(b, NULL);

    /* fork: the child allocates, frees what the parent made, exits its own status. */
    void *before = malloc(123456);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 1000; i++) free(malloc((size_t)i * 131));
        free(before);
        _exit(7);
    }
    int st = 0;
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 7);
    free(before);
    /* exec: the new image's status comes back (where this machine runs
     * the program's kind directly: qemu-user's child would not be). */
    if (!with_exec) return failures ? 1 : 42;
    pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "sampled_fixture", "exec-child", (char *)NULL);
        _exit(99);
    }
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 43);
    return failures ? 1 : 42;
}

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "accuracy")) return accuracy(strtoull(argv[2], NULL, 10), (unsigned)atoi(argv[3]));
    if (argc >= 2 && !strcmp(argv[1], "kinds")) return kinds(argc >= 3 && !strcmp(argv[2], "exec"));
    if (argc >= 2 && !strcmp(argv[1], "exec-child")) {
        free(malloc(10));
        return 43;
    }
    return 2;
}
