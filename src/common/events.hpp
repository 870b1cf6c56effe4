// Events from the core to the pages. The shell implements the sink; tests record what was sent.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // To the listeners of every page.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // To the listeners of every page as emit() does, but only if the window `window_label` exists (shown
    // or hidden) when the event is delivered; dropped otherwise. The pages of other windows hear it too.
    virtual void emit_if_window(std::string_view window_label, std::string_view event,
                                std::string payload_json) = 0;
};

struct RecordedEvent {
    std::string window;  // the window emit_if_window() asked for; empty for emit()
    std::string event;
    std::string payload;
    bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventSink final : public EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({"", std::string(event), std::move(payload_json)});
    }
    void emit_if_window(std::string_view window_label, std::string_view event,
                        std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(window_label), std::string(event), std::move(payload_json)});
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace velnor
