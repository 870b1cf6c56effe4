// Detached signatures in the minisign format, verified with libsodium (Ed25519): the plain form over the
// file's bytes ("Ed") and the prehashed form over its BLAKE2b-512 digest ("ED"), plus the global
// signature that binds the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// From the text of a public-key file (an untrusted comment line, then the key line).
velnor::Result<PublicKey> parse_public_key_file(std::string_view text);
// From the Base64 encoding of a public-key file, the form the program is configured with.
velnor::Result<PublicKey> parse_public_key(std::string_view base64_of_file);

// From the text of a signature file (four lines).
velnor::Result<Signature> parse_signature(std::string_view text);

// Checks the file at `path` against the signature and the key.
velnor::Status verify_file(const PublicKey& key, const Signature& signature,
                           const std::filesystem::path& path);

// Base64 (standard alphabet, with padding); none when `text` is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform::minisign
