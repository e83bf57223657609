// Sequences start callsite tracking on the main thread, which makes a stats
// file: give it a name of its own and remove it when the process ends.
#pragma once
#include <dirent.h>
#include <kestro/kestro.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

inline void stats_files_remove() {
    std::string tail = "_" + std::to_string(getpid()) + ".kestro";
    if (DIR *d = opendir(KESTRO_STATS_DIR)) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.find("_kestro-sequence_") != std::string::npos && n.size() > tail.size() &&
                n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
                unlink((std::string(KESTRO_STATS_DIR) + "/" + n).c_str());
        }
        closedir(d);
    }
}

inline void stats_files_use_own_names(const char *slot) {
    setenv("PROCESS_FRU", "kestro-sequence", 1);
    setenv("PROCESS_SLOT", slot, 1);
    atexit(stats_files_remove);
}

// The sanitizers' allocators return an error for what the C library refuses
// (posix_memalign with a bad alignment) instead of stopping the process.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
