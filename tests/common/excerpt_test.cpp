/*
 * Tests that excerpt cuts text to at most max bytes, appends "…" when it cuts, replaces each
 * control character with "?", and never splits a UTF-8 sequence.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/excerpt.hpp"

namespace {

TEST(Excerpt, BoundedSingleLineText) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"0.2.17", 80, "0.2.17"},
        {"", 80, ""},
        {std::string(5'000'000, '9'), 8, "99999999\u2026"},
        {"line\nbreak\r\tand \x7f", 80, "line?break??and ?"},
        // Never half a character: "é" is two bytes.
        {"ab\u00e9cd", 3, "ab\u2026"},
        {"ab\u00e9cd", 4, "ab\u00e9\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(velnor::excerpt(c.text, c.max), c.shown) << c.shown;
}

}  // namespace
