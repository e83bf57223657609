/* Two callers of one helper, one of them leaking, with a thread's site and
 * the timeline's samples in the mapping too. "kill" ends it by SIGKILL after
 * its allocations, "exit N" by _exit(N), so that no exit handler runs. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((noinline)) void *rf_helper(size_t n) { return malloc(n); }
__attribute__((noinline)) void rf_leaky(void) { rf_helper(100); }
__attribute__((noinline)) void rf_clean(void) { free(rf_helper(200)); }

static void *rf_thread(void *unused) {
    (void)unused;
    return rf_helper(3000);
}

int main(int argc, char **argv) {
    rf_leaky();
    rf_clean();
    rf_leaky();
    pthread_t t;
    void *kept = NULL;
    if (pthread_create(&t, NULL, rf_thread, NULL) || pthread_join(t, &kept)) return 3;
    if (argc > 1 && !strcmp(argv[1], "kill")) raise(SIGKILL);
    if (argc > 2 && !strcmp(argv[1], "exit")) _exit(atoi(argv[2]));
    return 0;
}
