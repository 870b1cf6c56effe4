// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

// A leading "v" is accepted; build metadata is dropped (it has no precedence).
std::optional<Version> parse(std::string_view text);

// Precedence: numbers first, a pre-release below its release, identifiers compared one by one.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace platform::semver
