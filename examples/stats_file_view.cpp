// The process's stats file under /tmp/kestro_stats: its key and the five
// snapshot lines the main thread wrote when its high-water marks first rose.
#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kestro/report.h>

#include "host.h"

// The text at the head of the file. The library calls this hook by its
// exported name, so the executable's definition takes the place of its own.
static const char console_key[] = "kestro_example debug console";
extern "C" void btrace_traceback_key(char *buffer, size_t size) {
    // Text longer than the buffer is cut and still terminated, as long as size is not zero.
    snprintf(buffer, size, "%s", console_key);
}

namespace {

// The newest file of this process: its name ends in _<pid>.kestro.
bool find_stats_file(char *path, size_t size) {
    char suffix[32];
    // The leading underscore keeps pids apart: for pid 123, a name ending in "_9123.kestro" does
    // not match "_123.kestro".
    snprintf(suffix, sizeof suffix, "_%d.kestro", (int)getpid());
    DIR *d = opendir(KESTRO_STATS_DIR);
    if (!d) return false;
    time_t newest = 0;
    bool found = false;
    while (dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name), s = strlen(suffix);
        // The length test comes first so that the offset n - s stays inside the name; a name that
        // is nothing but the suffix is skipped too.
        if (n <= s || strcmp(e->d_name + n - s, suffix) != 0) continue;
        char p[1024];
        struct stat st;
        snprintf(p, sizeof p, "%s/%s", KESTRO_STATS_DIR, e->d_name);
        // The first match is taken whatever its time. After that only an older file is passed
        // over, so of two files with equal whole-second times the one read later wins.
        if (stat(p, &st) != 0 || (found && st.st_mtime < newest)) continue;
        snprintf(path, size, "%s", p);
        newest = st.st_mtime;
        found = true;
    }
    closedir(d);
    return found;
}

// Five fields of eight bytes each leave no padding, which lets stats_file_view compare two
// snapshots with memcmp. The members are not in the order of the line, where the time comes last.
struct snapshot {
    unsigned long long bytes_cs, bytes, blocks_cs, time;
    long long blocks;
};

// The leading blank in the format skips white space, a newline included, before the first number.
// Fewer than five converted numbers is a failure, though the fields read so far are already
// stored.
bool parse(const char *slot, snapshot *s) {
    return sscanf(slot, " %llu, %llu, %llu, %lld, %llu", &s->bytes_cs, &s->bytes, &s->blocks_cs,
                  &s->blocks, &s->time) == 5;
}

// Only callsites of records in use are this process's sites; a slot could
// still hold what another process of the same pid wrote.
kestro_callsite known_site(unsigned long long value) {
    cs_info *pool = nullptr;
    int n = kestro_malloc_cs_show(&pool);
    // A value that matches no record gives 0, so a number from the file is never passed on as a
    // call site by itself.
    for (int i = 0; pool && i < n; ++i)
        if ((unsigned long long)pool[i].callsite == value) return pool[i].callsite;
    return 0;
}

const char *utc(time_t t, char *buf, size_t size) {
    struct tm tm;
    // The text takes 20 characters and its terminator for a four-digit year; when conversion or
    // formatting fails, the plain seconds are printed instead.
    if (!gmtime_r(&t, &tm) || !strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &tm))
        snprintf(buf, size, "%lld", (long long)t);
    return buf;
}

}  // namespace

void stats_file_view(void) {
    section("debug console: stats file");
    char path[1024];
    if (!find_stats_file(path, sizeof path)) {
        check(false, "no stats file of pid %d in %s", (int)getpid(), KESTRO_STATS_DIR);
        return;
    }
    // The extra byte exposes a file that is too long: read then returns one more than the expected
    // size and the check below fails. A failed open counts as -1 and fails the same check.
    unsigned char file[KESTRO_STATS_FILE_SIZE + 1];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, file, sizeof file) : -1;
    if (fd >= 0) close(fd);
    say("  file     %s\n", path);
    if (!check(got == KESTRO_STATS_FILE_SIZE, "it is %d bytes", KESTRO_STATS_FILE_SIZE))
        return;
    const char *key = (const char *)file;
    // The precision bounds the print to 63 characters, so a key field without a terminator is not
    // read past its end.
    say("  key      \"%.*s\"\n", 63, key);
    check(strncmp(key, console_key, 64) == 0, "the key is the text of the host's key hook");

    static const char *const slots[] = {"hourly", "daily", "weekly", "monthly", "yearly"};
    snapshot first{};
    bool all_same = true;
    for (int i = 0; i < 5; ++i) {
        char line[129];
        // The 64-byte key is followed by slots of 128 bytes: slot 0 starts at 64, slot 4 at 576
        // and ends before 704. The added terminator keeps sscanf and strcspn inside this copy.
        memcpy(line, file + 64 + 128 * i, 128);
        line[128] = 0;
        snapshot s{};
        bool ok = parse(line, &s);
        // The search starts at the second character because a slot may begin with a newline; the
        // next newline is the one that ends the text. Without one, the write lands on the
        // terminator already there.
        line[strcspn(line + 1, "\n") + 1] = 0;
        say("  %-8s \"%s\"\n", slots[i], line[0] == '\n' ? line + 1 : line);
        if (i == 0) first = s;
        // ok is part of the condition because unreadable slots would otherwise compare equal as
        // zeros.
        all_same = all_same && ok && memcmp(&s, &first, sizeof s) == 0;
    }

    char bytes_site[256], blocks_site[256], when[32];
    say("\nThe main thread wrote all five slots at its first counted allocation, after the\n"
        "video and network threads had ended:\n"
        "  most bytes one site held:  %llu at 0x%llx (%s)\n"
        "  most blocks one site held: %lld at 0x%llx (%s)\n"
        "  at %s. Read it with:\n"
        "  kestro-stats %s\n\n",
        first.bytes, first.bytes_cs,
        kestro_report_site_name(known_site(first.bytes_cs), bytes_site, sizeof bytes_site),
        first.blocks,
        first.blocks_cs,
        kestro_report_site_name(known_site(first.blocks_cs), blocks_site, sizeof blocks_site),
        utc((time_t)first.time, when, sizeof when), path);

    workload_marks want = workload_expected_marks();
    check(all_same, "the five slots hold the same line");
    // The expected mark is 6 frames of 8192 bytes, 49152 in all. The site must resolve to the
    // right type as well, so a matching number from another site does not pass.
    check(first.bytes == want.bytes &&
              strcmp(site_type_name(known_site(first.bytes_cs)), want.bytes_type) == 0,
          "the byte mark is the %" PRIu64 " bytes of one %s burst", want.bytes, want.bytes_type);
    // The expected count is 3 rounds of 6 frames with 2 packets each, 36 blocks.
    check(first.blocks == (long long)want.blocks &&
              strcmp(site_type_name(known_site(first.blocks_cs)), want.blocks_type) == 0,
          "the block mark is the %u queued %ss", want.blocks, want.blocks_type);
}
