// Signatures made by the minisign tool itself, checked by our verifier.
#include "platform/linux/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include "release_kit.hpp"

namespace {

namespace minisign = platform::minisign;

// The key pairs and the package are made once for the whole suite and shared through static
// pointers that SetUpTestSuite creates and TearDownTestSuite frees.
class MinisignTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new testsupport::TempDir();
        good_ = new updatetest::KeyPair(updatetest::make_key(scratch_->path(), "release"));
        other_ = new updatetest::KeyPair(updatetest::make_key(scratch_->path(), "other"));
        // The fixed seed gives the same 200000-byte package on every run.
        std::mt19937 random(7);
        std::string bytes(200000, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        testsupport::write_file(package(), bytes);
    }
    static void TearDownTestSuite() {
        delete good_;
        delete other_;
        // The temporary directory is deleted last, after the key pairs made inside it.
        delete scratch_;
    }
    static std::filesystem::path package() { return scratch_->path() / "velnor"; }

    // A failure to parse the key or the signature is returned as an error just like a failed
    // verification, so each case reads one Status.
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
        // The second line lies between the first and second newlines; for "a\nXYZ\nc", first is 1,
        // second is 5 and the substring is "XYZ".
        const auto first = signature_file.find('\n');
        const auto second = signature_file.find('\n', first + 1);
        // The decoded line's first two bytes are replaced, the line is encoded again, and the text
        // from the second newline on is kept as it was.
        std::string raw = *minisign::base64_decode(signature_file.substr(first + 1, second - first - 1));
        raw.replace(0, 2, algorithm);
        return signature_file.substr(0, first + 1) + updatetest::base64(raw) + signature_file.substr(second);
    }

    static inline testsupport::TempDir* scratch_ = nullptr;
    static inline updatetest::KeyPair* good_ = nullptr;
    static inline updatetest::KeyPair* other_ = nullptr;
};

// 152 characters of Base64 hold 114 bytes; the rejected inputs are text that is not Base64, a file
// with only the comment line, and one whose second line does not parse as a key.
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

    // "velnor 0.2.17" is 13 characters and the replacement has the same length, so only the
    // trusted comment changes and the global signature must catch it.
    std::string tampered_comment = prehashed;
    tampered_comment.replace(tampered_comment.find("velnor 0.2.17"), 13, "velnor 9.9.99");

    const auto tampered = scratch_->path() / "tampered";
    std::string bytes = testsupport::read_bytes(package());
    // One bit of the middle byte is flipped, keeping the file's size.
    bytes[bytes.size() / 2] ^= 0x01;
    testsupport::write_file(tampered, bytes);

    struct Case {
        const char* what;
        const updatetest::KeyPair* key;
        std::string signature;
        std::filesystem::path file;
        std::string error;  // empty: valid
    };
    // An error is matched as a substring of the verdict; the "ED" relabelling of the legacy
    // signature is the form the case's name calls prehashed, and it must fail as a mismatch rather
    // than pass.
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

// The plain form checked from a running hash agrees with libsodium's check over the whole message, for
// messages of every length handed over in pieces of every size, and for the forgeries Ed25519 must refuse.
TEST(StreamVerifier, PlainFormAgreesWithTheOneShotCheck) {
    // sodium_init returns 0 or 1 on success and -1 on failure.
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 random(11);
    minisign::PublicKey key;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    // A raw libsodium key pair; the key id only has to match the one set on the signature.
    crypto_sign_keypair(key.key.data(), secret.data());
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    // The group order L, little-endian: S + L verifies the same equation but is no canonical signature.
    const std::array<unsigned char, 32> order = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds L to S, bytes 32 to 63, little-endian with carry; for example 0x20 + 0xed gives 0x0d
    // with a carry of 1, and the carry out of the top byte is dropped.
    const auto plus_order = [&](std::array<unsigned char, 64>& sig) {
        unsigned carry = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            const unsigned sum = sig[32 + i] + order[i] + carry;
            sig[32 + i] = static_cast<unsigned char>(sum);
            carry = sum >> 8;
        }
    };
    struct Forgery {
        const char* what;
        std::function<void(std::string& message, std::array<unsigned char, 64>& sig)> apply;
    };
    const Forgery forgeries[] = {
        {"none", [](std::string&, std::array<unsigned char, 64>&) {}},
        {"a message bit",
         [](std::string& m, std::array<unsigned char, 64>&) {
             // An empty message has no bit to flip, so a byte is appended; otherwise the bit of
             // value 4 in the middle byte is flipped.
             m.empty() ? m.push_back('x') : (m[m.size() / 2] ^= 4, void());
         }},
        {"a byte more", [](std::string& m, std::array<unsigned char, 64>&) { m.push_back('\0'); }},
        {"a bit of R", [](std::string&, std::array<unsigned char, 64>& s) { s[5] ^= 1; }},
        {"a bit of S", [](std::string&, std::array<unsigned char, 64>& s) { s[40] ^= 1; }},
        {"S + L", [&](std::string&, std::array<unsigned char, 64>& s) { plus_order(s); }},
        {"S zero",
         [](std::string&, std::array<unsigned char, 64>& s) { std::fill(s.begin() + 32, s.end(), 0); }},
        {"R the neutral element",
         [](std::string&, std::array<unsigned char, 64>& s) {
             std::fill(s.begin(), s.begin() + 32, 0);
             s[0] = 1;
         }},
    };
    // Lengths include zero, those on either side of 64, and one large enough to arrive in several
    // pieces.
    for (const std::size_t length : {0U, 1U, 63U, 64U, 65U, 1000U, 200'000U}) {
        std::string message(length, '\0');
        for (char& c : message) c = static_cast<char>(random());
        minisign::Signature signed_message;
        signed_message.key_id = key.key_id;
        signed_message.trusted_comment = "velnor 0.2.17";
        // The signature is Ed25519 over the message itself, the plain form rather than over a hash
        // of it.
        crypto_sign_detached(signed_message.signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret.data());
        for (const Forgery& f : forgeries) {
            SCOPED_TRACE(std::string(f.what) + ", " + std::to_string(length) + " bytes");
            std::string m = message;
            minisign::Signature sig = signed_message;
            f.apply(m, sig.signature);
            // The global signature over signature and trusted comment is made again after each
            // forgery, so only the forged message or signature can fail.
            std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
            global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
            crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(),
                                 secret.data());
            const auto* bytes = reinterpret_cast<const unsigned char*>(m.data());
            const bool one_shot =
                crypto_sign_verify_detached(sig.signature.data(), bytes, m.size(), key.key.data()) == 0;
            auto verifier = minisign::StreamVerifier::start(key, sig);
            ASSERT_TRUE(verifier) << verifier.error();
            for (std::size_t at = 0; at < m.size();) {
                // Pieces are 1 to 70000 bytes at random, capped by what remains; an empty message
                // gets no update call at all.
                const std::size_t n = std::min<std::size_t>(m.size() - at, 1 + random() % 70'000);
                verifier->update(bytes + at, n);
                at += n;
            }
            // The streamed check must give the same verdict as libsodium's one-shot check.
            EXPECT_EQ(static_cast<bool>(verifier->finish()), one_shot);
            // Every forgery, S + L and a neutral R included, must be refused and only the
            // untouched pair accepted.
            EXPECT_EQ(one_shot, std::string(f.what) == "none");
        }
    }
}

}  // namespace
