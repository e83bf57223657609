/* A program for the preload-mode tests, run under kestro-run. Each scenario
 * allocates from functions of its own (each a call site the report should
 * name), checks what the C library's contract promises, and prints what it
 * did as "expect FUNCTION allocs=.. frees=.. live_blocks=.. live_bytes=..
 * requested=.. calls=.. grown=..", which the test compares with the report.
 * Calls count every call, failed ones and resizes to 0 included; grown is
 * what resizes added beyond the old block's size. Built without
 * builtins and sibling calls, so every call here is a real call. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <malloc.h>
#include <pthread.h>
#include <stdalign.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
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

struct account {
    const char *function;
    unsigned long long allocs, frees, live_blocks, live_bytes, requested, calls, grown;
};

static void expect(const struct account *a) {
    printf("expect %s allocs=%llu frees=%llu live_blocks=%llu live_bytes=%llu requested=%llu "
           "calls=%llu grown=%llu\n",
           a->function, a->allocs, a->frees, a->live_blocks, a->live_bytes, a->requested,
           a->calls, a->grown);
}

static void *keep[4096];  /* blocks left live at exit */
static int nkeep;

static int aligned(const void *p, size_t a) { return ((uintptr_t)p & (a - 1)) == 0; }

/* Writing the whole usable size must not disturb the block's neighbours or
 * its own release. */
static void fill_usable(void *p, size_t asked) {
    size_t n = malloc_usable_size(p);
    CHECK(n >= asked);
    memset(p, 0xa5, n);
}

__attribute__((noinline)) void *fx_malloc(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_calloc(size_t n, size_t m) { return calloc(n, m); }
__attribute__((noinline)) void *fx_realloc(void *p, size_t n) { return realloc(p, n); }
__attribute__((noinline)) void *fx_reallocarray(void *p, size_t n, size_t m) {
    return reallocarray(p, n, m);
}
__attribute__((noinline)) void *fx_memalign(size_t a, size_t n) { return memalign(a, n); }
__attribute__((noinline)) int fx_posix_memalign(void **pp, size_t a, size_t n) {
    return posix_memalign(pp, a, n);
}
__attribute__((noinline)) void *fx_aligned_alloc(size_t a, size_t n) { return aligned_alloc(a, n); }
__attribute__((noinline)) void *fx_valloc(size_t n) { return valloc(n); }
__attribute__((noinline)) void *fx_pvalloc(size_t n) { return pvalloc(n); }

static int basic(void) {
    struct account a = {"fx_malloc", 0, 0, 0, 0, 0, 0, 0};
    void *blocks[10];
    for (int i = 0; i < 10; i++) {
        blocks[i] = fx_malloc(100 + i);
        CHECK(blocks[i] && aligned(blocks[i], alignof(max_align_t)));
        fill_usable(blocks[i], 100 + i);
        a.allocs++, a.requested += 100 + i;
    }
    for (int i = 0; i < 4; i++) free(blocks[i]), a.frees++;
    for (int i = 4; i < 10; i++) keep[nkeep++] = blocks[i], a.live_blocks++, a.live_bytes += 100 + i;
    void *z1 = fx_malloc(0), *z2 = fx_malloc(0);  /* distinct, live */
    CHECK(z1 && z2 && z1 != z2);
    keep[nkeep++] = z1, keep[nkeep++] = z2;
    a.allocs += 2, a.live_blocks += 2;
    errno = 0;
    CHECK(!fx_malloc(SIZE_MAX) && errno == ENOMEM);
    a.calls = a.allocs + 1;
    expect(&a);

    struct account c = {"fx_calloc", 0, 0, 0, 0, 0, 0, 0};
    unsigned char *zero = fx_calloc(3, 5);
    CHECK(zero);
    for (int i = 0; i < 15; i++) CHECK(zero[i] == 0);
    keep[nkeep++] = zero;
    c.allocs = 1, c.live_blocks = 1, c.live_bytes = 15, c.requested = 15;
    errno = 0;
    CHECK(!fx_calloc(SIZE_MAX / 2, 3) && errno == ENOMEM);
    c.calls = 2;
    expect(&c);

    /* A resize is one release and one allocation of the resizing site;
     * to size 0 it is a release only. */
    struct account r = {"fx_realloc", 0, 0, 0, 0, 0, 0, 0};
    char *s = fx_realloc(NULL, 50);
    CHECK(s);
    memset(s, 'x', 50);
    s = fx_realloc(s, 5000);
    CHECK(s && s[0] == 'x' && s[49] == 'x');
    s = fx_realloc(s, 20);
    CHECK(s && s[19] == 'x');
    CHECK(fx_realloc(s, 0) == NULL);
    r.allocs = 3, r.frees = 3, r.requested = 50 + 5000 + 20;
    r.calls = 4, r.grown = 50 + 4950;
    char *t = fx_realloc(NULL, 70);
    keep[nkeep++] = t;
    r.allocs++, r.live_blocks = 1, r.live_bytes = 70, r.requested += 70;
    r.calls++, r.grown += 70;
    expect(&r);

    struct account ra = {"fx_reallocarray", 1, 0, 1, 100, 100, 2, 100};
    keep[nkeep++] = fx_reallocarray(NULL, 4, 25);
    CHECK(keep[nkeep - 1]);
    errno = 0;
    CHECK(!fx_reallocarray(NULL, SIZE_MAX / 2, 3) && errno == ENOMEM);
    expect(&ra);
    return 0;
}

static int aligned_family(void) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    struct account m = {"fx_memalign", 0, 0, 0, 0, 0, 0, 0};
    /* 24 is raised to 32, as the C library does; small ones are malloc's. */
    static const size_t aligns[] = {8, 24, 64, 256, 4096};
    for (unsigned i = 0; i < sizeof aligns / sizeof aligns[0]; i++) {
        void *p = fx_memalign(aligns[i], 100);
        size_t want = aligns[i] == 24 ? 32 : aligns[i];
        CHECK(p && aligned(p, want));
        fill_usable(p, 100);
        p = realloc(p, 300);  /* from another site; the old block is released */
        CHECK(p);
        free(p);
        m.allocs++, m.frees++, m.requested += 100, m.calls++;
    }
    expect(&m);

    struct account pm = {"fx_posix_memalign", 0, 0, 0, 0, 0, 0, 0};
    void *p = (void *)&pm;
    CHECK(fx_posix_memalign(&p, 4096, 10) == 0 && aligned(p, 4096));
    fill_usable(p, 10);
    keep[nkeep++] = p;
    pm.allocs = 1, pm.live_blocks = 1, pm.live_bytes = 10, pm.requested = 10;
    void *untouched = (void *)&pm;
    CHECK(fx_posix_memalign(&untouched, 3 * sizeof(void *), 10) == EINVAL);
    CHECK(untouched == (void *)&pm);
    CHECK(fx_posix_memalign(&untouched, sizeof(void *), 10) == 0 && untouched);
    free(untouched);
    pm.allocs++, pm.frees++, pm.requested += 10;
    pm.calls = 3;
    expect(&pm);

    struct account aa = {"fx_aligned_alloc", 1, 1, 0, 0, 64, 2, 0};
    void *q = fx_aligned_alloc(32, 64);
    CHECK(q && aligned(q, 32));
    free(q);
    errno = 0;
    CHECK(!fx_aligned_alloc(24, 48) && errno == EINVAL);
    expect(&aa);

    struct account va = {"fx_valloc", 1, 0, 1, 10, 10, 1, 0};
    void *v = fx_valloc(10);
    CHECK(v && aligned(v, page));
    keep[nkeep++] = v;
    expect(&va);

    /* pvalloc rounds up to whole pages, and that is what it is charged */
    struct account pv = {"fx_pvalloc", 1, 0, 1, page, page, 1, 0};
    void *w = fx_pvalloc(10);
    CHECK(w && aligned(w, page) && malloc_usable_size(w) >= page);
    keep[nkeep++] = w;
    expect(&pv);
    return 0;
}

