/*
 * Checks, within one overall deadline, that a PulseAudio server answers and that its default
 * source exists. A private mainloop drives a context connected without autospawn. The code waits
 * for the context to be ready, asks the server info for the default source's name, then looks that
 * source up by name. Every wait goes through run_until with the same deadline, and any failure or
 * time-out yields false. The deleter types free the loop, context and operations at scope end.
 * Probe carries results out of the C callbacks.
 */
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <memory>
#include <string>

#include "platform/linux/permissions/linux_permissions.hpp"

namespace platform {

namespace {

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct OperationFree {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

struct Probe {
    bool answered = false;
    std::string default_source;
    bool source_found = false;
};

using Clock = std::chrono::steady_clock;

// Runs the loop until `done` or the deadline; false on time-out or a failed loop.
template <class Done>
bool run_until(pa_mainloop* loop, Clock::time_point deadline, Done done) {
    while (!done()) {
        // The remaining time, in microseconds, is the poll timeout for this round; each round
        // recomputes it, so the deadline bounds the whole wait.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Prepare, poll and dispatch together make up one loop iteration; a failure in any of them
        // ends the wait with false.
        if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}

}  // namespace

bool default_source_reachable(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return false;
    std::unique_ptr<pa_context, ContextFree> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "velnor"));
    if (!context) return false;
    // No autospawn: asking whether a microphone is there must not start a sound server.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;

    pa_context* c = context.get();
    auto state = [c] { return pa_context_get_state(c); };
    // Waiting stops at READY or at a failed or terminated state. The state is checked again
    // afterwards because stopping on failure also returns true from run_until.
    if (!run_until(loop.get(), deadline,
                   [&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }) ||
        state() != PA_CONTEXT_READY) {
        return false;
    }

    Probe probe;
    {
        // This block unrefs the server-info operation before the second query starts.
        std::unique_ptr<pa_operation, OperationFree> op(pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* p = static_cast<Probe*>(user);
                p->answered = true;
                // With no default source name, default_source stays empty and the check below
                // fails.
                if (info && info->default_source_name) p->default_source = info->default_source_name;
            },
            &probe));
        if (!op || !run_until(loop.get(), deadline, [&] { return probe.answered; })) return false;
    }
    if (probe.default_source.empty()) return false;

    // The flag is reset so the second query can reuse it.
    probe.answered = false;
    std::unique_ptr<pa_operation, OperationFree> op(pa_context_get_source_info_by_name(
        c, probe.default_source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* p = static_cast<Probe*>(user);
            // The callback runs once with eol 0 for each matching source, then once with eol
            // nonzero at the end (negative on error). Only the end marks the query answered.
            if (eol != 0) {
                p->answered = true;
            } else if (info) {
                p->source_found = true;
            }
        },
        &probe));
    if (!op || !run_until(loop.get(), deadline, [&] { return probe.answered; })) return false;
    return probe.source_found;
}

// Bounded at two seconds; an unreachable server or a missing source reads as Denied.
int LinuxPermissions::microphone_authorization() {
    return static_cast<int>(default_source_reachable(std::chrono::seconds(2)) ? MicAuthorization::Authorized
                                                                              : MicAuthorization::Denied);
}

}  // namespace platform
