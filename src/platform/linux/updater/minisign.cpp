#include "platform/linux/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/paths.hpp"

namespace platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines at "\n", dropping a "\r" before it; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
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

bool ensure_sodium() {
    return sodium_init() >= 0;
}

// Runs `consume` over the file's contents in pieces.
template <class Consume>
velnor::Status read_pieces(const std::filesystem::path& path, Consume consume) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return velnor::Error{path.string() + ": " + velnor::paths::system_error_text(errno)};
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            return velnor::Error{path.string() + ": " + velnor::paths::system_error_text(saved)};
        }
        if (n == 0) break;
        consume(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!ensure_sodium()) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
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
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return velnor::Error{"signature: not a minisign signature file"};
    }
    const auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 74) return velnor::Error{"signature: malformed signature line"};
    Signature sig;
    const std::string_view algorithm(raw->data(), 2);
    if (algorithm == "ED") {
        sig.prehashed = true;
    } else if (algorithm != "Ed") {
        return velnor::Error{"signature: unsupported signature algorithm"};
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return velnor::Error{"signature: malformed trusted comment signature"};
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

velnor::Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path) {
    if (!ensure_sodium()) return velnor::Error{"signature: the crypto library failed to start"};
    if (key.key_id != sig.key_id)
        return velnor::Error{"signature: made with another key than the configured one"};

    bool valid = false;
    if (sig.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        auto read = read_pieces(path, [&](const unsigned char* data, std::size_t n) {
            crypto_generichash_update(&state, data, n);
        });
        if (!read) return read;
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        valid = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                            key.key.data()) == 0;
    } else {
        std::vector<unsigned char> content;
        auto read = read_pieces(path, [&](const unsigned char* data, std::size_t n) {
            content.insert(content.end(), data, data + n);
        });
        if (!read) return read;
        valid = crypto_sign_verify_detached(sig.signature.data(), content.data(), content.size(),
                                            key.key.data()) == 0;
    }
    if (!valid) return velnor::Error{"signature: the package does not match its signature"};

    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return velnor::Error{"signature: the trusted comment does not match its signature"};
    }
    return {};
}

}  // namespace platform::minisign
