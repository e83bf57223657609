// Output, self-checks, thread names and call-site names.
#include <errno.h>
#include <kestro/instrument.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host.h"

bool host_quiet;
static int failures;

void say(const char *fmt, ...) {
    if (host_quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void section(const char *title) { say("\n== %s ==\n\n", title); }

// Hands ok back unchanged, so a caller can act on it. A failure is counted and printed even in
// quiet mode, where a pass prints nothing.
bool check(bool ok, const char *fmt, ...) {
    if (!ok) ++failures;
    if (ok && host_quiet) return ok;
    // In quiet mode failures go to stderr, which keeps stdout to the output asked for.
    FILE *out = ok ? stdout : (host_quiet ? stderr : stdout);
    fputs(ok ? "  ok: " : "  FAILED: ", out);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fputc('\n', out);
    return ok;
}

int check_failures(void) { return failures; }

// Reads errno, so it must be given the result straight from the failing call, with nothing in
// between that could change errno.
void printed(int rc, const char *what) {
    if (rc != 0) check(false, "%s: %s", what, strerror(errno));
}

pid_t current_tid(void) { return (pid_t)syscall(SYS_gettid); }

// Thread ids are what tracking records hold; the host knows its threads by name.
namespace {
struct named_thread {
    pid_t tid;
    char label[16];
};
named_thread names[64];
int name_count;
pthread_mutex_t names_lock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void name_this_thread(const char *label) {
    pid_t tid = current_tid();
    pthread_mutex_lock(&names_lock);
    // The search stops at name_count when the tid is new, which appends; a known tid is relabelled
    // in place. Once all 64 entries are taken, a further thread is not stored and shows up as "tid
    // N". Labels are cut to 15 characters.
    int i = 0;
    while (i < name_count && names[i].tid != tid) ++i;
    if (i < (int)(sizeof names / sizeof names[0])) {
        names[i].tid = tid;
        snprintf(names[i].label, sizeof names[i].label, "%s", label);
        if (i == name_count) ++name_count;
    }
    pthread_mutex_unlock(&names_lock);
}

const char *thread_label(pid_t tid) {
    // One buffer per calling thread, overwritten by its next lookup of an unnamed tid, so use the
    // text before asking again. Labels found in the table stay valid, since entries are never
    // removed.
    static __thread char unnamed[24];
    const char *found = nullptr;
    pthread_mutex_lock(&names_lock);
    for (int i = 0; i < name_count && !found; ++i)
        if (names[i].tid == tid) found = names[i].label;
    pthread_mutex_unlock(&names_lock);
    if (found) return found;
    snprintf(unnamed, sizeof unnamed, "tid %d", (int)tid);
    return unnamed;
}

const char *site_type_name(kestro_callsite cs) {
    const kestro_site_desc *d = kestro_site_lookup(cs);
    return d && d->type_name ? d->type_name : "?";
}
