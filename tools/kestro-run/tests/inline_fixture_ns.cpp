// Inlined functions of internal linkage, which have no linkage name of
// their own, declared in a namespace and in a class of an unnamed one.
#include <stdlib.h>
#include <string.h>

namespace ledger {
static inline __attribute__((always_inline)) char *intern(const char *s) {
    char *p = (char *)malloc(strlen(s) + 1);
    return strcpy(p, s);
}
namespace {
struct journal {
    static inline __attribute__((always_inline)) void *page(size_t n) { return calloc(1, n); }
};
}  // namespace
__attribute__((noinline)) char *open_book(const char *name) { return intern(name); }
__attribute__((noinline)) void *open_journal(size_t n) { return journal::page(n); }
}  // namespace ledger

char *volatile kept_name;
void *volatile kept_page;

int main() {
    kept_name = ledger::open_book("cash");
    kept_page = ledger::open_journal(64);
    return 0;
}
