// Saving the clip file, and the page commands over the history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "clip_samples.hpp"
#include "common/events.hpp"
#include "store/add_clip.hpp"
#include "store/clips.hpp"
#include "store/paths.hpp"

using namespace cliptest;

// Saving creates the missing directories "a/b", writes exactly the bytes clips_file_text gives for
// the list, and load_clips gives the clips back in the order given: import first, then dictation.
// An empty list is saved as "[]".
TEST(ClipsFile, SaveAndLoadKeepOrder) {
    TempDir dir;
    const fs::path data = dir.path() / "a" / "b";  // created on save
    const std::vector<ClipRecord> clips = {import_clip(), dictation()};
    store::save_clips(data, clips);
    EXPECT_EQ(read_bytes(data / "clips.json"), store::clips_file_text(clips));
    // The temporary sibling clips.tmp must not outlive a successful save.
    EXPECT_FALSE(fs::exists(data / "clips.tmp"));
    EXPECT_EQ(store::load_clips(data), clips);
    store::save_clips(data, {});
    EXPECT_EQ(read_bytes(data / "clips.json"), "[]");
    store::save_clips(std::nullopt, clips);  // nothing to do, nothing to report
}

// A directory at clips.tmp makes the save fail. The failure must come out as a single stderr line
// starting "[store] save clips: ", and clips.json must keep the bytes of the previous save.
TEST(ClipsFile, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    store::save_clips(dir.path(), {dictation()});
    const std::string before = read_bytes(dir.path() / "clips.json");
    // The temporary sibling cannot be created: a directory stands where it would go.
    fs::create_directory(dir.path() / "clips.tmp");
    testing::internal::CaptureStderr();
    store::save_clips(dir.path(), {import_clip(), dictation()});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::StartsWith("[store] save clips: "));
    // Counting newlines holds the report to exactly one line, however the cause is worded.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(read_bytes(dir.path() / "clips.json"), before);
}

// Gives the same guarantee when the data directory itself is read-only. The test is skipped for
// root, whose writes would pass regardless of the permission bits.
TEST(ClipsFile, ReadOnlyDirectoryKeepsThePreviousFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    store::save_clips(dir.path(), {dictation()});
    const std::string before = read_bytes(dir.path() / "clips.json");
    // With only owner read and execute left, the old clips.json can still be read, but no entry
    // can be created or replaced in the directory.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    testing::internal::CaptureStderr();
    store::save_clips(dir.path(), {import_clip()});
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("[store] save clips: "));
    EXPECT_EQ(read_bytes(dir.path() / "clips.json"), before);
}

// add_clip puts each new clip at the front: dictation and then import gives [import, dictation],
// both in memory and on disk. Neither add sends a page event. announce_clip sends one "clip" event
// carrying clip_json, and get_clips lists the compact forms newest first.
TEST(AddClip, PutsNewestFirstAndSavesWithoutAReport) {
    TempDir dir;
    store::ClipList list;
    velnor::RecordingEventSink pages;
    const store::History history{dir.path(), list, pages};
    // With the file writable, Keep and Withdraw both keep the clip, so the choice only matters
    // when the save fails.
    EXPECT_TRUE(store::add_clip(history, dictation(), "dictation", store::IfUnwritten::Keep));
    EXPECT_TRUE(store::add_clip(history, import_clip(), "import", store::IfUnwritten::Withdraw));
    const std::vector<ClipRecord> expected = {import_clip(), dictation()};
    EXPECT_EQ(list.get(), expected);
    EXPECT_EQ(store::load_clips(dir.path()), expected);
    EXPECT_TRUE(pages.events().empty()) << "the producer announces the clip when it chooses";
    store::announce_clip(pages, import_clip());
    EXPECT_EQ(pages.events(),
              (std::vector<velnor::RecordedEvent>{{"", "clip", store::clip_json(import_clip())}}));
    const std::string listed = store::clip_json(import_clip()) + "," + store::clip_json(dictation());
    EXPECT_EQ(velnor::to_compact(store::get_clips(list)), "[" + listed + "]");
}

