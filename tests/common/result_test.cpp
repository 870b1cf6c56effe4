/*
 * Checks that a velnor::Result holds either a move-only value or an Error with its message, and
 * that a default Status tests true while one made from an Error tests false.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/result.hpp"

namespace {

velnor::Result<std::unique_ptr<int>> make(bool ok) {
    if (!ok) return velnor::Error{"no value"};
    return std::make_unique<int>(7);
}

TEST(Result, HoldsMoveOnlyValuesOrAnError) {
    auto good = make(true);
    ASSERT_TRUE(good);
    // Calling value() on the rvalue lets the unique_ptr be moved out of the Result.
    std::unique_ptr<int> taken = std::move(good).value();
    EXPECT_EQ(*taken, 7);

    auto bad = make(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no value");

    velnor::Status fine;
    EXPECT_TRUE(fine);
    velnor::Status failed = velnor::Error{"disk full"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk full");
}

}  // namespace
