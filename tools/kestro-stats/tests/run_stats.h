// kestro-stats run in-process, its output and error text captured.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli.h"

struct ks_result {
    int status;
    std::string out, err;
};

// now: the time ages are given against. proc defaults to one that shows
// init and no other process (KS_INIT_ONLY_PROC, made by the build), so every
// process has ended and outputs do not depend on which pids this machine
// runs. out_to: a stream to write to instead of the captured one.
inline ks_result ks_run(std::vector<std::string> args, int64_t now,
                        const char *default_dir = "/nonexistent/kestro",
                        const char *proc = KS_INIT_ONLY_PROC, FILE *out_to = nullptr) {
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
