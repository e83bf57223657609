// The tools' JSON reader on its own (the sanitizer builds too): what a
// document gives back, and hostile documents' cost in comparisons and bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"

namespace {

// Values read back through the views: members by key and by place, items,
// strings without escapes (read in the text) and with them (in the arena).
TEST(JsonReader, ValuesReadBack) {
    json_document d;
    std::string why;
    ASSERT_TRUE(d.parse(" {\"a\": [1, -2, \"x\\ty\", true, false, null, {}, []], \"b\\u00e9\": {\"c\": \"plain\"},"
                        " \"n\": 18446744073709551615, \"big\": 18446744073709551616, \"f\": 1.5} ",
                        &why))
        << why;
    json_value root = d.root();
    ASSERT_EQ(root.kind(), json_value::object);
    EXPECT_EQ(root.size(), 5u);
    std::vector<std::string> keys;
    for (json_value m : root) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b\xc3\xa9", "n", "big", "f"}));
    json_value a = root.get("a");
    ASSERT_EQ(a.size(), 8u);
    const json_value::kind_t kinds[] = {json_value::number, json_value::number, json_value::string,
                                        json_value::boolean, json_value::boolean, json_value::null,
                                        json_value::object, json_value::array};
    size_t i = 0;
    for (json_value item : a) {
        EXPECT_EQ(item.kind(), kinds[i]) << i;
        EXPECT_EQ(item.key(), "") << i;
        i++;
    }
    EXPECT_EQ(i, 8u);
    int64_t n = 0;
    uint64_t u = 0;
    EXPECT_TRUE(a.at(1).to_int(&n));
    EXPECT_EQ(n, -2);
    EXPECT_FALSE(a.at(1).to_uint(&u));
    EXPECT_EQ(a.at(2).text(), "x\ty");
    EXPECT_TRUE(a.at(3).flag());
    EXPECT_FALSE(a.at(4).flag());
    EXPECT_EQ(a.at(6).size(), 0u);
    EXPECT_EQ(a.at(6).begin(), a.at(6).end());
    EXPECT_FALSE(a.at(8));
    EXPECT_EQ(root.get("b\xc3\xa9").get("c").text(), "plain");
    EXPECT_TRUE(root.get("n").to_uint(&u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_FALSE(root.get("big").to_uint(&u));
    EXPECT_FALSE(root.get("f").to_int(&n));
    EXPECT_FALSE(root.get("missing"));
    EXPECT_EQ(root.get("missing").get("c").kind(), json_value::null);
    EXPECT_FALSE(a.get("a")) << "an array has no members";

    // A document parsed again holds the new text alone; one refused holds none.
    ASSERT_TRUE(d.parse("\"s\"", &why));
    EXPECT_EQ(d.root().text(), "s");
    EXPECT_FALSE(d.parse("[1, 2", &why));
    EXPECT_FALSE(d.root());
}

// Hostile documents, built here: each parses in time and memory that grow
// with the text, the duplicate found wherever it stands.
TEST(JsonReader, HostileTextCostsNLogNComparisonsAndAFewTimesItsSize) {
    const size_t keys = (size_t)1 << 17;
    auto object_of_keys = [&](bool twice) {
        std::string t = "{";
        for (size_t i = 0; i < keys; i++) t += (i ? ", \"" : "\"") + std::to_string(i * 7919 % keys) + "\": 0";
        return t + (twice ? ", \"0\": 1}" : "}");
    };
    auto repeated = [](const char *first, const char *each, const char *last, size_t bytes) {
        std::string t = first;
        t.reserve(bytes + 16);
        while (t.size() < bytes) t += each;
        return t + last;
    };
    const size_t mib = (size_t)1 << 20;
    struct hostile {
        const char *name;
        std::string text;
        const char *why;  // null: it parses
    } cases[] = {
        {"an object of many keys", object_of_keys(false), nullptr},
        {"the same with its first key again at its end", object_of_keys(true), "the key \"0\" twice"},
        {"an array of empty arrays", repeated("[", "[],", "[]]", 16 * mib), nullptr},
        {"an array of zeros", repeated("[", "0,", "0]", 16 * mib), nullptr},
        {"an array of escaped strings", repeated("[", "\"\\u0041\",", "\"\"]", 16 * mib), nullptr},
        {"an array of small objects", repeated("[", "{\"a\":{},\"b\":[]},", "{}]", 16 * mib), nullptr},
        {"an array of empty arrays, cut", repeated("[", "[],", "[", 16 * mib), "the text ends"},
    };
    for (const hostile &c : cases) {
        SCOPED_TRACE(c.name);
        json_document d;
        std::string why;
        bool ok = d.parse(c.text, &why);
        EXPECT_EQ(ok, !c.why) << why;
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        // Sorted keys: n log n comparisons, where each against every other
        // made n (n - 1) / 2 (8.6e9 here).
        EXPECT_LE(d.key_comparisons, 4 * keys * 17) << "comparisons of keys";
        // The text itself, 12 bytes a value (a value takes 2 bytes at least)
        // and the escaped strings once.
        EXPECT_LE(d.bytes(), 8 * c.text.size() + mib) << "bytes held";
    }
}

}  // namespace
