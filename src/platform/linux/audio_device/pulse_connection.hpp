// One connection to the PulseAudio server: a threaded main loop and a ready context.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace platform::pulse {

class PulseConnection {
  public:
    static velnor::Result<std::shared_ptr<PulseConnection>> connect(const std::string& app_name,
                                                                    const std::string& server);
    PulseConnection() = default;
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    // Holds the main loop's lock; every call into libpulse is made under it.
    class Lock {
      public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }

      private:
        pa_threaded_mainloop* loop_;
    };

    Lock lock() const { return Lock(loop_); }
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    // Under the lock: waits for a callback's signal.
    void wait() const { pa_threaded_mainloop_wait(loop_); }
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
    bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

    // Under the lock: waits until the operation is done or the connection has failed.
    void run(pa_operation* op) const;

    // Names of the server's default source and sink (empty when there is none).
    struct Defaults {
        std::string source;
        std::string sink;
    };
    velnor::Result<Defaults> defaults() const;

  private:
    static void on_state(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

}  // namespace platform::pulse
