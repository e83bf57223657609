// kestro-stats run in-process, its output and error text captured.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli.h"

struct ks_result {
    int status;
    std::string out, err;
};

// A /proc that shows init and no other process, so every process has ended
// and outputs do not depend on which pids this machine runs. Made here, not
// only by the build, since a copy of the build (the board's) may leave out
// an empty directory.
inline const char *init_only_proc() {
    static const bool made = [] {
        mkdir(KS_INIT_ONLY_PROC, 0755);
        mkdir(KS_INIT_ONLY_PROC "/1", 0755);
        return true;
    }();
    (void)made;
    return KS_INIT_ONLY_PROC;
}

// now: the time ages are given against. proc defaults to init_only_proc().
// out_to: a stream to write to instead of the captured one.
inline ks_result ks_run(std::vector<std::string> args, int64_t now,
                        const char *default_dir = "/nonexistent/kestro",
                        const char *proc = init_only_proc(), FILE *out_to = nullptr) {
    std::vector<char *> argv = {(char *)"kestro-stats"};
    for (std::string &a : args) argv.push_back(a.data());
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len), *err = open_memstream(&err_buf, &err_len);
    ks_result r;
    r.status = kestro_stats_run((int)argv.size(), argv.data(),
                                ks_env{out_to ? out_to : out, err, now, default_dir, proc});
    fclose(out);
    fclose(err);
    r.out = out_buf;
    r.err = err_buf;
    free(out_buf);
    free(err_buf);
    return r;
}
