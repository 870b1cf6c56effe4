// The release manifest served at the update endpoint:
//   {"version": "0.2.17", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://…/velnor", "signature": "<Base64 of the .minisig
//    file>"}}}
// Only "version" and this platform's entry are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/updater.hpp"

namespace platform::manifest {

// Far above any real manifest and its fields.
inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::size_t kMaxUrlBytes = 4096;
inline constexpr std::size_t kMaxSignatureBytes = 4096;  // the Base64 of a signature file

// The platform key of this build, such as "linux-x86_64".
std::string platform_key();

// The release the manifest offers for `platform`; the signature is returned as the signature file's text.
velnor::Result<Release> parse(std::string_view text, std::string_view platform);

// The version a release's signature vouches for: its trusted comment reads the product's name, then the
// version ("velnor 0.2.17"), then anything after white space. None when it names no version of `product`.
std::optional<std::string> signed_version(std::string_view trusted_comment, std::string_view product);

}  // namespace platform::manifest
