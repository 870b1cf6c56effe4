/*
 * Runs thread bodies so that nothing they throw escapes. run_guarded catches the exception, report
 * writes one log line and then calls the optional failure callback, and the spawners wrap a job in
 * run_guarded on a new, optionally named thread. try_spawn_thread hands a failed start back as an
 * error value, while spawn_thread logs it and aborts.
 */
#include "common/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "common/log.hpp"

namespace velnor {
namespace {

// The error as text; anything but a standard exception has no words of its own.
std::string describe(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only way to reach the exception held by an exception_ptr; the catch
        // clauses then pick its text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void report(std::string_view area, std::string_view what, const std::exception_ptr& error,
            const std::function<void(const std::string&)>& on_failure) {
    std::string text;
    try {
        text = describe(error);
        log(area, std::string(what) + " failed: " + text);
    } catch (...) {
        // Out of memory for the line itself: a fixed text, written without allocating.
        static constexpr char kLine[] = "[thread] a thread's body failed and could not be reported\n";
        (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        return;
    }
    // The callback gets the same error text that was just logged.
    if (!on_failure) return;
    try {
        on_failure(text);
    } catch (...) {
        // A callback that throws earns a second log line, and if even that throws it is swallowed,
        // so nothing from the callback leaves report.
        try {
            log(area, std::string(what) +
                          " failed, and so did its error report: " + describe(std::current_exception()));
        } catch (...) {
        }
    }
}

}  // namespace

bool run_guarded(std::string_view area, std::string_view what, const std::function<void()>& body,
                 const std::function<void(const std::string&)>& on_failure) {
    try {
        body();
        return true;
    } catch (...) {
        report(area, what, std::current_exception(), on_failure);
        return false;
    }
}

Result<std::thread> try_spawn_thread(std::string name, ThreadJob job) {
    try {
        // The name and the job move into the closure; when no thread can start, std::thread's
        // constructor throws std::system_error, which is caught below.
        return std::thread([name = std::move(name), job = std::move(job)]() mutable {
            if (!name.empty()) {
                // The name is cut so that it and its terminator fit the system's 16-byte limit: a
                // 20-byte name keeps its first 15 bytes.
                if (name.size() > 15) name.resize(15);
                pthread_setname_np(pthread_self(), name.c_str());
            }
            (void)run_guarded(job.area, job.what, job.body, job.on_failure);
        });
    } catch (const std::exception& e) {  // no thread to be had, or no memory for its state
        return Error{e.what()};
    }
}

std::thread spawn_thread(std::string name, ThreadJob job) {
    auto thread = try_spawn_thread(std::move(name), std::move(job));
    if (!thread) {
        log_line("failed to spawn thread: " + thread.error());
        std::abort();
    }
    return std::move(thread).value();
}

}  // namespace velnor
