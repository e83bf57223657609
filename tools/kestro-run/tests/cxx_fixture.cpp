// A C++ program whose heap grows through the standard containers: the
// report's summaries should name the function that grew them.
#include <string.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>

struct sample {
    long at;
    std::string name;
};

std::vector<sample> *volatile kept;
alignas(std::ofstream) unsigned char stream_room[sizeof(std::ofstream)];

// Growth by push_back: each step reallocates inside std::vector.
__attribute__((noinline)) void collect_samples(unsigned n) {
    kept = new std::vector<sample>;
    for (unsigned i = 0; i < n; i++) kept->push_back({(long)i, "s"});
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    collect_samples(100);
    if (!strcmp(argv[1], "clean")) {
        delete kept;  // what is left is the C++ runtime's own
    } else if (!strcmp(argv[1], "ofstream")) {
        delete kept;
        // Never closed: its buffer, allocated inside libstdc++, is the program's leak.
        new (stream_room) std::ofstream("/dev/null");
    } else if (strcmp(argv[1], "vector")) {
        return 2;
    }
    return 0;
}
