/* Blocks of every kind at exit, each of its own size so that a peer's
   report tells them apart: a table kept until exit (reachable), a block
   pointed into past its start (reachable), one held only in an anonymous
   mapping of the program's (reachable), a lost block holding the only
   pointer to another (lost, indirect), made by a thread that has ended,
   and a block held only by a thread blocked at exit (reachable: its stack
   is scanned). The argument says how the program ends: "exit" (default),
   "_exit" or "kill"; a second argument "churn" adds many blocks made and
   freed through one site. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

void **kept_table;
char *inside;
static int ready[2], never[2];

__attribute__((noinline)) static void lose(void) {
    void **lost = malloc(200);
    memset(lost, 0, 200);
    lost[0] = malloc(300); /* indirect */
    memset(lost[0], 0, 300);
    __asm__ volatile("" : : "r"(lost) : "memory");
}

/* On a thread of its own, ended before the exit: no register or dead
   frame of a live thread keeps a copy of the lost pointer. */
static void *loser(void *arg) {
    (void)arg;
    lose();
    return NULL;
}

static void *holder(void *arg) {
    (void)arg;
    char *volatile held = malloc(400);
    memset(held, 0, 400);
    char c = 0;
    if (write(ready[1], &c, 1) != 1) return NULL;
    if (read(never[0], &c, 1) < 0) return NULL; /* blocked until the process ends */
    return held;
}

/* Many blocks made and freed in a scrambled order through one site; at
   the end the table holds 4096 minus the dropped slots, and 50 blocks
   were dropped without a free: lost. */
void *churned[4096];
__attribute__((noinline)) static void churn(void) {
    unsigned x = 12345, dropped = 0;
    for (unsigned step = 0; step < 400000; step++) {
        x = x * 1103515245u + 12345u;
        unsigned i = (x >> 8) % 4096;
        if (churned[i]) {
            free(churned[i]);
            churned[i] = NULL;
        } else {
            churned[i] = malloc(24);
        }
    }
    for (unsigned i = 0; i < 4096 && dropped < 50; i++)
        if (churned[i]) churned[i] = NULL, dropped++; /* lost */
}

int main(int argc, char **argv) {
    const char *how = argc > 1 ? argv[1] : "exit";
    if (argc > 2 && !strcmp(argv[2], "churn")) churn();
    kept_table = malloc(8 * sizeof(void *));
    for (int i = 0; i < 8; i++) kept_table[i] = malloc(100);
    char *p = malloc(500);
    memset(p, 0, 500);
    inside = p + 40;
    p = NULL;
    /* A block held only in memory the program mapped itself (an arena of
       its own), which nothing else points to. */
    void **arena = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED) return 2;
    arena[7] = malloc(600);
    arena = NULL;
    /* The holder first: a stack of its own, not the one the loser leaves
       behind (where the whole mapping is read, its dead frames are too). */
    pthread_t t, l;
    if (pipe(ready) || pipe(never)) return 2;
    if (pthread_create(&t, NULL, holder, NULL)) return 2;
    char c;
    if (read(ready[0], &c, 1) != 1) return 2;
    if (pthread_create(&l, NULL, loser, NULL) || pthread_join(l, NULL)) return 2;
    if (!strcmp(how, "_exit")) _exit(0);
    if (!strcmp(how, "kill")) kill(getpid(), SIGKILL);
    return 0;
}
