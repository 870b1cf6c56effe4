/*
 * Records typed text instead of synthesising keys: each connection from the opener appends every
 * batch, with its time, to state shared with FakeKeystrokes, and failures set by the test apply to
 * opening or to one batch index.
 */
#include "platform/fake/keystrokes/fake_keystrokes.hpp"

namespace platform::fake {
namespace {

// Templated on the state type so it can hold FakeKeystrokes' private Shared, which opener supplies
// from inside the class.
template <class Shared>
class Connection final : public KeystrokeConnection {
  public:
    explicit Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    velnor::Result<void> type_unicode(std::string_view utf8) override {
        std::lock_guard lock(shared_->mutex);
        // A failed batch is not recorded, so the count stays at the index and later batches keep
        // failing; with fail_batch(1, t) the first text is recorded and every one after it fails
        // with t.
        if (shared_->batch_failure && shared_->batch_failure->first == shared_->batches.size()) {
            return velnor::Result<void>::err(shared_->batch_failure->second);
        }
        shared_->batches.push_back({std::string(utf8), std::chrono::steady_clock::now()});
        return velnor::Result<void>::ok();
    }

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace

KeystrokeOpener FakeKeystrokes::opener() {
    return [shared = shared_]() -> velnor::Result<std::unique_ptr<KeystrokeConnection>> {
        std::lock_guard lock(shared->mutex);
        // The open failure is never cleared here, so every open after fail_open fails; opened
        // counts only successful opens.
        if (shared->open_failure) {
            return velnor::Result<std::unique_ptr<KeystrokeConnection>>::err(*shared->open_failure);
        }
        ++shared->opened;
        return std::unique_ptr<KeystrokeConnection>(std::make_unique<Connection<Shared>>(shared));
    };
}

void FakeKeystrokes::fail_open(std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->open_failure = std::move(text);
}

void FakeKeystrokes::fail_batch(std::size_t index, std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->batch_failure = std::make_pair(index, std::move(text));
}

std::vector<FakeKeystrokes::Batch> FakeKeystrokes::batches() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->batches;
}

int FakeKeystrokes::connections_opened() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
}

}  // namespace platform::fake
