// Writers on several threads serialise on the write lock: no update is lost, and a reader running during
// the saves always finds a whole file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace settings = app::settings;

TEST(SettingsConcurrency, ConcurrentUpdatesLoseNothingAndReadersNeverSeeATornFile) {
    testsupport::TempDir scratch;
    const settings::ConfigDir dir = scratch / "com.velnor.app";
    constexpr int kWriters = 4;
    constexpr int kUpdatesEach = 40;

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        const auto file = *settings::settings_path(dir);
        while (writing.load()) {
            const std::string text = testsupport::read_bytes(file);
            if (text.empty()) continue;  // not written yet
            if (!settings::parse(text)) ++torn;
            ++reads;
        }
    });

    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kUpdatesEach; ++i) {
                // Each writer appends its own letter; a lost update would lose a letter.
                auto status = settings::update(dir, [&](settings::Settings& s) {
                    s.telemetryChannel.push_back(static_cast<char>('a' + w));
                });
                if (!status) ++failures;
                if (w == 0 && i % 8 == 0) settings::set_instance_id(dir, "id-" + std::to_string(i));
            }
        });
    }
    for (std::thread& t : writers) t.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    const std::string channel = settings::load(dir).telemetryChannel;
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(std::count(channel.begin(), channel.end(), static_cast<char>('a' + w)), kUpdatesEach);
    }
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
        EXPECT_EQ(entry.path().filename(), "settings.json") << "no temporary sibling left behind";
    }
}

}  // namespace