/* Blocks that the C library made without us are foreign: they pass through
 * free, realloc and malloc_usable_size and are never counted. */
static int foreign(void) {
    char *f = __libc_malloc(64);
    CHECK(f && malloc_usable_size(f) >= 64);
    memset(f, 'f', 64);
    f = realloc(f, 4096);
    CHECK(f && f[63] == 'f');
    free(f);
    struct account none = {"foreign", 0, 0, 0, 0, 0, 0, 0};
    expect(&none);
    return 0;
}

/* Threads allocate, hand every other block to the next thread, which frees
 * it; a few blocks of each thread stay live. */
enum { threads = 8, per_thread = 2000 };
static void *handed[threads][per_thread / 2];
static pthread_barrier_t barrier;

__attribute__((noinline)) void *fx_thread_alloc(size_t n) { return malloc(n); }

static size_t thread_size(int t, int k) { return 16 + (size_t)(t * 7919 + k * 31) % 400; }

static void *thread_main(void *arg) {
    int t = (int)(intptr_t)arg;
    void *own[per_thread / 2];
    for (int k = 0; k < per_thread; k++) {
        void *p = fx_thread_alloc(thread_size(t, k));
        if (!p) abort();
        memset(p, t, thread_size(t, k));
        if (k & 1)
            handed[t][k / 2] = p;
        else
            own[k / 2] = p;
    }
    for (int k = 0; k < per_thread / 2; k++) free(own[k]);
    pthread_barrier_wait(&barrier);
    int from = (t + threads - 1) % threads;
    for (int k = 0; k < per_thread / 2; k++)
        if (k % 100 != 0) free(handed[from][k]);  /* every hundredth stays live */
    return NULL;
}

