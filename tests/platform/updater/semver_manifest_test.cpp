/*
 * Checks version parsing and ordering, then manifest reading. The version cases compare offered
 * versions against a running 0.2.16. They also check that malformed texts are refused. The
 * manifest test first reads back a manifest built by the release kit. It then feeds broken or
 * hostile texts, and each must fail with an error containing an expected phrase.
 */
#include <gtest/gtest.h>

#include "platform/linux/updater/manifest.hpp"
#include "platform/linux/updater/semver.hpp"
#include "release_kit.hpp"

namespace {

namespace semver = platform::semver;

TEST(Semver, PrecedenceAgainstTheRunningVersion) {
    struct Case {
        std::string offered;
        int versus_running;  // -1 older, 0 equal, 1 newer than 0.2.16
    };
    // Components compare as numbers, not text: "0.2.9" is older because 9 < 16, and "0.2.160" is
    // newer. A pre-release ranks below its own release, so "0.2.16-rc.1" is older, yet
    // "0.2.17-beta.1" is still newer. A leading "v" and "+build.7" leave the version equal.
    const Case cases[] = {
        {"0.2.16", 0},        {"v0.2.16", 0},      {"0.2.16+build.7", 0}, {"0.2.17", 1},  {"0.2.15", -1},
        {"0.3.0", 1},         {"1.0.0", 1},        {"0.1.99", -1},        {"0.2.160", 1}, {"0.10.0", 1},
        {"0.2.17-beta.1", 1}, {"0.2.16-rc.1", -1}, {"0.2.9", -1},
    };
    const auto running = *semver::parse("0.2.16");
    for (const Case& c : cases) {
        const auto offered = semver::parse(c.offered);
        ASSERT_TRUE(offered) << c.offered;
        const auto order = semver::compare(*offered, running);
        // Only the sign of compare's result is defined by these checks, so it is folded to -1, 0
        // or 1 before matching.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.versus_running) << c.offered;
    }
}

TEST(Semver, PreReleaseOrderAndMalformedVersions) {
    // Each is lower than the next, as the semantic-versioning rules order them.
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    // Comparing each entry with the next one proves the whole chain ascends; "i + 1 < size" stops
    // before the last entry.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(semver::compare(*semver::parse(ascending[i]), *semver::parse(ascending[i + 1])) < 0)
            << ascending[i] << " < " << ascending[i + 1];
    }
    // These are refused: missing or extra components, leading zeros in numbers or numeric
    // pre-release parts, an empty part after "-" or "+", a space inside an identifier, and a
    // component too large for the integer range.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                            "a.b.c", "1..3", "-1.2.3", "1.2.3-be ta", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(semver::parse(bad)) << bad;
    }
}

TEST(Manifest, ReadsThisPlatformsPackage) {
    // The text is arbitrary. manifest() stores it Base64-encoded, and parse must hand back the
    // decoded text unchanged.
    const std::string signature = "untrusted comment: x\nRUQ=\ntrusted comment: t\nAA==\n";
    auto release =
        platform::manifest::parse(updatetest::manifest("0.3.0", "https://r.test/velnor", signature),
                                  platform::manifest::platform_key());
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "0.3.0");
    EXPECT_EQ(release->url, "https://r.test/velnor");
    EXPECT_EQ(release->signature, signature);

    struct Case {
        std::string text;
        std::string error;
    };
    const std::string key = platform::manifest::platform_key();
    // A duplicate "version" key must make the whole text fail as not a JSON object, rather than
    // letting one value win.
    const Case cases[] = {
        {"", "not a JSON object"},
        {"[]", "not a JSON object"},
        {R"({"version": "1.0.0", "version": "2.0.0", "platforms": {}})", "not a JSON object"},
        {R"({"platforms": {}})", "no version"},
        {R"({"version": 3, "platforms": {}})", "no version"},
        {R"({"version": "1.0.0"})", "no platforms"},
        {R"({"version": "1.0.0", "platforms": {"other": {}}})", "no package for " + key},
        {R"({"version": "1.0.0", "platforms": {")" + key + R"(": {"url": "u"}}})",
         "lacks its url or signature"},
        {R"({"version": "1.0.0", "platforms": {")" + key + R"(": {"url": "u", "signature": "%%%"}}})",
         "the signature is not Base64 text"},
        // Nesting far past anything a manifest holds: refused before a value is built.
        {R"({"version": "1.0.0", "notes": )" + std::string(100000, '[') + std::string(100000, ']') +
             R"(, "platforms": {}})",
         "not a JSON object"},
        {std::string(1 << 20, '{'), "not a JSON object"},
    };
    for (const Case& c : cases) {
        auto parsed = platform::manifest::parse(c.text, key);
        ASSERT_FALSE(parsed) << c.text;
        // The expected text only has to appear within the error, so parse may add context around
        // it.
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
}

}  // namespace
