#include "platform/linux/updater/manifest.hpp"

#include <algorithm>
#include <tuple>

#include "common/json.hpp"
#include "platform/linux/updater/minisign.hpp"

namespace platform::manifest {

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

namespace {

// The member of an object, when it is there with the wanted type.
const velnor::Json* member(const velnor::Json& object, const std::string& key, velnor::Json::value_t type) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    const velnor::Json& value = object.at(key);
    return value.type() == type ? &value : nullptr;
}

}  // namespace

velnor::Result<Release> parse(std::string_view text, std::string_view platform) {
    using Type = velnor::Json::value_t;
    const auto json = velnor::parse_json_strict(text);
    if (!json || !json->is_object()) return velnor::Error{"release manifest: not a JSON object"};
    const velnor::Json* version = member(*json, "version", Type::string);
    if (!version) return velnor::Error{"release manifest: no version"};
    const velnor::Json* platforms = member(*json, "platforms", Type::object);
    if (!platforms) return velnor::Error{"release manifest: no platforms"};
    const velnor::Json* entry = member(*platforms, std::string(platform), Type::object);
    if (!entry) return velnor::Error{"release manifest: no package for " + std::string(platform)};
    const velnor::Json* url = member(*entry, "url", Type::string);
    const velnor::Json* signature = member(*entry, "signature", Type::string);
    if (!url || !signature) {
        return velnor::Error{"release manifest: the package for " + std::string(platform) +
                             " lacks its url or signature"};
    }
    const std::string& version_text = version->get_ref<const std::string&>();
    const std::string& url_text = url->get_ref<const std::string&>();
    const std::string& signature_text = signature->get_ref<const std::string&>();
    const std::tuple<const char*, const std::string&, std::size_t> fields[] = {
        {"version", version_text, kMaxVersionBytes},
        {"url", url_text, kMaxUrlBytes},
        {"signature", signature_text, kMaxSignatureBytes},
    };
    for (const auto& [name, value, bound] : fields) {
        if (value.size() > bound) {
            return velnor::Error{"release manifest: the " + std::string(name) + " is longer than " +
                                 std::to_string(bound) + " bytes"};
        }
    }
    const auto signature_file = minisign::base64_decode(signature_text);
    if (!signature_file) return velnor::Error{"release manifest: the signature is not Base64 text"};
    return Release{version_text, url_text, *signature_file};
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
