/*
 * Tests the atomic writer: how the temporary sibling's name follows from the target, and that
 * write_atomic replaces the target with exactly the given bytes, creates it 0644 under a 022
 * umask, returns the system's error text on failure, and leaves no sibling behind either way.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using testsupport::read_bytes;

TEST(WriteAtomic, TemporarySiblingReplacesTheLastExtension) {
    struct Case {
        const char* target;
        const char* sibling;
    };
    // Only the part after the last dot is replaced, so "a.b.c" becomes "a.b.tmp", and a name
    // without a dot gains ".tmp".
    for (const Case& c : {Case{"/d/clips.json", "/d/clips.tmp"}, Case{"/d/r123.wav", "/d/r123.tmp"},
                          Case{"/d/name", "/d/name.tmp"}, Case{"/d/a.b.c", "/d/a.b.tmp"},
                          Case{"rel/x.partial", "rel/x.tmp"}}) {
        EXPECT_EQ(velnor::temporary_sibling(c.target), fs::path(c.sibling)) << c.target;
    }
}

// Each name is the process's own and is never given twice, whatever its target, so that two writers
// of one target never write into each other's sibling.
TEST(WriteAtomic, UniqueTemporarySiblingKeepsTheNameAndCounts) {
    // The counter after the process id is read from the first answer, not assumed to start at any
    // value.
    const std::string prefix = "/d/settings.json.tmp." + std::to_string(::getpid()) + ".";
    const std::string first = velnor::unique_temporary_sibling("/d/settings.json").string();
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    const unsigned long n = std::stoul(first.substr(prefix.size()));
    // The next call, for another target, gets n + 1 and the third gets n + 2, so one counter
    // serves all targets.
    EXPECT_EQ(velnor::unique_temporary_sibling("/e/velnor.desktop"),
              fs::path("/e/velnor.desktop.tmp." + std::to_string(::getpid()) + "." + std::to_string(n + 1)));
    EXPECT_EQ(velnor::unique_temporary_sibling("/d/settings.json"), fs::path(prefix + std::to_string(n + 2)));
}

TEST(WriteAtomic, CreatesAndReplacesWithoutLeavingTheSibling) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "clips.json";

    ASSERT_TRUE(velnor::write_atomic(target, std::string_view("first")));
    EXPECT_EQ(read_bytes(target), "first");
    ASSERT_TRUE(velnor::write_atomic(target, std::string_view("")));
    EXPECT_EQ(read_bytes(target), "");
    // The NUL and the 0xff byte check that content is written by its length, not as C text.
    const std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(velnor::write_atomic(target, binary));
    EXPECT_EQ(read_bytes(target), binary);
    EXPECT_FALSE(fs::exists(dir.path() / "clips.tmp"));
}

TEST(WriteAtomic, CreatesFilesWithModeBeforeUmask) {
    testsupport::TempDir dir;
    // The umask is restored before the first ASSERT can end the test early, so a failure never
    // leaves 022 set for later tests.
    const mode_t old = ::umask(022);
    const auto written = velnor::write_atomic(dir.path() / "r1.wav", std::string_view("x"));
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "r1.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteAtomic, MissingDirectoryGivesTheSystemText) {
    testsupport::TempDir dir;
    // Nothing creates "absent", so the write fails with the bare system message for a missing
    // path.
    const auto written = velnor::write_atomic(dir.path() / "absent" / "clips.json", std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No such file or directory");
}

TEST(WriteAtomic, FailedRenameKeepsTheTargetAndRemovesTheSibling) {
    testsupport::TempDir dir;
    // A non-empty directory in the target's place makes the rename fail after the write.
    const fs::path target = dir.path() / "clips.json";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "old";

    const auto written = velnor::write_atomic(target, std::string_view("new"));
    ASSERT_FALSE(written);
    // Renaming a file over an existing directory fails with this system message.
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(read_bytes(target / "inside"), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "clips.tmp")) << "no half-done sibling holds space";
}

TEST(WriteAtomic, StaleSiblingIsOverwritten) {
    testsupport::TempDir dir;
    // The stale sibling is longer than "new", so a writer that reused it without truncating would
    // leave its tail in the target.
    std::ofstream(dir.path() / "clips.tmp") << "stale and longer than the new content";
    ASSERT_TRUE(velnor::write_atomic(dir.path() / "clips.json", std::string_view("new")));
    EXPECT_EQ(read_bytes(dir.path() / "clips.json"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "clips.tmp"));
}

}  // namespace
