/*
 * Checks how clip ids become paths under <data>/recordings. Only plain file names give a WAV or
 * journal path, journal names map back to ids, journals are listed in a fixed order, and removing
 * one journal leaves everything else in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using testsupport::read_bytes;

// A plain name is non-empty, is not "." or "..", and holds no slash or NUL. Spaces, backslash and
// a leading "..a" pass. wav_path_in gives <data>/recordings/<id>.wav exactly when the id is plain.
TEST(RecordingPaths, PlainFileNamesOnly) {
    struct Case {
        std::string id;
        bool plain;
    };
    for (const Case& c :
         {Case{"r1734000000000000000", true}, Case{"f0", true}, Case{"a b.c", true}, Case{"..a", true},
          Case{"back\\slash", true}, Case{"", false}, Case{".", false}, Case{"..", false}, Case{"a/b", false},
          Case{"/", false}, Case{"../r1", false}, Case{std::string("r1\0x", 4), false}}) {
        EXPECT_EQ(store::is_plain_file_name(c.id), c.plain) << c.id;
        const auto path = store::wav_path_in("/data", c.id);
        EXPECT_EQ(path.has_value(), c.plain) << c.id;
        if (path) {
            EXPECT_EQ(*path, fs::path("/data/recordings") / (c.id + ".wav"));
        }
    }
}

// partial_path is the fixed recording.partial, and journal_path is <id>.partial for plain ids.
// journal_id accepts only "r", one or more digits and ".partial", so "r", "r12a", "f12", extra
// suffixes and .wav give nullopt.
TEST(RecordingPaths, OneJournalPerRecordingNamedByItsClipId) {
    EXPECT_EQ(store::partial_path(fs::path("/data")), fs::path("/data/recordings/recording.partial"));
    EXPECT_EQ(store::partial_path(std::nullopt), std::nullopt);
    EXPECT_EQ(store::journal_path(fs::path("/data"), "r1734000000000000000"),
              fs::path("/data/recordings/r1734000000000000000.partial"));
    EXPECT_EQ(store::journal_path(std::nullopt, "r1"), std::nullopt);
    EXPECT_EQ(store::journal_path(fs::path("/data"), "../r1"), std::nullopt);

    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"/d/r1734000000000000000.partial", "r1734000000000000000"},
        {"r0.partial", "r0"},
        {"/d/recording.partial", std::nullopt},
        {"/d/r.partial", std::nullopt},
        {"/d/r12a.partial", std::nullopt},
        {"/d/f12.partial", std::nullopt},
        {"/d/r12.partial.corrupt", std::nullopt},
        {"/d/r12.wav", std::nullopt},
    };
    for (const auto& [name, id] : names) EXPECT_EQ(store::journal_id(name), id) << name;
}

// journals_in lists recording.partial and r<digits>.partial only, recording.partial first, then by
// the number in the id: r3, r19, r20, r100. Plain string order would put r100 before r19.
TEST(RecordingPaths, JournalsAreListedOldestFirst) {
    testsupport::TempDir dir;
    const fs::path rec = dir.path() / "recordings";
    EXPECT_TRUE(store::journals_in(dir.path()).empty()) << "no recordings directory";
    fs::create_directories(rec);
    for (const char* name : {"r20.partial", "r3.partial", "r100.partial", "recording.partial", "r19.partial",
                             "r5.wav", "r7.partial.corrupt", "notes.partial", "r4.tmp"}) {
        std::ofstream(rec / name) << "VLJ1";
    }
    std::vector<std::string> listed;
    for (const auto& p : store::journals_in(dir.path())) listed.push_back(p.filename().string());
    EXPECT_EQ(listed, (std::vector<std::string>{"recording.partial", "r3.partial", "r19.partial",
                                                "r20.partial", "r100.partial"}))
        << "an earlier version's journal, then by the time in the id";
}

// Only the given journal goes. A sibling journal and the WAV with the same id stay, and a repeat
// call or nullopt reports nothing.
TEST(RecordingPaths, RemoveJournalDeletesOnlyThatJournal) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "recordings");
    const fs::path mine = dir.path() / "recordings" / "r1.partial";
    const fs::path other = dir.path() / "recordings" / "r2.partial";
    std::ofstream(mine) << "VLJ1";
    std::ofstream(other) << "VLJ1";
    std::ofstream(dir.path() / "recordings" / "r1.wav") << "RIFF";

    store::remove_journal(mine);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(dir.path() / "recordings" / "r1.wav"));
    // Nothing to delete, no journal: both do nothing and report nothing.
    store::remove_journal(mine);
    store::remove_journal(std::nullopt);
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
