// Replays inputs without a fuzzing engine: each argument is an input file or
// a directory of them (the seed corpus). Exits non-zero if there was none;
// a difference from the model aborts.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sequence.h"
#include "stats_files.h"

static bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

int main(int argc, char **argv) {
    stats_files_use_own_names("replay");
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (DIR *d = opendir(argv[i])) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') inputs.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(d);
        } else {
            inputs.push_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    std::vector<uint8_t> data;
    size_t bytes = 0;
    for (const std::string &path : inputs) {
        if (!read_file(path, data)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        run_sequence(data.data(), data.size());
        bytes += data.size();
    }
    printf("replayed %zu inputs (%zu bytes): %llu operations, each as the model predicted\n",
           inputs.size(), bytes, (unsigned long long)sequence_ops_executed);
    return inputs.empty() ? 1 : 0;
}
