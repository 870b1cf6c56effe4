// Whole tokenizers from small hand-written definitions: models, added tokens, templates and load errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cleanup/tokenizer/tokenizer.hpp"

namespace {

using cleanup::tokenizer::Tokenizer;
using nlohmann::json;
using Ids = std::vector<uint32_t>;

// Loads whole Tokenizer objects from small JSON definitions with from_json and checks encode ids,
// decode text, lookups and load errors. make and encode turn a failed result into a test failure
// that carries its error text. added, unigram and bpe assemble parts of a definition.
// words_tokenizer combines a Lowercase normalizer, a Metaspace pre-tokenizer and decoder using the
// "first" scheme, a template that appends </s>, a Unigram model and five added tokens with
// different flags, and the added-token tests depend on its ids. The load tests break one part of
// that definition at a time and match a fragment of the error.
Tokenizer make(const json& def) {
    auto tok = Tokenizer::from_json(def.dump());
    EXPECT_TRUE(tok) << (tok ? "" : tok.error());
    return std::move(tok).value();
}

// Records a failure with the error text but still returns empty ids, so the caller's comparison
// runs too. special is encode's second argument; with words_tokenizer, true appends the template's
// </s>.
Ids encode(const Tokenizer& tok, const std::string& text, bool special = false) {
    auto ids = tok.encode(text, special);
    EXPECT_TRUE(ids) << (ids ? "" : ids.error());
    return ids ? *ids : Ids{};
}

// Builds one added_tokens entry; by default the token is matched on the raw text, strips nothing
// and is not limited to whole words.
json added(uint32_t id, const std::string& content, bool special, bool normalized = false,
           bool lstrip = false, bool rstrip = false, bool single_word = false) {
    return {{"id", id},         {"content", content},       {"single_word", single_word}, {"lstrip", lstrip},
            {"rstrip", rstrip}, {"normalized", normalized}, {"special", special}};
}

// vocab is an array of [token, score] pairs whose position is the token id; unk_id may be null for
// a model without an unknown token.
json unigram(json vocab, json unk_id, bool byte_fallback) {
    return {{"type", "Unigram"}, {"unk_id", unk_id}, {"vocab", vocab}, {"byte_fallback", byte_fallback}};
}

TEST(UnigramTest, ViterbiPicksTheBestSegmentation) {
    const json vocab =
        json::array({{"<unk>", 0.0}, {"a", -1.0}, {"b", -1.0}, {"ab", -1.5}, {"abc", -4.0}, {"c", -1.0}});
    const Tokenizer tok = make({{"model", unigram(vocab, 0, false)}});
    EXPECT_EQ(encode(tok, "ab"), (Ids{3}));      // -1.5 beats a + b = -2
    EXPECT_EQ(encode(tok, "abc"), (Ids{3, 5}));  // ab + c = -2.5 beats abc = -4
    EXPECT_EQ(encode(tok, "xxa"), (Ids{0, 1}));  // unknown characters fuse into one unknown token
    // x is unknown, a is id 1, and the adjacent unknowns "xy" fuse into one unknown token.
    EXPECT_EQ(encode(tok, "xaxy"), (Ids{0, 1, 0}));
    // Empty text gives no ids.
    EXPECT_EQ(encode(tok, ""), Ids{});
}

TEST(UnigramTest, ByteFallbackSpellsUnknownPiecesInBytes) {
    const json vocab = json::array({{"<unk>", 0.0}, {"<0xC3>", 0.0}, {"<0xA9>", 0.0}, {"a", -1.0}});
    const Tokenizer tok =
        make({{"model", unigram(vocab, 0, true)},
              {"decoder",
               {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}}});
    // é has no piece of its own, so its two UTF-8 bytes are spelled by the <0xC3> and <0xA9>
    // tokens, ids 1 and 2.
    EXPECT_EQ(encode(tok, "aé"), (Ids{3, 1, 2}));
    EXPECT_EQ(encode(tok, "ü"), (Ids{0}));  // no byte tokens for ü: the unknown token
    // ByteFallback turns the two byte tokens back into é, and Fuse joins the strings.
    auto text = tok.decode({3, 1, 2}, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "aé");
}

TEST(UnigramTest, MissingUnknownTokenIsAnEncodingError) {
    // With unk_id null the vocabulary is just "a" at id 0, and text made only of a still encodes.
    const Tokenizer tok = make({{"model", unigram(json::array({json::array({"a", -1.0})}), nullptr, false)}});
    EXPECT_EQ(encode(tok, "aa"), (Ids{0, 0}));
    const auto ids = tok.encode("ab", false);
    ASSERT_FALSE(ids);
    // b has no piece and there is no unknown token, so encode fails and its error names the
    // problem.
    EXPECT_NE(ids.error().find("unknown token"), std::string::npos);
}

// Fills every BPE field with a neutral value; update then replaces only the top-level keys given
// in extra.
json bpe(json vocab, json merges, json extra = json::object()) {
    json m = {{"type", "BPE"},
              {"dropout", nullptr},
              {"unk_token", nullptr},
              {"fuse_unk", false},
              {"byte_fallback", false},
              {"continuing_subword_prefix", nullptr},
              {"end_of_word_suffix", nullptr},
              {"vocab", vocab},
              {"merges", merges}};
    m.update(extra);
    return m;
}

TEST(BpeTest, MergesApplyByRankNotByPosition) {
    const json vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}};
    // "b c" ranks before "a b": "abc" becomes a + bc, and "a bc" is not a merge.
    const Tokenizer tok = make({{"model", bpe(vocab, json::array({"b c", "a b", "ab c"}))}});
    EXPECT_EQ(encode(tok, "abc"), (Ids{0, 4}));
    // "b c" never applies here, and "a b" merges both pairs into ab, id 3.
    EXPECT_EQ(encode(tok, "abab"), (Ids{3, 3}));
    // Pair form of merges is read the same way.
    const Tokenizer pairs =
        make({{"model", bpe(vocab, json::array({json::array({"a", "b"}), json::array({"ab", "c"})}))}});
    // With [a, b] and then [ab, c], "abc" merges step by step into the single token abc, id 5.
    EXPECT_EQ(encode(pairs, "abc"), (Ids{5}));
}

