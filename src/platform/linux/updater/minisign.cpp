/*
 * Parses minisign public-key and signature files and checks files against them with libsodium.
 * lines_of splits the text into lines, base64_decode decodes the key and signature lines, and
 * fixed byte offsets then give the algorithm tag, the key id and the key or signature. A file
 * check runs start, then update once per block, then finish. start refuses a key id that differs
 * from the signature's. update feeds either a BLAKE2b state ("ED" form) or a SHA-512 state already
 * seeded with R and the public key ("Ed" form). finish verifies the digest, then the global
 * signature over the trusted comment. verify_file drives that sequence over read_pieces.
 */
#include "platform/linux/updater/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/paths.hpp"
#include "common/unique_fd.hpp"

namespace platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines at "\n", dropping a "\r" before it; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // For example, "a\r\nb\n" gives {"a", "b"}: the final "\n" empties the text, so no empty last
    // line is added. An empty line in the middle is kept, so "a\n\nb" gives three lines and fails
    // the line-count checks.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// sodium_init returns 0 on first success and 1 when already started, and both are accepted; only a
// negative result counts as failure.
bool ensure_sodium() {
    return sodium_init() >= 0;
}

// Runs `consume` over the file's contents in pieces.
template <class Consume>
velnor::Status read_pieces(const std::filesystem::path& path, Consume consume) {
    const velnor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return velnor::Error{path.string() + ": " + velnor::paths::system_error_text(errno)};
    // One 64 KiB buffer is reused for every read, so memory does not grow with the file.
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried instead of being reported as an error.
            if (errno == EINTR) continue;
            return velnor::Error{path.string() + ": " + velnor::paths::system_error_text(errno)};
        }
        if (n == 0) break;
        consume(buffer.data(), static_cast<std::size_t>(n));
    }
    return {};
}

// S below the group order L, as Ed25519 asks of a signature (little-endian).
bool scalar_is_canonical(const unsigned char* s) {
    static constexpr unsigned char kOrder[32] = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    // Compares from the most significant byte, index 31, downward; the first differing byte
    // decides, and a scalar equal to L is refused.
    for (int i = 31; i >= 0; --i) {
        if (s[i] != kOrder[i]) return s[i] < kOrder[i];
    }
    return false;
}

// The Ed25519 check R == [S]B - [h]A, with h = SHA-512(R || A || message) already taken: the verification
// libsodium does in one call over a message it holds whole, here over the message's running hash.
bool ed25519_check(const unsigned char* public_key, const unsigned char* signature,
                   const unsigned char* hash) {
    const unsigned char* r = signature;
    const unsigned char* s = signature + 32;
    // R must be a valid encoded point and S must be reduced before any scalar multiplication is
    // attempted.
    if (!scalar_is_canonical(s) || crypto_core_ed25519_is_valid_point(r) != 1) return false;
    unsigned char h[crypto_core_ed25519_SCALARBYTES];
    // Reduces the 64-byte SHA-512 output modulo L to the 32-byte scalar h.
    crypto_core_ed25519_scalar_reduce(h, hash);
    unsigned char sb[crypto_core_ed25519_BYTES];
    unsigned char ha[crypto_core_ed25519_BYTES];
    unsigned char expected_r[crypto_core_ed25519_BYTES];
    // Each refuses a scalar of zero and a key that is no point of the prime-order group.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ha, h, public_key) != 0) return false;
    if (crypto_core_ed25519_sub(expected_r, sb, ha) != 0) return false;
    // The recomputed R is compared with the signature's R in constant time.
    return crypto_verify_32(expected_r, r) == 0;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!ensure_sodium()) return std::nullopt;
    // Every 4 Base64 characters give at most 3 bytes, plus 3 spare. For example, 56 characters
    // allow 45 bytes, and the string is cut to the decoded length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, and `end` must reach the end of the text, so trailing white space
    // or garbage fails the decode.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

velnor::Result<PublicKey> parse_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return velnor::Error{"public key: not a minisign public key file"};
    }
    const auto raw = base64_decode(lines[1]);
    // The key line holds a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, 42 bytes in
    // all.
    if (!raw || raw->size() != 42) return velnor::Error{"public key: malformed key line"};
    if (raw->compare(0, 2, "Ed") != 0) return velnor::Error{"public key: unsupported algorithm"};
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

