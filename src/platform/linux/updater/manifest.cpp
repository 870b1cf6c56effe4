/*
 * Reads the release manifest into a Release. parse checks the JSON strictly and takes the
 * top-level "version" string. It then looks up the entry under "platforms" for the given platform
 * string, such as the key platform_key gives for this build, and requires that entry's "url" and
 * "signature" strings. The signature is Base64 in the manifest and is decoded here, so the Release
 * carries the signature file's text, ready for minisign::parse_signature.
 */
#include "platform/linux/updater/manifest.hpp"

#include "common/json.hpp"
#include "platform/linux/updater/minisign.hpp"

namespace platform::manifest {

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    // Other architectures get this key, and parse then fails unless the manifest has an entry
    // under it.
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
    const velnor::Json& packages = *platforms;
    // Only this platform's entry is looked up; the other entries are never checked.
    const auto entry = packages.find(std::string(platform));
    if (entry == packages.end() || !entry->is_object()) {
        return velnor::Error{"release manifest: no package for " + std::string(platform)};
    }
    const velnor::Json& package = *entry;
    const auto url = package.find("url");
    const auto signature = package.find("signature");
    if (url == package.end() || !url->is_string() || signature == package.end() || !signature->is_string()) {
        return velnor::Error{"release manifest: the package for " + std::string(platform) +
                             " lacks its url or signature"};
    }
    const auto signature_file = minisign::base64_decode(signature->get<std::string>());
    // Surrounding white space or a line break in the Base64 makes the decode fail.
    if (!signature_file) return velnor::Error{"release manifest: the signature is not Base64 text"};
    return Release{version->get<std::string>(), url->get<std::string>(), *signature_file};
}

}  // namespace platform::manifest
