// Vocabulary files, token timing and transcript text, word and sentence grouping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "tdt/decoder_tdt.hpp"
#include "tdt/timestamps.hpp"
#include "tdt/vocab.hpp"

namespace {

using tdtkit::decoder::TimedToken;
using tdtkit::timestamps::TimestampMode;
using tdtkit::vocab::Vocabulary;

using testsupport::TempDir;

// The file is written in binary so that CR bytes reach the parser; the temporary directory is
// removed only after from_file has returned.
tdtkit::Result<Vocabulary> vocab_from(const std::string& content) {
    TempDir dir;
    const auto file = dir.path() / "vocab.txt";
    std::ofstream(file, std::ios::binary) << content;
    return Vocabulary::from_file(file);
}

TEST(Vocabulary, LinesBecomeEntries) {
    struct Case {
        const char* content;
        std::vector<std::string> tokens;
        std::uint64_t blank;
    };
    // Ids index the token list, and gaps are filled with empty strings; in every case except the
    // first the blank is the last id, and an empty file gives no tokens and blank 0.
    const Case cases[] = {
        {"a 0\nb 2\n<blk> 3\n", {"a", "", "b", "<blk>"}, 3},
        {"<blk> 0\na 1\nb 2\n", {"<blk>", "a", "b"}, 2},  // a blank at id 0 means the last id
        {"a 0\r\nb 1\r\n", {"a", "b"}, 1},                // CR before LF removed, no blank line
        {"x  5\nx 5 6\n\nonly\ny +1\n", {"", "y"}, 1},    // three parts and one part are skipped
        {"a 0\na 1\nz 1\n<blank> 1\nlast 2", {"a", "<blank>", "last"}, 1},  // later lines replace earlier
        {"", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        auto v = vocab_from(c.content);
        ASSERT_TRUE(v.ok()) << v.error().display();
        EXPECT_EQ(v->tokens, c.tokens);
        EXPECT_EQ(v->blank_id, c.blank);
    }
}

TEST(Vocabulary, BadInputIsAConfigError) {
    // A leading '+' followed by digits parses, as "y +1" above shows, but '+' alone or '-' does
    // not; one byte that is not valid UTF-8 fails the whole file even after a good line.
    const std::pair<std::string, std::string> cases[] = {
        {"x -5\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
        {"x +\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
        {"x \n", "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
        {"x 18446744073709551616\n",
         "Config error: Invalid token ID in vocab: number too large to fit in target type"},
        {"x 99999999999999999999z\n",
         "Config error: Invalid token ID in vocab: number too large to fit in target type"},
        {"x 5000000\n",
         "Config error: Invalid token ID in vocab: 5000000 is above the largest supported id 1048575"},
        {"ok 0\nbad\xff 1\n", "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
    };
    for (const auto& [content, message] : cases) {
        SCOPED_TRACE(content);
        auto v = vocab_from(content);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().display(), message);
    }
    auto missing = Vocabulary::from_file("/nonexistent/vocab.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(),
              "Config error: Failed to open vocab file: No such file or directory");
    TempDir dir;
    auto directory = Vocabulary::from_file(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().display(), "Config error: Failed to read vocab file: Is a directory");
}

TEST(Vocabulary, LinesLongerThanTheReadBuffer) {
    std::string content;
    // 3000 short lines and then one 20000-character token make lines that cross read-buffer
    // boundaries.
    for (int i = 0; i < 3000; ++i) content += "tok" + std::to_string(i) + " " + std::to_string(i) + "\n";
    content += std::string(20000, 'w') + " 3000\n";
    auto v = vocab_from(content);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->size(), 3001U);
    EXPECT_EQ(v->tokens[1234], "tok1234");
    EXPECT_EQ(v->tokens[3000].size(), 20000U);
}

// The decoder's vocabulary: the same texts the model fixture uses, plus a few extra shapes.
tdtkit::decoder_tdt::ParakeetTDTDecoder text_decoder() {
    Vocabulary v;
    // By index: 0 the, 1 answer, 2 is, 3 "4", 4 "2", 5 <unk>, 6 <pad>, 7 x, 8 "5", 9 "<", 10 ">",
    // 11 "<>", 12 a, 13 ",", 14 empty, 15 été, and 16 is the blank.
    v.tokens = {"\u2581the", "\u2581answer",
                "\u2581is",  "4",
                "2",         "<unk>",
                "<pad>",     "\u2581x",
                "5",         "<",
                ">",         "<>",
                "\u2581a",   ",",
                "",          "\u2581\u00e9t\u00e9",
                "<blk>"};
    v.blank_id = v.tokens.size() - 1;
    return tdtkit::decoder_tdt::ParakeetTDTDecoder(std::move(v));
}

std::string text_of(const std::vector<std::uint64_t>& ids) {
    // Every token is put at frame 0 with no timestamp mode, so only the text is tested.
    const std::vector<std::uint64_t> frames(ids.size(), 0);
    return text_decoder().decode_with_timestamps(ids, frames, std::nullopt).text;
}

TEST(TranscriptText, TokensBecomeText) {
    const std::pair<std::vector<std::uint64_t>, std::string> cases[] = {
        {{0, 1, 2, 3, 4, 5, 16}, "the answer is 42<unk>"},  // "4" after two letters gets a space
        {{12, 8}, "a 5"},                                   // one letter "a" counts
        {{7, 8}, "x5"},                                     // any other single letter does not
        {{2, 13, 3}, "is,4"},                               // nor after punctuation
        {{15, 3}, "\u00e9t\u00e9 4"},                       // Unicode letters count
        {{3, 4, 8}, "425"},                                 // nor after a digit
        {{9, 10, 11, 6}, "<>"},      // "<" and ">" alone are kept; "<>", "<pad>" dropped
        {{2, 14}, "is"},             // an empty text counts as digits: " " is added
        {{0, 99, 1}, "the answer"},  // ids beyond the vocabulary are skipped
        {{}, ""},
    };
    for (const auto& [ids, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text_of(ids), text);
    }
}

TEST(TranscriptText, TimesComeFromEncoderFrames) {
    // Each frame is 0.08 s: " the" runs from frame 0 to the skipped id's frame 1 (0.08); " answer"
    // runs from frame 3 (0.24) to frame 10 (0.8); the last token " is" starts at 0.8 and ends 0.01
    // later.
    const std::vector<std::uint64_t> ids = {0, 99, 1, 2};
    const std::vector<std::uint64_t> frames = {0, 1, 3, 10};
    auto r = text_decoder().decode_with_timestamps(ids, frames, TimestampMode::Tokens);
    // The skipped id still ends the token before it.
    const std::vector<TimedToken> want = {
        {" the", 0.0F, 0.08F}, {" answer", 0.24F, 0.8F}, {" is", 0.8F, 0.81F}};
    EXPECT_EQ(r.tokens, want);
    EXPECT_EQ(r.text, "the answer is");
}

TEST(TranscriptText, SpecialTokenStillTakesPartInDigitSpacing) {
    // "<unk>" is kept and ends in a letter-free ">", so the digit after it gets no space.
    EXPECT_EQ(text_of({2, 5, 3}), "is<unk>4");
}

std::vector<TimedToken> timed(const std::vector<std::string>& texts) {
    // Token i starts at i seconds and ends half a second later, so a grouped word's times show
    // which tokens it took.
    std::vector<TimedToken> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out.push_back({texts[i], static_cast<float>(i), static_cast<float>(i) + 0.5F});
    }
    return out;
}

std::vector<std::string> texts(const std::vector<TimedToken>& tokens) {
    std::vector<std::string> out;
    for (const TimedToken& t : tokens) out.push_back(t.text);
    return out;
}

TEST(Timestamps, WordsFollowTheJoinRules) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{" hello", ",", " world", "."}, {"hello", ",", "world", "."}},
        {{" the", " The", " cat"}, {"the", "cat"}},  // repeat dropped in any case
        {{" don", "'t"}, {"don't"}},
        {{" well", "-", "known"}, {"well-known"}},
        {{" wor", "  ", "ld"}, {"wor", "ld"}},                      // white space ends a word
        {{"'tis", " so"}, {"'tis", "so"}},                          // the first token starts a word
        {{"\u2581\u2581go", " \u2581on"}, {"go", "\u2581on"}},      // marks, then spaces, stripped
        {{" a", " -b", " 'c"}, {"a-b'c"}},                          // space plus hyphen/apostrophe joins
        {{" \u00c9T\u00c9", " \u00e9t\u00e9"}, {"\u00c9T\u00c9"}},  // Unicode lowercase compare
        {{}, {}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(testing::PrintToString(in));
        EXPECT_EQ(texts(tdtkit::timestamps::group_by_words(timed(in))), out);
    }
}

TEST(Timestamps, WordTimesSpanTheirTokens) {
    // "hel" and "lo" give "hello" from 0 to 1.5; the repeated " The" at 3 is dropped; the bare " "
    // at 5 gives no word.
    const auto words = tdtkit::timestamps::group_by_words(timed({" hel", "lo", " the", " The", " cat", " "}));
    const std::vector<TimedToken> want = {{"hello", 0.0F, 1.5F}, {"the", 2.0F, 2.5F}, {"cat", 4.0F, 4.5F}};
    EXPECT_EQ(words, want);
}

TEST(Timestamps, SentencesEndAtStopMarks) {
    using tdtkit::timestamps::process_timestamps;
    const auto hello = timed({" hello", ",", " world", "."});
    const auto sentences = process_timestamps(hello, TimestampMode::Sentences);
    // The sentence runs from the start of " hello" (0) to the end of "." (3.5).
    EXPECT_EQ(sentences, (std::vector<TimedToken>{{"hello, world.", 0.0F, 3.5F}}));

    // The "." inside "3.5" ends no sentence; the "?" does, and the trailing " yes" forms a
    // sentence of its own.
    const auto more = timed({" it", " is", " 3.5", " now", " ok", "?", " yes"});
    EXPECT_EQ(texts(process_timestamps(more, TimestampMode::Sentences)),
              (std::vector<std::string>{"it is 3.5", "now ok?", "yes"}));
    EXPECT_EQ(process_timestamps(hello, TimestampMode::Tokens), hello);
    for (TimestampMode m : {TimestampMode::Tokens, TimestampMode::Words, TimestampMode::Sentences}) {
        EXPECT_TRUE(process_timestamps({}, m).empty());
    }
}

TEST(Timestamps, ModesGiveTheirFinalText) {
    Vocabulary v;
    v.tokens = {"\u2581hello", ",", "\u2581world", ".", "\u2581again", "<blk>"};
    const tdtkit::decoder_tdt::ParakeetTDTDecoder d(std::move(v));
    const std::vector<std::uint64_t> ids = {0, 1, 2, 3, 4};
    // The second sentence begins at " again", frame 4, so 4 × 0.08 = 0.32 s; in every mode the
    // text stays the same.
    const std::vector<std::uint64_t> frames = {0, 1, 2, 3, 4};
    EXPECT_EQ(d.decode_with_timestamps(ids, frames, TimestampMode::Tokens).text, "hello, world. again");
    EXPECT_EQ(d.decode_with_timestamps(ids, frames, TimestampMode::Words).text, "hello, world. again");
    const auto sentences = d.decode_with_timestamps(ids, frames, TimestampMode::Sentences);
    EXPECT_EQ(sentences.text, "hello, world. again");
    ASSERT_EQ(sentences.tokens.size(), 2U);
    EXPECT_FLOAT_EQ(sentences.tokens[1].start, 0.32F);
}

}  // namespace
