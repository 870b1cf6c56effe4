// Differential test: every trained and hand-made definition must give the reference implementation's
// ids (with and without special tokens) and decoded text on the multilingual corpus, and the trained
// SentencePiece models must give spm_encode's own ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cleanup/tokenizer/tokenizer.hpp"

namespace {

using cleanup::tokenizer::Tokenizer;
using nlohmann::json;

// Runs the tokenizer against a reference driver: reference_rows starts Node on the reference
// script with a definition and the corpus, and reads back one JSON row per corpus text holding the
// ids with and without special tokens and the decoded text. The parameterized test loads each
// definition from the fixture directory and requires the same three results for every text. The
// SentencePiece tests compare three converted models with stored spm_encode ids and check that a
// few texts round-trip. Paths are built from VELNOR_FIXTURE_DIR, VELNOR_SOURCE_DIR and
// VELNOR_NODE.
const std::string kFixtures = std::string(VELNOR_FIXTURE_DIR) + "/cleanup_tokenizers/";
const std::string kCorpus = std::string(VELNOR_SOURCE_DIR) + "/tests/cleanup/tokenizer_corpus.jsonl";
const std::string kReference = std::string(VELNOR_SOURCE_DIR) + "/tests/cleanup/tokref/reference.mjs";

std::vector<std::string> corpus() {
    std::ifstream in(kCorpus);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line).get<std::string>());
    return out;
}

struct PipeClose {
    void operator()(FILE* f) const { pclose(f); }
};

std::vector<json> reference_rows(const std::string& definition) {
    const std::string command =
        "'" VELNOR_NODE "' '" + kReference + "' '" + definition + "' '" + kCorpus + "'";
    std::unique_ptr<FILE, PipeClose> pipe(popen(command.c_str(), "r"));
    // If the process cannot start, no rows come back, and the size check in the test fails instead
    // of indexing past the end.
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    // Reads the driver's whole output until end of file before splitting it into one JSON row per
    // line.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    std::vector<json> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) rows.push_back(json::parse(line));
    return rows;
}

Tokenizer load(const std::string& path) {
    auto tok = Tokenizer::from_file(path);
    EXPECT_TRUE(tok) << (tok ? "" : tok.error());
    return std::move(tok).value();
}

class ReferenceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceTest, MatchesReferenceImplementation) {
    const std::string definition = kFixtures + GetParam() + ".json";
    const auto texts = corpus();
    const auto rows = reference_rows(definition);
    // Row i must belong to text i, so any missing or extra row stops the test here.
    ASSERT_EQ(rows.size(), texts.size()) << "the reference driver failed; is tests/cleanup/tokref installed?";
    const Tokenizer tok = load(definition);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const auto with = tok.encode(texts[i], true);
        const auto without = tok.encode(texts[i], false);
        ASSERT_TRUE(with && without);
        EXPECT_EQ(*with, rows[i]["with"].get<std::vector<uint32_t>>());
        EXPECT_EQ(*without, rows[i]["without"].get<std::vector<uint32_t>>());
        // Decoding the ids with special tokens while skipping them must match the reference's
        // "decoded" field.
        const auto decoded = tok.decode(*with, true);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, rows[i]["decoded"].get<std::string>());
    }
}

INSTANTIATE_TEST_SUITE_P(Definitions, ReferenceTest,
                         ::testing::Values("unigram_t5", "unigram_spm", "unigram_whitespace", "unigram_marks",
                                           "unigram_accents", "bpe_llama", "bytelevel_bpe", "char_bpe"));

TEST(SentencePieceTest, ConvertedModelsGiveSpmEncodeIds) {
    std::ifstream in(kFixtures + "spm_ids.json");
    const json expected = json::parse(in);
    const auto texts = corpus();
    for (const char* name : {"unigram_spm", "unigram_marks", "bpe_llama"}) {
        SCOPED_TRACE(name);
        const Tokenizer tok = load(kFixtures + name + ".json");
        const json& ids = expected.at(name);
        ASSERT_EQ(ids.size(), texts.size());
        size_t compared = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (ids[i].is_null()) continue;  // spm_encode cannot take a line feed inside a text
            SCOPED_TRACE(texts[i]);
            const auto got = tok.encode(texts[i], false);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, ids[i].get<std::vector<uint32_t>>());
            ++compared;
        }
        // More than half the texts must be compared, so a file of mostly null entries cannot pass
        // unnoticed.
        EXPECT_GT(compared, texts.size() / 2);
    }
}

TEST(SentencePieceTest, DecodingRestoresTheText) {
    // Byte fallback and the metaspace mark must round-trip text that the vocabulary does not cover.
    const Tokenizer tok = load(kFixtures + "unigram_spm.json");
    // Texts the vocabulary does not cover go through byte fallback and the metaspace mark and must
    // come back unchanged.
    for (const std::string text :
         {"Ёлки зелёные, ещё раз", "Emoji 😀👍🏽 ok", "中文测试你好", "Grüße, naß"}) {
        const auto ids = tok.encode(text, true);
        ASSERT_TRUE(ids);
        const auto back = tok.decode(*ids, true);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, text);
    }
}

}  // namespace
