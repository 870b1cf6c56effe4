// A program started by a test: its environment, its output (standard output and error) as
// lines, its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

class Child {
  public:
    // env adds to (or replaces in) the test's own environment.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env);
    ~Child();  // ends the program if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code, once it ended within the limit (-signal when killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // The first output line for which pred holds, waiting up to the limit.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds limit);
    // The n-th such line (the first is 1).
    std::optional<std::string> wait_nth_line(const std::function<bool(const std::string&)>& pred,
                                             std::size_t n, std::chrono::milliseconds limit);
    std::vector<std::string> lines() const;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A private session bus for one test, stopped with the object.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace apptest