static int threaded(void) {
    pthread_t tid[threads];
    pthread_barrier_init(&barrier, NULL, threads);
    for (int t = 0; t < threads; t++)
        CHECK(pthread_create(&tid[t], NULL, thread_main, (void *)(intptr_t)t) == 0);
    for (int t = 0; t < threads; t++) pthread_join(tid[t], NULL);
    struct account a = {"fx_thread_alloc", 0, 0, 0, 0, 0, 0, 0};
    for (int t = 0; t < threads; t++)
        for (int k = 0; k < per_thread; k++) {
            a.allocs++, a.calls++, a.requested += thread_size(t, k);
            if ((k & 1) && (k / 2) % 100 == 0)
                a.live_blocks++, a.live_bytes += thread_size(t, k);
            else
                a.frees++;
        }
    expect(&a);
    return 0;
}

/* A library loaded at run time: its sites are named in it. */
static int loaded(const char *path) {
    void *lib = dlopen(path, RTLD_NOW);
    CHECK(lib);
    if (!lib) return 1;
    void *(*alloc)(size_t) = (void *(*)(size_t))dlsym(lib, "fx_dl_alloc");
    CHECK(alloc);
    if (!alloc) return 1;
    struct account a = {"fx_dl_alloc", 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 30; i++) {
        void *p = alloc(1000 + i);
        CHECK(p);
        a.allocs++, a.calls++, a.requested += 1000 + i;
        if (i % 3) {
            free(p);
            a.frees++;
        } else {
            keep[nkeep++] = p;
            a.live_blocks++, a.live_bytes += 1000 + i;
        }
    }
    expect(&a);
    return 0;  /* the library stays loaded, so the report can name it */
}

__attribute__((noinline)) void *fx_parent(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_child(size_t n) { return malloc(n); }

/* The child outlives the parent and exits through exit(): the report is
 * the parent's, and the child must not replace it. With "fork-first" the
 * child ends first, and must not report either. */
static int forked(int child_first) {
    keep[nkeep++] = fx_parent(123);
    if (child_first) {
        pid_t c = fork();
        if (c == 0) {
            keep[nkeep++] = fx_child(77);
            exit(0);
        }
        CHECK(c > 0 && waitpid(c, NULL, 0) == c);
    }
    int gate[2];
    CHECK(pipe(gate) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }  /* EOF: the parent has gone */
        keep[nkeep++] = fx_child(77);
        exit(0);
    }
    CHECK(pid > 0);
    close(gate[0]);
    struct account a = {"fx_parent", 1, 0, 1, 123, 123, 1, 0};
    expect(&a);
    struct account none = {"fx_child", 0, 0, 0, 0, 0, 0, 0};
    expect(&none);
    return 0;
}

/* As "fork-first", with the child short of address space: the parent
 * leaves it 8 MiB more than it has, too little for a second copy of what
 * the preload mode shares with kestro-run, and its counts must still stay
 * its own. */
static int forked_tight(void) {
    keep[nkeep++] = fx_parent(123);
    char statm[128] = {0};
    int fd = open("/proc/self/statm", O_RDONLY);
    CHECK(fd >= 0 && read(fd, statm, sizeof statm - 1) > 0);
    close(fd);
    unsigned long long size = strtoull(statm, NULL, 10) * (unsigned long long)sysconf(_SC_PAGESIZE);
    struct rlimit was, tight;
    CHECK(getrlimit(RLIMIT_AS, &was) == 0);
    tight = was;
    tight.rlim_cur = (rlim_t)(size + (8u << 20));
    CHECK(setrlimit(RLIMIT_AS, &tight) == 0);
    pid_t c = fork();
    if (c == 0) {
        keep[nkeep++] = fx_child(77);
        exit(0);
    }
    CHECK(setrlimit(RLIMIT_AS, &was) == 0);
    CHECK(c > 0 && waitpid(c, NULL, 0) == c);
    struct account a = {"fx_parent", 1, 0, 1, 123, 123, 1, 0};
    expect(&a);
    struct account none = {"fx_child", 0, 0, 0, 0, 0, 0, 0};
    expect(&none);
    return 0;
}

/* A known leak, then an end of the program's own choosing; the report
 * must hold the leak however it ends: 5 blocks, 3048 bytes at fx_end_leak
 * (4 more made there and freed). Before the end a forked child frees two
 * of them and leaks two of its own, none of which the report may see.
 * With "hostile" the program first closes every descriptor but its output
 * and puts /dev/null over standard input, as daemons do. */
