// Options, the files to read, the files to prune, and the exit status.
#include "cli.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "liveness.h"
#include "output.h"
#include "reader.h"
#include "sites.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "unknown"
#endif

namespace {

const char usage[] =
    "usage: kestro-stats [--json | --prometheus] [--prune] [--sites ELF_FILE...]\n"
    "                    [FILE | DIRECTORY]...\n"
    "       kestro-stats --sites ELF_FILE... --find FILE:LINE...\n"
    "Lists kestro stats files and their high-water snapshots (hourly to yearly);\n"
    "with no FILE or DIRECTORY, every file in %s.\n"
    "  --json        print JSON\n"
    "  --prometheus  print the Prometheus text exposition format\n"
    "  --prune       remove the files of processes that have ended, if yours\n"
    "  --sites       name call sites from the kestro_sites sections of the\n"
    "                programs and libraries that follow (up to the next option,\n"
    "                directory or name ending in .kestro)\n"
    "  --find        print the number and description of each site of those\n"
    "                files at FILE:LINE (FILE: the path or its last components)\n"
    "  --version     print the version\n"
    "Exit status: 0; 1 if a file was refused; 2 on a usage error; 3 if the\n"
    "output could not be written; 4 if --find found no site at a line.\n";

// A descriptor closed when it goes out of scope.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

struct run {
    const ks_env &env;
    bool prune;
    std::vector<ks_file> files;
    std::set<std::pair<uint64_t, uint64_t>> identities;  // (st_dev, st_ino) read
    bool refused = false;

    void refuse(const std::string &path, const std::string &why) {
        fprintf(env.err, "kestro-stats: %s: %s\n", kestro_printable(path).c_str(),
                kestro_printable(why).c_str());
        refused = true;
    }

    // Of two files claiming one process, which would make two series of one
    // name, the one more likely the library's: it writes the pid without
    // leading zeros, and as the process's user. Anyone may write in the
    // directory, so a name that sorts first proves nothing.
    int rank(const ks_file &f) const {
        bool canonical = f.name.ends_with("_" + std::to_string(f.pid) + ".kestro");
        return 2 * canonical + ks_owned_by_process(env.proc, f);
    }

    // The same file named twice, or through a link, is listed once; of two
    // files of one process the lower-ranked, else the later, is left out.
    void add(ks_file &&f) {
        for (ks_file &g : files) {
            if (std::tie(g.process, g.fru, g.slot, g.pid) != std::tie(f.process, f.fru, f.slot, f.pid))
                continue;
            bool replaces = rank(f) > rank(g);
            const ks_file &out = replaces ? g : f, &kept = replaces ? f : g;
            fprintf(env.err, "kestro-stats: %s: left out, same process as %s\n",
                    kestro_printable(out.path).c_str(), kestro_printable(kept.path).c_str());
            if (replaces) g = std::move(f);
            return;
        }
        files.push_back(std::move(f));
    }

    // Removes f if it is still the regular file read, is ours, and its
    // process has ended. The name is looked up again without following
    // links, in the directory it was read from.
    bool pruned(int dirfd, const char *name, const ks_file &f) {
        if (!prune || f.liveness != KS_ENDED || f.uid != geteuid()) return false;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;  // gone already: another prune was first
        if (!S_ISREG(st.st_mode) ||
            (uint64_t)st.st_dev != f.dev || (uint64_t)st.st_ino != f.ino || st.st_uid != f.uid)
            return false;
        if (unlinkat(dirfd, name, 0) != 0) {
            if (errno == ENOENT) return true;  // another prune was first
            refuse(f.path, std::string("cannot remove: ") + strerror(errno));
            return false;
        }
        fprintf(env.err, "kestro-stats: %s: removed, its process has ended\n",
                kestro_printable(f.path).c_str());
        return true;
    }

