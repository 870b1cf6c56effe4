/*
 * Tests keep_aside, which sets a refused file aside under "<name>.corrupt", then ".corrupt.1",
 * ".corrupt.2" and onward, trying at most `names` of them. Move takes the file out of its place.
 * Copy leaves the file in place and backs up the bytes already read or, when none are given, the
 * same file under a second name. Each case checks the outcome, the error text, that earlier
 * backups are unchanged, and the exact count of entries left.
 */
#include "common/keep_aside.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_bytes;
using Outcome = velnor::KeptAside::Outcome;

// A refused file "clips.json" holding "refused", beside what earlier runs left. Whatever happens, an
// earlier backup keeps its bytes, and the refused file is either at the backup or still in its place.
TEST(KeepAside, NeverOverAnEarlierBackup) {
    struct Earlier {
        const char* name;
        std::optional<std::string> bytes;  // none: a link to nothing
    };
    struct Case {
        const char* what;
        bool file_there;
        std::vector<Earlier> earlier;
        velnor::Aside how;
        // How many names may be tried, starting with the bare ".corrupt": 1 tries only
        // "clips.json.corrupt", and 3 goes up to ".corrupt.2".
        unsigned names;
        // When set, Copy writes these bytes to the backup instead of keeping the file itself.
        std::optional<std::string> bytes_read;
        Outcome outcome;
        const char* backup;  // where the file went, for Kept
        // Expected error text, empty unless the outcome is Failed.
        std::string error;
    };
    using velnor::Aside;
    // With ".corrupt" and ".corrupt.2" taken and 1000 names allowed, ".corrupt.1" is chosen, so a
    // gap is filled before going higher. A link to nothing takes its name even though exists() is
    // false for it.
    const Case cases[] = {
        {"first backup", true, {}, Aside::Move, 1, std::nullopt, Outcome::Kept, "clips.json.corrupt", ""},
        {"second backup takes the next name",
         true,
         {{"clips.json.corrupt", "first"}},
         Aside::Move,
         1000,
         std::nullopt,
         Outcome::Kept,
         "clips.json.corrupt.1",
         ""},
        {"a gap is filled",
         true,
         {{"clips.json.corrupt", "first"}, {"clips.json.corrupt.2", "third"}},
         Aside::Move,
         1000,
         std::nullopt,
         Outcome::Kept,
         "clips.json.corrupt.1",
         ""},
        {"the one name is taken",
         true,
         {{"clips.json.corrupt", "first"}},
         Aside::Move,
         1,
         std::nullopt,
         Outcome::NoFreeName,
         nullptr,
         ""},
        {"every name is taken",
         true,
         {{"clips.json.corrupt", "first"},
          {"clips.json.corrupt.1", "second"},
          {"clips.json.corrupt.2", "third"}},
         Aside::Move,
         3,
         std::nullopt,
         Outcome::NoFreeName,
         nullptr,
         ""},
        {"a link to nothing holds its name",
         true,
         {{"clips.json.corrupt", std::nullopt}},
         Aside::Move,
         1,
         std::nullopt,
         Outcome::NoFreeName,
         nullptr,
         ""},
        {"copy of the bytes read",
         true,
         {},
         Aside::Copy,
         1,
         "read earlier",
         Outcome::Kept,
         "clips.json.corrupt",
         ""},
        {"copy of the file itself",
         true,
         {},
         Aside::Copy,
         1,
         std::nullopt,
         Outcome::Kept,
         "clips.json.corrupt",
         ""},
        {"copy when the name is taken",
         true,
         {{"clips.json.corrupt", "first"}},
         Aside::Copy,
         1,
         "read earlier",
         Outcome::NoFreeName,
         nullptr,
         ""},
        {"copy takes the next name",
         true,
         {{"clips.json.corrupt", "first"}},
         Aside::Copy,
         2,
         std::nullopt,
         Outcome::Kept,
         "clips.json.corrupt.1",
         ""},
        {"nothing to move",
         false,
         {},
         Aside::Move,
         1,
         std::nullopt,
         Outcome::Failed,
         nullptr,
         "No such file or directory"},
        {"nothing to link",
         false,
         {},
         Aside::Copy,
         1,
         std::nullopt,
         Outcome::Failed,
         nullptr,
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const fs::path file = dir.path() / "clips.json";
        // "refused" is the mark looked for afterwards, either in place or at the backup.
        if (c.file_there) std::ofstream(file) << "refused";
        for (const Earlier& e : c.earlier) {
            if (e.bytes) {
                std::ofstream(dir.path() / e.name) << *e.bytes;
            } else {
                // The link points to a missing entry, so its name is taken by something that
                // resolves nowhere.
                fs::create_symlink(dir.path() / "nowhere", dir.path() / e.name);
            }
        }
        // The rule points into the case's own optional, which outlives the call.
        velnor::AsideRule rule{c.how, c.names, c.bytes_read ? &*c.bytes_read : nullptr};

        const velnor::KeptAside kept = velnor::keep_aside(file, rule);

        EXPECT_EQ(kept.outcome, c.outcome);
        EXPECT_EQ(kept.error, c.error);
        // Each earlier backup keeps its bytes, and a dangling link stays a link to nothing,
        // neither replaced nor followed.
        for (const Earlier& e : c.earlier) {
            if (e.bytes) {
                EXPECT_EQ(read_bytes(dir.path() / e.name), *e.bytes) << e.name;
            } else {
                EXPECT_TRUE(fs::is_symlink(dir.path() / e.name)) << e.name;
                EXPECT_FALSE(fs::exists(dir.path() / e.name)) << e.name;
            }
        }
        // Counting entries catches any leftover partial or temporary file that the name checks
        // would miss.
        const auto entries = static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
        if (c.outcome != Outcome::Kept) {
            EXPECT_EQ(kept.backup, fs::path());
            EXPECT_EQ(fs::exists(file), c.file_there);
            if (c.file_there) {
                EXPECT_EQ(read_bytes(file), "refused");
            }
            // Without a backup, the directory holds just the earlier entries and the untouched
            // file.
            EXPECT_EQ(entries, c.earlier.size() + (c.file_there ? 1 : 0)) << "nothing half-made is left";
            continue;
        }
        EXPECT_EQ(kept.backup, dir.path() / c.backup);
        // The backup holds the caller's bytes when given, otherwise the file's own "refused".
        EXPECT_EQ(read_bytes(kept.backup), c.bytes_read.value_or("refused"));
        if (c.how == Aside::Move) {
            EXPECT_FALSE(fs::exists(file)) << "moved out of its reader's way";
        } else {
            EXPECT_EQ(read_bytes(file), "refused") << "left for the reader's next save";
            // Without the bytes read the file itself is kept: no copy of a file of any size.
            EXPECT_EQ(fs::equivalent(file, kept.backup), !c.bytes_read);
        }
    }
}

}  // namespace
