/*
 * Tests screenshot::capture in two ways. First it captures the root window with the default
 * command on the X server named by DISPLAY. Then it uses CaptureCommand functions, which build an
 * argv for a given temporary path. These check the exact error text for each tool failure, and
 * that temporary names are distinct and deleted after reading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "screenshot/screenshot.hpp"

namespace {

TEST(Screenshot, CapturesTheRootWindowAsPng) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the test command starts an X server";
    auto png = screenshot::capture();
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), 8u);
    // The first eight bytes must be the PNG file signature.
    EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
}

TEST(Screenshot, ToolFailuresGiveTheirTexts) {
    struct Case {
        const char* what;
        screenshot::CaptureCommand command;
        std::string error;
    };
    // Each command maps the temporary path to an argv, and the matching error must equal the given
    // text exactly.
    const Case cases[] = {
        {"tool missing",
         [](const std::filesystem::path&) { return std::vector<std::string>{"velnor-no-such-capture-tool"}; },
         "screencapture: No such file or directory"},
        {"tool fails",
         [](const std::filesystem::path&) {
             return std::vector<std::string>{"sh", "-c", "exit 3"};
         },
         "screencapture exited with exit status: 3"},
        {"no file written", [](const std::filesystem::path&) { return std::vector<std::string>{"true"}; },
         "read screenshot: No such file or directory"},
        {"empty file",
         [](const std::filesystem::path& p) {
             // touch creates a zero-length file, which capture reports as empty.
             return std::vector<std::string>{"touch", p.string()};
         },
         "screenshot was empty"},
    };
    for (const Case& c : cases) {
        auto result = screenshot::capture(c.command);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
}

TEST(Screenshot, TemporaryNamesAreDistinctAndRemoved) {
    std::set<std::string> names;
    // Fifty consecutive names must all differ. begin() is the smallest in the set, and it must
    // carry this process's pid.
    for (int i = 0; i < 50; ++i) names.insert(screenshot::next_temp_path().filename().string());
    EXPECT_EQ(names.size(), 50u);
    EXPECT_TRUE(names.begin()->starts_with("velnor-screen-" + std::to_string(::getpid()) + "-"));

    std::filesystem::path written;
    auto result = screenshot::capture([&](const std::filesystem::path& p) {
        written = p;
        // With sh -c, the argument after the script becomes $0, so the quoted "$0" survives spaces
        // in the path.
        return std::vector<std::string>{"sh", "-c", "printf x > \"$0\"", p.string()};
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, std::vector<uint8_t>{'x'});
    EXPECT_FALSE(std::filesystem::exists(written)) << "the temporary file is deleted after reading";
}

}  // namespace
