// One running instance per user: a later launch hands itself to the running one and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

struct SecondLaunch {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
};

// Called in the running instance, on the guard's own thread, once per later launch.
using SecondLaunchHandler = std::function<void(SecondLaunch)>;

class InstanceGuard {
  public:
    virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
    // Held by the running instance for its whole life; empty when handed_over.
    std::unique_ptr<InstanceGuard> guard;
    // Another instance runs and has received this launch: the caller ends.
    bool handed_over = false;
};

using ClaimInstance =
    std::function<velnor::Result<InstanceClaim>(const SecondLaunch& self, SecondLaunchHandler)>;

}  // namespace platform
