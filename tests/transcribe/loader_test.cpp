// The model loader and the engine's locks, with real threads, a loopback model host and the
// generated recogniser.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "engine_support.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace engine_test;
using transcribe::Engine;
using transcribe::LoadPlan;
using transcribe::ModelState;

// Counts overlapping matches, because each search resumes one character past the last hit: "aaa"
// with needle "aa" finds positions 0 and 1, so the result is 2.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// One loader run with its standard-error lines.
std::string run_logged(Engine& engine, const LoadPlan& plan, velnor::EventSink& events) {
    // Capture must begin before the loader starts so that its first log line is kept;
    // GetCapturedStderr ends the capture and returns everything written since.
    testing::internal::CaptureStderr();
    transcribe::run_loader(engine, plan, events);
    return testing::internal::GetCapturedStderr();
}

// Matched byte for byte, so the em dash and the trailing newline must agree with the loader's own
// message.
const std::string kPurgeLine = "[transcribe] model load failed \u2014 purging + re-downloading once\n";

TEST(Loader, FreshInstallDownloadsThenReportsReady) {
    ModelHost host;
    host.serve_from_maker();
    TempDir tmp;
    Engine engine(host.catalog());
    velnor::RecordingEventSink events;
    // The second plan field permits downloading; the later tests show that with false there are no
    // requests and no purge.
    const std::string log = run_logged(engine, {tmp.path() / "m", true}, events);

    EXPECT_EQ(engine.state(), ModelState::Ready);
    EXPECT_EQ(final_events(events), std::vector<std::string>{R"({"state":"ready","pct":1.0})"});
    const auto all = events.events();
    ASSERT_GE(all.size(), 2U);
    // Every event except the last must be a download progress report, so nothing else may be
    // emitted before "ready".
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_TRUE(all[i].payload.starts_with(R"({"state":"downloading","pct":)")) << all[i].payload;
    }
    EXPECT_NE(log.find("[transcribe] downloading model to " + (tmp.path() / "m").string() + "\n"),
              std::string::npos);
    // A clean install must never take the purge-and-retry path.
    EXPECT_EQ(count(log, kPurgeLine), 0U);
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42");
}

TEST(Loader, BrokenFilesArePurgedAndFetchedOnceMore) {
    ModelHost host;
    host.serve_from_maker();
    TempDir tmp;
    host.write_broken_files(tmp.path());
    Engine engine(host.catalog());
    velnor::RecordingEventSink events;
    const std::string log = run_logged(engine, {tmp.path(), true}, events);

    // The load fails exactly once, and that failure is logged before the purge line.
    EXPECT_EQ(count(log, "[transcribe] failed to load model from "), 1U) << log;
    EXPECT_EQ(count(log, kPurgeLine), 1U) << log;
    EXPECT_LT(log.find("failed to load model"), log.find(kPurgeLine));
    EXPECT_EQ(engine.state(), ModelState::Ready);
    // The failure before the purge sends nothing; every file is fetched again.
    EXPECT_EQ(final_events(events), std::vector<std::string>{R"({"state":"ready","pct":1.0})"});
    EXPECT_GT(events.events().size(), 1U);
    // Three requests in all: the broken files trigger none before the purge, so every request
    // belongs to the single refetch pass.
    EXPECT_EQ(host.server().requests().size(), 3U);
}

TEST(Loader, NoNetworkMeansTwoPassesAndOneFailedEvent) {
    // Without serve_from_maker the host has no files to give.
    ModelHost host;  // every request answers 404
    TempDir tmp;
    Engine engine(host.catalog());
    velnor::RecordingEventSink events;
    const std::string log = run_logged(engine, {tmp.path() / "m", true}, events);

    EXPECT_EQ(engine.state(), ModelState::Failed);
    EXPECT_EQ(count(log, "[transcribe] model download failed: download vocab.txt: "), 2U) << log;
    EXPECT_EQ(count(log, kPurgeLine), 1U);
    // The first file already fails, so no progress event is sent; the only event is the final
    // "failed".
    EXPECT_EQ(events.events().size(), 1U);
    EXPECT_EQ(final_events(events), std::vector<std::string>{R"({"state":"failed","pct":1.0})"});
    // 2 passes × 3 attempts × 2 sources = 12, all spent on vocab.txt, because a pass stops at its
    // first failing file.
    EXPECT_EQ(host.server().requests().size(), 12U);  // two passes of three attempts on two sources
}

