/*
 * Tests XdgUrlOpener with a recording fake xdg-open placed first on PATH. The URL must arrive as
 * exactly one argument, and no shell may interpret it. open must return while the tool is still
 * running. The tests also check the error texts when the handler is missing or cannot be executed,
 * and the order in which find_program searches PATH.
 */
#include "platform/linux/url_opener/xdg_url_opener.hpp"

#include <gtest/gtest.h>

#include "platform/linux/process/process.hpp"
#include "spawn_helpers.hpp"

namespace {

TEST(XdgUrlOpener, HandsTheUrlOverAsOneArgumentWithoutAShellAndWithoutWaiting) {
    testsupport::TempDir scratch;
    platformtest::write_recording_tool(scratch.path(), "xdg-open");
    testsupport::ScopedEnv path("PATH", scratch.path().string() + ":/usr/bin:/bin");

    // The witness file appears only if some shell acted on the metacharacters in the second URL.
    const std::string witness = (scratch / "shell-ran").string();
    const std::vector<std::string> urls = {
        "mailto:feedback@velnor.invalid?subject=velnor%20feedback%20(v0.2.16)",
        "https://example.test/a b;touch " + witness + "&$(touch " + witness + ")`touch " + witness + "`",
    };
    for (const std::string& url : urls) {
        // Old record files are removed so that recorded_arguments waits for this round's run, not
        // the previous one.
        std::filesystem::remove(scratch / "xdg-open.args");
        std::filesystem::remove(scratch / "xdg-open.pid");
        platform::XdgUrlOpener opener;
        // The tool keeps running for a minute; an opener that waited would hang here.
        ASSERT_TRUE(opener.open(url));
        // recorded_arguments also sends SIGTERM to the sleeping tool.
        EXPECT_EQ(platformtest::recorded_arguments(scratch.path(), "xdg-open"),
                  std::vector<std::string>{url});
    }
    EXPECT_FALSE(std::filesystem::exists(witness));
}

TEST(XdgUrlOpener, ReportsWhyTheHandlerCouldNotStart) {
    testsupport::TempDir scratch;
    // PATH names only an empty directory, so the lookup fails.
    testsupport::ScopedEnv path("PATH", scratch.path().string());
    EXPECT_EQ(platform::XdgUrlOpener().open("https://example.test").error(),
              "cannot open https://example.test: xdg-open not found");

    // Found and executable, but its interpreter does not exist: the failed exec is reported.
    testsupport::write_file(scratch / "xdg-open", "#!/nonexistent/interpreter\n");
    // owner_all makes the file executable so the lookup finds it. exec then fails because the
    // interpreter is missing, which gives ENOENT.
    std::filesystem::permissions(scratch / "xdg-open", std::filesystem::perms::owner_all);
    EXPECT_EQ(platform::XdgUrlOpener().open("https://example.test").error(),
              "cannot open https://example.test: No such file or directory");

    // Only the failure is checked for a text starting with "--", not its message.
    EXPECT_FALSE(platform::XdgUrlOpener().open("--help"));
}

// a's tool is not executable, so b's is found. A path containing a slash comes back as given, and
// a missing or empty name gives nullopt.
TEST(FindProgram, SearchesThePathInOrder) {
    testsupport::TempDir a, b;
    platformtest::write_recording_tool(b.path(), "tool");
    testsupport::write_file(a / "tool", "not executable");
    testsupport::ScopedEnv path("PATH", a.path().string() + ":" + b.path().string());
    EXPECT_EQ(platform::process::find_program("tool"), (b / "tool").string());
    EXPECT_EQ(platform::process::find_program((b / "tool").string()), (b / "tool").string());
    EXPECT_EQ(platform::process::find_program("missing"), std::nullopt);
    EXPECT_EQ(platform::process::find_program(""), std::nullopt);
}

}  // namespace
