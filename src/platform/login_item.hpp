// Starting the application at login, with the arguments it was configured with.
#pragma once

#include "common/result.hpp"

namespace platform {

class LoginItem {
  public:
    virtual ~LoginItem() = default;
    virtual velnor::Result<bool> is_enabled() = 0;
    virtual velnor::Status enable() = 0;
    virtual velnor::Status disable() = 0;
};

}  // namespace platform
