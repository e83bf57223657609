// Holds a known pattern while kestro-run --live looks at it: three blocks of
// 1000 bytes from hold_three, one of 5000 from hold_one; says so, then waits
// for the file named by its argument to appear, and ends with them live.
// Written with write(), so that no buffer of stdio joins the pattern.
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

static void say(const char *s) {
    if (write(1, s, strlen(s)) < 0) _exit(3);
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    hold_three();
    hold_one();
    say("fixture holds its pattern\n");
    struct stat st;
    struct timespec pause = {0, 20 * 1000 * 1000};
    while (stat(argv[1], &st) != 0) nanosleep(&pause, NULL);
    say("fixture ends\n");
    return 0;
}
