// Normalizers, pre-tokenizers and decoders, each built from its JSON definition.
#include <gtest/gtest.h>

#include <fstream>

#include "cleanup/tokenizer/components.hpp"

namespace {

using namespace cleanup::tokenizer;

// Builds each normalizer, pre-tokenizer and decoder from a JSON definition string with
// make_normalizer, make_pre_tokenizer and make_decoder, and compares its output with tables of
// expected results. The helpers parse the definition, run the component once and reduce the result
// to strings, so cases can be written as literals. The table tests loop over their cases and
// stream the definition with each failure. Separate tests cover a trained Precompiled map read
// from the fixture directory, Metaspace's "first" scheme across pieces, and the LoadError that
// each damaged or unknown definition must throw.
std::string normalize(const char* def, std::string text) {
    return make_normalizer(Json::parse(def))->normalize(std::move(text));
}

// Runs the pre-tokenizer in place on the pieces, then keeps only each piece's text, so expected
// lists are plain strings and whatever else a Piece carries is not compared.
std::vector<std::string> pre_tokenize(const char* def, std::vector<Piece> pieces) {
    make_pre_tokenizer(Json::parse(def))->pre_tokenize(pieces);
    std::vector<std::string> out;
    for (auto& p : pieces) out.push_back(p.text);
    return out;
}

// Wraps the whole text in one Piece flagged true, the flag the Metaspace "first" test below gives
// to the piece that begins the input.
std::vector<std::string> pre_tokenize(const char* def, std::string text) {
    return pre_tokenize(def, std::vector<Piece>{{std::move(text), true}});
}

// decode_chain returns one string per token rather than one joined text, so a decoder such as Fuse
// shows up as a shorter list: {"a", "b", " c"} becomes {"ab c"}.
std::vector<std::string> decode(const char* def, std::vector<std::string> tokens) {
    return make_decoder(Json::parse(def))->decode_chain(std::move(tokens));
}

struct NormCase {
    const char* def;
    const char* in;
    const char* out;
};

// Replace with a String pattern matches left to right without overlap: "abcabab" splits as
// ab|c|ab|ab and gives "xcxx". Prepend leaves empty text empty. In the Sequence, NFD comes first
// so the accents become separate marks that StripAccents can drop before Lowercase runs.
TEST(NormalizerTest, Table) {
    const NormCase cases[] = {
        {R"({"type":"NFC"})", "e\u0301", "\u00e9"},
        {R"({"type":"NFD"})", "\u00e9", "e\u0301"},
        {R"({"type":"NFKC"})", "\ufb01 \u00bd \uff21", "fi 1\u20442 A"},
        {R"({"type":"NFKD"})", "\u00c5", "A\u030a"},
        // Character by character: a final capital sigma stays σ, İ takes its full mapping.
        {R"({"type":"Lowercase"})", "ΟΔΟΣ Ёлки İ", "οδοσ ёлки i\u0307"},
        {R"({"type":"Strip","strip_left":true,"strip_right":true})", " \u3000a b\t\n", "a b"},
        {R"({"type":"Strip","strip_left":false,"strip_right":true})", "  a  ", "  a"},
        {R"({"type":"Strip","strip_left":true,"strip_right":false})", "  a  ", "a  "},
        {R"({"type":"StripAccents"})", "e\u0301a\u0308", "ea"},
        // Every mark goes: enclosing (a circle, a keycap), spacing (a Devanagari vowel sign), and the
        // emoji variation selector.
        {R"({"type":"StripAccents"})", "a\u20dd \u0915\u093e 1\ufe0f\u20e3", "a \u0915 1"},
        {R"({"type":"Replace","pattern":{"String":"ab"},"content":"x"})", "abcabab", "xcxx"},
        {R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":"\u2581"})", "a  b   c d",
         "a\u2581b\u2581c d"},
        {R"({"type":"Replace","pattern":{"Regex":"\\p{Cyrillic}+"},"content":"R"})", "ab где cd", "ab R cd"},
        {R"({"type":"Prepend","prepend":"\u2581"})", "hi", "\u2581hi"},
        {R"({"type":"Prepend","prepend":"\u2581"})", "", ""},
        {R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"},{"type":"Lowercase"}]})",
         "Ça Été", "ca ete"},
    };
    // EXPECT_EQ lets the loop continue past a failing case, and the streamed definition and input
    // identify which case failed.
    for (const auto& c : cases) EXPECT_EQ(normalize(c.def, c.in), c.out) << c.def << " on " << c.in;
}

// Reads the whole tokenizer definition from the fixture directory and builds only its "normalizer"
// member.
TEST(NormalizerTest, PrecompiledCharsmapOfTrainedModel) {
    // The map SentencePiece compiled for nmt_nfkc: NFKC plus its white-space rules.
    std::ifstream in(std::string(VELNOR_FIXTURE_DIR) + "/cleanup_tokenizers/unigram_t5.json");
    ASSERT_TRUE(in) << "fixture missing";
    const Json def = Json::parse(in);
    const auto norm = make_normalizer(def.at("normalizer"));
    // Fullwidth letters fold to their ASCII forms under the map's compatibility rules.
    EXPECT_EQ(norm->normalize("\uff46\uff55\uff4c\uff4c"), "full");
    EXPECT_EQ(norm->normalize("\ufb01ne"), "fine");
    EXPECT_EQ(norm->normalize("plain text, ё"), "plain text, ё");
    // The tab comes out as a single ordinary space.
    EXPECT_EQ(norm->normalize("a\tb"), "a b");
    // Clusters compose as far as the map has keys, however long they are.
    EXPECT_EQ(norm->normalize("e\u0301\u0301\u0301"), "\u00e9\u0301\u0301");
    // With two acutes, the first composes into é and the second stays a separate mark.
    EXPECT_EQ(norm->normalize("e\u0301\u0301"), "\u00e9\u0301");
    // Three Hangul jamo (initial, vowel and final) compose into one syllable.
    EXPECT_EQ(norm->normalize("\u1100\u1161\u11a8"), "\uac01");
    // The dot below and the circumflex both attach to e, giving one precomposed letter.
    EXPECT_EQ(norm->normalize("Vie\u0323\u0302t"), "Vi\u1ec7t");
}

// A damaged map and a string that is not base64 must both throw LoadError when the normalizer is
// built, before any normalize call.
TEST(NormalizerTest, PrecompiledRejectsDamagedMap) {
    EXPECT_THROW(make_normalizer(Json::parse(R"({"type":"Precompiled","precompiled_charsmap":"AAAA/w=="})")),
                 LoadError);
    EXPECT_THROW(
        make_normalizer(Json::parse(R"({"type":"Precompiled","precompiled_charsmap":"*notbase64*"})")),
        LoadError);
}

struct SplitCase {
    const char* def;
    const char* in;
    std::vector<std::string> out;
};

// Split on "-" over "a-b--c" shows every behavior: Removed drops the dashes, Isolated keeps each
// dash as its own piece, MergedWithPrevious and MergedWithNext glue each dash to a neighbour, and
// Contiguous keeps the adjacent "--" as one piece. With invert, the matches are what is kept, so
// Removed on "ab12cd3" leaves only "12" and "3".
TEST(PreTokenizerTest, Table) {
    const SplitCase cases[] = {
        {R"({"type":"WhitespaceSplit"})", " a  b\u3000c\n", {"a", "b", "c"}},
        // Word characters are Unicode ones: umlauts and Cyrillic stay inside their words.
        {R"({"type":"Whitespace"})", "Grüße, мир!! ok", {"Grüße", ",", "мир", "!!", "ok"}},
        {R"({"type":"Punctuation"})", "a,b..c", {"a", ",", "b", ".", ".", "c"}},
        {R"({"type":"Punctuation","behavior":"Contiguous"})", "a,b..c", {"a", ",", "b", "..", "c"}},
        {R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "a,b..c", {"a,", "b.", ".", "c"}},
        {R"({"type":"Punctuation","behavior":"Removed"})", "«a»¿b?", {"a", "b"}},
        {R"({"type":"Digits","individual_digits":true})", "ab12c3", {"ab", "1", "2", "c", "3"}},
        {R"({"type":"Digits","individual_digits":false})", "ab12c3", {"ab", "12", "c", "3"}},
        {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":false})",
         "a-b--c",
         {"a", "b", "c"}},
        {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated","invert":false})",
         "a-b--c",
         {"a", "-", "b", "-", "-", "c"}},
        {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":false})",
         "a-b--c",
         {"a-", "b-", "-", "c"}},
        {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":false})",
         "a-b--c",
         {"a", "-b", "-", "-c"}},
        {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":false})",
         "a-b--c",
         {"a", "-", "b", "--", "c"}},
        {R"({"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Isolated","invert":true})",
         "ab12cd",
         {"ab", "12", "cd"}},
        {R"({"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Removed","invert":true})",
         "ab12cd3",
         {"12", "3"}},
        {R"({"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"MergedWithNext","invert":false})",
         "one two  three",
         {"one", " two", "  three"}},
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})",
         "hi there",
         {"▁hi", "▁there"}},
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":true})",
         "hi there",
         {"hi", "▁there"}},
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":false})",
         "hi there",
         {"▁hi▁there"}},
        {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false})", " x", {"▁x"}},
        {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})",
         "Hi, you're  ok",
         {"Hi", ",", "Ġyou", "'re", "Ġ", "Ġok"}},
        {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":false})", "é x", {"ĠÃ©Ġx"}},
        {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
         "a1 22",
         {"a", "1", "2", "2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pre_tokenize(c.def, c.in), c.out) << c.def << " on " << c.in;
}

// With "first", a piece flagged false does not begin the input, so "c" gets no mark while "d"
// still gets one from its space.
TEST(PreTokenizerTest, MetaspaceFirstPrependsOnlyAtTheStartOfTheInput) {
    const char* def = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true})";
    // A piece that follows an added token does not begin the input.
    EXPECT_EQ(pre_tokenize(def, std::vector<Piece>{{"a b", true}, {"c d", false}}),
              (std::vector<std::string>{"▁a", "▁b", "c", "▁d"}));
    // Text that already starts with the replacement gets no second one.
    EXPECT_EQ(pre_tokenize(def, std::vector<Piece>{{"▁a", true}}), (std::vector<std::string>{"▁a"}));
}

