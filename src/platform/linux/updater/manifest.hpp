// The release manifest served at the update endpoint:
//   {"version": "0.2.17", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://…/velnor", "signature": "<Base64 of the .minisig
//    file>"}}}
// Only "version" and this platform's entry are read.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/updater.hpp"

namespace platform::manifest {

// The platform key of this build, such as "linux-x86_64".
std::string platform_key();

// The release the manifest offers for `platform`; the signature is returned as the signature file's text.
velnor::Result<Release> parse(std::string_view text, std::string_view platform);

}  // namespace platform::manifest
