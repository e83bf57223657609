// Just enough JSON for the tests to read kestro-top's output back; a parse
// error fails the test that asked.
#pragma once

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// Parses JSON text into a tree of values that tests then query by key, index or number. A
// json_reader moves one cursor forward through the text: value skips leading blanks, chooses a
// branch from the next character, and calls itself for members and elements. The first mismatch
// returns false through every level, and the tree may then be partly filled. Start with a fresh jv
// and a new reader for each text, since neither is reset.
struct jv {
    enum kind { NUL, BOOL, NUM, STR, ARR, OBJ } k = NUL;
    bool b = false;
    std::string num, s;  // numbers kept as text: 64-bit counters stay exact
    std::vector<jv> a;
    std::map<std::string, jv> o;
    // A missing key yields a shared null value and inserts nothing, so chained lookups work on a
    // const tree.
    const jv &operator[](const std::string &key) const {
        static const jv none;
        auto it = o.find(key);
        return it == o.end() ? none : it->second;
    }
    bool has(const std::string &key) const { return o.count(key) != 0; }
    // Gives 0 when num is empty, as for an absent key; has tells that from a real 0.
    unsigned long long u() const { return strtoull(num.c_str(), nullptr, 10); }
};

class json_reader {
  public:
    explicit json_reader(const std::string &t) : t_(t) {}
    bool parse(jv *out) {
        bool ok = value(out);
        ws();
        // Anything but blanks after the value fails: "{} x" stops at x.
        return ok && i_ == t_.size();
    }

  private:
    // Held by reference, so the text must outlive the reader.
    const std::string &t_;
    size_t i_ = 0;
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
    }
    bool lit(const char *w) {
        size_t n = strlen(w);
        if (t_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    bool str(std::string *s) {
        if (t_[i_] != '"') return false;
        for (++i_; i_ < t_.size(); ++i_) {
            char c = t_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (++i_ >= t_.size()) return false;
                char e = t_[i_];
                if (e == 'u') {
                    // With the cursor on u, the digits occupy the next four places; the loop's own
                    // increment then steps past the last.
                    if (i_ + 4 >= t_.size()) return false;
                    *s += (char)strtol(t_.substr(i_ + 1, 4).c_str(), nullptr, 16);
                    i_ += 4;
                } else {
                    *s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
            } else if ((unsigned char)c < 0x20) {
                return false;
            } else {
                *s += c;
            }
        }
        return false;
    }
    bool value(jv *v) {
        ws();
        if (i_ >= t_.size()) return false;
        char c = t_[i_];
        if (c == '{') {
            v->k = jv::OBJ;
            ++i_;
            ws();
            if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
            for (;;) {
                ws();
                std::string key;
                if (i_ >= t_.size() || !str(&key)) return false;
                ws();
                if (i_ >= t_.size() || t_[i_++] != ':') return false;
                if (!value(&v->o[key])) return false;
                ws();
                if (i_ >= t_.size()) return false;
                // Another key must follow, so {"a":1,} fails in str at the brace.
                if (t_[i_] == ',') { ++i_; continue; }
                if (t_[i_] == '}') return ++i_, true;
                return false;
            }
        }
        if (c == '[') {
            v->k = jv::ARR;
            ++i_;
            ws();
            if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
            for (;;) {
                // Nested calls grow the new element's own vector, not this one, so the pointer to
                // back() stays valid.
                v->a.emplace_back();
                if (!value(&v->a.back())) return false;
                ws();
                if (i_ >= t_.size()) return false;
                if (t_[i_] == ',') { ++i_; continue; }
                if (t_[i_] == ']') return ++i_, true;
                return false;
            }
        }
        if (c == '"') return v->k = jv::STR, str(&v->s);
        if (lit("true")) return v->k = jv::BOOL, v->b = true, true;
        if (lit("false")) return v->k = jv::BOOL, true;
        // Leaves k alone, relying on the NUL default.
        if (lit("null")) return true;
        size_t start = i_;
        while (i_ < t_.size() && (isdigit((unsigned char)t_[i_]) || t_[i_] == '-')) ++i_;
        if (i_ == start) return false;
        v->k = jv::NUM;
        v->num = t_.substr(start, i_ - start);
        return true;
    }
};