struct DecodeCase {
    const char* def;
    std::vector<std::string> in;
    std::vector<std::string> out;
};

// Strip removes up to start copies of content from the front and up to stop copies from the back:
// "xxxaxx" with 2 and 1 becomes "xax". ByteFallback joins consecutive valid byte tokens into one
// string, so four tokens give three, and "<0x4G>" is not a hex byte and passes through. In the
// Sequence, Replace turns the marks into spaces, ByteFallback joins the four bytes into the emoji,
// Fuse gives " Hi 😀", and Strip drops the leading space.
TEST(DecoderTest, Table) {
    const DecodeCase cases[] = {
        // Every mark of the first token is dropped; later marks become spaces.
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})",
         {"▁Hel", "lo", "▁wor▁ld"},
         {"Hel", "lo", " wor ld"}},
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":true})",
         {"▁a", "▁b"},
         {" a", " b"}},
        {R"({"type":"Replace","pattern":{"String":"▁"},"content":" "})", {"▁a▁", "b"}, {" a ", "b"}},
        {R"({"type":"ByteFallback"})", {"a", "<0xC3>", "<0xA9>", "b"}, {"a", "é", "b"}},
        // Bytes that do not form UTF-8 give one replacement character per byte token.
        {R"({"type":"ByteFallback"})",
         {"<0xC3>", "x", "<0xFF>", "<0xE2>"},
         {"\ufffd", "x", "\ufffd", "\ufffd"}},
        {R"({"type":"ByteFallback"})", {"<0x4G>", "<0x41>"}, {"<0x4G>", "A"}},
        {R"({"type":"Fuse"})", {"a", "b", " c"}, {"ab c"}},
        {R"({"type":"Strip","content":" ","start":1,"stop":0})", {"  a ", " b"}, {" a ", "b"}},
        {R"({"type":"Strip","content":"x","start":2,"stop":1})", {"xxxaxx"}, {"xax"}},
        {R"({"type":"ByteLevel"})", {"Hi", "Ġthere", "ĠÃ©"}, {"Hi there é"}},
        // A lone lead byte decodes to one replacement character.
        {R"({"type":"ByteLevel"})", {"Ã", "a"}, {"\ufffda"}},
        {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
            {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})",
         {"▁Hi", "▁", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"},
         {"Hi 😀"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.def, c.in), c.out) << c.def;
}

