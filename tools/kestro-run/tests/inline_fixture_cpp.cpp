// A standard container's growth inlined into a member function.
#include <vector>
struct Catalog {
    std::vector<long> index;
    void rebuild_index(unsigned n);
};
__attribute__((noinline)) void Catalog::rebuild_index(unsigned n) {
    index.reserve(n);  // the test knows this line by number
}

Catalog *volatile kept;

int main() {
    kept = new Catalog;
    kept->rebuild_index(1000);
    return 0;
}
