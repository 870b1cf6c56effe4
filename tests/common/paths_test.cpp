/*
 * Checks that the config and data directories come from the XDG variables when absolute, else from
 * HOME, and that the sync helpers report failures with the system's text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "common/paths.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::ScopedEnv;

TEST(Paths, ResolveFromXdgThenHome) {
    struct Case {
        const char* xdg_config;
        const char* xdg_data;
        const char* home;
        std::optional<std::string> config;
        std::optional<std::string> data;
    };
    // A relative or empty XDG value falls back to HOME, and a missing or relative HOME gives no
    // directory at all.
    const Case cases[] = {
        {"/x/cfg", "/x/data", "/home/u", "/x/cfg/com.velnor.app", "/x/data/com.velnor.app"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/com.velnor.app",
         "/home/u/.local/share/com.velnor.app"},
        {"relative", "", "/home/u", "/home/u/.config/com.velnor.app", "/home/u/.local/share/com.velnor.app"},
        {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
        {nullptr, nullptr, "not-absolute", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv a("XDG_CONFIG_HOME", c.xdg_config), b("XDG_DATA_HOME", c.xdg_data), h("HOME", c.home);
        auto config = velnor::paths::config_dir();
        auto data = velnor::paths::local_data_dir();
        EXPECT_EQ(config ? std::optional<std::string>(config->string()) : std::nullopt, c.config);
        EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data);
    }
}

TEST(Paths, SyncReportsBadDescriptorsAndDirectories) {
    // -1 is never a valid descriptor, so full_sync must fail.
    EXPECT_FALSE(velnor::paths::full_sync(-1));
    EXPECT_TRUE(velnor::paths::sync_dir(::testing::TempDir()));
    // A missing directory fails with the bare system message for a missing path.
    auto missing = velnor::paths::sync_dir("/nonexistent/velnor-test-dir");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
