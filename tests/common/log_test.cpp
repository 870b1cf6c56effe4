/*
 * Checks that log writes "[tag] message" and log_line writes the message bare, each as one
 * newline-ended line on stderr.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

TEST(Log, WritesOneTaggedLine) {
    ::testing::internal::CaptureStderr();
    velnor::log("audio", "stream error: gone");
    velnor::log_line("warning: plain");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] stream error: gone\nwarning: plain\n");
}

}  // namespace
