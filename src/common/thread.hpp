// Thread starts. Every thread of the program goes through these, so a failed start is handled one way,
// and nothing a thread's body throws ends the process.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"

namespace velnor {

// What a thread runs, and how it reports a body that throws: one line "[{area}] {what} failed: {error}"
// on standard error, then `on_failure` (when given) on the same thread with the error text, for the
// error event the job's pages wait for.
struct ThreadJob {
    std::string area;
    std::string what;
    std::function<void()> body;
    std::function<void(const std::string& error)> on_failure;
};

// Runs `body` on this thread, catching whatever it throws and reporting it as `ThreadJob` says. True
// when the body returned normally. Entry points that the system calls (callbacks, loop iterations of
// long-lived threads) use it too.
bool run_guarded(std::string_view area, std::string_view what, const std::function<void()>& body,
                 const std::function<void(const std::string& error)>& on_failure = {});

// Starts the job on a new thread, named `name` when not empty (names are cut to 15 bytes, the system's
// limit). Returns the error text when the system cannot start a thread.
Result<std::thread> try_spawn_thread(std::string name, ThreadJob job);

// As try_spawn_thread, but a failed start stops the process with "failed to spawn thread: {error}".
std::thread spawn_thread(std::string name, ThreadJob job);

// Gives the promise its value unless it has one already: a thread that reports its start through a
// promise and fails later has nothing left to report there.
template <class T>
void settle(std::promise<T>& promise, T value) {
    try {
        promise.set_value(std::move(value));
    } catch (const std::future_error&) {
    }
}

}  // namespace velnor
