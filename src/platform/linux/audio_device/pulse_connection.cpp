/*
 * Opens one PulseAudio connection and serves blocking queries over it. connect() creates a
 * threaded main loop and a context, starts the loop, then waits under the loop's lock until the
 * context is ready or has failed. The state callback only signals the loop, so that wait() returns
 * and the state is read again. run() and defaults() follow the same pattern for operations: the
 * caller holds the lock, a libpulse callback fills a struct on the caller's stack and signals, and
 * the caller checks again. started_ tells the destructor whether the loop thread must be stopped.
 */
#include "platform/linux/audio_device/pulse_connection.hpp"

namespace platform::pulse {

// Registered with the connection's address as userdata. It runs on the loop thread with the lock
// held, so it only wakes whichever wait() is pending.
void PulseConnection::on_state(pa_context*, void* self) {
    static_cast<PulseConnection*>(self)->signal();
}

velnor::Result<std::shared_ptr<PulseConnection>> PulseConnection::connect(const std::string& app_name,
                                                                          const std::string& server) {
    using R = velnor::Result<std::shared_ptr<PulseConnection>>;
    // Held by shared_ptr because devices and their streams share it. An early error return
    // destroys it, and the destructor handles a half-built connection.
    auto connection = std::make_shared<PulseConnection>();
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return R::err("cannot create the PulseAudio main loop");
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), app_name.c_str());
    if (connection->context_ == nullptr) return R::err("cannot create a PulseAudio context");
    pa_context_set_state_callback(connection->context_, &PulseConnection::on_state, connection.get());
    // An empty server name passes null, so libpulse picks the server itself.
    // PA_CONTEXT_NOAUTOSPAWN keeps a missing daemon from being started.
    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return R::err(connection->last_error());
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
        return R::err("cannot start the PulseAudio main loop");
    }
    // From here on the loop thread runs, so the destructor must lock, disconnect and stop the loop
    // rather than only free it.
    connection->started_ = true;

    // The state is read under the lock, so the signal from on_state cannot slip in between the
    // check and wait(), which releases the lock while it waits.
    auto lock = connection->lock();
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(connection->context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return R::err(connection->last_error());
        connection->wait();
    }
    return R::ok(std::move(connection));
}

// With the loop running, the callback is cleared under the lock before disconnecting, so no late
// state change reaches this object. The lock's scope ends before the loop is stopped, because
// stopping joins the loop thread.
PulseConnection::~PulseConnection() {
    if (context_ != nullptr) {
        if (started_) {
            auto held = lock();
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        } else {
            pa_context_unref(context_);
        }
    }
    if (loop_ != nullptr) {
        if (started_) pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

// A null operation (the request could not be sent) returns at once. Otherwise the wait also ends
// when the context fails, so a dead server does not leave the caller waiting for a callback that
// never comes.
void PulseConnection::run(pa_operation* op) const {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && context_good()) wait();
    pa_operation_unref(op);
}

velnor::Result<PulseConnection::Defaults> PulseConnection::defaults() const {
    struct Query {
        const PulseConnection* self;
        Defaults names;
    } query{this, {}};
    auto held = lock();
    run(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            // The server info is valid only during this call, so the names are copied out before
            // signalling run().
            auto* q = static_cast<Query*>(data);
            if (info != nullptr) {
                if (info->default_source_name != nullptr) q->names.source = info->default_source_name;
                if (info->default_sink_name != nullptr) q->names.sink = info->default_sink_name;
            }
            q->self->signal();
        },
        &query));
    // A context that failed during the query reports its error, rather than returning empty names
    // that would read as no default device.
    if (!context_good()) return velnor::Result<Defaults>::err(last_error());
    return velnor::Result<Defaults>::ok(std::move(query.names));
}

}  // namespace platform::pulse