TEST(Loader, WithoutDownloadABrokenModelStaysFailed) {
    ModelHost host;
    host.serve_from_maker();
    TempDir tmp;
    host.write_broken_files(tmp.path());
    Engine engine(host.catalog());
    velnor::RecordingEventSink events;
    const std::string log = run_logged(engine, {tmp.path(), false}, events);
    EXPECT_EQ(engine.state(), ModelState::Failed);
    EXPECT_EQ(count(log, kPurgeLine), 0U);
    // With download forbidden, the broken files must stay on disk.
    EXPECT_TRUE(fs::exists(tmp.path() / "vocab.txt")) << "no purge without download permission";
    EXPECT_TRUE(host.server().requests().empty());
    EXPECT_EQ(final_events(events), std::vector<std::string>{R"({"state":"failed","pct":1.0})"});
}

// A run that ended mid-download leaves ".part" files; the next run of a loader that may download removes
// them all, also those of files a failing download never reaches. Another's directory is left alone.
TEST(Loader, PartialFilesOfAnEarlierRunAreRemovedFirst) {
    // The same setup runs twice, so that cleanup is shown to depend only on the permission to
    // download.
    for (const bool allow_download : {true, false}) {
        SCOPED_TRACE(allow_download ? "download allowed" : "no download");
        ModelHost host;  // every request answers 404: the download stops at the first file
        TempDir tmp;
        fs::create_directories(tmp.path());
        for (const auto& f : host.catalog().files)
            std::ofstream(tmp.path() / (f.local_name + ".part"), std::ios::binary) << std::string(4096, 'p');
        Engine engine(host.catalog());
        velnor::RecordingEventSink events;
        run_logged(engine, {tmp.path(), allow_download}, events);
        EXPECT_EQ(engine.state(), ModelState::Failed);
        for (const auto& f : host.catalog().files) {
            // The leftovers are removed exactly when downloading is allowed, and kept otherwise.
            EXPECT_EQ(fs::exists(tmp.path() / (f.local_name + ".part")), !allow_download) << f.local_name;
        }
    }
}

