// Internal to the assistant client.
#pragma once

#include "assistant/protocol.hpp"

namespace assistant::detail {

// Sends "auth" and waits for "auth_ok" or "auth_error", skipping everything else.
Result<Authenticated> authenticate(std::unique_ptr<Connection> connection, const std::string& credential,
                                   const std::string& instance_id);

}  // namespace assistant::detail
