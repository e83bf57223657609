// Holds a known pattern while kestro-run --live looks at it: three blocks of
// 1000 bytes from hold_three, one of 5000 from hold_one, and with "many" 9000
// sites more of 16 bytes each, past the site table's first chunk; says so,
// then waits for the file named by its first argument to appear, and ends
// with them live. Written with write(), so that no buffer of stdio joins the
// pattern.
//   live_fixture GO churn END: four threads claim the 9000 sites at once and
//   then allocate and free a block at each, round after round, until GO
//   appears; then it says "quiet" and holds the first pattern until END does.
//   live_fixture GO reset RESET: holds the first pattern, and when RESET
//   appears resets the terminal (ESC c) in its output, writes 200 lines,
//   and after a pause a last one, then waits for GO.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

void *kept[4];

__attribute__((noinline)) void hold_three(void) {
    for (int i = 0; i < 3; i++) kept[i] = malloc(1000);
}

__attribute__((noinline)) void hold_one(void) { kept[3] = malloc(5000); }

// Each expansion of M is a call site of its own.
#define M k[__COUNTER__ - base] = malloc(16);
#define M10 M M M M M M M M M M
#define M100 M10 M10 M10 M10 M10 M10 M10 M10 M10 M10
#define M1000 M100 M100 M100 M100 M100 M100 M100 M100 M100 M100
void *many_kept[9000];

__attribute__((noinline)) void hold_many(void **k) {
    enum { base = __COUNTER__ + 1 };
    M1000 M1000 M1000 M1000 M1000 M1000 M1000 M1000 M1000
}

static const char *go_path;

static int exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

static void *churn(void *unused) {
    void *k[9000];
    (void)unused;
    while (!exists(go_path)) {
        hold_many(k);
        for (int i = 0; i < 9000; i++) free(k[i]);
    }
    return NULL;
}

static void wait_for(const char *path) {
    struct timespec pause = {0, 20 * 1000 * 1000};
    while (!exists(path)) nanosleep(&pause, NULL);
}

static void say(const char *s) {
    if (write(1, s, strlen(s)) < 0) _exit(3);
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) return 2;
    hold_three();
    hold_one();
    if (argc == 4 && !strcmp(argv[2], "churn")) {
        go_path = argv[1];
        pthread_t t[4];
        for (int i = 0; i < 4; i++)
            if (pthread_create(&t[i], NULL, churn, NULL)) return 3;
        say("fixture churns\n");
        for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
        say("quiet\n");
        wait_for(argv[3]);
        return 0;
    }
    if (argc == 4 && !strcmp(argv[2], "reset")) {
        say("fixture holds its pattern\n");
        wait_for(argv[3]);
        say("\033c");
        char line[64];
        for (int i = 1; i <= 200; i++) {
            snprintf(line, sizeof line, "after the reset %d\n", i);
            say(line);
        }
        struct timespec views = {0, 800 * 1000 * 1000};  // a few of the test's views
        nanosleep(&views, NULL);
        say("fixture reset the terminal\n");
        wait_for(argv[1]);
        return 0;
    }
    if (argc == 3) hold_many(many_kept);
    say("fixture holds its pattern\n");
    wait_for(argv[1]);
    say("fixture ends\n");
    return 0;
}
