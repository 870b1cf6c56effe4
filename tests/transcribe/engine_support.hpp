// Shared pieces of the speech-engine tests: model directories, catalogs and a loopback host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/events.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transcribe/transcribe.hpp"

namespace transcribe {

struct EngineTestAccess {
    static std::unique_lock<std::mutex> lock_model(Engine& e) { return std::unique_lock(e.model_mutex_); }
};

}  // namespace transcribe

namespace engine_test {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) {
    return fs::path(VELNOR_FIXTURE_DIR) / "speech" / name;
}

using testsupport::read_bytes;

using testsupport::TempDir;

// The generated recogniser served as the "model": the table holds its three files' sizes and
// the server answers for both sources (404 until told otherwise).
class ModelHost {
  public:
    explicit ModelHost(const fs::path& source = fixture("model")) {
        for (const char* name : {"vocab.txt", "decoder_joint-model.onnx", "encoder-model.onnx"}) {
            files_.push_back(read_bytes(source / name));
            catalog_.files.push_back({name, std::string(name) + ".remote", files_.back().size()});
        }
        catalog_.maker_base = server_.url("/maker");
        catalog_.hub_base = server_.url("/hub");
    }

    void serve_from_maker() {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            server_.route("/maker/" + catalog_.files[i].local_name,
                          [this, i](const testsupport::HttpRequest& r) {
                              return testsupport::serve_range(r, files_[i]);
                          });
        }
    }

    // Files of the right sizes whose content no runtime accepts.
    void write_broken_files(const fs::path& dir) const {
        fs::create_directories(dir);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            std::ofstream(dir / catalog_.files[i].local_name, std::ios::binary)
                << std::string(files_[i].size(), i == 0 ? 'a' : '\x7f');
        }
    }

    void write_good_files(const fs::path& dir) const {
        fs::create_directories(dir);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            std::ofstream(dir / catalog_.files[i].local_name, std::ios::binary) << files_[i];
        }
    }

    const model::Catalog& catalog() const { return catalog_; }
    testsupport::HttpServer& server() { return server_; }

  private:
    testsupport::HttpServer server_;
    std::vector<std::string> files_;
    model::Catalog catalog_;
};

inline std::vector<float> utterance() {
    std::vector<float> out(8000);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.2F * std::sin(0.03F * static_cast<float>(i));
    return out;
}

// Everything but the download progress: the final events of the loader runs.
inline std::vector<std::string> final_events(const velnor::RecordingEventSink& sink) {
    std::vector<std::string> out;
    for (const velnor::RecordedEvent& e : sink.events()) {
        EXPECT_EQ(e.event, "model-status");
        EXPECT_EQ(e.window, "");
        if (!e.payload.starts_with(R"({"state":"downloading",)")) out.push_back(e.payload);
    }
    return out;
}

using testsupport::wait_until;

}  // namespace engine_test
