// Chunking, the truncation test, the next-token choice, the whitelist and the float text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cleanup/cleanup.hpp"
#include "common/text.hpp"

namespace {

using cleanup::chunk_for_cleanup;
using cleanup::is_truncated;
using cleanup::next_token;

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

size_t chars(const std::string& s) {
    return velnor::text::count_chars(s);
}

TEST(ChunkTest, LengthsAroundTheLimit) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<size_t> chunk_chars;
    };
    const std::string s3 = "ab.";
    const std::string e496 = repeat("é", 496), e495 = repeat("é", 495);
    const std::string s498 = " " + e496 + ".";  // two-byte characters: lengths are characters
    const std::string s497 = " " + e495 + ".";
    const Case cases[] = {
        {"600 without terminator", repeat("ж", 600), {600}},
        {"3 + 498", s3 + s498, {3, 497}},  // the second chunk loses its leading space to trimming
        {"3 + 497", s3 + s497, {500}},
        {"sentence over 500 stays whole", repeat("a", 520) + ". b.", {521, 2}},
        {"many short sentences merge", repeat("Да. ", 200), {499, 299}},
    };
    for (const auto& c : cases) {
        const auto chunks = chunk_for_cleanup(c.text);
        std::vector<size_t> got;
        for (const auto& chunk : chunks) got.push_back(chars(chunk));
        EXPECT_EQ(got, c.chunk_chars) << c.name;
        for (const auto& chunk : chunks) EXPECT_EQ(velnor::text::trim(chunk), chunk) << c.name;
    }
}

TEST(ChunkTest, EveryTerminatorEndsASentence) {
    // 3.14 is cut at its point; the halves are merged again as long as they fit.
    const std::string big = repeat("x", 499);
    for (const std::string t : {"\n", "!", ".", ";", "?", "\uFF01", "\uFF1B", "\uFF1F", "\u3002"}) {
        const auto chunks = chunk_for_cleanup(big + t + "tail");
        ASSERT_EQ(chunks.size(), 2U) << t;
        EXPECT_EQ(chunks[0], big + (t == "\n" ? "" : t));
        EXPECT_EQ(chunks[1], "tail");
    }
    const auto pi = chunk_for_cleanup("Pi is 3.14 and e is 2.71. " + repeat("y", 470));
    ASSERT_EQ(pi.size(), 1U);
    // Lone line feeds and blank sentences vanish; a blank tail is not a chunk.
    const auto blanks = chunk_for_cleanup(repeat("z", 499) + ".\n\n\n   \n");
    EXPECT_EQ(blanks, (std::vector<std::string>{repeat("z", 499) + "."}));
    const auto commas = chunk_for_cleanup(repeat("a,", 300));  // no terminator: one chunk
    EXPECT_EQ(commas.size(), 1U);
}

TEST(TruncationTest, Table) {
    struct Case {
        const char* raw;
        const char* cleaned;
        bool truncated;
    };
    const Case cases[] = {
        {"so we meet tomorrow at noon", "We meet tomorrow at noon.", false},
        {"so we meet tomorrow at noon", "We meet tomorrow.", true},  // last word dropped
        {"we meet at NOON!!", "we meet at noon", false},             // case and punctuation ignored
        {"tomorrow we meet at 10 a m", "tomorrow we meet", false},   // "m", "a", "10", "at" are too short
        {"tomorrow we meet at 10 a m", "tomorrow we", true},
        {"ab cd ef", "xy", false},  // no word of three characters
        {"ab cd ef", "...", true},  // nothing alphanumeric in the cleaned text
        {"ёлки ЗЕЛЁНЫЕ", "Ну ёлки, ёлки зелёные", false},
        {"ёлки ЗЕЛЁНЫЕ", "Ну ёлки, ёлки зеленые", true},  // ё and е differ
        {"hello", "Hello", true},                         // a lone word starts at 0 %
        // The word only early in the cleaned text: truncated; again after 55 %: accepted.
        {"apple pear plum", "plum and then a long tail of other words", true},
        {"apple pear plum", "plum and then some more words plum", false},
        {"ΟΔΟΣ", "многотак ΟΔΟΣ", false},  // every capital sigma becomes σ
        {"ΟΔΟΣ", "многотак οδος", true},   // final ς is another letter
        {"straße", "STRASSE", true},       // per-character lower-casing keeps ß
        {"Straße", "und dann die straße", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_truncated(c.raw, c.cleaned), c.truncated) << c.raw << " / " << c.cleaned;
}

TEST(TruncationTest, OffsetsAreBytesOfTheNormalForm) {
    // Characters after the word weigh more in bytes: 7 of 12 characters (58 %) but 7 of 14 bytes (50 %).
    EXPECT_TRUE(is_truncated("abc", "xxxxxxx abc жж"));
    // Characters before it: 5 of 12 characters (42 %) but 10 of 17 bytes (59 %).
    EXPECT_FALSE(is_truncated("abc", "жжжжж abc xxxx"));
    // Exactly 55 % is accepted: p = 11, L = 20.
    const std::string cleaned = std::string(11, 'q') + "xyz" + std::string(6, 'r');  // p = 11, L = 20
    EXPECT_FALSE(is_truncated("xyz", cleaned));
    EXPECT_TRUE(is_truncated("xyz", std::string(10, 'q') + "xyz" + std::string(7, 'r')));
}

TEST(NextTokenTest, WithWhitelist) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> scores = {9, 1, 5, 5, 7, -inf, nan, 3};
    std::vector<int64_t> wl = {1, 2, 3, 7, 20};
    EXPECT_EQ(next_token(scores, {}, &wl, 2.5F), 2U);  // ties: the lowest id; id 0 (9) is not whitelisted
    const std::vector<int64_t> copy = {7};
    EXPECT_EQ(next_token(scores, copy, &wl, 2.5F), 7U);   // 3 + 2.5 > 5
    EXPECT_EQ(next_token(scores, copy, &wl, 0.0F), 2U);   // no bias
    EXPECT_EQ(next_token(scores, copy, &wl, -1.0F), 2U);  // a penalty
    wl = {5, 6, 30};
    EXPECT_EQ(next_token(scores, {}, &wl, 2.5F), 1U);  // only -inf, NaN and an id beyond the row
    wl = {};
    EXPECT_EQ(next_token(scores, {}, &wl, 2.5F), 1U);
    const std::vector<float> short_row = {0, 0, 4};
    wl = {2, 3};
    EXPECT_EQ(next_token(short_row, {}, &wl, 0.0F), 2U);
}

