#include "platform/linux/login_item/xdg_autostart.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
    testsupport::TempDir scratch;
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").string());
    platform::XdgAutostart item("com.velnor.app", "velnor", "/opt/velnor/bin/velnor", {"--start-minimized"});
    const auto entry = scratch / "config" / "autostart" / "com.velnor.app.desktop";
    EXPECT_EQ(item.entry_path(), entry);

    EXPECT_FALSE(*item.is_enabled());
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(*item.is_enabled());
    EXPECT_EQ(testsupport::read_bytes(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=velnor\n"
              "Exec=/opt/velnor/bin/velnor --start-minimized\n"
              "Terminal=false\n"
              "StartupNotify=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(item.enable()) << "enabling twice is fine";

    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(*item.is_enabled());
    EXPECT_TRUE(item.disable()) << "disabling what is not there is fine";
    for (const auto& file : std::filesystem::directory_iterator(entry.parent_path())) {
        ADD_FAILURE() << "left behind: " << file.path();
    }
}

TEST(XdgAutostart, FallsBackToHomeAndFailsWithoutEither) {
    testsupport::TempDir scratch;
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    {
        testsupport::ScopedEnv home("HOME", scratch.path().string());
        platform::XdgAutostart item("com.velnor.app", "velnor", "/usr/bin/velnor", {});
        EXPECT_EQ(item.entry_path(), scratch / ".config" / "autostart" / "com.velnor.app.desktop");
    }
    testsupport::ScopedEnv home("HOME", std::nullopt);
    platform::XdgAutostart item("com.velnor.app", "velnor", "/usr/bin/velnor", {});
    EXPECT_EQ(item.is_enabled().error(), "no config dir");
    EXPECT_EQ(item.enable().error(), "no config dir");
    EXPECT_EQ(item.disable().error(), "no config dir");
}

TEST(XdgAutostart, ReportsTheSystemErrorWhenTheEntryCannotBeWritten) {
    testsupport::TempDir scratch;
    testsupport::write_file(scratch / "config" / "autostart", "a file where the directory belongs");
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").string());
    platform::XdgAutostart item("com.velnor.app", "velnor", "/usr/bin/velnor", {"--start-minimized"});
    const auto status = item.enable();
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().empty());
    EXPECT_FALSE(*item.is_enabled());
}

TEST(XdgAutostart, ExecArgumentsAreQuotedAndEscaped) {
    struct Case {
        std::string argument;
        std::string written;
    };
    const Case cases[] = {
        {"/usr/bin/velnor", "/usr/bin/velnor"},
        {"--start-minimized", "--start-minimized"},
        {"/opt/my apps/velnor", "\"/opt/my apps/velnor\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME", "\"/opt/\\\\$HOME\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%", "/opt/100%%"},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::exec_argument(c.argument), c.written) << c.argument;
}

}  // namespace
