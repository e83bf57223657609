// Source files named as the build made them: a program built in its
// tree's build/ under the tree's prefix map (-ffile-prefix-map=TREE/=) has
// its files named from the tree's root, in a run and in a replay.
#include <gtest/gtest.h>
#include <unistd.h>

#include "preload_run.h"

namespace {

// The file:line the report gives the frame of function, "" if none.
std::string where_of(const std::string &json, const std::string &function) {
    std::string key = "\"function\": \"" + function + "\", \"file\": ";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (json.compare(at, 1, "\"") != 0) return "(no file)";
    size_t end = json.find('"', at + 1);
    std::string file = json.substr(at + 1, end - at - 1);
    size_t line = json.find("\"line\": ", end);
    return file + ":" + std::to_string(atoi(json.c_str() + line + 8));
}

struct named_case {
    const char *function, *where;
};
// The root's file, not build/pumpd.c; the subdirectory's, not build/lib/....
const named_case expected[] = {
    {"pd_keep", "pumpd.c:7"},
    {"main", "pumpd.c:10"},
    {"pd_part", "lib/part.c:3"},
};

TEST(kestro_run_source_names, files_under_a_prefix_map_are_named_from_the_source_root) {
    std::string report = temp_path("names.json");
    run_result ran = run_program({KESTRO_RUN, "--json", "--report", report, "--", SOURCE_FIXTURE}, {}, false, 120);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string json = read_file(report);
    for (const named_case &c : expected) EXPECT_EQ(where_of(json, c.function), c.where) << c.function << json;
    unlink(report.c_str());
}

}  // namespace
