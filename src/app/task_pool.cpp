/*
 * Runs posted tasks on a fixed set of threads that share one queue under one mutex: post appends
 * and wakes one worker, workers take tasks in posting order, and the destructor sets stopping_ so
 * each worker exits only once the queue is empty.
 */
#include "app/task_pool.hpp"

#include "common/thread.hpp"

namespace app {

TaskPool::TaskPool(std::size_t workers) {
    // A request for zero workers still gets one, so posted tasks always run.
    if (workers == 0) workers = 1;
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        workers_.push_back(velnor::spawn_thread(
            "velnor-async", {.area = "command", .what = "task worker", .body = [this] { work(); }}));
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Reached only with stopping_ set, since the wait otherwise ends only on a non-empty
            // queue; queued tasks therefore finish before the destructor's join.
            if (queue_.empty()) return;  // stopping and drained
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // One task that fails leaves the worker to the next.
        (void)velnor::run_guarded("command", "task", task);
    }
}

}  // namespace app
