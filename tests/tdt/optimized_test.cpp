// Optimized copies of the model files, on real sessions over the generated speech model: made once and
// reused, made again when a file changes or a copy is damaged, left out (with a note) where they cannot
// be kept, and recognising exactly what the files themselves recognise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "support/temp_dir.hpp"
#include "tdt/optimized.hpp"
#include "tdt/parakeet_tdt.hpp"

namespace {

namespace fs = std::filesystem;
using tdtkit::parakeet_tdt::ParakeetTDT;
using testsupport::TempDir;

// These files are copied into every test model directory, and into the small file system in the
// free-space test.
const char* const kModelFiles[] = {"vocab.txt", "encoder-model.onnx", "decoder_joint-model.onnx"};

// A model directory of its own holding the generated model's files.
struct ModelDir {
    // The members are initialised in declaration order, so temp must come before dir and dir
    // before store, which both build on it.
    TempDir temp;
    fs::path dir = temp / "model";
    fs::path store = dir / "optimized";

    // Each ModelDir has its own copies of the fixture files, so one test's store never meets
    // another's.
    ModelDir() {
        fs::create_directories(dir);
        for (const char* name : kModelFiles) fs::copy_file(tdt_test::fixture("model") / name, dir / name);
    }

    // Only the store location is set; every other setting stays at its default.
    tdtkit::execution::ModelConfig config() const {
        tdtkit::execution::ModelConfig c;
        c.optimized_dir = store;
        return c;
    }

    // The copies in the store by name, each with whether it still holds the mark `mark_all` left in it
    // (a copy made again does not).
    std::map<std::string, bool> entries() const {
        std::map<std::string, bool> found;
        // The error_code form means a store that does not exist yet gives an empty map instead of
        // throwing.
        std::error_code ec;
        for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
            // The map is ordered by name, so the decoder_joint copy always comes before the
            // encoder copy, which the tests read through begin() and the entry after it.
            found[it->path().filename().string()] = fs::exists(it->path() / "mark");
        }
        return found;
    }
    void mark_all() const {
        for (const auto& e : fs::directory_iterator(store)) testsupport::write_file(e.path() / "mark", "");
    }
};

// 8000 samples of a sine at 16 kHz is half a second of audio, enough for the fixture model to emit
// its tokens.
std::vector<float> noise_samples(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.3F * std::sin(0.05F * static_cast<float>(i));
    return out;
}

