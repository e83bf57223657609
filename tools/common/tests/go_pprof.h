// The tests' reader of profiles: Debian's golang-go, `go tool pprof`, the
// reader the fleets use. Header-only, for the tests of every tool.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

// go, or "" where it is not installed (a board, a machine without
// scripts/setup): the profiles are read where the workstation has it.
inline std::string go_tool() {
    for (const char *p : {"/usr/bin/go", "/usr/lib/go/bin/go"})
        if (access(p, X_OK) == 0) return p;
    return "";
}
#define GO_PPROF_SKIP_REASON \
    "go is not installed here (Debian's golang-go, which scripts/setup installs; a board has none)"

struct go_result {
    int status = -1;
    std::string out;  // standard output and error together
};

// go tool pprof ARGS, with extra "NAME=value" environment entries.
inline go_result go_pprof(const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}) {
    go_result r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<std::string> a = {go_tool(), "tool", "pprof"};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : a) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buf, (size_t)n);
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// `go tool pprof -top` of one sample type, exact and whole: every node's flat
// figure by its name, in pprof's order, and the total it states.
struct go_top {
    bool ok = false;
    std::string said;
    long long total = -1;
    std::vector<std::pair<std::string, long long>> rows;  // name, flat
    std::map<std::string, long long> flat() const {
        std::map<std::string, long long> m;
        for (const auto &r : rows)
            if (r.second) m[r.first] += r.second;
        return m;
    }
};

inline go_top go_pprof_top(const std::string &file, const std::string &index,
                           const std::vector<std::string> &extra = {},
                           const std::vector<std::string> &env = {}) {
    std::vector<std::string> args = {"-top", "-sample_index=" + index, "-unit=B", "-nodefraction=0",
                                     "-nodecount=1000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    go_result r = go_pprof(args, env);
    go_top t;
    t.said = r.out;
    if (r.status != 0) return t;
    std::istringstream in(r.out);
    bool table = false;
    for (std::string l; std::getline(in, l);) {
        size_t of = l.find("% of ");
        if (l.rfind("Showing nodes accounting for", 0) == 0 && of != std::string::npos)
            t.total = strtoll(l.c_str() + of + 5, nullptr, 10);
        if (l.find("flat  flat%") != std::string::npos) {
            table = true;
            continue;
        }
        if (!table) continue;
        std::istringstream row(l);
        std::string flat, flat_pc, sum_pc, cum, cum_pc, name;
        if (!(row >> flat >> flat_pc >> sum_pc >> cum >> cum_pc)) continue;
        std::getline(row, name);
        name.erase(0, name.find_first_not_of(' '));
        const std::string inl = " (inline)";
        if (name.size() > inl.size() && name.compare(name.size() - inl.size(), inl.size(), inl) == 0)
            name.resize(name.size() - inl.size());
        t.rows.emplace_back(name, strtoll(flat.c_str(), nullptr, 10));
    }
    t.ok = t.total >= 0;
    return t;
}
