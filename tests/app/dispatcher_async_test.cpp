// The two asynchronous commands run on the worker pool: the call returns at once, and every call still
// gets exactly one reply, from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "replies.hpp"

namespace {

using velnor::Json;

TEST(DispatcherAsync, AsyncBodiesRunOnTheWorkersAndReplyOnce) {
    app::Dispatcher d(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    ASSERT_TRUE(d.add("install_update", app::Dispatcher::NoArgBody([&]() -> app::CommandResult {
                          if (std::this_thread::get_id() == caller) ++on_caller;
                          released.wait();
                          return velnor::Error{"No update available."};
                      })));
    std::atomic<int> mic_calls{0};
    ASSERT_TRUE(d.add("request_microphone", app::Dispatcher::NoArgBody([&]() -> app::CommandResult {
                          if (std::this_thread::get_id() == caller) ++on_caller;
                          return Json(++mic_calls % 2 == 0);
                      })));

    apptest::Replies replies;
    // Handled at once although the body is still blocked.
    EXPECT_TRUE(d.dispatch("install_update", Json::object(), replies.reply()));
    EXPECT_TRUE(replies.now().empty());

    constexpr int kCalls = 50;
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls / 2; ++i)
                d.invoke("request_microphone", Json::object(), replies.reply());
        });
    }
    for (std::thread& t : callers) t.join();
    release.set_value();

    const auto got = replies.wait(kCalls + 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCalls + 1));
    int rejected = 0;
    for (const auto& outcome : got) {
        if (!outcome.ok) {
            ++rejected;
            EXPECT_EQ(outcome.text, "No update available.");
        } else {
            EXPECT_TRUE(outcome.text == "true" || outcome.text == "false") << outcome.text;
        }
    }
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(on_caller.load(), 0);
    EXPECT_EQ(mic_calls.load(), kCalls);
}

TEST(DispatcherAsync, AThrowingBodyStillAnswers) {
    app::Dispatcher d(1);
    ASSERT_TRUE(d.add("install_update", app::Dispatcher::NoArgBody([]() -> app::CommandResult {
                          throw std::runtime_error("disk on fire");
                      })));
    const apptest::Outcome outcome = apptest::call(d, "install_update");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "disk on fire");
}

}  // namespace