// The text and the timed tokens, as one comparable line.
std::string recognised(ParakeetTDT& tdt) {
    // to_string prints each time with six decimals, so two lines compare equal only when the text
    // and every token time agree.
    auto r = tdt.transcribe_samples(noise_samples(8000), 16000, 1, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().display();
    // Failure gives an empty line, which the tests check against so that two failures cannot pass
    // as equal.
    if (!r.ok()) return {};
    std::string line = r->text;
    for (const auto& t : r->tokens)
        line += "|" + t.text + "@" + std::to_string(t.start) + "-" + std::to_string(t.end);
    return line;
}

// No config means no store, so this transcript from the plain files is the reference each
// optimized load must match.
std::string from_files_alone(const fs::path& dir) {
    auto tdt = ParakeetTDT::from_pretrained(dir, std::nullopt);
    EXPECT_TRUE(tdt.ok()) << tdt.error().display();
    return tdt.ok() ? recognised(*tdt) : std::string();
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

TEST(OptimizedCopies, MadeOnceReusedAndRecogniseAsTheFilesDo) {
    ModelDir m;
    // The files are recognised once before any store exists, so every later comparison is against
    // untouched sessions.
    const std::string expected = from_files_alone(m.dir);
    ASSERT_FALSE(expected.empty());

    auto first = ParakeetTDT::from_pretrained(m.dir, m.config());
    ASSERT_TRUE(first.ok()) << first.error().display();
    // gtest evaluates the streamed message only when the expectation fails, that is, only when
    // there is at least one note for front() to read.
    EXPECT_TRUE(first->load_notes().empty()) << first->load_notes().front();
    EXPECT_EQ(recognised(*first), expected);
    const auto made = m.entries();
    ASSERT_EQ(made.size(), 2U);
    // Each entry name is the model file's name followed by a dot and a suffix; 'd' sorts before
    // 'e', so the decoder_joint entry is first.
    EXPECT_TRUE(starts_with(made.begin()->first, "decoder_joint-model.onnx."));
    EXPECT_TRUE(starts_with(std::next(made.begin())->first, "encoder-model.onnx."));
    for (const auto& [name, marked] : made) {
        EXPECT_TRUE(fs::exists(m.store / name / "stamp")) << name;
        EXPECT_TRUE(fs::exists(m.store / name / "model.onnx")) << name;
    }
    // Marking the copies before the second load shows whether that load reused them or made them
    // again.
    m.mark_all();

    auto again = ParakeetTDT::from_pretrained(m.dir, m.config());
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_TRUE(again->load_notes().empty());
    // Both entries still carry their mark under the same names, which means the second load opened
    // the existing copies.
    EXPECT_EQ(m.entries(), (std::map<std::string, bool>{{made.begin()->first, true},
                                                        {std::next(made.begin())->first, true}}))
        << "the copies were made again";
    EXPECT_EQ(recognised(*again), expected);
    // The published files stay as they were: nothing is added beside them but the store.
    std::vector<std::string> names;
    // The listing is sorted because directory_iterator gives no defined order.
    for (const auto& e : fs::directory_iterator(m.dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"decoder_joint-model.onnx", "encoder-model.onnx", "optimized",
                                               "vocab.txt"}));
}

TEST(OptimizedCopies, MadeAgainForAChangedFileTheOldOneRemoved) {
    ModelDir m;
    ASSERT_TRUE(ParakeetTDT::from_pretrained(m.dir, m.config()).ok());
    m.mark_all();
    const auto before = m.entries();

    // The same bytes in a new file (as a new download puts them): another file for the copies.
    const fs::path encoder = m.dir / "encoder-model.onnx";
    // Copying and then renaming puts the same bytes at the encoder path as a different file, as a
    // fresh download would.
    fs::copy_file(encoder, m.temp / "encoder.tmp");
    fs::rename(m.temp / "encoder.tmp", encoder);
    auto tdt = ParakeetTDT::from_pretrained(m.dir, m.config());
    ASSERT_TRUE(tdt.ok()) << tdt.error().display();
    const auto after = m.entries();
    ASSERT_EQ(after.size(), 2U);
    // Name order puts the decoder_joint entry first; it must keep both its name and its mark.
    EXPECT_EQ(*after.begin(), *before.begin()) << "the unchanged file's copy stays";
    // The encoder's entry has a new name and no mark, and with only two entries left the old one
    // has been removed.
    EXPECT_NE(std::next(after.begin())->first, std::next(before.begin())->first);
    EXPECT_FALSE(std::next(after.begin())->second);
    EXPECT_EQ(recognised(*tdt), from_files_alone(m.dir));
}

TEST(OptimizedCopies, ADamagedCopyIsMadeAgain) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& entry)> damage;
    };
    const std::vector<Case> cases = {
        {"its graph is garbage",
         [](const fs::path& e) { testsupport::write_file(e / "model.onnx", "garbage"); }},
        {"its graph is gone", [](const fs::path& e) { fs::remove(e / "model.onnx"); }},
        {"its stamp names another file",
         [](const fs::path& e) { testsupport::write_file(e / "stamp", "copy 1\nfile other.onnx\n"); }},
        {"its weights are cut short",
         [](const fs::path& e) {
             // Per the comment above, only the decoder_joint copy keeps its weights in a separate
             // data file; a failed ASSERT here leaves only this lambda.
             const fs::path data = e / "model.onnx.data";
             ASSERT_TRUE(fs::exists(data));
             fs::resize_file(data, fs::file_size(data) / 2);
         }},
    };
    // Each case damages a fresh directory, so one repair cannot hide another case's damage.
    for (const Case& c : cases) {
        ModelDir m;
        const std::string expected = from_files_alone(m.dir);
        ASSERT_TRUE(ParakeetTDT::from_pretrained(m.dir, m.config()).ok());
        m.mark_all();
        const auto made = m.entries();
        // The decoder-joint network's copy: the one with weights in a file of their own.
        const std::string damaged = made.begin()->first;
        c.damage(m.store / damaged);

        auto tdt = ParakeetTDT::from_pretrained(m.dir, m.config());
        ASSERT_TRUE(tdt.ok()) << c.what << ": " << tdt.error().display();
        EXPECT_TRUE(tdt->load_notes().empty()) << c.what;
        EXPECT_EQ(recognised(*tdt), expected) << c.what;
        const auto now = m.entries();
        ASSERT_EQ(now.size(), 2U) << c.what;
        // The file and the settings have not changed, so the entry keeps its name, and the missing
        // mark shows it was rebuilt.
        EXPECT_FALSE(now.at(damaged)) << c.what << ": not made again";
        // The encoder entry must keep its name and its mark: only the damaged copy is rebuilt.
        EXPECT_EQ(*std::next(now.begin()), *std::next(made.begin()))
            << c.what << ": the encoder's copy was fine";
    }
}

