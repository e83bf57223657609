/*
 * Parses a JSON text by recursive descent into one flat run of nodes in document order, which
 * json_value then walks by index. A string or number node holds an offset (a) and length (b) into
 * the text, or into the arena for strings with escapes; an array or object holds its item count
 * (a) and the index just past its last descendant (b). A member is its key node with the value's
 * node right after it. So {"a":[1,2],"b":3} gives 0 object, 1 key, 2 array, 3 and 4 numbers, 5
 * key, 6 number, with b 7 for the object and 5 for the array. A failed parse drops all nodes.
 */
#include "json_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

// The state of one parse. The pointers go into the document's own text, which must not change
// meanwhile; p stands at the next unread character, and at a failure marks the place reported.
struct json_parser {
    json_document &d;
    const char *begin, *p, *end;
    unsigned max_depth;
    std::string why;
    std::vector<uint32_t> keys;  // one object's, while it is checked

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
    // Compares the word and nothing after it: in "truex" the x is left for the caller, which finds
    // no comma, bracket or end there.
    bool literal(const char *word) {
        size_t n = strlen(word);
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0) return fail("not a JSON value");
        p += n;
        return true;
    }
    // c is at most 0x10ffff and no surrogate, which the caller sees to. U+20AC takes the
    // three-byte branch and becomes e2 82 ac.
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
    bool hex4(uint32_t *c) {
        if (end - p < 4) return fail("a \\u escape cut short");
        *c = 0;
        // p advances digit by digit, so a failure points at the offending character; 16 stands for
        // "not a digit".
        for (int i = 0; i < 4; i++, p++) {
            char h = *p;
            unsigned v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10 : 16;
            if (v == 16) return fail("a \\u escape with a character that is not hexadecimal");
            *c = *c << 4 | v;
        }
        return true;
    }
    // A string without escapes stays in the text; one with them is written
    // out to the arena, never longer than it was escaped.
    bool string(uint32_t at) {
        p++;  // the opening quote
        const char *start = p;
        while (p < end && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20) p++;
        json_document::node &n = d.at(at);
        // The scan stopped at a quote, so there was no escape: the node refers to the text itself
        // and nothing is copied.
        if (p < end && *p == '"') {
            n.a = (uint32_t)(start - begin), n.b = (uint32_t)(p - start);
            p++;
            return true;
        }
        // An escape, a control character or the end stopped the scan. The plain run so far is
        // copied, then the loop goes on from p; strings lie in the arena back to back, told apart
        // by offset and length.
        std::string &s = d.arena_;
        size_t from = s.size();
        s.append(start, (size_t)(p - start));
        for (;;) {
            if (p >= end) return fail("a string cut short");
            unsigned char c = (unsigned char)*p;
            if (c == '"') {
                p++;
                break;
            }
            if (c < 0x20) return fail("a control character inside a string");
            if (c != '\\') {
                s += (char)c;
                p++;
                continue;
            }
            if (++p >= end) return fail("a string cut short");
            char e = *p++;
            switch (e) {
            case '"': case '\\': case '/': s += e; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': {
                uint32_t u = 0;
                if (!hex4(&u)) return false;
                if (u >= 0xd800 && u < 0xdc00) {
                    uint32_t lo = 0;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail("a lone surrogate");
                    p += 2;
                    if (!hex4(&lo)) return false;
                    if (lo < 0xdc00 || lo >= 0xe000) return fail("a lone surrogate");
                    u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
                } else if (u >= 0xdc00 && u < 0xe000) {
                    return fail("a lone surrogate");
                }
                put_utf8(&s, u);
                break;
            }
            // Back onto the unknown letter, so that the reported column is its own.
            default: p--; return fail("an unknown escape in a string");
            }
        }
        json_document::node &m = d.at(at);  // the arena grew, the nodes did not move
        m.flags |= json_document::flag_arena;
        m.a = (uint32_t)from, m.b = (uint32_t)(s.size() - from);
        return true;
    }
    // Checks the grammar and keeps the number as text; conversion waits for to_int() or to_uint().
    // Any character that starts no other value also lands here and is refused.
    bool number(uint32_t at) {
        const char *start = p;
        auto digits = [&] {
            const char *q = p;
            while (p < end && *p >= '0' && *p <= '9') p++;
            return p > q;
        };
        if (p < end && *p == '-') p++;
        // A leading 0 stands alone: of "01" only the 0 is taken, and the 1 makes the caller fail.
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
        json_document::node &n = d.at(at);
        n.a = (uint32_t)(start - begin), n.b = (uint32_t)(p - start);
        return true;
    }
    // No key twice in the object at `at`: its keys sorted, neighbours
    // compared, so that a hostile object of n keys costs n log n.
    bool distinct_keys(uint32_t at) {
        // One scratch vector serves all objects, since a nested object is checked to its end
        // before the one around it begins.
        keys.clear();
        // From a key at k the value is at k + 1, and the node after that value's whole subtree is
        // the next key. This needs the object's b already set.
        for (uint32_t k = at + 1, stop = d.at(at).b; k < stop; k = d.end_of(k + 1)) keys.push_back(k);
        uint64_t &compared = d.key_comparisons;
        auto text = [&](uint32_t k) { return d.text_of(d.at(k)); };
        std::sort(keys.begin(), keys.end(), [&](uint32_t x, uint32_t y) {
            compared++;
            return text(x) < text(y);
        });
        for (size_t i = 1; i < keys.size(); i++)
            if (text(keys[i - 1]) == text(keys[i]))
                return fail(("the key \"" + std::string(text(keys[i])) + "\" twice in the object that ends here")
                                .c_str());
        return true;
    }
    // Parses one value with all it contains and leaves p just after it. depth is the number of
    // containers around it: with max_depth 2, [[1]] passes and a third bracket fails, which also
    // bounds the recursion.
    bool value(uint8_t flags, unsigned depth) {
        space();
        if (p >= end) return fail("the text ends where a value should be");
        switch (*p) {
        case '{': {
            if (depth >= max_depth) return fail("nested too deep");
            // Added before its children so that it precedes them; count and end are filled in once
            // they are known.
            uint32_t at = add(json_value::object, flags);
            p++;
            space();
            uint32_t members = 0;
            if (p < end && *p == '}') {
                p++;
            } else {
                for (;;) {
                    space();
                    if (p >= end || *p != '"') return fail("an object's key is not a string");
                    // The key's node is added just before value() adds its own, and key() and the
                    // iterators rely on the two being neighbours.
                    if (!string(add(json_value::string, 0))) return false;
                    space();
                    if (p >= end || *p != ':') return fail("no colon after an object's key");
                    p++;
                    if (!value(json_document::flag_member, depth + 1)) return false;
                    members++;
                    space();
                    // After a comma another key must come, so {"a":1,} fails at the brace.
                    if (p < end && *p == ',') {
                        p++;
                        continue;
                    }
                    if (p < end && *p == '}') {
                        p++;
                        break;
                    }
                    return fail("an object not closed");
                }
            }
            json_document::node &n = d.at(at);
            // count_ is now one past the last node inside. For [1,[2],3] the inner array ends at 4
            // and the outer one at 5.
            n.a = members, n.b = d.count_;
            return members < 2 || distinct_keys(at);
        }
        case '[': {
            if (depth >= max_depth) return fail("nested too deep");
            uint32_t at = add(json_value::array, flags);
            p++;
            space();
            uint32_t items = 0;
            if (p < end && *p == ']') {
                p++;
            } else {
                for (;;) {
                    if (!value(0, depth + 1)) return false;
                    items++;
                    space();
                    if (p < end && *p == ',') {
                        p++;
                        continue;
                    }
                    if (p < end && *p == ']') {
                        p++;
                        break;
                    }
                    return fail("an array not closed");
                }
            }
            json_document::node &n = d.at(at);
            n.a = items, n.b = d.count_;
            return true;
        }
        case '"': return string(add(json_value::string, flags));
        case 't':
            // The node goes in before the word is checked; should the word be wrong, parse()
            // discards it with the rest.
            add(json_value::boolean, flags | json_document::flag_true);
            return literal("true");
        case 'f': add(json_value::boolean, flags); return literal("false");
        case 'n': add(json_value::null, flags); return literal("null");
        default: return number(add(json_value::number, flags));
        }
    }
    uint32_t add(json_value::kind_t kind, uint8_t flags) {
        uint32_t at = d.add(kind);
        d.at(at).flags = flags;
        return at;
    }
};

