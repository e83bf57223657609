// A live heap of a given size kept until exit, for the cost of the exit
// scan of kestro-run --leak-kinds (scripts/bench): 1 KiB blocks, each with
// a few pointers into others among words that point nowhere, all reached
// from one table. "exit" ends through the exit handlers (the scan runs),
// "_exit" without them (it does not): the difference in wall time is the
// scan's.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: leak_heap MIB exit|_exit\n");
        return 2;
    }
    size_t mib = strtoul(argv[1], nullptr, 10), n = mib * 1024;
    const size_t words = 1024 / sizeof(uintptr_t);
    uintptr_t **table = (uintptr_t **)malloc(n * sizeof *table);
    if (!table) return 1;
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < n; i++) {
        uintptr_t *b = (uintptr_t *)malloc(words * sizeof(uintptr_t));
        if (!b) return 1;
        for (size_t w = 0; w < words; w++) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b[w] = w % 16 == 0 && i ? (uintptr_t)table[x % i] + (x >> 40) % 1024 : (uintptr_t)(x >> 20);
        }
        table[i] = b;
    }
    printf("leak_heap: %zu blocks of 1 KiB\n", n);
    fflush(stdout);
    if (!strcmp(argv[2], "_exit")) _exit(0);
    return 0;
}
