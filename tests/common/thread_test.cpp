/*
 * Exercises velnor's thread helpers: spawn_thread and try_spawn_thread run a job's body on a new
 * thread under a requested name, and run_guarded catches what a body throws, writes one "[area]
 * what failed: reason" line to stderr and passes the reason to on_failure. settle lets a promise
 * keep its first value. Each thread is joined before its effects are read.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/thread.hpp"

namespace {

// The zeroed buffer makes the result an empty string if the call writes nothing into it.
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
        // The body writes seen on the new thread; the join before the check orders that write
        // before the read.
        std::thread t = velnor::spawn_thread(
            c.requested, {.area = "test", .what = "naming", .body = [&] { seen = current_name(); }});
        t.join();
        EXPECT_EQ(seen, c.seen);
    }
    std::atomic<int> ran{0};
    // An empty name asks for none; the result must hold a thread before it is joined.
    auto unnamed = velnor::try_spawn_thread("", {.area = "test", .what = "plain", .body = [&] { ran = 1; }});
    ASSERT_TRUE(unnamed);
    unnamed->join();
    EXPECT_EQ(ran.load(), 1);
}

// Whatever a thread's body throws, the thread ends by itself with one line in its area, the job's
// failure report runs on that thread, and the process goes on (an escape would end it here).
TEST(SpawnThread, ABodyThatThrowsIsReportedNotFatal) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string error;
    };
    // The expected reasons are the standard library's what() texts; a thrown int has no what(), so
    // it is reported as unknown exception.
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"not an exception class", [] { throw 42; }, "unknown exception"},
        {"allocation too large", [] { (void)std::vector<char>(std::numeric_limits<std::size_t>::max()); },
         "cannot create std::vector larger than max_size()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reported;
        std::thread::id reporter;
        // Capture begins before the spawn, so the worker's line cannot come too early.
        testing::internal::CaptureStderr();
        std::thread t = velnor::spawn_thread("", {.area = "import",
                                                  .what = "import worker",
                                                  .body = c.body,
                                                  .on_failure = [&](const std::string& error) {
                                                      reported = error;
                                                      reporter = std::this_thread::get_id();
                                                  }});
        // This is read before join, since a joined std::thread's get_id returns a default id.
        const std::thread::id worker = t.get_id();
        t.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[import] import worker failed: " + c.error + "\n");
        EXPECT_EQ(reported, c.error);
        EXPECT_EQ(reporter, worker) << "reported on the failing thread";
    }
}

TEST(RunGuarded, TellsWhetherTheBodyReturned) {
    int calls = 0;
    testing::internal::CaptureStderr();
    // A body that returns gives true and must not call its failure report.
    EXPECT_TRUE(velnor::run_guarded(
        "audio", "capture command", [&] { ++calls; },
        [&](const std::string&) { ADD_FAILURE() << "no failure to report"; }));
    // No failure report is given here, and the failure is still logged.
    EXPECT_FALSE(velnor::run_guarded("audio", "capture command", [&] {
        ++calls;
        throw std::logic_error("stop without start");
    }));
    // A report that fails in turn is one more line, still not the process's end.
    EXPECT_FALSE(velnor::run_guarded(
        "update", "check", [] { throw std::runtime_error("offline"); },
        [](const std::string&) { throw std::runtime_error("no window"); }));
    // Only the failing runs write, and the last one writes two lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[audio] capture command failed: stop without start\n"
              "[update] check failed: offline\n"
              "[update] check failed, and so did its error report: no window\n");
    EXPECT_EQ(calls, 2);
}

// The late call must neither throw out of settle nor replace the first value.
TEST(Settle, GivesAPromiseOneValue) {
    std::promise<int> promise;
    auto future = promise.get_future();
    velnor::settle(promise, 1);
    velnor::settle(promise, 2);  // a late failure report: nothing left to tell there
    EXPECT_EQ(future.get(), 1);
}

}  // namespace