uint32_t json_document::add(json_value::kind_t kind) {
    // Nodes live in chunks of fixed size, one more allocated when the last is full. Growing moves
    // no node, so references held during the parse stay valid.
    if ((count_ >> chunk_bits) == chunks_.size()) chunks_.emplace_back(new node[1u << chunk_bits]);
    node &n = at(count_);
    n = node{kind, 0, 0, 0};
    return count_++;
}

// Replaces whatever the document held, so values and views taken from it earlier must not be used
// again. *why is written only on failure.
bool json_document::parse(std::string text, std::string *why, unsigned max_depth) {
    chunks_.clear(), count_ = 0, arena_.clear(), key_comparisons = 0;
    text_ = std::move(text);
    // The pointers are taken after the move, from the string that stays in the document.
    json_parser ps{*this, text_.data(), text_.data(), text_.data() + text_.size(), max_depth, {}, {}};
    bool ok = true;
    // Offsets, lengths and node indexes are 32 bits wide. Each node begins at a character of its
    // own, so this limit on the text bounds their number too.
    if (text_.size() >= UINT32_MAX) ok = ps.fail("4 GiB or more of text");
    else ok = ps.value(0, 0);
    if (ok) {
        ps.space();
        if (ps.p != ps.end) ok = ps.fail("more after the value");
    }
    if (!ok) {
        *why = ps.why;
        chunks_.clear(), count_ = 0, arena_.clear();
    }
    return ok;
}

