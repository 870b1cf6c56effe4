#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/audio.hpp"
#include "audio/journal_file.hpp"
#include "audio/support/stderr_capture.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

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

// On a disk that fills, the journal leaves the room it is told to keep for the recording's other files:
// the blocks that would take it are left out, its watchers hear it once, and the file is the header and
// whole blocks.
TEST(Journal, StopsBeforeTheRoomItKeepsAndTellsIt) {
    testsupport::TempDir dir;
    const testsupport::SmallDisk disk(dir.path() / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path path = disk.path() / "r1.partial";
    const std::uint64_t keep_free = 256 * 1024;
    const audio::FlagCell failed;
    testsupport::StderrCapture log;
    auto journal = audio::open_journal({path, keep_free}, 16000, 1, failed);
    ASSERT_TRUE(journal.has_value());
    const std::vector<float> block(4000, 0.25f);  // 16,000 bytes; the disk holds about 65 of them
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(journal->sender().send(block));
    journal->finish();

    const testsupport::Journal on_file = testsupport::parse_journal(read_bytes(path));
    EXPECT_EQ(on_file.magic, "VLJ1");
    EXPECT_EQ(on_file.stray_bytes, 0u);
    EXPECT_EQ(on_file.samples.size() % block.size(), 0u) << "whole blocks only";
    EXPECT_GT(on_file.samples.size(), 30 * block.size());
    EXPECT_LT(on_file.samples.size(), 60 * block.size());
    EXPECT_TRUE(
        std::all_of(on_file.samples.begin(), on_file.samples.end(), [](float x) { return x == 0.25f; }));
    EXPECT_GE(disk.free_bytes(), keep_free);
    EXPECT_TRUE(failed.load());
    const std::string lines = log.text();
    EXPECT_EQ(lines, "[audio] journal r1.partial stopped at " +
                         std::to_string(10 + 4 * on_file.samples.size()) +
                         " bytes: it would leave less than 262144 bytes free for the recording's files\n");
}

// A write that fails (here past a file-size limit, as a disk filled by another writer does) is taken back,
// so that the blocks after it stay whole and in place, and is told once; a header that never reached the
// file goes first again, so that no sample is ever on file without it.
TEST(Journal, AFailedWriteIsTakenBackAndTold) {
    const struct {
        const char* name;
        rlim_t limit;  // bytes the file may hold while the second block is written
        bool third;    // a third block follows, once the limit is gone
        std::vector<float> kept;
    } cases[] = {
        {"the header's first write", 0, true, std::vector<float>(100, 0.75f)},
        {"a block cut short", 10 + 400 + 200, true,
         [] {
             std::vector<float> v(100, 0.25f);
             v.insert(v.end(), 100, 0.75f);
             return v;
         }()},
        {"the last block cut short", 10 + 400 + 200, false, std::vector<float>(100, 0.25f)},
    };
    // The process's file-size limit for a scope, the signal of a write past it ignored; both restored
    // however the scope is left.
    struct FileSizeLimit {
        struct sigaction saved_action {};
        struct rlimit saved_limit {};
        explicit FileSizeLimit(rlim_t bytes) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ignore, &saved_action);
            ::getrlimit(RLIMIT_FSIZE, &saved_limit);
            struct rlimit limited = saved_limit;
            limited.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &saved_limit);
            ::sigaction(SIGXFSZ, &saved_action, nullptr);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path path = dir.path() / "r1.partial";
        const audio::FlagCell failed;
        testsupport::StderrCapture log;
        auto journal = audio::open_journal(path, 16000, 1, failed);
        ASSERT_TRUE(journal.has_value());
        const audio::Sender<audio::WMsg> sender = journal->sender();
        if (c.limit > 0) {
            ASSERT_TRUE(sender.send(std::vector<float>(100, 0.25f)));
            ASSERT_TRUE(wait_for_size(path, 410));
        }
        {
            const FileSizeLimit limit(c.limit);
            ASSERT_TRUE(sender.send(std::vector<float>(100, 0.5f)));
            ASSERT_TRUE(testsupport::wait_until([&] { return failed.load(); }, std::chrono::seconds(10)));
            // The limit holds for every file, the captured log's too: its line is looked at only where the
            // limit leaves it room.
            if (c.limit > 0) {
                ASSERT_TRUE(log.wait_for("\n", std::chrono::seconds(10)));
            }
        }
        if (c.third) {
            ASSERT_TRUE(sender.send(std::vector<float>(100, 0.75f)));
        }
        journal->finish();
        EXPECT_EQ(read_bytes(path), testsupport::journal_bytes(16000, 1, c.kept));
        if (c.limit > 0) {
            EXPECT_EQ(log.text(), "[audio] journal r1.partial write failed: File too large\n");
        }
    }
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