// Each unknown type must throw a LoadError whose message names it, even when the type sits inside
// a Sequence; FAIL() is reached only if nothing was thrown.
TEST(ComponentTest, UnknownTypesAreNamed) {
    try {
        make_normalizer(Json::parse(R"({"type":"BertNormalizer"})"));
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_STREQ(e.what(), "unknown normalizer type `BertNormalizer`");
    }
    try {
        make_pre_tokenizer(
            Json::parse(R"({"type":"Sequence","pretokenizers":[{"type":"CharDelimiterSplit"}]})"));
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_STREQ(e.what(), "unknown pre-tokenizer type `CharDelimiterSplit`");
    }
    try {
        make_decoder(Json::parse(R"({"type":"WordPiece"})"));
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_STREQ(e.what(), "unknown decoder type `WordPiece`");
    }
    // A regex that does not compile, an unknown split behavior and an unknown prepend scheme are
    // also load errors rather than runtime ones.
    EXPECT_THROW(make_pre_tokenizer(Json::parse(R"({"type":"Split","pattern":{"Regex":"(unclosed"},
        "behavior":"Isolated","invert":false})")),
                 LoadError);
    EXPECT_THROW(
        make_pre_tokenizer(Json::parse(R"({"type":"Split","pattern":{"String":"a"},"behavior":"Sideways"})")),
        LoadError);
    EXPECT_THROW(make_pre_tokenizer(Json::parse(R"({"type":"Metaspace","prepend_scheme":"sometimes"})")),
                 LoadError);
}

}  // namespace
