#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

TEST(ParseJsonStrict, AcceptsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,2]})", true},
        {"  [1, 2]\n\t", true},
        {R"({"a":1,"a":2})", false},                    // duplicate at the top
        {R"({"x":{"a":1,"b":{"a":2},"a":3}})", false},  // duplicate in a nested object
        {R"([{"a":1},{"a":2}])", true},                 // same key in sibling objects is fine
        {R"({"a":{"k":1},"b":{"k":2}})", true},
        {R"({"a":1} x)", false},  // trailing text
        {R"({"a":1}{})", false},
        {"", false},
        {"{", false},
        {R"({"a":01})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velnor::parse_json_strict(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(ParseJsonStrict, KeepsKeyOrder) {
    auto value = velnor::parse_json_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(velnor::to_compact(*value), R"({"z":1,"a":2,"m":3})");
}

// Both kinds of object print compact, each in its own key order, and text that is not UTF-8 (a caller's
// bytes) becomes U+FFFD instead of failing the print.
TEST(ToCompact, PrintsBothKindsAndRepairsText) {
    const std::string bad = "a\xff";
    velnor::Json ordered;
    ordered["z"] = bad;
    ordered["a"] = {1, true, nullptr};
    nlohmann::json sorted;
    sorted["z"] = bad;
    sorted["a"] = {1, true, nullptr};
    EXPECT_EQ(velnor::to_compact(ordered), "{\"z\":\"a\uFFFD\",\"a\":[1,true,null]}");
    EXPECT_EQ(velnor::to_compact(sorted), "{\"a\":[1,true,null],\"z\":\"a\uFFFD\"}");
}

// Nesting: accepted to the bound, refused past it with the reader's error, however deep the text goes
// (a megabyte of brackets is a million levels: once it crashed the reader, or the copy behind it).
TEST(ParseJson, RefusesNestingPastTheBound) {
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& close,
                           const std::string& inner) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const std::size_t bound = velnor::kMaxJsonDepth;
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"arrays at the bound", nested(bound, "[", "]", "1"), true},
        {"objects at the bound", nested(bound, "{\"k\":", "}", "1"), true},
        {"arrays one past", nested(bound + 1, "[", "]", ""), false},
        {"objects one past", nested(bound + 1, "{\"k\":", "}", "null"), false},
        {"mixed, one past", nested((bound + 1) / 2, "[{\"k\":", "}]", "[]"), false},
        {"a megabyte of brackets", std::string(1 << 20, '['), false},
        {"balanced million levels", nested(1000000, "[", "]", ""), false},
        // A deep value under a key added after it: the key is never reached.
        {"deep value, then a key", "{\"a\":" + nested(100000, "[", "]", "") + ",\"b\":1}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto duplicates : {velnor::DuplicateKeys::Refused, velnor::DuplicateKeys::LastWins}) {
            const auto ordered = velnor::parse_json(c.text, duplicates);
            const auto unordered = velnor::parse_json_unordered(c.text, duplicates);
            ASSERT_EQ(ordered.has_value(), c.ok);
            ASSERT_EQ(unordered.has_value(), c.ok);
            if (c.ok) {
                EXPECT_EQ(velnor::to_compact(*ordered), c.text) << "built as written";
            } else {
                EXPECT_EQ(ordered.error(), velnor::json_too_deep_text());
                EXPECT_EQ(unordered.error(), velnor::json_too_deep_text());
            }
        }
        EXPECT_EQ(velnor::parse_json_strict(c.text).has_value(), c.ok);
    }
}

TEST(ParseJson, DescribesWhatIsWrong) {
    struct Case {
        const char* text;
        velnor::DuplicateKeys duplicates;
        const char* error;  // part of the description; empty: parses
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", velnor::DuplicateKeys::Refused, "duplicate key `a`"},
        {R"({"a":1,"a":2})", velnor::DuplicateKeys::LastWins, ""},
        {R"({"a":1} x)", velnor::DuplicateKeys::LastWins, "syntax error"},
        {"", velnor::DuplicateKeys::Refused, "unexpected end of input"},
        {"\"\xff\"", velnor::DuplicateKeys::Refused, "invalid string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = velnor::parse_json(c.text, c.duplicates);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(velnor::to_compact(*parsed), R"({"a":2})") << "the last value, at the first place";
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error().find("json.exception"), std::string::npos) << parsed.error();
    }
}

}  // namespace
