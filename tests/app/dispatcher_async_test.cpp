// The asynchronous commands run on the worker pool: the call returns at once, and every call still
// gets exactly one reply, from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "replies.hpp"

namespace {

using velnor::Json;

// Two workers: install_update parks one of them on `released`, so the fifty microphone calls can
// only be answered through the other worker while it waits.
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
    // Alternates by call count: the first call sees 1 and answers false, the second sees 2 and
    // answers true, and so on.
    ASSERT_TRUE(d.add("request_microphone", app::Dispatcher::NoArgBody([&]() -> app::CommandResult {
                          if (std::this_thread::get_id() == caller) ++on_caller;
                          return Json(++mic_calls % 2 == 0);
                      })));

    apptest::Replies replies;
    // Handled at once although the body is still blocked.
    EXPECT_TRUE(d.dispatch("install_update", Json::object(), replies.reply()));
    // The body is still parked on `released`, so its reply cannot have been sent yet.
    EXPECT_TRUE(replies.now().empty());

    constexpr int kCalls = 50;
    std::vector<std::thread> callers;
    // Two threads make 25 calls each, so the 50 calls arrive from concurrent callers while
    // install_update still holds a worker.
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls / 2; ++i)
                d.invoke("request_microphone", Json::object(), replies.reply());
        });
    }
    for (std::thread& t : callers) t.join();
    // Released only after every microphone call has been made, so those calls could not have
    // waited on install_update.
    release.set_value();

    // 51 replies: the 50 microphone answers and install_update's error.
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
    // Compares against the test's own thread only; bodies run on the two caller threads would not
    // be counted here.
    EXPECT_EQ(on_caller.load(), 0);
    // Fifty body runs for fifty calls.
    EXPECT_EQ(mic_calls.load(), kCalls);
}

// An asynchronous command with an argument: a bad argument is answered at once, on the caller; a good
// one reaches the body on a worker.
TEST(DispatcherAsync, AnAsyncBodyTakesItsArgumentOnAWorker) {
    // One worker is enough: the bad argument is answered without involving any worker.
    app::Dispatcher d(1);
    const auto caller = std::this_thread::get_id();
    std::promise<std::pair<std::string, bool>> ran;
    ASSERT_TRUE(
        d.add("insert_text", app::Dispatcher::TextBody([&](const std::string& text) -> app::CommandResult {
                  ran.set_value({text, std::this_thread::get_id() == caller});
                  return app::nothing();
              })));
    apptest::Replies replies;
    // The integer 5 where a string is expected is refused synchronously, so its error is already
    // in `replies`.
    EXPECT_TRUE(d.dispatch("insert_text", Json{{"text", 5}}, replies.reply()));
    const auto refused = replies.now();
    ASSERT_EQ(refused.size(), 1u) << "the argument error does not wait for a worker";
    EXPECT_FALSE(refused[0].ok);
    EXPECT_EQ(refused[0].text.rfind("invalid args `text` for command `insert_text`: ", 0), 0u)
        << refused[0].text;

    EXPECT_TRUE(d.dispatch("insert_text", Json{{"text", "h\u00e9"}}, replies.reply()));
    // Blocks until the body has run and recorded its argument and whether it ran on this thread.
    const auto [text, on_caller] = ran.get_future().get();
    EXPECT_EQ(text, "h\u00e9");
    EXPECT_FALSE(on_caller);
    // got[0] is the refusal above; got[1] is the body's reply, where app::nothing() arrives as
    // JSON null.
    const auto got = replies.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].ok);
    EXPECT_EQ(got[1].text, "null");
}

// An exception from a body becomes an error reply carrying its message, so the caller still gets
// an answer.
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
