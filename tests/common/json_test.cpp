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

}  // namespace
