#include "escape.h"

#include <stdint.h>
#include <stdio.h>

namespace {

// The length of the valid UTF-8 sequence of a printable character at the
// start of s, or 0: no overlong forms, surrogates or C1 controls, nothing
// past U+10FFFF, and none of the bidirectional controls and line separators
// that would make a name display as another or break a line.
size_t utf8_printable(std::string_view s) {
    unsigned char c = (unsigned char)s[0];
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || s.size() < n) return 0;
    uint32_t cp = c & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
        unsigned char t = (unsigned char)s[i];
        if ((t & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (t & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000) || cp < 0xa0) return 0;
    if ((cp >= 0x200e && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
        (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061c)
        return 0;
    return n;
}

}  // namespace

std::string kestro_printable(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t n;
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
            ++i;
        } else if (c >= 0x80 && (n = utf8_printable(s.substr(i))) != 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
        }
    }
    return out;
}

size_t kestro_display_width(std::string_view s) {
    size_t w = 0;
    for (unsigned char c : s) w += (c & 0xc0) != 0x80;
    return w;
}

std::string kestro_json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : kestro_printable(s)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}
