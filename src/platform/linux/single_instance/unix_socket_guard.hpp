// The single-instance guard over a Unix-domain socket: the first instance listens, a later
// launch connects, hands over its arguments and working directory, and ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/single_instance.hpp"

namespace platform::unix_guard {

// $XDG_RUNTIME_DIR/{app_id}.sock, else {cache dir}/instance.sock; none when neither resolves.
std::optional<std::filesystem::path> default_socket_path(std::string_view app_id);

velnor::Result<InstanceClaim> claim(const std::filesystem::path& socket_path, const SecondLaunch& self,
                                    SecondLaunchHandler handler);

}  // namespace platform::unix_guard
