// Against the test run's own X server (Xvfb) and PulseAudio daemon.
#include "platform/linux/permissions/linux_permissions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../url_opener/spawn_helpers.hpp"
#include "app/permissions.hpp"
#include "support/wait.hpp"

// Last: Xlib defines macros (None, Status) that clash with the test framework.
#include <X11/Xlib.h>

namespace {

class LinuxPermissionsTest : public ::testing::Test {
  protected:
    // An X server whose last client leaves resets itself and refuses connections meanwhile; a desktop
    // session always has clients, so the tests keep one connected throughout.
    static void SetUpTestSuite() {
        testsupport::wait_until(
            [] {
                session_client_ = XOpenDisplay(nullptr);
                return session_client_ != nullptr;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
    }
    static void TearDownTestSuite() {
        if (session_client_) XCloseDisplay(session_client_);
        session_client_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(::getenv("DISPLAY"), nullptr) << "the test run starts Xvfb and exports DISPLAY";
        ASSERT_NE(::getenv("PULSE_SERVER"), nullptr)
            << "the test run starts PulseAudio and exports PULSE_SERVER";
        ASSERT_NE(session_client_, nullptr);
    }
    platform::LinuxPermissions system;
    static inline Display* session_client_ = nullptr;
};

TEST_F(LinuxPermissionsTest, MicrophoneIsAuthorizedWhileTheSoundServerHasASource) {
    EXPECT_EQ(app::permissions::mic_status(system), "authorized");
    EXPECT_TRUE(app::permissions::request_microphone(system));

    testsupport::TempDir scratch;
    testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + (scratch / "no-such-socket").string());
    EXPECT_EQ(app::permissions::mic_status(system), "denied");
    EXPECT_FALSE(app::permissions::check_microphone(system));
    EXPECT_FALSE(app::permissions::request_microphone(system));
}

TEST_F(LinuxPermissionsTest, AccessibilityAndScreenCaptureFollowTheDisplay) {
    EXPECT_TRUE(system.accessibility_trusted());
    EXPECT_TRUE(system.request_accessibility());
    EXPECT_TRUE(system.screen_capture_allowed());
    EXPECT_TRUE(system.request_screen_capture());

    testsupport::ScopedEnv display("DISPLAY", ":9999");
    EXPECT_FALSE(system.accessibility_trusted());
    EXPECT_FALSE(system.screen_capture_allowed());
}

TEST(PrivacyPanes, MatchingPanelPerDesktop) {
    using Command = std::optional<std::vector<std::string>>;
    struct Case {
        std::string desktop;
        std::string pane;
        Command command;
    };
    const Case cases[] = {
        {"GNOME", "Privacy_Microphone", Command{{"gnome-control-center", "microphone"}}},
        {"ubuntu:GNOME", "Privacy_Accessibility", Command{{"gnome-control-center", "universal-access"}}},
        {"KDE", "Privacy_Microphone", Command{{"systemsettings", "kcm_pulseaudio"}}},
        {"KDE", "Privacy_Accessibility", Command{{"systemsettings", "kcm_access"}}},
        {"GNOME", "Privacy_ScreenCapture", std::nullopt},
        {"GNOME", "", std::nullopt},
        {"GNOME", "privacy_microphone", std::nullopt},
        {"XFCE", "Privacy_Microphone", std::nullopt},
        {"", "Privacy_Microphone", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::privacy_pane_command(c.desktop, c.pane), c.command) << c.desktop << " " << c.pane;
    }
}

TEST(PrivacyPanes, OpensTheDesktopsPanelAndNeverFails) {
    testsupport::TempDir scratch;
    platformtest::write_recording_tool(scratch.path(), "gnome-control-center");
    testsupport::ScopedEnv path("PATH", scratch.path().string() + ":/usr/bin:/bin");
    testsupport::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    platform::LinuxPermissions system;

    app::permissions::open_privacy_settings(system, "Privacy_Microphone");
    EXPECT_EQ(platformtest::recorded_arguments(scratch.path(), "gnome-control-center"),
              std::vector<std::string>{"microphone"});

    // No matching panel, or no tool: nothing starts and nothing is reported.
    std::filesystem::remove(scratch / "gnome-control-center.pid");
    app::permissions::open_privacy_settings(system, "Privacy_ScreenCapture");
    app::permissions::open_privacy_settings(system, "");
    EXPECT_TRUE(platformtest::recorded_arguments(scratch.path(), "gnome-control-center",
                                                 std::chrono::milliseconds(300))
                    .empty());
    testsupport::ScopedEnv no_tools("PATH", (scratch / "empty").string());
    app::permissions::open_privacy_settings(system, "Privacy_Microphone");
}

}  // namespace
