/* A program for the tests of the mapping shared with kestro-run: sites past
 * the site table's first chunk, a forked child, libraries loaded and
 * unloaded, each run as it comes.
 *   handover_fixture alloc            one block, then returns
 *   handover_fixture wait-sites       waits for a byte on standard input,
 *                                     then claims 9000 sites and returns
 *   handover_fixture fork-sites       one block at fx_parent; a child it
 *                                     forks claims 9000 sites; once it has
 *                                     gone, the parent claims them too and
 *                                     returns with their blocks live
 *   handover_fixture threads-sites N  N threads each claim the 9000 sites
 *                                     twice (18000 stacks), then it says
 *                                     "done" and returns
 *   handover_fixture dl-cycle LIB N   loads and unloads LIB N times, each
 *                                     load at an address of its own, then
 *                                     keeps a block from a function of LIB
 *   handover_fixture errno            says errno as its start found it
 *   handover_fixture leak             1000 bytes left at fx_leaked, returns
 *   handover_fixture clean-_exit      frees what it took, then _exit(0)
 *   handover_fixture exec-self N      execs itself N times, then "leak"
 *   handover_fixture no-socket ARGS   denies itself socket(2), then execs
 *                                     itself with ARGS
 *   handover_fixture netns ARGS       enters a network namespace of its own
 *                                     (as unshare -n does), then execs
 *                                     itself with ARGS (status 113: not
 *                                     allowed here)
 *   handover_fixture tight ARGS       leaves itself 48 MiB of address
 *                                     space, then execs itself with ARGS
 * Built without builtins and sibling calls, so every call here is a real
 * call. */
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

/* The 9000 sites again, as stacks of their own from depth 2 on. */
__attribute__((noinline)) void fx_many_again(void **k) { fx_many(k); }

static void *thread_sites(void *arg) {
    (void)arg;
    void **k = claim_many();
    if (k) {
        for (int i = 0; i < many; i++) free(k[i]);
        fx_many_again(k);
        for (int i = 0; i < many; i++) free(k[i]);
    }
    free(k);
    return NULL;
}

static int threads_sites(int n) {
    pthread_t t[64];
    pthread_attr_t small;  /* stacks that leave the address space to the heap */
    if (n < 1 || n > 64 || pthread_attr_init(&small) || pthread_attr_setstacksize(&small, 1 << 20))
        return 100;
    for (int i = 0; i < n; i++)
        if (pthread_create(&t[i], &small, thread_sites, NULL)) return 101;
    for (int i = 0; i < n; i++) pthread_join(t[i], NULL);
    printf("done\n");
    return 0;
}

struct span {
    const char *name;
    uintptr_t start, end;
};

static int find_span(struct dl_phdr_info *info, size_t size, void *arg) {
    (void)size;
    struct span *s = arg;
    if (!strstr(info->dlpi_name, s->name)) return 0;
    s->start = ~(uintptr_t)0, s->end = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        uintptr_t a = info->dlpi_addr + ph->p_vaddr, b = a + ph->p_memsz;
        if (a < s->start) s->start = a;
        if (b > s->end) s->end = b;
    }
    return 1;
}

static int dl_cycle(const char *lib, int n) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const char *base = strrchr(lib, '/') ? strrchr(lib, '/') + 1 : lib;
    for (int i = 0; i < n; i++) {
        void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
        if (!h) return 102;
        void *(*f)(size_t) = (void *(*)(size_t))dlsym(h, "fx_lib_alloc");
        if (!f) return 103;
        free(f(8));  /* a frame in it: the mappings are copied again */
        struct span s = {base, 0, 0};
        if (!dl_iterate_phdr(find_span, &s) || !s.end) return 104;
        dlclose(h);
        /* Its place held, so the next load lands elsewhere, at an address
         * the last copy of the mappings lacks. */
        uintptr_t a = s.start & ~(page - 1), b = (s.end + page - 1) & ~(page - 1);
        if (mmap((void *)a, b - a, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) ==
            MAP_FAILED)
            return 105;
    }
    void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    void *(*f)(size_t) = h ? (void *(*)(size_t))dlsym(h, "fx_lib_alloc") : NULL;
    if (!f) return 106;
    kept = f(4321);
    return 0;
}

__attribute__((noinline)) void *fx_leaked(size_t n) { return malloc(n); }

/* errno as the libraries' start left it to the program's (0, as at any
 * program's start). */
static int errno_at_start = -1;
__attribute__((constructor)) static void note_errno(void) { errno_at_start = errno; }

static int exec_self(char **args) {
    execv("/proc/self/exe", args - 1);  /* args[-1] stands for the program's name */
    return 110;
}

/* socket(2), and where it exists the multiplexer that also opens sockets,
 * fail with EPERM from here on. */
static int deny_sockets(void) {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0),
#ifdef SYS_socketcall
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketcall, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog prog = {sizeof f / sizeof f[0], f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
        return 111;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 100;
    if (!strcmp(argv[1], "errno")) {
        printf("start errno %d\n", errno_at_start);
        return 0;
    }
    if (!strcmp(argv[1], "leak")) {
        kept = fx_leaked(1000);
        return 0;
    }
    if (!strcmp(argv[1], "clean-_exit")) {
        free(malloc(10));
        fflush(stdout);
        _exit(0);
    }
    if (!strcmp(argv[1], "exec-self") && argc > 2) {
        int n = atoi(argv[2]);
        if (n <= 0) {
            char *leak[] = {argv[0], "leak", NULL};
            return exec_self(leak + 1);
        }
        char left[16];
        snprintf(left, sizeof left, "%d", n - 1);
        char *next[] = {argv[0], "exec-self", left, NULL};
        return exec_self(next + 1);
    }
    if (!strcmp(argv[1], "no-socket") && argc > 2) return deny_sockets() ? 111 : exec_self(argv + 2);
    if (!strcmp(argv[1], "netns") && argc > 2) return unshare(CLONE_NEWNET) ? 113 : exec_self(argv + 2);
    if (!strcmp(argv[1], "tight") && argc > 2) {
        struct rlimit r = {48u << 20, 48u << 20};
        if (setrlimit(RLIMIT_AS, &r)) return 112;
        return exec_self(argv + 2);
    }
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
        return claim_many() ? 0 : 104;  /* the child's sites again, the parent's own now */
    }
    if (!strcmp(argv[1], "threads-sites") && argc > 2) return threads_sites(atoi(argv[2]));
    if (!strcmp(argv[1], "dl-cycle") && argc > 3) return dl_cycle(argv[2], atoi(argv[3]));
    return 100;
}
