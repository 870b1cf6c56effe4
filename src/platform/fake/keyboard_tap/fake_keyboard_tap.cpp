/*
 * Lets a test play the keyboard tap: the source and every tap it starts share one mutex-guarded
 * state holding the running tap's hooks, a queued start failure and the last withheld codes. A
 * start either consumes the queued failure or installs the hooks and returns a tap. deliver then
 * passes events to those hooks until the tap is destroyed or end() drops them.
 */
#include "platform/fake/keyboard_tap/fake_keyboard_tap.hpp"
#include <utility>

namespace platform::fake {

struct FakeKeyboardSource::Shared {
    mutable std::mutex mutex;
    std::shared_ptr<TapHooks> hooks;  // set while a tap runs
    TapFailure next_failure = TapFailure::NoFailure;
    std::string next_text;
    int refreshes = 0;
    std::vector<std::int64_t> withheld;
};

class FakeKeyboardSource::Tap : public KeyboardTap {
  public:
    explicit Tap(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Dropping the hooks marks the source as not running; they are moved into a local so their
    // last release happens after the lock is gone.
    ~Tap() override {
        std::shared_ptr<TapHooks> hooks;
        {
            std::lock_guard lock(shared_->mutex);
            hooks = std::move(shared_->hooks);
        }
    }
    void refresh_withheld(std::vector<std::int64_t> codes, std::uint64_t generation) override {
        std::shared_ptr<TapHooks> hooks;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->refreshes;
            shared_->withheld = std::move(codes);
            hooks = shared_->hooks;
        }
        // Called outside the lock, with the same generation the refresh was given.
        if (hooks && hooks->withheld_applied) hooks->withheld_applied(generation);
    }

  private:
    std::shared_ptr<Shared> shared_;
};

std::shared_ptr<FakeKeyboardSource::Shared> FakeKeyboardSource::make_shared() {
    return std::make_shared<Shared>();
}

KeyboardTapFactory FakeKeyboardSource::factory() {
    return [shared = shared_](TapHooks hooks) {
        TapStart start;
        std::lock_guard lock(shared->mutex);
        if (shared->next_failure != TapFailure::NoFailure) {
            start.failure = std::exchange(shared->next_failure, TapFailure::NoFailure);
            start.text = std::move(shared->next_text);
            return start;
        }
        shared->hooks = std::make_shared<TapHooks>(std::move(hooks));
        // Each start forgets the codes of the previous tap, while refreshes keeps counting across
        // starts.
        shared->withheld.clear();
        start.tap = std::make_unique<Tap>(shared);
        return start;
    };
}

void FakeKeyboardSource::fail_next_start(TapFailure failure, std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->next_failure = failure;
    shared_->next_text = std::move(text);
}

std::optional<bool> FakeKeyboardSource::deliver(const TapEvent& event) {
    std::shared_ptr<TapHooks> hooks;
    {
        std::lock_guard lock(shared_->mutex);
        hooks = shared_->hooks;
    }
    // The hooks are copied under the lock but called outside it, so a hook may call back into the
    // source without locking the same non-recursive mutex twice.
    if (!hooks) return std::nullopt;
    return hooks->on_event(event);
}

bool FakeKeyboardSource::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->hooks != nullptr;
}

std::vector<std::int64_t> FakeKeyboardSource::withheld() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->hooks ? shared_->withheld : std::vector<std::int64_t>{};
}

int FakeKeyboardSource::refreshes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->refreshes;
}

void FakeKeyboardSource::end() {
    // Declared before the lock, so it is destroyed after the lock is released and the hooks' last
    // release runs unlocked.
    std::shared_ptr<TapHooks> hooks;
    std::lock_guard lock(shared_->mutex);
    hooks = std::move(shared_->hooks);
}

}  // namespace platform::fake
