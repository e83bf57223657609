/*
 * Picks the report to use from the mappings the program's images left, and runs the leak check on
 * it. The reason take_report leaves in unseen is what makes gate_status turn a pass into a
 * failure.
 */
#include "run/program_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

program_report take_report(const program_end &end) {
    program_report r;
    const std::vector<int> &mappings = end.mappings;
    process_dump &d = r.d;
    // Goes from the newest mapping back and stops at the first that isn't empty, so a malformed
    // one also ends the search. With three mappings and the newest empty, taken is 1, and 1 + 1 !=
    // 3 marks the report as an earlier image's.
    for (size_t k = mappings.size(); k-- > 0 && r.got == shared_empty;) {
        d = process_dump();
        r.got = read_shared(mappings[k], &d, &r.malformed);
        r.taken = k;
    }
    r.earlier = end.last_unserved || (r.got == shared_read && r.taken + 1 != mappings.size());
    if (end.last_unserved)
        r.unseen = "its last image asked for a mapping and kestro-run could not make one";
    else if (r.got == shared_read && r.taken + 1 != mappings.size())
        r.unseen = "its last image could not map the memory kestro-run handed over (too little "
                   "address space?)";
    else if (r.got == shared_read && !d.ended && WIFEXITED(end.status))
        r.unseen = "it ended without its exit handlers, by _exit or by an exec of an image that took "
                   "no mapping (a socket denied it, another network namespace), which kestro-run "
                   "cannot tell apart";
    const struct rusage &usage = end.usage;
    // Set after the loop, which resets d for each mapping it tries.
    d.cpu_seconds = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                    (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return r;
}

int gate_status(const process_dump &d, const symbol_map &syms, const leak_gate &gate, int code,
                const std::string &unseen) {
    if (unseen.empty() || code != 0) return check_leaks(stderr, d, syms, gate, code);
    char *text = nullptr;
    size_t len = 0;
    // The check's output is held back, since a pass it printed would contradict the failure below.
    // With no stream, checked stays 0 and the gate still fails.
    FILE *said = open_memstream(&text, &len);
    int checked = said ? check_leaks(said, d, syms, gate, code) : 0;
    // Closing comes before text and len are used: it brings both up to date.
    if (said) fclose(said);
    if (checked != 0) {
        fwrite(text, 1, len, stderr);  // it failed on what it saw
    } else {
        fprintf(stderr, "kestro-run: leak check failed: %s, so the report may not be the "
                "program's last image; exit status %d\n", unseen.c_str(), unseen_status);
        checked = unseen_status;
    }
    free(text);
    return checked;
}