// Counts memory held, not used: string capacities and whole chunks, even where the last is partly
// filled.
size_t json_document::bytes() const {
    return text_.capacity() + arena_.capacity() + chunks_.capacity() * sizeof(chunks_[0]) +
           chunks_.size() * sizeof(node) * (1u << chunk_bits);
}

// A json_value without a document reads as null, so a lookup that finds nothing can be chained
// without a check.
json_value::kind_t json_value::kind() const { return doc_ ? doc_->at(at_).kind : null; }

bool json_value::flag() const { return doc_ && doc_->at(at_).flags & json_document::flag_true; }

// A number gives its source text, such as "1e3". The view points into the document and lasts no
// longer than its contents.
std::string_view json_value::text() const {
    if (!doc_) return {};
    const json_document::node &n = doc_->at(at_);
    return n.kind == string || n.kind == number ? doc_->text_of(n) : std::string_view();
}

size_t json_value::size() const {
    if (!doc_) return 0;
    const json_document::node &n = doc_->at(at_);
    return n.kind == array || n.kind == object ? n.a : 0;
}

json_value::iterator &json_value::iterator::operator++() {
    // Skips the whole subtree of the current value; step_ is 1 in an object, to pass over the next
    // key as well.
    at_ = doc_->end_of(at_) + step_;
    return *this;
}

json_value::iterator json_value::begin() const {
    kind_t k = kind();
    if (k == array) return iterator(doc_, at_ + 1, 0);
    // The object's first key is at + 1, so its first value is at + 2.
    if (k == object) return iterator(doc_, at_ + 2, 1);
    return iterator(doc_, 0, 0);
}

json_value::iterator json_value::end() const {
    kind_t k = kind();
    if (k == array) return iterator(doc_, doc_->at(at_).b, 0);
    // One past b, because stepping from the last value adds 1 for a key that is not there. An
    // empty object at 0 has b 1, so begin and end are both 2.
    if (k == object) return iterator(doc_, doc_->at(at_).b + 1, 1);
    return iterator(doc_, 0, 0);
}

// Walks from the first item, so a loop over all indexes costs quadratic time; the iterator does
// not. In an object it counts members and gives their values.
json_value json_value::at(size_t i) const {
    if (i >= size()) return json_value();
    iterator it = begin();
    while (i--) ++it;
    return *it;
}

std::string_view json_value::key() const {
    // Only members carry the flag, so at_ - 1 is a key node, and the root, at 0, never gets that
    // far.
    if (!doc_ || !(doc_->at(at_).flags & json_document::flag_member)) return {};
    return doc_->text_of(doc_->at(at_ - 1));
}

json_value json_value::get(const char *key) const {
    if (kind() != object) return json_value();
    // A linear search; the parser refused repeated keys, so the first match is the only one.
    for (json_value m : *this)
        if (m.key() == key) return m;
    return json_value();
}

namespace {

// A number's text for strtoll and strtoull: digits only, and short.
bool integer_text(const json_value &v, char (&buf)[32]) {
    // The view has no NUL of its own, hence the copy, and a text of 32 characters or more is
    // refused to leave room for one. A point or exponent is refused even where the value is whole:
    // 1e3 is no integer here.
    std::string_view t = v.text();
    if (v.kind() != json_value::number || t.empty() || t.size() >= sizeof buf ||
        t.find_first_of(".eE") != std::string_view::npos)
        return false;
    memcpy(buf, t.data(), t.size());
    buf[t.size()] = 0;
    return true;
}

}  // namespace

bool json_value::to_int(int64_t *v) const {
    char buf[32];
    // "-0" is refused, as strtoll() would turn it into a plain 0.
    if (!integer_text(*this, buf) || !strcmp(buf, "-0")) return false;
    errno = 0;
    char *e;
    long long x = strtoll(buf, &e, 10);
    // 9223372036854775808, one past the largest int64_t, sets errno to ERANGE and fails with *v
    // untouched. errno is cleared first because a success does not reset it.
    if (errno || *e) return false;
    *v = x;
    return true;
}

bool json_value::to_uint(uint64_t *v) const {
    char buf[32];
    // strtoull() accepts a minus sign and wraps, making -1 into 18446744073709551615, so the sign
    // is refused beforehand.
    if (!integer_text(*this, buf) || buf[0] == '-') return false;
    errno = 0;
    char *e;
    unsigned long long x = strtoull(buf, &e, 10);
    if (errno || *e) return false;
    *v = x;
    return true;
}
