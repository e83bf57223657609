// Text from outside (file names and keys from a world-writable directory,
// names read from another process or its files) escaped for where the
// tools print it: it must not drive a terminal, display as other text, or
// break a line-based or JSON format.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// s with every byte that is not part of a printable character (ASCII or
// valid UTF-8, bidirectional controls and line separators excluded), and
// the backslash, written as \xHH.
std::string kestro_printable(std::string_view s);

// Characters, not bytes, of a printable text: what a column's width is
// counted in.
size_t kestro_display_width(std::string_view s);

// kestro_printable(s) in double quotes, with backslash and double quote
// escaped: a JSON string, and equally a Prometheus label value.
std::string kestro_json_string(std::string_view s);
inline std::string kestro_label_value(std::string_view s) { return kestro_json_string(s); }
