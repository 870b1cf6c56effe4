// The start-up recovery of a long recording's journal, against the same start without it:
//
//   store_recovery_bench [--minutes 120] [--repeat N] [--timeout SECONDS]
//
// Writes a journal of MINUTES of 16 kHz mono speech (the speech fixture again and again, a second of
// silence after each) into a temporary data directory, then, each in a process of its own: the speech
// engine loaded with the generated model and one chunk transcribed (the idle process), then the recovery
// from recover_partial until its clip is stored, with the journal and without it. Prints the peak resident
// memory above idle of both, their difference and the journal's size, and the recovery's time; each the
// best of --repeat runs (default 1). Exit status 1 when a run fails or times out.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/generated_model.hpp"
#include "../support/child_figures.hpp"
#include "common/events.hpp"
#include "store/clips.hpp"
#include "store/recovery.hpp"
#include "transcribe/transcribe.hpp"

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::Figures;

namespace {

const fs::path kModel = fs::path(VELNOR_FIXTURE_DIR) / "speech" / "model";
const std::string kId = "r1700000000000000000";

// The journal a capture of that length leaves: header, then the f32 samples, written piece by piece.
bool write_journal(const fs::path& data_dir, int minutes) {
    fs::create_directories(data_dir / "recordings");
    std::ofstream out(data_dir / "recordings" / (kId + ".partial"), std::ios::binary);
    out.write("VLJ1\x80\x3e\x00\x00\x01\x00", 10);  // 16,000 Hz, one channel
    const std::vector<float> speech = testsupport::fixture_speech();
    if (speech.empty()) return false;
    const std::vector<float> piece = testsupport::repeated_speech(speech.size() + 16'000);
    std::uint64_t left = static_cast<std::uint64_t>(minutes) * 60 * 16'000;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(n * sizeof(float)));
        left -= n;
    }
    return static_cast<bool>(out);
}

model::Catalog fixture_catalog() {
    model::Catalog catalog;
    for (const char* name : {"vocab.txt", "decoder_joint-model.onnx", "encoder-model.onnx"}) {
        catalog.files.push_back({name, name, fs::file_size(kModel / name)});
    }
    return catalog;
}

// The start's recovery in this process; its figures line, or why it failed.
std::string recovery_work(const fs::path& data_dir, bool journal) {
    auto engine = std::make_shared<transcribe::Engine>(fixture_catalog());
    engine->load(kModel, false, {});
    if (engine->state() != transcribe::ModelState::Ready) return "the generated model did not load";
    // Idle: the model loaded and one chunk's worth of inference done, as in a running program.
    (void)engine->transcribe(std::vector<float>(16'000 * 60, 0.01f));
    store::ClipList clips;
    velnor::RecordingEventSink events;
    store::RecoveryContext ctx{
        data_dir,
        clips,
        events,
        {[engine] { return engine->state(); },
         [engine](std::vector<float> samples) { return engine->transcribe(std::move(samples)); }}};
    benchsupport::reset_peak();
    const long idle_kb = benchsupport::status_kb("VmRSS:").value_or(0);
    const auto start = Clock::now();
    const bool started = store::recover_partial(ctx);
    if (started != journal) return started ? "a recovery started without a journal" : "no recovery started";
    while (journal && clips.get().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double seconds = benchsupport::since(start);
    std::size_t samples = 0;
    if (journal) {
        const std::string& dur = clips.get()[0].dur;
        const auto colon = dur.find(':');
        samples = (std::stoul(dur.substr(0, colon)) * 60 + std::stoul(dur.substr(colon + 1))) * 16'000;
    }
    return benchsupport::figures_line(seconds, idle_kb, samples);
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 120;
    int repeat = 1;
    int timeout_s = 1800;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (v <= 0) return 2;
        if (a == "--minutes") {
            minutes = v;
        } else if (a == "--repeat") {
            repeat = v;
        } else if (a == "--timeout") {
            timeout_s = v;
        } else {
            std::fprintf(stderr,
                         "usage: store_recovery_bench [--minutes N] [--repeat N] [--timeout SECONDS]\n");
            return 2;
        }
    }
    benchsupport::TempDir dir("velnor-recovery-bench");
    if (dir.path.empty() || !fs::exists(kModel / "encoder-model.onnx")) {
        std::fprintf(stderr, "no scratch directory or no generated speech model at %s\n", kModel.c_str());
        return 1;
    }
    Figures with;
    Figures without;
    double journal_mb = 0;
    for (int round = 0; round < repeat; ++round) {
        const fs::path data = dir.path / ("data-" + std::to_string(round));
        if (!write_journal(data, minutes)) {
            std::fprintf(stderr, "could not write the journal\n");
            return 1;
        }
        journal_mb =
            static_cast<double>(fs::file_size(data / "recordings" / (kId + ".partial"))) / (1024.0 * 1024.0);
        const Figures w = benchsupport::in_child([&] { return recovery_work(data, true); }, timeout_s);
        const Figures o = benchsupport::in_child(
            [&] { return recovery_work(dir.path / ("empty-" + std::to_string(round)), false); }, timeout_s);
        if (!w.ok || !o.ok) {
            std::printf("recovery %d min failed: %s\n", minutes, (w.ok ? o.error : w.error).c_str());
            return 1;
        }
        if (round == 0 || w.peak_mb < with.peak_mb) with = w;
        if (round == 0 || o.peak_mb < without.peak_mb) without = o;
        fs::remove_all(data);
    }
    std::printf(
        "recovery %d min peak+ %.0f MB   without the journal %.0f MB   difference %.0f MB   journal %.0f MB"
        "   %.1f s   (%.0f samples, idle %.0f MB)\n",
        minutes, with.peak_mb, without.peak_mb, with.peak_mb - without.peak_mb, journal_mb, with.seconds,
        with.samples, with.idle_mb);
    return 0;
}
