/*
 * Parses semantic version strings into Version and orders them by precedence. parse strips an
 * optional leading "v", then checks and drops any build metadata after "+". It then splits the
 * pre-release identifiers after "-" into Version::pre and requires exactly three dot-separated
 * numbers without leading zeros. compare orders by the three numbers, ranks a release above its
 * pre-releases, then compares pre-release identifiers one at a time.
 */
#include "platform/linux/updater/semver.hpp"

#include <charconv>

namespace platform::semver {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "01" is refused but "0" alone is allowed. from_chars rejects values beyond uint64_t, so
    // "18446744073709551616" fails.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Only ASCII letters, digits and '-' are allowed, and an identifier may not be empty, so
// "1.0.0-a..b" fails on the empty middle one.
bool identifier_ok(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata is cut off before searching for '-', since it may contain one: "1.0.0+x-y"
    // has no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        text = text.substr(0, plus);
        while (true) {
            const auto dot = build.find('.');
            // Build identifiers are checked only for their characters, so "+007" passes while
            // "-007" would not.
            if (!identifier_ok(build.substr(0, dot))) return std::nullopt;
            if (dot == std::string_view::npos) break;
            build.remove_prefix(dot + 1);
        }
    }
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        while (true) {
            const auto dot = pre.find('.');
            const std::string_view id = pre.substr(0, dot);
            // A numeric pre-release identifier with a leading zero such as "01" is refused, while
            // "0" and "0a" pass.
            if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    const auto dot1 = text.find('.');
    // Two dots are required, so "1.2" fails; an extra dot lands in the patch text and fails as a
    // non-number.
    if (dot1 == std::string_view::npos) return std::nullopt;
    const auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    const auto major = number(text.substr(0, dot1));
    const auto minor = number(text.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto patch = number(text.substr(dot2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    // With equal numbers a release outranks its pre-release, e.g. 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        // Numeric identifiers rank below alphanumeric ones. Two numeric ones compare by length,
        // then by digits, so "9" < "10". Two others compare bytewise, so "B" < "a".
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace platform::semver
