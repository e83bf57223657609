// Options, the files to read, and the exit status.
#include "cli.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output.h"
#include "reader.h"

namespace {

const char usage[] =
    "usage: kestro-stats [--json | --prometheus] [FILE | DIRECTORY]...\n"
    "Lists kestro stats files and their high-water snapshots (hourly to yearly);\n"
    "with no FILE or DIRECTORY, every file in %s.\n"
    "  --json        print JSON\n"
    "  --prometheus  print the Prometheus text exposition format\n";

struct run {
    FILE *err;
    std::vector<ks_file> files;
    bool refused = false;

    void refuse(const std::string &path, const std::string &why) {
        fprintf(err, "kestro-stats: %s: %s\n", ks_printable(path).c_str(),
                ks_printable(why).c_str());
        refused = true;
    }

    void read_file(const std::string &path, bool listed) {
        ks_file f;
        std::string why = ks_read_file(path, listed, &f);
        if (why.empty())
            files.push_back(std::move(f));
        else
            refuse(path, why);
    }

    // Every entry but the hidden ones, in name order. Entries of a listed
    // directory are not followed if they are symbolic links: anyone may
    // write there.
    void read_directory(const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (!d) {
            refuse(dir, std::string("cannot open directory: ") + strerror(errno));
            return;
        }
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        std::string prefix = dir.ends_with('/') ? dir : dir + "/";
        for (const std::string &n : names) read_file(prefix + n, true);
    }

    void read_argument(const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            read_directory(path);
        else
            read_file(path, false);
    }
};

}  // namespace

int kestro_stats_main(int argc, char **argv, FILE *out, FILE *err, int64_t now,
                      const char *default_dir) {
    enum { TABLE, JSON, PROMETHEUS } mode = TABLE;
    std::vector<std::string> paths;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (!options || a.size() < 2 || a[0] != '-') {
            paths.emplace_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--help" || a == "-h") {
            fprintf(out, usage, default_dir);
            return 0;
        } else if ((a == "--json" || a == "--prometheus") && mode == TABLE) {
            mode = a == "--json" ? JSON : PROMETHEUS;
        } else {
            if (a == "--json" || a == "--prometheus")
                fprintf(err, "kestro-stats: --json and --prometheus exclude each other\n");
            else
                fprintf(err, "kestro-stats: unknown option %s\n", ks_printable(a).c_str());
            fprintf(err, usage, default_dir);
            return 2;
        }
    }

    run r{err, {}, false};
    if (paths.empty()) r.read_directory(default_dir);
    for (const std::string &p : paths) r.read_argument(p);

    if (mode == JSON)
        ks_print_json(out, r.files, now);
    else if (mode == PROMETHEUS)
        ks_print_prometheus(out, r.files);
    else
        ks_print_table(out, r.files, now);
    return r.refused ? 1 : 0;
}