TEST(OptimizedCopies, WhereNoneCanBeKeptTheFilesServeWithANote) {
    ModelDir m;
    testsupport::write_file(m.temp / "a-file", "not a directory");
    tdtkit::execution::ModelConfig config;
    // The store path runs through a regular file, so the store directory can never be created.
    config.optimized_dir = m.temp / "a-file" / "optimized";
    auto tdt = ParakeetTDT::from_pretrained(m.dir, config);
    ASSERT_TRUE(tdt.ok()) << tdt.error().display();
    // There is one note for each model file, the encoder's first, and the load still succeeds.
    ASSERT_EQ(tdt->load_notes().size(), 2U);
    EXPECT_TRUE(starts_with(
        tdt->load_notes()[0],
        "could not keep an optimized copy of encoder-model.onnx in " + config.optimized_dir->string() + " ("))
        << tdt->load_notes()[0];
    // Each note gives the reason in parentheses and then says the session was built from the model
    // file.
    EXPECT_NE(tdt->load_notes()[0].find("); built from the file itself"), std::string::npos);
    EXPECT_TRUE(
        starts_with(tdt->load_notes()[1], "could not keep an optimized copy of decoder_joint-model.onnx"));
    EXPECT_EQ(recognised(*tdt), from_files_alone(m.dir));
}

// The model on a file system with room for its files but not for their copies: the room is looked at
// before anything is written.
TEST(OptimizedCopies, WithoutRoomForThemTheFilesServeWithANote) {
    TempDir temp;
    const fs::path dir = temp / "small";
    fs::create_directories(dir);
    // A 16 MiB tmpfs holds the model files, as the test's comment says, but not their copies;
    // mounting needs root, so otherwise the test is skipped.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "mounting a file system needs root";
    // The guard unmounts with MNT_DETACH even when a failed assertion returns early, so the
    // temporary directory can still be removed.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};
    for (const char* name : kModelFiles) fs::copy_file(tdt_test::fixture("model") / name, dir / name);
    tdtkit::execution::ModelConfig config;
    config.optimized_dir = dir / "optimized";
    auto tdt = ParakeetTDT::from_pretrained(dir, config);
    ASSERT_TRUE(tdt.ok()) << tdt.error().display();
    ASSERT_EQ(tdt->load_notes().size(), 2U);
    // The first note gives lack of free space as the reason.
    EXPECT_NE(tdt->load_notes()[0].find("(not enough free space: "), std::string::npos) << tdt->load_notes()[0];
    // Free space is checked before anything is written, so not even an empty store directory may
    // be left.
    EXPECT_FALSE(fs::exists(dir / "optimized")) << "nothing left of the attempt";
    EXPECT_EQ(recognised(*tdt), from_files_alone(dir));
}

