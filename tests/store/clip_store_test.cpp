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
#include "store/clips.hpp"
#include "store/paths.hpp"

using namespace cliptest;

TEST(ClipsFile, SaveAndLoadKeepOrder) {
    TempDir dir;
    const fs::path data = dir.path() / "a" / "b";  // created on save
    const std::vector<ClipRecord> clips = {import_clip(), dictation()};
    store::save_clips(data, clips);
    EXPECT_EQ(read_bytes(data / "clips.json"), store::clips_file_text(clips));
    EXPECT_FALSE(fs::exists(data / "clips.tmp"));
    EXPECT_EQ(store::load_clips(data), clips);
    store::save_clips(data, {});
    EXPECT_EQ(read_bytes(data / "clips.json"), "[]");
    store::save_clips(std::nullopt, clips);  // nothing to do, nothing to report
}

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
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(read_bytes(dir.path() / "clips.json"), before);
}

TEST(ClipsFile, ReadOnlyDirectoryKeepsThePreviousFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    store::save_clips(dir.path(), {dictation()});
    const std::string before = read_bytes(dir.path() / "clips.json");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    testing::internal::CaptureStderr();
    store::save_clips(dir.path(), {import_clip()});
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("[store] save clips: "));
    EXPECT_EQ(read_bytes(dir.path() / "clips.json"), before);
}

TEST(ClipCommands, InsertPutsNewestFirstAndSaves) {
    TempDir dir;
    store::ClipList list;
    store::insert_clip(dir.path(), list, dictation());
    store::insert_clip(dir.path(), list, import_clip());
    const std::vector<ClipRecord> expected = {import_clip(), dictation()};
    EXPECT_EQ(list.get(), expected);
    EXPECT_EQ(store::load_clips(dir.path()), expected);
    const std::string listed = store::clip_json(import_clip()) + "," + store::clip_json(dictation());
    EXPECT_EQ(velnor::to_compact(store::get_clips(list)), "[" + listed + "]");
}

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
        fs::create_directories(dir.path() / "recordings" / "x");
        write_file(dir.path() / "recordings" / "r1.wav", "RIFF");
        store::ClipList list;
        {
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

TEST(ClipCommands, DeleteWithoutDataDirectoryStillFilters) {
    store::ClipList list;
    list.set({dictation(), import_clip()});
    store::delete_recording(std::nullopt, list, dictation().id);
    EXPECT_EQ(list.get(), std::vector<ClipRecord>{import_clip()});
}