    void read_file(int dirfd, const char *name, const std::string &path, bool listed) {
        ks_file f;
        std::string why = ks_read_at(dirfd, name, path, listed, &f);
        // An entry listed and gone before it was read was removed meanwhile
        // (its process pruned it, or another prune did): no fault.
        if (listed && why == std::string("cannot open: ") + strerror(ENOENT)) return;
        if (!why.empty()) {
            refuse(path, why);
            return;
        }
        if (!identities.insert({f.dev, f.ino}).second) return;
        f.liveness = ks_judge_liveness(env.proc, f);
        if (!pruned(dirfd, name, f)) add(std::move(f));
    }

    // Every entry, hidden ones too, in name order. Entries of a listed
    // directory are not followed if they are symbolic links: anyone may
    // write there.
    void read_directory(const std::string &dir) {
        fd_guard fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        DIR *d = fd.fd < 0 ? nullptr : fdopendir(dup(fd.fd));
        if (!d) {
            refuse(dir, std::string("cannot open directory: ") + strerror(errno));
            return;
        }
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        std::string prefix = dir.ends_with('/') ? dir : dir + "/";
        for (const std::string &n : names) read_file(fd.fd, n.c_str(), prefix + n, true);
    }

    void read_argument(const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            read_directory(path);
            return;
        }
        // A named file is read (and pruned) through its directory too.
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        fd_guard fd{open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (fd.fd < 0 || name.empty())
            read_file(AT_FDCWD, path.c_str(), path, false);
        else
            read_file(fd.fd, name.c_str(), path, false);
    }
};

// A truncated listing must not pass for a whole one: cron recipes move the
// output into place only on success.
int flushed(const ks_env &env, int status) {
    if (fflush(env.out) == 0 && !ferror(env.out)) return status;
    fprintf(env.err, "kestro-stats: cannot write the output: %s\n",
            errno ? strerror(errno) : "write error");
    return KS_EXIT_WRITE;
}

bool names_sites_end(std::string_view a) {
    if (a.starts_with('-') || a.ends_with(".kestro")) return true;
    struct stat st;
    return stat(std::string(a).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --find: the sites of the files read at each line asked for, a line each:
//   CALLSITE  FILE:LINE FUNCTION  TYPE/GROUP  ELF_FILE
int find_sites(const ks_env &env, const ks_site_map &sites,
               const std::vector<std::pair<std::string, uint32_t>> &lines, int status) {
    std::vector<std::vector<std::string>> rows = {{"CALLSITE", "SITE", "TYPE/GROUP", "ELF"}};
    for (const auto &[file, line] : lines) {
        auto found = ks_find_sites(sites, file, line);
        if (found.empty()) {
            fprintf(env.err, "kestro-stats: no site at %s:%u in the files given\n",
                    kestro_printable(file).c_str(), line);
            status = KS_EXIT_NOT_FOUND;
        }
        for (const auto &[number, s] : found) {
            char cs[16];
            snprintf(cs, sizeof cs, "0x%x", number);
            rows.push_back({cs, kestro_printable(ks_site_name(sites, number)),
                            (s->has_type ? kestro_printable(s->type_name) : "-") + "/" +
                                (s->has_group ? kestro_printable(s->group_name) : "-"),
                            kestro_printable(s->origin)});
        }
    }
    if (rows.size() > 1) {
        size_t width[4] = {};
        auto chars = [](const std::string &t) {
            size_t w = 0;
            for (unsigned char c : t) w += (c & 0xc0) != 0x80;
            return w;
        };
        for (const auto &r : rows)
            for (size_t i = 0; i < 4; ++i) width[i] = std::max(width[i], chars(r[i]));
        for (const auto &r : rows) {
            for (size_t i = 0; i < 3; ++i)
                fprintf(env.out, "%s%*s", r[i].c_str(), (int)(width[i] - chars(r[i]) + 2), "");
            fprintf(env.out, "%s\n", r[3].c_str());
        }
    }
    return flushed(env, status);
}

}  // namespace

int kestro_stats_run(int argc, char **argv, const ks_env &env) {
    enum { TABLE, JSON, PROMETHEUS } mode = TABLE;
    std::vector<std::string> paths, site_files;
    std::vector<std::pair<std::string, uint32_t>> find_lines;
    bool options = true, prune = false, with_sites = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (!options || a.size() < 2 || a[0] != '-') {
            paths.emplace_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--help" || a == "-h") {
            fprintf(env.out, usage, env.default_dir);
            return flushed(env, KS_EXIT_OK);
        } else if (a == "--version") {
            fprintf(env.out, "kestro-stats %s\n", KESTRO_VERSION);
            return flushed(env, KS_EXIT_OK);
        } else if (a == "--prune") {
            prune = true;
        } else if (a == "--sites") {
            with_sites = true;
            while (i + 1 < argc && !names_sites_end(argv[i + 1])) site_files.emplace_back(argv[++i]);
        } else if (a == "--find") {
            std::pair<std::string, uint32_t> at;
            if (i + 1 >= argc || !ks_parse_file_line(argv[i + 1], &at.first, &at.second)) {
                fprintf(env.err, "kestro-stats: --find wants FILE:LINE%s%s\n",
                        i + 1 < argc ? ", not " : "",
                        i + 1 < argc ? kestro_printable(argv[i + 1]).c_str() : "");
                fprintf(env.err, usage, env.default_dir);
                return KS_EXIT_USAGE;
            }
            find_lines.push_back(std::move(at));
            ++i;
        } else if ((a == "--json" || a == "--prometheus") && mode == TABLE) {
            mode = a == "--json" ? JSON : PROMETHEUS;
        } else {
            if (a == "--json" || a == "--prometheus")
                fprintf(env.err, "kestro-stats: --json and --prometheus exclude each other\n");
            else
                fprintf(env.err, "kestro-stats: unknown option %s\n", kestro_printable(a).c_str());
            fprintf(env.err, usage, env.default_dir);
            return KS_EXIT_USAGE;
        }
    }
    if (with_sites && site_files.empty()) {
        fprintf(env.err, "kestro-stats: --sites names no program or library\n");
        fprintf(env.err, usage, env.default_dir);
        return KS_EXIT_USAGE;
    }
    if (!find_lines.empty() && (!with_sites || mode != TABLE || prune || !paths.empty())) {
        fprintf(env.err, "kestro-stats: --find takes --sites and nothing else\n");
        fprintf(env.err, usage, env.default_dir);
        return KS_EXIT_USAGE;
    }

    run r{env, prune, {}, {}, false};
    ks_site_map sites;
    std::vector<std::string> collisions;
    for (const std::string &s : site_files) {
        std::string why = ks_read_sites(s, &sites, &collisions);
        if (!why.empty()) r.refuse(s, why);
    }
    for (const std::string &c : collisions)
        fprintf(env.err, "kestro-stats: site numbers collide: %s\n", kestro_printable(c).c_str());
    if (!find_lines.empty())
        return find_sites(env, sites, find_lines, r.refused ? KS_EXIT_REFUSED : KS_EXIT_OK);

    if (paths.empty()) r.read_directory(env.default_dir);
    for (const std::string &p : paths) r.read_argument(p);

    const ks_site_map *named = with_sites ? &sites : nullptr;
    if (mode == JSON)
        ks_print_json(env.out, r.files, env.now, named);
    else if (mode == PROMETHEUS)
        ks_print_prometheus(env.out, r.files, named);
    else
        ks_print_table(env.out, r.files, env.now, named);
    return flushed(env, r.refused ? KS_EXIT_REFUSED : KS_EXIT_OK);
}

int kestro_stats_main(int argc, char **argv, FILE *out, FILE *err, int64_t now,
                      const char *default_dir) {
    return kestro_stats_run(argc, argv, ks_env{out, err, now, default_dir, "/proc"});
}
