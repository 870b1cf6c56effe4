/*
 * Routes a page's command call to the body registered under its name. add checks the name and
 * argument kind against the command table and stores the body under a mutex. dispatch looks the
 * body up, validates its one argument, and runs it on the calling thread, or on the worker pool
 * when the table marks the command async. Entries are held as shared_ptr, so a running body keeps
 * its entry alive. A found command answers its Reply once, with the body's result, an argument
 * error or a caught exception's message, and invoke answers unknown names with a not-found error.
 */
#include "app/dispatcher.hpp"

#include <exception>

#include "common/type_error.hpp"

namespace app {

namespace {

std::string arg_error(const CommandDef& def, std::string_view detail) {
    // For set_proxy_url the text begins "invalid args `url` for command `set_proxy_url`: "
    // followed by the detail.
    std::string out = "invalid args `";
    out.append(def.key);
    out.append("` for command `");
    out.append(def.name);
    out.append("`: ");
    out.append(detail);
    return out;
}

// The body's argument, or the argument error the page gets instead.
velnor::Result<velnor::Json> take_argument(const CommandDef& def, const velnor::Json& args) {
    const std::string key(def.key);
    // Args that are not an object, such as an array or null, get the same missing-key error as an
    // object without the key.
    if (!args.is_object() || !args.contains(key)) {
        return velnor::Error{
            arg_error(def, "command " + std::string(def.name) + " missing required key " + key)};
    }
    const velnor::Json& value = args.at(key);
    // Only the kind's type is checked: a Text argument may be an empty string, and extra keys in
    // args are ignored.
    if (def.arg == ArgKind::Text && !value.is_string()) {
        return velnor::Error{arg_error(def, velnor::invalid_type(velnor::describe_value(value), "a string"))};
    }
    if (def.arg == ArgKind::Flag && !value.is_boolean()) {
        return velnor::Error{
            arg_error(def, velnor::invalid_type(velnor::describe_value(value), "a boolean"))};
    }
    // The value is copied out so that an async body owns its argument after args is gone.
    return value;
}

}  // namespace

CommandResult from_status(const velnor::Status& status) {
    // A failed status becomes an error result carrying its error, and success becomes nothing().
    if (!status) return velnor::Error{status.error()};
    return nothing();
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

void Reply::send(const CommandResult& result) {
    // The sent_ flag turns later sends into no-ops, so the sink sees at most one result. An empty
    // sink drops the result but still marks the reply sent.
    if (sent_) return;
    sent_ = true;
    if (sink_) sink_(result);
}

Dispatcher::Dispatcher(std::size_t async_workers) : pool_(async_workers) {}

velnor::Status Dispatcher::add_entry(std::string_view name, ArgKind kind, Entry entry) {
    // The name must be in the command table and its kind must match the overload used, all before
    // the map is locked. A second add under the same name fails and keeps the first body, since
    // emplace does not overwrite.
    const CommandDef* def = find_command(name);
    if (def == nullptr) return velnor::Error{"no command " + std::string(name) + " in the command table"};
    if (def->arg != kind) return velnor::Error{"command " + std::string(name) + " takes another argument"};
    entry.def = def;
    std::lock_guard lock(mutex_);
    if (!entries_.emplace(std::string(name), std::make_shared<const Entry>(std::move(entry))).second) {
        return velnor::Error{"command " + std::string(name) + " is already registered"};
    }
    return {};
}

velnor::Status Dispatcher::add(std::string_view name, NoArgBody body) {
    return add_entry(name, ArgKind::None, Entry{nullptr, std::move(body), {}, {}});
}
velnor::Status Dispatcher::add(std::string_view name, TextBody body) {
    return add_entry(name, ArgKind::Text, Entry{nullptr, {}, std::move(body), {}});
}
velnor::Status Dispatcher::add(std::string_view name, FlagBody body) {
    return add_entry(name, ArgKind::Flag, Entry{nullptr, {}, {}, std::move(body)});
}

std::shared_ptr<const Dispatcher::Entry> Dispatcher::lookup(std::string_view name) const {
    // The entry pointer is copied under the lock, so the caller can keep using the entry after the
    // lock is released.
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : found->second;
}

bool Dispatcher::has(std::string_view name) const {
    return lookup(name) != nullptr;
}

bool Dispatcher::dispatch(std::string_view name, const velnor::Json& args, Reply reply) {
    std::shared_ptr<const Entry> entry = lookup(name);
    // Returns false only here, with the reply unsent. Every other path, including an argument
    // error, answers the reply and returns true.
    if (!entry) return false;

    velnor::Json argument;
    if (entry->def->arg != ArgKind::None) {
        auto taken = take_argument(*entry->def, args);
        if (!taken) {
            reply.send(velnor::Error{taken.error()});
            return true;
        }
        argument = std::move(taken).value();
    }

    // The reply moves into a shared handle captured by the lambda, which outlives this call when
    // it is posted to the pool.
    auto handle = std::make_shared<Reply>(std::move(reply));
    auto run = [entry, argument = std::move(argument), handle] {
        CommandResult result = nothing();
        try {
            switch (entry->def->arg) {
                case ArgKind::None:
                    result = entry->none();
                    break;
                case ArgKind::Text:
                    // take_argument already checked the type, so these reads match the stored JSON
                    // kind.
                    result = entry->text(argument.get_ref<const std::string&>());
                    break;
                case ArgKind::Flag:
                    result = entry->flag(argument.get<bool>());
                    break;
            }
        } catch (const std::exception& e) {
            // A body must not leave the page waiting forever.
            result = velnor::Error{e.what()};
        } catch (...) {
            result = velnor::Error{"unknown exception"};
        }
        handle->send(result);
    };
    // Async bodies run on the pool, and dispatch returns before their reply is sent. Other bodies
    // finish and answer before dispatch returns.
    if (entry->def->async) {
        pool_.post(std::move(run));
    } else {
        run();
    }
    return true;
}

void Dispatcher::invoke(std::string_view name, const velnor::Json& args, Reply reply) {
    // dispatch() consumes the handle only when it handles the call.
    auto shared = std::make_shared<Reply>(std::move(reply));
    // The caller's reply stays in shared. When the call is handled, the wrapper forwards the
    // result to it. When it is not, the wrapper is dropped unsent and the not-found error reaches
    // the same reply.
    const bool handled = dispatch(name, args, Reply([shared](const CommandResult& r) { shared->send(r); }));
    if (!handled) shared->send(velnor::Error{not_found_text(name)});
}

}  // namespace app
