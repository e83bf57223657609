// A small strict JSON reader for the reports kestro-run and kestro-stats
// write: the whole grammar, nothing beyond it, and bounded in nesting.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct json_value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    std::string text;  // a string's characters, or a number as written
    std::vector<json_value> items;
    std::vector<std::pair<std::string, json_value>> members;

    const json_value *get(const char *key) const;  // an object's member, or null
    // A whole number within range: false for anything else (3.0, -0, 1e3 too).
    bool to_int(int64_t *v) const;
    bool to_uint(uint64_t *v) const;
};

// Parses the whole of text into v; false with *why (where and what) if it is
// not exactly one JSON value, or nests deeper than max_depth.
bool parse_json(const std::string &text, json_value *v, std::string *why, unsigned max_depth = 64);
