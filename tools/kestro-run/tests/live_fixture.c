// Holds a known pattern while kestro-run --live looks at it: three blocks of
// 1000 bytes from hold_three, one of 5000 from hold_one, and with "many" 9000
// sites more of 16 bytes each, past the site table's first chunk; says so,
// then waits for the file named by its first argument to appear, and ends
// with them live. Written with write(), so that no buffer of stdio joins the
// pattern.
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
#define M many_kept[__COUNTER__] = malloc(16);
#define M10 M M M M M M M M M M
#define M100 M10 M10 M10 M10 M10 M10 M10 M10 M10 M10
#define M1000 M100 M100 M100 M100 M100 M100 M100 M100 M100 M100
void *many_kept[9000];

__attribute__((noinline)) void hold_many(void) { M1000 M1000 M1000 M1000 M1000 M1000 M1000 M1000 M1000 }

static void say(const char *s) {
    if (write(1, s, strlen(s)) < 0) _exit(3);
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) return 2;
    hold_three();
    hold_one();
    if (argc == 3) hold_many();
    say("fixture holds its pattern\n");
    struct stat st;
    struct timespec pause = {0, 20 * 1000 * 1000};
    while (stat(argv[1], &st) != 0) nanosleep(&pause, NULL);
    say("fixture ends\n");
    return 0;
}
