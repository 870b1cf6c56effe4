#include "common/thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include "common/log.hpp"

namespace velnor {

Result<std::thread> try_spawn_thread(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            if (!name.empty()) {
                if (name.size() > 15) name.resize(15);
                pthread_setname_np(pthread_self(), name.c_str());
            }
            body();
        });
    } catch (const std::system_error& e) {
        return Error{e.what()};
    }
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
    auto thread = try_spawn_thread(std::move(name), std::move(body));
    if (!thread) {
        log_line("failed to spawn thread: " + thread.error());
        std::abort();
    }
    return std::move(thread).value();
}

}  // namespace velnor