// fuse_unk turns the unknown run "xy" into one <unk>; without it, each unknown character gets its
// own.
TEST(BpeTest, UnknownCharactersAndByteFallback) {
    const json vocab = {{"<unk>", 0}, {"a", 1}, {"<0xC3>", 2}, {"<0xA9>", 3}};
    EXPECT_EQ(
        encode(make({{"model", bpe(vocab, json::array(), {{"unk_token", "<unk>"}, {"fuse_unk", true}})}}),
               "xya"),
        (Ids{0, 1}));
    EXPECT_EQ(encode(make({{"model", bpe(vocab, json::array(), {{"unk_token", "<unk>"}})}}), "xya"),
              (Ids{0, 0, 1}));
    // é is spelled by its byte tokens 2 and 3, while x has no byte token in this vocabulary and so
    // falls back to <unk>.
    EXPECT_EQ(
        encode(
            make({{"model", bpe(vocab, json::array(), {{"unk_token", "<unk>"}, {"byte_fallback", true}})}}),
            "éxa"),
        (Ids{2, 3, 0, 1}));
    // Without an unknown token an unknown character is dropped.
    EXPECT_EQ(encode(make({{"model", bpe(vocab, json::array())}}), "xa"), (Ids{1}));
}

TEST(BpeTest, SubwordPrefixSuffixAndIgnoreMerges) {
    const json vocab = {{"a", 0},       {"##b", 1},   {"a##b", 2},   {"ab", 3},
                        {"##c</w>", 4}, {"c</w>", 5}, {"##b</w>", 6}};
    const Tokenizer prefixed =
        make({{"model", bpe(vocab, json::array({"a ##b"}), {{"continuing_subword_prefix", "##"}})}});
    EXPECT_EQ(encode(prefixed, "ab"), (Ids{3}));  // the merged token drops the prefix of its right half
    const Tokenizer suffixed =
        make({{"model", bpe(vocab, json::array(),
                            {{"continuing_subword_prefix", "##"}, {"end_of_word_suffix", "</w>"}})}});
    // With both a prefix and a suffix, "ab" is a followed by the last character written "##b</w>",
    // id 6, and no merge combines them.
    EXPECT_EQ(encode(suffixed, "ab"), (Ids{0, 6}));
    const json v2 = {{"a", 0}, {"b", 1}, {"ab", 2}, {"abb", 3}};
    // The only merge makes "ab" and leaves the final b alone: ids 2 and 1.
    EXPECT_EQ(encode(make({{"model", bpe(v2, json::array({"a b"}))}}), "abb"), (Ids{2, 1}));
    // ignore_merges lets a word found whole in the vocabulary, here "abb", be taken as one token
    // before any merge.
    EXPECT_EQ(encode(make({{"model", bpe(v2, json::array({"a b"}), {{"ignore_merges", true}})}}), "abb"),
              (Ids{3}));
}