__attribute__((noinline)) void *fx_end_leak(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_end_grow(size_t n) { return malloc(n); }

static int end_by(const char *how, int hostile) {
    if (hostile) {
        for (int fd = 3; fd < 1024; fd++) close(fd);
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) != 0) return 3;
        close(null);
    }
    void *kept[5], *gone[4];
    for (int i = 0; i < 3; i++) kept[i] = fx_end_leak(1000);
    for (int i = 3; i < 5; i++) kept[i] = fx_end_leak(24);
    for (int i = 0; i < 4; i++) gone[i] = fx_end_leak(100);
    for (int i = 0; i < 4; i++) free(gone[i]);
    pid_t child = fork();
    if (child == 0) {
        free(kept[0]), free(kept[3]);
        keep[nkeep++] = fx_end_leak(5000);
        keep[nkeep++] = fx_end_leak(5000);
        if (!strcmp(how, "kill")) {  /* SIGKILL from another process */
            kill(getppid(), SIGKILL);
            _exit(0);
        }
        exit(0);
    }
    if (child < 0) return 3;
    for (int i = 0; i < 5; i++) keep[nkeep++] = kept[i];
    if (!strcmp(how, "kill")) {
        for (;;) pause();
    }
    if (waitpid(child, NULL, 0) != child) return 3;
    fflush(stdout);
    if (!strcmp(how, "return")) return 0;
    if (!strcmp(how, "exit")) exit(4);
    if (!strcmp(how, "_exit")) _exit(5);
    if (!strcmp(how, "abort")) abort();
    if (!strcmp(how, "segv")) {
        signal(SIGSEGV, SIG_DFL);
        int *volatile nowhere = NULL;
        *nowhere = 1;
    }
    if (!strcmp(how, "raise-kill")) raise(SIGKILL);
    if (!strcmp(how, "exec")) {  /* a program without the preload library */
        char *no_env[] = {NULL};
        execle("/bin/sh", "sh", "-c", "exit 6", (char *)NULL, no_env);
        return 3;
    }
    if (!strcmp(how, "exec-self")) {  /* a program image under the preload library too */
        execl("/proc/self/exe", "preload_fixture", "leak", "1000", "0", (char *)NULL);
        return 3;
    }
    if (!strcmp(how, "oom")) {  /* in a memory cgroup: the kernel's OOM killer ends it */
        for (unsigned n = 1; n <= 4096; n++) {  /* 4 GiB: no limit held it */
            printf("asking %u\n", n);
            fflush(stdout);
            char *p = fx_end_grow(1 << 20);
            if (!p) return 3;
            printf("got %u\n", n);
            fflush(stdout);
            memset(p, 1, 1 << 20);
        }
    }
    return 3;
}

/* A program this one runs, an image of its own in a child process: it
 * allocates through every entry point (4000 blocks at fx_kid, none left),
 * says how many of its blocks carry the recorder's header (0xda110ced in
 * the word before), counted, and whether errno lived through the calls,
 * and ends with status 7; with levels above 1 it first runs itself again
 * in the same process. */
__attribute__((noinline)) void *fx_kid(size_t n) { return malloc(n); }

static int kid(int levels) {
    unsigned headed = 0, blocks = 0, errno_lost = 0;
    for (unsigned i = 0; i < 2000; i++) {
        void *p[6] = {0};
        errno = 4321;
        p[0] = fx_kid(100 + i % 50);
        p[1] = calloc(3, 40);
        p[2] = realloc(fx_kid(24), 4000);
        CHECK(posix_memalign(&p[3], 64, 80) == 0);
        p[4] = aligned_alloc(256, 512);
        p[5] = reallocarray(NULL, 10, 12);
        if (errno != 4321) errno_lost++;
        for (int k = 0; k < 6; k++) {
            CHECK(p[k] != NULL && malloc_usable_size(p[k]) >= 80);
            if (((const uintptr_t *)p[k])[-1] == 0xda110cedu) headed++;
            blocks++;
        }
        for (int k = 0; k < 6; k++) free(p[k]);
        if (errno != 4321) errno_lost++;
    }
    printf("kid %d pid %d headed %u of %u errno-lost %u\n", levels, (int)getpid(), headed, blocks,
           errno_lost);
    fflush(stdout);
    if (levels > 1) {
        char next[16];
        snprintf(next, sizeof next, "%d", levels - 1);
        execl("/proc/self/exe", "preload_fixture", "kid", next, (char *)NULL);
        return 3;
    }
    return failures ? 1 : 7;
}

/* Runs kid in a child process and passes on how it ended (7 is its
 * own), after an allocation of its own the report holds. */
static int spawn(const char *levels) {
    keep[nkeep++] = fx_parent(123);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "preload_fixture", "kid", levels, (char *)NULL);
        _exit(3);
    }
    int status = 0;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    printf("kid status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

/* Runs "exit 0" (or "_exit 0": no exit handlers) in n child processes, one
 * after another. */
static int spawn_many(int n, const char *how) {
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", "preload_fixture", how, "0", (char *)NULL);
            _exit(3);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return 3;
    }
    return 0;
}

/* Runs "spawn 1" in a child process, and ends as it did. */
static int relay(void) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "preload_fixture", "spawn", "1", (char *)NULL);
        _exit(3);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 3;
    return WEXITSTATUS(status);
}

/* A peak the report can only know from tracking. */
__attribute__((noinline)) void *fx_peak(size_t n) { return malloc(n); }

static int peak(void) {
    void *p[100];
    for (int i = 0; i < 100; i++) p[i] = fx_peak(1000);
    for (int i = 0; i < 100; i++) free(p[i]);
    struct account a = {"fx_peak", 100, 100, 0, 0, 100000, 100, 0};
    expect(&a);
    printf("peak fx_peak bytes=100000 blocks=100\n");
    return 0;
}