// The variable set but empty counts as set: the empty directory, no download and no purge.
TEST(Loader, EmptyModelDirVariableCountsAsSet) {
    ModelHost host;
    host.serve_from_maker();
    auto engine = std::make_shared<Engine>(host.catalog());
    auto events = std::make_shared<velnor::RecordingEventSink>();
    const testsupport::ScopedEnv model_dir("VELNOR_MODEL_DIR", "");
    testing::internal::CaptureStderr();
    // The answer is null and the load runs in the background, so the test waits at the next line
    // for the loader's event.
    auto answer = transcribe::retry_model(engine, events);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    ASSERT_TRUE(wait_until([&] { return !events->events().empty(); }));
    // Capture ends only after an event has arrived, so the loader's log line is already in the
    // buffer.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(final_events(*events), std::vector<std::string>{R"({"state":"failed","pct":1.0})"});
    // The two spaces are the empty directory path printed between "at" and "(no download)".
    EXPECT_NE(log.find("[transcribe] model missing at  (no download)\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, kPurgeLine), 0U);
    EXPECT_TRUE(host.server().requests().empty());
}

// A sink whose final event blocks until released, holding the loader run open.
class GateSink final : public velnor::EventSink {
  public:
    // Each call records its payload and wakes wait_for_emits, then blocks until release; after
    // that released_ stays true, so later calls return at once.
    void emit(std::string_view event, std::string payload) override {
        std::unique_lock lock(m_);
        payloads_.push_back(std::move(payload));
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        (void)event;
    }
    void emit_if_window(std::string_view, std::string_view, std::string) override {}
    // Returns once at least n emits are blocked or have passed, since waiting_ is never
    // decremented.
    void wait_for_emits(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return waiting_ >= n; });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(m_);
        return payloads_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool released_ = false;
    std::vector<std::string> payloads_;
};

// Only one loader runs at a time: requests during a run are folded into one more run after it.
TEST(Loader, RetryDuringARunWaitsForItAndRunsOnce) {
    ModelHost host;
    TempDir tmp;
    host.write_good_files(tmp.path());
    auto engine = std::make_shared<Engine>(host.catalog());
    auto sink = std::make_shared<GateSink>();
    const testsupport::ScopedEnv model_dir("VELNOR_MODEL_DIR", tmp.path().c_str());
    // The run finds good files and no download, so it goes straight to its final "ready" event and
    // blocks in the sink.
    transcribe::spawn_model_load(engine, sink);
    sink->wait_for_emits(1);  // the first run is at its final event
    // Both retries must return at once instead of blocking on the held run.
    ASSERT_TRUE(transcribe::retry_model(engine, sink));
    ASSERT_TRUE(transcribe::retry_model(engine, sink));
    EXPECT_EQ(sink->payloads().size(), 1U) << "no second loader while the first runs";
    sink->release();
    // Exactly one further run follows the release, because the two requests were folded into a
    // single run.
    ASSERT_TRUE(wait_until([&] { return sink->payloads().size() == 2; }));
    // The loader thread has ended once a new request starts a new one.
    ASSERT_TRUE(wait_until([&] { return engine->claim_loader({tmp.path(), false}); }));
    // No request is left queued behind that run.
    EXPECT_EQ(engine->next_loader_run(), std::nullopt);
    EXPECT_EQ(sink->payloads(),
              (std::vector<std::string>{R"({"state":"ready","pct":1.0})", R"({"state":"ready","pct":1.0})"}));
}

TEST(EngineLocks, EmptySamplesNeverWaitAndTranscriptionsQueue) {
    ModelHost host;
    Engine engine(host.catalog());
    // Loads from the fixture with download off, so this test needs nothing from the host.
    engine.load(fixture("model"), false, {});
    ASSERT_EQ(engine.state(), ModelState::Ready);

    std::future<std::string> queued;
    {
        // Holding the model lock stands in for a long transcription that is still running.
        auto held = transcribe::EngineTestAccess::lock_model(engine);
        // Empty samples return "" without taking the model lock; if they did take it, this wait
        // would time out.
        auto empty = std::async(std::launch::async, [&] { return engine.transcribe({}); });
        ASSERT_EQ(empty.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(empty.get(), "");
        queued = std::async(std::launch::async, [&] { return engine.transcribe(utterance()); });
        // A real utterance needs the model lock, so it is still blocked after 200 ms.
        EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(engine.state(), ModelState::Ready) << "the state lock is separate";
    }
    // Releasing the lock at the end of the scope lets the queued call finish with the full text.
    EXPECT_EQ(queued.get(), "the answer is 42");

    // Concurrent callers are served one after another, each with the whole text.
    std::vector<std::future<std::string>> many;
    for (int i = 0; i < 4; ++i)
        many.push_back(std::async(std::launch::async, [&] { return engine.transcribe(utterance()); }));
    for (auto& f : many) EXPECT_EQ(f.get(), "the answer is 42");
}

TEST(EngineLocks, ReloadWaitsForARunningTranscription) {
    ModelHost host;
    Engine engine(host.catalog());
    engine.load(fixture("model"), false, {});
    std::future<void> reload;
    {
        auto held = transcribe::EngineTestAccess::lock_model(engine);
        // The reload needs the model lock before it can swap in the new model, so it blocks while
        // the lock is held.
        reload = std::async(std::launch::async, [&] { engine.load(fixture("model"), false, {}); });
        EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // The state is set to Loading before the reload waits, and it stays readable because it
        // has a lock of its own.
        EXPECT_EQ(engine.state(), ModelState::Loading) << "the state says loading until the swap";
    }
    reload.get();
    EXPECT_EQ(engine.state(), ModelState::Ready);
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42");
}

}  // namespace
