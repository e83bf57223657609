/*
 * Reads JSON text by recursive descent into a tree of json_value and answers checked lookups on
 * that tree. parse_json starts a parser at the first byte; value chooses what to read from the
 * next character, and the methods it calls each move the shared position p past what they took.
 * The first failure records its message and place, and its false is passed straight up to
 * parse_json, which hands the message out. Numbers stay as written until to_int or to_uint
 * converts them, so a 64-bit count loses no digits in a double on the way.
 */
#include "json_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The text is the range from begin to end, not a terminated string, so p is checked against end
// before it is read. begin is kept to work out where a failure lies.
struct parser {
    const char *begin, *p, *end;
    unsigned max_depth;
    std::string why;

    bool fail(const char *what) {
        if (why.empty()) {
            unsigned line = 1, col = 1;
            for (const char *q = begin; q < p && q < end; q++) {
                if (*q == '\n') line++, col = 1;
                else col++;
            }
            why = "line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + what;
        }
        return false;
    }
    void space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
    bool literal(const char *word) {
        size_t n = strlen(word);
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0) return fail("not a JSON value");
        p += n;
        return true;
    }
    // Each byte after the first carries six bits under 0x80. U+20AC takes the third branch and
    // becomes e2 82 ac.
    static void put_utf8(std::string *s, uint32_t c) {
        if (c < 0x80) {
            *s += (char)c;
        } else if (c < 0x800) {
            *s += (char)(0xc0 | c >> 6), *s += (char)(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            *s += (char)(0xe0 | c >> 12), *s += (char)(0x80 | (c >> 6 & 0x3f));
            *s += (char)(0x80 | (c & 0x3f));
        } else {
            *s += (char)(0xf0 | c >> 18), *s += (char)(0x80 | (c >> 12 & 0x3f));
            *s += (char)(0x80 | (c >> 6 & 0x3f)), *s += (char)(0x80 | (c & 0x3f));
        }
    }
    // Moves p past four digits when they are good; at a bad one p stays on it, so the message
    // points there.
    bool hex4(uint32_t *c) {
        if (end - p < 4) return fail("a \\u escape cut short");
        *c = 0;
        for (int i = 0; i < 4; i++, p++) {
            char h = *p;
            unsigned d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10 : 16;
            if (d == 16) return fail("a \\u escape with a character that is not hexadecimal");
            *c = *c << 4 | d;
        }
        return true;
    }
    bool string(std::string *s) {
        p++;  // the opening quote
        for (;;) {
            if (p >= end) return fail("a string cut short");
            // Unsigned, since a plain char may be negative from 0x80 up and would then pass for a
            // control character below.
            unsigned char c = (unsigned char)*p;
            if (c == '"') {
                p++;
                return true;
            }
            if (c < 0x20) return fail("a control character inside a string");
            if (c != '\\') {
                *s += (char)c;
                p++;
                continue;
            }
            if (++p >= end) return fail("a string cut short");
            char e = *p++;
            switch (e) {
            case '"': case '\\': case '/': *s += e; break;
            case 'b': *s += '\b'; break;
            case 'f': *s += '\f'; break;
            case 'n': *s += '\n'; break;
            case 'r': *s += '\r'; break;
            case 't': *s += '\t'; break;
            case 'u': {
                uint32_t u = 0;
                if (!hex4(&u)) return false;
                if (u >= 0xd800 && u < 0xdc00) {
                    uint32_t lo = 0;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail("a lone surrogate");
                    p += 2;
                    if (!hex4(&lo)) return false;
                    if (lo < 0xdc00 || lo >= 0xe000) return fail("a lone surrogate");
                    // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) +
                    // 0x200 = 0x1f600.
                    u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
                } else if (u >= 0xdc00 && u < 0xe000) {
                    return fail("a lone surrogate");
                }
                put_utf8(s, u);
                break;
            }
            // Back onto the escape's letter, for the column in the message.
            default: p--; return fail("an unknown escape in a string");
            }
        }
    }
    bool number(std::string *s) {
        const char *start = p;
        auto digits = [&] {
            const char *d = p;
            while (p < end && *p >= '0' && *p <= '9') p++;
            return p > d;
        };
        if (p < end && *p == '-') p++;
        // A leading 0 stands alone: of 012 only the 0 is taken, and the caller then refuses the 12
        // as text that does not belong there.
        if (p < end && *p == '0') p++;
        else if (!digits()) return fail("not a JSON value");
        if (p < end && *p == '.') {
            p++;
            if (!digits()) return fail("a number without digits after its point");
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            p++;
            if (p < end && (*p == '+' || *p == '-')) p++;
            if (!digits()) return fail("a number without digits in its exponent");
        }
        s->assign(start, (size_t)(p - start));
        return true;
    }
    // depth counts the containers around this value. With max_depth 64 the outermost is at depth 0
    // and the 64th at 63; one more is refused, while a plain value at depth 64 still passes. This
    // bounds the recursion.
    bool value(json_value *v, unsigned depth) {
        space();
        if (p >= end) return fail("the text ends where a value should be");
        switch (*p) {
        case '{': {
            if (depth >= max_depth) return fail("nested too deep");
            v->kind = json_value::object;
            p++;
            space();
            if (p < end && *p == '}') return p++, true;
            for (;;) {
                space();
                if (p >= end || *p != '"') return fail("an object's key is not a string");
                std::string key;
                if (!string(&key)) return false;
                for (const auto &m : v->members)
                    if (m.first == key) return fail(("the key \"" + key + "\" twice in one object").c_str());
                space();
                if (p >= end || *p != ':') return fail("no colon after an object's key");
                p++;
                v->members.emplace_back(std::move(key), json_value());
                // The recursion adds to the new member's own vectors, never to this one, so the
                // reference from back() stays valid.
                if (!value(&v->members.back().second, depth + 1)) return false;
                space();
                if (p < end && *p == ',') {
                    p++;
                    continue;
                }
                if (p < end && *p == '}') return p++, true;
                return fail("an object not closed");
            }
        }
        case '[': {
            if (depth >= max_depth) return fail("nested too deep");
            v->kind = json_value::array;
            p++;
            space();
            if (p < end && *p == ']') return p++, true;
            for (;;) {
                v->items.emplace_back();
                // After a comma a value must follow: in [1,] this call meets the bracket and
                // fails.
                if (!value(&v->items.back(), depth + 1)) return false;
                space();
                if (p < end && *p == ',') {
                    p++;
                    continue;
                }
                if (p < end && *p == ']') return p++, true;
                return fail("an array not closed");
            }
        }
        case '"': v->kind = json_value::string; return string(&v->text);
        case 't': v->kind = json_value::boolean, v->flag = true; return literal("true");
        case 'f': v->kind = json_value::boolean; return literal("false");
        case 'n': v->kind = json_value::null; return literal("null");
        default: v->kind = json_value::number; return number(&v->text);
        }
    }
};

}  // namespace

