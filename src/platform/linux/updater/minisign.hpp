// Detached signatures in the minisign format, verified with libsodium (Ed25519): the plain form over the
// file's bytes ("Ed") and the prehashed form over its BLAKE2b-512 digest ("ED"), plus the global
// signature that binds the trusted comment.
#pragma once

#include <sodium.h>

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

// Checks the global signature, which binds the trusted comment to the signature; needs no file.
velnor::Status verify_trusted_comment(const PublicKey& key, const Signature& signature);

// A file's bytes checked against its signature as they are handed over, in blocks, whichever the form:
// for the prehashed form a BLAKE2b-512 digest, for the plain one the SHA-512 that Ed25519 takes of the
// message, both kept as running states. Nothing of the file is held.
class StreamVerifier {
  public:
    // Fails when the signature was made with another key.
    static velnor::Result<StreamVerifier> start(const PublicKey& key, const Signature& signature);
    void update(const unsigned char* data, std::size_t size);
    // The verdict on everything handed over, the trusted comment's included.
    velnor::Status finish();

  private:
    StreamVerifier(const PublicKey& key, const Signature& signature);

    PublicKey key_;
    Signature signature_;
    crypto_generichash_state digest_{};  // prehashed form
    crypto_hash_sha512_state hash_{};    // plain form
};

// Checks the file at `path` against the signature and the key, reading it in blocks.
velnor::Status verify_file(const PublicKey& key, const Signature& signature,
                           const std::filesystem::path& path);

// Base64 (standard alphabet, with padding); none when `text` is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform::minisign
