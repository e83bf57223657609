// A small strict JSON reader for the reports kestro-run and kestro-stats
// write: the whole grammar, nothing beyond it, bounded in nesting, and in
// memory by a few times the text however hostile it is: every value takes
// 12 bytes, and a string or number without escapes is read where it stands
// in the text the document keeps.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class json_document;

// A value of a document, valid while the document lives; or none, as get()
// gives for a key that is not there. Cheap to copy.
class json_value {
public:
    enum kind_t : uint8_t { null, boolean, number, string, array, object };

    json_value() = default;
    explicit operator bool() const { return doc_ != nullptr; }
    kind_t kind() const;            // null for none too
    bool flag() const;              // true for the boolean true
    std::string_view text() const;  // a string's characters, or a number as written; "" else
    size_t size() const;            // an array's items, an object's members; 0 else

    json_value get(const char *key) const;  // an object's member, or none
    // A whole number within range: false for anything else (3.0, -0, 1e3 too).
    bool to_int(int64_t *v) const;
    bool to_uint(uint64_t *v) const;

    // An array's items or an object's members, in order; key() names a member.
    class iterator {
    public:
        json_value operator*() const { return json_value(doc_, at_); }
        iterator &operator++();
        bool operator==(const iterator &o) const { return at_ == o.at_; }

    private:
        friend class json_value;
        iterator(const json_document *d, uint32_t at, uint32_t step) : doc_(d), at_(at), step_(step) {}
        const json_document *doc_;
        uint32_t at_, step_;
    };
    iterator begin() const;
    iterator end() const;
    json_value at(size_t i) const;  // the i-th of begin() to end(), or none
    std::string_view key() const;   // a member's key; "" for a value of no object

private:
    friend class json_document;
    json_value(const json_document *d, uint32_t at) : doc_(d), at_(at) {}
    const json_document *doc_ = nullptr;
    uint32_t at_ = 0;
};

class json_document {
public:
    // Parses the whole of text, which the document keeps; false with *why
    // (where and what) if it is not exactly one JSON value, nests deeper
    // than max_depth or is 4 GiB or more.
    bool parse(std::string text, std::string *why, unsigned max_depth = 64);
    json_value root() const { return count_ ? json_value(this, 0) : json_value(); }
    size_t bytes() const;  // the memory it holds, its text included
    // The last parse's comparisons of one object's keys with another's, in
    // its check that no key comes twice: about n log n for n keys.
    uint64_t key_comparisons = 0;

private:
    friend class json_value;
    friend struct json_parser;
    struct node {
        json_value::kind_t kind;
        uint8_t flags;  // flag_* below
        // A string or number: its offset (in the text, or in the escaped
        // strings' arena) and length. An array or object: its count, and
        // the index of the node after its last.
        uint32_t a, b;
    };
    static const uint8_t flag_true = 1, flag_arena = 2, flag_member = 4;
    static const unsigned chunk_bits = 12;  // nodes in chunks: no copy as the document grows
    const node &at(uint32_t i) const { return chunks_[i >> chunk_bits][i & ((1u << chunk_bits) - 1)]; }
    node &at(uint32_t i) { return chunks_[i >> chunk_bits][i & ((1u << chunk_bits) - 1)]; }
    uint32_t add(json_value::kind_t kind);
    uint32_t end_of(uint32_t i) const {
        const node &n = at(i);
        return n.kind == json_value::array || n.kind == json_value::object ? n.b : i + 1;
    }
    std::string_view text_of(const node &n) const {
        return std::string_view(n.flags & flag_arena ? arena_ : text_).substr(n.a, n.b);
    }
    std::vector<std::unique_ptr<node[]>> chunks_;
    uint32_t count_ = 0;
    std::string text_, arena_;
};