const json_value *json_value::get(const char *key) const {
    if (kind != object) return nullptr;
    for (const auto &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

bool json_value::to_int(int64_t *v) const {
    if (kind != number || text.find_first_of(".eE") != std::string::npos || text == "-0") return false;
    // strtoll sets errno on overflow but does not clear it, so an older error would refuse a good
    // number.
    errno = 0;
    char *e;
    long long x = strtoll(text.c_str(), &e, 10);
    if (errno || *e) return false;
    *v = x;
    return true;
}

bool json_value::to_uint(uint64_t *v) const {
    // The minus sign is refused here because strtoull takes it and wraps: -1 would come out as
    // 18446744073709551615.
    if (kind != number || text.empty() || text[0] == '-' ||
        text.find_first_of(".eE") != std::string::npos)
        return false;
    errno = 0;
    char *e;
    unsigned long long x = strtoull(text.c_str(), &e, 10);
    if (errno || *e) return false;
    *v = x;
    return true;
}

// Clears *v first, so a reused value keeps nothing old; on false it may hold the part read before
// the fault. *why is written only on failure. Space may follow the value, but a NUL or a second
// value may not.
bool parse_json(const std::string &text, json_value *v, std::string *why, unsigned max_depth) {
    parser ps{text.data(), text.data(), text.data() + text.size(), max_depth, {}};
    *v = json_value();
    bool ok = ps.value(v, 0);
    if (ok) {
        ps.space();
        if (ps.p != ps.end) ok = ps.fail("more after the value");
    }
    if (!ok) *why = ps.why;
    return ok;
}
