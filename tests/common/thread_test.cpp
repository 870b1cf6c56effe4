#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "common/thread.hpp"

namespace {

std::string current_name() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SpawnThread, RunsTheBodyUnderItsName) {
    struct Case {
        std::string requested;
        std::string seen;  // empty: the inherited name is kept
    };
    const Case cases[] = {
        {"velnor-audio", "velnor-audio"},
        {"velnor-rec-journal", "velnor-rec-jour"},  // the system keeps 15 bytes
    };
    for (const Case& c : cases) {
        std::string seen;
        std::thread t = velnor::spawn_thread(c.requested, [&] { seen = current_name(); });
        t.join();
        EXPECT_EQ(seen, c.seen);
    }
    std::atomic<int> ran{0};
    auto unnamed = velnor::try_spawn_thread("", [&] { ran = 1; });
    ASSERT_TRUE(unnamed);
    unnamed->join();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