velnor::Result<PublicKey> parse_public_key(std::string_view base64_of_file) {
    const auto file = base64_decode(base64_of_file);
    if (!file) return velnor::Error{"public key: not Base64 text"};
    return parse_public_key_file(*file);
}

velnor::Result<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    // The four lines are the untrusted comment, the signature line, the trusted comment and the
    // Base64 global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return velnor::Error{"signature: not a minisign signature file"};
    }
    const auto raw = base64_decode(lines[1]);
    // A 2-byte tag, an 8-byte key id and a 64-byte signature make 74 bytes.
    if (!raw || raw->size() != 74) return velnor::Error{"signature: malformed signature line"};
    Signature sig;
    const std::string_view algorithm(raw->data(), 2);
    // "ED" marks the prehashed form, whose signature covers the file's BLAKE2b-512 digest. Any tag
    // other than "ED" and "Ed" is refused.
    if (algorithm == "ED") {
        sig.prehashed = true;
    } else if (algorithm != "Ed") {
        return velnor::Error{"signature: unsupported signature algorithm"};
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // Everything after the prefix, kept as the exact bytes the global signature covers.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return velnor::Error{"signature: malformed trusted comment signature"};
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

velnor::Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
    if (!ensure_sodium()) return velnor::Error{"signature: the crypto library failed to start"};
    if (key.key_id != sig.key_id)
        return velnor::Error{"signature: made with another key than the configured one"};
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // changing either one fails here.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return velnor::Error{"signature: the trusted comment does not match its signature"};
    }
    return {};
}

// Only start builds a verifier, after the key-id check. The state set up here must match update
// and finish, which branch on the same prehashed flag.
StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature) {
    if (signature_.prehashed) {
        // No key and a 64-byte output, which is BLAKE2b-512.
        crypto_generichash_init(&digest_, nullptr, 0, crypto_generichash_BYTES_MAX);
    } else {
        // Ed25519 hashes R, then the public key, then the message.
        crypto_hash_sha512_init(&hash_);
        // The first 32 bytes of the signature are R.
        crypto_hash_sha512_update(&hash_, signature_.signature.data(), 32);
        crypto_hash_sha512_update(&hash_, key_.key.data(), key_.key.size());
    }
}

velnor::Result<StreamVerifier> StreamVerifier::start(const PublicKey& key, const Signature& signature) {
    if (!ensure_sodium()) return velnor::Error{"signature: the crypto library failed to start"};
    if (key.key_id != signature.key_id)
        return velnor::Error{"signature: made with another key than the configured one"};
    // Key and signature are held by value, so the caller's objects need not outlive the verifier.
    return StreamVerifier(key, signature);
}

void StreamVerifier::update(const unsigned char* data, std::size_t size) {
    if (signature_.prehashed) {
        crypto_generichash_update(&digest_, data, size);
    } else {
        crypto_hash_sha512_update(&hash_, data, size);
    }
}

// Finalizes the running hash state, so it is called once, after the last update.
velnor::Status StreamVerifier::finish() {
    bool valid = false;
    if (signature_.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&digest_, digest.data(), digest.size());
        valid = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                            key_.key.data()) == 0;
    } else {
        std::array<unsigned char, crypto_hash_sha512_BYTES> hash{};
        crypto_hash_sha512_final(&hash_, hash.data());
        valid = ed25519_check(key_.key.data(), signature_.signature.data(), hash.data());
    }
    if (!valid) return velnor::Error{"signature: the package does not match its signature"};
    // The trusted comment is checked only after the file's signature holds, and its failure is
    // returned the same way.
    return verify_trusted_comment(key_, signature_);
}

velnor::Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path) {
    auto verifier = StreamVerifier::start(key, sig);
    // A key-id mismatch or a libsodium start failure is reported before the file is opened.
    if (!verifier) return velnor::Error{verifier.error()};
    auto read =
        read_pieces(path, [&](const unsigned char* data, std::size_t n) { verifier->update(data, n); });
    // An open or read error is returned unchanged, and finish is not reached.
    if (!read) return read;
    return verifier->finish();
}

}  // namespace platform::minisign
