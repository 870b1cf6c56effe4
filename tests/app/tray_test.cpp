// The status-bar item: its drawn icon and its menu.
#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "platform/fake/shell/fake_shell.hpp"

namespace {

// Reads the fourth byte of the pixel in row-major RGBA. For (18, 20) in a 36-wide image that is
// byte (20*36+18)*4+3 = 2955.
int alpha(const platform::TrayImage& image, int column, int row) {
    return image.rgba[static_cast<std::size_t>((row * image.width + column) * 4 + 3)];
}

// The icon is a 36×36 template image. Its top four rows and its bottom row are empty, the pixel at
// (18, 20) is fully opaque, and the shape mirrors about the vertical centre line.
TEST(TrayIcon, PixelFacts) {
    const auto icon = app::draw_tray_icon();
    ASSERT_EQ(icon.width, 36);
    ASSERT_EQ(icon.height, 36);
    ASSERT_EQ(icon.rgba.size(), 36u * 36u * 4u);
    EXPECT_TRUE(icon.template_image);

    EXPECT_EQ(alpha(icon, 18, 20), 255);
    EXPECT_EQ(alpha(icon, 0, 0), 0);
    EXPECT_EQ(alpha(icon, 35, 35), 0);
    for (int column = 0; column < 36; ++column) EXPECT_EQ(alpha(icon, column, 35), 0) << column;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 36; ++column)
            EXPECT_EQ(alpha(icon, column, row), 0) << column << "," << row;
    }
    // These four pixels sit at the top edge of the shape and must be partly transparent, neither
    // empty nor opaque.
    for (int column : {17, 18}) {
        for (int row : {4, 5}) {
            EXPECT_GT(alpha(icon, column, row), 0) << column << "," << row;
            EXPECT_LT(alpha(icon, column, row), 255) << column << "," << row;
        }
    }
    // Column c pairs with 35 - c, so scanning columns 0 to 17 covers the whole width.
    for (int row = 0; row < 36; ++row) {
        for (int column = 0; column < 18; ++column) {
            EXPECT_EQ(alpha(icon, column, row), alpha(icon, 35 - column, row)) << column << "," << row;
        }
    }
    // Only alpha is drawn: colour stays black.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        // The OR of the three colour bytes is zero only when all three are zero.
        ASSERT_EQ(icon.rgba[i] | icon.rgba[i + 1] | icon.rgba[i + 2], 0) << i;
    }
    // About 24.5 pixels wide at its widest row and 30 rows tall.
    int rows_used = 0, widest = 0;
    // rows_used counts rows with any nonzero alpha, and widest is the largest such count within
    // one row. The ranges leave room for partly covered edge pixels.
    for (int row = 0; row < 36; ++row) {
        int used = 0;
        for (int column = 0; column < 36; ++column) used += alpha(icon, column, row) > 0;
        rows_used += used > 0;
        widest = std::max(widest, used);
    }
    EXPECT_GE(rows_used, 30);
    EXPECT_LE(rows_used, 31);
    EXPECT_GE(widest, 24);
    EXPECT_LE(widest, 26);
}

TEST(Tray, MenuTooltipAndHandler) {
    platform::fake::FakeShell shell;
    // A main window must exist so that the "open" click has something to show.
    ASSERT_TRUE(shell.create_window({.label = "main", .page = "index.html"}));
    platform::fake::FakeTray tray;
    std::vector<bool> told;
    // The callback records each visibility report the desktop sends for the item.
    EXPECT_TRUE(app::setup_tray(tray, shell, [&told](bool shown) { told.push_back(shown); }));

    ASSERT_EQ(tray.menu.size(), 3u);
    EXPECT_EQ(tray.menu[0].id, "open");
    EXPECT_EQ(tray.menu[0].text, "Open velnor");
    EXPECT_TRUE(tray.menu[1].is_separator());
    EXPECT_EQ(tray.menu[2].id, "quit");
    EXPECT_EQ(tray.menu[2].text, "Quit velnor");
    ASSERT_TRUE(tray.item);
    EXPECT_EQ(tray.item->tooltip, "velnor");
    EXPECT_TRUE(tray.item->menu_on_left_click);
    EXPECT_TRUE(tray.item->icon.template_image);
    EXPECT_EQ(tray.item->icon.rgba, app::draw_tray_icon().rgba);

    // Clearing drops the requests made while the window was created, so only those caused by the
    // tray are compared. A click on an id not in the menu must cause none.
    shell.clear_requests();
    tray.click("elsewhere");
    EXPECT_TRUE(shell.requests().empty());
    shell.user_minimize("main");
    tray.click("open");
    // Opening a minimised window sends these three requests in this order and leaves it no longer
    // minimised.
    EXPECT_EQ(shell.requests(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_FALSE(shell.window("main")->minimized);
    // No exit code is set until "quit" is clicked, which sets it to 0.
    EXPECT_FALSE(shell.exit_code());
    tray.click("quit");
    EXPECT_EQ(shell.exit_code(), 0);

    EXPECT_TRUE(told.empty());
    tray.desktop_shows(true);
    tray.desktop_shows(false);
    EXPECT_EQ(told, (std::vector<bool>{true, false})) << "the desktop's answers reach the caller";
}

// Each failure is logged with its own prefix: the menu failure as "menu build failed" and the item
// failure as "build failed". In both cases setup_tray returns false and tray.item stays unset,
// even with no callback passed.
TEST(Tray, BuildFailuresAreReportedAndLeaveNoItem) {
    platform::fake::FakeShell shell;
    {
        platform::fake::FakeTray tray;
        tray.fail_menu = "no menus today";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(app::setup_tray(tray, shell, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tray] menu build failed: no menus today\n");
        EXPECT_FALSE(tray.item);
    }
    {
        platform::fake::FakeTray tray;
        tray.fail_item = "no status bar";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(app::setup_tray(tray, shell, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tray] build failed: no status bar\n");
        EXPECT_FALSE(tray.item);
    }
}

}  // namespace
