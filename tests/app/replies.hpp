// Collects the replies of dispatched calls, also those sent from the worker pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace apptest {

struct Outcome {
    bool ok = false;
    std::string text;  // compact JSON of the value, or the error text
};

class Replies {
  public:
    app::Reply reply() {
        return app::Reply([this](const app::CommandResult& result) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(result ? Outcome{true, velnor::to_compact(result.value())}
                                       : Outcome{false, result.error()});
            arrived_.notify_all();
        });
    }
    // Waits until `count` replies have arrived (or a generous limit passes) and returns all of them.
    std::vector<Outcome> wait(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }
    std::vector<Outcome> now() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Outcome> outcomes_;
};

// Runs one call through `d.invoke` and returns its single outcome.
inline Outcome call(app::Dispatcher& d, const std::string& name,
                    const velnor::Json& args = velnor::Json::object()) {
    Replies replies;
    d.invoke(name, args, replies.reply());
    auto got = replies.wait(1);
    return got.empty() ? Outcome{false, "<no reply>"} : got.front();
}

}  // namespace apptest
