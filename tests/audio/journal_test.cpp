#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/audio.hpp"
#include "audio/journal_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_bytes;

// Waits for the writer thread to have passed the file its bytes.
bool wait_for_size(const fs::path& path, std::uintmax_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (fs::file_size(path, ec) != size) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(Journal, HeaderOnlyReachesTheFileWithTheFirstFlush) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "recording.partial";
    auto journal = audio::open_journal(path, 48000, 1);
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(fs::file_size(path), 0u);  // the header waits in the write buffer
    journal->finish();
    EXPECT_EQ(read_bytes(path), std::string("VLJ1\x80\xbb\x00\x00\x01\x00", 10));
}

TEST(Journal, EveryBlockIsOnFileRightAfterItsWrite) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "recording.partial";
    auto journal = audio::open_journal(path, 44100, 2);
    ASSERT_TRUE(journal.has_value());
    const audio::Sender<audio::WMsg> sender = journal->sender();

    const std::vector<float> first{0.5f, -0.25f, 1.0f, -1.0f};
    const std::vector<float> second{0.125f, 3.0f};
    ASSERT_EQ(sender.try_send(first), audio::SendResult::Sent);
    ASSERT_TRUE(wait_for_size(path, 10 + 4 * 4));
    ASSERT_EQ(sender.try_send(second), audio::SendResult::Sent);
    ASSERT_TRUE(wait_for_size(path, 10 + 6 * 4));
    // A block larger than the write buffer goes through too.
    std::vector<float> large(5000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<float>(i) / 5000.0f;
    ASSERT_EQ(sender.try_send(large), audio::SendResult::Sent);
    journal->finish();

    std::vector<float> all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), large.begin(), large.end());
    EXPECT_EQ(read_bytes(path), testsupport::journal_bytes(44100, 2, all));
}

TEST(Journal, ClosingWithoutFinishStillFlushes) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "recording.partial";
    {
        auto journal = audio::open_journal(path, 16000, 1);
        ASSERT_TRUE(journal.has_value());
        ASSERT_EQ(journal->sender().try_send(std::vector<float>{0.75f}), audio::SendResult::Sent);
    }  // dropped: every sending end gone
    EXPECT_EQ(read_bytes(path), testsupport::journal_bytes(16000, 1, {0.75f}));
}

TEST(Journal, SecondJournalTruncatesTheFirst) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "recording.partial";
    std::ofstream(path) << std::string(1000, 'x');
    auto journal = audio::open_journal(path, 8000, 0);
    ASSERT_TRUE(journal.has_value());
    journal->finish();
    EXPECT_EQ(read_bytes(path), testsupport::journal_bytes(8000, 0, {}));
}

TEST(Journal, UncreatableFileGivesNoJournal) {
    testsupport::TempDir dir;
    EXPECT_FALSE(audio::open_journal(dir.path() / "missing" / "recording.partial", 48000, 2).has_value());
    EXPECT_FALSE(audio::open_journal(dir.path(), 48000, 2).has_value());  // a directory
}

TEST(Journal, FinishedWriterRefusesFurtherBlocks) {
    testsupport::TempDir dir;
    auto journal = audio::open_journal(dir.path() / "recording.partial", 48000, 1);
    ASSERT_TRUE(journal.has_value());
    const audio::Sender<audio::WMsg> sender = journal->sender();
    journal->finish();
    EXPECT_EQ(sender.try_send(std::vector<float>{1.0f}), audio::SendResult::Closed);
}

}  // namespace
