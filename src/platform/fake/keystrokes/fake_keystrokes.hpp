#pragma once
// Keystroke synthesis without a display: what would be typed is recorded, batch by batch.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keystrokes.hpp"

namespace platform::fake {

class FakeKeystrokes {
  public:
    struct Batch {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    KeystrokeOpener opener();

    void fail_open(std::string text);
    // The batch with this index (counting every batch typed so far) fails with `text`.
    void fail_batch(std::size_t index, std::string text);

    std::vector<Batch> batches() const;
    int connections_opened() const;

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<Batch> batches;
        int opened = 0;
        std::optional<std::string> open_failure;
        std::optional<std::pair<std::size_t, std::string>> batch_failure;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace platform::fake