TEST(OptimizedCopies, AModelFileTheRuntimeRefusesGivesItsOwnError) {
    ModelDir m;
    testsupport::write_file(m.dir / "encoder-model.onnx", "this is not a model");
    // Without a store the broken encoder is refused; with a store the same error must come
    // through, not one from the copying step.
    auto alone = ParakeetTDT::from_pretrained(m.dir, std::nullopt);
    ASSERT_FALSE(alone.ok());
    auto tdt = ParakeetTDT::from_pretrained(m.dir, m.config());
    ASSERT_FALSE(tdt.ok());
    EXPECT_EQ(tdt.error().display(), alone.error().display());
    // The failed load must not leave an empty store behind.
    EXPECT_FALSE(fs::exists(m.store)) << "an empty store is not left behind";
}

// Copies of files that changed, and what a maker that died in the middle left, go; a maker that is
// still at work (this process) keeps its directory.
TEST(OptimizedCopies, WhatOthersLeftIsTidiedAway) {
    ModelDir m;
    // The child exits at once and is reaped, so its pid names a process that is no longer running.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // A directory named after a dead pid is an abandoned attempt to make a copy and must go.
    const fs::path abandoned = m.store / (".making-" + std::to_string(dead) + "-0");
    // A directory named after this process's pid belongs to a maker that is still running and must
    // stay.
    const fs::path working = m.store / (".making-" + std::to_string(::getpid()) + "-999");
    // This name has the encoder's file name and a suffix that no current stamp gives, so it counts
    // as a copy of an older file.
    const fs::path stale = m.store / "encoder-model.onnx.0123456789abcdef";
    // The part before the suffix names a different model file, so this entry must not be treated
    // as a copy of the encoder.
    const fs::path other_file = m.store / "encoder-model.onnx-other.0123456789abcdef";
    // Each planted directory gets a model.onnx, so none of them is empty.
    for (const fs::path& d : {abandoned, working, stale, other_file})
        testsupport::write_file(d / "model.onnx", "x");

    ASSERT_TRUE(ParakeetTDT::from_pretrained(m.dir, m.config()).ok());
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(working));
    EXPECT_TRUE(fs::exists(other_file)) << "another model file's copy";
}

TEST(OptimizedCopies, StampsTellTheFileAndTheSettingsApart) {
    ModelDir m;
    ort::SessionOptions layout;
    layout.graph_optimization = ort::GraphOpt::Layout;
    ort::SessionOptions extended;
    extended.graph_optimization = ort::GraphOpt::Extended;
    const fs::path encoder = m.dir / "encoder-model.onnx";
    const std::string stamp = tdtkit::optimized::stamp(encoder, layout);
    // The stamp is text lines naming the file, the runtime, the processor and the optimization
    // level.
    for (const char* line : {"file encoder-model.onnx\n", "runtime 1.", "processor ", "optimization 3\n"}) {
        EXPECT_NE(stamp.find(line), std::string::npos) << line << " in\n" << stamp;
    }
    // The file's size in bytes is part of the stamp, so a file of a different length gets a
    // different stamp.
    EXPECT_NE(stamp.find("size " + std::to_string(fs::file_size(encoder)) + "\n"), std::string::npos);
    // Stamps are deterministic, and they change with the optimization setting or with the file.
    EXPECT_EQ(tdtkit::optimized::stamp(encoder, layout), stamp) << "the same file, the same stamp";
    EXPECT_NE(tdtkit::optimized::stamp(encoder, extended), stamp);
    EXPECT_NE(tdtkit::optimized::stamp(m.dir / "decoder_joint-model.onnx", layout), stamp);
    const std::string name = tdtkit::optimized::entry_name(encoder, stamp);
    // An entry name is the file name, a dot and 16 characters from the stamp: here 19 + 16 = 35
    // characters.
    EXPECT_EQ(name.size(), std::string("encoder-model.onnx.").size() + 16);
    EXPECT_NE(name, tdtkit::optimized::entry_name(encoder, tdtkit::optimized::stamp(encoder, extended)));
}

}  // namespace
