// The temporary sibling's name, watched with inotify in a process of its own so that no earlier save has
// moved the counter.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(SettingsTmpName, FirstSavesOfAProcessUseSequenceZeroThenOne) {
    testsupport::TempDir scratch;
    const app::settings::ConfigDir dir = scratch.path();
    // IN_NONBLOCK makes read fail once the queue is empty, which ends the loop below.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, scratch.path().c_str(), IN_CREATE), 0);

    ASSERT_TRUE(app::settings::update(dir, [](app::settings::Settings& s) { s.toggleMode = true; }));
    ASSERT_TRUE(app::settings::update(dir, [](app::settings::Settings& s) { s.toggleMode = false; }));

    std::vector<std::string> created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        // Each event is a fixed header followed by len bytes of padded name, so the pointer
        // advances by both.
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) created.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::string> expected{"settings.json.tmp." + pid + ".0",
                                            "settings.json.tmp." + pid + ".1"};
    EXPECT_EQ(created, expected);
}

}  // namespace
