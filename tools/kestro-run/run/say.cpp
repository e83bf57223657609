/*
 * Writes kestro-run's own messages to standard error, and turns a wait status into a description
 * or an exit code.
 */
#include "run/say.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "escape.h"
#include "report/render.h"

void fail(const std::string &msg) {
    fprintf(stderr, "kestro-run: %s\n", kestro_printable(msg).c_str());
    exit(2);
}

const char *signal_name(int sig) {
    // sigdescr_np gives null for a number it doesn't know, which must not reach a std::string.
    const char *d = sigdescr_np(sig);
    return d ? d : "unknown signal";
}

int exit_code(int status) {
    // Exit status 3 gives 3 and signal 11 gives 139; a status that is neither gives 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

void say_how_it_ended(const std::string &name, const process_dump &d, int status) {
    // A program that ran its exit handlers needs no explanation; lost records are reported either
    // way.
    if (!d.ended) {
        std::string how_ended = WIFSIGNALED(status)
            ? "signal " + std::to_string(WTERMSIG(status)) + " (" + signal_name(WTERMSIG(status)) + ")"
            : "exit status " + std::to_string(exit_code(status)) +
                  " without its exit handlers (_exit, or an exec)";
        fprintf(stderr, "kestro-run: %s ended by %s; the report is its heap as it was then\n",
                name.c_str(), how_ended.c_str());
    }
    if (d.records_lost)
        fprintf(stderr, "kestro-run: the mapping shared with %s had no room for %u records: "
                "their counts are missing from the report\n", name.c_str(), d.records_lost);
}
