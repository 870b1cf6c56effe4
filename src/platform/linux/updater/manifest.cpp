#include "platform/linux/updater/manifest.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"
#include "platform/linux/updater/minisign.hpp"

namespace platform::manifest {

using velnor::Json;

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

velnor::Result<Release> parse(std::string_view text, std::string_view platform) {
    const auto json = velnor::parse_json_strict(text);
    if (!json || !json->is_object()) return velnor::Error{"release manifest: not a JSON object"};
    const auto version = json->find("version");
    if (version == json->end() || !version->is_string()) return velnor::Error{"release manifest: no version"};
    const auto platforms = json->find("platforms");
    if (platforms == json->end() || !platforms->is_object())
        return velnor::Error{"release manifest: no platforms"};
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) {
        return velnor::Error{"release manifest: no package for " + std::string(platform)};
    }
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
        return velnor::Error{"release manifest: the package for " + std::string(platform) +
                             " lacks its url or signature"};
    }
    const std::pair<const char*, std::pair<const Json*, std::size_t>> fields[] = {
        {"version", {&*version, kMaxVersionBytes}},
        {"url", {&*url, kMaxUrlBytes}},
        {"signature", {&*signature, kMaxSignatureBytes}},
    };
    for (const auto& [name, field] : fields) {
        if (field.first->get_ref<const std::string&>().size() > field.second) {
            return velnor::Error{"release manifest: the " + std::string(name) + " is longer than " +
                                 std::to_string(field.second) + " bytes"};
        }
    }
    const auto signature_file = minisign::base64_decode(signature->get<std::string>());
    if (!signature_file) return velnor::Error{"release manifest: the signature is not Base64 text"};
    return Release{version->get<std::string>(), url->get<std::string>(), *signature_file};
}

std::optional<std::string> signed_version(std::string_view trusted_comment, std::string_view product) {
    constexpr std::string_view kSpace = " \t";
    const auto word = [&](std::string_view& rest) {
        const auto start = rest.find_first_not_of(kSpace);
        if (start == std::string_view::npos) return std::string_view{};
        rest.remove_prefix(start);
        const auto end = std::min(rest.find_first_of(kSpace), rest.size());
        const std::string_view found = rest.substr(0, end);
        rest.remove_prefix(end);
        return found;
    };
    std::string_view rest = trusted_comment;
    if (word(rest) != product) return std::nullopt;
    const std::string_view version = word(rest);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

}  // namespace platform::manifest
