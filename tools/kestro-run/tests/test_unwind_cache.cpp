// The preload mode's cache of unwind steps: the stacks walked through it
// are the unwinder's own, and a step read from an unloaded library is
// never used for what is loaded in its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "preload_run.h"

namespace {

struct walked {
    run_result run;
    // The frames of each site the fixture's own code is in, without their
    // addresses (each run has its own layout; an unloaded object's frames
    // give theirs as offsets), and its allocations.
    std::map<std::string, unsigned long long> sites;
    std::string report;
};

walked run_fixture(const std::vector<std::string> &args, const char *depth, bool cached) {
    std::string path = temp_path("uc.report");
    unlink(path.c_str());
    std::vector<std::string> argv = {KESTRO_RUN, "--report", path, "--json", "--depth", depth,
                                     "--", UNWIND_FIXTURE};
    argv.insert(argv.end(), args.begin(), args.end());
    walked w;
    w.run = run_program(argv, cached ? std::vector<std::string>{}
                                     : std::vector<std::string>{"KESTRO_UNWINDER=uncached"});
    w.report = read_file(path);
    unlink(path.c_str());
    static const std::regex address("\"address\": \"0x[0-9a-f]+\", "),
        unknown("(\"object\": \"\\?\"), \"offset\": [0-9]+");
    size_t at = 0;
    while ((at = w.report.find("\n{\"frames\": [", at)) != std::string::npos) {
        size_t end = w.report.find('\n', at + 1);
        std::string line = w.report.substr(at + 1, end - at - 1);
        at = end;
        size_t close = line.find("], \"cut\"");
        if (close == std::string::npos || line.find("\"function\": \"uf_") == std::string::npos)
            continue;
        std::string frames = std::regex_replace(
            std::regex_replace(line.substr(0, close), address, ""), unknown, "$1");
        json_document d;
        w.sites[frames] += json_count(json_object_of(d, line), "allocs");
    }
    return w;
}

unsigned long long allocs_naming(const walked &w, const std::string &function) {
    unsigned long long n = 0;
    for (const auto &[frames, allocs] : w.sites)
        if (frames.find("\"function\": \"" + function + "\"") != std::string::npos) n += allocs;
    return n;
}

// Inlined, recursive, frame-pointer, signal-handler and loaded code, each
// stack walked 50 times, at depths that end inside those frames and past
// them.
TEST(unwind_cache, gives_the_unwinder_s_frames_through_every_kind_of_frame) {
    for (const char *depth : {"2", "3", "8", "16"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        walked cached = run_fixture({"mix", UNWIND_LIB_A}, depth, true);
        walked plain = run_fixture({"mix", UNWIND_LIB_A}, depth, false);
        ASSERT_EQ(cached.run.status, 0) << cached.run.err;
        ASSERT_EQ(plain.run.status, 0) << plain.run.err;
        EXPECT_EQ(cached.sites, plain.sites) << cached.report << "\n---\n" << plain.report;
        // Every kind is there, each of its allocations in a stack of its own.
        for (auto [function, allocs] : std::vector<std::pair<const char *, unsigned long long>>{
                 {"uf_inline_a", 50}, {"uf_recurse", 350}, {"uf_alloca", 50},
                 {"uf_on_signal", 50}, {"uf_from_lib", 50}})
            EXPECT_EQ(allocs_naming(cached, function), allocs) << function;
        EXPECT_EQ(allocs_naming(cached, "uf_decoy"), 0u);
    }
}

// A step read from an unloaded library is never used for what is loaded
// where it was:
// - reload: library a walked through and unloaded, b (the same code with a
//   larger frame) loaded at a's old base and walked through, then a again
//   at another address. A step kept from a would take b's frame for a's
//   and find the word b's frame is filled with as its caller.
// - stale-outer: a stack through b with an inner step never walked before
//   (read from b) and an outer one kept from a: b's object, checked for
//   the inner step, is not a's for the outer one, though at the same place.
TEST(unwind_cache, a_step_from_an_unloaded_library_is_never_used) {
    const struct {
        const char *mode, *depth, *caller;
        unsigned long long allocs;
        const char *also;  // what the fixture says of its libraries besides
    } cases[] = {{"reload", "2", "uf_via", 60, "same library elsewhere"},
                 {"stale-outer", "3", "uf_outer", 40, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        walked cached = run_fixture({c.mode, UNWIND_LIB_A, UNWIND_LIB_B}, c.depth, true);
        ASSERT_EQ(cached.run.status, 0) << cached.run.err;
        EXPECT_NE(cached.run.out.find("other library at the old base"), std::string::npos)
            << cached.run.out;
        if (c.also) {
            EXPECT_NE(cached.run.out.find(c.also), std::string::npos) << cached.run.out;
        }
        EXPECT_EQ(allocs_naming(cached, "uf_decoy"), 0u) << cached.report;
        EXPECT_EQ(allocs_naming(cached, c.caller), c.allocs) << cached.report;
        walked plain = run_fixture({c.mode, UNWIND_LIB_A, UNWIND_LIB_B}, c.depth, false);
        ASSERT_EQ(plain.run.status, 0) << plain.run.err;
        EXPECT_EQ(cached.sites, plain.sites) << cached.report << "\n---\n" << plain.report;
    }
}

}  // namespace