// Ids 0 to 8 are model pieces. </s> and <pad> reuse their vocabulary ids 7 and 8, while [L], [R]
// and XX take new ids 9 to 11, which is why vocab_size is 12 below. [L] strips to the left, [R]
// strips to the right, and XX is normalized and single_word.
json words_tokenizer() {
    // Whole words as Unigram pieces; added tokens around them.
    const json vocab = json::array({{"<unk>", 0.0},
                                    {"hello", -1.0},
                                    {"world", -1.0},
                                    {"▁", -2.0},
                                    {"▁hello", -1.0},
                                    {"▁world", -1.0},
                                    {"x", -3.0},
                                    {"</s>", 0.0},
                                    {"<pad>", 0.0}});
    return {{"added_tokens",
             {added(7, "</s>", true), added(8, "<pad>", true), added(9, "[L]", true, false, true, false),
              added(10, "[R]", true, false, false, true), added(11, "XX", false, true, false, false, true)}},
            {"normalizer", {{"type", "Lowercase"}}},
            {"pre_tokenizer",
             {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", true}}},
            {"post_processor",
             {{"type", "TemplateProcessing"},
              {"single",
               {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
              {"pair", json::array()},
              {"special_tokens",
               {{"</s>", {{"id", "</s>"}, {"ids", json::array({7})}, {"tokens", json::array({"</s>"})}}}}}}},
            {"decoder",
             {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", true}}},
            {"model", unigram(vocab, 0, false)}};
}

TEST(AddedTokenTest, SplitStripAndSingleWord) {
    const Tokenizer tok = make(words_tokenizer());
    // "first" gives the first word a ▁ mark and the space gives the second word one: ▁hello
    // ▁world.
    EXPECT_EQ(encode(tok, "hello world"), (Ids{4, 5}));
    // The single template appends </s>, id 7, when special tokens are on.
    EXPECT_EQ(encode(tok, "hello world", true), (Ids{4, 5, 7}));
    // An added token inside the text; the piece after it does not begin the input ("first" scheme).
    EXPECT_EQ(encode(tok, "hello</s>world"), (Ids{4, 7, 2}));
    // lstrip swallows the spaces before [L], rstrip those after [R].
    EXPECT_EQ(encode(tok, "hello  [L]world"), (Ids{4, 9, 2}));
    EXPECT_EQ(encode(tok, "hello[R]  world"), (Ids{4, 10, 2}));
    // "XX" is normalized (matched after lower-casing) and single_word.
    EXPECT_EQ(encode(tok, "Xx hello"), (Ids{11, 4}));
    // Inside "xxx", XX is not a whole word, so the text goes to the model: ▁ followed by three x
    // pieces.
    EXPECT_EQ(encode(tok, "xxx"), (Ids{3, 6, 6, 6}));
    // Added tokens are matched leftmost-longest, not inside other special tokens' text.
    EXPECT_EQ(encode(tok, "<pad></s>", true), (Ids{8, 7, 7}));
}

TEST(AddedTokenTest, LookupsAndDecoding) {
    const Tokenizer tok = make(words_tokenizer());
    // token_to_id looks up added tokens and model pieces alike, and gives nullopt for a string
    // that is neither.
    EXPECT_EQ(tok.token_to_id("[L]"), 9U);
    EXPECT_EQ(tok.token_to_id("▁hello"), 4U);
    EXPECT_EQ(tok.token_to_id("nope"), std::nullopt);
    EXPECT_EQ(tok.id_to_token(10), "[R]");
    EXPECT_EQ(tok.id_to_token(1), "hello");
    EXPECT_EQ(tok.id_to_token(999), std::nullopt);
    EXPECT_EQ(tok.vocab_size(), 12U);
    // skip drops the special tokens 7 and 8, and 999 has no token yet does not make decoding fail.
    // The Metaspace decoder drops the first mark and turns the second into a space.
    auto skip = tok.decode({4, 5, 7, 8, 999}, true);
    ASSERT_TRUE(skip);
    EXPECT_EQ(*skip, "hello world");
    auto keep = tok.decode({4, 5, 7}, false);
    ASSERT_TRUE(keep);
    // When kept, </s> is appended with no space before it.
    EXPECT_EQ(*keep, "hello world</s>");
    // Without a decoder tokens are joined with spaces.
    json plain = words_tokenizer();
    plain.erase("decoder");
    auto joined = make(plain).decode({4, 5}, false);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, "▁hello ▁world");
}

// Each case replaces one key of words_tokenizer with a broken value, or gives text that is not a
// JSON object, and the error must contain the expected fragment.
TEST(LoadTest, ErrorsNameTheProblem) {
    struct Case {
        std::string text;
        std::string expected;
    };
    json base = words_tokenizer();
    auto with = [&](const char* key, json value) {
        json d = base;
        d[key] = std::move(value);
        return d.dump();
    };
    const Case cases[] = {
        {"{not json", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {with("normalizer", {{"type", "BertNormalizer"}}), "unknown normalizer type `BertNormalizer`"},
        {with("pre_tokenizer", {{"type", "BertPreTokenizer"}}),
         "unknown pre-tokenizer type `BertPreTokenizer`"},
        {with("post_processor", {{"type", "RobertaProcessing"}}),
         "unknown post-processor type `RobertaProcessing`"},
        {with("decoder", {{"type", "CTC"}}), "unknown decoder type `CTC`"},
        {with("model", {{"type", "WordPiece"}, {"vocab", json::object()}}), "unknown model type `WordPiece`"},
        {with("model", nullptr), "has no model"},
        {with("model", unigram(json::array({json::array({"a", "high"})}), 0, false)), "[token, score]"},
        {with("model", unigram(json::array({json::array({"a", 1.0})}), 5, false)), "unk_id"},
        {with("model", bpe({{"a", 0}}, json::array({"a b"}))), "outside the vocabulary"},
        {with("model", bpe({{"a", 0}}, json::array({"ab"}))), "two tokens"},
        {with("added_tokens", json::array({{{"content", "x"}}})), "missing field `id`"},
        {with("normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "[a-"}}}, {"content", ""}}),
         "invalid regular expression"},
    };
    for (const auto& c : cases) {
        const auto tok = Tokenizer::from_json(c.text);
        ASSERT_FALSE(tok) << c.text;
        EXPECT_NE(tok.error().find(c.expected), std::string::npos) << tok.error();
    }
    // A file that cannot be read gives an error that names its path.
    const auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

TEST(LoadTest, ImplicitModelTypes) {
    json d = words_tokenizer();
    // The loader must tell the model from its fields: the untyped [token, score] array still gives
    // ▁hello, and below, an untyped vocabulary object with merges works as BPE.
    d["model"].erase("type");
    EXPECT_EQ(encode(make(d), "hello"), (Ids{4}));
    json b = {{"model", {{"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", json::array({"a b"})}}}};
    EXPECT_EQ(encode(make(b), "ab"), (Ids{2}));
}

}  // namespace