TEST(NextTokenTest, WithoutWhitelist) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> scores = {1, 8, nan, 6.5F, 5, 8};
    EXPECT_EQ(next_token(scores, {}, nullptr, 2.5F), 1U);  // first of the equal maxima
    const std::vector<int64_t> with_best = {1, 3};
    EXPECT_EQ(next_token(scores, with_best, nullptr, 2.5F), 1U);  // the argmax is in the copy set: kept
    const std::vector<int64_t> copy = {3, 4, 99};
    EXPECT_EQ(next_token(scores, copy, nullptr, 2.5F), 3U);   // 6.5 + 2.5 > 8
    EXPECT_EQ(next_token(scores, copy, nullptr, 1.5F), 1U);   // 6.5 + 1.5 == 8: not strictly higher
    EXPECT_EQ(next_token(scores, copy, nullptr, -1.0F), 1U);  // a penalty never wins
    EXPECT_EQ(next_token(scores, copy, nullptr, 0.0F), 1U);
    const std::vector<float> nans = {nan, nan};
    EXPECT_EQ(next_token(nans, {}, nullptr, 0.0F), 0U);
}

TEST(FloatTextTest, ShortestRoundTrip) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {{2.5F, "2.5"},
                          {3.0F, "3"},
                          {0.0F, "0"},
                          {-1.0F, "-1"},
                          {0.1F, "0.1"},
                          {1e-7F, "0.0000001"},
                          {1.5e10F, "15000000000"},
                          {123.456F, "123.456"},
                          {-0.0F, "-0"}};
    for (const auto& c : cases) EXPECT_EQ(cleanup::float_text(c.value), c.text);
    EXPECT_EQ(cleanup::float_text(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(cleanup::float_text(std::nanf("")), "NaN");
}

TEST(WordsTest, Runs) {
    EXPECT_EQ(cleanup::words_of("Ёлки, don't-stop snake_case it’s 42½ ok!"),
              (std::vector<std::string>{"Ёлки", "don't-stop", "snake_case", "it’s", "42½", "ok"}));
    EXPECT_TRUE(cleanup::words_of(" , . ").empty());
}

class WhitelistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto tok = cleanup::tokenizer::Tokenizer::from_file(std::string(VELNOR_FIXTURE_DIR) +
                                                            "/cleanup_bundles/copy/tokenizer.json");
        ASSERT_TRUE(tok) << tok.error();
        tok_.emplace(std::move(tok).value());
    }
    std::vector<int64_t> whitelist(const std::string& text) {
        const auto ids = tok_->encode("clean: " + text, true);
        const auto prefix = tok_->encode("clean: ", false);
        std::vector<int64_t> wide(ids->begin(), ids->end());
        return cleanup::build_whitelist(*tok_, text, wide, prefix->size(), 1);
    }
    int64_t id(const std::string& token) {
        const auto found = tok_->token_to_id(token);
        EXPECT_TRUE(found) << token;
        return found ? static_cast<int64_t>(*found) : -1;
    }
    static bool has(const std::vector<int64_t>& wl, int64_t id) {
        return std::binary_search(wl.begin(), wl.end(), id);
    }
    std::optional<cleanup::tokenizer::Tokenizer> tok_;
};

TEST_F(WhitelistTest, CaseAndYoVariantsOfTheWords) {
    const auto wl = whitelist("Ёлки, ok");
    EXPECT_TRUE(std::is_sorted(wl.begin(), wl.end()));
    EXPECT_EQ(std::adjacent_find(wl.begin(), wl.end()), wl.end());
    for (const char* form : {"▁Ёлки", "▁Елки", "▁ёлки", "▁елки", "▁ok", ","})
        EXPECT_TRUE(has(wl, id(form))) << form;
    for (const auto& p : cleanup::punctuation_list()) {
        for (const std::string& text : {p, " " + p}) {
            const auto ids = tok_->encode(text, false);
            ASSERT_TRUE(ids);
            for (const uint32_t pid : *ids) EXPECT_TRUE(has(wl, pid)) << text;
        }
    }
    EXPECT_TRUE(has(wl, 1));   // eos
    EXPECT_FALSE(has(wl, 0));  // padding never
    EXPECT_FALSE(has(wl, id("▁hello")));
    EXPECT_FALSE(has(wl, id("▁boom")));
}

TEST_F(WhitelistTest, TokenCaseVariants) {
    // "(hello" gives the bare token hello, whose variant Hello only this step brings in; the word-start
    // token ▁hello brings ▁Hello (also a surface form). The mark alone brings nothing.
    const auto wl = whitelist("(hello");
    EXPECT_TRUE(has(wl, id("hello")));
    EXPECT_TRUE(has(wl, id("Hello")));
    EXPECT_TRUE(has(wl, id("▁Hello")));
    EXPECT_FALSE(has(wl, id("World")));
    const auto digits = whitelist("42");
    for (const char* t : {"▁hello", "hello", "Hello"}) EXPECT_FALSE(has(digits, id(t))) << t;
}

}  // namespace