/* One wrapper, two callers: at depth 2 each caller is a site of its own. */
__attribute__((noinline)) void *fx_wrapper(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_caller_a(size_t n) { return fx_wrapper(n); }
__attribute__((noinline)) void *fx_caller_b(size_t n) { return fx_wrapper(n); }

static int wrapper(void) {
    for (int i = 0; i < 3; i++) keep[nkeep++] = fx_caller_a(100);
    for (int i = 0; i < 5; i++) {
        void *p = fx_caller_b(200);
        if (i < 2) free(p);
        else keep[nkeep++] = p;
    }
    printf("stack fx_caller_a allocs=3 frees=0 live_bytes=300\n");
    printf("stack fx_caller_b allocs=5 frees=2 live_bytes=600\n");
    return 0;
}

/* A known call for file and line, and a function inlined into another. */
__attribute__((noinline)) void *fx_lined(size_t n) {
    printf("line fx_lined=%d\n", __LINE__ + 1);
    return malloc(n);
}
static inline __attribute__((always_inline)) void *fx_inl(size_t n) {
    printf("line fx_inl=%d\n", __LINE__ + 1);
    return malloc(n);
}
__attribute__((noinline)) void *fx_outer(size_t n) {
    printf("line fx_outer=%d\n", __LINE__ + 1);
    return fx_inl(n);
}

static int lines(void) {
    keep[nkeep++] = fx_lined(10);
    keep[nkeep++] = fx_outer(20);
    return 0;
}

/* A known pattern for the peaks: two sites, the process's peak when both
 * are full, then one of them going past its figure at that moment. */
__attribute__((noinline)) void *fx_peak_a(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_peak_b(size_t n) { return malloc(n); }
/* One call of each, so that each is one stack. */
__attribute__((noinline)) void peak_alloc(void **to, int n, int b) {
    for (int i = 0; i < n; i++) to[i] = b ? fx_peak_b(3000) : fx_peak_a(1000);
}

static int peaks(void) {
    void *a[12], *b[6];
    printf("peaks start\n");  /* the output buffer exists before the pattern */
    fflush(stdout);
    peak_alloc(a, 10, 0);
    peak_alloc(b, 5, 1);  /* 25000 bytes, 15 blocks */
    for (int i = 0; i < 5; i++) free(a[i]);
    peak_alloc(b + 5, 1, 1);  /* b at 18000 */
    for (int i = 0; i < 6; i++) free(b[i]);
    peak_alloc(a + 10, 2, 0);  /* a at 7000 */
    for (int i = 5; i < 12; i++) keep[nkeep++] = a[i];
    printf("peak process bytes=25000 blocks=15 live_bytes=7000 live_blocks=7\n");
    printf("peak fx_peak_a peak_bytes=10000 peak_blocks=10 at_peak_bytes=10000 at_peak_blocks=10\n");
    printf("peak fx_peak_b peak_bytes=18000 peak_blocks=6 at_peak_bytes=15000 at_peak_blocks=5\n");
    return 0;
}

/* Two threads at one site: each binds records of its own shard. */
__attribute__((noinline)) void *fx_shared(size_t n) { return malloc(n); }
static pthread_barrier_t shard_barrier;

static void *shard_main(void *arg) {
    int t = (int)(intptr_t)arg;
    pthread_barrier_wait(&shard_barrier);  /* both alive: two shards */
    for (int k = 0; k < 500; k++) {
        void *p = fx_shared(32 + t);
        if (k % 5) free(p);
        else handed[t][k / 5] = p;
    }
    return NULL;
}

static int shards(void) {
    pthread_t tid[2];
    pthread_barrier_init(&shard_barrier, NULL, 2);
    for (int t = 0; t < 2; t++)
        CHECK(pthread_create(&tid[t], NULL, shard_main, (void *)(intptr_t)t) == 0);
    for (int t = 0; t < 2; t++) pthread_join(tid[t], NULL);
    struct account a = {"fx_shared", 1000, 800, 200, 100 * 32 + 100 * 33, 500 * 32 + 500 * 33,
                        1000, 0};
    expect(&a);
    return 0;
}

/* Peaks of sites whose threads bind shards of their own, one thread after
 * the other. fx_split's two keep what they allocate: its shards' peaks add
 * up to its own. fx_split_apart's two each hold 40000 bytes and free them:
 * their peaks add up to more than the process ever held. fx_bulk, on the
 * main thread, holds most of the process's peak. */
__attribute__((noinline)) void *fx_split(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_split_apart(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_bulk(size_t n) { return malloc(n); }

static void *split_main(void *arg) {
    for (int i = 0; i < (int)(intptr_t)arg; i++) keep[nkeep++] = fx_split(1000);
    return NULL;
}

static void *split_apart_main(void *arg) {
    void *p[400];
    (void)arg;
    for (int i = 0; i < 400; i++) p[i] = fx_split_apart(100);
    for (int i = 0; i < 400; i++) free(p[i]);
    return NULL;
}

static void run_thread(void *(*fn)(void *), intptr_t arg) {
    pthread_t t;
    CHECK(pthread_create(&t, NULL, fn, (void *)arg) == 0);
    pthread_join(t, NULL);
}

static int shard_peaks(void) {
    void *b[50];
    printf("shard peaks start\n");  /* the output buffer exists before the pattern */
    fflush(stdout);
    run_thread(split_main, 2);
    run_thread(split_main, 3);
    run_thread(split_apart_main, 0);
    run_thread(split_apart_main, 0);
    for (int i = 0; i < 50; i++) b[i] = fx_bulk(1000);  /* the process's peak */
    for (int i = 0; i < 50; i++) free(b[i]);
    printf("peak fx_split peak_bytes=5000 peak_blocks=5 at_peak_bytes=5000 at_peak_blocks=5\n");
    printf("peak fx_bulk peak_bytes=50000 peak_blocks=50 at_peak_bytes=50000 at_peak_blocks=50\n");
    printf("peak fx_split_apart shards_bytes=80000 shards_blocks=800\n");
    return 0;
}

/* errno is the program's: a successful call leaves it as it was. */
static int errno_kept(void) {
    errno = EDOM;
    void *p = fx_malloc(10);
    CHECK(p && errno == EDOM);
    p = fx_realloc(p, 5000);
    CHECK(p && errno == EDOM);
    free(p);
    CHECK(errno == EDOM);
    p = fx_calloc(4, 4);
    CHECK(p && errno == EDOM);
    free(p);
    void *q = NULL;
    CHECK(fx_posix_memalign(&q, 64, 10) == 0 && errno == EDOM);
    free(q);
    CHECK(fx_aligned_alloc(64, 64) && errno == EDOM);
    return 0;
}

/* A program that closes descriptors it does not know and opens its data
 * file in their place: 2 only, or every one. */
static int steal_fd(const char *path, int all) {
    fx_malloc(10);
    int target = 2;
    if (all)
        for (int fd = 0; fd < 1024; fd++) close(fd);
    else
        close(target);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 3;
    if (fd != target && dup2(fd, target) != target) return 4;
    if (target != 2 && dup2(target, 2) != 2) return 4;
    if (write(2, "data\n", 5) != 5) return 5;
    if (all) usleep(300000);  /* runs on a while, as daemons do */
    return 0;
}

void *fx_untabled_outer(size_t n);

static void untabled_allocations(void) {
    for (int i = 0; i < 200; i++) free(fx_untabled_outer((size_t)i + 1));
}

/* The program's files on 3 and 4, put there by dup2 as a shell's
 * redirections do, or opened there after closing every descriptor as a
 * daemon does; allocations from code without unwind tables in between.
 * It reads its input to the end and writes its output: only the program
 * may have touched either. */
static int own_files(const char *in, const char *out, int close_all) {
    untabled_allocations();
    if (close_all)
        for (int fd = 3; fd < 1024; fd++) close(fd);
    int i = open(in, O_RDONLY), o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0) return 3;
    if (close_all && (i != 3 || o != 4)) return 4;
    if ((i != 3 && (dup2(i, 3) != 3 || close(i))) || (o != 4 && (dup2(o, 4) != 4 || close(o))))
        return 5;
    untabled_allocations();
    char buf[256];
    size_t len = 0;
    for (ssize_t n; (n = read(3, buf + len, sizeof buf - 1 - len)) > 0; len += (size_t)n)
        untabled_allocations();
    buf[len] = 0;
    printf("read %s\n", buf);
    untabled_allocations();
    if (write(4, "written\n", 8) != 8) return 6;
    untabled_allocations();
    return 0;
}

/* Every descriptor above 2, with its close-on-exec flag, after the
 * allocations that start the unwinder (here and in a forked child). */
static void list_fds(const char *who) {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    for (struct dirent *e; (e = readdir(d));) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd < 3 || fd == dirfd(d)) continue;
        printf("%s fd %d cloexec %d\n", who, fd, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    closedir(d);
}

static int fds(void) {
    untabled_allocations();
    free(fx_malloc(10));
    list_fds("program");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        free(fx_malloc(10));
        list_fds("child");
        fflush(stdout);
        _exit(0);
    }
    int st;
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st));
    return 0;
}

