// Reading one stats file. The library writes each slot as a zero fill
// followed by one line, so a reader racing the writer may see part of a
// line; a file that does not parse is read once more before it is refused.
#include "reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

const char *const ks_snapshot_names[ks_snapshot_count] = {"hourly", "daily", "weekly",
                                                          "monthly", "yearly"};

namespace {

// Splits the last '_' field off s into tail; false if there is no '_'.
bool split_last(std::string_view &s, std::string_view &tail) {
    size_t u = s.rfind('_');
    if (u == std::string_view::npos) return false;
    tail = s.substr(u + 1);
    s = s.substr(0, u);
    return true;
}

bool parse_pid(std::string_view s, int32_t *pid) {
    if (s.empty() || s.size() > 10) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT32_MAX) return false;
    *pid = (int32_t)v;
    return true;
}

// One decimal field of a snapshot line at *p, up to end.
enum field_result { FIELD_OK, FIELD_NOT_A_NUMBER, FIELD_OUT_OF_RANGE };

field_result parse_unsigned(const char *&p, const char *end, uint64_t *out) {
    if (p == end || *p < '0' || *p > '9') return FIELD_NOT_A_NUMBER;
    uint64_t v = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        unsigned d = (unsigned)(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return FIELD_OUT_OF_RANGE;
        v = v * 10 + d;
    }
    *out = v;
    return FIELD_OK;
}

field_result parse_signed(const char *&p, const char *end, int64_t *out) {
    bool negative = p != end && *p == '-';
    if (negative) ++p;
    uint64_t v;
    field_result r = parse_unsigned(p, end, &v);
    if (r != FIELD_OK) return r;
    if (v > (uint64_t)INT64_MAX + negative) return FIELD_OUT_OF_RANGE;
    *out = negative ? (int64_t)(0 - v) : (int64_t)v;
    return FIELD_OK;
}

std::string read_once(int fd, ks_file *f) {
    unsigned char buf[ks_file_size + 1];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n < 0) return std::string("cannot read: ") + strerror(errno);
    if ((size_t)n != ks_file_size) return "size changed while reading";
    return ks_parse_content(buf, f);
}

}  // namespace

bool ks_parse_name(const char *name, ks_file *f) {
    std::string_view n(name), pid, slot, fru;
    constexpr std::string_view ext = ".kestro", default_slot = "_SLOT_NUM";
    if (!n.ends_with(ext)) return false;
    n.remove_suffix(ext.size());
    if (!split_last(n, pid) || !parse_pid(pid, &f->pid)) return false;
    std::string_view rest = n;
    bool split = false;
    if (rest.ends_with(default_slot)) {
        rest.remove_suffix(default_slot.size());
        slot = default_slot.substr(1);
        split = split_last(rest, fru);
    }
    if (!split) {  // not the default slot text after all
        rest = n;
        if (!split_last(rest, slot) || !split_last(rest, fru)) return false;
    }
    f->process = rest;
    f->fru = fru;
    f->slot = slot;
    return true;
}

const char *ks_parse_snapshot(const unsigned char *slot, ks_snapshot *s) {
    *s = ks_snapshot{};
    size_t len = 0;
    while (len < ks_slot_size && slot[len]) ++len;
    if (len == ks_slot_size) return "line fills the slot";
    for (size_t i = len; i < ks_slot_size; ++i)
        if (slot[i]) return "bytes after the line are not zero";
    if (len == 0) return nullptr;  // never written

    const char *p = (const char *)slot, *end = p + len - 1;
    if (*p++ != '\n') return "line does not begin with a newline";
    if (*end != '\n') return "line does not end with a newline";
    uint64_t *unsigned_fields[] = {&s->bytes_callsite, &s->bytes, &s->blocks_callsite};
    int64_t *signed_fields[] = {&s->blocks, &s->time};
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (end - p < 2 || p[0] != ',' || p[1] != ' ') return "fields are not separated by \", \"";
            p += 2;
        }
        field_result r = i < 3 ? parse_unsigned(p, end, unsigned_fields[i])
                               : parse_signed(p, end, signed_fields[i - 3]);
        if (r == FIELD_NOT_A_NUMBER) return "a field is not a decimal number";
        if (r == FIELD_OUT_OF_RANGE) return "a field is out of range";
    }
    if (p != end) return "text after the fifth field";
    s->present = true;
    return nullptr;
}

std::string ks_parse_content(const unsigned char *bytes, ks_file *f) {
    // The key is NUL-terminated; a library whose key hook left a text too
    // long for the field wrote 64 bytes without a NUL (and no snapshots).
    size_t key_len = strnlen((const char *)bytes, ks_key_size);
    f->key.assign((const char *)bytes, key_len);
    for (int i = 0; i < ks_snapshot_count; ++i) {
        const char *why = ks_parse_snapshot(bytes + ks_first_slot + i * ks_slot_size,
                                            &f->snapshots[i]);
        if (why) return std::string(ks_snapshot_names[i]) + " slot: " + why;
    }
    return {};
}

namespace {

// The file's birth time, else its modification time: the library makes the
// file once and writes it in place, so either is no earlier than the start
// of the process that made it.
int64_t made_time(int fd, const struct stat &st) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return sx.stx_btime.tv_sec;
    return st.st_mtime;
}

}  // namespace

std::string ks_read_at(int dirfd, const char *name, const std::string &path, bool no_follow,
                       ks_file *f) {
    f->path = path;
    const char *slash = strrchr(name, '/');
    f->name = slash ? slash + 1 : name;
    // Missing first, so a missing file is reported as such whatever its name.
    struct stat st;
    if (fstatat(dirfd, name, &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return std::string("cannot open: ") + strerror(errno);
    if (!ks_parse_name(f->name.c_str(), f)) return "name is not <process>_<FRU>_<slot>_<pid>.kestro";

    // Non-blocking, so that a FIFO put in the directory cannot hang us.
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                     (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (no_follow && errno == ELOOP) return "is a symbolic link";
        return std::string("cannot open: ") + strerror(errno);
    }
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot stat: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_size != (off_t)ks_file_size) {
        why = "size is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(ks_file_size);
    } else {
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        f->uid = st.st_uid;
        f->made = made_time(fd, st);
        why = read_once(fd, f);
        if (!why.empty()) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            why = read_once(fd, f);
        }
    }
    close(fd);
    return why;
}