// What did not reach the disk is logged once and told to the pages at once, with every cause; a clip the
// file could not take stays in the list or leaves it as its producer asks, and clips.json is unchanged.
TEST(AddClip, WhatIsNotKeptIsToldOnce) {
    // file_blocked puts a directory at clips.tmp. missing is a cause the caller passes in. cause
    // is the error text expected back, and listed is the list size after the add.
    struct Case {
        const char* name;
        bool file_blocked;
        std::string missing;
        store::IfUnwritten if_unwritten;
        std::string cause;  // empty: all of it kept
        std::size_t listed;
    };
    // When both fail, the caller's cause comes first and the save cause second, joined by "; ".
    // Withdraw drops the new clip only when the file refused it.
    const Case cases[] = {
        {"all kept", false, "", store::IfUnwritten::Withdraw, "", 2},
        {"its recording missing", false, "recording: No space left on device", store::IfUnwritten::Keep,
         "recording: No space left on device", 2},
        {"the file refused, kept in memory", true, "", store::IfUnwritten::Keep, "save clips: Is a directory",
         2},
        {"the file refused, withdrawn", true, "", store::IfUnwritten::Withdraw, "save clips: Is a directory",
         1},
        {"both", true, "recording: Read-only file system", store::IfUnwritten::Keep,
         "recording: Read-only file system; save clips: Is a directory", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        store::ClipList list;
        velnor::RecordingEventSink pages;
        const store::History history{dir.path(), list, pages};
        // A first clip is saved normally, so that clips.json exists and its bytes can be compared
        // after the failing add.
        ASSERT_TRUE(store::add_clip(history, import_clip(), "import", store::IfUnwritten::Keep));
        const std::string before = read_bytes(dir.path() / "clips.json");
        if (c.file_blocked) fs::create_directory(dir.path() / "clips.tmp");
        testing::internal::CaptureStderr();
        const velnor::Status added =
            store::add_clip(history, dictation(), "dictation", c.if_unwritten, c.missing);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(list.get().size(), c.listed);
        // With two entries the new dictation is at the front. When it is withdrawn, only the
        // earlier import remains.
        EXPECT_EQ(list.get().front(), c.listed == 2 ? dictation() : import_clip());
        if (c.cause.empty()) {
            EXPECT_TRUE(added);
            EXPECT_EQ(log, "");
            EXPECT_TRUE(pages.events().empty());
            // When nothing failed, the file on disk matches the list in memory.
            EXPECT_EQ(store::load_clips(dir.path()), list.get());
            continue;
        }
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), c.cause);
        // The log line names the label given to add_clip and the clip id, for example "[store]
        // dictation r1700000000123456789 not kept: recording: No space left on device".
        EXPECT_EQ(log, "[store] dictation " + dictation().id + " not kept: " + c.cause + "\n");
        // A failed add sends a "clip-not-kept" event at once, built by not_kept_json from the id
        // and the full cause. A successful add sends nothing.
        EXPECT_EQ(pages.events(), (std::vector<velnor::RecordedEvent>{
                                      {"", "clip-not-kept", store::not_kept_json(dictation().id, c.cause)}}));
        // Only the blocked cases promise the earlier bytes of clips.json.
        if (c.file_blocked) {
            EXPECT_EQ(read_bytes(dir.path() / "clips.json"), before);
        }
    }
}

// kept_raw returns raw only when the cleaned text differs by more than whitespace at the ends. "
// hello world\n" trims to the text, so nothing is kept. The no-break-space case also holds a
// double space inside, so its raw is kept.
TEST(AddClip, RawIsKeptWhenCleanupChangedMoreThanTheEnds) {
    const struct {
        std::string raw, text;
        std::optional<std::string> kept;
    } cases[] = {
        {"um so we meet", "So we meet.", std::string("um so we meet")},
        {"hello world", "hello world", std::nullopt},
        {" hello world\n", "hello world", std::nullopt},
        {"\u00a0hello  world", "hello world", std::string("\u00a0hello  world")},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(store::kept_raw(c.raw, c.text), c.kept) << c.raw;
}

// not_kept_json writes compact {"id","cause"} with the quote and newline escaped. An invalid 0xFF
// byte in the cause parses back strictly as U+FFFD.
TEST(NotKeptReport, IsCompactJsonOfIdAndCause) {
    EXPECT_EQ(store::not_kept_json("r1", "save clips: \"x\"\n"),
              R"({"id":"r1","cause":"save clips: \"x\"\n"})");
    EXPECT_EQ(velnor::parse_json_strict(store::not_kept_json("r1", "bad \xff byte"))->at("cause"),
              "bad \ufffd byte");
}

// delete_recording drops every clip with the id, duplicates included, and then rewrites
// clips.json. It deletes recordings/<id>.wav only for a plain file name, so "x/../r1", ".." and ""
// filter the list but touch no file.
TEST(ClipCommands, DeleteRecording) {
    struct Case {
        std::string name;
        std::string id;
        std::vector<std::string> ids_before;
        std::vector<std::string> ids_after;
        bool wav_removed;
    };
    const Case cases[] = {
        {"shared id removes both clips and one file", "r1", {"r1", "r2", "r1"}, {"r2"}, true},
        {"unknown id changes nothing", "r9", {"r1", "r2"}, {"r1", "r2"}, false},
        {"slash touches no file", "x/../r1", {"x/../r1", "r2"}, {"r2"}, false},
        {"dot-dot touches no file", "..", {"..", "r1"}, {"r1"}, false},
        {"empty id touches no file", "", {"", "r1"}, {"r1"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Because recordings/x exists, "x/../r1" + ".wav" would reach the real r1.wav if the id
        // were joined without a check. Its survival shows the check.
        fs::create_directories(dir.path() / "recordings" / "x");
        write_file(dir.path() / "recordings" / "r1.wav", "RIFF");
        store::ClipList list;
        {
            // The lock gives direct access to the vector, so duplicate and odd ids can be pushed
            // without going through add_clip.
            auto l = list.lock();
            for (const auto& id : c.ids_before) {
                ClipRecord clip = dictation();
                clip.id = id;
                l->push_back(clip);
            }
        }
        store::delete_recording(dir.path(), list, c.id);
        std::vector<std::string> ids;
        for (const auto& clip : list.get()) ids.push_back(clip.id);
        EXPECT_EQ(ids, c.ids_after) << c.name;
        EXPECT_EQ(!fs::exists(dir.path() / "recordings" / "r1.wav"), c.wav_removed) << c.name;
        EXPECT_TRUE(fs::exists(dir.path() / "recordings" / "x")) << c.name;
        // The file is rewritten even when nothing was removed.
        EXPECT_EQ(store::load_clips(dir.path()), list.get()) << c.name;
    }
}

// With no data directory there is no file to touch, but the list in memory is still filtered.
TEST(ClipCommands, DeleteWithoutDataDirectoryStillFilters) {
    store::ClipList list;
    list.set({dictation(), import_clip()});
    store::delete_recording(std::nullopt, list, dictation().id);
    EXPECT_EQ(list.get(), std::vector<ClipRecord>{import_clip()});
}