/* A program that must stay single-threaded: it allocates, then reads its
 * own thread count. */
static int single_threaded(void) {
    for (int i = 0; i < 100; i++) free(fx_malloc(64 + i));
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return 3;
    char line[256];
    int threads = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &threads) == 1) break;
    fclose(f);
    printf("threads %d\n", threads);
    return threads == 1 ? 0 : 1;
}

static long long now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Allocates without a pause for more than three timeline intervals
 * (KESTRO_SAMPLE_MS), then says how long that took, in whole ms. */
static int over_intervals(void) {
    const char *ms = getenv("KESTRO_SAMPLE_MS");
    long long interval = ms && *ms ? atoll(ms) : 100, start = now_us();
    while (now_us() - start <= 3000 * interval) free(fx_malloc(32));
    printf("elapsed_ms %lld\n", (now_us() - start) / 1000);
    return 0;
}

/* Many distinct stacks of two frames: each of 128 leaves called from each
 * of 128 call instructions of its own (the constant keeps every call and
 * every leaf distinct code). */
#define FX_LEAF(i) \
    __attribute__((noinline)) void *fx_leaf_##i(size_t n) { return malloc(n + i); }
#define FX_LEAVES8(p) FX_LEAF(p##0) FX_LEAF(p##1) FX_LEAF(p##2) FX_LEAF(p##3) \
    FX_LEAF(p##4) FX_LEAF(p##5) FX_LEAF(p##6) FX_LEAF(p##7)
#define FX_LEAVES64(p) FX_LEAVES8(p##0) FX_LEAVES8(p##1) FX_LEAVES8(p##2) FX_LEAVES8(p##3) \
    FX_LEAVES8(p##4) FX_LEAVES8(p##5) FX_LEAVES8(p##6) FX_LEAVES8(p##7)
FX_LEAVES64(1) FX_LEAVES64(2)
#define FX_REF(i) fx_leaf_##i,
#define FX_REFS8(p) FX_REF(p##0) FX_REF(p##1) FX_REF(p##2) FX_REF(p##3) \
    FX_REF(p##4) FX_REF(p##5) FX_REF(p##6) FX_REF(p##7)
#define FX_REFS64(p) FX_REFS8(p##0) FX_REFS8(p##1) FX_REFS8(p##2) FX_REFS8(p##3) \
    FX_REFS8(p##4) FX_REFS8(p##5) FX_REFS8(p##6) FX_REFS8(p##7)
static void *(*const fx_leaves[128])(size_t) = {FX_REFS64(1) FX_REFS64(2)};

__attribute__((noinline)) void fx_sink(void *p, int k) {
    if (k < 0) keep[nkeep++] = p;
    else free(p);
}
#define FX_CALLS(k) for (int j = 0; j < 128; j++) fx_sink(fx_leaves[j](k), k);
#define FX_CALLS8(k) FX_CALLS(k##0) FX_CALLS(k##1) FX_CALLS(k##2) FX_CALLS(k##3) \
    FX_CALLS(k##4) FX_CALLS(k##5) FX_CALLS(k##6) FX_CALLS(k##7)
#define FX_CALLS64(k) FX_CALLS8(k##0) FX_CALLS8(k##1) FX_CALLS8(k##2) FX_CALLS8(k##3) \
    FX_CALLS8(k##4) FX_CALLS8(k##5) FX_CALLS8(k##6) FX_CALLS8(k##7)

__attribute__((noinline)) void fx_many_sites(void) { FX_CALLS64(1) FX_CALLS64(2) }

static int many_sites(void) {
    fx_many_sites();
    printf("sites 16384\n");
    return 0;
}

/* Sizes and temporaries: a known pattern, each case at sites of its own. */
__attribute__((noinline)) void *fx_size(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_temp(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_pair(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_handed(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_grow(size_t n) { return malloc(n); }
__attribute__((noinline)) void *fx_resized(void *p, size_t n) { return realloc(p, n); }
static pthread_barrier_t size_barrier;
static void *size_handed;

static void *size_freer(void *arg) {
    (void)arg;
    pthread_barrier_wait(&size_barrier);
    free(size_handed);  /* not the thread's own: never a temporary */
    pthread_barrier_wait(&size_barrier);
    return NULL;
}

static int sizes(void) {
    static const size_t n[] = {0, 1, 2, 3, 4095, 4096, (size_t)1 << 24};
    pthread_t tid;
    pthread_barrier_init(&size_barrier, NULL, 2);
    CHECK(pthread_create(&tid, NULL, size_freer, NULL) == 0);
    for (size_t i = 0; i < sizeof n / sizeof n[0]; i++) keep[nkeep++] = fx_size(n[i]);
    for (int i = 0; i < 3; i++) free(fx_temp(100));
    void *a = fx_pair(40), *b = fx_pair(40);
    free(a);
    free(b);  /* a free came between */
    size_handed = fx_handed(50);
    pthread_barrier_wait(&size_barrier);
    pthread_barrier_wait(&size_barrier);
    CHECK(pthread_join(tid, NULL) == 0);
    /* A resize is an allocation: the block it resized is not a temporary,
     * the block it returned is. */
    void *p = fx_grow(10);
    p = fx_resized(p, 20);
    p = fx_resized(p, 2000);
    free(p);
    CHECK(fx_resized(fx_grow(12), 0) == NULL);  /* released: no temporary */
    return 0;
}

/* A leak of a known size from a function of its own, then the program's
 * own status; with 0 bytes nothing is left. Nothing else is allocated. */
__attribute__((noinline)) void *fx_leak(size_t n) { return malloc(n); }

static int leak(size_t n, int status) {
    if (n) keep[nkeep++] = fx_leak(n);
    return status;
}

/* A stream left open: its FILE is the program's leak, its buffer is kept
 * by the C library as stdout's is. */
__attribute__((noinline)) FILE *fx_open_file(const char *path) { return fopen(path, "r"); }

__attribute__((noinline)) void *fx_tabled_alloc(size_t n) { return malloc(n); }
void *fx_untabled_through(size_t n);

/* Through the C library's own code (on ARM it has no tables there). */
__attribute__((noinline)) char *fx_dup_main(const char *s) { return strdup(s); }
__attribute__((noinline)) char *fx_dup_thread(const char *s) { return strdup(s); }

static void *natural_end(void *arg) {
    free(fx_malloc(48));
    free(fx_dup_thread("thread"));
    return arg;
}

/* One stack cut short by code without tables, and stacks that end where
 * stacks do: at the program's start and at a thread's; and strdup's. */
static int cut_stacks(void) {
    free(fx_untabled_through(24));
    free(fx_malloc(32));
    free(fx_dup_main("main"));
    pthread_t t;
    CHECK(pthread_create(&t, NULL, natural_end, NULL) == 0 && pthread_join(t, NULL) == 0);
    return 0;
}

static int open_file(const char *path) {
    FILE *f = fx_open_file(path);
    return f && fgetc(f) != EOF ? 0 : 3;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    int rc = 2;
    if (!strcmp(argv[1], "basic"))
        rc = basic();
    else if (!strcmp(argv[1], "aligned"))
        rc = aligned_family();
    else if (!strcmp(argv[1], "foreign"))
        rc = foreign();
    else if (!strcmp(argv[1], "cut"))
        rc = cut_stacks();
    else if (!strcmp(argv[1], "threads"))
        rc = threaded();
    else if (!strcmp(argv[1], "dlopen") && argc > 2)
        rc = loaded(argv[2]);
    else if (!strcmp(argv[1], "fork"))
        rc = forked(0);
    else if (!strcmp(argv[1], "fork-first"))
        rc = forked(1);
    else if (!strcmp(argv[1], "kid") && argc > 2)
        return kid(atoi(argv[2]));
    else if (!strcmp(argv[1], "spawn") && argc > 2)
        rc = spawn(argv[2]);
    else if (!strcmp(argv[1], "relay"))
        return relay();
    else if (!strcmp(argv[1], "spawn-many") && argc > 2)
        return spawn_many(atoi(argv[2]), argc > 3 ? argv[3] : "exit");
    else if (!strcmp(argv[1], "fork-tight"))
        rc = forked_tight();
    else if (!strcmp(argv[1], "peak"))
        rc = peak();
    else if (!strcmp(argv[1], "closed-stderr"))
        rc = basic(), fclose(stderr);
    else if (!strcmp(argv[1], "exit") && argc > 2)
        return atoi(argv[2]);
    else if (!strcmp(argv[1], "wrapper"))
        rc = wrapper();
    else if (!strcmp(argv[1], "lines"))
        rc = lines();
    else if (!strcmp(argv[1], "sizes"))
        rc = sizes();
    else if (!strcmp(argv[1], "peaks"))
        rc = peaks();
    else if (!strcmp(argv[1], "shards"))
        rc = shards();
    else if (!strcmp(argv[1], "shard-peaks"))
        rc = shard_peaks();
    else if (!strcmp(argv[1], "errno"))
        rc = errno_kept();
    else if (!strcmp(argv[1], "single"))
        return single_threaded();
    else if (!strcmp(argv[1], "intervals"))
        rc = over_intervals();
    else if (!strcmp(argv[1], "many-sites"))
        rc = many_sites();
    else if (!strcmp(argv[1], "leak") && argc > 3)
        return leak(strtoul(argv[2], NULL, 10), atoi(argv[3]));
    else if (!strcmp(argv[1], "stdio"))  /* stdout's buffer, filled and kept */
        return printf("buffered\n") > 0 ? 0 : 3;
    else if (!strcmp(argv[1], "open-file") && argc > 2)
        return open_file(argv[2]);
    else if (!strcmp(argv[1], "end") && argc > 2)
        return end_by(argv[2], argc > 3 && !strcmp(argv[3], "hostile"));
    else if (!strcmp(argv[1], "_exit") && argc > 2) {
        fx_malloc(10);
        fflush(stdout);
        _exit(atoi(argv[2]));
    } else if (!strcmp(argv[1], "segv")) {
        fx_malloc(10);
        fflush(stdout);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    } else if (!strcmp(argv[1], "linger")) {  /* until a signal ends it */
        keep[nkeep++] = fx_malloc(10);
        printf("ready\n");
        fflush(stdout);
        for (int i = 0; i < 100; i++) usleep(100000);
        return 9;
    } else if (!strcmp(argv[1], "steal-2") && argc > 2)
        return steal_fd(argv[2], 0);
    else if (!strcmp(argv[1], "steal-all") && argc > 2)
        return steal_fd(argv[2], 1);
    else if (!strcmp(argv[1], "own-files") && argc > 4)
        rc = own_files(argv[2], argv[3], !strcmp(argv[4], "close-all"));
    else if (!strcmp(argv[1], "fds"))
        rc = fds();
    fflush(stdout);
    return rc ? rc : failures ? 1 : 0;
}
