/*
 * Checks that frontmost_app returns the supplier's reported name unchanged, but gives none when
 * that name is velnor in any letter case, when the supplier reports none, or when no supplier is
 * given at all.
 */
#include <gtest/gtest.h>

#include "frontapp/frontapp.hpp"

namespace frontapp {
namespace {

TEST(FrontmostAppTest, OwnNameInAnyCaseGivesNone) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"Text Editor", "Text Editor"},
        {"velnor", std::nullopt},
        {"VELNOR", std::nullopt},
        {"VelNor", std::nullopt},
        {"velnor2", "velnor2"},
        {std::nullopt, std::nullopt},
        {"", ""},
    };
    for (const auto& [reported, expected] : cases) {
        EXPECT_EQ(frontmost_app([&] { return reported; }), expected) << reported.value_or("(none)");
    }
    EXPECT_EQ(frontmost_app({}), std::nullopt);
}

}  // namespace
}  // namespace frontapp
