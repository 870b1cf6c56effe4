// Signatures made by the minisign tool itself, checked by our verifier.
#include "platform/linux/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <random>

#include "release_kit.hpp"

namespace {

namespace minisign = platform::minisign;

class MinisignTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new apptest::Scratch();
        good_ = new updatetest::KeyPair(updatetest::make_key(scratch_->path(), "release"));
        other_ = new updatetest::KeyPair(updatetest::make_key(scratch_->path(), "other"));
        std::mt19937 random(7);
        std::string bytes(200000, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        apptest::write_file(package(), bytes);
    }
    static void TearDownTestSuite() {
        delete good_;
        delete other_;
        delete scratch_;
    }
    static std::filesystem::path package() { return scratch_->path() / "velnor"; }

    static velnor::Status check(const updatetest::KeyPair& key, const std::string& signature_file,
                                const std::filesystem::path& file) {
        auto pub = minisign::parse_public_key(key.configured());
        if (!pub) return velnor::Error{pub.error()};
        auto sig = minisign::parse_signature(signature_file);
        if (!sig) return velnor::Error{sig.error()};
        return minisign::verify_file(*pub, *sig, file);
    }

    // The signature file with its second line's algorithm replaced.
    static std::string with_algorithm(const std::string& signature_file, const std::string& algorithm) {
        const auto first = signature_file.find('\n');
        const auto second = signature_file.find('\n', first + 1);
        std::string raw = *minisign::base64_decode(signature_file.substr(first + 1, second - first - 1));
        raw.replace(0, 2, algorithm);
        return signature_file.substr(0, first + 1) + updatetest::base64(raw) + signature_file.substr(second);
    }

    static inline apptest::Scratch* scratch_ = nullptr;
    static inline updatetest::KeyPair* good_ = nullptr;
    static inline updatetest::KeyPair* other_ = nullptr;
};

TEST_F(MinisignTest, ConfiguredKeyIsTheBase64OfTheTwoLineKeyFile) {
    const std::string configured = good_->configured();
    EXPECT_EQ(configured.size(), 152u);
    EXPECT_TRUE(minisign::parse_public_key(configured));
    EXPECT_FALSE(minisign::parse_public_key("not base64!"));
    EXPECT_FALSE(minisign::parse_public_key(updatetest::base64("untrusted comment: x\n")));
    EXPECT_FALSE(minisign::parse_public_key(updatetest::base64("untrusted comment: x\nRWQ=\n")));
}

TEST_F(MinisignTest, VerdictsOnRealSignatures) {
    const std::string prehashed = updatetest::sign(*good_, package());
    const std::string legacy = updatetest::sign(*good_, package(), /*legacy=*/true);
    const std::string by_other = updatetest::sign(*other_, package());

    std::string tampered_comment = prehashed;
    tampered_comment.replace(tampered_comment.find("file:velnor"), 11, "file:evil!!");

    const auto tampered = scratch_->path() / "tampered";
    std::string bytes = apptest::read_file(package());
    bytes[bytes.size() / 2] ^= 0x01;
    apptest::write_file(tampered, bytes);

    struct Case {
        const char* what;
        const updatetest::KeyPair* key;
        std::string signature;
        std::filesystem::path file;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"prehashed", good_, prehashed, package(), ""},
        {"legacy", good_, legacy, package(), ""},
        {"signed with another key", good_, by_other, package(),
         "made with another key than the configured one"},
        {"checked with another key", other_, prehashed, package(),
         "made with another key than the configured one"},
        {"tampered package", good_, prehashed, tampered, "the package does not match its signature"},
        {"tampered package, legacy", good_, legacy, tampered, "the package does not match its signature"},
        {"tampered trusted comment", good_, tampered_comment, package(),
         "the trusted comment does not match its signature"},
        {"unknown algorithm", good_, with_algorithm(prehashed, "EX"), package(),
         "unsupported signature algorithm"},
        {"prehashed claimed for a plain signature", good_, with_algorithm(legacy, "ED"), package(),
         "the package does not match its signature"},
        {"not a signature file", good_, "hello\n", package(), "not a minisign signature file"},
        {"missing package", good_, prehashed, scratch_->path() / "absent", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const velnor::Status verdict = check(*c.key, c.signature, c.file);
        if (c.error.empty()) {
            EXPECT_TRUE(verdict) << verdict.error();
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_NE(verdict.error().find(c.error), std::string::npos) << verdict.error();
        }
    }
}

}  // namespace
